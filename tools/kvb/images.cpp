// Formats by file name, and the row helpers every reader and writer shares.
#include "images.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace kvb::tool {

// Maps file names to formats and back, and gives readers and writers shared steps for packed rows
// and declared sizes. A row is worked on in place, eight pixels to a byte with the first in the
// highest bit. The size checks return quietly or throw an error that starts with the caller's name
// for the file.
std::optional<Format> formatOfName(std::string_view name) {
    if (name == "-") return Format::Pbm;
    std::string extension = std::filesystem::path(name).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".pbm") return Format::Pbm;
    if (extension == ".png") return Format::Png;
    if (extension == ".tif" || extension == ".tiff") return Format::Tiff;
    if (extension == ".kvb") return Format::Kvb;
    return std::nullopt;
}

std::string_view extensionOf(Format format) {
    switch (format) {
    case Format::Pbm: return ".pbm";
    case Format::Png: return ".png";
    case Format::Tiff: return ".tif";
    case Format::Kvb: return ".kvb";
    }
    return "";
}

// Flips the unused low bits of the last byte as well, so clearPadding has to follow wherever those
// bits must be 0.
void invertRow(std::span<uint8_t> packed) {
    for (uint8_t& byte : packed) byte = static_cast<uint8_t>(~byte);
}

// Keeps the top width % 8 bits of the last byte: for width 10, used is 2 and the mask's low byte
// is 0xC0. A multiple of 8 has no padding, and its last byte stays whole.
void clearPadding(std::span<uint8_t> packed, uint32_t width) {
    if (const uint32_t used = width % 8; used != 0 && !packed.empty()) {
        packed.back() &= static_cast<uint8_t>(0xFF00u >> used);
    }
}

void checkWidth(const std::string& name, uint64_t width) {
    if (width > host::maxWidth) {
        throw host::Error(name + ": the image is " + std::to_string(width) + " pixels wide; a KVB file holds at most " +
                          std::to_string(host::maxWidth));
    }
}

void checkPixels(const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels) {
    try {
        host::checkPixelLimit(name, width, height, maxPixels);
    } catch (const host::SizeLimitError& error) {
        rethrowWithLimitHint(error);
    }
}

void rethrowWithLimitHint(const host::SizeLimitError& error) {
    throw host::Error(std::string(error.what()) + " (--max-pixels N raises the limit, --max-pixels 0 lifts it)");
}

}  // namespace kvb::tool
