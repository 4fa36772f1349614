// SPDX-License-Identifier: Apache-2.0
// What a host brings to a load or a save: 1-bit images as packed rows, the
// callbacks of a save and of a load, and the records they are handed. The
// callbacks record every argument they receive, so tests can check them.
//
// One host of each kind is active at a time (the callbacks find it through a
// static pointer), which is all a single-threaded test needs.
#pragma once

#include <qx/filter.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kvbtest {

using Bytes = std::vector<uint8_t>;

// Cases of a table print as their names. A test file whose cases live in an
// unnamed namespace brings this in there (using kvbtest::PrintTo), where
// GoogleTest's lookup finds it.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The sizes of the two header forms, as the format defines them: the tests
// state them here rather than take them from the code under test.
constexpr uint32_t kShortHeader = 28;
constexpr uint32_t kLongHeader = 44;

uint32_t bytesPerRow(uint32_t width);

// A bi-level image as packed rows, most significant bit first, the bits past
// the width 0.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Bytes> rows;

    bool pixel(uint32_t x, uint32_t y) const { return (rows[y][x / 8] >> (7 - x % 8)) & 1; }
};

using PixelRule = std::function<bool(uint32_t x, uint32_t y)>;
Image makeImage(uint32_t width, uint32_t height, const PixelRule& rule);

// Independent random pixels, each 1 with probability perMille / 1000.
Image noiseImage(uint32_t width, uint32_t height, uint64_t seed, uint32_t perMille = 500);
// 1 0 1 0 ... in every row, shifted by one from row to row: the most runs a row holds.
Image alternatingImage(uint32_t width, uint32_t height);

// The packed row that a run-length row stands for; empty when the run row is
// malformed (an even number of lengths, or lengths that do not add up to width).
std::optional<Bytes> expandRunRow(const RunRow& runRow, uint32_t width);

// The colour block a prepare callback hands over: entry 0 at bytes 8 to 11,
// entry 1 at 12 to 15.
using ColourBlock = std::array<uint8_t, 16>;
ColourBlock colourBlockOf(std::array<uint8_t, 4> colour0, std::array<uint8_t, 4> colour1);

// Header values of a save, as a host sets them on its bitmap.
struct SaveShape {
    uint32_t xResolution = 300;
    uint32_t yResolution = 200;
    uint32_t rowOrder = 1;
    ColourBlock colours = colourBlockOf({0x10, 0x11, 0x12, 0x00}, {0x20, 0x21, 0x22, 0x00});
};

// ---- Saving ----------------------------------------------------------------

struct PrepareCall {
    FilterBitmap* bitmap;
    uint64_t* saveContext;
    uint32_t bitsPerPixel;
    uint32_t* flags;
    uint32_t flagsValue;
    uint8_t** rowBuffer;
    uint32_t one;
    uint64_t userData, userData2;
    uint8_t** colourBlock;
    size_t stamp;
};

struct SaveRowCall {
    FilterBitmap* bitmap;
    uint64_t saveContext;
    uint8_t* rowBuffer;
    uint32_t index, one, flags;
    uint64_t userData, userData2;
    uint8_t* colourBlock;
    size_t stamp;
};

struct FinishCall {
    FilterBitmap* bitmap;
    uint64_t* saveContext;
    uint32_t* flags;
    uint8_t** rowBuffer;
    uint8_t** colourBlock;
    uint64_t saveContextValue;
    uint8_t* rowBufferValue;
    uint8_t* colourBlockValue;
    size_t stamp;
};

// A host saving an image through the three callbacks of a save request.
class SaveHost {
public:
    SaveHost(const Image& image, std::string fileName, SaveShape shape = {});
    ~SaveHost();
    SaveHost(const SaveHost&) = delete;
    SaveHost& operator=(const SaveHost&) = delete;

    SaveRequest request{};
    FilterBitmap bitmap{};
    ColourBlock colourBlock{};
    Bytes rowBuffer;
    uint64_t contextToHand = 0xC0C0C0C0'00000001;  // stored through the prepare's second argument

    int32_t prepareResult = 1;
    std::optional<std::pair<uint32_t, int32_t>> rowResult;  // row index, result other than 1
    int32_t finishResult = 1;
    bool garbagePadding = false;                           // fill the bits past the width with 1s
    std::function<void(SaveHost&)> onPrepare;              // runs inside the prepare callback
    std::function<void(SaveHost&, uint32_t index)> onRow;  // runs inside each row callback
    std::function<size_t()> stampClock;                    // stamps every recorded call

    std::vector<PrepareCall> prepares;
    std::vector<SaveRowCall> rows;
    std::vector<FinishCall> finishes;

    const Image& image() const { return *image_; }

private:
    friend struct SaveCallbacks;
    const Image* image_;
    std::string fileName_;
};

// ---- Loading ---------------------------------------------------------------

struct LoadRowCall {
    FilterFileInfo* fileInfo;
    FilterBitmap* bitmap;
    RunRow* runRow;
    uint32_t flags, index, one;
    uint64_t userData;
    size_t stamp;
};

// A host loading a file: sized bitmap, the record the info query filled, and
// a row callback that expands every run row it receives.
class LoadHost {
public:
    LoadHost(std::string fileName, uint32_t width, uint32_t height, uint32_t readBufferSize = 4096);
    ~LoadHost();
    LoadHost(const LoadHost&) = delete;
    LoadHost& operator=(const LoadHost&) = delete;

    LoadRequest request{};
    FilterBitmap bitmap{};
    FilterFileInfo fileInfo{};

    std::optional<std::pair<uint32_t, int32_t>> rowResult;  // row index, result other than 1
    std::function<void(LoadHost&, uint32_t index)> onRow;   // runs inside each row callback
    std::function<size_t()> stampClock;

    std::vector<LoadRowCall> calls;
    std::vector<Bytes> rows;  // expanded; a malformed run row leaves an empty row
    bool malformedRunRow = false;

private:
    friend struct LoadCallbacks;
    std::string fileName_;
};

}  // namespace kvbtest
