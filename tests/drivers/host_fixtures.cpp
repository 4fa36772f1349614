// SPDX-License-Identifier: Apache-2.0
#include "host_fixtures.h"

#include <algorithm>
#include <cstring>

namespace kvbtest {
namespace {

// Builds 1-bit test images and plays the host's side of a save and of a load. Constructing a
// SaveHost or LoadHost fills its request and bitmap and makes it the active host of its kind. The
// static callbacks then find it through activeSave or activeLoad, record their arguments, run the
// test's hook and only after that choose the result to return. A later host of the same kind takes
// the pointer over, and a destructor clears it only while it still names that host.
uint64_t splitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Leftmost pixel in the highest bit: x = 10 gives byte 1 and mask 0x80 >> 2 = 0x20. It can set
// bits but not clear them, so a row must start out zeroed.
void setPixel(Bytes& row, uint32_t x) {
    row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
}

SaveHost* activeSave = nullptr;
LoadHost* activeLoad = nullptr;

size_t stampOf(const std::function<size_t()>& clock) {
    return clock ? clock() : 0;
}

}  // namespace

uint32_t bytesPerRow(uint32_t width) {
    // Widening before the addition keeps large widths from wrapping: 0xFFFFFFFF gives 0x20000000.
    // A width of 12 gives 2, a width of 0 gives 0.
    return static_cast<uint32_t>((uint64_t{width} + 7) / 8);
}

Image makeImage(uint32_t width, uint32_t height, const PixelRule& rule) {
    Image image{width, height, {}};
    image.rows.assign(height, Bytes(bytesPerRow(width), 0));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (rule(x, y)) setPixel(image.rows[y], x);
    return image;
}

Image noiseImage(uint32_t width, uint32_t height, uint64_t seed, uint32_t perMille) {
    uint64_t state = seed;
    // One draw per pixel, and makeImage asks row by row from the left, so the same arguments give
    // the same image each time.
    return makeImage(width, height,
                     [&](uint32_t, uint32_t) { return splitMix(state) % 1000 < perMille; });
}

Image alternatingImage(uint32_t width, uint32_t height) {
    return makeImage(width, height, [](uint32_t x, uint32_t y) { return (x + y) % 2 == 0; });
}

std::optional<Bytes> expandRunRow(const RunRow& runRow, uint32_t width) {
    // The lengths alternate between 0 runs and 1 runs and both begin and end with a 0 run, which
    // may be empty. That makes the count odd; a count of 0 is refused here too.
    if (runRow.runCount % 2 == 0) return std::nullopt;
    Bytes row(bytesPerRow(width), 0);
    uint64_t x = 0;
    for (uint32_t i = 0; i < runRow.runCount; ++i) {
        const uint16_t length = runRow.runLengths[i];
        // Checked before any pixel is set, so setPixel stays inside the row. For width 12 the
        // lengths 3, 4, 5 set pixels 3 to 6 and end at x = 12.
        if (x + length > width) return std::nullopt;
        if (i % 2 == 1)
            for (uint64_t end = x + length; x < end; ++x) setPixel(row, static_cast<uint32_t>(x));
        else
            x += length;
    }
    if (x != width) return std::nullopt;
    return row;
}

ColourBlock colourBlockOf(std::array<uint8_t, 4> colour0, std::array<uint8_t, 4> colour1) {
    ColourBlock block{};
    for (size_t i = 0; i < 8; ++i)
        block[i] = static_cast<uint8_t>(0xB0 + i);  // bytes the driver ignores
    std::copy(colour0.begin(), colour0.end(), block.begin() + 8);
    std::copy(colour1.begin(), colour1.end(), block.begin() + 12);
    return block;
}

// ---- Saving ----------------------------------------------------------------

struct SaveCallbacks {
    static int32_t prepare(FilterBitmap* bitmap, uint64_t* saveContext, uint32_t bitsPerPixel,
                           uint32_t* flags, uint8_t** rowBuffer, uint32_t one, uint64_t userData,
                           uint64_t userData2, uint8_t** colourBlock) {
        SaveHost& host = *activeSave;
        // The flags are stored by value beside their pointer, as the pointer alone would later
        // show whatever it holds by then.
        host.prepares.push_back({bitmap, saveContext, bitsPerPixel, flags, *flags, rowBuffer, one,
                                 userData, userData2, colourBlock, stampOf(host.stampClock)});
        // The hook comes before the result and the buffers are read, so it can still change them
        // for this very call.
        if (host.onPrepare) host.onPrepare(host);
        if (host.prepareResult != 1) return host.prepareResult;
        *saveContext = host.contextToHand;
        *rowBuffer = host.rowBuffer.data();
        *colourBlock = host.colourBlock.data();
        return 1;
    }

    static int32_t row(FilterBitmap* bitmap, uint64_t saveContext, uint8_t* rowBuffer,
                       uint32_t index, uint32_t one, uint32_t flags, uint64_t userData,
                       uint64_t userData2, uint8_t* colourBlock) {
        SaveHost& host = *activeSave;
        host.rows.push_back({bitmap, saveContext, rowBuffer, index, one, flags, userData, userData2,
                             colourBlock, stampOf(host.stampClock)});
        if (host.onRow) host.onRow(host, index);
        // A chosen result returns before the copy, so the row buffer keeps its earlier contents.
        if (host.rowResult && host.rowResult->first == index) return host.rowResult->second;
        const Image& image = host.image();
        if (index < image.height && !image.rows[index].empty()) {
            std::memcpy(host.rowBuffer.data(), image.rows[index].data(), image.rows[index].size());
            // Width 12 leaves 4 padding bits in the last byte, and 0xFF >> 4 = 0x0F fills just
            // those. A multiple of 8 has none and must be left out, as a shift by 0 would
            // overwrite eight pixels.
            if (host.garbagePadding && image.width % 8 != 0)
                host.rowBuffer[image.rows[index].size() - 1] |=
                    static_cast<uint8_t>(0xFF >> (image.width % 8));
        }
        return 1;
    }

    static int32_t finish(FilterBitmap* bitmap, uint64_t* saveContext, uint32_t* flags,
                          uint8_t** rowBuffer, uint8_t** colourBlock) {
        SaveHost& host = *activeSave;
        host.finishes.push_back({bitmap, saveContext, flags, rowBuffer, colourBlock, *saveContext,
                                 *rowBuffer, *colourBlock, stampOf(host.stampClock)});
        return host.finishResult;
    }
};

SaveHost::SaveHost(const Image& image, std::string fileName, SaveShape shape)
    : image_(&image), fileName_(std::move(fileName)) {
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.xResolution = shape.xResolution;
    bitmap.yResolution = shape.yResolution;
    bitmap.rowOrder = shape.rowOrder;
    colourBlock = shape.colours;
    // At least one byte, so that an image of width 0 still has a buffer to point to.
    rowBuffer.assign(std::max<uint32_t>(bytesPerRow(image.width), 1), 0);
    // Points into the host's own string, so the request is usable only while the host lives. The
    // image is borrowed as well and must outlive the host.
    request.fileName = fileName_.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = 1;
    request.flags = 0x99;
    request.userData = 0x1122334455667788ull;
    request.userData2 = 0x8877665544332211ull;
    request.prepareCallback = SaveCallbacks::prepare;
    request.finishCallback = SaveCallbacks::finish;
    request.rowCallback = SaveCallbacks::row;
    activeSave = this;
}

SaveHost::~SaveHost() {
    if (activeSave == this) activeSave = nullptr;
}

// ---- Loading ---------------------------------------------------------------

struct LoadCallbacks {
    static int32_t row(FilterFileInfo* fileInfo, FilterBitmap* bitmap, RunRow* runRow,
                       uint32_t flags, uint32_t index, uint32_t one, uint64_t userData) {
        LoadHost& host = *activeLoad;
        host.calls.push_back(
            {fileInfo, bitmap, runRow, flags, index, one, userData, stampOf(host.stampClock)});
        // Expanded during the call and kept as a copy, so a run-row buffer that is reused for the
        // next row cannot alter this one.
        std::optional<Bytes> row = runRow ? expandRunRow(*runRow, bitmap->width) : std::nullopt;
        if (!row) host.malformedRunRow = true;
        // Pushed even when malformed, which keeps rows[i] paired with calls[i].
        host.rows.push_back(row.value_or(Bytes{}));
        if (host.onRow) host.onRow(host, index);
        if (host.rowResult && host.rowResult->first == index) return host.rowResult->second;
        return 1;
    }
};

LoadHost::LoadHost(std::string fileName, uint32_t width, uint32_t height, uint32_t readBufferSize)
    : fileName_(std::move(fileName)) {
    bitmap.width = width;
    bitmap.height = height;
    bitmap.paletteParam = 0x5A;
    fileInfo.width = width;
    fileInfo.height = height;
    fileInfo.bitsPerPixel = 1;
    fileInfo.rowOrder = 1;
    fileInfo.xResolution = 300;
    fileInfo.yResolution = 200;
    request.fileName = fileName_.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = LoadCallbacks::row;
    request.userData = 0x0102030405060708ull;
    request.readBufferSize = readBufferSize;
    request.fileInfo = &fileInfo;
    activeLoad = this;
}

LoadHost::~LoadHost() {
    if (activeLoad == this) activeLoad = nullptr;
}

}  // namespace kvbtest
