// SPDX-License-Identifier: Apache-2.0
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

#include <kvb/pdf.h>
#include <kvb/scratch.h>
#include <kvb/sha256.h>
#include "batch.h"
#include "input_file.h"
#include "output_file.h"
#include "page_text.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace kvb::tool {

namespace {

namespace fs = std::filesystem;
using host::Error;
using host::Module;

constexpr size_t pipeBufferSize = size_t{1} << 20;
constexpr const char* standardStream = "-";
constexpr const char* standardOutput = "standard output";

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// ---- Files -------------------------------------------------------------------

// A name for a line of text: control characters as \xNN, so that a name
// cannot break the line or move the terminal's cursor.
std::string printableName(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out;
}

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

// A scratch file that is copied to standard output (or a device or FIFO)
// once complete: the module opens its files by name, and libtiff seeks.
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
    // Into standard output, or into a stream that cannot seek (a device, a FIFO).
    void copyOut(std::FILE* to, const std::string& toName) const {
        const int fd = duplicate();
        std::FILE* in = ::fdopen(fd, "rb");
        if (!in) {
            ::close(fd);
            throw Error(std::string(standardOutput) + ": cannot write: " + systemReason(errno));
        }
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
        std::rewind(in);
        copyStream(in, to, standardOutput, toName);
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

// The inputs of a run as files, so that no output replaces one of them (a
// symbolic link to an input, a hard link, the same name): the output is
// refused, as cp refuses, before anything is written.
class InputFiles {
public:
    explicit InputFiles(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            struct stat status;
            if (name != standardStream && ::stat(name.c_str(), &status) == 0 &&
                S_ISREG(status.st_mode))
                files_.push_back({status.st_dev, status.st_ino, name});
        }
    }
    void refuseAsOutput(const std::string& output) const {
        struct stat status;
        if (output == standardStream || ::stat(output.c_str(), &status) != 0) return;
        for (const Identity& input : files_) {
            if (input.device == status.st_dev && input.inode == status.st_ino) {
                throw Error(output + " and " + input.name +
                            " are the same file: the output would replace the input");
            }
        }
    }

private:
    struct Identity {
        dev_t device;
        ino_t inode;
        std::string name;
    };
    std::vector<Identity> files_;
};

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
    explicit OutputNames(const InputFiles& inputs) : inputs_(inputs) {}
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
        for (const std::string& name : names) refuseAsOutput(name);
        for (const std::string& name : names) claimed_.emplace(name, input);
        return names;
    }

    void refuseAsOutput(const std::string& name) const { inputs_.refuseAsOutput(name); }

private:
    const InputFiles& inputs_;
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
            if (file_->direct()) spool_.emplace();
        }
    }
    std::string path() const { return spool_ ? spool_->path() : file_->temporary().string(); }
    const std::string& shown() const { return shown_; }
    void commit() {
        if (spool_) spool_->copyOut(file_ ? file_->stream() : stdout, shown_);
        if (file_) file_->commit();
    }

private:
    std::string shown_;
    std::optional<StandardOutputSpool> spool_;
    std::optional<OutputFile> file_;
};

// A resolution that the header cannot hold would be stored cut to its field's bits.
void checkResolutions(const host::ImageHeader& header, const EncodeOptions& options,
                      const std::string& input) {
    const struct {
        uint32_t value;
        bool fromOption;
        const char *option, *axis;
    } axes[] = {{header.xResolution, options.xResolution.has_value(), "--xres", "horizontal"},
                {header.yResolution, options.yResolution.has_value(), "--yres", "vertical"}};
    for (const auto& a : axes) {
        const auto problem = host::resolutionProblem(a.value, header.width, header.height);
        if (!problem) continue;
        const std::string what =
            a.fromOption
                ? std::string(a.option) + " " + std::to_string(a.value)
                : input + ": its " + a.axis + " resolution of " + std::to_string(a.value) + " dpi";
        throw Error(what + " " + *problem);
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
    } catch (const DamagedRows&) {
        throw;  // the reader's, naming the input
    } catch (const host::Error& error) {
        rethrowAs(error, path, target.shown());
    }
}

// The first rows of a page, as a page of that height.
class FirstRows final : public ImageReader {
public:
    FirstRows(ImageReader& reader, uint32_t rows) : reader_(reader) {
        header_ = reader.header();
        header_.height = rows;
    }
    void readRow(std::span<uint8_t> packed) override { reader_.readRow(packed); }

private:
    ImageReader& reader_;
};

// --salvage: a page damaged part of the way is written with the rows before
// the damaged one, its height made their number; returns what is said of it.
std::string salvagePage(const Module& module, InputFile& input, uint32_t page,
                        const std::string& output, const std::string& label,
                        const EncodeOptions& options, const DamagedRows& damage) {
    const uint32_t kept = damage.rowsBefore();
    const std::string why = withoutResultCodes(damage.what());
    if (kept == 0)
        throw Error(why + "; nothing salvaged: no row before the damaged one could be kept");
    const std::unique_ptr<ImageFile> file = input.openImages(options.read);
    FirstRows rows(seekPage(*file, page, input.shown()), kept);
    KvbTarget target(output);
    savePage(module, rows, target, label, options, false);
    target.commit();
    return "kvb: " + why + "\nkvb: " + label + ": salvaged " + std::to_string(kept) + " of " +
           std::to_string(damage.height()) + " rows (rows 0 to " + std::to_string(kept - 1) +
           ") into " + target.shown() + "; the rows from row " + std::to_string(kept) +
           " on are lost\n";
}

// One page to one file; with --salvage, a damaged page keeps the rows before
// the damage. Returns the message of a salvaged page, else empty.
std::string encodePage(const Module& module, InputFile& input, ImageReader& reader, uint32_t page,
                       const std::string& output, const std::string& label,
                       const EncodeOptions& options, bool progress) {
    try {
        KvbTarget target(output);
        savePage(module, reader, target, label, options, progress);
        target.commit();
        return {};
    } catch (const DamagedRows& damage) {
        if (!options.salvage) throw;
        return salvagePage(module, input, page, output, label, options, damage);
    }
}

// IN OUT: one page to one file. Without --page, a file of several pages is refused.
// The note for a page whose text fields a KVB file cannot hold.
std::string textNotKept(const std::string& label, const PageText& text) {
    if (text.empty()) return {};
    std::string names;
    for (const auto& field : text) names += (names.empty() ? "" : ", ") + field.first;
    return "kvb: note: " + label + ": its TIFF field" + (text.size() == 1 ? " " : "s ") + names +
           " cannot be kept in a KVB file; encode -o FOLDER keeps them beside the pages, in "
           "FOLDER/NAME.json\n";
}

// One page of a file written by encodePage, with the note of its text fields.
JobOutcome encodeOnePage(const Module& module, InputFile& input, ImageReader& reader, uint32_t page,
                         const std::string& output, const std::string& label,
                         const EncodeOptions& options, bool progress) {
    const std::string note = textNotKept(label, reader.text());
    const std::string salvaged =
        encodePage(module, input, reader, page, output, label, options, progress);
    return {salvaged.empty(), "", note + salvaged};
}

// IN OUT.kvb.
JobOutcome encodeToFile(const Module& module, const Conversion& c, const EncodeOptions& options,
                        bool progress) {
    InputFile input(c.input);
    input.requireImage();
    const std::unique_ptr<ImageFile> file = input.openImages(options.read);
    if (options.read.page) {
        const uint32_t n = *options.read.page;
        return encodeOnePage(module, input, seekPage(*file, n, input.shown()), n, c.output,
                             pageLabel(input.shown(), n, n), options, progress);
    }
    if (const std::optional<uint32_t> pages = file->pageCount(); pages && *pages > 1) {
        throw Error(pagesAdvice(input.shown(), *pages));
    }
    if (!file->nextPage()) throw Error(input.shown() + ": has no page");
    if (!file->pageCount()) {
        // A PBM stream: another image after this one is refused before the
        // output is written.
        KvbTarget target(c.output);
        savePage(module, file->page(), target, input.shown(), options, progress);
        uint32_t pages = 1;
        while (file->nextPage()) ++pages;
        if (pages > 1) throw Error(pagesAdvice(input.shown(), pages));
        target.commit();
        return {};
    }
    return encodeOnePage(module, input, file->page(), 1, c.output, input.shown(), options,
                         progress);
}

// FOLDER/NAME.json for the pages written of a source, when any has text fields.
void keepPageTexts(const OutputNames& names, const std::string& singleOutput,
                   const std::string& source, const std::vector<PageTextEntry>& pages) {
    const bool any =
        std::any_of(pages.begin(), pages.end(), [](const auto& p) { return !p.text.empty(); });
    if (!any) return;
    const std::string path = pageTextFileFor(singleOutput);
    names.refuseAsOutput(path);
    writePageTexts(path, source, pages);
}

// "2, 5 and 7"
std::string listOfPages(const std::vector<uint32_t>& pages) {
    std::string text;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) text += i + 1 == pages.size() ? " and " : ", ";
        text += std::to_string(pages[i]);
    }
    return text;
}

// What is said after the pages of a file of several when some failed.
std::string pagesFailedText(const std::string& name, uint32_t pages,
                            const std::vector<uint32_t>& failed, const char* doneWord) {
    return "kvb: " + name + ": " + std::to_string(pages - failed.size()) + " of " +
           std::to_string(pages) + " pages " + doneWord + "; page" +
           (failed.size() == 1 ? " " : "s ") + listOfPages(failed) + " failed\n";
}

// -o FOLDER: every page (or the one of --page) to a file of its own. A page
// that fails is named and the pages after it are still written.
JobOutcome encodeToFolder(const Module& module, const Conversion& c, const EncodeOptions& options,
                          OutputNames& names, bool progress) {
    InputFile input(c.input);
    input.requireImage();
    if (options.read.page) {
        const std::vector<std::string> outputs = names.claim(c.output, 1, input.shown());
        const std::unique_ptr<ImageFile> file = input.openImages(options.read);
        const uint32_t n = *options.read.page;
        ImageReader& reader = seekPage(*file, n, input.shown());
        const std::string salvaged = encodePage(module, input, reader, n, outputs[0],
                                                pageLabel(input.shown(), n, n), options, progress);
        keepPageTexts(names, c.output, input.shown(),
                      {{n, fs::path(outputs[0]).filename().string(), reader.text()}});
        return {salvaged.empty(), "", salvaged};
    }
    const uint32_t pages = countPages(input, options.read);
    if (pages == 0) throw Error(input.shown() + ": has no page");
    const std::vector<std::string> outputs = names.claim(c.output, pages, input.shown());
    const std::unique_ptr<ImageFile> file = input.openImages(options.read);
    std::string said;
    std::vector<uint32_t> failed;
    std::vector<PageTextEntry> texts;
    for (uint32_t page = 1; page <= pages; ++page) {
        const std::string label = pageLabel(input.shown(), page, pages);
        try {
            if (!file->nextPage()) throw Error(label + ": has gone");
            ImageReader& reader = file->page();
            const std::string salvaged = encodePage(module, input, reader, page, outputs[page - 1],
                                                    label, options, progress);
            texts.push_back({page, fs::path(outputs[page - 1]).filename().string(), reader.text()});
            if (salvaged.empty()) continue;
            said += salvaged;
        } catch (const Error& error) {
            said += "kvb: " + withoutResultCodes(error.what()) + "\n";
            // A stream of images (PBM) cannot be followed past a bad one.
            if (!file->pageCount()) {
                for (uint32_t rest = page; rest <= pages; ++rest) failed.push_back(rest);
                break;
            }
        }
        failed.push_back(page);
    }
    keepPageTexts(names, c.output, input.shown(), texts);
    if (failed.empty()) return {};
    if (pages > 1) said += pagesFailedText(input.shown(), pages, failed, "written");
    return {false, "", said};
}

// ---- decode ------------------------------------------------------------------

Format formatOfOption(const std::string& option) {
    if (option == "png") return Format::Png;
    if (option == "tif" || option == "tiff") return Format::Tiff;
    if (option == "pdf") return Format::Pdf;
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
    if (output == standardStream || (!byName && isDeviceOrFifo(output))) return Format::Pbm;
    if (!byName || *byName == Format::Kvb) {
        throw UsageError(output +
                         ": decode writes PBM, PNG, TIFF or PDF; name the output .pbm, .png, .tif, "
                         ".tiff or .pdf, or give -f");
    }
    return *byName;
}

// A PDF's title: --title, else the DocumentName that encode -o kept for the
// first input, else the first input's name without its folder and extension.
PdfWriteOptions pdfOptions(const DecodeOptions& options, const std::string& firstInput) {
    PdfWriteOptions pdf;
    pdf.title = !options.title.empty()         ? options.title
                : firstInput == standardStream ? std::string(standardInputStem)
                                               : fs::path(firstInput).stem().string();
    pdf.titleFromText = options.title.empty();
    pdf.creator = "kvb " KVB_VERSION;
    return pdf;
}

// Where decoded pages go: a file (through OutputFile) or standard output
// (directly, or for TIFF through a scratch file).
class ImageTarget {
public:
    ImageTarget(const std::string& name, Format format, uint32_t pages,
                const PdfWriteOptions& pdf = {})
        : shown_(name == standardStream ? standardOutput : name) {
        if (name == standardStream) {
            if (format == Format::Pdf) {
                std::setvbuf(stdout, nullptr, _IOFBF, pipeBufferSize);
                writer_ = openPdfWriter(stdout, shown_, pdf);
            } else if (format == Format::Tiff) {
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
                if (file_->direct()) {  // libtiff seeks
                    spool_.emplace();
                    writer_ = openTiffWriter(spool_->duplicate(), name, pages);
                } else {
                    writer_ = openTiffWriter(file_->releaseDescriptor(), name, pages);
                }
                break;
            case Format::Pdf: writer_ = openPdfWriter(file_->stream(), name, pdf); break;
            case Format::Kvb: throw UsageError(name + ": decode does not write KVB");
        }
    }
    ImageWriter& writer() { return *writer_; }
    void commit() {
        writer_->finish();
        if (spool_) spool_->copyOut(file_ ? file_->stream() : stdout, shown_);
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

// Bytes after the end of the stream: a warning (returned), or with --strict
// an error.
std::string trailingBytesText(const InputFile& input, const host::MeasuredLoad& measured,
                              bool strict) {
    if (measured.trailingBytes == 0) return {};
    const std::string what = input.shown() + ": " + std::to_string(measured.trailingBytes) +
                             " byte" + (measured.trailingBytes == 1 ? "" : "s") +
                             " follow the end of its stream, at byte " +
                             std::to_string(measured.streamEnd);
    if (strict) throw Error(what + "; --strict refuses a file with data after its image");
    return "kvb: warning: " + what + "; they are not read (kvb verify reports them, --strict " +
           "refuses them)\n";
}

// Loads one KVB file into sink, measuring where its stream ends; failures
// name the input as the user gave it. Returns the warning of trailing bytes.
std::string loadInto(const Module& module, InputFile& input, const std::string& path,
                     host::RowSink& sink, const host::LoadOptions& load, bool strict) {
    try {
        return trailingBytesText(input, module.loadMeasured(path, sink, load), strict);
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
    const std::string why = input.shown() + ": " + host::loadFailureText(failure, declared);
    if (kept == 0) throw Error(why + "; nothing salvaged: the decoder refused row 0");
    ImageTarget target(c.output, format, 1);
    WriterSink sink(target.writer(), input.shown(), false, kept);
    try {
        loadInto(module, input, path, sink, load, false);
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

// The text fields that encode -o kept beside a KVB file, handed to the
// writer for its page; returns the note of those the output cannot hold.
std::string restorePageText(ImageWriter& writer, Format format, const std::string& input,
                            const std::string& output) {
    if (input == standardStream) return {};
    std::optional<PageText> text;
    try {
        text = keptPageText(input);
    } catch (const Error&) {
        if (format == Format::Tiff) throw;  // it would be written without them
        return {};                          // nothing of it could be written anyway
    }
    if (!text || text->empty()) return {};
    const std::vector<std::string> notKept = writer.setText(*text);
    if (notKept.empty()) return {};
    std::string names;
    for (const std::string& name : notKept) names += (names.empty() ? "" : ", ") + name;
    return "kvb: note: " + (output == standardStream ? std::string(standardOutput) : output) +
           ": the text field" + (notKept.size() == 1 ? " " : "s ") + names + " kept for " + input +
           " cannot be written to it (a TIFF output keeps them)\n";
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
    ImageTarget target(c.output, format, 1, pdfOptions(options, c.input));
    WriterSink sink(target.writer(), input.shown(), progress);
    std::string warning = restorePageText(target.writer(), format, c.input, c.output);
    try {
        warning += loadInto(module, input, path, sink, load, options.strict);
    } catch (const host::LoadError& failure) {
        throw Error(input.shown() + ": " +
                    host::loadFailureText(failure, heightOf(module, path, sink)));
    }
    target.commit();
    return {true, "", warning};
}

// --pages: every input a page of one file.
JobOutcome decodePages(const Module& module, const DecodeOptions& options, Format format,
                       bool progress) {
    const uint32_t pages = static_cast<uint32_t>(options.files.size());
    ImageTarget target(options.outputFolder, format, pages,
                       pdfOptions(options, options.files.front()));
    std::string warnings;
    for (uint32_t page = 1; page <= pages; ++page) {
        InputFile input(options.files[page - 1]);
        const std::string label =
            input.shown() + " (page " + std::to_string(page) + " of " + std::to_string(pages) + ")";
        try {
            const std::string path = input.kvbPath();
            WriterSink sink(target.writer(), label, progress);
            warnings += restorePageText(target.writer(), format, options.files[page - 1],
                                        options.outputFolder);
            try {
                warnings +=
                    loadInto(module, input, path, sink, loadOptions(options), options.strict);
            } catch (const host::LoadError& failure) {
                throw Error(input.shown() + ": " +
                            host::loadFailureText(failure, heightOf(module, path, sink)));
            }
            if (!sink.begun()) throw Error(input.shown() + ": the module delivered no image");
        } catch (const Error& error) {
            throw Error(std::string(error.what()) + "; as page " + std::to_string(page) + " of " +
                        std::to_string(pages) + ", nothing of " + options.outputFolder +
                        " is written");
        }
    }
    target.commit();
    return {true, "", warnings};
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
JobOutcome hashOne(const Module& module, const std::string& file, const HashOptions& hashOptions,
                   bool progress) {
    const ReadOptions& options = hashOptions.read;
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
        std::string warning;
        try {
            warning = loadInto(module, input, path, sink, load, hashOptions.strict);
        } catch (const host::LoadError& failure) {
            throw Error(input.shown() + ": " +
                        host::loadFailureText(failure, module.describe(path).value().image.height));
        }
        return {true, Sha256::hex(hash.finish()) + "  " + printableName(file) + "\n", warning};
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
        return {true, digest + "  " + printableName(file) + which + "\n", ""};
    }
    // Every page that reads gets its line; a page that fails is named, and
    // the pages after it are still hashed where the file can be followed.
    std::vector<std::optional<std::string>> digests;
    std::string said;
    std::vector<uint32_t> failed;
    for (;;) {
        const uint32_t page = static_cast<uint32_t>(digests.size() + 1);
        try {
            if (!images->nextPage()) break;
            digests.push_back(
                hashPage(images->page(), pageLabel(input.shown(), page, 2), progress));
        } catch (const Error& error) {
            digests.emplace_back();
            failed.push_back(page);
            said += "kvb: " + withoutResultCodes(error.what()) + "\n";
            if (!images->pageCount()) break;  // a stream of images (PBM) ends at a bad one
        }
    }
    if (digests.empty()) throw Error(input.shown() + ": has no page");
    const uint32_t pages = images->pageCount().value_or(static_cast<uint32_t>(digests.size()));
    std::string out;
    for (size_t i = 0; i < digests.size(); ++i) {
        if (!digests[i]) continue;
        out += *digests[i] + "  " + printableName(file);
        if (pages > 1)
            out += " (page " + std::to_string(i + 1) + " of " + std::to_string(pages) + ")";
        out += "\n";
    }
    if (!failed.empty() && pages > 1)
        said += pagesFailedText(input.shown(), pages, failed, "hashed");
    return {failed.empty(), out, said};
}

// ---- info --------------------------------------------------------------------

std::string colourText(host::Colour c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.red, c.green, c.blue);
    return text;
}

// The length of the well-formed UTF-8 sequence at the start of text, 0 for none.
size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// A JSON string for any bytes: a byte that is not part of well-formed UTF-8
// becomes \udcXX (XX the byte), as Python's "surrogateescape" reads file
// names, so that os.fsencode() gives the name back.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const size_t length = utf8SequenceLength(text);
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += text[0];
        } else if (c < 0x20 || length == 0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c < 0x20 ? c : 0xDC00u + c);
            out += escape;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(std::max<size_t>(length, 1));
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

// A PDF's pages and what each holds.
std::string pdfInfoText(const std::string& file, const std::vector<PdfPageSummary>& pages) {
    std::string out = file + ": PDF, " + std::to_string(pages.size()) + " page" +
                      (pages.size() == 1 ? "" : "s") + "\n";
    for (const PdfPageSummary& p : pages) {
        char size[64];
        std::snprintf(size, sizeof size, "%.1f x %.1f pt", p.pageWidth, p.pageHeight);
        out += "  page " + std::to_string(p.number) + ": " + size + ", " + p.holds;
        if (p.bilevel) {
            out += ", " + std::to_string(p.width) + " x " + std::to_string(p.height) +
                   " pixels at " + std::to_string(p.xResolution) + " x " +
                   std::to_string(p.yResolution) + " dpi";
        } else if (!p.damaged) {
            out += " (not read exactly; --render DPI renders it)";
        }
        out += "\n";
    }
    return out;
}

std::string pdfInfoJson(const std::string& file, const std::vector<PdfPageSummary>& pages) {
    std::string out = "  {\"file\": " + jsonString(file) + ", \"format\": \"PDF\", \"pages\": [";
    for (size_t i = 0; i < pages.size(); ++i) {
        const PdfPageSummary& p = pages[i];
        char size[96];
        std::snprintf(size, sizeof size, "\"pageWidth\": %.3f, \"pageHeight\": %.3f", p.pageWidth,
                      p.pageHeight);
        out += std::string(i ? ", " : "") + "{\"page\": " + std::to_string(p.number) + ", " + size +
               ", \"bilevel\": " + (p.bilevel ? "true" : "false") +
               ", \"holds\": " + jsonString(p.holds);
        if (p.bilevel) {
            out += ", \"width\": " + std::to_string(p.width) +
                   ", \"height\": " + std::to_string(p.height) +
                   ", \"xResolution\": " + std::to_string(p.xResolution) +
                   ", \"yResolution\": " + std::to_string(p.yResolution);
        }
        out += "}";
    }
    return out + "]}";
}

}  // namespace

int runInfo(const Module& module, const InfoOptions& options) {
    size_t failed = 0;
    std::vector<std::string> objects;
    for (const std::string& file : options.files) {
        try {
            InputFile input(file);
            if (input.format() == Format::Pdf) {
                const std::vector<PdfPageSummary> pages =
                    describePdf(input.seekableDescriptor(), input.shown());
                if (options.json) {
                    objects.push_back(pdfInfoJson(file, pages));
                } else {
                    putStandardOutput(pdfInfoText(input.shown(), pages));
                }
                const auto damaged = std::count_if(
                    pages.begin(), pages.end(), [](const PdfPageSummary& p) { return p.damaged; });
                if (damaged > 0) {
                    throw Error(input.shown() + ": " + std::to_string(damaged) + " of " +
                                std::to_string(pages.size()) + " pages are damaged");
                }
                continue;
            }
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
                putStandardOutput(infoText(printableName(input.shown()), *d));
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
        if (c.output != standardStream && formatOfName(c.output) != Format::Kvb &&
            !isDeviceOrFifo(c.output)) {
            throw UsageError(c.output + ": encode writes KVB; name the output .kvb");
        }
    }
    const bool single = plan.size() == 1;
    const InputFiles inputs(inputsOf(plan));
    if (options.outputFolder.empty()) inputs.refuseAsOutput(plan[0].output);
    OutputNames names(inputs);
    const size_t failed = runBatch(inputsOf(plan), {options.threads, !single}, [&](size_t i) {
        if (options.outputFolder.empty()) {
            return encodeToFile(module, plan[i], options, single);
        }
        return encodeToFolder(module, plan[i], options, names, single);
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
                             ": a PNG file holds one page; write the pages to TIFF, PDF or PBM");
        }
        std::error_code error;
        if (fs::is_directory(options.outputFolder, error)) {
            throw UsageError(options.outputFolder +
                             ": is a folder; with --pages, -o names the file to write");
        }
        InputFiles(options.files).refuseAsOutput(options.outputFolder);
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
    const InputFiles inputs(inputsOf(plan));
    for (const Conversion& c : plan) inputs.refuseAsOutput(c.output);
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
        return hashOne(module, options.files[i], options, single);
    });
    return finishBatch("hash", options.files.size(), failed, "hashed");
}

}  // namespace kvb::tool
