// SPDX-License-Identifier: Apache-2.0
// The load driver against the test kernel: what it opens, reads, allocates,
// hands the host and releases, on the way through and on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "host_fixtures.h"
#include "kernel_log.h"
#include "kvb.h"
#include "test_kernel.h"

namespace kvbtest {
namespace {

using testkernel::Call;

using kvbtest::PrintTo;

// Runs fltLoad against the test kernel and checks its result, the rows the host received and the
// kernel's log. The usual path is that savedFile encodes an image, a LoadHost describes the bitmap
// to fill, and load puts the bytes into the kernel and calls the driver. savedFile resets the
// kernel, so it has to run before a failure is arranged, and a log has to be checked before the
// next reset. The LoadDriver fixture resets around each test and reports blocks or files left
// behind.
constexpr const char* kFile = "in.kvb";
constexpr const char16_t* kUnitTag = u"src/fileformats/c/kvb/common/kvb.cpp";

// The entries a change list needs for every row of the width: k runs of 1 bits
// take 2k + 4 entries and a row holds at most (width + 1) / 2 runs; never fewer than 32768.
uint64_t changeListEntries(uint32_t width) {
    // The minimum holds up to width 32764, where 2 * 16382 + 4 is exactly 32768; width 32765
    // already needs 32770. The 64-bit sum cannot wrap for widths near the top of uint32_t.
    return std::max<uint64_t>(32768, 2 * ((uint64_t{width} + 1) / 2) + 4);
}

void putUint32(Bytes& bytes, size_t at, uint32_t value) {
    // Least significant byte first: 48 is stored as 0x30, 0, 0, 0. The four bytes must already
    // exist, as nothing here grows the vector.
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

class LoadDriver : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override {
        // Has to come before the reset, which starts the kernel afresh. A test that resets between
        // rounds must call this itself at the end of each round, since only the last round is
        // still visible here.
        expectNothingLeft();
        testkernel::reset();
    }

    static void expectNothingLeft() {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::openFileCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
        EXPECT_EQ(testkernel::badHandles(), 0);
    }

    // Puts the file into the kernel and loads it into a bitmap sized from the image.
    static int32_t load(LoadHost& host, const Bytes& file, uint64_t openParam = 0) {
        // Does not reset the kernel, so a failure arranged beforehand stays in force for this
        // load.
        testkernel::putFile(kFile, file);
        return fltLoad(&host.request, nullptr, nullptr, openParam);
    }

    // Every block released, newest first, then the file closed.
    static void expectReleasedInOrderThenClosed() {
        // The expected list is derived from the allocations in the same log, so the check fits a
        // load that stopped anywhere; with no allocation both sides are empty. The log must hold a
        // single load, or the count of closes would be wrong.
        EXPECT_EQ(blocksOf(Call::Free), expectedReleases(blocksOf(Call::Alloc)));
        ASSERT_EQ(testkernel::callCount(Call::Close), 1);
        EXPECT_EQ(testkernel::events().back().call, Call::Close);
    }
};

std::vector<Bytes> firstRows(const Image& image, size_t count) {
    // The count must not exceed the image's rows, because the iterator arithmetic is unchecked.
    return {image.rows.begin(), image.rows.begin() + static_cast<std::ptrdiff_t>(count)};
}

// ---- Every way out of the failure table -------------------------------------

struct LoadFailure {
    const char* name;
    int32_t result;
    size_t allocations;  // krnMemAlloc calls, the failed one included
    bool palette;        // the bitmap got its colours before the failure
    // Changes the file, the host or the kernel just before the load.
    std::function<void(Bytes& file, LoadHost& host)> arrange;
};

class LoadFailureTable : public LoadDriver, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFailureTable, ReleasesWhatExistsClosesTheFileAndReturnsItsResult) {
    const Image image = noiseImage(12, 3, 7);
    Bytes file = savedFile(image);
    LoadHost host(kFile, image.width, image.height);
    // Comes after savedFile, whose reset would drop an arranged allocation failure, and after the
    // host exists, as some cases change its bitmap.
    GetParam().arrange(file, host);

    EXPECT_EQ(load(host, file), GetParam().result);
    EXPECT_EQ(testkernel::callCount(Call::Alloc), static_cast<int>(GetParam().allocations));
    EXPECT_EQ(testkernel::callCount(Call::Palette), GetParam().palette ? 1 : 0);
    // Fewer calls than rows shows that the load ended early. A shortened stream may still yield
    // some rows first, and those must match the image.
    EXPECT_LT(host.calls.size(), image.height);
    EXPECT_EQ(host.rows, firstRows(image, host.calls.size()));
    expectReleasedInOrderThenClosed();
}

void cutTo(Bytes& file, size_t size) {
    file.resize(size);
}

// The allocation counts follow the order of the load. Header and width checks come before any
// block, then the coder takes 334, the change lists bring it to 336, priming allocates nothing,
// and the run-row buffer is number 337. Only the last two cases get past that buffer to the
// palette: a file cut to the header plus 4 bytes still has the three that priming takes.
INSTANTIATE_TEST_SUITE_P(
    EveryExit, LoadFailureTable,
    ::testing::Values(
        LoadFailure{"ShortHeader", -7, 0, false,
                    [](Bytes& f, LoadHost&) { cutTo(f, kShortHeader - 1); }},
        LoadFailure{"UnknownMagic", -7, 0, false, [](Bytes& f, LoadHost&) { f[3] = 'J'; }},
        LoadFailure{"WidthAtSentinel", -7, 0, false,
                    [](Bytes&, LoadHost& h) { h.bitmap.width = kvbWidthLimit; }},
        LoadFailure{"WidthFarAboveSentinel", -7, 0, false,
                    [](Bytes&, LoadHost& h) { h.bitmap.width = 0xFFFFFFFF; }},
        LoadFailure{"CoderRecord", -1, 1, false,
                    [](Bytes&, LoadHost&) { testkernel::failAllocation(1); }},
        LoadFailure{"CoderModel", -1, 200, false,
                    [](Bytes&, LoadHost&) { testkernel::failAllocation(200); }},
        LoadFailure{"FirstChangeList", -1, kCoderAllocations + 1, false,
                    [](Bytes&, LoadHost&) { testkernel::failAllocation(kCoderAllocations + 1); }},
        LoadFailure{"SecondChangeList", -1, kCoderAllocations + 2, false,
                    [](Bytes&, LoadHost&) { testkernel::failAllocation(kCoderAllocations + 2); }},
        LoadFailure{"PrimingFindsNoStream", -7, kCoderAllocations + 2, false,
                    [](Bytes& f, LoadHost&) { cutTo(f, kShortHeader); }},
        LoadFailure{"PrimingFindsTwoBytes", -7, kCoderAllocations + 2, false,
                    [](Bytes& f, LoadHost&) { cutTo(f, kShortHeader + 2); }},
        LoadFailure{"RunRowBuffer", -1, kLoadAllocations, false,
                    [](Bytes&, LoadHost&) { testkernel::failAllocation(kLoadAllocations); }},
        LoadFailure{"StreamEndsOneByteEarly", -7, kLoadAllocations, true,
                    [](Bytes& f, LoadHost&) { cutTo(f, f.size() - 1); }},
        LoadFailure{"StreamEndsInsideTheFirstRows", -7, kLoadAllocations, true,
                    [](Bytes& f, LoadHost&) { cutTo(f, kShortHeader + 4); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadDriver, RefusesAMissingFileNameBeforeTouchingTheKernel) {
    LoadHost host(kFile, 12, 3);
    host.request.fileName = nullptr;
    EXPECT_EQ(fltLoad(&host.request, nullptr, nullptr, 0), -8);
    EXPECT_TRUE(testkernel::events().empty());
}

TEST_F(LoadDriver, ReportsAFailedOpenWithoutClosingOrAllocating) {
    // No file of this name was put into the kernel, so the open itself fails. The single event in
    // the log then rules out both an allocation and a close.
    LoadHost host("absent.kvb", 12, 3);
    EXPECT_EQ(fltLoad(&host.request, nullptr, nullptr, 0), -10);
    ASSERT_EQ(testkernel::events().size(), 1u);
    EXPECT_EQ(testkernel::events()[0].call, Call::Open);
}

TEST_F(LoadDriver, ReadsTheLongHeaderInTwoPartsAndFailsOnAShortSecondPart) {
    const Image image = noiseImage(70000, 2, 3);
    Bytes file = savedFile(image);
    // At 43 bytes the first read still gets its 28, but only 15 of the 16 bytes of the second part
    // are left.
    file.resize(kLongHeader - 1);
    LoadHost host(kFile, image.width, image.height);
    EXPECT_EQ(load(host, file), -7);
    const auto reads = testkernel::eventsOf(Call::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].count, kShortHeader);
    EXPECT_EQ(reads[1].count, kLongHeader - kShortHeader);
    EXPECT_EQ(testkernel::callCount(Call::Alloc), 0);
    expectReleasedInOrderThenClosed();
}

// Just below the refused widths the driver goes on to allocate lists for the width.
TEST_F(LoadDriver, AcceptsTheWidestWidthBelowTheSentinel) {
    const Bytes file = savedFile(noiseImage(12, 3, 7));
    LoadHost host(kFile, kvbMaxWidth, 3);
    // The 64 MiB limit leaves room for the coder's blocks but not for a change list of the widest
    // width. The load therefore passes the width check and ends with -1 at allocation 335, whose
    // requested size can still be read from the log.
    testkernel::limitLiveBytes(64u << 20);
    EXPECT_EQ(load(host, file), -1);
    const auto allocs = testkernel::eventsOf(Call::Alloc);
    ASSERT_EQ(allocs.size(), kCoderAllocations + 1);
    EXPECT_EQ(allocs.back().count, changeListEntries(kvbMaxWidth));
    EXPECT_EQ(allocs.back().size, 4u);
    expectReleasedInOrderThenClosed();
}

TEST_F(LoadDriver, ReleasesEverythingWhenNthAllocationFails) {
    const Image image = noiseImage(12, 3, 7);
    const Bytes file = savedFile(image);
    // Goes through all 337 allocations. Each round resets first, which clears the log and the
    // failure of the round before, so blocks left over are looked for inside the loop.
    for (size_t n = 1; n <= kLoadAllocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        testkernel::reset();
        testkernel::failAllocation(static_cast<int>(n));
        LoadHost host(kFile, image.width, image.height);
        EXPECT_EQ(load(host, file), -1);
        EXPECT_EQ(testkernel::callCount(Call::Alloc), static_cast<int>(n));
        // The last allocation still precedes the palette and the first row, so no round may reach
        // the host.
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(testkernel::callCount(Call::Palette), 0);
        expectReleasedInOrderThenClosed();
        expectNothingLeft();
    }
}

struct ReadFaultCase {
    const char* name;
    Image image;
    uint32_t readBufferSize;
    // 1 for the short header, 2 for the long one; the test also uses it to pick the header size to
    // subtract from the file.
    size_t headerReads;
};

class LoadReadFaults : public LoadDriver, public ::testing::WithParamInterface<ReadFaultCase> {};

// A read that returns 0 or -1, or as a faulty kernel might -2 or more bytes
// than were asked, ends the load with -7 wherever it comes: in the header,
// while priming, or inside any row, whose earlier rows stay delivered.
TEST_P(LoadReadFaults, FailsWithMinusSevenAtEveryRead) {
    const ReadFaultCase& c = GetParam();
    const Bytes file = savedFile(c.image);
    // An undisturbed load first, to learn how many reads there are and how many bytes each one
    // asks for. The rounds below then disturb one read at a time.
    LoadHost clean(kFile, c.image.width, c.image.height, c.readBufferSize);
    ASSERT_EQ(load(clean, file), 1);
    const int reads = testkernel::callCount(Call::Read);
    const auto asked = testkernel::eventsOf(Call::Read);
    // A result, or (overAsked) one more than the count the read asks for.
    struct Failure {
        int32_t result;
        bool overAsked;
    };
    const size_t streamBytes = file.size() - (c.headerReads == 1 ? kShortHeader : kLongHeader);
    // Rounds up, as the last read may find less than a full buffer: 10 stream bytes with a 3-byte
    // buffer take (10 + 2) / 3 = 4 reads.
    const size_t streamReads = (streamBytes + c.readBufferSize - 1) / c.readBufferSize;
    EXPECT_EQ(static_cast<size_t>(reads), c.headerReads + streamReads)
        << "the stream is read to its end, never beyond";

    for (const Failure failure :
         {Failure{0, false}, Failure{-1, false}, Failure{-2, false}, Failure{0, true}}) {
        size_t rowsBefore = 0;
        // Goes one past the last read. A failure set for that read must change nothing, which
        // shows that the driver never asks for it.
        for (int n = 1; n <= reads + 1; ++n) {
            // Reads count from 1 and the recorded ones from 0. Read 1 asks for 28 bytes, so the
            // over-long answer is 29. The extra round has no recorded count and takes the plain
            // result instead.
            const int32_t returned =
                failure.overAsked && n <= reads
                    ? static_cast<int32_t>(asked[static_cast<size_t>(n - 1)].count) + 1
                    : failure.result;
            SCOPED_TRACE("read " + std::to_string(n) + " returns " + std::to_string(returned));
            testkernel::reset();
            testkernel::failRead(n, returned);
            LoadHost host(kFile, c.image.width, c.image.height, c.readBufferSize);
            const int32_t result = load(host, file);
            if (n == reads + 1) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(host.rows, c.image.rows);
                continue;
            }
            EXPECT_EQ(result, -7);
            EXPECT_EQ(testkernel::callCount(Call::Read), n) << "no read after the failed one";
            const bool inHeader = n <= static_cast<int>(c.headerReads);
            // Header reads come before the first allocation, so a failure there must show none and
            // a later one at least one.
            EXPECT_EQ(testkernel::callCount(Call::Alloc) == 0, inHeader);
            // A failure further into the stream cannot deliver fewer rows than an earlier one, so
            // the count may only stay or grow from round to round. It starts again at 0 for each
            // kind of failure.
            EXPECT_GE(host.calls.size(), rowsBefore);
            EXPECT_LT(host.calls.size(), c.image.height);
            EXPECT_EQ(host.rows, firstRows(c.image, host.calls.size()));
            rowsBefore = host.calls.size();
            expectReleasedInOrderThenClosed();
            expectNothingLeft();
        }
    }
}

// One-byte reads place a failure at each single byte of the stream, while a three-byte read covers
// the whole priming at once. Every read costs four more loads, so the length of the stream sets
// the running time; the wide image has only about 140 of its 70000 pixels set.
INSTANTIATE_TEST_SUITE_P(
    SmallLoads, LoadReadFaults,
    ::testing::Values(ReadFaultCase{"ShortHeaderByteReads", noiseImage(12, 3, 7), 1, 1},
                      ReadFaultCase{"ShortHeaderThreeByteReads", noiseImage(12, 3, 7), 3, 1},
                      ReadFaultCase{"LongHeaderByteReads", noiseImage(70000, 1, 9, 2), 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadDriver, PrimingTakesExactlyTheFirstThreeStreamBytes) {
    const Image image = noiseImage(12, 3, 7);
    const Bytes file = savedFile(image);
    // Read 1 takes the header, and with a one-byte buffer reads 2, 3 and 4 fetch one stream byte
    // each. All three must fail at the same stage, with 336 allocations made and no palette set.
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE("read " + std::to_string(n));
        testkernel::reset();
        testkernel::failRead(n, 0);
        LoadHost host(kFile, image.width, image.height, 1);
        EXPECT_EQ(load(host, file), -7);
        EXPECT_EQ(testkernel::callCount(Call::Alloc), static_cast<int>(kCoderAllocations + 2))
            << "a failed priming comes before the run-row buffer";
        EXPECT_EQ(testkernel::callCount(Call::Palette), 0);
        expectReleasedInOrderThenClosed();
    }
}

// ---- The host's side of a successful load -----------------------------------

struct FlagsCase {
    uint32_t height;
    std::vector<uint32_t> flags;
};

class LoadRowFlags : public LoadDriver, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(LoadRowFlags, MarkTheFirstAndTheLastRow) {
    const Image image = noiseImage(9, GetParam().height, 11);
    LoadHost host(kFile, image.width, image.height);
    ASSERT_EQ(load(host, savedFile(image)), 1);
    std::vector<uint32_t> flags;
    for (const LoadRowCall& call : host.calls) flags.push_back(call.flags);
    EXPECT_EQ(flags, GetParam().flags);
    EXPECT_EQ(host.rows, image.rows);
}

// Compared with the 0x13 of a middle row, the first row adds 0x04 and the last adds 0x08. A single
// row is both, which gives 0x13 + 0x04 + 0x08 = 0x1F.
INSTANTIATE_TEST_SUITE_P(Heights, LoadRowFlags,
                         ::testing::Values(FlagsCase{1, {0x1F}}, FlagsCase{2, {0x17, 0x1B}},
                                           FlagsCase{4, {0x17, 0x13, 0x13, 0x1B}}));

TEST_F(LoadDriver, HandsEveryCallbackItsRecordsIndexAndUserData) {
    const Image image = noiseImage(12, 3, 7);
    LoadHost host(kFile, image.width, image.height);
    // Stamps a call with the length of the log at that moment, so an event at position p came
    // before the call exactly when the stamp is greater than p.
    host.stampClock = [] { return testkernel::events().size(); };
    ASSERT_EQ(load(host, savedFile(image), 0xFEEDFACE12345678ull), 1);

    const auto opens = testkernel::eventsOf(Call::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, kFile);
    EXPECT_EQ(opens[0].flags, 0);
    EXPECT_EQ(opens[0].permission, 0x100);
    EXPECT_EQ(opens[0].openParam, 0xFEEDFACE12345678ull);

    ASSERT_EQ(host.calls.size(), image.height);
    for (uint32_t i = 0; i < image.height; ++i) {
        const LoadRowCall& call = host.calls[i];
        EXPECT_EQ(call.fileInfo, &host.fileInfo);
        EXPECT_EQ(call.bitmap, &host.bitmap);
        EXPECT_NE(call.runRow, nullptr);
        EXPECT_EQ(call.index, i);
        EXPECT_EQ(call.one, 1u);
        EXPECT_EQ(call.userData, 0x0102030405060708ull);
        // Without a palette event indexOfFirst gives the size of the whole log, which no stamp
        // exceeds, so the check would fail then as well.
        EXPECT_GT(call.stamp, indexOfFirst(Call::Palette))
            << "the colours come before the first row";
    }
    EXPECT_FALSE(host.malformedRunRow);
    EXPECT_EQ(host.rows, image.rows);
    expectReleasedInOrderThenClosed();
}

// The run-row buffer serves every row; the allocations tell what each block is for.
TEST_F(LoadDriver, AllocatesEachBlockOnceWithTheSizesOfTheBitmap) {
    // The widths lie on both sides of the change lists' minimum: 32764 needs exactly 32768
    // entries, 32765 needs 32770 and 40001 needs 40006. Alternating pixels give each row as many
    // runs as it can hold, so the lists are really filled to that need.
    for (uint32_t width : {12u, 32764u, 32765u, 40001u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const Image image = alternatingImage(width, 3);
        const Bytes file = savedFile(image);
        LoadHost host(kFile, width, image.height, 777);
        ASSERT_EQ(load(host, file), 1);
        EXPECT_EQ(host.rows, image.rows) << "every row of the width fits the change lists";

        const auto allocs = testkernel::eventsOf(Call::Alloc);
        ASSERT_EQ(allocs.size(), kLoadAllocations);
        // The log is read by position: index 0 is the coder's record, 1 its I/O buffer, 334 and
        // 335 the change lists, and the last the run-row buffer.
        EXPECT_EQ(allocs[1].count * allocs[1].size, 777u)
            << "the I/O buffer has the host's read size";
        for (size_t list : {kCoderAllocations, kCoderAllocations + 1}) {
            EXPECT_EQ(allocs[list].count, changeListEntries(width));
            EXPECT_EQ(allocs[list].size, 4u);
        }
        // Counted in single bytes: width 12 asks for (12 + 4) * 2 = 32.
        EXPECT_EQ(allocs.back().count, (uint64_t{width} + 4) * 2);
        EXPECT_EQ(allocs.back().size, 1u);
        for (const testkernel::Event& e : testkernel::events()) {
            if (e.call == Call::Alloc || e.call == Call::Free) {
                EXPECT_EQ(e.tag, kUnitTag);
            }
        }
        expectReleasedInOrderThenClosed();
        expectNothingLeft();
        testkernel::reset();
    }
}

// Resolutions and row order come from the info record, the colours from the
// header (each with 0 as its fourth byte), and no other byte of either record changes.
struct PaletteCase {
    const char* name;
    uint32_t width;
    // Byte offsets of the two colours in the file. They are the last eight bytes of either header:
    // 20 and 24 of 28, 36 and 40 of 44.
    size_t colour0, colour1;
};

class LoadBitmapSetup : public LoadDriver, public ::testing::WithParamInterface<PaletteCase> {};

TEST_P(LoadBitmapSetup, GivesTheBitmapInfoRecordValuesAndHeaderColours) {
    const Image image = noiseImage(GetParam().width, 2, 5, 20);
    Bytes file = savedFile(image);
    // The fourth bytes are not 0 in the file, so the zeros expected in the palette cannot simply
    // have been copied from it.
    const uint8_t colour0[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    const uint8_t colour1[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    std::memcpy(file.data() + GetParam().colour0, colour0, 4);
    std::memcpy(file.data() + GetParam().colour1, colour1, 4);

    LoadHost host(kFile, image.width, image.height);
    // Gives every byte of the bitmap a known pattern, so that the comparison at the end notices a
    // write to any other field. The fields the load needs must be set after this.
    std::memset(&host.bitmap, 0xC3, sizeof host.bitmap);
    host.bitmap.width = image.width;
    host.bitmap.height = image.height;
    host.bitmap.paletteParam = 0x3456;
    host.fileInfo.xResolution = 123;
    host.fileInfo.yResolution = 456;
    host.fileInfo.rowOrder = 4;
    // Both copies are taken after the last change to the records and before the load.
    const FilterFileInfo infoBefore = host.fileInfo;
    const FilterBitmap bitmapBefore = host.bitmap;
    bool setBeforeFirstRow = false;
    // Sampled inside the first row callback, because a look at the bitmap after the load could not
    // tell whether the values were there in time.
    host.onRow = [&](LoadHost& h, uint32_t index) {
        if (index == 0)
            setBeforeFirstRow = h.bitmap.xResolution == 123 && h.bitmap.yResolution == 456 &&
                                h.bitmap.rowOrder == 4;
    };
    ASSERT_EQ(load(host, file), 1);

    EXPECT_TRUE(setBeforeFirstRow);
    const auto palettes = testkernel::eventsOf(Call::Palette);
    ASSERT_EQ(palettes.size(), 1u);
    EXPECT_EQ(palettes[0].block, &host.bitmap);
    EXPECT_EQ(palettes[0].paletteParam, 0x3456);
    EXPECT_EQ(palettes[0].data, (Bytes{0xA1, 0xA2, 0xA3, 0x00, 0xB1, 0xB2, 0xB3, 0x00}));

    EXPECT_EQ(std::memcmp(&host.fileInfo, &infoBefore, sizeof infoBefore), 0);
    // Starts from the bitmap as it was and applies just the permitted changes, so comparing whole
    // records also covers the fields that must stay as they were.
    FilterBitmap expected = bitmapBefore;
    expected.xResolution = 123;
    expected.yResolution = 456;
    expected.rowOrder = 4;
    std::memcpy(expected.colourTable, palettes[0].data.data(), sizeof expected.colourTable);
    EXPECT_EQ(std::memcmp(&host.bitmap, &expected, sizeof expected), 0);
    EXPECT_EQ(host.rows, image.rows);
}

INSTANTIATE_TEST_SUITE_P(BothHeaders, LoadBitmapSetup,
                         ::testing::Values(PaletteCase{"Short", 12, 20, 24},
                                           PaletteCase{"Long", 70000, 36, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long header whose length field counts more than 40 bytes after the magic
// has the stream at 4 + length: the driver moves on from byte 44. A field of
// 40 or less (0 and 39 among them) leaves the stream at byte 44.
struct LengthCase {
    uint32_t lengthField;
    // The length less 40 when it is above 40, else 0: a length of 48 puts the stream at 4 + 48 =
    // 52, which is 8 bytes past the header.
    size_t extraBytes;
};

class LoadLongHeaderLength : public LoadDriver, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LoadLongHeaderLength, FindsTheStreamAtFourPlusALongerLengthElseAtByte44) {
    const Image image = noiseImage(70000, 2, 3, 30);
    Bytes file = savedFile(image);
    putUint32(file, 4, GetParam().lengthField);
    // The filler lies between header and stream. A load that went on from byte 44 would take it
    // for stream data and not give the image's rows.
    file.insert(file.begin() + kLongHeader, GetParam().extraBytes, 0xFF);

    LoadHost host(kFile, image.width, image.height);
    ASSERT_EQ(load(host, file), 1);
    EXPECT_EQ(host.rows, image.rows);
    const auto seeks = testkernel::eventsOf(Call::Seek);
    if (GetParam().extraBytes == 0) {
        EXPECT_TRUE(seeks.empty());
    } else {
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(seeks[0].count, GetParam().extraBytes);
        EXPECT_EQ(seeks[0].size, 1u) << "from the position after the header";
    }
}

// The cases sit close around 40, where the skip begins. The last one skips 5000 bytes, more than
// the host's read buffer of 4096 holds.
INSTANTIATE_TEST_SUITE_P(LengthFields, LoadLongHeaderLength,
                         ::testing::Values(LengthCase{40, 0}, LengthCase{0, 0}, LengthCase{39, 0},
                                           LengthCase{41, 1}, LengthCase{48, 8},
                                           LengthCase{40 + 5000, 5000}));

TEST_F(LoadDriver, SeeksBetweenTheSecondHeaderReadAndThePriming) {
    const Image image = noiseImage(70000, 2, 3, 30);
    Bytes file = savedFile(image);
    putUint32(file, 4, 48);
    file.insert(file.begin() + kLongHeader, 8, 0xFF);
    LoadHost host(kFile, image.width, image.height);
    ASSERT_EQ(load(host, file), 1);
    const auto& log = testkernel::events();
    const size_t seek = indexOfFirst(Call::Seek);
    ASSERT_LT(seek, log.size());
    size_t readsBefore = 0;
    // Counts the reads ahead of the seek: the two header parts and no stream byte yet. The
    // allocation check below adds that the coder and its I/O buffer do not exist at that point
    // either.
    for (size_t i = 0; i < seek; ++i) readsBefore += log[i].call == Call::Read;
    EXPECT_EQ(readsBefore, 2u);
    EXPECT_LT(seek, indexOfFirst(Call::Alloc));
}

struct StopCase {
    // The row whose callback answers with the result below instead of 1.
    uint32_t row;
    int32_t result;
};

class LoadCallbackStops : public LoadDriver, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LoadCallbackStops, EndsTheLoadWithTheCallbacksResult) {
    const Image image = noiseImage(12, 4, 13);
    LoadHost host(kFile, image.width, image.height, 1);
    host.rowResult = std::make_pair(GetParam().row, GetParam().result);
    EXPECT_EQ(load(host, savedFile(image)), GetParam().result);
    // The stopping call counts too, and its row is stored before the result is chosen: a stop at
    // row 2 leaves three calls and three rows.
    EXPECT_EQ(host.calls.size(), GetParam().row + 1);
    EXPECT_EQ(host.rows, firstRows(image, GetParam().row + 1));
    expectReleasedInOrderThenClosed();
}

// The results 0, 7 and -1 must each come back unchanged, a positive one included. Row 3 is the
// last of the four, so a stop there must not turn into the 1 of a complete load.
INSTANTIATE_TEST_SUITE_P(Results, LoadCallbackStops,
                         ::testing::Values(StopCase{0, 0}, StopCase{1, 7}, StopCase{2, 0},
                                           StopCase{3, 7}, StopCase{1, -1}));

TEST_F(LoadDriver, DeliversTheSameRowsWithOneByteReads) {
    const Image image = noiseImage(45, 20, 17, 300);
    const Bytes file = savedFile(image);
    LoadHost host(kFile, image.width, image.height, 1);
    ASSERT_EQ(load(host, file), 1);
    EXPECT_EQ(host.rows, image.rows);
    const auto reads = testkernel::eventsOf(Call::Read);
    // One read for the header and one for each stream byte, so the stream is read to its end and
    // not past it.
    ASSERT_EQ(reads.size(), 1 + file.size() - kShortHeader);
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].count, 1u);
}

TEST_F(LoadDriver, HeightZeroPrimesSetsUpTheBitmapAndDeliversNothing) {
    const Image image = noiseImage(12, 3, 7);
    // The file has three rows but the bitmap asks for none. The one-byte buffer makes the number
    // of reads tell how many stream bytes were taken.
    LoadHost host(kFile, image.width, 0, 1);
    host.fileInfo.xResolution = 77;
    EXPECT_EQ(load(host, savedFile(image)), 1);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(testkernel::callCount(Call::Read), 1 + 3)
        << "the header, then the three priming bytes";
    EXPECT_EQ(testkernel::callCount(Call::Palette), 1);
    EXPECT_EQ(host.bitmap.xResolution, 77u);
    expectReleasedInOrderThenClosed();
}

TEST_F(LoadDriver, HeightSmallerThanTheFileDecodesOnlyThatManyRows) {
    const Image image = noiseImage(30, 6, 19);
    const Bytes file = savedFile(image);
    LoadHost host(kFile, image.width, 3, 1);
    EXPECT_EQ(load(host, file), 1);
    EXPECT_EQ(host.rows, firstRows(image, 3));
    ASSERT_EQ(host.calls.size(), 3u);
    // The last-row mark follows the bitmap: row 2 ends its three rows although the file holds six.
    EXPECT_EQ(host.calls[2].flags, 0x1Bu);
    // With one-byte reads the count of reads is a count of bytes, so fewer reads than a full load
    // means that part of the stream was left alone.
    EXPECT_LT(static_cast<size_t>(testkernel::callCount(Call::Read)),
              1 + file.size() - kShortHeader)
        << "the rest of the stream stays unread";
    expectReleasedInOrderThenClosed();
}

TEST_F(LoadDriver, ReadsTheBitmapHeightAgainBeforeEveryRow) {
    const Image image = noiseImage(30, 6, 19);
    LoadHost host(kFile, image.width, image.height);
    host.onRow = [](LoadHost& h, uint32_t index) {
        // The height shrinks from 6 to 2 while row 0 is being delivered. Row 1 must then already
        // carry the last-row flags, and no third row may follow.
        if (index == 0) h.bitmap.height = 2;
    };
    EXPECT_EQ(load(host, savedFile(image)), 1);
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[1].flags, 0x1Bu);
    EXPECT_EQ(host.rows, firstRows(image, 2));
}

TEST_F(LoadDriver, TakesTheWidthFromTheBitmapNotFromTheHeader) {
    const Image image = noiseImage(20, 3, 23);
    Bytes file = savedFile(image);
    // Header and bitmap now disagree, so the rows can match only if the bitmap's width of 20
    // drives the decoding.
    file[10] = 99;  // the header's width, which the driver does not read
    LoadHost host(kFile, image.width, image.height);
    ASSERT_EQ(load(host, file), 1);
    EXPECT_EQ(host.rows, image.rows);
}

}  // namespace
}  // namespace kvbtest
