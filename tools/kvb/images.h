// Image files the tool reads and writes besides KVB: PBM, PNG and TIFF.
//
// Readers hand out one packed row at a time, normalised to "1 = black"
// (padding bits 0), so that a KVB file written from any of them has colour 0
// white and colour 1 black. Writers take rows as a KVB file stores them, bit
// values with the file's two colours: PNG keeps the bits and the colours as
// its palette; PBM and TIFF, which can only say black and white, invert the
// bits when colour 1 is the lighter one. Neither side holds more than a row
// (or a band of tiles), except a reader of an interlaced PNG.
//
// Every failure is a kvb::host::Error whose message starts with the file name.
#pragma once

#include <kvb/host.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvb::tool {

using host::ImageHeader;

enum class Format { Pbm, Png, Tiff, Kvb };

// By extension, case-insensitive: .pbm, .png, .tif/.tiff, .kvb. "-" (standard
// input or output) is PBM.
std::optional<Format> formatOfName(std::string_view name);
std::string_view extensionOf(Format format);  // ".pbm", ...

struct ReadOptions {
    std::optional<int> threshold;  // grey below this is black; needed for grey or colour PNG
    uint32_t page = 1;             // TIFF page, from 1
    uint64_t maxPixels = host::defaultMaxPixels;  // a larger declared size is refused; 0: no limit
};

class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Width, height and resolutions (0 when the file has none); palette white, black.
    const ImageHeader& header() const { return header_; }
    // The next row, top first; packed has bytesPerRow(width) bytes.
    virtual void readRow(std::span<uint8_t> packed) = 0;

protected:
    ImageHeader header_;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual void begin(const ImageHeader& header) = 0;
    virtual void writeRow(std::span<const uint8_t> packed) = 0;
    // Completes the file; the caller then closes or commits the stream.
    virtual void finish() = 0;
};

// The stream must stay open as long as the reader or writer; name labels messages.
std::unique_ptr<ImageReader> openPbmReader(std::FILE* in, std::string name, const ReadOptions& options);
std::unique_ptr<ImageReader> openPngReader(std::FILE* in, std::string name, const ReadOptions& options);
std::unique_ptr<ImageReader> openTiffReader(const std::string& path, const ReadOptions& options);
std::unique_ptr<ImageWriter> openPbmWriter(std::FILE* out, std::string name);
std::unique_ptr<ImageWriter> openPngWriter(std::FILE* out, std::string name);
// TIFF needs a seekable file: the writer takes over the descriptor and closes it.
std::unique_ptr<ImageWriter> openTiffWriter(int fd, std::string name);

// ---- Row helpers -------------------------------------------------------------

void invertRow(std::span<uint8_t> packed);
// Clears the bits past width in the last byte.
void clearPadding(std::span<uint8_t> packed, uint32_t width);
// Checks a declared width against what a KVB file holds; throws with name.
void checkWidth(const std::string& name, uint64_t width);
// Checks a declared size against --max-pixels (0: no limit); throws with
// name, the size and the option.
void checkPixels(const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels);
// The library's SizeLimitError again, its message ending with how to lift the limit.
[[noreturn]] void rethrowWithLimitHint(const host::SizeLimitError& error);

}  // namespace kvb::tool
