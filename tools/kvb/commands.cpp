// info, encode, decode, verify and hash over the host library.
//
// Rows stream: encode pulls rows from the input reader inside the module's
// save row callback; decode pushes each row from the load callback into the
// output writer. Outputs go through OutputFile (temporary name, then rename),
// so a failed conversion leaves nothing behind. Inputs are InputFiles: their
// format comes from their bytes, and "-" is standard input. A KVB file or a
// TIFF for standard output is first written to a scratch file (the module
// opens its files by name, libtiff seeks), then copied out.
#include "commands.h"

#include <kvb/scratch.h>
#include <kvb/sha256.h>
#include "batch.h"
#include "input_file.h"
#include "output_file.h"
#include "progress.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <unistd.h>

namespace kvb::tool {

namespace {

namespace fs = std::filesystem;
using host::Error;
using host::Module;

constexpr size_t pipeBufferSize = size_t{1} << 20;
constexpr const char* standardStream = "-";
constexpr const char* standardOutput = "standard output";
// A short header holds resolutions in 16 bits; the long one, written for an
// image wider or taller than this, in 32.
constexpr uint32_t maxShortHeaderValue = 0xFFFF;

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// ---- Files -------------------------------------------------------------------

void copyStream(std::FILE* from, std::FILE* to, const std::string& fromName,
                const std::string& toName) {
    std::vector<char> buffer(pipeBufferSize);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), from)) > 0) {
        if (std::fwrite(buffer.data(), 1, got, to) != got)
            throw Error(toName + ": cannot write: " + systemReason(errno));
    }
    if (std::ferror(from)) throw Error(fromName + ": cannot read: " + systemReason(errno));
    if (std::fflush(to) != 0) throw Error(toName + ": cannot write: " + systemReason(errno));
}

// A message about a file under another name (a temporary or scratch file)
// names the user's file instead.
[[noreturn]] void rethrowAs(const host::Error& error, const std::string& path,
                            const std::string& shown) {
    std::string message = error.what();
    if (message.starts_with(path)) message.replace(0, path.size(), shown);
    throw host::Error(message);
}

// A scratch file that is copied to standard output once complete.
class StandardOutputSpool {
public:
    StandardOutputSpool() : fd_(openScratchFile(standardOutput)) {}
    ~StandardOutputSpool() { ::close(fd_); }
    StandardOutputSpool(const StandardOutputSpool&) = delete;
    StandardOutputSpool& operator=(const StandardOutputSpool&) = delete;

    std::string path() const { return descriptorPath(fd_); }
    int duplicate() const {
        const int fd = ::dup(fd_);
        if (fd < 0)
            throw Error(std::string(standardOutput) + ": cannot write: " + systemReason(errno));
        return fd;
    }
    void copyOut() const {
        const int fd = duplicate();
        std::FILE* in = ::fdopen(fd, "rb");
        if (!in) {
            ::close(fd);
            throw Error(std::string(standardOutput) + ": cannot write: " + systemReason(errno));
        }
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
        std::rewind(in);
        copyStream(in, stdout, standardOutput, standardOutput);
    }

private:
    int fd_;
};

// Moves to page n of a file, counted from 1.
ImageReader& seekPage(ImageFile& file, uint32_t n, const std::string& name) {
    for (uint32_t i = 1; i <= n; ++i) {
        if (!file.nextPage()) {
            throw Error(name + ": has no page " + std::to_string(n) + "; it has " +
                        std::to_string(i - 1));
        }
    }
    return file.page();
}

// The number of pages: as the file says, else by reading it through (after
// which it is read again: a stream is copied to a scratch file first).
uint32_t countPages(InputFile& input, const ReadOptions& options) {
    input.makeSeekable();
    const std::unique_ptr<ImageFile> file = input.openImages(options);
    if (const std::optional<uint32_t> count = file->pageCount()) return *count;
    uint32_t count = 0;
    while (file->nextPage()) ++count;
    return count;
}

std::string pagesAdvice(const std::string& name, uint32_t pages) {
    return name + ": has " + std::to_string(pages) +
           " pages and a KVB file holds one: give --page N (1 to " + std::to_string(pages) +
           ") for one of them, or -o FOLDER to write each page to a file of its own";
}

std::string pageLabel(const std::string& name, uint32_t page, uint32_t pages) {
    return pages > 1 ? name + ", page " + std::to_string(page) : name;
}

// ---- Plans: which input goes to which output -----------------------------------

struct Conversion {
    std::string input;
    std::string output;  // with a folder: the name of a single page, numbered for several
};

// The name of standard input in an output folder.
constexpr const char* standardInputStem = "stdin";

std::vector<Conversion> planConversions(const std::vector<std::string>& files,
                                        const std::string& folder, std::string_view extension) {
    if (folder.empty()) {
        if (files.size() != 2)
            throw UsageError("give an input and an output file, or -o FOLDER and the inputs");
        return {{files[0], files[1]}};
    }
    std::vector<Conversion> plan;
    std::map<std::string, std::string> claimed;  // output -> input
    for (const std::string& input : files) {
        if (input == standardStream && files.size() > 1) {
            throw UsageError("standard input cannot be one of several inputs");
        }
        const fs::path stem =
            input == standardStream ? fs::path(standardInputStem) : fs::path(input).stem();
        std::string output = (fs::path(folder) / stem).string() + std::string(extension);
        if (const auto [at, added] = claimed.emplace(output, input); !added) {
            throw UsageError(input + " and " + at->second + " would both be written to " + output);
        }
        plan.push_back({input, std::move(output)});
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (!fs::is_directory(folder, error))
        throw UsageError(folder + ": cannot be used as the output folder");
    return plan;
}

std::vector<std::string> inputsOf(const std::vector<Conversion>& plan) {
    std::vector<std::string> inputs;
    for (const Conversion& c : plan) inputs.push_back(c.input);
    return inputs;
}

// The outputs of a file's pages in a folder: NAME.kvb for one page, else
// NAME-1.kvb, NAME-2.kvb, ... with as many digits as the last number, so that
// they sort in page order. Every name is claimed for the run, so that two
// inputs never write the same file.
class OutputNames {
public:
    std::vector<std::string> claim(const std::string& single, uint32_t pages,
                                   const std::string& input) {
        std::vector<std::string> names;
        if (pages == 1) {
            names.push_back(single);
        } else {
            const fs::path path(single);
            const std::string base = (path.parent_path() / path.stem()).string();
            for (uint32_t page = 1; page <= pages; ++page)
                names.push_back(host::pageFileName(base, path.extension().string(), page, pages));
        }
        const std::lock_guard lock(mutex_);
        for (const std::string& name : names) {
            if (const auto found = claimed_.find(name); found != claimed_.end()) {
                throw Error(input + ": a page would be written to " + name + ", as one of " +
                            found->second + "; nothing of " + input + " is written");
            }
        }
        for (const std::string& name : names) claimed_.emplace(name, input);
        return names;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> claimed_;
};

int finishBatch(const char* command, size_t files, size_t failed, const char* doneWord) {
    if (files > 1) {
        if (failed == 0) {
            std::fprintf(stderr, "kvb %s: all %zu files %s\n", command, files, doneWord);
        } else {
            std::fprintf(stderr, "kvb %s: %zu of %zu files %s, %zu failed\n", command,
                         files - failed, files, doneWord, failed);
        }
    }
    return failed == 0 ? 0 : 1;
}

// ---- encode ------------------------------------------------------------------

class ReaderSource final : public host::RowSource {
public:
    ReaderSource(ImageReader& reader, RowProgress* progress)
        : reader_(reader), progress_(progress) {}
    void fillRow(uint32_t index, std::span<uint8_t> packed) override {
        reader_.readRow(packed);
        if (progress_) progress_->update(index + 1);
    }

private:
    ImageReader& reader_;
    RowProgress* progress_;
};

// Where a KVB file goes: a file (through OutputFile) or standard output
// (through a scratch file).
class KvbTarget {
public:
    explicit KvbTarget(const std::string& name)
        : shown_(name == standardStream ? standardOutput : name) {
        if (name == standardStream) {
            spool_.emplace();
        } else {
            file_.emplace(name);
            file_->closeDescriptor();  // the module opens it by name
        }
    }
    std::string path() const { return spool_ ? spool_->path() : file_->temporary().string(); }
    const std::string& shown() const { return shown_; }
    void commit() {
        if (spool_) spool_->copyOut();
        if (file_) file_->commit();
    }

private:
    std::string shown_;
    std::optional<StandardOutputSpool> spool_;
    std::optional<OutputFile> file_;
};

// A resolution that the header cannot hold would be stored cut to 16 bits.
void checkResolutions(const host::ImageHeader& header, const EncodeOptions& options,
                      const std::string& input) {
    if (header.width > maxShortHeaderValue || header.height > maxShortHeaderValue) return;
    const struct {
        uint32_t value;
        bool fromOption;
        const char *option, *axis;
    } axes[] = {{header.xResolution, options.xResolution.has_value(), "--xres", "horizontal"},
                {header.yResolution, options.yResolution.has_value(), "--yres", "vertical"}};
    for (const auto& a : axes) {
        if (a.value <= maxShortHeaderValue) continue;
        const std::string what =
            a.fromOption
                ? std::string(a.option) + " " + std::to_string(a.value)
                : input + ": its " + a.axis + " resolution of " + std::to_string(a.value) + " dpi";
        throw Error(what + " is more than a KVB file holds: resolutions up to " +
                    std::to_string(maxShortHeaderValue) + " dpi, for an image of up to " +
                    std::to_string(maxShortHeaderValue) + " pixels each way");
    }
}

void savePage(const Module& module, ImageReader& reader, KvbTarget& target,
              const std::string& label, const EncodeOptions& options, bool progress) {
    host::ImageHeader header = reader.header();
    header.palette = host::whiteAndBlack;
    if (options.xResolution) header.xResolution = *options.xResolution;
    if (options.yResolution) header.yResolution = *options.yResolution;
    if (options.rowOrder) header.rowOrder = *options.rowOrder;
    checkResolutions(header, options, label);
    std::optional<RowProgress> rows;
    if (progress) rows.emplace(label, header.height);
    ReaderSource source(reader, rows ? &*rows : nullptr);
    const std::string path = target.path();
    host::SaveOptions saveOptions;
    saveOptions.maxPixels = options.read.maxPixels;  // the reader has checked the same size
    try {
        module.save(path, header, source, saveOptions);
    } catch (const host::Error& error) {
        rethrowAs(error, path, target.shown());
    }
}

// IN OUT: one page to one file. Without --page, a file of several pages is refused.
void encodeToFile(const Module& module, const Conversion& c, const EncodeOptions& options,
                  bool progress) {
    InputFile input(c.input);
    input.requireImage();
    const std::unique_ptr<ImageFile> file = input.openImages(options.read);
    KvbTarget target(c.output);
    if (options.read.page) {
        const uint32_t n = *options.read.page;
        savePage(module, seekPage(*file, n, input.shown()), target, pageLabel(input.shown(), n, n),
                 options, progress);
    } else {
        if (const std::optional<uint32_t> pages = file->pageCount(); pages && *pages > 1) {
            throw Error(pagesAdvice(input.shown(), *pages));
        }
        if (!file->nextPage()) throw Error(input.shown() + ": has no page");
        savePage(module, file->page(), target, input.shown(), options, progress);
        if (!file->pageCount()) {  // a PBM stream: does another image follow?
            uint32_t pages = 1;
            while (file->nextPage()) ++pages;
            if (pages > 1) throw Error(pagesAdvice(input.shown(), pages));
        }
    }
    target.commit();
}

// -o FOLDER: every page (or the one of --page) to a file of its own.
void encodeToFolder(const Module& module, const Conversion& c, const EncodeOptions& options,
                    OutputNames& names, bool progress) {
    InputFile input(c.input);
    input.requireImage();
    if (options.read.page) {
        const std::vector<std::string> outputs = names.claim(c.output, 1, input.shown());
        const std::unique_ptr<ImageFile> file = input.openImages(options.read);
        KvbTarget target(outputs[0]);
        const uint32_t n = *options.read.page;
        savePage(module, seekPage(*file, n, input.shown()), target, pageLabel(input.shown(), n, n),
                 options, progress);
        target.commit();
        return;
    }
    const uint32_t pages = countPages(input, options.read);
    if (pages == 0) throw Error(input.shown() + ": has no page");
    const std::vector<std::string> outputs = names.claim(c.output, pages, input.shown());
    const std::unique_ptr<ImageFile> file = input.openImages(options.read);
    for (uint32_t page = 1; page <= pages; ++page) {
        try {
            if (!file->nextPage())
                throw Error(input.shown() + ": page " + std::to_string(page) + " has gone");
            KvbTarget target(outputs[page - 1]);
            savePage(module, file->page(), target, pageLabel(input.shown(), page, pages), options,
                     progress);
            target.commit();
        } catch (const Error& error) {
            if (page == 1) throw;
            throw Error(std::string(error.what()) + "; " +
                        (page == 2 ? outputs[0] + " is written"
                                   : "pages 1 to " + std::to_string(page - 1) + " are written, " +
                                         outputs[0] + " to " + outputs[page - 2]));
        }
    }
}

// ---- decode ------------------------------------------------------------------

Format formatOfOption(const std::string& option) {
    if (option == "png") return Format::Png;
    if (option == "tif" || option == "tiff") return Format::Tiff;
    return Format::Pbm;
}

// By -f, else by the output's name; standard output is PBM unless -f says otherwise.
Format decodeFormat(const std::string& output, const std::string& option) {
    const std::optional<Format> byName = formatOfName(output);
    if (!option.empty()) {
        const Format chosen = formatOfOption(option);
        if (byName && *byName != chosen) {
            throw UsageError(output + ": its name says " + std::string(nameOf(*byName)) +
                             " and -f says " + std::string(nameOf(chosen)));
        }
        return chosen;
    }
    if (output == standardStream) return Format::Pbm;
    if (!byName || *byName == Format::Kvb) {
        throw UsageError(output +
                         ": decode writes PBM, PNG or TIFF; name the output .pbm, .png, .tif or "
                         ".tiff, or give -f");
    }
    return *byName;
}

// Where decoded pages go: a file (through OutputFile) or standard output
// (directly, or for TIFF through a scratch file).
class ImageTarget {
public:
    ImageTarget(const std::string& name, Format format, uint32_t pages)
        : shown_(name == standardStream ? standardOutput : name) {
        if (name == standardStream) {
            if (format == Format::Tiff) {
                spool_.emplace();
                writer_ = openTiffWriter(spool_->duplicate(), shown_, pages);
            } else {
                std::setvbuf(stdout, nullptr, _IOFBF, pipeBufferSize);
                writer_ = format == Format::Png ? openPngWriter(stdout, shown_)
                                                : openPbmWriter(stdout, shown_);
            }
            return;
        }
        file_.emplace(name);
        switch (format) {
            case Format::Pbm: writer_ = openPbmWriter(file_->stream(), name); break;
            case Format::Png: writer_ = openPngWriter(file_->stream(), name); break;
            case Format::Tiff:
                writer_ = openTiffWriter(file_->releaseDescriptor(), name, pages);
                break;
            case Format::Kvb: throw UsageError(name + ": decode does not write KVB");
        }
    }
    ImageWriter& writer() { return *writer_; }
    void commit() {
        writer_->finish();
        if (spool_) spool_->copyOut();
        if (file_) file_->commit();
    }

private:
    std::string shown_;
    std::optional<StandardOutputSpool> spool_;
    std::optional<OutputFile> file_;
    std::unique_ptr<ImageWriter> writer_;
};

// Rows from the load callback into the writer. With keep, the writer is told
// that the image has keep rows (salvage's second reading), and no more go in.
class WriterSink final : public host::RowSink {
public:
    WriterSink(ImageWriter& writer, std::string label, bool progress,
               std::optional<uint32_t> keep = std::nullopt)
        : writer_(writer), label_(std::move(label)), progress_(progress), keep_(keep) {}
    void begin(const host::ImageHeader& header) override {
        host::ImageHeader written = header;
        if (keep_) written.height = *keep_;
        writer_.begin(written);
        header_ = header;
        begun_ = true;
        if (progress_) rows_.emplace(label_, written.height);
    }
    void row(uint32_t, std::span<const uint8_t> packed) override {
        if (keep_ && written_ == *keep_)
            throw host::Error("a second reading of the file gave more rows than the first");
        writer_.writeRow(packed);
        ++written_;
        if (rows_) rows_->update(written_);
    }
    bool begun() const { return begun_; }
    uint32_t rows() const { return written_; }
    const host::ImageHeader& header() const { return header_; }

private:
    ImageWriter& writer_;
    std::string label_;
    bool progress_;
    std::optional<uint32_t> keep_;
    std::optional<RowProgress> rows_;
    host::ImageHeader header_;
    bool begun_ = false;
    uint32_t written_ = 0;
};

// A load that failed, in words: the row and the reason, no result code.
std::string loadFailureText(const host::LoadError& failure, uint32_t height) {
    const std::string row =
        "row " + std::to_string(failure.rowsDelivered()) + " of " + std::to_string(height);
    switch (failure.result()) {
        case host::resultFailedRead:
            return "cannot decode " + row + ": the file ends early or its stream is damaged";
        case host::resultNoMemory: return "out of memory at " + row;
        case host::resultHostStopped: return failure.reason();
        default:
            return "the module gave up at " + row + " (its result " +
                   std::to_string(failure.result()) + ")";
    }
}

// Loads one KVB file into sink; failures name the input as the user gave it.
void loadInto(const Module& module, InputFile& input, const std::string& path, WriterSink& sink,
              const host::LoadOptions& load) {
    try {
        module.load(path, sink, load);
    } catch (const host::LoadError&) {
        throw;
    } catch (const host::SizeLimitError& error) {
        throw Error(input.renamed(error.what()) + limitHint());
    } catch (const host::Error& error) {
        throw Error(input.renamed(error.what()));
    }
}

uint32_t heightOf(const Module& module, const std::string& path, const WriterSink& sink) {
    if (sink.begun()) return sink.header().height;
    const std::optional<host::FileDescription> d = module.describe(path);
    return d ? d->image.height : 0;
}

host::LoadOptions loadOptions(const DecodeOptions& options) {
    host::LoadOptions load;
    load.maxPixels = options.maxPixels;
    return load;
}

class DiscardRuns final : public host::RunSink {
public:
    void runs(uint32_t, std::span<const uint16_t>) override {}
};

// --salvage's first reading: how many rows decode, without output. Returns
// the failure when the stream ended or was refused; throws every other.
std::optional<host::LoadError> countRows(const Module& module, InputFile& input,
                                         const std::string& path, const host::LoadOptions& load) {
    DiscardRuns discard;
    try {
        module.loadRuns(path, discard, load);
    } catch (const host::LoadError& error) {
        if (error.result() != host::resultFailedRead && error.result() != host::resultHostStopped)
            throw;
        return error;
    } catch (const host::SizeLimitError& error) {
        throw Error(input.renamed(error.what()) + limitHint());
    } catch (const host::Error& error) {
        throw Error(input.renamed(error.what()));
    }
    return std::nullopt;
}

// The output of a file whose load fails after some rows: exactly those rows,
// the image's height made their number. The rows are counted first, so that
// the output says that height from its start, in any format and without
// rewriting. Damage is seen only some symbols after it: the rows before the
// refused one are what the decoder made of them, and the message says so.
std::string salvageRows(const Module& module, InputFile& input, const std::string& path,
                        const Conversion& c, Format format, const host::LoadOptions& load,
                        const host::LoadError& failure) {
    const uint32_t kept = failure.rowsDelivered();
    const std::optional<host::FileDescription> description = module.describe(path);
    const uint32_t declared = description ? description->image.height : 0;
    const std::string why = input.shown() + ": " + loadFailureText(failure, declared);
    if (kept == 0) throw Error(why + "; nothing salvaged: the decoder refused row 0");
    ImageTarget target(c.output, format, 1);
    WriterSink sink(target.writer(), input.shown(), false, kept);
    try {
        loadInto(module, input, path, sink, load);
    } catch (const host::LoadError& again) {
        if (again.rowsDelivered() != kept)
            throw Error(input.shown() + ": a second reading gave other rows than the first");
    }
    target.commit();
    return "kvb: " + why + "\nkvb: " + input.shown() + ": salvaged " + std::to_string(kept) +
           " of " + std::to_string(declared) + " declared rows (rows 0 to " +
           std::to_string(kept - 1) + ", kept as decoded) into " + c.output +
           "; the decoder refused row " + std::to_string(kept) +
           ", and the damage may have begun in an earlier row\n";
}

JobOutcome decodeOne(const Module& module, const Conversion& c, Format format,
                     const DecodeOptions& options, bool progress) {
    InputFile input(c.input);
    const std::string path = input.kvbPath();
    const host::LoadOptions load = loadOptions(options);
    if (options.salvage) {
        if (const std::optional<host::LoadError> failure = countRows(module, input, path, load)) {
            return {false, "", salvageRows(module, input, path, c, format, load, *failure)};
        }
    }
    ImageTarget target(c.output, format, 1);
    WriterSink sink(target.writer(), input.shown(), progress);
    try {
        loadInto(module, input, path, sink, load);
    } catch (const host::LoadError& failure) {
        throw Error(input.shown() + ": " + loadFailureText(failure, heightOf(module, path, sink)));
    }
    target.commit();
    return {};
}

// --pages: every input a page of one file.
JobOutcome decodePages(const Module& module, const DecodeOptions& options, Format format,
                       bool progress) {
    const uint32_t pages = static_cast<uint32_t>(options.files.size());
    ImageTarget target(options.outputFolder, format, pages);
    for (uint32_t page = 1; page <= pages; ++page) {
        InputFile input(options.files[page - 1]);
        const std::string label =
            input.shown() + " (page " + std::to_string(page) + " of " + std::to_string(pages) + ")";
        try {
            const std::string path = input.kvbPath();
            WriterSink sink(target.writer(), label, progress);
            try {
                loadInto(module, input, path, sink, loadOptions(options));
            } catch (const host::LoadError& failure) {
                throw Error(input.shown() + ": " +
                            loadFailureText(failure, heightOf(module, path, sink)));
            }
            if (!sink.begun()) throw Error(input.shown() + ": the module delivered no image");
        } catch (const Error& error) {
            throw Error(std::string(error.what()) + "; as page " + std::to_string(page) + " of " +
                        std::to_string(pages) + ", nothing of " + options.outputFolder +
                        " is written");
        }
    }
    target.commit();
    return {};
}

// ---- verify ------------------------------------------------------------------

JobOutcome verifyOne(const Module& module, const std::string& file, uint64_t maxPixels) {
    InputFile input(file);
    const std::string path = input.kvbPath();
    host::LoadOptions load;
    load.maxPixels = maxPixels;
    host::StreamCheck check;
    try {
        check = module.verify(path, load);
    } catch (const host::SizeLimitError& error) {
        throw Error(input.renamed(error.what()) + limitHint());
    } catch (const host::Error& error) {
        throw Error(input.renamed(error.what()));
    }
    const std::string& name = input.shown();
    switch (check.verdict) {
        case host::Verdict::Sound:
            return {true,
                    name + ": ok (" + std::to_string(check.description.image.width) + " x " +
                        std::to_string(check.description.image.height) + ", stream of " +
                        std::to_string(check.streamBytesRead) + " bytes)\n",
                    ""};
        case host::Verdict::Cut: return {false, name + ": cut: " + check.detail + "\n", ""};
        case host::Verdict::Damaged: return {false, name + ": damaged: " + check.detail + "\n", ""};
        case host::Verdict::TrailingBytes:
            return {false, name + ": trailing bytes: " + check.detail + "\n", ""};
    }
    return {false, name + ": unknown verdict\n", ""};
}

// ---- hash --------------------------------------------------------------------

// Rows of a KVB file as "1 = black", as the PBM a decode would write.
class HashSink final : public host::RowSink {
public:
    HashSink(Sha256& hash, std::string label, bool progress)
        : hash_(hash), label_(std::move(label)), progress_(progress) {}
    void begin(const host::ImageHeader& header) override {
        invert_ = !host::oneIsDark(header.palette);
        width_ = header.width;
        row_.resize(host::bytesPerRow(width_));
        if (progress_) rows_.emplace(label_, header.height);
    }
    void row(uint32_t index, std::span<const uint8_t> packed) override {
        std::copy(packed.begin(), packed.end(), row_.begin());
        if (invert_) invertRow(row_);
        clearPadding(row_, width_);
        if (!row_.empty()) hash_.update(row_);  // width 0: no bytes to hash
        if (rows_) rows_->update(index + 1);
    }

private:
    Sha256& hash_;
    std::string label_;
    bool progress_;
    std::optional<RowProgress> rows_;
    bool invert_ = false;
    uint32_t width_ = 0;
    std::vector<uint8_t> row_;
};

std::string hashPage(ImageReader& reader, const std::string& label, bool progress) {
    Sha256 hash;
    const host::ImageHeader& header = reader.header();
    std::vector<uint8_t> row(host::bytesPerRow(header.width));
    std::optional<RowProgress> rows;
    if (progress) rows.emplace(label, header.height);
    for (uint32_t y = 0; y < header.height; ++y) {
        reader.readRow(row);
        if (!row.empty()) hash.update(row);
        if (rows) rows->update(y + 1);
    }
    return Sha256::hex(hash.finish());
}

// One line a page: "HASH  FILE", and " (page N of M)" after it for a file of several.
JobOutcome hashOne(const Module& module, const std::string& file, const ReadOptions& options,
                   bool progress) {
    InputFile input(file);
    if (input.format() == Format::Kvb) {
        if (options.page && *options.page != 1) {
            throw Error(input.shown() + ": has no page " + std::to_string(*options.page) +
                        "; it has 1");
        }
        const std::string path = input.kvbPath();
        Sha256 hash;
        HashSink sink(hash, input.shown(), progress);
        host::LoadOptions load;
        load.maxPixels = options.maxPixels;
        try {
            module.load(path, sink, load);
        } catch (const host::LoadError& failure) {
            throw Error(input.shown() + ": " +
                        loadFailureText(failure, module.describe(path).value().image.height));
        } catch (const host::SizeLimitError& error) {
            throw Error(input.renamed(error.what()) + limitHint());
        } catch (const host::Error& error) {
            throw Error(input.renamed(error.what()));
        }
        return {true, Sha256::hex(hash.finish()) + "  " + file + "\n", ""};
    }
    input.requireImage();
    const std::unique_ptr<ImageFile> images = input.openImages(options);
    if (options.page) {
        const uint32_t n = *options.page;
        const std::string digest =
            hashPage(seekPage(*images, n, input.shown()), input.shown(), progress);
        const std::optional<uint32_t> pages = images->pageCount();
        const std::string which =
            pages == 1u ? ""
            : pages     ? " (page " + std::to_string(n) + " of " + std::to_string(*pages) + ")"
                        : " (page " + std::to_string(n) + ")";
        return {true, digest + "  " + file + which + "\n", ""};
    }
    std::vector<std::string> digests;
    while (images->nextPage()) {
        digests.push_back(hashPage(
            images->page(), pageLabel(input.shown(), static_cast<uint32_t>(digests.size() + 1), 2),
            progress));
    }
    if (digests.empty()) throw Error(input.shown() + ": has no page");
    std::string out;
    for (size_t i = 0; i < digests.size(); ++i) {
        out += digests[i] + "  " + file;
        if (digests.size() > 1)
            out +=
                " (page " + std::to_string(i + 1) + " of " + std::to_string(digests.size()) + ")";
        out += "\n";
    }
    return {true, out, ""};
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
    return file + ":\n" + "  size:        " + std::to_string(i.width) + " x " +
           std::to_string(i.height) + " pixels, " + std::to_string(d.bitsPerPixel) + " bit" +
           (d.bitsPerPixel == 1 ? "" : "s") + " per pixel\n" +
           "  resolution:  " + std::to_string(i.xResolution) + " x " +
           std::to_string(i.yResolution) + " dpi\n" +
           "  row order:   " + std::to_string(i.rowOrder) + "\n" +
           "  header:      " + (isLong ? "long (QXRi, " : "short (QXRI, ") +
           std::to_string(d.streamStart) + " bytes)\n" +
           "  colours:     0 = " + colourText(i.palette[0]) + ", 1 = " + colourText(i.palette[1]) +
           "\n" + "  file size:   " + std::to_string(d.fileSize) + " bytes\n";
}

std::string infoJson(const std::string& file, const host::FileDescription& d) {
    const host::ImageHeader& i = d.image;
    return "  {\"file\": " + jsonString(file) + ", \"width\": " + std::to_string(i.width) +
           ", \"height\": " + std::to_string(i.height) +
           ", \"bitsPerPixel\": " + std::to_string(d.bitsPerPixel) +
           ", \"xResolution\": " + std::to_string(i.xResolution) +
           ", \"yResolution\": " + std::to_string(i.yResolution) +
           ", \"rowOrder\": " + std::to_string(i.rowOrder) + ", \"header\": \"" +
           (d.form == host::HeaderForm::Long ? "long" : "short") +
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
            InputFile input(file);
            const std::string path = input.kvbPath();
            std::optional<host::FileDescription> d;
            try {
                d = module.describe(path);
            } catch (const Error& error) {
                throw Error(input.renamed(error.what()));
            }
            if (!d) throw Error(input.shown() + ": not a KVB file (no QXRI or QXRi header)");
            if (options.json) {
                objects.push_back(infoJson(file, *d));
            } else {
                putStandardOutput(infoText(input.shown(), *d));
            }
        } catch (const Error& error) {
            std::fprintf(stderr, "kvb: %s\n", error.what());
            ++failed;
        }
    }
    if (options.json) {
        std::string out = "[\n";
        for (size_t i = 0; i < objects.size(); ++i)
            out += objects[i] + (i + 1 < objects.size() ? ",\n" : "\n");
        putStandardOutput(out + "]\n");
    }
    return failed == 0 ? 0 : 1;
}

int runEncode(const Module& module, const EncodeOptions& options) {
    const std::vector<Conversion> plan =
        planConversions(options.files, options.outputFolder, ".kvb");
    for (const Conversion& c : plan) {
        if (c.output != standardStream && formatOfName(c.output) != Format::Kvb) {
            throw UsageError(c.output + ": encode writes KVB; name the output .kvb");
        }
    }
    const bool single = plan.size() == 1;
    OutputNames names;
    const size_t failed = runBatch(inputsOf(plan), {options.threads, !single}, [&](size_t i) {
        if (options.outputFolder.empty()) {
            encodeToFile(module, plan[i], options, single);
        } else {
            encodeToFolder(module, plan[i], options, names, single);
        }
        return JobOutcome{};
    });
    return finishBatch("encode", plan.size(), failed, "converted");
}

int runDecode(const Module& module, const DecodeOptions& options) {
    if (options.pages) {
        if (options.outputFolder.empty())
            throw UsageError("--pages writes one file: name it with -o FILE");
        if (options.salvage)
            throw UsageError("--salvage works on one file at a time, not with --pages");
        const Format format = decodeFormat(options.outputFolder, options.format);
        if (format == Format::Png) {
            throw UsageError(options.outputFolder +
                             ": a PNG file holds one page; write the pages to TIFF or PBM");
        }
        std::error_code error;
        if (fs::is_directory(options.outputFolder, error)) {
            throw UsageError(options.outputFolder +
                             ": is a folder; with --pages, -o names the file to write");
        }
        const size_t failed = runBatch({options.outputFolder}, {1, false}, [&](size_t) {
            return decodePages(module, options, format, true);
        });
        return failed == 0 ? 0 : 1;
    }
    const std::string extension = options.outputFolder.empty()
                                      ? ""
                                      : std::string(extensionOf(formatOfOption(options.format)));
    const std::vector<Conversion> plan =
        planConversions(options.files, options.outputFolder, extension);
    std::vector<Format> formats;
    for (const Conversion& c : plan) {
        formats.push_back(decodeFormat(c.output, options.format));
        if (options.salvage && c.output == standardStream) {
            throw UsageError(
                "--salvage needs an output file, not standard output: the height is written once "
                "the "
                "rows that can be kept are known");
        }
    }
    const bool single = plan.size() == 1;
    const size_t failed = runBatch(inputsOf(plan), {options.threads, !single}, [&](size_t i) {
        return decodeOne(module, plan[i], formats[i], options, single);
    });
    return finishBatch("decode", plan.size(), failed, "converted");
}

int runVerify(const Module& module, const VerifyOptions& options) {
    const size_t failed =
        runBatch(options.files, {options.threads, options.files.size() > 1},
                 [&](size_t i) { return verifyOne(module, options.files[i], options.maxPixels); });
    return finishBatch("verify", options.files.size(), failed, "sound");
}

int runHash(const Module& module, const HashOptions& options) {
    const bool single = options.files.size() == 1;
    const size_t failed = runBatch(options.files, {options.threads, !single}, [&](size_t i) {
        return hashOne(module, options.files[i], options.read, single);
    });
    return finishBatch("hash", options.files.size(), failed, "hashed");
}

}  // namespace kvb::tool
