// SPDX-License-Identifier: Apache-2.0
// kvb._kvb's part for kvb.migrate: source files read by path through the
// tool's readers (PDF among them) and written to KVB a row at a time (no page
// is held, however large), a second decode of TIFF sources by libtiff's strip
// and tile entries with every warning taken as an error, and the restore's
// TIFF or PDF written by the tool's writers. Nothing here raises for a bad
// file: every call gives its result or {"error": reason} with the host
// library's message, so that a worker records words rather than an exception.
#include "migrate.h"

#include <kvb/images.h>
#include <kvb/pdf.h>
#include <kvb/sha256.h>

#include <pybind11/stl.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvb::migrate {

namespace {

namespace host = kvb::host;
namespace images = kvb::images;
using host::Error;

// The text is copied into a string at once, since strerror may reuse its buffer on a later call.
std::string systemMessage(int error) {
    return std::strerror(error);
}

// A regular file opened without waiting (a FIFO would block an open for
// reading until a writer came), its status as opened.
struct OpenedFile {
    // -1 stands for "nothing open". The destructor is the one place that closes the descriptor, so
    // it is released even when openRegular throws after the open has succeeded.
    int fd = -1;
    struct stat status {};
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

void openRegular(const std::string& path, OpenedFile& file) {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal's path
    // from becoming the controlling terminal. The checks below ask the descriptor and not the
    // path, so the file checked is the file later read.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) throw Error("cannot open: " + systemMessage(errno));
    if (::fstat(file.fd, &file.status) != 0) throw Error("cannot read: " + systemMessage(errno));
    // A directory opens for reading without an error, so this test is what turns it away, along
    // with FIFOs and devices.
    if (!S_ISREG(file.status.st_mode)) throw Error("is not a regular file");
    // Waiting is only unwanted for the open itself. The flag belongs to the open file and is
    // shared by every dup of the descriptor, so clearing it here settles it for the readers opened
    // later too.
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Reads the head with pread, which leaves the file offset alone. A short file gives only the bytes
// it has; an empty file and a failing read both give no format.
std::optional<images::Format> formatOfFile(int fd) {
    uint8_t head[images::formatHeadBytes] = {};
    ssize_t got;
    do {
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    return images::formatOfBytes({head, static_cast<size_t>(got)});
}

// These are the words Python sees; Pbm is told as "pnm". SourcePages drops Kvb in its constructor,
// so its format never gives "kvb".
const char* formatWord(images::Format format) {
    switch (format) {
        case images::Format::Pbm: return "pnm";
        case images::Format::Png: return "png";
        case images::Format::Tiff: return "tiff";
        case images::Format::Kvb: return "kvb";
        case images::Format::Pdf: return "pdf";
    }
    return "";
}

std::string hex(images::Sha256& sha) {
    return images::Sha256::hex(sha.finish());
}

// Builds Python objects, so it must be called with the GIL held: callers carry the reason out of
// their released block as a plain string and call this afterwards.
py::dict failure(const std::string& reason, bool damaged = false) {
    py::dict found;
    found["error"] = reason;
    found["damaged"] = damaged;
    return found;
}

// ---- Source pages through the tool's readers ----------------------------------

// Rows of a reader into the module's save, hashed on the way.
class HashingSource final : public host::RowSource {
public:
    HashingSource(images::ImageReader& reader, uint32_t width) : reader_(reader), width_(width) {}
    // The row number is ignored because the reader just gives its next row. The save must
    // therefore ask for each row once, from the top down.
    void fillRow(uint32_t, std::span<uint8_t> packed) override { read(packed); }
    void read(std::span<uint8_t> packed) {
        // Only an Error from the reader marks the page as damaged. A save that fails for its own
        // reasons, such as a full disk, passes through with the flag still false.
        try {
            reader_.readRow(packed);
        } catch (const Error&) {
            damaged_ = true;
            throw;
        }
        // Padding is cleared before hashing so that the digest depends on the pixels alone. A row
        // 13 pixels wide takes 2 bytes, and the last 3 bits must not count.
        images::clearPadding(packed, width_);
        sha_.update(packed);
    }
    bool damaged() const { return damaged_; }
    std::string digest() { return hex(sha_); }

private:
    images::ImageReader& reader_;
    uint32_t width_;
    images::Sha256 sha_;
    bool damaged_ = false;
};

class SourcePages {
public:
    SourcePages(std::string path, std::string name, uint64_t maxPixels)
        : path_(std::move(path)), name_(std::move(name)) {
        options_.maxPixels = maxPixels;
        // A failure is kept in error_ and not thrown, so Python always gets an object; count() and
        // convert() then report the same reason through requireImages().
        try {
            openRegular(path_, file_);
            const std::optional<images::Format> format = formatOfFile(file_.fd);
            if (file_.status.st_size == 0) throw Error("is empty");
            // A KVB file is recognised but left without a format, so it has no error of its own,
            // and count() and convert() refuse it as not being a PBM, PNG, TIFF or PDF file.
            if (format && *format != images::Format::Kvb) format_ = *format;
        } catch (const Error& e) {
            error_ = e.what();
        }
    }
    ~SourcePages() { closeImages(); }

    // "tiff", "pdf", "png", "pnm", or None: not a file of these (or not readable: error says why).
    py::object format() const {
        return format_ ? py::object(py::str(formatWord(*format_))) : py::object(py::none());
    }
    py::object error() const {
        return error_.empty() ? py::object(py::none()) : py::object(py::str(error_));
    }
    // The size as it was at opening; 0 when the file could not be opened, since the status starts
    // zeroed.
    int64_t size() const { return file_.status.st_size; }
    int64_t mtimeNs() const {
        // The seconds are widened before the multiplication, so the product is formed in 64 bits:
        // 2 s and 5 ns give 2000000005.
        return int64_t{file_.status.st_mtim.tv_sec} * 1000000000 + file_.status.st_mtim.tv_nsec;
    }

    // Whether the file still has the size and modification time it had when it was opened.
    bool unchanged() const {
        // Asks the descriptor held since the constructor, so the answer is about the file that was
        // opened, whatever the path names by now. A file that never opened counts as changed.
        struct stat now {};
        if (file_.fd < 0 || ::fstat(file_.fd, &now) != 0) return false;
        return now.st_size == file_.status.st_size &&
               now.st_mtim.tv_sec == file_.status.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == file_.status.st_mtim.tv_nsec;
    }

    // {"pages": N, "error": None} for every image of the file, as the tool
    // counts them; when the file breaks off, "pages" counts the pages begun
    // before it did and "error" says why (with 0 pages: the file cannot be read).
    py::dict count() {
        py::dict found;
        std::string reason;
        uint32_t pages = 0;
        {
            // Reading runs without the GIL, so nothing up to the end of this block may touch a
            // Python object; results leave it in plain C++ values.
            py::gil_scoped_release release;
            try {
                requireImages();
                openImages();
                // Some formats can tell their page count at once; for the others each page is
                // stepped to. When nextPage throws midway, pages keeps the number already passed,
                // which is the count reported beside the error.
                if (const std::optional<uint32_t> told = images_->pageCount()) {
                    pages = *told;
                } else {
                    while (images_->nextPage()) ++pages;
                }
                if (pages == 0) throw Error("has no page");
            } catch (const std::exception& e) {
                reason = withoutName(e.what());
            }
            // The walk above moves the reader without moving index_. Were the reader kept, a later
            // seek() would count from the wrong page, so it is dropped and the next call opens
            // afresh.
            closeImages();
        }
        found["pages"] = pages;
        found["error"] = reason.empty() ? py::object(py::none()) : py::object(py::str(reason));
        return found;
    }

    // Page number (from 1) to a KVB file at output (when given) and its pixel
    // hash: {width, height, xres, yres, hash}, or {"error", "damaged"}.
    py::dict convert(uint32_t number, std::optional<std::string> output,
                     const host::Module& module) {
        host::ImageHeader header;
        images::PageText text;
        std::string digest, reason;
        bool damaged = false;
        {
            py::gil_scoped_release release;
            try {
                images::ImageReader& reader = seek(number);
                header = reader.header();
                // Whatever palette the reader's header holds is replaced, so every page is saved
                // with the same one.
                header.palette = host::whiteAndBlack;
                text = reader.text();
                HashingSource source(reader, header.width);
                try {
                    if (output) {
                        host::SaveOptions save;
                        save.maxPixels = options_.maxPixels;
                        module.save(*output, header, source, save);
                    } else {
                        // With no output the rows are still read to the end through the same
                        // source, which yields the hash and finds damage without writing anything.
                        // One row buffer serves the whole page.
                        std::vector<uint8_t> row(host::bytesPerRow(header.width));
                        for (uint32_t y = 0; y < header.height; ++y) source.read(row);
                    }
                } catch (...) {
                    // Must be read here, while source is still in scope. A failing seek() never
                    // gets this far, so it is reported with damaged False.
                    damaged = source.damaged();
                    closeImages();  // the reader is somewhere inside the page
                    throw;
                }
                digest = source.digest();
            } catch (const std::exception& e) {
                // The two prefixes are tried in turn: reader messages begin with the source's
                // name, save messages with the output's, and a message with neither is left as it
                // is.
                reason = withoutOutput(withoutName(e.what()), output);
            }
        }
        if (!reason.empty()) return failure(reason, damaged);
        py::dict found;
        found["width"] = header.width;
        found["height"] = header.height;
        found["xres"] = header.xResolution;
        found["yres"] = header.yResolution;
        found["hash"] = digest;
        py::dict fields;  // bytes: a TIFF's text need not be UTF-8
        for (const auto& [field, value] : text) fields[py::str(field)] = py::bytes(value);
        found["text"] = fields;
        return found;
    }

private:
    void requireImages() const {
        if (!error_.empty()) throw Error(error_);
        if (!format_) throw Error("is not a PBM, PNG, TIFF or PDF file");
    }

    // Starts the file again from before its first page. Each reader gets its own dup, so file_.fd
    // stays open for unchanged() and for the next reopening.
    void openImages() {
        closeImages();
        index_ = 0;
        const int fd = ::dup(file_.fd);
        if (fd < 0) throw Error("cannot read: " + systemMessage(errno));
        // A dup shares its offset with the original descriptor, so an earlier reader may have left
        // it anywhere; without this the next reader could start in the middle of the file.
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(fd);
            throw Error("cannot read: " + systemMessage(errno));
        }
        // The TIFF and PDF readers are handed the descriptor itself, which is not closed here
        // afterwards. PNG and PBM readers work on a FILE stream that this class keeps and closes.
        if (*format_ == images::Format::Tiff) {
            images_ = images::openTiffFile(fd, name_, options_);
            return;
        }
        if (*format_ == images::Format::Pdf) {
            images_ = images::openPdfFile(fd, name_, options_);
            return;
        }
        // From here on the stream owns the descriptor, so it is closed by hand only when fdopen
        // fails.
        stream_ = ::fdopen(fd, "rb");
        if (!stream_) {
            ::close(fd);
            throw Error("cannot read: " + systemMessage(errno));
        }
        images_ = *format_ == images::Format::Png ? images::openPngFile(stream_, name_, options_)
                                                  : images::openPbmFile(stream_, name_, options_);
    }

    void closeImages() {
        // The reader goes first because it may still use the stream. The exchange leaves stream_
        // null, so calling this again, as the destructor does, closes nothing twice.
        images_.reset();
        if (stream_) std::fclose(std::exchange(stream_, nullptr));
        index_ = 0;
    }

    images::ImageReader& seek(uint32_t number) {
        requireImages();
        if (number == 0) throw Error("has no page 0; pages count from 1");
        // Readers only move forward. With page 3 current, page 5 takes two more steps, while page
        // 2 reopens the file and takes two from the start. Asking for page 3 again reopens as
        // well, since its rows may already have been read.
        if (!images_ || number <= index_) openImages();
        while (index_ < number) {
            if (!images_->nextPage()) throw Error("has no page " + std::to_string(number));
            // Counted only after nextPage succeeded, so index_ is always the page the reader
            // stands on.
            ++index_;
        }
        return images_->page();
    }

    // The readers' messages start with the file's name (and ", page N"):
    // the manifest names the source and the page beside the reason.
    std::string withoutName(const std::string& message) const {
        // With the name "a.tif", "a.tif, page 3: bad row" becomes "bad row" and "a.tif: bad
        // header" becomes "bad header". Errors thrown in this class carry no name and come back
        // unchanged.
        if (message.rfind(name_, 0) != 0) return message;
        std::string rest = message.substr(name_.size());
        if (rest.rfind(", page ", 0) == 0) {
            const size_t colon = rest.find(": ");
            return colon == std::string::npos ? rest : rest.substr(colon + 2);
        }
        return rest.rfind(": ", 0) == 0 ? rest.substr(2) : rest;
    }

    // The save's messages start with the output's name, a temporary file
    // the manifest never shows: the reason is what is left.
    static std::string withoutOutput(const std::string& message,
                                     const std::optional<std::string>& output) {
        if (!output) return message;
        const std::string prefix = *output + ": ";
        return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    }

    std::string path_, name_, error_;
    images::ReadOptions options_;
    // Held for the object's whole life; the readers use dups of its descriptor.
    OpenedFile file_;
    std::optional<images::Format> format_;
    // Set only while a PNG or PBM reader is open.
    std::FILE* stream_ = nullptr;
    std::unique_ptr<images::ImageFile> images_;
    // The page the open reader stands on, counted from 1; 0 before the first page and when no
    // reader is open.
    uint32_t index_ = 0;
};

// ---- The second check of a TIFF: libtiff's strips and tiles ------------------

// Strips and tiles up to this size are decoded whole (as libtiff allocates at most).
constexpr tmsize_t maxBuffer = tmsize_t{256} << 20;

// Every error and every warning libtiff reports while it decodes counts.
struct Messages {
    // Empty means that libtiff had nothing to say, which is what the decoding steps test after
    // each read.
    std::vector<std::string> texts;
    // Errors are kept in either state; warnings are dropped until decode() sets this just before
    // it reads the rows.
    bool warningsCount = false;
};

void keep(Messages& messages, const char* module, const char* format, va_list arguments) {
    // Four messages are enough for a reason and keep a badly broken file from filling memory.
    // Callers only ask whether there are any, so a dropped fifth hides no failure.
    if (messages.texts.size() >= 4) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    messages.texts.push_back(module && *module ? std::string(module) + ": " + text : text);
}

int onError(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    keep(*static_cast<Messages*>(user), module, format, arguments);
    // A non-zero return tells libtiff that the message is dealt with, so its process-wide handler
    // does not print it as well.
    return 1;
}

int onWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto& messages = *static_cast<Messages*>(user);
    if (messages.warningsCount) keep(messages, module, format, arguments);
    return 1;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) all += (all.empty() ? "" : "; ") + text;
    return all;
}

// Mirrors the first width pixels and leaves the padding zero. In a row 10 wide, pixel 0 comes from
// pixel 9 (byte 1, mask 0x40) and lands in byte 0 under mask 0x80. Reversing whole bytes would
// instead move the padding to the front.
void reverseBits(std::vector<uint8_t>& row, uint32_t width) {
    std::vector<uint8_t> out(row.size(), 0);
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t from = width - 1 - x;
        if (row[from >> 3] & (0x80 >> (from & 7)))
            out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    row.swap(out);
}

// One page: its rows as stored (1 = black, padding 0), decoded strip by strip
// or band of tiles by band, then hashed in the order that its Orientation shows them.
class PageCheck {
public:
    // Good for one page: it works on the directory the handle is at, and its row count and hash
    // are never reset.
    PageCheck(TIFF* tiff, Messages& messages, uint64_t maxPixels)
        : tiff_(tiff), messages_(messages), maxPixels_(maxPixels) {}

    py::dict run() {
        std::string reason;
        {
            py::gil_scoped_release release;
            try {
                decode();
            } catch (const std::exception& e) {
                reason = e.what();
            }
        }
        // Every failure is reported with damaged True, including a page refused for its format or
        // its size before any decoding.
        if (!reason.empty()) return failure(reason, true);
        py::dict found;
        found["width"] = shownWidth_;
        found["height"] = shownHeight_;
        found["hash"] = digest_;
        return found;
    }

private:
    void decode() {
        // These values stand when a tag is absent, since TIFFGetField then leaves its target
        // untouched: such a page is taken as min-is-white and top-left.
        uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
        uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width_);
        TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height_);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tiff_, TIFFTAG_ORIENTATION, &orientation);
        if (bits != 1 || samples != 1 ||
            (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK))
            throw Error("not a bi-level page");
        if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
            throw Error("orientation " + std::to_string(orientation) + " is not defined");
        images::checkWidth("the page", width_);  // the rules the reader follows: no larger buffers
        host::checkPixelLimit("the page", width_, height_, maxPixels_);
        invert_ = photometric == PHOTOMETRIC_MINISBLACK;  // min-is-white stores 1 for black
        orientation_ = orientation;
        // Bytes per row without the rounding wrapping round in 32 bits: a width of 13 gives 2.
        stride_ = (size_t{width_} + 7) / 8;
        // Orientations 5 to 8 swap the sides, so a page stored 100 wide and 200 high is shown, and
        // reported, as 200 wide and 100 high.
        const bool transposed = orientation_ >= ORIENTATION_LEFTTOP;
        shownWidth_ = transposed ? height_ : width_;
        shownHeight_ = transposed ? width_ : height_;
        // Orientations 1 and 2 show rows in stored order, so each can be hashed as it arrives. For
        // 3 to 8 the first row shown needs later stored rows, so the page is held in memory.
        if (orientation_ > ORIENTATION_TOPRIGHT) whole_.reserve(stride_ * height_);
        // What libtiff said earlier is forgotten, so that only messages from decoding this page's
        // pixels can fail it.
        messages_.texts.clear();
        messages_.warningsCount = true;
        if (TIFFIsTiled(tiff_)) {
            decodeTiles();
        } else {
            decodeStrips();
        }
        messages_.warningsCount = false;
        if (row_ != height_)
            throw Error("gives " + std::to_string(row_) + " of " + std::to_string(height_) +
                        " rows");
        if (orientation_ > ORIENTATION_TOPRIGHT) emitTurned();
        digest_ = hex(sha_);
    }

    // Always throws, so the code after a check that calls it may rely on the checked condition.
    void complain(const std::string& what) {
        throw Error(what +
                    (messages_.texts.empty() ? "" : " (libtiff: " + joined(messages_.texts) + ")"));
    }

    void decodeStrips() {
        uint32_t rowsPerStrip = height_;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // A missing tag reads as a huge default, which means one strip for the whole page. The
        // inner max keeps the upper bound at 1 for a height of 0, since clamp needs its bounds in
        // order.
        rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, std::max<uint32_t>(height_, 1));
        const tmsize_t stripSize = TIFFStripSize(tiff_);
        const tmsize_t lineSize = TIFFScanlineSize(tiff_);
        // storedRow reads stride_ bytes from each line, so a shorter line would be read past its
        // end.
        if (height_ && (stripSize <= 0 || lineSize < static_cast<tmsize_t>(stride_)))
            complain("bad strip size");
        if (stripSize > maxBuffer) {
            decodeScanlines(lineSize);  // one strip of a huge page: row by row, not held
            return;
        }
        std::vector<uint8_t> strip(static_cast<size_t>(std::max<tmsize_t>(stripSize, 0)));
        const uint32_t strips = TIFFNumberOfStrips(tiff_);
        for (uint32_t s = 0; row_ < height_; ++s) {
            if (s >= strips) complain("has fewer strips than rows");
            // The last strip may be short: 100 rows in strips of 30 give 30, 30, 30 and 10. This
            // is worked out before the rows are passed on because storedRow moves row_.
            const uint32_t rows = std::min(rowsPerStrip, height_ - row_);
            const tmsize_t wanted = static_cast<tmsize_t>(rows) * lineSize;
            const tmsize_t got = TIFFReadEncodedStrip(tiff_, s, strip.data(), wanted);
            // A full byte count is not enough. libtiff can patch up a faulty line, give all the
            // bytes and only warn, so one message fails the strip too.
            if (got != wanted || !messages_.texts.empty())
                complain("strip " + std::to_string(s) + " does not decode");
            for (uint32_t r = 0; r < rows; ++r)
                storedRow(strip.data() + static_cast<size_t>(r) * static_cast<size_t>(lineSize));
        }
    }

    void decodeScanlines(tmsize_t lineSize) {
        std::vector<uint8_t> line(static_cast<size_t>(lineSize));
        while (row_ < height_) {
            // Rows are asked for strictly in order, since compressed data can only be decoded
            // forward from the start of its strip.
            if (TIFFReadScanline(tiff_, line.data(), row_, 0) < 0 || !messages_.texts.empty())
                complain("row " + std::to_string(row_) + " does not decode");
            storedRow(line.data());
        }
    }

    void decodeTiles() {
        uint32_t tileWidth = 0, tileLength = 0;
        TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileLength);
        const tmsize_t tileSize = TIFFTileSize(tiff_);
        const tmsize_t tileRow = TIFFTileRowSize(tiff_);
        // A tile width that is a multiple of 8 makes every tile start on a byte boundary of the
        // page's row, so tiles can be copied as bytes without shifting bits.
        if (tileWidth == 0 || tileLength == 0 || tileWidth % 8 || tileSize <= 0 ||
            tileSize > maxBuffer)
            complain("bad tile size");
        std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
        // Holds one line of tiles across the page, cut to the page's own width, because a full row
        // is complete only once all the tiles beside each other are decoded.
        std::vector<uint8_t> band(stride_ * std::min(tileLength, height_));
        while (row_ < height_) {
            const uint32_t rows = std::min(tileLength, height_ - row_);
            for (uint32_t x = 0; x < width_; x += tileWidth) {
                const uint32_t index = TIFFComputeTile(tiff_, x, row_, 0, 0);
                // Tiles at the right and bottom edges are stored at full size, so the whole tile
                // is expected even where the page covers just part of it.
                if (TIFFReadEncodedTile(tiff_, index, tile.data(), tileSize) != tileSize ||
                    !messages_.texts.empty())
                    complain("tile " + std::to_string(index) + " does not decode");
                // Drops the part of the last tile that lies beyond the page. For a width of 100
                // and tiles of 64 the stride is 13: the first tile gives 8 bytes at offset 0, the
                // second 5 at offset 8.
                const size_t offset = x / 8,
                             bytes = std::min<size_t>(tileWidth / 8, stride_ - offset);
                for (uint32_t r = 0; r < rows; ++r)
                    std::memcpy(band.data() + r * stride_ + offset,
                                tile.data() + static_cast<size_t>(r) * static_cast<size_t>(tileRow),
                                bytes);
            }
            for (uint32_t r = 0; r < rows; ++r) storedRow(band.data() + r * stride_);
        }
    }

    // Takes the stored rows from the top down, brings each to 1 = black with zero padding, and
    // then hashes it or keeps it, as the orientation requires.
    void storedRow(const uint8_t* stored) {
        current_.assign(stored, stored + stride_);
        if (invert_) {
            for (uint8_t& byte : current_) byte = static_cast<uint8_t>(~byte);
        }
        // Comes after the inversion, which turns zero padding into ones. A width of 13 leaves 5
        // bits, and 0xFF00 >> 5 cut to a byte is 0xF8, which keeps the upper five. A width
        // divisible by 8 must skip this, as the mask would then be 0.
        if (width_ % 8 && stride_) current_.back() &= static_cast<uint8_t>(0xFF00 >> (width_ % 8));
        ++row_;
        switch (orientation_) {
            case ORIENTATION_TOPLEFT: sha_.update(current_); break;
            case ORIENTATION_TOPRIGHT:
                reverseBits(current_, width_);
                sha_.update(current_);
                break;
            default: whole_.insert(whole_.end(), current_.begin(), current_.end());
        }
    }

    bool bit(uint32_t x, uint32_t y) const {
        return (whole_[size_t{y} * stride_ + (x >> 3)] & (0x80 >> (x & 7))) != 0;
    }

    // Goes through the page as shown and looks up the stored pixel for each place. For RIGHTTOP, a
    // page stored 3 wide and 2 high is shown 2 wide and 3 high, and its top left pixel is the
    // stored one at x 0, y 1, the bottom left.
    void emitTurned() {
        std::vector<uint8_t> out((size_t{shownWidth_} + 7) / 8);
        for (uint32_t y = 0; y < shownHeight_; ++y) {
            // out is reused, and bits are only ever set below, so the last row must be wiped
            // first; this also keeps the padding zero.
            std::fill(out.begin(), out.end(), 0);
            for (uint32_t x = 0; x < shownWidth_; ++x) {
                uint32_t sx = 0, sy = 0;  // the stored pixel shown at (x, y)
                switch (orientation_) {
                    case ORIENTATION_BOTRIGHT: sx = width_ - 1 - x, sy = height_ - 1 - y; break;
                    case ORIENTATION_BOTLEFT: sx = x, sy = height_ - 1 - y; break;
                    case ORIENTATION_LEFTTOP: sx = y, sy = x; break;
                    case ORIENTATION_RIGHTTOP: sx = y, sy = height_ - 1 - x; break;
                    case ORIENTATION_RIGHTBOT: sx = width_ - 1 - y, sy = height_ - 1 - x; break;
                    default: sx = width_ - 1 - y, sy = x; break;  // LEFTBOT
                }
                if (bit(sx, sy)) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            sha_.update(out);
        }
    }

    // Borrowed, like the messages: checkTiff owns both and closes the handle.
    TIFF* tiff_;
    Messages& messages_;
    uint64_t maxPixels_;
    // row_ counts the stored rows taken so far and is also the next one to decode.
    uint32_t width_ = 0, height_ = 0, shownWidth_ = 0, shownHeight_ = 0, row_ = 0;
    uint16_t orientation_ = ORIENTATION_TOPLEFT;
    bool invert_ = false;
    size_t stride_ = 0;
    std::vector<uint8_t> current_, whole_;  // the row at hand; the page, when it is turned
    images::Sha256 sha_;
    std::string digest_;
};

// {"pages": [{width, height, hash} or {"error"}...], "chain": None or why the
// chain of page directories breaks after the pages listed}.
py::dict checkTiff(const std::string& path, uint64_t maxPixels) {
    py::dict found;
    py::list pages;
    // The dict holds the same list object, so pages appended later show up in the result.
    found["pages"] = pages;
    found["chain"] = py::none();
    OpenedFile file;
    // Declared before the handle's closer so that it outlives the handle, which keeps a pointer to
    // it and could still report while closing.
    Messages messages;
    TIFF* tiff = nullptr;
    std::string opening;
    {
        py::gil_scoped_release release;
        try {
            openRegular(path, file);
            TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
            // The handlers belong to this one handle and are not global, so checks running in
            // other threads without the GIL do not mix their messages.
            TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &messages);
            TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &messages);
            TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxBuffer);
            // libtiff closes the descriptor it is given in TIFFClose, so it gets a dup and
            // OpenedFile closes its own.
            const int fd = ::dup(file.fd);
            // The "m" turns memory mapping off: a file cut short while it is read then gives a
            // read error, where a mapped one could end the process with a signal.
            tiff = fd < 0 ? nullptr : TIFFFdOpenExt(fd, "source", "rm", options);
            TIFFOpenOptionsFree(options);
            if (!tiff) {
                // A failed open leaves the descriptor with the caller.
                if (fd >= 0) ::close(fd);
                throw Error("cannot read the TIFF file, which is cut or damaged" +
                            (messages.texts.empty()
                                 ? std::string()
                                 : " (libtiff: " + joined(messages.texts) + ")"));
            }
        } catch (const std::exception& e) {
            opening = e.what();
        }
    }
    if (!opening.empty()) {
        found["chain"] = opening;
        return found;
    }
    struct Closer {
        TIFF* tiff;
        ~Closer() { TIFFClose(tiff); }
    } closer{tiff};
    for (;;) {
        // A page that fails does not end the walk: its error takes its place in the list and the
        // next directory is tried, so list positions still match page numbers.
        pages.append(PageCheck(tiff, messages, maxPixels).run());
        messages.texts.clear();
        int more;
        {
            py::gil_scoped_release release;
            more = TIFFReadDirectory(tiff);
        }
        // TIFFReadDirectory returns 0 both at the end of the chain and on a failure, so the
        // messages tell the two apart. With 2 pages listed, the failure is told as the directory
        // of page 3.
        if (!messages.texts.empty()) {
            found["chain"] = "cannot read the directory of page " +
                             std::to_string(pages.size() + 1) +
                             " (libtiff: " + joined(messages.texts) + ")";
            break;
        }
        if (!more) break;
    }
    return found;
}

// ---- Restore: KVB pages into one TIFF by the tool's writer --------------------

class WriterSink final : public host::RowSink {
public:
    explicit WriterSink(images::ImageWriter& writer) : writer_(writer) {}
    void begin(const host::ImageHeader& header) override { writer_.begin(header); }
    // The row number is dropped: the writer appends rows, so they must arrive in order.
    void row(uint32_t, std::span<const uint8_t> packed) override { writer_.writeRow(packed); }

private:
    images::ImageWriter& writer_;
};

// Writes a new file at path (it must not exist) from the KVB files, one page
// each, flushed to disk; None, or the reason it could not.
py::object writeTiff(const std::string& path, const std::vector<std::string>& pages,
                     const std::vector<images::PageText>& texts, uint64_t maxPixels,
                     const host::Module& module) {
    std::string reason;
    {
        py::gil_scoped_release release;
        int fd = -1, keep = -1;
        try {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        0644);  // libtiff reads back
            if (fd < 0) throw Error("cannot create: " + systemMessage(errno));
            keep = ::dup(fd);  // for the flush to disk after the writer has closed its own
            if (keep < 0) throw Error("cannot write: " + systemMessage(errno));
            {
                const std::unique_ptr<images::ImageWriter> writer = images::openTiffWriter(
                    std::exchange(fd, -1), path, static_cast<uint32_t>(pages.size()));
                WriterSink sink(*writer);
                host::LoadOptions options;
                options.maxPixels = maxPixels;
                for (size_t i = 0; i < pages.size(); ++i) {
                    if (i < texts.size()) writer->setText(texts[i]);  // the TIFF writer keeps all
                    // Each load sends one KVB file through the sink, begin first and then its
                    // rows, which makes one page of the output.
                    module.load(pages[i], sink, options);
                }
                writer->finish();
            }
            // Runs after the block above has destroyed the writer, so whatever it wrote on closing
            // is flushed too. Both descriptors refer to the same open file, so syncing this one
            // covers the writer's output.
            if (::fsync(keep) != 0) throw Error("cannot flush to disk: " + systemMessage(errno));
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // Still set only when the second descriptor could not be made; otherwise the writer has
        // it.
        if (fd >= 0) ::close(fd);
        if (keep >= 0) ::close(keep);
    }
    return reason.empty() ? py::object(py::none()) : py::object(py::str(reason));
}

// Writes a new file at path (it must not exist) as a PDF of the KVB files, one
// Group 4 page each, titled title, flushed to disk; None, or the reason it could not.
py::object writePdf(const std::string& path, const std::vector<std::string>& pages,
                    const std::string& title, uint64_t maxPixels, const host::Module& module) {
    std::string reason;
    {
        py::gil_scoped_release release;
        std::FILE* file = nullptr;
        try {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw Error("cannot create: " + systemMessage(errno));
            file = ::fdopen(fd, "w+b");
            if (!file) {
                // errno is saved first because close may overwrite it before the message is built.
                const int error = errno;
                ::close(fd);
                throw Error("cannot write: " + systemMessage(error));
            }
            {
                // Unlike the TIFF writer, this one works on a stream that stays owned here, so the
                // stream must outlive the writer's block and is closed at the end.
                const std::unique_ptr<images::ImageWriter> writer =
                    images::openPdfWriter(file, path, {title, "kvb-migrate " KVB_VERSION});
                WriterSink sink(*writer);
                host::LoadOptions options;
                options.maxPixels = maxPixels;
                for (const std::string& page : pages) module.load(page, sink, options);
                writer->finish();
            }
            // The order matters: fflush hands the stream's buffer to the system, and only then can
            // fsync bring it to the disk.
            if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)
                throw Error("cannot flush to disk: " + systemMessage(errno));
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // The close happens whenever the stream was opened, but its failure is told only when
        // there is no earlier reason, which would be nearer the cause.
        if (file && std::fclose(file) != 0 && reason.empty())
            reason = "cannot write: " + systemMessage(errno);
    }
    return reason.empty() ? py::object(py::none()) : py::object(py::str(reason));
}

}  // namespace

void addMigrate(py::module_& m, const host::Module& (*module)()) {
    py::class_<SourcePages>(m, "SourcePages")
        .def(py::init<std::string, std::string, uint64_t>(), py::arg("path"), py::arg("name"),
             py::arg("max_pixels"))
        .def_property_readonly("format", &SourcePages::format)
        .def_property_readonly("error", &SourcePages::error)
        .def_property_readonly("size", &SourcePages::size)
        .def_property_readonly("mtime_ns", &SourcePages::mtimeNs)
        .def("count", &SourcePages::count)
        .def("unchanged", &SourcePages::unchanged)
        .def(
            "convert",
            [module](SourcePages& self, uint32_t number, std::optional<std::string> output) {
                // module() is called for each conversion and not at registration, and while the
                // GIL is still held, since convert releases it only inside.
                return self.convert(number, std::move(output), module());
            },
            py::arg("number"), py::arg("output") = py::none());
    m.def("check_tiff", &checkTiff, py::arg("path"), py::arg("max_pixels"));
    // In Python max_pixels comes before texts, the one argument with a default; writeTiff itself
    // takes them the other way round.
    m.def(
        "write_tiff",
        [module](const std::string& path, const std::vector<std::string>& pages, uint64_t maxPixels,
                 const std::vector<images::PageText>& texts) {
            return writeTiff(path, pages, texts, maxPixels, module());
        },
        py::arg("path"), py::arg("pages"), py::arg("max_pixels"),
        py::arg("texts") = std::vector<images::PageText>{});
    m.def(
        "write_pdf",
        [module](const std::string& path, const std::vector<std::string>& pages,
                 const std::string& title,
                 uint64_t maxPixels) { return writePdf(path, pages, title, maxPixels, module()); },
        py::arg("path"), py::arg("pages"), py::arg("title"), py::arg("max_pixels"));
    m.def("page_file_name", &host::pageFileName, py::arg("stem"), py::arg("extension"),
          py::arg("page"), py::arg("pages"));
}

}  // namespace kvb::migrate
