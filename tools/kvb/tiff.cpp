// TIFF through libtiff, a row at a time.
//
// In: 1-bit, one sample, min-is-white or min-is-black, any compression libtiff
// decodes, either fill order (libtiff reverses the bits of fill order 2 before
// decoding), in strips (TIFFReadScanline) or tiles (one band of tiles at a
// time). Out: Group 4, min-is-white, in strips of about 64 KB of pixels, with
// the resolutions in dots per inch. libtiff's messages go to a per-file
// handler, not to the terminal; any error message fails the file at once.
#include "images.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace kvb::tool {

namespace {

using host::Error;

// Reads and writes bi-level TIFF images through libtiff, behind the ImageReader and ImageWriter
// interfaces. Each object gives libtiff a pointer to its own TiffMessages; the error callback
// keeps the first message there, and fail() prefers it to its own wording. The reader checks the
// page's format in its constructor and then hands out rows strictly from the top, counted by row_.
// The writer needs begin() before the first writeRow() and finish() after the last.
constexpr tmsize_t maxTiffAllocation = tmsize_t{256} << 20;
constexpr tmsize_t writeBufferSize = tmsize_t{1} << 20;
// Strips of about 64 KB of pixels: each is coded and written when complete,
// so that a write error (a full disk) shows within the first strips.
constexpr uint64_t stripPixels = uint64_t{1} << 19;
constexpr double centimetresPerInch = 2.54;

struct TiffMessages {
    std::string first;  // libtiff often follows the cause with a generic failure
};

// Gets the TiffMessages registered in openOptions() as user. Later messages are ignored, and text
// beyond 511 characters is cut off. Returning 1 marks the message as handled, so libtiff does not
// go on to its global handler.
int onTiffError(TIFF*, void* user, const char* /*module*/, const char* format, va_list arguments) {
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages->first.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        messages->first = text;
    }
    return 1;
}

int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// libtiff keeps the address of messages for as long as the file is open, so the object must
// outlive the handle. The caller frees the options.
TIFFOpenOptions* openOptions(TiffMessages& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxTiffAllocation);
    return options;
}

struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
};

// Gives whole dots per inch, or 0 for unknown. The negated comparison also catches NaN. For
// example, 118.11 per centimetre times 2.54 is 299.9994, which rounds to 300.
uint32_t dpiOf(float resolution, uint16_t unit) {
    if (!(resolution > 0) || !std::isfinite(resolution)) return 0;
    double dpi;
    switch (unit) {
    case RESUNIT_INCH: dpi = resolution; break;
    case RESUNIT_CENTIMETER: dpi = resolution * centimetresPerInch; break;
    default: return 0;  // no absolute unit
    }
    return dpi < UINT32_MAX ? static_cast<uint32_t>(std::lround(dpi)) : 0;
}

// ---- Reading -----------------------------------------------------------------

class TiffReader final : public ImageReader {
public:
    TiffReader(const std::string& path, const ReadOptions& options) : name_(path) {
        // Opened once just to get the system's reason, such as a missing file, from errno; a
        // failure in libtiff afterwards is then reported as one of content.
        if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
            std::fclose(probe);
        } else {
            throw Error(name_ + ": cannot open: " + std::error_code(errno, std::generic_category()).message());
        }
        TIFFOpenOptions* openWith = openOptions(messages_);
        handle_.tiff = TIFFOpenExt(path.c_str(), "r", openWith);
        TIFFOpenOptionsFree(openWith);
        if (!handle_.tiff) fail("not a TIFF file");
        TIFF* const tiff = handle_.tiff;

        // Pages count from 1 and directories from 0. Page 1 needs no call, because opening has
        // already read the first directory.
        if (options.page > 1 && !TIFFSetDirectory(tiff, static_cast<tdir_t>(options.page - 1))) {
            throw Error(name_ + ": has no page " + std::to_string(options.page) + "; it has " +
                        std::to_string(TIFFNumberOfDirectories(tiff)));
        }
        uint32_t width = 0, height = 0;
        // TIFFGetField leaves its argument untouched when the tag is absent, so a file without a
        // photometric tag is taken as min-is-white.
        uint16_t bitsPerSample = 1, samplesPerPixel = 1, photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        if (bitsPerSample != 1 || samplesPerPixel != 1) {
            throw Error(name_ + ": a TIFF of " + std::to_string(samplesPerPixel) + " sample(s) of " +
                        std::to_string(bitsPerSample) + " bits is not bi-level; only 1-bit images are read");
        }
        if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) {
            throw Error(name_ + ": photometric interpretation " + std::to_string(photometric) +
                        " is not read; only min-is-white (0) and min-is-black (1)");
        }
        // Both checks come before any buffer is sized from these numbers.
        checkWidth(name_, width);
        checkPixels(name_, width, height, options.maxPixels);
        header_.width = width;
        header_.height = height;
        // Rows are handed out with 1 for black, which is what min-is-white stores; min-is-black
        // has to be flipped.
        invert_ = photometric == PHOTOMETRIC_MINISBLACK;
        readResolution();

        stride_ = host::bytesPerRow(width);
        if (TIFFIsTiled(tiff)) {
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth_);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength_);
            const tmsize_t tileSize = TIFFTileSize(tiff);
            tileRowBytes_ = static_cast<size_t>(TIFFTileRowSize(tiff));
            // A width that is a multiple of 8 makes each tile start on a byte boundary of the row,
            // which lets readBand() copy whole bytes instead of shifting bits.
            if (tileWidth_ == 0 || tileLength_ == 0 || tileSize <= 0 || tileWidth_ % 8 != 0) fail("bad tile size");
            // The limit set in openOptions() covers libtiff's own allocations, not the vector
            // resized here.
            if (tileSize > maxTiffAllocation) fail("tiles of " + std::to_string(tileSize) + " bytes are too large");
            tile_.resize(static_cast<size_t>(tileSize));
            // Taking the smaller height keeps a short image with very tall tiles from allocating
            // rows it does not have.
            band_.resize(stride_ * std::min(tileLength_, height));
        } else {
            const tmsize_t scanline = TIFFScanlineSize(tiff);
            if (scanline <= 0 && stride_ > 0) fail("bad scanline size");
            // At least stride_ bytes, since readRow() copies that many whatever scanline size
            // libtiff reports.
            scanline_.resize(std::max(static_cast<size_t>(std::max<tmsize_t>(scanline, 0)), stride_));
        }
    }

    void readRow(std::span<uint8_t> packed) override {
        // tileLength_ stays 0 for a file in strips, so it also tells the two layouts apart.
        if (tileLength_ != 0) {
            // With tiles 256 rows high, rows 0, 256 and 512 load a new band, and row 300 is taken
            // from index 44 of the second one. This works only because rows are read in order.
            if (row_ % tileLength_ == 0) readBand();
            const uint8_t* source = band_.data() + (row_ % tileLength_) * stride_;
            std::copy_n(source, stride_, packed.begin());
        } else {
            if (TIFFReadScanline(handle_.tiff, scanline_.data(), row_, 0) < 0) failAtRow();
            std::copy_n(scanline_.begin(), stride_, packed.begin());
        }
        if (invert_) invertRow(packed);
        // Must follow the inversion, which turns the unused bits at the end of the row into ones.
        clearPadding(packed, header_.width);
        ++row_;
    }

private:
    [[noreturn]] void fail(const std::string& fallback) const {
        throw Error(name_ + ": " + (messages_.first.empty() ? fallback : messages_.first));
    }

    [[noreturn]] void failAtRow() const {
        fail("cannot read row " + std::to_string(row_) + " of " + std::to_string(header_.height));
    }

    // A missing unit counts as inches, and a missing resolution leaves the header's field as it
    // was.
    void readResolution() {
        float x = 0, y = 0;
        uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(handle_.tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (TIFFGetField(handle_.tiff, TIFFTAG_XRESOLUTION, &x)) header_.xResolution = dpiOf(x, unit);
        if (TIFFGetField(handle_.tiff, TIFFTAG_YRESOLUTION, &y)) header_.yResolution = dpiOf(y, unit);
    }

    // The rows [row_, row_ + tileLength_) from every tile across the image.
    void readBand() {
        // The last band may be shorter: with 1000 rows and tiles of 256, the band at row 768 has
        // 232.
        const uint32_t rows = std::min(tileLength_, header_.height - row_);
        for (uint32_t x = 0; x < header_.width; x += tileWidth_) {
            if (TIFFReadTile(handle_.tiff, tile_.data(), x, row_, 0, 0) < 0) failAtRow();
            const size_t offset = x / 8;
            // The last tile may reach past the right edge. At width 1000 with tiles 256 wide, the
            // stride is 125 bytes; the tile at x = 768 starts at byte 96, and 29 of its 32 bytes
            // are copied.
            const size_t bytes = std::min(tileRowBytes_, stride_ - offset);
            for (uint32_t r = 0; r < rows; ++r) {
                std::copy_n(tile_.data() + r * tileRowBytes_, bytes, band_.data() + r * stride_ + offset);
            }
        }
    }

    std::string name_;
    TiffMessages messages_;
    // Declared after messages_ and so destroyed before it: TIFFClose can still report an error
    // into live memory. Being a member, it also closes the file when the constructor throws.
    TiffHandle handle_;
    bool invert_ = false;
    size_t stride_ = 0;
    uint32_t tileWidth_ = 0, tileLength_ = 0;
    size_t tileRowBytes_ = 0;
    std::vector<uint8_t> tile_, band_, scanline_;
    uint32_t row_ = 0;
};

// ---- Writing -----------------------------------------------------------------

class TiffWriter final : public ImageWriter {
public:
    TiffWriter(int fd, std::string name) : name_(std::move(name)) {
        TIFFOpenOptions* openWith = openOptions(messages_);
        handle_.tiff = TIFFFdOpenExt(fd, name_.c_str(), "w", openWith);
        TIFFOpenOptionsFree(openWith);
        // The writer takes over fd. After a successful open TIFFClose closes it; here there is no
        // handle to do so, hence the explicit close.
        if (!handle_.tiff) {
            ::close(fd);
            fail("cannot start a TIFF file");
        }
    }

    void begin(const ImageHeader& header) override {
        if (header.width == 0 || header.height == 0) {
            throw Error(name_ + ": a TIFF cannot hold an image of " + std::to_string(header.width) + " x " +
                        std::to_string(header.height) + " pixels");
        }
        TIFF* const tiff = handle_.tiff;
        width_ = header.width;
        // The file is declared min-is-white, where 1 is black, so rows with the opposite palette
        // are flipped.
        invert_ = !host::oneIsDark(header.palette);
        row_.resize(host::bytesPerRow(header.width));
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, header.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, header.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Width 2480 gives 524288 / 2480 = 211 rows to a strip. A row wider than 524288 pixels
        // still gets a strip of one row, and a low image a single strip; the zero check above
        // keeps the clamp's bounds in order.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                     static_cast<uint32_t>(std::clamp<uint64_t>(stripPixels / header.width, 1, header.height)));
        // If either value is unknown, no resolution tag is written at all.
        if (header.xResolution != 0 && header.yResolution != 0) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(header.xResolution));
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(header.yResolution));
        }
        // A strip larger than this (a wide row) leaves in blocks of this size.
        if (!TIFFWriteBufferSetup(tiff, nullptr, writeBufferSize)) fail("out of memory for the TIFF writer");
    }

    void writeRow(std::span<const uint8_t> packed) override {
        // Copied because the caller's row is read-only, while inverting and clearing change it.
        // The row must not be longer than the width given to begin() requires.
        std::copy(packed.begin(), packed.end(), row_.begin());
        if (invert_) invertRow(row_);
        clearPadding(row_, width_);
        // The fax coder does not pass on a failed write of its buffer; the
        // message it leaves is the sign.
        if (TIFFWriteScanline(handle_.tiff, row_.data(), rowIndex_, 0) < 0 || !messages_.first.empty()) {
            fail("cannot write row " + std::to_string(rowIndex_));
        }
        ++rowIndex_;
    }

    void finish() override {
        // Flushed separately because TIFFClose returns nothing, so a failure to write the
        // remaining data has to be noticed here.
        if (!TIFFFlush(handle_.tiff) || !messages_.first.empty()) fail("cannot write: " + std::error_code(errno, std::generic_category()).message());
        TIFFClose(handle_.tiff);
        // Keeps the destructor of TiffHandle from closing the file a second time.
        handle_.tiff = nullptr;
    }

private:
    [[noreturn]] void fail(const std::string& fallback) const {
        throw Error(name_ + ": " + (messages_.first.empty() ? fallback : messages_.first));
    }

    std::string name_;
    TiffMessages messages_;
    TiffHandle handle_;
    uint32_t width_ = 0;
    bool invert_ = false;
    std::vector<uint8_t> row_;
    uint32_t rowIndex_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> openTiffReader(const std::string& path, const ReadOptions& options) {
    return std::make_unique<TiffReader>(path, options);
}

std::unique_ptr<ImageWriter> openTiffWriter(int fd, std::string name) {
    return std::make_unique<TiffWriter>(fd, std::move(name));
}

}  // namespace kvb::tool
