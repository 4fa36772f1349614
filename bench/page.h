// SPDX-License-Identifier: Apache-2.0
// A bi-level page in memory: packed rows, 1 bit per pixel, most significant
// bit first, 1 = black (as in PBM), rows padded to whole bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Page {
    std::string name;  // file name without folder and extensions
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bits;  // height rows of bytesPerRow() bytes

    size_t bytesPerRow() const { return (static_cast<size_t>(width) + 7) / 8; }
    double megapixels() const { return static_cast<double>(width) * height / 1e6; }
    std::span<const uint8_t> row(uint32_t y) const {
        return {bits.data() + bytesPerRow() * y, bytesPerRow()};
    }
};

// Reads a binary PBM (P4), plain or gzip-compressed; throws std::runtime_error
// with the file name and what is wrong.
Page readPbm(const std::string& path);

// True when the pixels of both pages agree; the bits past the width in the
// last byte of a row do not count.
bool samePixels(const Page& a, std::span<const uint8_t> bits);

// The name of a page file: "ccitt1" for "/x/ccitt1.pbm.gz".
std::string pageName(std::string_view path);

}  // namespace bench
