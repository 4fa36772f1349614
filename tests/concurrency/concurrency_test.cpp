// SPDX-License-Identifier: Apache-2.0
// Loads and saves of different files on many threads at once must give
// exactly what the same calls give one after another: the same file bytes
// from every save, the same rows, colours, resolutions and row order from
// every load, with every callback on the thread that made the call.
//
// The module is reached as a host reaches it: kvb.so opened with dlopen, its
// kernel services resolved against the stand-in kernel libQxkrnx.so over real
// files. The test kernel is not used here: it is one global state for the
// whole process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qx/filter.h>
#include <qx/kernel.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Saves and loads a set of generated images in sequence to get a baseline, then repeats the same
// calls in several rounds with all threads released together, and compares. save and load each
// play the host for one call: they build the request on their own stack, pass its address as user
// data, and collect what the callbacks see in a Saved or Loaded. Threads share only the constant
// images, the module and the sequence files, which they just read; results go to separate slots.
// The sequential pass must come first, because its files are the input of the concurrent loads.
constexpr int kRounds = 3;

struct Module {
    FltInfoEntry info = nullptr;
    FltLoadEntry load = nullptr;
    FltSaveEntry save = nullptr;
};

const Module& module() {
    // Initialised once, on the first call, which SetUp makes before any thread starts. The handle
    // is never closed, so the entry points stay valid until the process ends.
    static const Module loaded = [] {
        Module m;
        // RTLD_NOW makes an unresolved kernel service fail here instead of in the middle of a
        // call. On failure the three pointers stay null, and SetUp reports it.
        void* handle = dlopen(KVB_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return m;
        m.info = reinterpret_cast<FltInfoEntry>(dlsym(handle, "fltInfo"));
        m.load = reinterpret_cast<FltLoadEntry>(dlsym(handle, "fltLoad"));
        m.save = reinterpret_cast<FltSaveEntry>(dlsym(handle, "fltSave"));
        return m;
    }();
    return loaded;
}

// ---- Images ----------------------------------------------------------------

struct Image {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    // Overwritten by imageOf: 1 for even widths, 4 for odd ones, so both values are in use at the
    // same time.
    uint32_t rowOrder = 1;
    uint32_t readBufferSize = 32768;  // of its load
    std::vector<uint8_t> rows;        // height * bytesPerRow

    // Widened before the addition so that a width near the 32-bit limit cannot wrap. Width 65
    // gives 9 bytes, width 0 gives none.
    uint64_t bytesPerRow() const { return (static_cast<uint64_t>(width) + 7) / 8; }
};

uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator are poor: multiplier and increment are both odd, so the
    // lowest bit just alternates. Without the shift, dense-noise, which tests % 2, would be a
    // regular pattern.
    return state >> 8;
}

// Asks isSet once for each pixel, row by row and left to right. Predicates that draw random
// numbers depend on that order to give the same image in every run.
template <typename Pixel>
Image imageOf(std::string name, uint32_t width, uint32_t height, uint32_t readBufferSize,
              Pixel isSet) {
    Image image{std::move(name), width, height, 1, readBufferSize, {}};
    image.rowOrder = width % 2 == 0 ? 1 : 4;
    image.rows.assign(image.bytesPerRow() * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.rows.data() + y * image.bytesPerRow();
        for (uint32_t x = 0; x < width; ++x) {
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Unused bits after
            // the last pixel stay 0.
            if (isSet(x, y)) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
        }
    }
    return image;
}

// Ten images that take different roads through the codec: fax-like noise,
// every kind of row change, runs above 65535 (long header), rows of 20001
// runs (change lists beyond 32768 entries), more than 65535 rows, and images
// without pixels or without rows.
std::vector<Image> images() {
    // Shared by the three images with noise, so moving or adding one that draws from it changes
    // the pixels of those after it.
    uint32_t state = 2024;
    std::vector<Image> all;
    all.push_back(imageOf("sparse-noise", 1728, 120, 32768,
                          [&](uint32_t, uint32_t) { return nextRandom(state) % 12 == 0; }));
    // Rows cycle through all 0, all 1, stripes of three, the same stripes moved one pixel left,
    // mostly 0 and mostly 1. Width 65 leaves a single pixel in the last byte.
    all.push_back(imageOf("row-kinds", 65, 300, 7, [&](uint32_t x, uint32_t y) {
        switch (y % 6) {
            case 0: return false;
            case 1: return true;
            case 2: return x % 6 < 3;
            case 3: return (x + 1) % 6 < 3;
            case 4: return nextRandom(state) % 10 < 1;
            default: return nextRandom(state) % 10 < 9;
        }
    }));
    // Rows 1 and 4 hold one run of 65536 + y pixels starting at 5, so 65537 and 65540; the other
    // rows have short pairs 1001 apart.
    all.push_back(imageOf("long-runs", 70000, 6, 4096, [](uint32_t x, uint32_t y) {
        return y % 3 == 1 ? x >= 5 && x < 5 + 65536 + y : x % 1001 < 2;
    }));
    // Every pixel differs from its left neighbour and from the one above it.
    all.push_back(
        imageOf("busy", 40001, 4, 65536, [](uint32_t x, uint32_t y) { return (x + y) % 2 == 0; }));
    // One pixel of three is set, and it moves every seven rows. The read buffer of 1 is the
    // smallest in the set.
    all.push_back(
        imageOf("tall", 3, 66000, 1, [](uint32_t x, uint32_t y) { return (x + y / 7) % 3 == 0; }));
    all.push_back(imageOf("column", 1, 500, 3, [](uint32_t, uint32_t y) { return y % 5 < 2; }));
    // There is no row data at all, yet the load still has to deliver four rows.
    all.push_back(imageOf("no-pixels", 0, 4, 64, [](uint32_t, uint32_t) { return false; }));
    all.push_back(imageOf("no-rows", 300, 0, 64, [](uint32_t, uint32_t) { return false; }));
    all.push_back(imageOf("stripes", 2625, 64, 1000,
                          [](uint32_t x, uint32_t y) { return (x / (1 + y % 9)) % 2 == 1; }));
    all.push_back(imageOf("dense-noise", 513, 200, 2,
                          [&](uint32_t, uint32_t) { return nextRandom(state) % 2 == 0; }));
    return all;
}

// ---- Host of a save ----------------------------------------------------------

struct SaveHost {
    FilterBitmap bitmap{};  // first member: the finish callback finds the host through it
    const Image* image = nullptr;
    std::vector<uint8_t> rowBuffer;
    uint8_t colourBlock[16] = {0,    0,    0,    0,    0,    0,    0,    0,
                               0xFF, 0xFE, 0xFD, 0x11, 0x01, 0x02, 0x03, 0x22};
    std::thread::id caller;
    // Combined with &= in every callback, so a single call on a foreign thread leaves it false for
    // good.
    bool callbacksOnCaller = true;
    int finishCalls = 0;
};

SaveHost& saveHostOf(uint64_t userData) {
    return *reinterpret_cast<SaveHost*>(static_cast<uintptr_t>(userData));
}

// Hands out buffers that belong to the SaveHost, which lives on the stack of save and so outlasts
// the call.
int32_t prepareSave(FilterBitmap*, uint64_t*, uint32_t, uint32_t*, uint8_t** rowBuffer, uint32_t,
                    uint64_t userData, uint64_t, uint8_t** colourBlock) {
    SaveHost& host = saveHostOf(userData);
    host.callbacksOnCaller &= std::this_thread::get_id() == host.caller;
    *rowBuffer = host.rowBuffer.data();
    *colourBlock = host.colourBlock;
    return 1;
}

int32_t saveRow(FilterBitmap*, uint64_t, uint8_t* rowBuffer, uint32_t rowIndex, uint32_t, uint32_t,
                uint64_t userData, uint64_t, uint8_t*) {
    SaveHost& host = saveHostOf(userData);
    host.callbacksOnCaller &= std::this_thread::get_id() == host.caller;
    const uint64_t n = host.image->bytesPerRow();
    // With width 0 the source vector is empty and its data() may be null, which memcpy does not
    // allow even for zero bytes.
    if (n != 0) std::memcpy(rowBuffer, host.image->rows.data() + rowIndex * n, n);
    return 1;
}

int32_t finishSave(FilterBitmap* bitmap, uint64_t*, uint32_t*, uint8_t**, uint8_t**) {
    // This callback gets no user data, so the host is recovered from the bitmap's address.
    SaveHost& host = *reinterpret_cast<SaveHost*>(bitmap);
    host.callbacksOnCaller &= std::this_thread::get_id() == host.caller;
    ++host.finishCalls;
    return 1;
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// The defaults describe a failed save, so a slot that no thread filled cannot pass the checks.
struct Saved {
    int32_t result = 0;
    bool callbacksOnCaller = false;
    int finishCalls = 0;
    std::vector<uint8_t> bytes;
};

Saved save(const Image& image, const fs::path& file) {
    SaveHost host;
    host.image = &image;
    // The extra byte gives the buffer a real address even when the width is 0.
    host.rowBuffer.assign(image.bytesPerRow() + 1, 0);
    host.caller = std::this_thread::get_id();
    host.bitmap.width = image.width;
    host.bitmap.height = image.height;
    host.bitmap.rowOrder = image.rowOrder;
    // Varies with the width and differs from the vertical value, so swapped or mixed-up
    // resolutions can show: width 1728 gives 306, width 65 gives 302.
    host.bitmap.xResolution = 300 + image.width % 7;
    host.bitmap.yResolution = 200;
    const std::string name = file.string();
    SaveRequest request;
    // Every field not set below is handed over as zero or null.
    std::memset(&request, 0, sizeof request);
    request.fileName = name.c_str();
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = 1;
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.prepareCallback = prepareSave;
    request.finishCallback = finishSave;
    request.rowCallback = saveRow;
    Saved saved;
    saved.result = module().save(&request, nullptr, nullptr, 0);
    saved.callbacksOnCaller = host.callbacksOnCaller;
    saved.finishCalls = host.finishCalls;
    saved.bytes = bytesOf(file);
    return saved;
}

// ---- Host of a load ----------------------------------------------------------

struct Loaded {
    // -100 remains when the file cannot be opened; the sequential pass then fails, because it
    // demands a result of 1.
    int32_t info = -100;
    int32_t result = -100;
    bool callbacksOnCaller = true;
    std::vector<std::vector<uint16_t>> rows;
    std::array<uint8_t, 8> colourTable{};
    uint32_t xResolution = 0, yResolution = 0, rowOrder = 0;
    std::thread::id caller;

    // caller and callbacksOnCaller are left out: the thread necessarily differs between the two
    // passes, and the flag is checked on its own.
    bool operator==(const Loaded& other) const {
        return info == other.info && result == other.result && rows == other.rows &&
               colourTable == other.colourTable && xResolution == other.xResolution &&
               yResolution == other.yResolution && rowOrder == other.rowOrder;
    }
};

int32_t loadRow(FilterFileInfo*, FilterBitmap*, RunRow* runRow, uint32_t, uint32_t, uint32_t,
                uint64_t userData) {
    Loaded& loaded = *reinterpret_cast<Loaded*>(static_cast<uintptr_t>(userData));
    loaded.callbacksOnCaller &= std::this_thread::get_id() == loaded.caller;
    // Copies the run lengths, as the row belongs to the module. Appending in call order makes the
    // order of delivery part of the comparison.
    loaded.rows.emplace_back(runRow->runLengths, runRow->runLengths + runRow->runCount);
    return 1;
}

// The host's road: identify the file on a handle of its own, then load it.
Loaded load(const fs::path& file, uint32_t readBufferSize) {
    Loaded loaded;
    loaded.caller = std::this_thread::get_id();
    const std::string name = file.string();
    FilterFileInfo info;
    std::memset(&info, 0, sizeof info);
    const int64_t handle = krnFileOpen(name.c_str(), krnOpenReadOnly, krnPermissionRead, 0);
    if (handle == -1) return loaded;
    InfoRequest infoRequest;
    std::memset(&infoRequest, 0, sizeof infoRequest);
    infoRequest.file = handle;
    infoRequest.fileInfo = &info;
    loaded.info = module().info(&infoRequest);
    // The handle serves only the identification; the load below is given the file by name.
    krnFileClose(handle);

    FilterBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    // The size comes from the identified file, not from the Image, so a load depends on nothing
    // but the file and its read buffer size.
    bitmap.width = info.width;
    bitmap.height = info.height;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = loadRow;
    request.userData = reinterpret_cast<uintptr_t>(&loaded);
    request.readBufferSize = readBufferSize;
    request.fileInfo = &info;
    loaded.result = module().load(&request, nullptr, nullptr, 0);
    // Copied out because the bitmap is local. The length is that of the bitmap's table, so the
    // array in Loaded must not be smaller.
    std::memcpy(loaded.colourTable.data(), bitmap.colourTable, sizeof bitmap.colourTable);
    loaded.xResolution = bitmap.xResolution;
    loaded.yResolution = bitmap.yResolution;
    loaded.rowOrder = bitmap.rowOrder;
    return loaded;
}

// ---- The test ----------------------------------------------------------------

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(module().save, nullptr) << "cannot load " << KVB_MODULE_PATH << ": " << dlerror();
        ASSERT_NE(module().load, nullptr);
        ASSERT_NE(module().info, nullptr);
        // The process id keeps test processes running side by side apart; the removal that follows
        // clears anything left under the same id.
        dir_ = fs::temp_directory_path() / ("kvb-concurrency-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& kind, size_t i) const {
        return dir_ / (kind + "-" + std::to_string(i) + ".kvb");
    }

    fs::path dir_;
};

TEST_F(Concurrency, LoadsAndSavesOnManyThreadsGiveTheBytesAndRowsOfTheSameCallsInSequence) {
    const std::vector<Image> all = images();
    const size_t n = all.size();
    ASSERT_GE(n, 8u);

    // One after another: every image saved, then every file loaded.
    std::vector<Saved> savedInSequence;
    std::vector<Loaded> loadedInSequence;
    for (size_t i = 0; i < n; ++i) savedInSequence.push_back(save(all[i], file("sequence", i)));
    for (size_t i = 0; i < n; ++i)
        loadedInSequence.push_back(load(file("sequence", i), all[i].readBufferSize));
    for (size_t i = 0; i < n; ++i) {
        // A failed baseline would make every later comparison meaningless, so these checks end the
        // test.
        ASSERT_EQ(savedInSequence[i].result, 1) << all[i].name;
        ASSERT_EQ(loadedInSequence[i].result, 1) << all[i].name;
        ASSERT_EQ(loadedInSequence[i].rows.size(), all[i].height) << all[i].name;
    }

    // All at once: each image saved to a file of its own while each file of
    // the sequence is loaded, every call on a thread of its own.
    for (int round = 0; round < kRounds; ++round) {
        // Sized before any thread starts: each thread assigns its own element and the vectors
        // never grow, so no lock is needed.
        std::vector<Saved> saved(n);
        std::vector<Loaded> loaded(n);
        // Holds every thread until the last has arrived, so that the calls overlap. The count must
        // equal the threads started, 20 for ten images; with fewer threads they would all wait
        // forever.
        std::latch start(static_cast<std::ptrdiff_t>(2 * n));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n; ++i) {
            // i is captured by value because the loop changes it. The rest is captured by
            // reference and stays alive until the join at the end of the round.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                saved[i] = save(all[i], file("round" + std::to_string(round), i));
            });
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                loaded[i] = load(file("sequence", i), all[i].readBufferSize);
            });
        }
        // Results may be read only after this; all expectations therefore run on the test's own
        // thread.
        for (std::thread& t : threads) t.join();

        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", image " + all[i].name);
            EXPECT_EQ(saved[i].result, savedInSequence[i].result);
            EXPECT_EQ(saved[i].finishCalls, 1);
            EXPECT_TRUE(saved[i].callbacksOnCaller);
            // EXPECT_TRUE on the comparison avoids printing whole files when they differ.
            EXPECT_TRUE(saved[i].bytes == savedInSequence[i].bytes)
                << "the file differs from the one saved alone";
            EXPECT_TRUE(loaded[i].callbacksOnCaller);
            EXPECT_TRUE(loaded[i] == loadedInSequence[i])
                << "the load differs from the one made alone";
        }
    }
}

}  // namespace
