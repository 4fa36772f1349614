// SPDX-License-Identifier: Apache-2.0
// What the tests of build/bin/kvb need around the tool: running it as a
// process, a temporary folder, pictures, and writers and readers of PBM, PNG
// and TIFF that do not go through the tool's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- Processes and files --------------------------------------------------------

struct Outcome {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
    long peakKiB = 0;  // the process's peak resident memory
};

// Runs build/bin/kvb with args; stdin is the file named by input, or empty.
Outcome runKvb(const std::vector<std::string>& args, const fs::path& input = {});
// The same, with standard output going to the file output names (/dev/full, say).
Outcome runKvbInto(const fs::path& output, const std::vector<std::string>& args,
                   const fs::path& input = {});
// Runs any program found on PATH.
Outcome program(const std::string& name, const std::vector<std::string>& args,
                const fs::path& input = {});

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }
    std::vector<std::string> names() const;  // every entry, sorted

private:
    fs::path path_;
};

Bytes readFile(const fs::path& path);
void writeFile(const fs::path& path, const Bytes& bytes);

// The known KVB files of the repository's corpus.
extern const fs::path corpus;

// The lines of text, without their line ends.
std::vector<std::string> lines(const std::string& text);
// Whether text holds part; the failure shows the whole text.
::testing::AssertionResult contains(const std::string& text, const std::string& part);
// The SHA-256 of bytes in hex, as sha256sum (not the tool) computes it.
std::string sha256Of(const Bytes& bytes);

// ---- Pictures -------------------------------------------------------------------

// A bi-level picture as rows of packed bits, 1 = black, padding bits 0.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Bytes> rows;
    uint32_t xResolution = 0;
    uint32_t yResolution = 0;

    bool black(uint32_t x, uint32_t y) const { return (rows[y][x / 8] >> (7 - x % 8)) & 1; }
    Bytes packed() const;  // every row, one after another
};

Picture makePicture(uint32_t width, uint32_t height,
                    const std::function<bool(uint32_t, uint32_t)>& black);
// Strokes, edges, runs across bytes and a width that is not a multiple of 8.
Picture testPicture(uint32_t width = 45, uint32_t height = 37);
Picture blankPicture(uint32_t width, uint32_t height);
// About a third of the pixels black, at random from seed.
Picture noisePicture(uint32_t width, uint32_t height, uint32_t seed);

Bytes invertedRow(const Bytes& row, uint32_t width);

// ---- Writers ----------------------------------------------------------------------

Bytes pbmP4(const Picture& picture);
Bytes pbmP1(const Picture& picture);

enum class PngKind {
    Grey1,          // 1-bit grey: 0 is black
    PaletteBlack1,  // 1-bit palette, entry 1 black
    PaletteWhite1,  // 1-bit palette, entry 1 white
    Grey8,          // 8-bit grey, 0 or 255
    Rgb8,           // 8-bit colour: black as dark red, white as pale yellow
};
void writePng(const fs::path& path, const Picture& picture, PngKind kind, bool interlaced = false);

// An uncompressed one-strip TIFF built byte by byte: photometric 0
// (min-is-white) or 1 (min-is-black), fill order 1 (most significant bit
// first) or 2 (least significant bit first).
Bytes tiffBytes(const Picture& picture, int photometric, int fillOrder);
// Through libtiff: Group 4 in tiles of 16 x 16, min-is-black, one page per picture.
void writeTiledTiff(const fs::path& path, const std::vector<Picture>& pages);

// ---- Readers ----------------------------------------------------------------------

Picture readPbmP4(const Bytes& bytes);

struct PngImage {
    Picture picture;                // bits as stored: palette indices
    std::vector<uint32_t> palette;  // 0xRRGGBB
    int colourType = -1;
    int bitDepth = 0;
};
PngImage readPng(const fs::path& path);

struct TiffImage {
    Picture picture;  // 1 = black
    int compression = 0;
    int photometric = -1;
    uint32_t rowsPerStrip = 0;
};
TiffImage readTiff(const fs::path& path);

}  // namespace tooltest
