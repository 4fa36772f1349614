// SPDX-License-Identifier: Apache-2.0
// The threshold rule of `kvb ... --threshold N` on the cases that the web
// package's suite holds too (web/test/codec.test.mjs): a pixel is black when
// its grey level (299 R + 587 G + 114 B over 1000), composed over white by its
// alpha and rounded, is below N.
#include "tool_support.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <stdexcept>

namespace tooltest {
namespace {

// A one-pixel 8-bit RGBA PNG, written through libpng.
void writeRgbaPixel(const fs::path& path, const uint8_t (&rgba)[4]) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("libpng failed writing " + path.string());
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_bytep row = const_cast<png_bytep>(rgba);
    png_write_rows(png, &row, 1);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

struct ThresholdCase {
    uint8_t rgba[4];
    int threshold;
    bool black;
};

TEST(Threshold, RoundsTheGreyLevelOverWhite) {
    const ThresholdCase cases[] = {
        {{128, 128, 127, 255}, 128, false},  // grey 127.886 rounds to 128
        {{127, 127, 127, 255}, 128, true},  {{128, 128, 128, 255}, 128, false},
        {{0, 0, 0, 0}, 128, false},                                     // transparent: white
        {{0, 0, 0, 128}, 128, true},        {{1, 0, 0, 255}, 1, true},  // grey 0.299 rounds to 0
        {{2, 0, 0, 255}, 1, false},                                     // grey 0.598 rounds to 1
        {{255, 255, 255, 255}, 256, true},  {{0, 0, 0, 255}, 0, false},
    };
    TempDir dir;
    for (const ThresholdCase& c : cases) {
        const fs::path png = dir / "pixel.png";
        writeRgbaPixel(png, c.rgba);
        const Outcome run =
            runKvb({"hash", "--threshold", std::to_string(c.threshold), png.string()});
        const std::string what = "RGBA(" + std::to_string(c.rgba[0]) + ", " +
                                 std::to_string(c.rgba[1]) + ", " + std::to_string(c.rgba[2]) +
                                 ", " + std::to_string(c.rgba[3]) + ") at " +
                                 std::to_string(c.threshold);
        ASSERT_EQ(run.status, 0) << what << ": " << run.err;
        EXPECT_TRUE(contains(run.out, sha256Of(Bytes{static_cast<uint8_t>(c.black ? 0x80 : 0)})))
            << what;
    }
}

}  // namespace
}  // namespace tooltest
