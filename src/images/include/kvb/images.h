// SPDX-License-Identifier: Apache-2.0
// Image files besides KVB, read and written for the tool, the Python package,
// the loaders and the fuzz targets: PBM (and bi-level PAM), PNG and TIFF.
//
// Readers hand out one packed row at a time, normalised to "1 = black"
// (padding bits 0), so that a KVB file written from any of them has colour 0
// white and colour 1 black. Writers take rows as a KVB file stores them, bit
// values with the file's two colours: PNG keeps the bits and the colours as
// its palette; PBM and TIFF, which can only say black and white, invert the
// bits when colour 1 is the lighter one. Neither side holds more than a row
// (or a band of tiles), except a reader of an interlaced PNG (the rows of its
// passes that have arrived) and of a TIFF page whose Orientation starts at
// the bottom (3, 4: its rows, spilled to a scratch file beyond a bound) or
// turns rows into columns (5 to 8: the rows decoded so far).
//
// A file holds one page or several (a TIFF, a PBM stream of several images):
// an ImageFile hands out its pages one after another.
//
// Every failure is a kvb::host::Error whose message starts with the file name
// (DamagedRows for a page that reads part of the way).
#pragma once

#include <kvb/host.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvb::images {

using host::ImageHeader;

enum class Format { Pbm, Png, Tiff, Kvb, Pdf };  // PDF: kvb/pdf.h

// By extension, case-insensitive: .pbm/.pnm, .png, .tif/.tiff, .kvb, .pdf; none for "-".
std::optional<Format> formatOfName(std::string_view name);
// By the first bytes: the magic numbers of PBM/PNM, PNG, TIFF, KVB and PDF.
std::optional<Format> formatOfBytes(std::span<const uint8_t> head);
inline constexpr size_t formatHeadBytes = 8;  // enough for formatOfBytes
std::string_view extensionOf(Format format);  // ".pbm", ...
std::string_view nameOf(Format format);       // "PBM", ...

struct ReadOptions {
    std::optional<int> threshold;  // grey below this is black; needed for grey or colour PNG
    std::optional<uint32_t> page;  // the one page to read, from 1
    uint64_t maxPixels = host::defaultMaxPixels;  // a larger declared size is refused; 0: no limit
    std::optional<uint32_t> renderDpi;  // PDF: render the pages that are not one bi-level image
    // Told of what the user should know that is no failure (a page rendered, lossy).
    std::function<void(const std::string&)> notify;
};

// The text fields of a page that an archive keeps, by name, as the file holds
// them (bytes, not necessarily UTF-8). A KVB file has no place for them: the
// tool keeps them beside its outputs, and a TIFF writer writes them back.
using PageText = std::map<std::string, std::string>;
// The TIFF fields read and written as PageText, by their names in TIFF.
inline constexpr std::array<std::string_view, 7> tiffTextFields = {
    "DocumentName", "ImageDescription", "PageName", "DateTime", "Artist", "Make", "Model"};

// A page that a reader found damaged part of the way through: rowsBefore()
// rows were handed out whole before the damaged one (0 when a reader must
// read the whole page before its first row, as for a TIFF turned by its
// Orientation).
class DamagedRows : public host::Error {
public:
    DamagedRows(const std::string& message, uint32_t rowsBefore, uint32_t height)
        : host::Error(message), rowsBefore_(rowsBefore), height_(height) {}
    uint32_t rowsBefore() const { return rowsBefore_; }
    uint32_t height() const { return height_; }

private:
    uint32_t rowsBefore_;
    uint32_t height_;
};

class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Width, height and resolutions (0 when the file has none); palette white, black.
    const ImageHeader& header() const { return header_; }
    // The next row, top first; packed has bytesPerRow(width) bytes.
    virtual void readRow(std::span<uint8_t> packed) = 0;
    // The page's text fields (a TIFF's tiffTextFields that it has); empty for
    // the formats that have none.
    const PageText& text() const { return text_; }

protected:
    ImageHeader header_;
    PageText text_;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual void begin(const ImageHeader& header) = 0;
    // Text fields for the page that the next begin() starts: written by a
    // writer that keeps them (TIFF), returned as not kept by the others.
    virtual std::vector<std::string> setText(const PageText& text) {
        std::vector<std::string> notKept;
        for (const auto& field : text) notKept.push_back(field.first);
        return notKept;
    }
    virtual void writeRow(std::span<const uint8_t> packed) = 0;
    // Completes the file; the caller then closes or commits the stream.
    virtual void finish() = 0;
};

// The pages of one file, one at a time.
class ImageFile {
public:
    virtual ~ImageFile() = default;
    // Moves to the next page (the first on the first call), passing over what
    // is left of the current one; false after the last page. A page that
    // cannot be reached throws; where pageCount() is known (TIFF), the next
    // call then moves on to the page after it.
    virtual bool nextPage() = 0;
    // The current page, until the next call of nextPage().
    virtual ImageReader& page() = 0;
    // The number of pages, when the file tells it without being read through.
    virtual std::optional<uint32_t> pageCount() const { return std::nullopt; }
};

// The stream must stay open as long as the reader or writer; name labels messages.
std::unique_ptr<ImageFile> openPbmFile(std::FILE* in, std::string name, const ReadOptions& options);
std::unique_ptr<ImageFile> openPngFile(std::FILE* in, std::string name, const ReadOptions& options);
// TIFF needs a seekable file: the reader takes over the descriptor and closes it.
std::unique_ptr<ImageFile> openTiffFile(int fd, std::string name, const ReadOptions& options);
std::unique_ptr<ImageWriter> openPbmWriter(std::FILE* out, std::string name);
std::unique_ptr<ImageWriter> openPngWriter(std::FILE* out, std::string name);
// TIFF needs a seekable file: the writer takes over the descriptor and closes it.
// Each begin() after the first starts another page, of pages in all.
std::unique_ptr<ImageWriter> openTiffWriter(int fd, std::string name, uint32_t pages = 1);

// ---- Grey and colour to bi-level ---------------------------------------------

// The grey level, 0 to 255, of a colour with its alpha (255: opaque) composed
// over white: what a grey or colour image is thresholded by.
constexpr uint32_t greyOverWhite(host::Colour colour, uint32_t alpha) {
    return (host::luminance(colour) * alpha + 255000u * (255 - alpha) + 127500u) / 255000u;
}
// Whether such a pixel becomes black: its grey level is below the threshold.
constexpr bool isDark(host::Colour colour, uint32_t alpha, int threshold) {
    return static_cast<int>(greyOverWhite(colour, alpha)) < threshold;
}
// The threshold of a saver that is given none: the middle grey.
inline constexpr int middleGrey = 128;

// ---- Row helpers -------------------------------------------------------------

void invertRow(std::span<uint8_t> packed);
// Reverses the order of the pixels (left to right); padding bits end up 0.
void mirrorRow(std::span<uint8_t> packed, uint32_t width);
// Clears the bits past width in the last byte.
void clearPadding(std::span<uint8_t> packed, uint32_t width);
// Checks a declared width against what a KVB file holds; throws with name.
void checkWidth(const std::string& name, uint64_t width);
// Checks a declared size against the pixel limit (0: no limit); throws
// host::SizeLimitError with name and the size, which each front end words
// with the way its users raise the limit.
void checkPixels(const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels);

}  // namespace kvb::images
