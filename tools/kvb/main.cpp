// SPDX-License-Identifier: Apache-2.0
// kvb: convert, inspect and verify KVB bi-level images.
//
// The command line (CLI11) chooses a subcommand; the filter module is loaded
// once, from --module, $KVB_MODULE or lib/kvb.so beside this program's bin/
// folder, and shared by every job. Exit status: 0 success, 1 a file failed,
// 2 a usage error.
#include "batch.h"
#include "commands.h"
#include "output_file.h"
#include "progress.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#ifndef KVB_VERSION
// Must be a string literal, since main joins it to "kvb " at compile time for --version.
#define KVB_VERSION "unknown"
#endif

namespace {

using namespace kvb;
using namespace kvb::tool;

// The order of the values matters: main returns the larger of the command's status and that of the
// final output check, so a success cannot hide a failure.
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// The host library's rules for the values of --max-pixels and --row-order.
const CLI::Validator pixelLimit(
    [](std::string& text) -> std::string {
        // A validator answers with an empty string to accept and with a message to refuse. The
        // parsed number is dropped here; CLI11 converts the text into the option's variable
        // itself.
        try {
            host::parseMaxPixels(text);
        } catch (const host::Error& e) {
            return e.what();
        }
        return {};
    },
    "N", "pixel limit");
const CLI::Validator rowOrderCode(
    [](std::string& text) -> std::string {
        // At most nine digits keeps std::stoll in range, since 999999999 fits easily. Other text,
        // such as "+4" or a ten-digit number, is passed on as -1, which no string of digits can
        // give.
        const bool digits = !text.empty() && text.size() <= 9 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        const auto problem = host::rowOrderProblem(digits ? std::stoll(text) : -1);
        // The host's message continues a sentence that begins with the value as typed.
        return problem ? text + " " + *problem : std::string{};
    },
    "1|4", "row-order code");

// The option keeps a reference and writes to it during the parse, so maxPixels must outlive
// app.parse(). If the option is not given, the variable keeps the value it had.
void addMaxPixels(CLI::App& command, uint64_t& maxPixels) {
    command
        .add_option("--max-pixels", maxPixels,
                    "Refuse images that declare more than N pixels (default 2^33 = 8589934592; 0: "
                    "no limit)")
        ->check(pixelLimit);
}

// A count from 1, with a message in words rather than the range of a type.
const CLI::Validator atLeastOne(
    [](std::string& text) -> std::string {
        // Empty text, "-3" and "1.5" are told to be whole numbers; "0" and "000" get the shorter
        // message. Only the digits are checked here: a number too large for the option's type is
        // left to CLI11's conversion.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return "must be a whole number, at least 1 (not '" + text + "')";
        }
        if (text.find_first_not_of('0') == std::string::npos) return "must be at least 1";
        return {};
    },
    "N >= 1", "at least 1");

void addReadOptions(CLI::App& command, ReadOptions& read) {
    // Both ends of the range are useful: no grey level is below 0, so nothing turns black, while
    // all levels from 0 to 255 are below 256.
    command
        .add_option("--threshold", read.threshold,
                    "Read a grey or colour PNG: grey levels below N (0 to 256) become black")
        ->check(CLI::Range(0, 256));
    command
        .add_option("--page", read.page,
                    "Read only page N of a TIFF, PDF or multi-image PBM file, counted from 1")
        ->check(atLeastOne);
    command
        .add_option("--render", read.renderDpi,
                    "PDF: render the pages that are not one bi-level image at DPI with poppler "
                    "and threshold them (lossy; --threshold sets the level, default 128)")
        ->check(CLI::Range(1, 10000));
    addMaxPixels(command, read.maxPixels);
}

void addJobs(CLI::App& command, unsigned& threads) {
    // Set before the parse, so the number stands when -j is not given.
    threads = defaultThreads();
    command
        .add_option("-j,--jobs", threads, "Work on N files at once (default: the number of cores)")
        ->check(atLeastOne);
}

// The first word of the command line that is not one of kvb's own options,
// when it names no command: the parser would only say that it was not expected.
std::optional<std::string> unknownCommand(int argc, char** argv, CLI::App& app) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--")
            return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
        // The module's path is a word of its own here and must not be taken for a command. In the
        // form --module=PATH it is one word starting with a dash, which the next test skips.
        if (arg == "--module") {
            ++i;
            continue;
        }
        if (arg.starts_with("-")) continue;
        // The filter that accepts everything makes CLI11 list the declared subcommands. Without a
        // filter it lists those already parsed, and none are at this point.
        for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
            if (command->get_name() == arg) return std::nullopt;
        }
        return std::string(arg);
    }
    // No plain word was found, as with "kvb --help" or "kvb -q"; the parser and the check for a
    // missing command in main deal with that.
    return std::nullopt;
}

constexpr const char* commandList = "info, encode, decode, verify or hash";

// What a command without files lacks, in words.
int missingFiles(const std::string& what) {
    std::fprintf(stderr,
                 "kvb: %s\nRun 'kvb --help', or 'kvb COMMAND --help', for more information.\n",
                 what.c_str());
    return exitUsage;
}

// Parser errors as every other message: "kvb: ", then the way to help.
std::string usageFailure(const CLI::App*, const CLI::Error& error) {
    return std::string("kvb: ") + error.what() +
           "\nRun 'kvb --help', or 'kvb COMMAND --help', for more information.\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Convert, inspect and verify KVB bi-level (1 bit per pixel) images.", "kvb"};
    app.set_version_flag("--version", "kvb " KVB_VERSION);
    // Zero commands are let through so that main can answer with the list of them. More than one
    // is refused, and the dispatch below relies on that.
    app.require_subcommand(0, 1);
    // Lets kvb's own options come after the command, as in "kvb encode -q IN OUT.kvb". Subcommands
    // inherit this setting when they are created, so it must come before the first add_subcommand.
    app.fallthrough();
    app.failure_message(usageFailure);
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "Show no progress line on a terminal");
    std::string modulePath;
    app.add_option(
        "--module", modulePath,
        "The filter module to load (default: $KVB_MODULE, else ../lib/kvb.so beside this program)");

    // Each command has its own options object, filled through references during the parse. They
    // are locals of main so that they live through both the parse and the run.
    InfoOptions info;
    CLI::App* infoCommand =
        app.add_subcommand("info",
                           "Describe KVB files: size, resolutions, header, colours; of a PDF, "
                           "what each page holds");
    infoCommand->add_flag("--json", info.json, "Print a JSON array, one object per file");
    // Not marked as required: an empty list is caught after the parse, where the message can say
    // what the command needs.
    infoCommand->add_option("files", info.files, "KVB or PDF files (- is standard input)");

    EncodeOptions encode;
    CLI::App* encodeCommand =
        app.add_subcommand("encode",
                           "Write KVB files from PBM, PNG, TIFF or PDF: kvb encode IN OUT.kvb, or "
                           "kvb encode -o FOLDER IN... (PDF: each page that is one bi-level "
                           "image, exactly)");
    encodeCommand->add_option(
        "files", encode.files,
        "IN OUT.kvb, or the inputs with -o (- is standard input or output; inputs are "
        "known by their bytes)");
    encodeCommand->add_option("-o,--output", encode.outputFolder,
                              "Write FOLDER/NAME.kvb for every input, NAME-1.kvb, NAME-2.kvb... "
                              "for one of several pages");
    encodeCommand->add_option("--xres", encode.xResolution,
                              "Horizontal resolution to store, in dpi");
    encodeCommand->add_option("--yres", encode.yResolution, "Vertical resolution to store, in dpi");
    encodeCommand->add_option("--row-order", encode.rowOrder, "Row-order code to store: 1, or 4")
        ->check(rowOrderCode);
    addReadOptions(*encodeCommand, encode.read);
    encodeCommand->add_flag(
        "--salvage", encode.salvage,
        "Write the rows of a damaged TIFF page that read before the damage, the height made "
        "their number (exit status 1)");
    addJobs(*encodeCommand, encode.threads);

    DecodeOptions decode;
    CLI::App* decodeCommand =
        app.add_subcommand("decode",
                           "Write PBM, PNG, TIFF or PDF from KVB files: kvb decode IN.kvb OUT, or "
                           "kvb decode -o FOLDER IN... (kvb decode --pages -o DOC.pdf IN.kvb...: "
                           "a PDF of Group 4 pages)");
    decodeCommand->add_option("files", decode.files,
                              "IN.kvb OUT (.pbm, .png, .tif, .pdf; - is standard input or output), "
                              "or the inputs with -o");
    // One field with two meanings: a folder normally, but the single output file when decode.pages
    // is set. Code that uses outputFolder must look at pages first.
    decodeCommand->add_option(
        "-o,--output", decode.outputFolder,
        "Write FOLDER/NAME.FORMAT for every input; with --pages, the one file to write");
    decodeCommand
        ->add_option("-f,--format", decode.format,
                     "pbm, png, tif, tiff or pdf: for -o FOLDER and standard output (default: "
                     "pbm), or a file's name")
        ->check(CLI::IsMember({"pbm", "png", "tif", "tiff", "pdf"}));
    decodeCommand->add_flag(
        "--pages", decode.pages,
        "Write the inputs as the pages of one TIFF, PDF (or PBM) file, named with -o FILE");
    decodeCommand->add_option(
        "--title", decode.title,
        "The title of a PDF (default: the DocumentName kept beside the first input, else its "
        "name without its extension)");
    decodeCommand->add_flag(
        "--salvage", decode.salvage,
        "Write the rows of a damaged or cut file that decode before the damage, the height made "
        "their number (exit status 1)");
    decodeCommand->add_flag("--strict", decode.strict,
                            "Refuse a KVB file with data after its stream (default: a warning)");
    // Decode takes only the pixel limit, not the whole set of read options: threshold, page and
    // render concern image inputs, and its inputs are KVB files.
    addMaxPixels(*decodeCommand, decode.maxPixels);
    addJobs(*decodeCommand, decode.threads);

    VerifyOptions verify;
    CLI::App* verifyCommand = app.add_subcommand(
        "verify", "Check that KVB files decode completely and end exactly where their stream ends");
    verifyCommand->add_option("files", verify.files, "KVB files (- is standard input)");
    addMaxPixels(*verifyCommand, verify.maxPixels);
    addJobs(*verifyCommand, verify.threads);

    HashOptions hash;
    CLI::App* hashCommand =
        app.add_subcommand("hash",
                           "SHA-256 of the pixels (packed rows, 1 = black, padding 0) of KVB, PBM, "
                           "PNG, TIFF or PDF files, one line a page");
    hashCommand->add_option("files", hash.files, "Image files (- is standard input)");
    addReadOptions(*hashCommand, hash.read);
    hashCommand->add_flag("--strict", hash.strict,
                          "Refuse a KVB file with data after its stream (default: a warning)");
    addJobs(*hashCommand, hash.threads);

    // Has to come after the last add_subcommand, or a valid command would be reported as unknown,
    // and before the parse, whose own message would otherwise come first.
    if (const std::optional<std::string> unknown = unknownCommand(argc, argv, app)) {
        std::fprintf(stderr,
                     "kvb: '%s' is not a command; the commands are %s\n"
                     "Run 'kvb --help' for more information.\n",
                     unknown->c_str(), commandList);
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version, with exit code 0; exit() prints their text
        // and they stay a success. Its various codes for real errors all become 2.
        return app.exit(error) == 0 ? 0 : exitUsage;
    }
    // Reached when only kvb's own options were given, as in "kvb -q".
    if (app.get_subcommands().empty()) {
        std::fprintf(stderr,
                     "kvb: give a command: %s\n"
                     "Run with --help for more information.\n",
                     commandList);
        return exitUsage;
    }
    // A command converts to true when it was on the command line. These checks come before the
    // module is loaded, so a missing file name is reported even where the module cannot be found.
    if (*infoCommand && info.files.empty())
        return missingFiles("info: give the KVB files to describe");
    if (*encodeCommand && encode.files.empty()) {
        return missingFiles(
            "encode: give the input and the output file (kvb encode IN OUT.kvb), or -o FOLDER "
            "and the inputs");
    }
    if (*decodeCommand && decode.files.empty()) {
        return missingFiles(decode.pages
                                ? "decode --pages: give the KVB files that become the pages"
                                : "decode: give the input and the output file (kvb decode IN.kvb "
                                  "OUT.pbm), or -o FOLDER and the inputs");
    }
    if (*verifyCommand && verify.files.empty())
        return missingFiles("verify: give the KVB files to check");
    if (*hashCommand && hash.files.empty())
        return missingFiles("hash: give the image files to hash");

    // A page rendered from a PDF is lossy: the user is told, page by page.
    const auto notice = [](const std::string& text) {
        std::fprintf(stderr, "kvb: %s\n", text.c_str());
    };
    // Only encode and hash hold read options, and each has its own copy, so the callback is set in
    // both.
    encode.read.notify = notice;
    hash.read.notify = notice;
    setQuiet(quiet);
    // The handlers must be in place before a command creates its first output; a signal arriving
    // earlier than this would leave temporary names behind.
    removeOutputsOnSignals();
    int status = exitUsage;
    try {
        // Built inside the try, so a module that cannot be loaded ends as a message and status 1.
        // It lives until the command has returned.
        const host::Module module{modulePath.empty() ? host::Module::defaultPath()
                                                     : std::filesystem::path(modulePath)};
        // At most one of these runs, since the parser accepts a single command and its absence was
        // handled above.
        if (*infoCommand) status = runInfo(module, info);
        if (*encodeCommand) status = runEncode(module, encode);
        if (*decodeCommand) status = runDecode(module, decode);
        if (*verifyCommand) status = runVerify(module, verify);
        if (*hashCommand) status = runHash(module, hash);
    } catch (const UsageError& error) {
        // Some usage errors show only once a command looks at its arguments. They end with status
        // 2 like the parser's, and return at once without the final check of standard output.
        std::fprintf(stderr,
                     "kvb: %s\nRun 'kvb --help', or 'kvb COMMAND --help', for more information.\n",
                     error.what());
        return exitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kvb: %s\n", withoutResultCodes(error.what()).c_str());
        // Does not return here: what was already written to standard output is still checked
        // below.
        status = exitFailed;
    }
    // Every command's output checked to the end: a full disk or a closed
    // pipe behind standard output is a failure too.
    return std::max(status, finishStandardOutput());
}
