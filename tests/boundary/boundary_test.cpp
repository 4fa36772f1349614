// SPDX-License-Identifier: Apache-2.0
// The filter boundary: the info query over both header forms, header writing,
// the entries' argument checks and the module-load forwarder.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kvb.h"
#include "test_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Fills the record before a query so that bytes the filter leaves alone can be recognised. A byte
// that was written but happens to equal 0xA5 looks the same as an untouched one.
constexpr uint8_t kPattern = 0xA5;

// Stores the low 16 bits in little-endian order and drops the rest, so a value of 70000 would be
// stored as 4464.
void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
// 24 does not fit in a signed int.
uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get64(const uint8_t* p) {
    return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// Field values shared by both header builders. rowOrderCode is the raw byte as stored in the file,
// not the decoded row order that the query reports.
struct HeaderFields {
    uint32_t width, height, bitsPerPixel, xResolution, yResolution;
    uint8_t rowOrderCode;
};

// A header as a writer of the format lays it out, padded with stream bytes.
Bytes shortHeader(const HeaderFields& f) {
    // The four bytes of each of the two colour entries, from offset 20 on, stay zero; the query
    // tests do not depend on them.
    Bytes b(28, 0);
    std::memcpy(b.data(), "QXRI", 4);
    b[4] = f.rowOrderCode;
    put16(b, 8, f.bitsPerPixel);
    put16(b, 10, f.width);
    put16(b, 12, f.height);
    put16(b, 14, f.xResolution);
    put16(b, 16, f.yResolution);
    put16(b, 18, 2);
    return b;
}

// Width, height and both resolutions take 32 bits each here, so tests that need values above 65535
// must use this form.
Bytes longHeader(const HeaderFields& f) {
    Bytes b(44, 0);
    std::memcpy(b.data(), "QXRi", 4);
    // The same value, 0x28, is expected at this offset in LongFormMatchesTheFormatsExample, so the
    // builder and the writer agree on it.
    put32(b, 4, 40);
    b[8] = f.rowOrderCode;
    put16(b, 12, f.bitsPerPixel);
    put32(b, 14, f.width);
    put32(b, 18, f.height);
    put32(b, 22, f.xResolution);
    put32(b, 26, f.yResolution);
    put16(b, 34, 2);
    return b;
}

class InfoQuery : public ::testing::Test {
protected:
    void SetUp() override {
        testkernel::reset();
        record_.fill(kPattern);
    }
    void TearDown() override {
        // Checked before the reset, so that the count still reflects what the test's own queries
        // left allocated.
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        testkernel::reset();
    }

    // Runs fltInfo on the bytes as a host would: its own open handle, any position.
    int32_t query(const Bytes& file, int64_t position = 0) {
        // Each call stores its bytes under the same name. record_ is not refilled between calls,
        // so a test that compares untouched bytes after a second query must fill it again itself.
        testkernel::putFile("probe", file);
        const int64_t handle = krnFileOpen("probe", krnOpenReadOnly, krnPermissionRead, 0);
        EXPECT_NE(handle, -1);
        krnFileSeek(handle, position, krnSeekFromStart);
        InfoRequest request{};
        request.file = handle;
        // The filter writes its structure straight into a plain byte array, which lets the tests
        // check absolute offsets without relying on the structure's member names.
        request.fileInfo = reinterpret_cast<FilterFileInfo*>(record_.data());
        const int32_t result = fltInfo(&request);
        krnFileClose(handle);
        return result;
    }

    uint32_t u32(size_t offset) const { return get32(record_.data() + offset); }
    // Presets a little-endian value as if the host had put it there before the query.
    void put32Record(size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) record_[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint64_t u64(size_t offset) const { return get64(record_.data() + offset); }
    // Each pair is an offset and a size, not an end: {0x41C, 8} covers 0x41C to 0x423. Bytes
    // inside the ranges are not examined, so a separate check has to prove that they were written
    // correctly.
    bool untouchedExcept(std::initializer_list<std::pair<size_t, size_t>> written) const {
        for (size_t i = 0; i < record_.size(); ++i) {
            bool inside = false;
            for (auto [from, size] : written) inside |= i >= from && i < from + size;
            if (!inside && record_[i] != kPattern) return false;
        }
        return true;
    }
    bool untouched() const { return untouchedExcept({}); }

    std::array<uint8_t, sizeof(FilterFileInfo)> record_{};
};

TEST_F(InfoQuery, FillsEveryFieldAtItsOffsetForShortHeader) {
    ASSERT_EQ(query(shortHeader({100, 50, 1, 300, 200, 0x01})), 1);
    EXPECT_EQ(u32(0x004), 26u);
    EXPECT_EQ(u32(0x408), 100u);
    EXPECT_EQ(u32(0x40C), 50u);
    EXPECT_EQ(u32(0x410), 1u);
    // The stride is (100 * 1 + 31) / 32 * 4 = 16 bytes, and 50 rows give 800.
    EXPECT_EQ(u64(0x41C), 800u);
    EXPECT_EQ(u32(0x44C), 1u);
    EXPECT_EQ(u32(0x450), 0u);
    EXPECT_EQ(u32(0x454), 1u);
    EXPECT_EQ(u32(0x45C), 300u);
    EXPECT_EQ(u32(0x460), 200u);
    // Bit 0x40 is clear in the fill pattern, so the expected value 0xA5A5A5E5 shows both that the
    // bit was set and that the neighbouring bits survived.
    EXPECT_EQ(u32(0x464), 0xA5A5A5A5u | 0x40u);
    const std::u16string name(reinterpret_cast<const char16_t*>(record_.data() + 0x424), 16);
    EXPECT_EQ(name, u"VARN Proprietary");
    // 16 characters and the terminator: 34 bytes; the last 3 of 20 units keep the host's bytes.
    EXPECT_EQ(record_[0x424 + 32], 0);
    EXPECT_EQ(record_[0x424 + 33], 0);
    // The gaps count as well: 0x414 to 0x41B and 0x458 to 0x45B lie between the listed ranges and
    // must keep the pattern.
    EXPECT_TRUE(untouchedExcept(
        {{0x004, 4}, {0x408, 12}, {0x41C, 8}, {0x424, 34}, {0x44C, 12}, {0x45C, 12}}));
}

TEST_F(InfoQuery, FillsEveryFieldAtItsOffsetForLongHeader) {
    // Width and horizontal resolution both exceed 16 bits, so reading only the low half of either
    // would give 4464 instead of 70000.
    ASSERT_EQ(query(longHeader({70000, 3, 1, 70000, 600, 0x41})), 1);
    EXPECT_EQ(u32(0x004), 26u);
    EXPECT_EQ(u32(0x408), 70000u);
    EXPECT_EQ(u32(0x40C), 3u);
    EXPECT_EQ(u32(0x410), 1u);
    EXPECT_EQ(u64(0x41C), 26256u);  // stride 8752
    EXPECT_EQ(u32(0x44C), 4u);
    EXPECT_EQ(u32(0x45C), 70000u);
    EXPECT_EQ(u32(0x460), 600u);
    EXPECT_TRUE(untouchedExcept(
        {{0x004, 4}, {0x408, 12}, {0x41C, 8}, {0x424, 34}, {0x44C, 12}, {0x45C, 12}}));
}

TEST_F(InfoQuery, LeavesRecordUntouchedForAnythingButAKvbHeader) {
    // One byte less than the 18 that the short form needs, which is where its vertical resolution
    // ends.
    Bytes shortOf17 = shortHeader({1, 1, 1, 1, 1, 1});
    shortOf17.resize(17);
    Bytes unknownMagic = shortHeader({1, 1, 1, 1, 1, 1});
    unknownMagic[3] = 'J';
    // One byte less than the 34 that the long form needs. The resolutions already end at offset
    // 30, so having all the reported fields is not enough.
    Bytes longOf33 = longHeader({1, 1, 1, 1, 1, 1});
    longOf33.resize(33);
    for (const Bytes& file : {Bytes{}, shortOf17, unknownMagic, longOf33}) {
        SCOPED_TRACE(file.size());
        EXPECT_EQ(query(file), 0);
        EXPECT_TRUE(untouched());
    }
}

TEST_F(InfoQuery, NeedsOnlyTheDescribingBytesOfEachForm) {
    Bytes short18 = shortHeader({5, 6, 1, 7, 8, 1});
    short18.resize(18);
    EXPECT_EQ(query(short18), 1);
    Bytes long34 = longHeader({5, 6, 1, 7, 8, 1});
    long34.resize(34);
    EXPECT_EQ(query(long34), 1);
    EXPECT_EQ(u32(0x460), 8u);
}

TEST_F(InfoQuery, IgnoresTheHostsFilePosition) {
    const Bytes file = shortHeader({37, 9, 1, 300, 200, 1});
    ASSERT_EQ(query(file, 0), 1);
    const auto first = record_;
    record_.fill(kPattern);
    // Only 5 of the 28 bytes follow position 23, so a query that read on from there would find no
    // header. The record is refilled first, so that equality cannot come from leftovers of the
    // first query.
    ASSERT_EQ(query(file, 23), 1);
    EXPECT_EQ(record_, first);
}

TEST_F(InfoQuery, ReadsRowOrderFromTheUpperFourBitsOfItsByte) {
    struct Case {
        uint8_t code;
        uint32_t rowOrder;
    };
    // An upper half of zero gives 1 and any other gives 4, whatever the lower half holds: 0x0F is
    // still 1, while 0x10 is already 4.
    for (const Case c : {Case{0x01, 1}, Case{0x00, 1}, Case{0x0F, 1}, Case{0x10, 4}, Case{0x41, 4},
                         Case{0xF0, 4}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        ASSERT_EQ(query(shortHeader({1, 1, 1, 1, 1, c.code})), 1);
        EXPECT_EQ(u32(0x44C), c.rowOrder);
        ASSERT_EQ(query(longHeader({1, 1, 1, 1, 1, c.code})), 1);
        EXPECT_EQ(u32(0x44C), c.rowOrder);
    }
}

TEST_F(InfoQuery, ComputesImageSizeWithThirtyTwoBitStride) {
    struct Case {
        uint32_t bitsPerPixel, width, height;
        uint64_t imageSize;
    };
    // The size is (width * bitsPerPixel + 31) / 32 * 4 * height, with the stride in 32-bit
    // arithmetic and only the last product in 64 bits. For 8 bits and width 37, 296 + 31 = 327
    // gives 10 words, so 40 bytes times 9 rows is 360. Width 0xFFFFFFE0 is the largest multiple of
    // 32 that does not wrap: adding 31 gives 0xFFFFFFFF and a stride of 0x1FFFFFFC.
    const Case cases[] = {
        {1, 37, 9, 72},
        {1, 70000, 3, 26256},
        {8, 37, 9, 360},  // not validated: 8 bits per pixel are reported as such
        {1, 0, 5, 0},
        {1, 0xFFFFFFF0u, 2, 0},                                        // width + 31 wraps to 15
        {2, 0x80000000u, 7, 0},                                        // the product wraps to 0
        {1, 0xFFFFFFE0u, 0xFFFFFFFFu, 0x1FFFFFFCull * 0xFFFFFFFFull},  // 64-bit product
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // The long form is needed because several widths and heights do not fit in 16 bits.
        ASSERT_EQ(query(longHeader({c.width, c.height, c.bitsPerPixel, 1, 1, 1})), 1);
        EXPECT_EQ(u64(0x41C), c.imageSize);
        EXPECT_EQ(u32(0x410), c.bitsPerPixel);
    }
}

TEST_F(InfoQuery, SetsFlagBitWithoutClearingTheHostsBits) {
    put32Record(0x464, 0x80000001u);
    ASSERT_EQ(query(shortHeader({1, 1, 1, 1, 1, 1})), 1);
    EXPECT_EQ(u32(0x464), 0x80000041u);
}

// ---- Header writing ---------------------------------------------------------

struct HeaderInput {
    uint32_t width, height, xResolution, yResolution, rowOrder;
};

Bytes buildHeader(const HeaderInput& in, std::array<uint8_t, 16> colourBlock) {
    FilterBitmap bitmap{};
    bitmap.width = in.width;
    bitmap.height = in.height;
    bitmap.xResolution = in.xResolution;
    bitmap.yResolution = in.yResolution;
    bitmap.rowOrder = in.rowOrder;
    // The buffer is sized for the longer form so that either fits, then cut to the length the
    // writer returns. The 0xEE filler makes a byte the writer skipped show up in the comparisons.
    Bytes out(kvbLongHeaderSize, 0xEE);
    out.resize(kvbBuildHeader(&bitmap, colourBlock.data(), out.data()));
    return out;
}

// Only the second half appears in the expected headers. 0x77 and 0x88 sit in the fourth byte of
// its two entries, so a plain copy of the block would be noticed.
constexpr std::array<uint8_t, 16> kColours = {0,    0,    0,    0,    0,    0,    0,    0,
                                              0x10, 0x11, 0x12, 0x77, 0x20, 0x21, 0x22, 0x88};

TEST(HeaderWriting, ShortFormMatchesTheFormatsExample) {
    const Bytes expected = {'Q',  'X',  'R',  'I', 0x01, 0,    0,    0, 0x01, 0,
                            0x25, 0,    0x09, 0,   0x2C, 0x01, 0xC8, 0, 0x02, 0,
                            0x10, 0x11, 0x12, 0,   0x20, 0x21, 0x22, 0};
    EXPECT_EQ(buildHeader({37, 9, 300, 200, 1}, kColours), expected);
}

TEST(HeaderWriting, LongFormMatchesTheFormatsExample) {
    // Width 70000 is 0x00011170, stored as 70 11 01 00 from offset 14. It alone forces the long
    // form, since the height is just 3.
    const Bytes expected = {'Q',  'X',  'R', 'i',  0x28, 0,    0, 0,    0x01, 0,    0,
                            0,    0x01, 0,   0x70, 0x11, 0x01, 0, 0x03, 0,    0,    0,
                            0x2C, 0x01, 0,   0,    0xC8, 0,    0, 0,    0,    0,    0,
                            0,    0x02, 0,   0x10, 0x11, 0x12, 0, 0x20, 0x21, 0x22, 0};
    EXPECT_EQ(buildHeader({70000, 3, 300, 200, 1}, kColours), expected);
}

TEST(HeaderWriting, ChoosesLongFormOnlyAbove65535) {
    struct Case {
        uint32_t width, height;
        size_t size;
    };
    // Either dimension alone is enough to switch forms, and 0xFFFFFFFF must count as large, not as
    // -1. The horizontal resolution of 70000 passed below does not matter: 65535 by 65535 still
    // gives 28 bytes.
    for (const Case c : {Case{65535, 65535, 28}, Case{65536, 1, 44}, Case{1, 65536, 44},
                         Case{0, 0, 28}, Case{0xFFFFFFFFu, 1, 44}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes header = buildHeader({c.width, c.height, 70000, 1, 1}, kColours);
        EXPECT_EQ(header.size(), c.size);
    }
}

TEST(HeaderWriting, ShortFormKeepsLowSixteenBitsOfResolution) {
    const Bytes header = buildHeader({10, 10, 70000, 65536 + 200, 1}, kColours);
    // 70000 - 65536 = 4464; the excess is dropped without choosing the long form.
    EXPECT_EQ(header[14] | (header[15] << 8), 4464);
    EXPECT_EQ(header[16] | (header[17] << 8), 200);
}

TEST(HeaderWriting, WritesRowOrderOneAsOneAndEveryOtherAs0x41) {
    struct Case {
        uint32_t rowOrder;
        uint8_t code;
    };
    // Read back by the query, 0x01 gives 1 and 0x41 gives 4, so row orders 0 and 2 do not survive
    // a round trip as themselves.
    for (const Case c : {Case{1, 0x01}, Case{2, 0x41}, Case{4, 0x41}, Case{0, 0x41}}) {
        const Bytes shortForm = buildHeader({1, 1, 1, 1, c.rowOrder}, kColours);
        EXPECT_EQ(Bytes(shortForm.begin() + 4, shortForm.begin() + 8), (Bytes{c.code, 0, 0, 0}));
        const Bytes longForm = buildHeader({70000, 1, 1, 1, c.rowOrder}, kColours);
        EXPECT_EQ(Bytes(longForm.begin() + 8, longForm.begin() + 12), (Bytes{c.code, 0, 0, 0}));
    }
}

TEST(HeaderWriting, StoresZeroInEachColoursFourthByte) {
    const Bytes header = buildHeader({1, 1, 1, 1, 1}, kColours);
    // The colour entries of the short form start at 20 and 24, so their fourth bytes are 23 and
    // 27. The input holds nonzero values there.
    EXPECT_EQ(header[23], 0);
    EXPECT_EQ(header[27], 0);
}

// ---- Entries ------------------------------------------------------------------

class Entries : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override { testkernel::reset(); }
};

TEST_F(Entries, LoadWithoutFileNameFailsBeforeOpening) {
    FilterBitmap bitmap{};
    FilterFileInfo info{};
    // Value initialisation leaves the file name null, the one condition under test; the bitmap,
    // info and buffer size are supplied so that they are not the cause of the failure.
    LoadRequest request{};
    request.bitmap = &bitmap;
    request.fileInfo = &info;
    request.readBufferSize = 16;
    EXPECT_EQ(fltLoad(&request, nullptr, nullptr, 0), -8);
    EXPECT_TRUE(testkernel::events().empty());
}

int32_t countingPrepare(FilterBitmap*, uint64_t*, uint32_t, uint32_t*, uint8_t**, uint32_t,
                        uint64_t userData, uint64_t, uint8_t**) {
    // userData carries the address of the test's counter, which must outlive the save call.
    ++*reinterpret_cast<int*>(userData);
    return 1;
}

int32_t countingFinish(FilterBitmap*, uint64_t*, uint32_t*, uint8_t**, uint8_t**) {
    return 1;
}

TEST_F(Entries, SaveOfOtherThanOneBitPerPixelFailsBeforeOpening) {
    // The log of events is not reset between rounds, so the empty check in each round also covers
    // the rounds before it.
    for (uint32_t bitsPerPixel : {0u, 2u, 8u}) {
        int prepared = 0;
        FilterBitmap bitmap{};
        SaveRequest request{};
        request.fileName = "out.kvb";
        request.bitmap = &bitmap;
        request.bitsPerPixel = bitsPerPixel;
        request.userData = reinterpret_cast<uint64_t>(&prepared);
        request.prepareCallback = countingPrepare;
        request.finishCallback = countingFinish;
        EXPECT_EQ(fltSave(&request, nullptr, nullptr, 0), -27);
        EXPECT_EQ(prepared, 0);
        EXPECT_TRUE(testkernel::events().empty());
    }
}

TEST_F(Entries, ModuleLoadForwardsItsLastThreeArgumentsAndResult) {
    testkernel::setModuleLoadResult(-1234);
    int a = 0, b = 0, c = 0, self = 0;
    EXPECT_EQ(VARN_Load(&self, &a, &b, &c), -1234);
    const auto call = testkernel::lastModuleLoad();
    // Stops the test if no call was recorded, since the lines below dereference the optional.
    ASSERT_TRUE(call.has_value());
    // The address handed on is that of the entry itself, not its first argument; self is passed
    // only to show that it is not forwarded.
    EXPECT_EQ(call->address, reinterpret_cast<void*>(&VARN_Load));
    EXPECT_EQ(call->arg2, &a);
    EXPECT_EQ(call->arg3, &b);
    EXPECT_EQ(call->arg4, &c);
    // A second, positive result with null arguments shows that the return value is passed through
    // unchanged and that null pointers do not stop the call.
    testkernel::setModuleLoadResult(7);
    EXPECT_EQ(VARN_Load(nullptr, nullptr, nullptr, nullptr), 7);
}

}  // namespace
