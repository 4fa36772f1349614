// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets: small valid files made by the
// encoder (through fltSave and the test kernel), with the host's side of a
// load appended for the load target, and bitmap descriptions for the round
// trip. Run it as `fuzz_make_seeds fuzz/corpus` and commit what it writes;
// it writes the same bytes every time.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "kvb.h"
#include "test_kernel.h"

namespace {

namespace fs = std::filesystem;

// Pixels lie packed, eight to a byte with the leftmost in the top bit, and the name becomes the
// stem of the seed's file names.
struct SeedImage {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> rows;  // height * bytesPerRow
};

// Rounds up to whole bytes, so 65 pixels take 9 and a width of 0 takes none. Widening before the
// addition keeps the + 7 from wrapping at 32 bits.
uint64_t bytesPerRow(uint32_t width) {
    return (static_cast<uint64_t>(width) + 7) / 8;
}

// Can only turn bits on, so the rows must start zeroed. Pixel x = 10 lands in byte 1 with mask
// 0x80 >> 2 = 0x20.
void setPixel(SeedImage& image, uint32_t x, uint32_t y) {
    uint8_t& byte = image.rows[y * bytesPerRow(image.width) + x / 8];
    byte = static_cast<uint8_t>(byte | (0x80 >> (x % 8)));
}

// A fixed pseudo-random sequence, so the seeds never change.
uint32_t nextRandom(uint32_t& state) {
    // Unsigned wraparound gives the modulus of 2^32. The low eight bits are dropped because they
    // repeat after short periods; the lowest one merely alternates.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Asks isSet exactly once per pixel, row by row from the left. Predicates that draw random numbers
// depend on that order for repeatable bytes.
template <typename Pixel>
SeedImage imageOf(const char* name, uint32_t width, uint32_t height, Pixel isSet) {
    SeedImage image{name, width, height, std::vector<uint8_t>(bytesPerRow(width) * height)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            if (isSet(x, y)) setPixel(image, x, y);
        }
    }
    return image;
}

// The noise and mixed images draw from one shared state, so a new random image placed before
// either changes its pixels. Position in the list also selects each seed's form and buffer size in
// writeLoadAndInfoSeeds.
std::vector<SeedImage> seedImages() {
    uint32_t state = 12345;
    std::vector<SeedImage> images;
    images.push_back(imageOf("noise-12x2", 12, 2,
                             [&](uint32_t, uint32_t) { return nextRandom(state) % 3 == 0; }));
    images.push_back(imageOf("strokes-20x3", 20, 3, [](uint32_t x, uint32_t y) {
        return (y == 0 && (x == 1 || x == 2 || (x >= 5 && x <= 7))) ||
               (y >= 1 && x >= 1 && x <= 14 - y);
    }));
    images.push_back(imageOf("mixed-65x40", 65, 40, [&](uint32_t x, uint32_t y) {
        switch (y % 5) {
            case 0: return false;
            case 1: return true;
            case 2: return x % 6 < 3;
            // The pattern of the row above moved one pixel left: that row sets columns 0 to 2 of
            // every six, this one 5, 0 and 1.
            case 3: return (x + 1) % 6 < 3;
            default: return nextRandom(state) % 10 == 0;
        }
    }));
    images.push_back(imageOf("column-1x5", 1, 5, [](uint32_t, uint32_t y) { return y % 2 == 1; }));
    images.push_back(imageOf("empty-0x3", 0, 3, [](uint32_t, uint32_t) { return false; }));
    images.push_back(imageOf("rowless-7x0", 7, 0, [](uint32_t, uint32_t) { return false; }));
    // Both edges drift from row to row, the left by +1 and the right by -3: row 0 sets 10 to 289,
    // row 3 sets 13 to 280.
    images.push_back(imageOf("runs-300x4", 300, 4, [](uint32_t x, uint32_t y) {
        return x >= 10 + y && x < 290 - 3 * y;
    }));
    // The most runs a row can have. Pixel 0 is set, so an empty 0-run leads the 40001 single-pixel
    // runs, and a closing empty run makes the count odd: 40003, exactly the width + 2 that
    // checkRunRowShape allows.
    images.push_back(
        imageOf("alternating-40001x2", 40001, 2, [](uint32_t x, uint32_t) { return x % 2 == 0; }));
    // The middle row's run of 65536 pixels is one more than a 16-bit length holds, so its
    // run-length row must be split.
    images.push_back(imageOf("long-run-70000x3", 70000, 3, [](uint32_t x, uint32_t y) {
        return y == 1 ? x >= 10 && x < 10 + 65536 : x % 997 < 3;
    }));
    return images;
}

// Each image is saved on a fresh kernel, and the bytes are copied out of the kernel's file only
// after finishRun has checked the save.
std::vector<uint8_t> saved(const SeedImage& image) {
    kvbfuzz::beginRun();
    kvbfuzz::SaveHost host;
    // The extra byte keeps the vector non-empty at width 0, when data() could otherwise be null.
    std::vector<uint8_t> rowBuffer(bytesPerRow(image.width) + 1);
    host.rowBuffer = rowBuffer.data();
    host.rows = &image.rows;
    host.bytesPerRow = bytesPerRow(image.width);
    host.bitmap.width = image.width;
    host.bitmap.height = image.height;
    host.bitmap.rowOrder = 1;
    host.bitmap.xResolution = 300;
    host.bitmap.yResolution = 300;
    const uint8_t colours[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    // Fills offsets 8 to 15 of the 16-byte block; the first half stays zero.
    std::memcpy(host.colourBlock + 8, colours, sizeof colours);
    SaveRequest request;
    // Must come before the assignments: every request field not set below stays zero.
    std::memset(&request, 0, sizeof request);
    request.fileName = kvbfuzz::kFileName;
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = 1;
    // The callbacks get only this integer, so host and the buffers it points to must outlive
    // fltSave.
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.prepareCallback = kvbfuzz::savePrepare;
    request.finishCallback = kvbfuzz::saveFinish;
    request.rowCallback = kvbfuzz::saveRow;
    kvbfuzz::require(fltSave(&request, nullptr, nullptr, 0) == kvbOk,
                     "a seed image failed to save");
    kvbfuzz::finishRun("fltSave");
    return *testkernel::fileBytes(kvbfuzz::kFileName);
}

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    std::printf("%s (%zu bytes)\n", path.string().c_str(), bytes.size());
}

// The load target's trailer (fuzz_load.cpp): width class and value, form,
// height, read-buffer size index; no action.
std::vector<uint8_t> loadTrailer(uint32_t width, uint32_t height, uint32_t form,
                                 uint32_t sizeIndex) {
    uint32_t widthClass = 0;
    uint32_t value = width;
    if (width > 4096) {
        widthClass = 2;
        // Width 40001 is stored as 7301, in bytes 0x85, 0x1C, 0x00. Widths from 4097 to 32699
        // would wrap below zero here, so seed images must stay out of that range.
        value = width - 32700;
    } else if (width > 64) {
        widthClass = 1;
    }
    // Shares its byte with sizeIndex, which must therefore stay below 0x80.
    const uint8_t tall = height > kvbMaxShortSize ? 0x80 : 0;
    return {static_cast<uint8_t>(widthClass | (form << 2)),
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(height),
            static_cast<uint8_t>(height >> 8),
            static_cast<uint8_t>(tall | sizeIndex),
            0,
            0};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void writeLoadAndInfoSeeds(const fs::path& root) {
    uint32_t sizeIndex = 0;
    for (const SeedImage& image : seedImages()) {
        const std::vector<uint8_t> file = saved(image);
        const std::string name = image.name;
        write(root / "info" / (name + ".kvb"), file);
        const uint32_t form =
            (sizeIndex % 3) + 1;  // short, long or long with extra, behind a made header
        // The stream seed drops the saved header, whose length follows from its magic, because its
        // trailer's form asks for a made one.
        const size_t headerSize = kvbfuzz::hasMagic(file, "QXRi") ? 44 : 28;
        const std::vector<uint8_t> stream(file.begin() + static_cast<std::ptrdiff_t>(headerSize),
                                          file.end());
        // Read-buffer sizes 1 to 7 of the target's table (0 is the size 0).
        write(root / "load" / (name + "-file"),
              concat(file, loadTrailer(image.width, image.height, 0, 1 + sizeIndex % 7)));
        // The shift by 3 gives the two load seeds of an image different buffer sizes: image 0 uses
        // 1 and 4, image 6 uses 7 and 3.
        write(
            root / "load" / (name + "-stream"),
            concat(stream, loadTrailer(image.width, image.height, form, 1 + (sizeIndex + 3) % 7)));
        ++sizeIndex;
    }
}

// Round-trip plans (fuzz_roundtrip.cpp): selector, width, height, read-buffer
// size, resolutions, colours, then the payload.
std::vector<uint8_t> plan(uint8_t selector, uint32_t width, uint32_t height, uint8_t sizeIndex,
                          std::vector<uint8_t> payload) {
    // A fixed 17 bytes precede the payload. The resolutions are 300 and 200, low byte first, and
    // differ, as do the colour bytes, so a swap would show.
    std::vector<uint8_t> bytes = {selector,
                                  static_cast<uint8_t>(width),
                                  static_cast<uint8_t>(width >> 8),
                                  static_cast<uint8_t>(width >> 16),
                                  static_cast<uint8_t>(height),
                                  static_cast<uint8_t>(height >> 8),
                                  sizeIndex,
                                  0x2C,
                                  0x01,
                                  0xC8,
                                  0x00,
                                  0x10,
                                  0x11,
                                  0x12,
                                  0x20,
                                  0x21,
                                  0x22};
    return concat(bytes, payload);
}

void writeRoundTripSeeds(const fs::path& root) {
    const fs::path dir = root / "roundtrip";
    // Fills: 0 raw, 1 runs, 2 edits, 3 mixed (bits 2-3); bit 4 tall; bits 5-6 row order.
    write(dir / "raw-12x2", plan(0x00, 12, 2, 0, {0xA5, 0x5A, 0xF0, 0x0F}));
    // The selector is 0x05. The file name gives the width as one more than the 299 stored, as it
    // does for the mixed seed with the same low bits.
    write(dir / "runs-300x8", plan(0x01 | (1 << 2), 299, 8, 3, {3, 40, 7, 0, 200, 1, 1, 1, 90}));
    write(dir / "edits-65x30",
          plan(0x00 | (2 << 2) | (1 << 5), 65, 30, 1, {0xFF, 0x00, 0x81, 3, 0, 7, 1, 64, 2, 9}));
    write(dir / "mixed-2625x6",
          plan(0x01 | (3 << 2) | (2 << 5), 2624, 6, 5, {0xC1, 0x10, 5, 0xD0, 0, 2, 0xAA}));
    write(dir / "alternating-40001x2", plan(0x02 | (1 << 2), 40001 - 32700, 2, 6, {1}));
    write(dir / "long-runs-65536x3",
          plan(0x03 | (1 << 2), 3, 3, 7, {10, 0xDF, 0xFF, 0, 0xFF, 0x20}));
    // Height has only 16 bits in a plan, so 65546 is stored as 10 with the tall bit standing for
    // the other 65536.
    write(dir / "tall-0x65546", plan(0x00 | (1 << 4), 0, 10, 2, {}));
    write(dir / "tall-3x65540",
          plan(0x00 | (2 << 2) | (1 << 4), 3, 4, 4, {0xA0, 2, 0x00, 1, 0x01, 0}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    writeLoadAndInfoSeeds(root);
    writeRoundTripSeeds(root);
    return 0;
}
