// SPDX-License-Identifier: Apache-2.0
// TIFF through libtiff, a row at a time.
//
// In: every page (directory) of 1-bit, one sample, min-is-white or
// min-is-black, any compression libtiff decodes, either fill order (libtiff
// reverses the bits of fill order 2 before decoding), in strips
// (TIFFReadScanline) or tiles (one band of tiles at a time), turned upright as
// its Orientation says. Out: Group 4, min-is-white, in strips of about 64 KB
// of pixels, with the resolutions in dots per inch. libtiff's messages go to a
// per-file handler, not to the terminal; any error message fails the file at
// once, and so does any warning while rows decode: a decoder warns of a strip
// that ends early ("Premature EOF") and goes on with white rows.
#include <kvb/images.h>
#include <kvb/scratch.h>
#include "libtiff_group4.h"
#include "libtiff_messages.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace kvb::images {

namespace {

using host::Error;

constexpr tmsize_t maxTiffAllocation = tmsize_t{256} << 20;
constexpr tmsize_t writeBufferSize = tmsize_t{1} << 20;
// Strips of about 64 KB of pixels: each is coded and written when complete,
// so that a write error (a full disk) shows within the first strips.
constexpr uint64_t stripPixels = uint64_t{1} << 19;
constexpr double centimetresPerInch = 2.54;

// The TIFF tag of each of tiffTextFields, in its order.
constexpr std::array<ttag_t, tiffTextFields.size()> textTags = {
    TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_PAGENAME,
    TIFFTAG_DATETIME,     TIFFTAG_ARTIST,           TIFFTAG_MAKE,
    TIFFTAG_MODEL};

using TiffMessages = LibtiffMessages;

TIFFOpenOptions* openOptions(TiffMessages& messages) {
    TIFFOpenOptions* options = libtiffOptions(messages);
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxTiffAllocation);
    return options;
}

struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
};

// Dots per inch, 0 for none (no absolute unit, a value that is not a positive
// number); nullopt for more than a KVB header holds.
std::optional<uint32_t> dpiOf(float resolution, uint16_t unit) {
    if (!(resolution > 0) || !std::isfinite(resolution)) return 0;
    double dpi;
    switch (unit) {
        case RESUNIT_INCH: dpi = resolution; break;
        case RESUNIT_CENTIMETER: dpi = resolution * centimetresPerInch; break;
        default: return 0;  // no absolute unit
    }
    const double rounded = std::round(dpi);
    if (rounded > static_cast<double>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(rounded);
}

// ---- Reading -----------------------------------------------------------------

constexpr size_t rowStackMemory = size_t{32} << 20;  // beyond this, rows wait in a scratch file
constexpr size_t rowStackBlock = size_t{1} << 20;
constexpr uint64_t wholeFirstBlock = uint64_t{1} << 20;  // a turned page's first allocation

// Rows pushed top first and handed back bottom first, for the orientations
// whose first row is stored last: in memory up to rowStackMemory, beyond that
// in a scratch file read back a block at a time.
class RowStack {
public:
    RowStack(size_t stride, uint32_t rows, const std::string& name)
        : stride_(stride), rows_(rows), name_(name) {
        const uint64_t bytes = static_cast<uint64_t>(stride) * rows;
        if (bytes <= rowStackMemory) {
            memory_.resize(static_cast<size_t>(bytes));
        } else {
            fd_ = openScratchFile("the rows of " + name);
            block_.resize(std::max(stride, rowStackBlock / std::max<size_t>(stride, 1) * stride));
        }
    }
    ~RowStack() {
        if (fd_ >= 0) ::close(fd_);
    }
    RowStack(const RowStack&) = delete;
    RowStack& operator=(const RowStack&) = delete;

    void push(std::span<const uint8_t> row) {
        if (fd_ < 0) {
            std::copy(row.begin(), row.end(),
                      memory_.begin() + static_cast<ptrdiff_t>(pushed_ * stride_));
        } else {
            writeAll(row, static_cast<off_t>(pushed_) * static_cast<off_t>(stride_));
        }
        ++pushed_;
    }

    // Row y, read in descending order after every row was pushed.
    void rowAt(uint32_t y, std::span<uint8_t> out) {
        if (fd_ < 0) {
            std::copy_n(memory_.begin() + static_cast<ptrdiff_t>(y * stride_), stride_,
                        out.begin());
            return;
        }
        if (y < blockFirst_ || y >= blockFirst_ + blockRows_) {
            const uint32_t perBlock = static_cast<uint32_t>(block_.size() / stride_);
            blockFirst_ = y + 1 >= perBlock ? y + 1 - perBlock : 0;
            blockRows_ = y + 1 - blockFirst_;
            const size_t bytes = blockRows_ * stride_;
            readAll(std::span(block_).first(bytes),
                    static_cast<off_t>(blockFirst_) * static_cast<off_t>(stride_));
        }
        std::copy_n(block_.begin() + static_cast<ptrdiff_t>((y - blockFirst_) * stride_), stride_,
                    out.begin());
    }

private:
    // A write or read can stop part of the way (a full disk): the rest is
    // tried again, and its error, not the stale errno, is the reason.
    void writeAll(std::span<const uint8_t> bytes, off_t at) {
        while (!bytes.empty()) {
            const ssize_t put = ::pwrite(fd_, bytes.data(), bytes.size(), at);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) fail("write", put < 0 ? errno : ENOSPC);
            bytes = bytes.subspan(static_cast<size_t>(put));
            at += put;
        }
    }
    void readAll(std::span<uint8_t> bytes, off_t at) {
        while (!bytes.empty()) {
            const ssize_t got = ::pread(fd_, bytes.data(), bytes.size(), at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail("read", got < 0 ? errno : EIO);
            bytes = bytes.subspan(static_cast<size_t>(got));
            at += got;
        }
    }
    [[noreturn]] void fail(const char* what, int error) const {
        throw Error(name_ + ": cannot " + what + " the temporary file that holds its rows: " +
                    std::error_code(error, std::generic_category()).message());
    }

    size_t stride_;
    uint32_t rows_;
    std::string name_;
    std::vector<uint8_t> memory_;
    int fd_ = -1;
    std::vector<uint8_t> block_;
    uint32_t blockFirst_ = 0, blockRows_ = 0;
    uint32_t pushed_ = 0;
};

// One page (directory). Orientation is applied: 1 and 2 stream row by row;
// 3 and 4 read every row first into a RowStack; 5 to 8, which turn rows into
// columns, hold the whole stored image, packed.
class TiffReader final : public ImageReader {
public:
    TiffReader(TIFF* tiff, std::string name, TiffMessages& messages, uint64_t maxPixels)
        : tiff_(tiff), name_(std::move(name)), messages_(messages) {
        uint32_t width = 0, height = 0;
        uint16_t bitsPerSample = 1, samplesPerPixel = 1, photometric = PHOTOMETRIC_MINISWHITE;
        uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
        if (bitsPerSample != 1 || samplesPerPixel != 1) {
            throw Error(name_ + ": a TIFF of " + std::to_string(samplesPerPixel) +
                        " sample(s) of " + std::to_string(bitsPerSample) +
                        " bits is not bi-level; only 1-bit images are read");
        }
        if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) {
            throw Error(name_ + ": photometric interpretation " + std::to_string(photometric) +
                        " is not read; only min-is-white (0) and min-is-black (1)");
        }
        if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) {
            throw Error(name_ + ": orientation " + std::to_string(orientation) +
                        " is not one of the eight that TIFF defines");
        }
        orientation_ = orientation;
        storedWidth_ = width;
        storedHeight_ = height;
        invert_ = photometric == PHOTOMETRIC_MINISBLACK;
        readResolution();
        readText();
        if (transposed()) {
            std::swap(width, height);
            std::swap(header_.xResolution, header_.yResolution);
        }
        checkWidth(name_, width);
        checkPixels(name_, width, height, maxPixels);
        header_.width = width;
        header_.height = height;

        stride_ = host::bytesPerRow(storedWidth_);
        if (TIFFIsTiled(tiff)) {
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth_);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength_);
            const tmsize_t tileSize = TIFFTileSize(tiff);
            tileRowBytes_ = static_cast<size_t>(TIFFTileRowSize(tiff));
            if (tileWidth_ == 0 || tileLength_ == 0 || tileSize <= 0 || tileWidth_ % 8 != 0)
                fail("bad tile size");
            if (tileSize > maxTiffAllocation)
                fail("tiles of " + std::to_string(tileSize) + " bytes are too large");
            tileSize_ = static_cast<size_t>(tileSize);
        } else {
            const tmsize_t scanline = TIFFScanlineSize(tiff);
            if (scanline <= 0 && stride_ > 0) fail("bad scanline size");
            scanline_.resize(
                std::max(static_cast<size_t>(std::max<tmsize_t>(scanline, 0)), stride_));
        }
        messages_.clear();  // from here on, a message means damaged rows
    }

    void readRow(std::span<uint8_t> packed) override {
        switch (orientation_) {
            case ORIENTATION_TOPLEFT: readStoredRow(packed); break;
            case ORIENTATION_TOPRIGHT:
                readStoredRow(packed);
                mirrorRow(packed, storedWidth_);
                break;
            case ORIENTATION_BOTRIGHT:
            case ORIENTATION_BOTLEFT:
                if (!stack_) stackEveryRow();
                stack_->rowAt(storedHeight_ - 1 - row_, packed);
                if (orientation_ == ORIENTATION_BOTRIGHT) mirrorRow(packed, storedWidth_);
                break;
            default:
                if (!wholeRead_) readWhole();
                transposedRow(packed);
                break;
        }
        ++row_;
    }

private:
    bool transposed() const { return orientation_ >= ORIENTATION_LEFTTOP; }

    [[noreturn]] void fail(const std::string& fallback) const {
        throw Error(name_ + ": cannot read the TIFF image: " +
                    (messages_.first.empty() ? fallback : messages_.first));
    }

    // A damaged row: libtiff's error, else its warning (a decoder that met
    // the end of its data warns and hands out white rows).
    [[noreturn]] void failAtRow() const {
        const std::string where =
            "row " + std::to_string(storedRow_) + " of " + std::to_string(storedHeight_);
        const std::string& why =
            !messages_.first.empty() ? messages_.first : messages_.firstWarning;
        throw DamagedRows(name_ + ": cannot read the TIFF image: " +
                              (why.empty() ? "cannot read " + where : why + " (" + where + ")"),
                          row_, header_.height);
    }

    bool damaged() const { return !messages_.first.empty() || !messages_.firstWarning.empty(); }

    void readText() {
        for (size_t i = 0; i < textTags.size(); ++i) {
            const char* value = nullptr;
            if (TIFFGetField(tiff_, textTags[i], &value) && value && *value)
                text_.emplace(std::string(tiffTextFields[i]), value);
        }
    }

    void readResolution() {
        uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_RESOLUTIONUNIT, &unit);
        header_.xResolution = resolution(TIFFTAG_XRESOLUTION, unit, "horizontal");
        header_.yResolution = resolution(TIFFTAG_YRESOLUTION, unit, "vertical");
    }

    // A resolution beyond 32 bits would be stored as 0 ("none"): refused.
    uint32_t resolution(ttag_t tag, uint16_t unit, const char* axis) const {
        float value = 0;
        if (!TIFFGetField(tiff_, tag, &value)) return 0;
        if (const std::optional<uint32_t> dpi = dpiOf(value, unit)) return *dpi;
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(value));
        throw Error(name_ + ": its " + axis + " resolution of " + text +
                    (unit == RESUNIT_CENTIMETER ? " dots per centimetre" : " dpi") +
                    " is more than a KVB file holds: resolutions up to " +
                    std::to_string(UINT32_MAX) + " dpi");
    }

    // The next row as stored, top first, as "1 = black" with padding 0.
    void readStoredRow(std::span<uint8_t> packed) {
        if (tileLength_ != 0) {
            if (storedRow_ % tileLength_ == 0) readBand();
            const uint8_t* source = band_.get() + (storedRow_ % tileLength_) * stride_;
            std::copy_n(source, stride_, packed.begin());
        } else {
            // A damaged strip (a bad code word, data that ends early) is reported to the
            // error handler while the read goes on with what it could decode.
            const bool read = TIFFReadScanline(tiff_, scanline_.data(), storedRow_, 0) >= 0;
            if (!read || damaged()) failAtRow();
            std::copy_n(scanline_.begin(), stride_, packed.begin());
        }
        if (invert_) invertRow(packed.first(stride_));
        clearPadding(packed.first(stride_), storedWidth_);
        ++storedRow_;
    }

    // The rows [storedRow_, storedRow_ + tileLength_) from every tile across the image.
    // The buffers come with the first band, and are not cleared: the pages of
    // a band that a lying header declares are touched only as tiles decode
    // into them (the tiles across cover every byte of a row).
    void readBand() {
        const uint32_t rows = std::min(tileLength_, storedHeight_ - storedRow_);
        if (!tile_) tile_.reset(new uint8_t[tileSize_]);
        for (uint32_t x = 0; x < storedWidth_; x += tileWidth_) {
            const bool read = TIFFReadTile(tiff_, tile_.get(), x, storedRow_, 0, 0) >= 0;
            if (!read || damaged()) failAtRow();
            if (!band_) band_.reset(new uint8_t[stride_ * std::min(tileLength_, storedHeight_)]);
            const size_t offset = x / 8;
            const size_t bytes = std::min(tileRowBytes_, stride_ - offset);
            for (uint32_t r = 0; r < rows; ++r) {
                std::copy_n(tile_.get() + r * tileRowBytes_, bytes,
                            band_.get() + r * stride_ + offset);
            }
        }
    }

    void stackEveryRow() {
        stack_ = std::make_unique<RowStack>(stride_, storedHeight_, name_);
        std::vector<uint8_t> row(stride_);
        for (uint32_t y = 0; y < storedHeight_; ++y) {
            readStoredRow(row);
            stack_->push(row);
        }
    }

    // The memory grows with the rows that decode, not with the declared
    // size: a short file that declares a huge page fails at its first row.
    void readWhole() {
        const uint64_t bytes = static_cast<uint64_t>(stride_) * storedHeight_;
        for (uint32_t y = 0; y < storedHeight_; ++y) {
            try {
                // Doubling from 1 MB, but never beyond the whole image.
                if (whole_.size() + stride_ > whole_.capacity()) {
                    whole_.reserve(static_cast<size_t>(std::min<uint64_t>(
                        bytes, std::max<uint64_t>(whole_.capacity() * 2, wholeFirstBlock))));
                }
                whole_.resize(whole_.size() + stride_);
            } catch (const std::exception&) {
                throw Error(name_ + ": orientation " + std::to_string(orientation_) +
                            " turns rows into columns, so the whole image is read first, and its " +
                            std::to_string(bytes) + " bytes do not fit in memory");
            }
            readStoredRow({whole_.data() + static_cast<size_t>(y) * stride_, stride_});
        }
        wholeRead_ = true;
    }

    // Output row row_ of a transposed orientation: column x of the output is
    // a stored row, row_ a stored column.
    void transposedRow(std::span<uint8_t> packed) const {
        std::fill(packed.begin(), packed.end(), 0);
        const bool fromRight =
            orientation_ == ORIENTATION_RIGHTTOP || orientation_ == ORIENTATION_RIGHTBOT;
        const bool fromBottom =
            orientation_ == ORIENTATION_RIGHTBOT || orientation_ == ORIENTATION_LEFTBOT;
        const uint32_t column = fromBottom ? storedWidth_ - 1 - row_ : row_;
        const size_t byte = column / 8;
        const unsigned shift = 7 - column % 8;
        for (uint32_t x = 0; x < header_.width; ++x) {
            const uint32_t storedRow = fromRight ? storedHeight_ - 1 - x : x;
            if ((whole_[storedRow * stride_ + byte] >> shift) & 1)
                packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }

    TIFF* tiff_;
    std::string name_;
    TiffMessages& messages_;
    uint16_t orientation_ = ORIENTATION_TOPLEFT;
    uint32_t storedWidth_ = 0, storedHeight_ = 0;
    bool invert_ = false;
    size_t stride_ = 0;
    uint32_t tileWidth_ = 0, tileLength_ = 0;
    size_t tileRowBytes_ = 0;
    size_t tileSize_ = 0;
    std::unique_ptr<uint8_t[]> tile_, band_;  // allocated by the first readBand()
    std::vector<uint8_t> scanline_;
    std::unique_ptr<RowStack> stack_;
    std::vector<uint8_t> whole_;
    bool wholeRead_ = false;
    uint32_t storedRow_ = 0;  // the next stored row to read
    uint32_t row_ = 0;        // the next row to hand out
};

// Every directory is a page.
class TiffFile final : public ImageFile {
public:
    TiffFile(int fd, std::string name, uint64_t maxPixels)
        : name_(std::move(name)), maxPixels_(maxPixels) {
        TIFFOpenOptions* openWith = openOptions(messages_);
        handle_.tiff = TIFFFdOpenExt(fd, name_.c_str(), "r", openWith);
        TIFFOpenOptionsFree(openWith);
        if (!handle_.tiff) {
            ::close(fd);
            throw Error(
                name_ + ": cannot read the TIFF file, which is cut or damaged" +
                (messages_.first.empty() ? std::string() : " (libtiff: " + messages_.first + ")"));
        }
        firstDirectoryDamage_ = messages_.firstIoWarning;
        // A chain of directories that breaks off (a file cut inside its last
        // directory, an offset past the end) ends the count with an error:
        // the directory it could not read counts as a page, a damaged one.
        messages_.clear();
        pages_ = TIFFNumberOfDirectories(handle_.tiff);
        if (!messages_.first.empty()) {
            brokenChain_ = messages_.first;
            ++pages_;
        }
    }

    // After a page that failed, the next call moves on to the page after it.
    bool nextPage() override {
        reader_.reset();
        if (index_ >= pages_) return false;
        const uint32_t page = ++index_;
        messages_.clear();
        if (!brokenChain_.empty() && page == pages_) {
            throw Error(pageName(page) +
                        ": cannot read its directory, the chain of directories is damaged: " +
                        brokenChain_);
        }
        if (page > 1 && (!TIFFSetDirectory(handle_.tiff, static_cast<tdir_t>(page - 1)) ||
                         !messages_.first.empty())) {
            throw Error(pageName(page) + ": cannot read its directory" +
                        (messages_.first.empty() ? std::string() : ": " + messages_.first));
        }
        const std::string& cut = page == 1 ? firstDirectoryDamage_ : messages_.firstIoWarning;
        if (!cut.empty()) {
            throw Error(pageName(page) + ": cannot read its directory whole, the file is cut or " +
                        "damaged: " + cut);
        }
        return true;
    }

    ImageReader& page() override {
        if (!reader_)
            reader_ =
                std::make_unique<TiffReader>(handle_.tiff, pageName(index_), messages_, maxPixels_);
        return *reader_;
    }

    std::optional<uint32_t> pageCount() const override { return pages_; }

private:
    std::string pageName(uint32_t page) const {
        return pages_ > 1
                   ? name_ + ", page " + std::to_string(page) + " of " + std::to_string(pages_)
                   : name_;
    }

    std::string name_;
    uint64_t maxPixels_;
    TiffMessages messages_;
    std::string brokenChain_;           // why the count of directories stopped
    std::string firstDirectoryDamage_;  // read with the file's opening
    TiffHandle handle_;
    uint32_t pages_ = 0;
    uint32_t index_ = 0;  // pages begun
    std::unique_ptr<TiffReader> reader_;
};

// ---- Writing -----------------------------------------------------------------

class TiffWriter final : public ImageWriter {
public:
    TiffWriter(int fd, std::string name, uint32_t pages) : name_(std::move(name)), pages_(pages) {
        TIFFOpenOptions* openWith = openOptions(messages_);
        handle_.tiff = TIFFFdOpenExt(fd, name_.c_str(), "w", openWith);
        TIFFOpenOptionsFree(openWith);
        if (!handle_.tiff) {
            ::close(fd);
            fail("cannot start a TIFF file");
        }
    }

    void begin(const ImageHeader& header) override {
        if (header.width == 0 || header.height == 0) {
            throw Error(name_ + ": a TIFF cannot hold an image of " + std::to_string(header.width) +
                        " x " + std::to_string(header.height) + " pixels");
        }
        TIFF* const tiff = handle_.tiff;
        if (page_ > 0) {
            if (rowIndex_ != height_) fail("page " + std::to_string(page_) + " is not complete");
            if (!TIFFWriteDirectory(tiff)) fail("cannot write page " + std::to_string(page_));
        }
        ++page_;
        rowIndex_ = 0;
        height_ = header.height;
        width_ = header.width;
        invert_ = !host::oneIsDark(header.palette);
        row_.resize(host::bytesPerRow(header.width));
        setGroup4PageFields(tiff, header.width, header.height,
                            static_cast<uint32_t>(std::clamp<uint64_t>(stripPixels / header.width,
                                                                       1, header.height)));
        if (pages_ > 1) {
            TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page_ - 1),
                         static_cast<uint16_t>(pages_ > UINT16_MAX ? 0 : pages_));
        }
        for (size_t i = 0; i < textTags.size(); ++i) {
            const auto field = text_.find(std::string(tiffTextFields[i]));
            if (field != text_.end()) TIFFSetField(tiff, textTags[i], field->second.c_str());
        }
        text_.clear();
        if (header.xResolution != 0 && header.yResolution != 0) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(header.xResolution));
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(header.yResolution));
        }
        // A strip larger than this (a wide row) leaves in blocks of this size.
        if (!TIFFWriteBufferSetup(tiff, nullptr, writeBufferSize))
            fail("out of memory for the TIFF writer");
    }

    // An ASCII field ends at its first NUL: a value that holds one is not kept.
    std::vector<std::string> setText(const PageText& text) override {
        text_.clear();
        std::vector<std::string> notKept;
        for (const auto& [name, value] : text) {
            const bool known = std::find(tiffTextFields.begin(), tiffTextFields.end(), name) !=
                               tiffTextFields.end();
            if (known && value.find('\0') == std::string::npos) {
                text_.emplace(name, value);
            } else {
                notKept.push_back(name);
            }
        }
        return notKept;
    }

    void writeRow(std::span<const uint8_t> packed) override {
        std::copy(packed.begin(), packed.end(), row_.begin());
        if (invert_) invertRow(row_);
        clearPadding(row_, width_);
        // The fax coder does not pass on a failed write of its buffer; the
        // message it leaves is the sign.
        if (TIFFWriteScanline(handle_.tiff, row_.data(), rowIndex_, 0) < 0 ||
            !messages_.first.empty()) {
            fail("cannot write row " + std::to_string(rowIndex_));
        }
        ++rowIndex_;
    }

    void finish() override {
        if (!TIFFFlush(handle_.tiff) || !messages_.first.empty())
            fail(std::error_code(errno, std::generic_category()).message());
        TIFFClose(handle_.tiff);
        handle_.tiff = nullptr;
    }

private:
    [[noreturn]] void fail(const std::string& fallback) const {
        if (messages_.first.empty())
            throw Error(name_ + ": cannot write the TIFF image: " + fallback);
        // A failed write(2) leaves its reason in errno ("No space left on device").
        const std::string why =
            messages_.error != 0
                ? " (" + std::error_code(messages_.error, std::generic_category()).message() + ")"
                : "";
        throw Error(name_ + ": cannot write the TIFF image: " + messages_.first + why);
    }

    std::string name_;
    TiffMessages messages_;
    TiffHandle handle_;
    uint32_t width_ = 0;
    bool invert_ = false;
    std::vector<uint8_t> row_;
    uint32_t rowIndex_ = 0;
    uint32_t height_ = 0;
    uint32_t pages_;
    uint32_t page_ = 0;  // pages begun
    PageText text_;      // for the page that begin() starts
};

}  // namespace

std::unique_ptr<ImageFile> openTiffFile(int fd, std::string name, const ReadOptions& options) {
    return std::make_unique<TiffFile>(fd, std::move(name), options.maxPixels);
}

std::unique_ptr<ImageWriter> openTiffWriter(int fd, std::string name, uint32_t pages) {
    return std::make_unique<TiffWriter>(fd, std::move(name), pages);
}

}  // namespace kvb::images
