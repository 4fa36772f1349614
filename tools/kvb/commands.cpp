// info, encode, decode, verify and hash over the host library.
//
// Rows stream: encode pulls rows from the input reader inside the module's
// save row callback; decode pushes each row from the load callback into the
// output writer. Outputs go through OutputFile (temporary name, then rename),
// so a failed conversion leaves nothing behind. "-" reads PBM from standard
// input or writes PBM to standard output; a KVB file on either side of a pipe
// is spooled to a temporary file, since the module opens its files by name.
#include "commands.h"

#include "batch.h"
#include "output_file.h"
#include "sha256.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

namespace kvb::tool {

namespace {

namespace fs = std::filesystem;
using host::Error;
using host::Module;

constexpr size_t pipeBufferSize = size_t{1} << 20;
constexpr const char* standardStream = "-";

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// How messages name a file: "-" is the standard stream.
std::string shownName(const std::string& name, const char* stream) {
    return name == standardStream ? stream : name;
}

// ---- Files -------------------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != stdin && file != stdout) std::fclose(file);
    }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

FilePointer openInput(const std::string& name) {
    if (name == standardStream) {
        std::setvbuf(stdin, nullptr, _IOFBF, pipeBufferSize);
        return FilePointer(stdin);
    }
    std::error_code error;
    if (fs::is_directory(name, error)) throw Error(name + ": is a directory");
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) throw Error(name + ": cannot open: " + systemReason(errno));
    return FilePointer(file);
}

void copyStream(std::FILE* from, std::FILE* to, const std::string& fromName, const std::string& toName) {
    std::vector<char> buffer(pipeBufferSize);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), from)) > 0) {
        if (std::fwrite(buffer.data(), 1, got, to) != got) throw Error(toName + ": cannot write: " + systemReason(errno));
    }
    if (std::ferror(from)) throw Error(fromName + ": cannot read: " + systemReason(errno));
    if (std::fflush(to) != 0) throw Error(toName + ": cannot write: " + systemReason(errno));
}

// A message about a spooled stream names the stream, not the spool file.
[[noreturn]] void rethrowAs(const host::Error& error, const fs::path& spool, const std::string& stream) {
    std::string message = error.what();
    if (const std::string prefix = spool.string(); message.starts_with(prefix)) message.replace(0, prefix.size(), stream);
    throw host::Error(message);
}

// For a file of the temporary folder that is never committed to a name of its own.
fs::path scratchName(const char* purpose) {
    return fs::temp_directory_path() / purpose;
}

// ---- Formats -----------------------------------------------------------------

Format inputFormat(const std::string& name) {
    const std::optional<Format> format = formatOfName(name);
    if (!format) throw UsageError(name + ": unknown format; name the file .pbm, .png, .tif, .tiff or .kvb");
    return *format;
}

std::unique_ptr<ImageReader> openReader(Format format, const std::string& name, std::FILE* file,
                                        const ReadOptions& options) {
    switch (format) {
    case Format::Pbm: return openPbmReader(file, name, options);
    case Format::Png: return openPngReader(file, name, options);
    case Format::Tiff: return openTiffReader(name, options);
    case Format::Kvb: break;
    }
    throw Error(name + ": is a KVB file");
}

// A reader and the stream it reads, which must outlive it.
struct OpenedReader {
    FilePointer file;
    std::unique_ptr<ImageReader> reader;
};

OpenedReader openImage(Format format, const std::string& name, const ReadOptions& options) {
    OpenedReader opened;
    if (format != Format::Tiff) opened.file = openInput(name);
    opened.reader = openReader(format, shownName(name, "standard input"), opened.file.get(), options);
    return opened;
}

// ---- Plans: which input goes to which output -----------------------------------

struct Conversion {
    std::string input;
    std::string output;
};

std::vector<Conversion> planConversions(const std::vector<std::string>& files, const std::string& folder,
                                        std::string_view extension) {
    if (folder.empty()) {
        if (files.size() != 2) throw UsageError("give an input and an output file, or -o FOLDER and the inputs");
        return {{files[0], files[1]}};
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (!fs::is_directory(folder, error)) throw UsageError(folder + ": cannot be used as the output folder");
    std::vector<Conversion> plan;
    std::map<std::string, std::string> claimed;  // output -> input
    for (const std::string& input : files) {
        if (input == standardStream) throw UsageError("standard input cannot be one of several inputs");
        std::string output = (fs::path(folder) / fs::path(input).stem()).string() + std::string(extension);
        if (const auto [at, added] = claimed.emplace(output, input); !added) {
            throw UsageError(input + " and " + at->second + " would both be written to " + output);
        }
        plan.push_back({input, std::move(output)});
    }
    return plan;
}

std::vector<std::string> inputsOf(const std::vector<Conversion>& plan) {
    std::vector<std::string> inputs;
    for (const Conversion& c : plan) inputs.push_back(c.input);
    return inputs;
}

int finishBatch(const char* command, size_t files, size_t failed, const char* doneWord) {
    if (files > 1) {
        if (failed == 0) {
            std::fprintf(stderr, "kvb %s: all %zu files %s\n", command, files, doneWord);
        } else {
            std::fprintf(stderr, "kvb %s: %zu of %zu files %s, %zu failed\n", command, files - failed, files,
                         doneWord, failed);
        }
    }
    return failed == 0 ? 0 : 1;
}

// ---- encode ------------------------------------------------------------------

class ReaderSource final : public host::RowSource {
public:
    explicit ReaderSource(ImageReader& reader) : reader_(reader) {}
    void fillRow(uint32_t, std::span<uint8_t> packed) override { reader_.readRow(packed); }

private:
    ImageReader& reader_;
};

void encodeOne(const Module& module, const Conversion& c, const EncodeOptions& options) {
    OpenedReader opened = openImage(inputFormat(c.input), c.input, options.read);
    host::ImageHeader header = opened.reader->header();
    header.palette = host::whiteAndBlack;
    if (options.xResolution) header.xResolution = *options.xResolution;
    if (options.yResolution) header.yResolution = *options.yResolution;
    if (options.rowOrder) header.rowOrder = *options.rowOrder;
    ReaderSource source(*opened.reader);
    host::SaveOptions saveOptions;
    saveOptions.maxPixels = options.read.maxPixels;  // the reader has checked the same size

    if (c.output == standardStream) {
        OutputFile spool(scratchName("kvb-encode.kvb"), OutputFile::spool);
        spool.closeDescriptor();
        try {
            module.save(spool.temporary(), header, source, saveOptions);
        } catch (const host::Error& error) {
            rethrowAs(error, spool.temporary(), "standard output");
        }
        const FilePointer written = openInput(spool.temporary().string());
        copyStream(written.get(), stdout, spool.temporary().string(), "standard output");
        return;
    }
    OutputFile output(c.output);
    output.closeDescriptor();  // the module opens it by name
    module.save(output.temporary(), header, source, saveOptions);
    output.commit();
}

// ---- decode ------------------------------------------------------------------

Format outputFormat(const std::string& name) {
    const std::optional<Format> format = formatOfName(name);
    if (!format || *format == Format::Kvb) {
        throw UsageError(name + ": decode writes PBM, PNG or TIFF; name the output .pbm, .png, .tif or .tiff");
    }
    return *format;
}

// Rows from the load callback into the writer. With keep, the writer is told
// that the image has keep rows (salvage's second reading), and no more go in.
class WriterSink final : public host::RowSink {
public:
    WriterSink(ImageWriter& writer, std::optional<uint32_t> keep = std::nullopt) : writer_(writer), keep_(keep) {}
    void begin(const host::ImageHeader& header) override {
        host::ImageHeader written = header;
        if (keep_) written.height = *keep_;
        writer_.begin(written);
        begun_ = true;
    }
    void row(uint32_t, std::span<const uint8_t> packed) override {
        if (keep_ && rows_ == *keep_) throw host::Error("the second reading of the file gave more rows than the first");
        writer_.writeRow(packed);
        ++rows_;
    }
    bool begun() const { return begun_; }
    uint32_t rows() const { return rows_; }

private:
    ImageWriter& writer_;
    std::optional<uint32_t> keep_;
    bool begun_ = false;
    uint32_t rows_ = 0;
};

std::unique_ptr<ImageWriter> openWriter(Format format, const std::string& name, OutputFile* file) {
    if (!file) return openPbmWriter(stdout, "standard output");
    switch (format) {
    case Format::Pbm: return openPbmWriter(file->stream(), name);
    case Format::Png: return openPngWriter(file->stream(), name);
    case Format::Tiff: return openTiffWriter(file->releaseDescriptor(), name);
    case Format::Kvb: break;
    }
    throw UsageError(name + ": decode does not write KVB");
}

// One reading of input into a new output. keep: see WriterSink; the load
// must then fail after exactly that many rows, as the first reading did.
void writeImage(const Module& module, const std::string& input, const Conversion& c, Format format,
                const host::LoadOptions& load, std::optional<uint32_t> keep = std::nullopt) {
    std::optional<OutputFile> output;
    if (c.output != standardStream) {
        output.emplace(c.output);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, pipeBufferSize);
    }
    const std::unique_ptr<ImageWriter> writer = openWriter(format, c.output, output ? &*output : nullptr);
    WriterSink sink(*writer, keep);
    try {
        module.load(input, sink, load);
    } catch (const host::LoadError& error) {
        if (!keep) throw;
        if (error.rowsDelivered() != *keep) throw host::Error("the second reading of the file gave other rows than the first");
        if (!sink.begun()) sink.begin(module.describe(input).value().image);
    }
    writer->finish();
    if (output) output->commit();
}

class DiscardRuns final : public host::RunSink {
public:
    void runs(uint32_t, std::span<const uint16_t>) override {}
};

// --salvage's first reading: how many rows decode. Returns the failure when
// the stream ended or was refused; throws every other.
std::optional<host::LoadError> countRows(const Module& module, const std::string& input,
                                         const host::LoadOptions& load) {
    DiscardRuns discard;
    try {
        module.loadRuns(input, discard, load);
    } catch (const host::LoadError& error) {
        if (error.result() != host::resultFailedRead && error.result() != host::resultHostStopped) throw;
        return error;
    }
    return std::nullopt;
}

// The output of a file whose load fails after some rows: exactly those rows,
// the image's height made their number. The rows are counted first (a
// reading without output), so that the output says that height from its
// start, in any format and without rewriting. Damage is seen only some
// symbols after it: the rows before the refused one are what the decoder
// made of them, and the message says so.
std::string salvageRows(const Module& module, const std::string& input, const std::string& name,
                        const Conversion& c, Format format, const host::LoadOptions& load,
                        const host::LoadError& failure) {
    const uint32_t kept = failure.rowsDelivered();
    const std::optional<host::FileDescription> description = module.describe(input);
    const uint32_t declared = description ? description->image.height : 0;
    if (kept == 0) throw host::Error(name + ": " + failure.reason() + "; nothing salvaged: the decoder refused row 0");
    writeImage(module, input, c, format, load, kept);
    return "kvb: " + name + ": " + failure.reason() + "\nkvb: " + name + ": salvaged " + std::to_string(kept) + " of " +
           std::to_string(declared) + " declared rows (rows 0 to " + std::to_string(kept - 1) +
           ", kept as decoded) into " + c.output + "; the decoder refused row " + std::to_string(kept) +
           ", and the damage may have begun in an earlier row\n";
}

// A message about a file that declares too many pixels, with the way on.
[[noreturn]] void rethrowLimit(const host::SizeLimitError& error, const std::optional<OutputFile>& spool,
                               const char* stream) {
    if (!spool) rethrowWithLimitHint(error);
    try {
        rethrowWithLimitHint(error);
    } catch (const host::Error& hinted) {
        rethrowAs(hinted, spool->temporary(), stream);
    }
}

JobOutcome decodeOne(const Module& module, const Conversion& c, Format format, const DecodeOptions& options) {
    std::optional<OutputFile> spool;
    std::string input = c.input;
    if (input == standardStream) {
        spool.emplace(scratchName("kvb-decode.kvb"), OutputFile::spool);
        copyStream(stdin, spool->stream(), "standard input", spool->temporary().string());
        input = spool->temporary().string();
    }
    host::LoadOptions load;
    load.maxPixels = options.maxPixels;
    const std::string name = shownName(c.input, "standard input");
    try {
        if (options.salvage) {
            if (const std::optional<host::LoadError> failure = countRows(module, input, load)) {
                return {false, "", salvageRows(module, input, name, c, format, load, *failure)};
            }
        }
        writeImage(module, input, c, format, load);
        return {};
    } catch (const host::LoadError& failure) {
        throw host::Error(name + ": " + failure.reason());
    } catch (const host::SizeLimitError& error) {
        rethrowLimit(error, spool, "standard input");
    } catch (const host::Error& error) {
        if (spool) rethrowAs(error, spool->temporary(), "standard input");
        throw;
    }
}

// ---- verify ------------------------------------------------------------------

JobOutcome verifyOne(const Module& module, const std::string& file, uint64_t maxPixels) {
    host::LoadOptions load;
    load.maxPixels = maxPixels;
    host::StreamCheck check;
    try {
        check = module.verify(file, load);
    } catch (const host::SizeLimitError& error) {
        rethrowWithLimitHint(error);
    }
    switch (check.verdict) {
    case host::Verdict::Sound:
        return {true,
                file + ": ok (" + std::to_string(check.description.image.width) + " x " +
                    std::to_string(check.description.image.height) + ", stream of " +
                    std::to_string(check.streamBytesRead) + " bytes)\n",
                ""};
    case host::Verdict::Cut: return {false, file + ": cut: " + check.detail + "\n", ""};
    case host::Verdict::Damaged: return {false, file + ": damaged: " + check.detail + "\n", ""};
    case host::Verdict::TrailingBytes: return {false, file + ": trailing bytes: " + check.detail + "\n", ""};
    }
    return {false, file + ": unknown verdict\n", ""};
}

// ---- hash --------------------------------------------------------------------

// Rows of a KVB file as "1 = black", as the PBM a decode would write.
class HashSink final : public host::RowSink {
public:
    explicit HashSink(Sha256& hash) : hash_(hash) {}
    void begin(const host::ImageHeader& header) override {
        invert_ = !host::oneIsDark(header.palette);
        width_ = header.width;
        row_.resize(host::bytesPerRow(width_));
    }
    void row(uint32_t, std::span<const uint8_t> packed) override {
        std::copy(packed.begin(), packed.end(), row_.begin());
        if (invert_) invertRow(row_);
        clearPadding(row_, width_);
        if (!row_.empty()) hash_.update(row_);  // width 0: no bytes to hash
    }

private:
    Sha256& hash_;
    bool invert_ = false;
    uint32_t width_ = 0;
    std::vector<uint8_t> row_;
};

JobOutcome hashOne(const Module& module, const std::string& file, Format format, const ReadOptions& options) {
    Sha256 hash;
    if (format == Format::Kvb) {
        HashSink sink(hash);
        host::LoadOptions load;
        load.maxPixels = options.maxPixels;
        try {
            module.load(file, sink, load);
        } catch (const host::SizeLimitError& error) {
            rethrowWithLimitHint(error);
        }
    } else {
        OpenedReader opened = openImage(format, file, options);
        const host::ImageHeader& header = opened.reader->header();
        std::vector<uint8_t> row(host::bytesPerRow(header.width));
        for (uint32_t y = 0; y < header.height; ++y) {
            opened.reader->readRow(row);
            if (!row.empty()) hash.update(row);
        }
    }
    return {true, Sha256::hex(hash.finish()) + "  " + file + "\n", ""};
}

// ---- info --------------------------------------------------------------------

std::string colourText(host::Colour c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.red, c.green, c.blue);
    return text;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string infoText(const std::string& file, const host::FileDescription& d) {
    const host::ImageHeader& i = d.image;
    const bool isLong = d.form == host::HeaderForm::Long;
    return file + ":\n" +
           "  size:        " + std::to_string(i.width) + " x " + std::to_string(i.height) + " pixels, " +
           std::to_string(d.bitsPerPixel) + " bit" + (d.bitsPerPixel == 1 ? "" : "s") + " per pixel\n" +
           "  resolution:  " + std::to_string(i.xResolution) + " x " + std::to_string(i.yResolution) + " dpi\n" +
           "  row order:   " + std::to_string(i.rowOrder) + "\n" +
           "  header:      " + (isLong ? "long (QXRi, " : "short (QXRI, ") + std::to_string(d.streamStart) +
           " bytes)\n" +
           "  colours:     0 = " + colourText(i.palette[0]) + ", 1 = " + colourText(i.palette[1]) + "\n" +
           "  file size:   " + std::to_string(d.fileSize) + " bytes\n";
}

std::string infoJson(const std::string& file, const host::FileDescription& d) {
    const host::ImageHeader& i = d.image;
    return "  {\"file\": " + jsonString(file) + ", \"width\": " + std::to_string(i.width) +
           ", \"height\": " + std::to_string(i.height) + ", \"bitsPerPixel\": " + std::to_string(d.bitsPerPixel) +
           ", \"xResolution\": " + std::to_string(i.xResolution) +
           ", \"yResolution\": " + std::to_string(i.yResolution) + ", \"rowOrder\": " + std::to_string(i.rowOrder) +
           ", \"header\": \"" + (d.form == host::HeaderForm::Long ? "long" : "short") +
           "\", \"headerSize\": " + std::to_string(d.streamStart) + ", \"colours\": [\"" +
           colourText(i.palette[0]) + "\", \"" + colourText(i.palette[1]) +
           "\"], \"fileSize\": " + std::to_string(d.fileSize) + "}";
}

}  // namespace

int runInfo(const Module& module, const InfoOptions& options) {
    size_t failed = 0;
    std::vector<std::string> objects;
    for (const std::string& file : options.files) {
        try {
            const std::optional<host::FileDescription> d = module.describe(file);
            if (!d) throw Error(file + ": not a KVB file (no QXRI or QXRi header)");
            if (options.json) {
                objects.push_back(infoJson(file, *d));
            } else {
                std::fputs(infoText(file, *d).c_str(), stdout);
            }
        } catch (const Error& error) {
            std::fprintf(stderr, "kvb: %s\n", error.what());
            ++failed;
        }
    }
    if (options.json) {
        std::string out = "[\n";
        for (size_t i = 0; i < objects.size(); ++i) out += objects[i] + (i + 1 < objects.size() ? ",\n" : "\n");
        std::fputs((out + "]\n").c_str(), stdout);
    }
    return failed == 0 ? 0 : 1;
}

int runEncode(const Module& module, const EncodeOptions& options) {
    const std::vector<Conversion> plan = planConversions(options.files, options.outputFolder, ".kvb");
    for (const Conversion& c : plan) {
        const Format format = inputFormat(c.input);
        if (format == Format::Kvb) throw UsageError(c.input + ": is already a KVB file; encode reads PBM, PNG or TIFF");
        if (c.output != standardStream && formatOfName(c.output) != Format::Kvb) {
            throw UsageError(c.output + ": encode writes KVB; name the output .kvb");
        }
    }
    const size_t failed = runBatch(inputsOf(plan), {options.threads, plan.size() > 1}, [&](size_t i) {
        encodeOne(module, plan[i], options);
        return JobOutcome{};
    });
    return finishBatch("encode", plan.size(), failed, "converted");
}

int runDecode(const Module& module, const DecodeOptions& options) {
    std::string extension = options.outputFolder.empty() ? "" : "." + options.format;
    const std::vector<Conversion> plan = planConversions(options.files, options.outputFolder, extension);
    std::vector<Format> formats;
    for (const Conversion& c : plan) {
        formats.push_back(outputFormat(c.output));
        if (options.salvage && c.output == standardStream) {
            throw UsageError("--salvage needs an output file, not standard output: the height is written once the "
                             "rows that can be kept are known");
        }
    }
    const size_t failed = runBatch(inputsOf(plan), {options.threads, plan.size() > 1},
                                   [&](size_t i) { return decodeOne(module, plan[i], formats[i], options); });
    return finishBatch("decode", plan.size(), failed, "converted");
}

int runVerify(const Module& module, const VerifyOptions& options) {
    const size_t failed = runBatch(options.files, {options.threads, options.files.size() > 1},
                                   [&](size_t i) { return verifyOne(module, options.files[i], options.maxPixels); });
    return finishBatch("verify", options.files.size(), failed, "sound");
}

int runHash(const Module& module, const HashOptions& options) {
    std::vector<Format> formats;
    for (const std::string& file : options.files) formats.push_back(inputFormat(file));
    const size_t failed = runBatch(options.files, {options.threads, options.files.size() > 1}, [&](size_t i) {
        return hashOne(module, options.files[i], formats[i], options.read);
    });
    return finishBatch("hash", options.files.size(), failed, "hashed");
}

}  // namespace kvb::tool
