// kvb: convert, inspect and verify KVB bi-level images.
//
// The command line (CLI11) chooses a subcommand; the filter module is loaded
// once, from --module, $KVB_MODULE or lib/kvb.so beside this program's bin/
// folder, and shared by every job. Exit status: 0 success, 1 a file failed,
// 2 a usage error.
#include "batch.h"
#include "commands.h"
#include "output_file.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#ifndef KVB_VERSION
#define KVB_VERSION "unknown"
#endif

namespace {

using namespace kvb;
using namespace kvb::tool;

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

void addMaxPixels(CLI::App& command, uint64_t& maxPixels) {
    command.add_option("--max-pixels", maxPixels,
                       "Refuse images that declare more than N pixels (default 2^33 = 8589934592; 0: no limit)");
}

void addReadOptions(CLI::App& command, ReadOptions& read) {
    command.add_option("--threshold", read.threshold,
                       "Read a grey or colour PNG: grey levels below N (0 to 256) become black")
        ->check(CLI::Range(0, 256));
    command.add_option("--page", read.page, "Read page N of a TIFF file, counted from 1")
        ->check(CLI::PositiveNumber);
    addMaxPixels(command, read.maxPixels);
}

void addJobs(CLI::App& command, unsigned& threads) {
    threads = defaultThreads();
    command.add_option("-j,--jobs", threads, "Work on N files at once (default: the number of cores)")
        ->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Convert, inspect and verify KVB bi-level (1 bit per pixel) images.", "kvb"};
    app.set_version_flag("--version", "kvb " KVB_VERSION);
    app.require_subcommand(0, 1);
    app.fallthrough();
    std::string modulePath;
    app.add_option("--module", modulePath,
                   "The filter module to load (default: $KVB_MODULE, else ../lib/kvb.so beside this program)");

    InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Describe KVB files: size, resolutions, header, colours");
    infoCommand->add_flag("--json", info.json, "Print a JSON array, one object per file");
    infoCommand->add_option("files", info.files, "KVB files")->required();

    EncodeOptions encode;
    CLI::App* encodeCommand = app.add_subcommand(
        "encode", "Write KVB files from PBM, PNG or TIFF: kvb encode IN OUT.kvb, or kvb encode -o FOLDER IN...");
    encodeCommand->add_option("files", encode.files, "IN OUT.kvb, or the inputs with -o (- is PBM on standard input)")
        ->required();
    encodeCommand->add_option("-o,--output", encode.outputFolder, "Write FOLDER/NAME.kvb for every input");
    encodeCommand->add_option("--xres", encode.xResolution, "Horizontal resolution to store, in dpi");
    encodeCommand->add_option("--yres", encode.yResolution, "Vertical resolution to store, in dpi");
    encodeCommand->add_option("--row-order", encode.rowOrder, "Row-order code to store: 1, or 4")
        ->check(CLI::IsMember({1u, 4u}));
    addReadOptions(*encodeCommand, encode.read);
    addJobs(*encodeCommand, encode.threads);

    DecodeOptions decode;
    CLI::App* decodeCommand = app.add_subcommand(
        "decode", "Write PBM, PNG or TIFF from KVB files: kvb decode IN.kvb OUT, or kvb decode -o FOLDER IN...");
    decodeCommand
        ->add_option("files", decode.files, "IN.kvb OUT (.pbm, .png, .tif; - is PBM on standard output), or the inputs with -o")
        ->required();
    decodeCommand->add_option("-o,--output", decode.outputFolder, "Write FOLDER/NAME.FORMAT for every input");
    decode.format = "pbm";
    decodeCommand->add_option("-f,--format", decode.format, "Format of the files written with -o (default: pbm)")
        ->check(CLI::IsMember({"pbm", "png", "tif", "tiff"}));
    decodeCommand->add_flag("--salvage", decode.salvage,
                            "Write the rows of a damaged or cut file that decode before the damage, the height made "
                            "their number (exit status 1)");
    addMaxPixels(*decodeCommand, decode.maxPixels);
    addJobs(*decodeCommand, decode.threads);

    VerifyOptions verify;
    CLI::App* verifyCommand = app.add_subcommand(
        "verify", "Check that KVB files decode completely and end exactly where their stream ends");
    verifyCommand->add_option("files", verify.files, "KVB files")->required();
    addMaxPixels(*verifyCommand, verify.maxPixels);
    addJobs(*verifyCommand, verify.threads);

    HashOptions hash;
    CLI::App* hashCommand = app.add_subcommand(
        "hash", "SHA-256 of the pixels (packed rows, 1 = black, padding 0) of KVB, PBM, PNG or TIFF files");
    hashCommand->add_option("files", hash.files, "Image files (- is PBM on standard input)")->required();
    addReadOptions(*hashCommand, hash.read);
    addJobs(*hashCommand, hash.threads);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : exitUsage;
    }
    if (app.get_subcommands().empty()) {
        std::fputs("kvb: give a subcommand: info, encode, decode, verify or hash\n"
                   "Run with --help for more information.\n",
                   stderr);
        return exitUsage;
    }

    removeOutputsOnSignals();
    try {
        const host::Module module{modulePath.empty() ? host::Module::defaultPath() : std::filesystem::path(modulePath)};
        if (*infoCommand) return runInfo(module, info);
        if (*encodeCommand) return runEncode(module, encode);
        if (*decodeCommand) return runDecode(module, decode);
        if (*verifyCommand) return runVerify(module, verify);
        if (*hashCommand) return runHash(module, hash);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kvb: %s\nRun with --help for more information.\n", error.what());
        return exitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kvb: %s\n", error.what());
        return exitFailed;
    }
    return exitUsage;
}
