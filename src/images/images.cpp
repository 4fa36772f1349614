// SPDX-License-Identifier: Apache-2.0
// Formats by file name and by content, and the row helpers every reader and writer shares.
#include <kvb/images.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

namespace kvb::images {

// Recognises image formats by file name or by leading bytes, and gives readers and writers
// in-place edits of packed rows plus size checks that throw. The leftmost pixel sits in the top
// bit of byte 0, so a width that is no multiple of 8 leaves padding in the low bits of the last
// byte. invertRow flips that padding too, so clearPadding must come after it where padding has to
// be 0.
std::optional<Format> formatOfName(std::string_view name) {
    if (name == "-") return std::nullopt;
    std::string extension = std::filesystem::path(name).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 become where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".pbm" || extension == ".pnm") return Format::Pbm;
    if (extension == ".png") return Format::Png;
    if (extension == ".tif" || extension == ".tiff") return Format::Tiff;
    if (extension == ".kvb") return Format::Kvb;
    if (extension == ".pdf") return Format::Pdf;
    return std::nullopt;
}

std::optional<Format> formatOfBytes(std::span<const uint8_t> head) {
    // The size test comes first so that a short head fails instead of being read past its end.
    auto startsWith = [&](std::string_view magic) {
        return head.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), head.begin(),
                          [](char m, uint8_t h) { return static_cast<uint8_t>(m) == h; });
    };
    if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return Format::Pbm;
    if (startsWith("\x89PNG\r\n\x1a\n")) return Format::Png;
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (startsWith({"II*\0", 4}) || startsWith({"MM\0*", 4}) || startsWith({"II+\0", 4}) ||
        startsWith({"MM\0+", 4})) {
        // The explicit length 4 keeps the zero byte in each magic; without it the MM ones would
        // shrink to two letters.
        return Format::Tiff;
    }
    if (startsWith("QXRI") || startsWith("QXRi")) return Format::Kvb;
    if (startsWith("%PDF-")) return Format::Pdf;
    return std::nullopt;
}

std::string_view nameOf(Format format) {
    switch (format) {
        case Format::Pbm: return "PBM";
        case Format::Png: return "PNG";
        case Format::Tiff: return "TIFF";
        case Format::Kvb: return "KVB";
        case Format::Pdf: return "PDF";
    }
    return "";
}

std::string_view extensionOf(Format format) {
    switch (format) {
        case Format::Pbm: return ".pbm";
        case Format::Png: return ".png";
        case Format::Tiff: return ".tif";
        case Format::Kvb: return ".kvb";
        case Format::Pdf: return ".pdf";
    }
    return "";
}

void invertRow(std::span<uint8_t> packed) {
    for (uint8_t& byte : packed) byte = static_cast<uint8_t>(~byte);
}

void mirrorRow(std::span<uint8_t> packed, uint32_t width) {
    static const auto reversed = [] {
        std::array<uint8_t, 256> table{};
        for (unsigned b = 0; b < 256; ++b) {
            unsigned r = 0;
            for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
            table[b] = static_cast<uint8_t>(r);
        }
        return table;
    }();
    // Width 10, only pixel 0 set: 80 00 becomes 00 80 here, 00 01 after the table, and 00 40 after
    // the shift by 6, which is pixel 9.
    std::reverse(packed.begin(), packed.end());
    for (uint8_t& byte : packed) byte = reversed[byte];
    // The padding bits came first: shift the row left by their number.
    if (const uint32_t pad = (8 - width % 8) % 8; pad != 0) {
        for (size_t i = 0; i < packed.size(); ++i) {
            // Going upwards reads each following byte before it is overwritten; the 0 after the
            // last byte leaves the padding clear.
            const uint8_t next = i + 1 < packed.size() ? packed[i + 1] : 0;
            packed[i] = static_cast<uint8_t>((packed[i] << pad) | (next >> (8 - pad)));
        }
    }
}

void clearPadding(std::span<uint8_t> packed, uint32_t width) {
    if (const uint32_t used = width % 8; used != 0 && !packed.empty()) {
        // Width 10 gives used 2, and the low byte of 0xFF00 >> 2 is 0xC0, keeping two pixels. With
        // used 0 the mask would be 0 and wipe eight real pixels, hence the test above.
        packed.back() &= static_cast<uint8_t>(0xFF00u >> used);
    }
}

// Taking 64 bits lets a caller check a declared width before narrowing it.
void checkWidth(const std::string& name, uint64_t width) {
    if (width > host::maxWidth) {
        throw host::Error(name + ": the image is " + std::to_string(width) +
                          " pixels wide; a KVB file holds at most " +
                          std::to_string(host::maxWidth));
    }
}

void checkPixels(const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels) {
    host::checkPixelLimit(name, width, height, maxPixels);
}

}  // namespace kvb::images
