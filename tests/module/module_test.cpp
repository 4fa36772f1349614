// SPDX-License-Identifier: Apache-2.0
// The module suite: the filter as a host meets it (module_host.h), on Linux
// (kvb.so over libQxkrnx.so) and on Windows under Wine (kvb.dll over
// Qxkrnx.dll, built by windows/): round trips, the entries' answers to
// refused requests and failing callbacks, and the known-answer files.
#include <gtest/gtest.h>
#include <qx/filter.h>
#include <qx/kernel.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host_fixtures.h"
#include "module_host.h"

namespace kvbtest {
namespace {

namespace fs = std::filesystem;

using kvbtest::PrintTo;

// ---- Round trips -------------------------------------------------------------

struct Shape {
    // Becomes part of the test's name and of the file's name, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    uint32_t width, height;
    std::function<Image(uint32_t w, uint32_t h)> make;
    // Whether the saved file should start with "QXRi" instead of "QXRI". The table sets it where
    // the width or the height is above 65535.
    bool longHeader;
    // Handed to load(). The table also uses 1, 3 and 65536, so files are read through very small
    // and very large buffers.
    uint32_t readBufferSize = 4096;
};

// The third argument depends on the size alone, so a shape asks for the same image on every run: 7
// x 300 gives 7 * 7919 + 300 = 55733. Widening to 64 bits first keeps the product from wrapping.
Image noise(uint32_t w, uint32_t h) {
    return noiseImage(w, h, uint64_t{w} * 7919 + h);
}
Image sparse(uint32_t w, uint32_t h) {
    return noiseImage(w, h, w + h, 20);
}
Image dense(uint32_t w, uint32_t h) {
    return noiseImage(w, h, w ^ h, 980);
}
Image alternating(uint32_t w, uint32_t h) {
    return alternatingImage(w, h);
}
// Three set pixels, then three clear ones, moved left by one pixel every three rows, so the edges
// fall at varying places within a byte. Row 0 starts with pixels 0 to 2 set, row 3 with only 0 and
// 1.
Image stripes(uint32_t w, uint32_t h) {
    return makeImage(w, h, [](uint32_t x, uint32_t y) { return (x + y / 3) % 6 < 3; });
}
// Rows of 0 bits, of 1 bits, and runs longer than the 65535 a run row holds in one length.
Image longRuns(uint32_t w, uint32_t h) {
    return makeImage(w, h, [w](uint32_t x, uint32_t y) {
        switch (y % 4) {
            case 0: return false;
            case 1: return true;
            // 131071 is 2 x 65535 + 1, so this run doesn't fit even in two full lengths.
            case 2: return x >= 10 && x < 10 + 131071;
            // Single set pixels with long gaps. At a width of 200000 they are 0, 70001, 140002 and
            // 199999, and the first two gaps are 70000 clear pixels each.
            default: return x % 70001 == 0 || x + 1 == w;
        }
    });
}

class ModuleRoundTrip : public ModuleTest, public ::testing::WithParamInterface<Shape> {};

// Saves through the module, checks the signature in the raw file, then loads the file the way a
// host does and compares rows, size, resolution and colours.
TEST_P(ModuleRoundTrip, LoadsBackEveryRowOfWhatItSaved) {
    const Shape& s = GetParam();
    const Image image = s.make(s.width, s.height);
    const std::string path = folder_.file(std::string(s.name) + ".kvb");
    SaveShape shape;
    // The two resolutions differ so that swapping them would be noticed.
    shape.xResolution = 400;
    shape.yResolution = 100;
    shape.colours = colourBlockOf({1, 2, 3, 4}, {5, 6, 7, 8});
    ASSERT_EQ(save(image, path, shape), 1);

    const Bytes file = readFile(path);
    // Guards the four-byte slice below: readFile returns no bytes for a file it can't open.
    ASSERT_GE(file.size(), kShortHeader);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), s.longHeader ? "QXRi" : "QXRI");

    const Loaded loaded = load(path, s.readBufferSize);
    ASSERT_EQ(loaded.infoResult, 1);
    EXPECT_EQ(loaded.info.width, s.width);
    EXPECT_EQ(loaded.info.height, s.height);
    EXPECT_EQ(loaded.info.bitsPerPixel, 1u);
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_FALSE(loaded.malformedRunRow);
    EXPECT_TRUE(loaded.rows == image.rows) << "rows differ";
    EXPECT_EQ(loaded.bitmap.xResolution, 400u);
    EXPECT_EQ(loaded.bitmap.yResolution, 100u);
    // The fourth byte of each colour doesn't survive: 4 and 8 went in, and both come back as 0.
    EXPECT_EQ(Bytes(loaded.bitmap.colourTable, loaded.bitmap.colourTable + 8),
              (Bytes{1, 2, 3, 0, 5, 6, 7, 0}));
}

// Many sizes sit on a boundary: widths 7, 8 and 9 around a whole byte, 65535 and 65536 around the
// short header's limit, and no columns or no rows at all. A height of 70000 needs the long header
// even at a width of 3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ModuleRoundTrip,
    ::testing::Values(
        Shape{"OnePixel", 1, 1, noise, false}, Shape{"NarrowAndTall", 7, 300, noise, false, 1},
        Shape{"OneByteWide", 8, 8, alternating, false}, Shape{"OnePastAByte", 9, 5, noise, false},
        Shape{"Sparse", 61, 40, sparse, false}, Shape{"Dense", 64, 100, dense, false, 3},
        Shape{"Stripes", 100, 50, stripes, false}, Shape{"NoWidth", 0, 4, noise, false},
        Shape{"NoRows", 17, 0, noise, false}, Shape{"WidestShortHeader", 65535, 2, sparse, false},
        Shape{"WiderThanShortHeader", 65536, 2, sparse, true},
        Shape{"TallerThanShortHeader", 3, 70000, noise, true, 65536},
        Shape{"MoreRunsThanTheSmallestList", 40001, 3, alternating, false},
        Shape{"RunsLongerThanARunLength", 200000, 8, longRuns, true}),
    [](const auto& info) { return std::string(info.param.name); });

// If the old content were not cut off, the rest of the 200000 bytes would follow the new image,
// and the comparison with the fresh file would fail.
TEST_F(ModuleTest, SaveOverALongerFileLeavesExactlyTheNewFile) {
    const Image image = noiseImage(33, 20, 5);
    const std::string fresh = folder_.file("fresh.kvb");
    const std::string reused = folder_.file("reused.kvb");
    ASSERT_EQ(save(image, fresh), 1);
    writeFile(reused, Bytes(200000, 0xEE));
    ASSERT_EQ(save(image, reused), 1);
    EXPECT_EQ(readFile(reused), readFile(fresh));
    const Loaded loaded = load(reused);
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_EQ(loaded.rows, image.rows);
}

// ---- Refused requests and callback results ------------------------------------

TEST_F(ModuleTest, ModuleLoadAnswersWhatTheKernelAnswers) {
    int self = 0;
    EXPECT_EQ(module_.moduleLoad(&self, &self, nullptr, nullptr), 1);
    // Null arguments are no reason for the module to refuse on its own.
    EXPECT_EQ(module_.moduleLoad(nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(ModuleTest, ImageWithoutRowsIsTheHeaderAndThreeStreamBytes) {
    const std::string path = folder_.file("empty.kvb");
    const Image image = noiseImage(12, 0, 1);
    // Uses SaveHost directly instead of save(), because the test has to see afterwards that no row
    // was asked for.
    SaveHost host(image, path);
    ASSERT_EQ(module_.save(&host.request, nullptr, nullptr, 0), 1);
    EXPECT_TRUE(host.rows.empty());
    const Bytes file = readFile(path);
    ASSERT_EQ(file.size(), kShortHeader + 3);
    EXPECT_EQ(Bytes(file.begin() + kShortHeader, file.end()), (Bytes{0x40, 0x00, 0x00}));
}

// One way for a save's callbacks to stop it, and what the host should see then.
struct SaveCallbackFailure {
    const char* name;
    // 1 lets the save go on. Any other value in the table ends it before the first row.
    int32_t prepareResult;
    // A row index and the result to return at that row; empty when no row is to fail.
    std::optional<std::pair<uint32_t, int32_t>> rowResult;
    int32_t expected;
    // Includes the failing row: a failure at row 1 means that rows 0 and 1 were asked for, so 2.
    size_t rowsAsked;
};

class SaveCallbackResults : public ModuleTest,
                            public ::testing::WithParamInterface<SaveCallbackFailure> {};

// The callback's own value has to come back unchanged as the result of the save, and the finish
// callback runs exactly once, even when prepare failed and no row was asked for.
TEST_P(SaveCallbackResults, PassThroughAndFinishRunsOnce) {
    const SaveCallbackFailure& f = GetParam();
    const Image image = noiseImage(40, 5, 3);
    SaveHost host(image, folder_.file("failing-save.kvb"));
    host.prepareResult = f.prepareResult;
    host.rowResult = f.rowResult;
    EXPECT_EQ(module_.save(&host.request, nullptr, nullptr, 0), f.expected);
    EXPECT_EQ(host.rows.size(), f.rowsAsked);
    EXPECT_EQ(host.finishes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SaveCallbackResults,
    ::testing::Values(SaveCallbackFailure{"RowOneReturns7", 1, std::pair{1u, 7}, 7, 2},
                      SaveCallbackFailure{"RowZeroReturns0", 1, std::pair{0u, 0}, 0, 1},
                      SaveCallbackFailure{"PrepareReturnsMinus3", -3, std::nullopt, -3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, LoadCallbackResultPassesThroughAtItsRow) {
    const std::string path = folder_.file("failing-load.kvb");
    ASSERT_EQ(save(noiseImage(50, 8, 5), path), 1);
    // Only 1 means carry on, so a positive 2 stops the load just as 0 and -99 do. Stopping at row
    // 3 leaves four calls, rows 0 to 3. Each result gets a new host, so the calls are counted from
    // nothing.
    for (const int32_t result : {0, -99, 2}) {
        LoadHost host(path, 50, 8);
        host.rowResult = std::pair{3u, result};
        EXPECT_EQ(module_.load(&host.request, nullptr, nullptr, 0), result);
        EXPECT_EQ(host.calls.size(), 4u) << "result " << result;
    }
}

TEST_F(ModuleTest, RefusedRequestsCreateNoFileAndCallNoCallback) {
    const std::string path = folder_.file("two-bits-per-pixel.kvb");
    const Image image = noiseImage(8, 2, 1);
    SaveHost save(image, path);
    // The request is turned down before the file is created, so neither the path nor any callback
    // may show a trace of it.
    save.request.bitsPerPixel = 2;
    EXPECT_EQ(module_.save(&save.request, nullptr, nullptr, 0), -27);
    EXPECT_TRUE(save.prepares.empty());
    EXPECT_TRUE(save.finishes.empty());
    EXPECT_FALSE(fs::exists(pathFromUtf8(path)));

    LoadHost load("", 8, 2);
    // The null name is put straight into the request, after the host was built with an empty one.
    load.request.fileName = nullptr;
    EXPECT_EQ(module_.load(&load.request, nullptr, nullptr, 0), -8);
    EXPECT_TRUE(load.calls.empty());
}

TEST_F(ModuleTest, FilesThatCannotBeOpenedFailBeforeAnyCallback) {
    LoadHost load(folder_.file("no-such-file.kvb"), 8, 2);
    EXPECT_EQ(module_.load(&load.request, nullptr, nullptr, 0), -10);
    EXPECT_TRUE(load.calls.empty());

    const Image image = noiseImage(8, 2, 1);
    // The missing folder is what makes creating the file fail. Finish doesn't run here, unlike
    // after a failed prepare, because the save never got as far as its callbacks.
    SaveHost save(image, folder_.file("no-such-folder/out.kvb"));
    EXPECT_EQ(module_.save(&save.request, nullptr, nullptr, 0), -14);
    EXPECT_TRUE(save.prepares.empty());
    EXPECT_TRUE(save.finishes.empty());
}

TEST_F(ModuleTest, InfoLeavesTheRecordOfAnotherFormatUntouched) {
    const std::string path = folder_.file("not-kvb.bin");
    writeFile(path,
              Bytes{'Q', 'X', 'R', 'J', 1, 0, 0, 0, 1, 0, 8, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0});
    const int64_t file = krnFileOpen(path.c_str(), krnOpenReadOnly, krnPermissionRead, 0);
    ASSERT_NE(file, -1);
    FilterFileInfo info{};
    InfoRequest query{};
    query.file = file;
    query.fileInfo = &info;
    // 0 means the file is of another format, as opposed to the 1 of a recognised one.
    EXPECT_EQ(module_.info(&query), 0);
    krnFileClose(file);
    const FilterFileInfo untouched{};
    // Compares the whole record, so a stray value in any field shows, not just in those a test
    // would think to name.
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

// ---- Known-answer files ------------------------------------------------------

// The header values each known-answer file was written with.
struct KnownFile {
    // Names the test as well as the file, kvb/NAME.kvb in the corpus folder.
    const char* name;
    const char* image;  // relative to the corpus folder
    uint32_t width, height, xResolution, yResolution;
    // The order given when saving and the one reported after loading. They are kept apart because
    // they can differ: edges is saved with 2 and reports 4.
    uint32_t rowOrder, rowOrderLoaded;
};

class KnownAnswer : public ModuleTest, public ::testing::WithParamInterface<KnownFile> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so its failure has to be
        // checked for here before going on.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fs::is_directory(corpusDir() / "kvb"))
            << "no corpus at " << utf8Of(corpusDir()) << " (set KVB_CORPUS_DIR)";
    }
    static std::string corpus(const std::string& relative) {
        return utf8Of(corpusDir() / relative);
    }
    static std::string knownFile() {
        return corpus(std::string("kvb/") + GetParam().name + ".kvb");
    }
    // The image is unpacked and parsed anew on each call. A file that is missing or malformed is
    // reported here without ending the test, since ASSERT can't be used in a function that returns
    // a value; the caller gets an image without rows and stops at its own size checks.
    static Image knownImage() {
        std::optional<Image> image = parsePbm(gunzip(corpus(GetParam().image)));
        EXPECT_TRUE(image.has_value()) << GetParam().image;
        return image.value_or(Image{});
    }
};

TEST_P(KnownAnswer, SavingTheImageWritesTheKnownFileByteForByte) {
    const KnownFile& k = GetParam();
    const Image image = knownImage();
    // Checked before saving, so that a wrong source image isn't reported as a difference in the
    // written file.
    ASSERT_EQ(image.width, k.width);
    ASSERT_EQ(image.height, k.height);
    SaveShape shape;
    shape.xResolution = k.xResolution;
    shape.yResolution = k.yResolution;
    shape.rowOrder = k.rowOrder;
    shape.colours = colourBlockOf({0xFF, 0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x00, 0x00});
    const std::string path = folder_.file(std::string(k.name) + ".kvb");
    ASSERT_EQ(save(image, path, shape), 1);
    const Bytes expected = readFile(knownFile());
    const Bytes actual = readFile(path);
    // Has to be fatal: std::mismatch below reads as many bytes from the expected file as the
    // actual one holds.
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected)
        << "first difference at byte "
        << std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin();
}

// The rows are compared with the separate PBM image, so an error that saving and loading share
// can't cancel itself out as it could in a round trip.
TEST_P(KnownAnswer, LoadingTheKnownFileGivesTheImagesRows) {
    const KnownFile& k = GetParam();
    const Loaded loaded = load(knownFile());
    ASSERT_EQ(loaded.infoResult, 1);
    EXPECT_EQ(loaded.info.width, k.width);
    EXPECT_EQ(loaded.info.height, k.height);
    EXPECT_EQ(loaded.info.bitsPerPixel, 1u);
    EXPECT_EQ(loaded.info.xResolution, k.xResolution);
    EXPECT_EQ(loaded.info.yResolution, k.yResolution);
    EXPECT_EQ(loaded.info.rowOrder, k.rowOrderLoaded);
    EXPECT_EQ(loaded.info.formatId, 26u);
    EXPECT_EQ(std::u16string(loaded.info.formatName), u"VARN Proprietary");
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_FALSE(loaded.malformedRunRow);
    const Image image = knownImage();
    // Equal counts make the indexing in the loop valid. Comparing row by row then stops at the
    // first bad row and names it.
    ASSERT_EQ(loaded.rows.size(), image.rows.size());
    for (size_t y = 0; y < image.rows.size(); ++y)
        ASSERT_EQ(loaded.rows[y], image.rows[y]) << "row " << y;
    EXPECT_EQ(Bytes(loaded.bitmap.colourTable, loaded.bitmap.colourTable + 8),
              (Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
    EXPECT_EQ(loaded.bitmap.rowOrder, k.rowOrderLoaded);
}

// 65 pixels go one past eight whole bytes, 70000 is too wide for the short header, and edges is
// the one file whose row order changes on loading.
INSTANTIATE_TEST_SUITE_P(
    Corpus, KnownAnswer,
    ::testing::Values(KnownFile{"ccitt1", "ccitt/ccitt1.pbm.gz", 1728, 2376, 200, 196, 1, 1},
                      KnownFile{"ccitt5", "ccitt/ccitt5.pbm.gz", 1728, 2376, 200, 196, 1, 1},
                      KnownFile{"edges", "kvb/edges.pbm.gz", 65, 300, 300, 300, 2, 4},
                      KnownFile{"wide", "kvb/wide.pbm.gz", 70000, 24, 600, 600, 1, 1},
                      KnownFile{"busy", "kvb/busy.pbm.gz", 40001, 6, 600, 600, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvbtest
