// SPDX-License-Identifier: Apache-2.0
// The host library against the real module and the stand-in kernel.
#include <kvb/host.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kvb::host;
using Bytes = std::vector<uint8_t>;

// Loaded at the first call and shared by the tests after it. C++ guards the initialization of a
// local static, so the first call may come from any thread.
const Module& module() {
    static const Module loaded{KVB_MODULE_PATH};
    return loaded;
}

// A folder of its own for one test, removed with all its files when the object goes out of scope,
// also when an ASSERT returns early or an exception leaves the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable string. path_ is set only
        // once the folder exists; if the constructor throws, the destructor does not run and
        // nothing is removed.
        std::string pattern = (fs::temp_directory_path() / "hostlib-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    // An empty name gives the folder itself, which the test of error messages uses as a path that
    // is no file.
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Reads through the stream buffer, so no whitespace is skipped. A file that does not open gives no
// bytes.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is a temporary and closes at the end of the statement,
// so the bytes are written out before the caller goes on.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same pixels on every platform, as the standard fixes the numbers of
// mt19937. Each pixel is black with a chance of about 3 in 7. Pixel 0 is the highest bit of a
// row's first byte, and padding bits are never set here, so tests can compare whole bytes.
PackedImage noiseImage(uint32_t width, uint32_t height, uint32_t seed) {
    ImageHeader header;
    header.width = width;
    header.height = height;
    PackedImage image = PackedImage::blank(header);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Runs of varying length, so rows have both long and short runs.
            if ((random() % 7) < 3) image.row(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return image;
}

// ---- Filling rows from runs -------------------------------------------------

struct FillCase {
    const char* name;
    // Lengths alternate between zeros and ones and start with zeros; a row that starts with a one
    // therefore has 0 as its first length.
    std::vector<uint16_t> runs;
    // Its size is also the size of the row that the test fills.
    Bytes expected;
};

TEST(FillRowFromRuns, SetsExactlyTheBitsOfTheOneRuns) {
    // 8750 bytes are 70000 pixels. The ones begin at pixel 10, the third bit of byte 1 (0x3F),
    // fill bytes 2 to 8192, and end with pixels 65544 and 65545, the top two bits of byte 8193
    // (0xC0).
    Bytes longRun(8750, 0x00);  // width 70000: ones from 10 to 65545
    longRun[1] = 0x3F;
    std::fill(longRun.begin() + 2, longRun.begin() + 8193, 0xFF);
    longRun[8193] = 0xC0;
    // In {2, 3, 5} the ones are pixels 2 to 4, which is 0x38, and the 10 pixels need two bytes. A
    // length holds at most 65535, so the last case writes 65536 ones as 65535 and 1 with an empty
    // 0-run between them; they must join without a gap.
    const FillCase cases[] = {
        {"whole byte", {0, 8, 0}, {0xFF}},
        {"inside one byte", {2, 3, 5}, {0x38, 0x00}},
        {"across three bytes", {7, 10, 3}, {0x01, 0xFF, 0x80}},
        {"alternating, ends with a one", {0, 1, 1, 1, 0}, {0xA0}},
        {"padding stays zero", {0, 12, 0}, {0xFF, 0xF0}},
        {"no ones", {16}, {0x00, 0x00}},
        {"run split at 65535", {10, 65535, 0, 1, 4454}, longRun},
    };
    for (const FillCase& c : cases) {
        Bytes row(c.expected.size(), 0x5A);  // stale bytes must not survive
        fillRowFromRuns(c.runs, row);
        EXPECT_EQ(row, c.expected) << c.name;
    }
}

// runTotal adds blocks of lengths in 32 bits: counts around a block's edge,
// and a sum far beyond 32 bits of the longest lengths.
TEST(RunTotal, AddsEveryLengthAtEveryCountWithoutOverflow) {
    std::mt19937 random(11);
    for (const size_t count : {0, 1, 15, 16, 17, 31, 32, 33, 100, 70000}) {
        std::vector<uint16_t> runs(count);
        uint64_t expected = 0;
        for (uint16_t& n : runs) {
            // 70000 lengths of 65535 add up to 4587450000, more than the 4294967295 that 32 bits
            // hold.
            n = count == 70000 ? 65535 : static_cast<uint16_t>(random());
            expected += n;
        }
        EXPECT_EQ(runTotal(runs), expected) << count << " lengths";
    }
}

TEST(FillRowFromRuns, MatchesBitByBitFillForRandomRuns) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint16_t> runs;
        uint32_t width = 0;
        // An odd count, 1 to 39, so that each list ends with a 0-run as well as starting with one.
        const int count = 1 + 2 * static_cast<int>(random() % 20);
        for (int i = 0; i < count; ++i) {
            // Odd indexes are 1-runs, here up to 39 pixels, and even ones 0-runs up to 69. Either
            // may come out as 0.
            runs.push_back(static_cast<uint16_t>(random() % (i % 2 ? 40 : 70)));
            width += runs.back();
        }
        Bytes expected(bytesPerRow(width), 0);
        uint32_t x = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            for (uint32_t n = 0; n < runs[i]; ++n, ++x) {
                if (i % 2) expected[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
        // Starts all ones, so a white pixel that the fill forgets to clear shows up.
        Bytes row(expected.size(), 0xFF);
        fillRowFromRuns(runs, row);
        ASSERT_EQ(row, expected) << "trial " << trial;
    }
}

// Runs that span whole 64-pixel words and rows that end inside a word.
TEST(FillRowFromRuns, MatchesBitByBitFillForRunsAcrossWords) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint16_t> runs;
        uint32_t width = 0;
        const int count = 1 + 2 * static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            // Up to 299 pixels, so a single run can cover several whole words with a partial one
            // at each end.
            runs.push_back(static_cast<uint16_t>(random() % 300));
            width += runs.back();
        }
        // These up to 7 pixels belong to no run, so the total can fall short of the row; they must
        // still end up zero over the stale 0xA5.
        width += random() % 8;  // padding bits after the last run
        Bytes expected(bytesPerRow(width), 0);
        uint32_t x = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            for (uint32_t n = 0; n < runs[i]; ++n, ++x) {
                if (i % 2) expected[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
        Bytes row(expected.size(), 0xA5);
        fillRowFromRuns(runs, row);
        ASSERT_EQ(row, expected) << "trial " << trial;
    }
}

// A row of width 0 is an empty span into memory that is not the row's: none
// of it changes, for no runs, a 0-run of length 0, and the two runs of an
// empty 1-run.
TEST(FillRowFromRuns, LeavesARowOfWidthZeroAlone) {
    for (const std::vector<uint16_t>& runs :
         {std::vector<uint16_t>{}, std::vector<uint16_t>{0}, std::vector<uint16_t>{0, 0}}) {
        SCOPED_TRACE(runs.size());
        Bytes memory(16, 0xA5);
        // The empty span points into the middle of the memory, so a stray write on either side of
        // it would be seen.
        fillRowFromRuns(runs, std::span<uint8_t>(memory.data() + 8, 0));
        EXPECT_EQ(memory, Bytes(16, 0xA5));
        fillRowFromRuns(runs, std::span<uint8_t>());  // and no row at all
    }
}

// The fill pixel by pixel, for rows of size bytes.
Bytes fillPixelByPixel(const std::vector<uint16_t>& runs, size_t size) {
    // The reference for the tests below: slow, but simple enough to check by reading. The lengths
    // must not add up to more than size * 8, or the index leaves the row. Pixels after the last
    // run stay zero.
    Bytes row(size, 0);
    uint64_t x = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        for (uint32_t n = 0; n < runs[i]; ++n, ++x) {
            if (i % 2) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return row;
}

// n runs of one length.
std::vector<uint16_t> repeated(size_t n, uint16_t length) {
    return std::vector<uint16_t>(n, length);
}

// Rows sparse and dense for their width (rows of more than one run for every
// 64 pixels are filled another way), ending where the row ends and before,
// with runs of length 0 and runs across the words and across the chunks of
// 32768 pixels that wide rows are filled in.
TEST(FillRowFromRuns, MatchesPixelByPixelFillAtTheEdges) {
    struct Case {
        const char* name;
        std::vector<uint16_t> runs;
        // Given apart from the runs, because they may end before the row does.
        size_t size;  // bytes
    };
    // In "every pixel black" the empty 0-runs join 65535 + 65535 + 2 ones into 131072 pixels,
    // exactly the 16384 bytes. In "a total short of the row" 8 pixels are given for 128, and the
    // other 15 bytes must be cleared.
    std::vector<Case> cases = {
        {"one pixel", {0, 1}, 1},
        {"a 1-run to the last padding bit", {3, 5}, 1},
        {"to the end of a 64-pixel word", {0, 64}, 8},
        {"the last pixel of a word", {63, 1}, 8},
        {"the last pixel of a wider row", {1, 1, 125, 1}, 16},
        {"to the end of a row of 9 bytes", {1, 2, 3, 66}, 9},
        {"ones to the end after a 0-run of length 0", {4, 3, 0, 65}, 9},
        {"runs of length 0 at both ends", {0, 0, 5, 3, 0, 0, 2, 0, 0}, 2},
        {"only runs of length 0", {0, 0, 0, 0, 0}, 3},
        {"1-runs of length 0 inside", {5, 0, 7, 0, 1, 4, 0, 0, 3}, 3},
        {"a total short of the row", {1, 1, 1, 1, 1, 1, 1, 1}, 16},
        {"every pixel alternating", repeated(512, 1), 64},
        {"every pixel black", {0, 65535, 0, 65535, 0, 2}, 16384},
    };
    // Wide rows of many runs: long runs across the chunks' edges between
    // stretches of short runs, one of 65535 across two edges.
    std::vector<uint16_t> wide;
    // The parity of its index decides a run's colour. With 1500 short runs before each, the runs
    // of 40000 land at indexes 1500, 3001 and 4502, so white, black and white, and the run of
    // 65535 at 6003, black. Both colours thus cross chunk edges.
    for (const uint16_t longRun : {40000, 40000, 40000, 65535}) {
        // 7 and 13 share no factor, so the lengths go through all of 1 to 13 in a mixed order.
        for (int i = 0; i < 1500; ++i) wide.push_back(static_cast<uint16_t>(1 + (i * 7) % 13));
        if (wide.size() % 2 == 0 && longRun != 40000) wide.push_back(0);  // then a 1-run
        wide.push_back(longRun);
    }
    wide.push_back(5);
    // Dividing and adding 1 leaves between 1 and 8 pixels after the last run, so the row always
    // has an end that no run covers.
    cases.push_back({"wide, long runs across the chunks", wide, runTotal(wide) / 8 + 1});
    // 3000 runs of 3 make 9000 pixels, the 0-run of 8 leads to 9008 and the 1-run of 40000 to
    // 49008, which is exactly 6126 bytes: no padding is left.
    std::vector<uint16_t> wideEnd = repeated(3000, 3);
    wideEnd.push_back(8);
    wideEnd.push_back(40000);  // a 1-run to the row's last pixel
    cases.push_back({"wide, ones to the end", wideEnd, 49008 / 8});
    // Rows of one chunk's width (512 words), and a little more.
    cases.push_back({"a chunk", repeated(4096, 8), 4096});
    // 4104 runs of 8 make 32832 pixels, one 64-pixel word more than a chunk.
    cases.push_back({"a chunk and a word", repeated(4104, 8), 4104});
    // The last run of 8 is black and ends at the chunk's edge. After the empty 0-run, the single
    // one is pixel 32768, the first of the next chunk, so a black stretch crosses the edge in two
    // runs.
    std::vector<uint16_t> chunkAndPixel = repeated(4096, 8);
    chunkAndPixel.push_back(0);
    chunkAndPixel.push_back(1);
    cases.push_back({"a chunk and a pixel", chunkAndPixel, 4097});
    for (int width : {1, 7, 8, 63, 64, 65, 127, 128, 129}) {
        const size_t size = static_cast<size_t>(width + 7) / 8;
        cases.push_back({"alternating pixels", repeated(static_cast<size_t>(width), 1), size});
        // At width 1 the second length is 0, an empty 1-run, and the row must stay white.
        cases.push_back({"ones but the first pixel", {1, static_cast<uint16_t>(width - 1)}, size});
        cases.push_back(
            {"ones, then the last pixel white", {0, static_cast<uint16_t>(width - 1), 1}, size});
    }
    for (const Case& c : cases) {
        // Over 0x00 a one that was not written shows, over 0xFF a zero that was not cleared; 0x5A
        // mixes both within a byte.
        for (const uint8_t stale : {0x00, 0xFF, 0x5A}) {
            Bytes row(c.size, stale);
            fillRowFromRuns(c.runs, row);
            ASSERT_EQ(row, fillPixelByPixel(c.runs, c.size))
                << c.name << ", " << c.size << " bytes";
        }
    }
}

// Random rows of many widths, from one run in a thousand pixels to one in
// every pixel, with some runs of length 0, some after a long first 0-run (a
// margin), ending at the row's end or before. Widths around 32768 pixels end
// around the edge of the chunks that wide rows are filled in.
TEST(FillRowFromRuns, MatchesPixelByPixelFillForRowsOfEveryDensity) {
    std::mt19937 random(23);
    const uint32_t widths[] = {1,     7,     8,     63,    64,    65,    127,   128,   129,  1728,
                               20000, 32767, 32768, 32769, 32832, 32833, 32896, 33000, 70001};
    const uint32_t longest[] = {1, 2, 4, 16, 64, 200, 1000, 65535};
    for (int trial = 0; trial < 3000; ++trial) {
        // Every fifth trial takes any width from 1 to 3000. The others choose from the list, in
        // the first 2000 trials only from its first 11 widths, up to 20000. The wide rows are left
        // to the last 1000, as the reference fill is slow.
        const uint32_t width = trial % 5 == 0 ? static_cast<uint32_t>(random() % 3000) + 1
                                              : widths[random() % (trial < 2000 ? 11 : 19)];
        // The longest run sets the density: 1 gives a run for every pixel, 65535 often a handful
        // for the whole row.
        const uint32_t most = longest[random() % 8];
        const bool withZeros = random() % 3 == 0;
        // In about a quarter of the trials the runs end early, possibly at pixel 0, and the rest
        // of the row must come out white.
        const uint32_t stop = random() % 4 == 0 ? static_cast<uint32_t>(random() % width) : width;
        std::vector<uint16_t> runs;
        uint32_t x = 0;
        if (random() % 3 == 0) {  // a margin
            // A margin may be longer than most allows. It is held to 65535, the largest length
            // that fits, and to the pixels before stop.
            runs.push_back(static_cast<uint16_t>(random() % (std::min(stop, 65535u) + 1)));
            x = runs.back();
            // The 1-run after the margin keeps the colours alternating. Its length is 0 if the
            // margin already reached stop.
            runs.push_back(
                static_cast<uint16_t>(std::min<uint32_t>(stop - x, 1 + random() % most)));
            x += runs.back();
        }
        while (x < stop) {
            // With zeros allowed, about a fifth of the runs are empty. They flip the colour
            // without moving x, and the loop still ends because the other draws move it on.
            uint32_t n = withZeros && random() % 5 == 0 ? 0 : 1 + random() % most;
            // Cutting the last run keeps the total at stop, so neither fill is asked to write
            // beyond the row.
            n = std::min(n, stop - x);
            runs.push_back(static_cast<uint16_t>(n));
            x += n;
        }
        const size_t size = bytesPerRow(width);
        Bytes row(size, static_cast<uint8_t>(random()));
        fillRowFromRuns(runs, row);
        ASSERT_EQ(row, fillPixelByPixel(runs, size))
            << "trial " << trial << ": width " << width << ", " << runs.size() << " runs";
    }
}

// ---- Loading and saving -----------------------------------------------------

TEST(Module, SaveThenLoadKeepsPixelsResolutionsAndColours) {
    TempDir dir;
    // A width of 70 leaves 2 padding bits in each row's last byte, and these are compared too.
    PackedImage image = noiseImage(70, 13, 1);
    image.header.xResolution = 300;
    image.header.yResolution = 200;
    image.header.rowOrder = 2;  // not 1: comes back as 4
    image.header.palette = {Colour{0x10, 0x20, 0x30}, Colour{0x40, 0x50, 0x60}};
    module().save(dir / "noise.kvb", image);

    const PackedImage back = module().loadImage(dir / "noise.kvb");
    EXPECT_EQ(back.bits, image.bits);
    EXPECT_EQ(back.header.width, 70u);
    EXPECT_EQ(back.header.height, 13u);
    EXPECT_EQ(back.header.xResolution, 300u);
    EXPECT_EQ(back.header.yResolution, 200u);
    EXPECT_EQ(back.header.rowOrder, 4u);
    EXPECT_EQ(back.header.palette, image.header.palette);

    const std::optional<FileDescription> d = module().describe(dir / "noise.kvb");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->form, HeaderForm::Short);
    EXPECT_EQ(d->streamStart, 28u);
    EXPECT_EQ(d->fileSize, fs::file_size(dir / "noise.kvb"));
    EXPECT_EQ(d->image.palette, image.header.palette);  // read from the header, stored blue first
    // A round trip would also succeed if saving and loading swapped the colours in the same wrong
    // way, so one byte of the file itself is checked.
    EXPECT_EQ(readFile(dir / "noise.kvb")[20], 0x10);
}

// A load into a kept image fills every row in place: nothing of the pixels
// it held before may survive, whether its size fits or not.
TEST(Module, LoadIntoAKeptImageLeavesNothingOfItsOldPixels) {
    TempDir dir;
    const PackedImage image = noiseImage(75, 9, 3);
    module().save(dir / "noise.kvb", image);
    ImageHeader sameSize = image.header;
    ImageHeader otherSize = image.header;
    // 200 pixels need 25 bytes a row where 75 need 10, so the kept buffer starts out larger than
    // the loaded image and must end up at the image's size.
    otherSize.width = 200;
    for (const ImageHeader& before : {sameSize, otherSize}) {
        PackedImage into = PackedImage::blank(before);
        // Padding bits are set as well. A width of 75 has 5 in each row, and they must be cleared
        // like the pixels.
        std::fill(into.bits.begin(), into.bits.end(), 0xFF);
        const FileDescription d = module().loadImage(dir / "noise.kvb", into);
        EXPECT_EQ(into.bits, image.bits) << "width before " << before.width;
        EXPECT_EQ(into.header.width, 75u);
        EXPECT_EQ(d.image.height, 9u);
    }
}

TEST(Module, WideImageGetsLongHeaderAndLoadsBack) {
    TempDir dir;
    // More than 65535 pixels wide, so the short header of the test above cannot hold the width.
    const PackedImage image = noiseImage(70001, 2, 2);
    module().save(dir / "wide.kvb", image);
    const std::optional<FileDescription> d = module().describe(dir / "wide.kvb");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->form, HeaderForm::Long);
    EXPECT_EQ(d->streamStart, 44u);
    EXPECT_EQ(module().loadImage(dir / "wide.kvb").bits, image.bits);
}

TEST(Module, ImageWithoutPixelsLoadsWithItsHeader) {
    TempDir dir;
    // One image has no rows, the other three rows of no pixels. In both the resolution must come
    // back although there is nothing to decode into pixels.
    for (const auto& [width, height] : {std::pair{9u, 0u}, std::pair{0u, 3u}}) {
        ImageHeader header;
        header.width = width;
        header.height = height;
        header.xResolution = 72;
        module().save(dir / "empty.kvb", PackedImage::blank(header));
        const PackedImage back = module().loadImage(dir / "empty.kvb");
        EXPECT_EQ(back.header.width, width);
        EXPECT_EQ(back.header.height, height);
        EXPECT_EQ(back.header.xResolution, 72u);
        EXPECT_TRUE(back.bits.empty());
    }
}

TEST(Module, LoadRunsDeliversTheRunLengthsOfEachRow) {
    TempDir dir;
    ImageHeader header;
    header.width = 20;
    header.height = 3;
    PackedImage image = PackedImage::blank(header);
    // 0x7F sets pixels 1 to 7 and 0xFE pixels 8 to 14, one run of 14 across the byte boundary.
    image.row(1)[0] = 0x7F;  // ones at 1 to 14
    image.row(1)[1] = 0xFE;
    image.row(2)[2] = 0xF0;  // ones at 16 to 19, the end of the row
    module().save(dir / "runs.kvb", image);

    class Recorder final : public RunSink {
    public:
        // Copies the lengths, because a span is only a view of memory that belongs to the caller.
        void runs(uint32_t, std::span<const uint16_t> r) override {
            rows.emplace_back(r.begin(), r.end());
        }
        std::vector<std::vector<uint16_t>> rows;
    } recorder;
    module().loadRuns(dir / "runs.kvb", recorder);
    // The lengths of each row add up to 20. A white row is a single 0-run, and a row that ends in
    // ones is closed by a 0-run of length 0, as in {16, 4, 0}.
    const std::vector<std::vector<uint16_t>> expected{{20}, {1, 14, 5}, {16, 4, 0}};
    EXPECT_EQ(recorder.rows, expected);
}

// Keeps a copy of every row it is given, so that tests can look at what arrived even when the load
// ends in an exception.
class RecordingSink final : public RowSink {
public:
    void row(uint32_t index, std::span<const uint8_t> packed) override {
        // Compared before the row is appended, when the number of rows kept is the index that must
        // come next: rows arrive from 0 upwards with no gap or repeat.
        EXPECT_EQ(index, rows.size());
        rows.emplace_back(packed.begin(), packed.end());
    }
    std::vector<Bytes> rows;
};

TEST(Module, CutStreamDeliversTheRowsBeforeTheCutThenFailsWithRow) {
    TempDir dir;
    const PackedImage image = noiseImage(64, 40, 3);
    module().save(dir / "full.kvb", image);
    Bytes bytes = readFile(dir / "full.kvb");
    // The first 28 bytes, the header, stay whole and half of the stream goes, so the file still
    // declares 40 rows but cannot deliver them all.
    bytes.resize(28 + (bytes.size() - 28) / 2);
    writeFile(dir / "cut.kvb", bytes);

    RecordingSink sink;
    try {
        module().load(dir / "cut.kvb", sink);
        FAIL() << "a cut file loaded";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.result(), resultFailedRead);
        EXPECT_EQ(error.rowsDelivered(), sink.rows.size());
        // Rules out a failure before the first row, which would leave the comparison of rows below
        // with nothing to check.
        EXPECT_GT(sink.rows.size(), 0u);
        EXPECT_LT(sink.rows.size(), 40u);
        const std::string message = error.what();
        EXPECT_NE(message.find("cut.kvb"), std::string::npos) << message;
        // Rows count from 0, so the number of delivered rows is also the index of the row that
        // failed: after 15 rows the message says row 15 of 40.
        EXPECT_NE(
            message.find("failed read (-7) at row " + std::to_string(sink.rows.size()) + " of 40"),
            std::string::npos)
            << message;
    }
    // The rows before the cut must be the real pixels, not just the right number of them.
    for (uint32_t y = 0; y < sink.rows.size(); ++y) {
        const auto expected = image.row(y);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.rows[y].begin()))
            << "row " << y;
    }
}

// Not derived from std::exception, so a handler for library errors on the way would not catch it,
// and only the unchanged type satisfies EXPECT_THROW.
struct SinkFailure {};

TEST(Module, ExceptionOfSinkOrSourcePropagatesUnchanged) {
    TempDir dir;
    const PackedImage image = noiseImage(30, 10, 4);
    module().save(dir / "a.kvb", image);

    class ThrowingSink final : public RowSink {
    public:
        void row(uint32_t index, std::span<const uint8_t>) override {
            // Fails after rows 0 to 2 were taken, so the exception has to leave from the middle of
            // a load.
            if (index == 3) throw SinkFailure{};
        }
    } sink;
    EXPECT_THROW(module().load(dir / "a.kvb", sink), SinkFailure);

    class ThrowingSource final : public RowSource {
    public:
        void fillRow(uint32_t index, std::span<uint8_t>) override {
            // The other rows are left as they come, since only the way out of the save matters
            // here.
            if (index == 5) throw SinkFailure{};
        }
    } source;
    EXPECT_THROW(module().save(dir / "b.kvb", image.header, source), SinkFailure);
}

TEST(Module, ErrorsNameTheFileAndTheReason) {
    TempDir dir;
    // A complete PBM image of one pixel: the file opens and can be read, so only its content can
    // be the reason for the refusal.
    writeFile(dir / "text.kvb", Bytes{'P', '4', '\n', '1', ' ', '1', '\n', 0});
    const struct {
        fs::path file;
        std::string expected;
    } cases[] = {
        {dir / "missing.kvb", "missing.kvb: cannot open: No such file or directory"},
        {dir / "text.kvb", "text.kvb: not a KVB file"},
        {dir / "", "is a directory"},
    };
    for (const auto& c : cases) {
        try {
            module().loadImage(c.file);
            ADD_FAILURE() << c.file << " loaded";
        } catch (const Error& error) {
            // Only a part is compared, because the name of the temporary folder differs from run
            // to run.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << error.what();
        }
    }
    // For a file of another kind, describe returns nothing where loadImage throws.
    EXPECT_FALSE(module().describe(dir / "text.kvb"));

    try {
        module().save(dir / "no-such-folder" / "x.kvb", noiseImage(8, 1, 5));
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const SaveError& error) {
        EXPECT_NE(std::string(error.what()).find("x.kvb: cannot create: No such file or directory"),
                  std::string::npos)
            << error.what();
        // The error carries the module's result and the system's error number apart, so a caller
        // need not read them out of the text.
        EXPECT_EQ(error.result(), resultOpenWriteFailed);
        EXPECT_EQ(error.systemError(), ENOENT);
        EXPECT_EQ(resultMeaning(error.result()), "open for writing failed");
    }
}

// ---- Files in memory --------------------------------------------------------

TEST(MemoryFile, SaveToMemoryGivesTheBytesOfASaveToDiskAndLoadsBack) {
    TempDir dir;
    const PackedImage image = noiseImage(100, 9, 6);
    module().save(dir / "disk.kvb", image);
    MemoryFile memory;
    module().save(memory.path(), image);
    EXPECT_EQ(memory.bytes(), readFile(dir / "disk.kvb"));
    EXPECT_EQ(memory.size(), fs::file_size(dir / "disk.kvb"));

    // The other direction: bytes that were written to disk must load from memory.
    const MemoryFile copy{readFile(dir / "disk.kvb")};
    EXPECT_EQ(module().loadImage(copy.path()).bits, image.bits);
    // A save over a longer file leaves only its own bytes.
    MemoryFile reused{Bytes(5000, 0xAB)};
    module().save(reused.path(), image);
    EXPECT_EQ(reused.bytes(), memory.bytes());
}

TEST(MemoryFile, HeaderBytesAloneDescribeTheFile) {
    TempDir dir;
    // The first width gets a short header, the second a long one; describeBytes has to be enough
    // for both.
    for (const uint32_t width : {100u, 70001u}) {
        module().save(dir / "page.kvb", noiseImage(width, 3, 7));
        Bytes head = readFile(dir / "page.kvb");
        head.resize(describeBytes);
        // The temporary MemoryFile lives until the end of the full expression, so its path stays
        // valid while describe reads it.
        const std::optional<FileDescription> d = module().describe(MemoryFile{head}.path());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->image.width, width);
        EXPECT_EQ(d->image.height, 3u);
    }
}

// A few bytes of stream may declare terabytes: a load refuses the declared
// size before the first row, a save before it creates the file.
TEST(Module, PixelLimitRefusesLoadsAndSavesBeyondIt) {
    TempDir dir;
    const PackedImage image = noiseImage(40, 40, 6);  // 1600 pixels
    SaveOptions tight;
    // One less than the image has, so the limit is tested right at its edge.
    tight.maxPixels = 1599;
    try {
        module().save(dir / "refused.kvb", image, tight);
        ADD_FAILURE() << "saved beyond the limit";
    } catch (const SizeLimitError& error) {
        EXPECT_EQ(error.width(), 40u);
        EXPECT_EQ(error.height(), 40u);
        EXPECT_EQ(error.limit(), 1599u);
        EXPECT_NE(
            std::string(error.what())
                .find("refused.kvb: the image is 40 x 40 pixels, more than the limit of 1599"),
            std::string::npos)
            << error.what();
    }
    // The refusal comes before the file is created, so no empty or partial file stays behind.
    EXPECT_FALSE(fs::exists(dir / "refused.kvb"));
    // A limit equal to the number of pixels still allows the image, and 0 means no limit.
    for (const uint64_t limit : {uint64_t{1600}, uint64_t{0}}) {
        SaveOptions options;
        options.maxPixels = limit;
        module().save(dir / "a.kvb", image, options);
    }

    LoadOptions load;
    load.maxPixels = 1599;
    RecordingSink sink;
    // Counts begin as well as runs, to show that a refused file reaches the sink with no call at
    // all, not even one for its header.
    class CountingRuns final : public RunSink {
    public:
        void begin(const ImageHeader&) override { ++calls; }
        void runs(uint32_t, std::span<const uint16_t>) override { ++calls; }
        int calls = 0;
    } runs;
    EXPECT_THROW(module().load(dir / "a.kvb", sink, load), SizeLimitError);
    EXPECT_THROW(module().loadRuns(dir / "a.kvb", runs, load), SizeLimitError);
    EXPECT_THROW(module().loadImage(dir / "a.kvb", load), SizeLimitError);
    EXPECT_THROW(module().verify(dir / "a.kvb", load), SizeLimitError);
    EXPECT_TRUE(sink.rows.empty());
    EXPECT_EQ(runs.calls, 0);
    load.maxPixels = 0;
    EXPECT_EQ(module().loadImage(dir / "a.kvb", load).bits, image.bits);

    // Rows without pixels still cost a call each: a row of width 0 counts as 1 pixel.
    ImageHeader rowsOnly;
    // The width stays 0, so 1600 rows count as 1600 pixels, one over the limit of 1599.
    rowsOnly.height = 1600;
    EXPECT_THROW(module().save(dir / "rows.kvb", PackedImage::blank(rowsOnly), tight),
                 SizeLimitError);
    rowsOnly.height = 1599;
    module().save(dir / "rows.kvb", PackedImage::blank(rowsOnly), tight);

    // The default: a long header declaring 0x0FFFFFFF x 0xFFFFFFFF pixels.
    ImageHeader wide;
    // Saved small, but wide enough to get the long header, whose width and height are then
    // overwritten in the file.
    wide.width = 70000;
    wide.height = 1;
    module().save(dir / "wide.kvb", PackedImage::blank(wide));
    Bytes bomb = readFile(dir / "wide.kvb");
    // Little-endian: the bytes FF FF FF 0F at offset 14 are a width of 0x0FFFFFFF, and four bytes
    // of FF at offset 18 are the height.
    for (int i = 0; i < 4; ++i) bomb[14 + i] = i < 3 ? 0xFF : 0x0F;  // width
    for (int i = 0; i < 4; ++i) bomb[18 + i] = 0xFF;                 // height
    writeFile(dir / "bomb.kvb", bomb);
    // No options are passed, so the default limit alone has to stop this load.
    EXPECT_THROW(module().loadRuns(dir / "bomb.kvb", runs), SizeLimitError);
    EXPECT_EQ(runs.calls, 0);
}

TEST(Module, MissingModuleIsReportedWithItsPath) {
    try {
        Module missing{"/nonexistent/kvb.so"};
        FAIL() << "loaded a missing module";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/kvb.so"), std::string::npos);
    }
}

// ---- Measuring the stream ---------------------------------------------------

TEST(Verify, KnownAnswerFilesEndExactlyWhereTheirStreamsEnd) {
    // The byte counts compared below need a working meter, so without one the test stops here.
    ASSERT_TRUE(ReadMeter::available());
    for (const char* name : {"ccitt1.kvb", "edges.kvb", "wide.kvb", "busy.kvb"}) {
        const fs::path file = fs::path(KVB_CORPUS_DIR) / "kvb" / name;
        const StreamCheck check = module().verify(file);
        EXPECT_EQ(check.verdict, Verdict::Sound) << name << ": " << check.detail;
        // Equality excludes both errors: bytes left over after the last row and a decoder that
        // stops short.
        EXPECT_EQ(check.streamBytesRead, fs::file_size(file) - check.description.streamStart)
            << name;
        EXPECT_EQ(check.rowsDecoded, check.description.image.height) << name;
    }
}

TEST(Verify, MeterIgnoresReadsOfOtherThreads) {
    TempDir dir;
    module().save(dir / "a.kvb", noiseImage(50, 20, 6));
    // Made on this thread before the other one starts, so its lifetime covers the whole check and
    // any read wrongly counted would show.
    ReadMeter mine;
    StreamCheck check;
    // join waits for the thread to end, so check is completely written before this thread reads
    // it.
    std::thread([&] { check = module().verify(dir / "a.kvb"); }).join();
    EXPECT_EQ(check.verdict, Verdict::Sound) << check.detail;
    // Shows that the other thread did read a stream; otherwise the 0 below would prove nothing.
    EXPECT_GT(check.streamBytesRead, 0u);
    EXPECT_EQ(mine.bytes(), 0u);
}

}  // namespace

// ---- Names of pages ----------------------------------------------------------

TEST(PageFileName, PadsTheNumberSoThatNamesSortInPageOrder) {
    // The number of pages sets the digits: page 1 of 12 becomes 01 and page 7 of 100 becomes 007.
    // Unpadded, doc-10 would sort before doc-2. A single page gets no number.
    const struct {
        uint32_t page, pages;
        const char* name;
    } cases[] = {
        {1, 1, "box/doc.kvb"},      {1, 9, "box/doc-1.kvb"},     {1, 12, "box/doc-01.kvb"},
        {12, 12, "box/doc-12.kvb"}, {7, 100, "box/doc-007.kvb"}, {100, 100, "box/doc-100.kvb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvb::host::pageFileName("box/doc", ".kvb", c.page, c.pages), c.name) << c.page;
}
