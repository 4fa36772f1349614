// SPDX-License-Identifier: Apache-2.0
// The save driver against the test kernel: the callbacks and what they are
// handed, the header and the stream as they leave in writes, and what is
// released, closed and finished on every way out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "host_fixtures.h"
#include "kernel_log.h"
#include "kvb.h"
#include "test_kernel.h"

namespace kvbtest {
namespace {

using testkernel::Call;

using kvbtest::PrintTo;

constexpr const char* kFile = "out.kvb";
// Size of the save's I/O buffer, checked against the second allocation below. A stream longer than
// this leaves in several writes, so the fixtures sit on and just past its multiples.
constexpr uint32_t kBlock = 32768;

// Noise images (seed 1, density one half) whose streams end at chosen
// lengths; the heights were found once by searching over the height.
struct NoiseFixture {
    uint32_t width;
    uint32_t height;
};
// The stream lengths hold only for this generator, this seed and this coder. One row more at width
// 3 takes the stream from 32768 to 32769 bytes, just over the block edge. SaveStreamWrites asserts
// the lengths, so a change to the coder or the generator shows up there first.
constexpr NoiseFixture kNoRows{3, 0};
constexpr NoiseFixture kFiveRows{3, 5};
constexpr NoiseFixture kStreamOf32768{3, 57413};
constexpr NoiseFixture kStreamOf32769{3, 57414};
constexpr NoiseFixture kStreamOf65536{5, 63549};

// Keeps each large image for the whole test run, because several cases share the same fixtures.
// The returned reference stays valid while later fixtures are added, since a std::map does not
// move its elements.
const Image& noiseFixture(NoiseFixture f) {
    static std::map<std::pair<uint32_t, uint32_t>, Image> made;
    // Inserts an empty Image only when the size is new, so the noise is generated once for each
    // width and height. The seed is not part of the key because it is fixed at 1.
    auto [it, added] = made.try_emplace({f.width, f.height});
    if (added) it->second = noiseImage(f.width, f.height, 1);
    return it->second;
}

// Wraps every test in a fresh kernel and a leak check. The suites with parameters derive from it,
// so each of their cases gets both as well.
class SaveDriver : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override {
        // Must come before the reset, which would clear the counts it looks at.
        expectNothingLeft();
        testkernel::reset();
    }

    // Covers what the kernel has seen since the last reset. A test that runs several saves with
    // resets between them has to call it itself before each reset, because TearDown sees only the
    // last run.
    static void expectNothingLeft() {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::openFileCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
        EXPECT_EQ(testkernel::badHandles(), 0);
    }

    // Runs one save with a clock that counts kernel calls, which lets callbacks be ordered against
    // them. A stamp of n means that n calls had been made when the callback ran: with the open as
    // event 0, a prepare that follows it at once gets stamp 1.
    static int32_t save(SaveHost& host, uint64_t openParam = 0) {
        host.stampClock = [] { return testkernel::events().size(); };
        return fltSave(&host.request, nullptr, nullptr, openParam);
    }

    // Blocks released newest first, the file closed, and only then the
    // finish callback, once, with no kernel call after it.
    static void expectReleasedClosedThenFinished(const SaveHost& host) {
        EXPECT_EQ(blocksOf(Call::Free), expectedReleases(blocksOf(Call::Alloc)));
        // A failed ASSERT leaves only this helper, not the calling test. The asserts here keep the
        // index into finishes and the look at the last event from running on empty lists.
        ASSERT_EQ(testkernel::callCount(Call::Close), 1);
        ASSERT_EQ(host.finishes.size(), 1u);
        // The finish stamp equals the final number of events, so no free, close or write can have
        // come after the callback.
        EXPECT_EQ(host.finishes[0].stamp, testkernel::events().size());
        EXPECT_EQ(testkernel::events().back().call, Call::Close);
    }

    static std::vector<uint64_t> writeSizes() {
        std::vector<uint64_t> sizes;
        for (const testkernel::Event& e : testkernel::eventsOf(Call::Write))
            sizes.push_back(e.count);
        return sizes;
    }

    // A file that does not exist and a file with no bytes both come back empty, so an empty result
    // alone does not prove that the open succeeded.
    static Bytes written() { return testkernel::fileBytes(kFile).value_or(Bytes{}); }
};

// ---- Every way out of the failure table -------------------------------------

TEST_F(SaveDriver, RefusesOtherBitsPerPixelBeforeOpeningOrCallingBack) {
    // These are the neighbours of 1, the depth the other saves use. The empty event list shows
    // that the depth is checked before the kernel is touched, so there is nothing to close or
    // finish.
    for (uint32_t bitsPerPixel : {0u, 2u}) {
        const Image image = noiseImage(12, 2, 1);
        SaveHost host(image, kFile);
        host.request.bitsPerPixel = bitsPerPixel;
        EXPECT_EQ(save(host), -27);
        EXPECT_TRUE(testkernel::events().empty());
        EXPECT_TRUE(host.prepares.empty() && host.rows.empty() && host.finishes.empty());
    }
}

TEST_F(SaveDriver, ReportsAFailedOpenWithoutAnyCallback) {
    const Image image = noiseImage(12, 2, 1);
    SaveHost host(image, kFile);
    testkernel::failOpen(1);
    EXPECT_EQ(save(host), -14);
    // The failed open is the only event: no close is tried on a file that never opened, and the
    // finish callback is not owed because the prepare never ran.
    ASSERT_EQ(testkernel::events().size(), 1u);
    EXPECT_EQ(testkernel::events()[0].call, Call::Open);
    EXPECT_TRUE(host.prepares.empty() && host.rows.empty() && host.finishes.empty());
}

// One way for a save to end after the file is open. The counts show how far it got, in the order
// prepare, header write, allocations, rows, final write; a stage that was not reached counts zero.
struct SaveFailure {
    const char* name;
    int32_t result;
    size_t allocations;  // krnMemAlloc calls, the failed one included
    size_t writes;       // krnFileWrite calls, the failed one included
    size_t rowsAsked;
    std::function<void(SaveHost&)> arrange;
    // Comes last with a default so that most cases can leave it out. The long header case sets
    // 70000, which is too wide for the short header.
    uint32_t width = 12;
};

class SaveFailureTable : public SaveDriver, public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(SaveFailureTable, ReleasesClosesFinishesOnceAndReturnsTheResult) {
    const SaveFailure& c = GetParam();
    const Image image = noiseImage(c.width, 3, 2);
    SaveHost host(image, kFile);
    host.onPrepare = [](SaveHost& h) { *h.prepares.back().flags = 0x4321; };
    // Runs after the default onPrepare is set, so a case may replace that callback. One that does
    // must store 0x4321 itself, or the flags check below fails.
    c.arrange(host);

    EXPECT_EQ(save(host), c.result);
    EXPECT_EQ(testkernel::callCount(Call::Alloc), static_cast<int>(c.allocations));
    EXPECT_EQ(testkernel::callCount(Call::Write), static_cast<int>(c.writes));
    EXPECT_EQ(host.rows.size(), c.rowsAsked);
    EXPECT_EQ(host.request.flags, 0x4321u)
        << "the flags copy is stored back whatever the prepare returns";
    ASSERT_EQ(host.prepares.size(), 1u);
    // The stamp counts events and the index starts at 0, so a stamp greater than the index of the
    // open means that the open had already been made.
    EXPECT_GT(host.prepares[0].stamp, indexOfFirst(Call::Open));
    expectReleasedClosedThenFinished(host);
}

void failPrepare(SaveHost& h, int32_t result) {
    h.prepareResult = result;
}

// A prepare or row result such as 0 or 7 comes back unchanged as the result of the save. Failed
// writes give -5 and failed allocations -1. The short header is 28 bytes and the long one 44, so
// 27 and 43 are one byte short; 29 fails too, because the count has to match exactly and not
// merely be large enough.
INSTANTIATE_TEST_SUITE_P(
    EveryExit, SaveFailureTable,
    ::testing::Values(
        SaveFailure{"PrepareReturnsZero", 0, 0, 0, 0, [](SaveHost& h) { failPrepare(h, 0); }},
        SaveFailure{"PrepareReturnsSeven", 7, 0, 0, 0, [](SaveHost& h) { failPrepare(h, 7); }},
        SaveFailure{"PrepareReturnsMinusOne", -1, 0, 0, 0, [](SaveHost& h) { failPrepare(h, -1); }},
        SaveFailure{"HeaderWriteStoresOneLess", -5, 0, 1, 0,
                    [](SaveHost&) { testkernel::shortWrite(1, 27); }},
        SaveFailure{"HeaderWriteStoresNothing", -5, 0, 1, 0,
                    [](SaveHost&) { testkernel::shortWrite(1, 0); }},
        SaveFailure{"HeaderWriteFails", -5, 0, 1, 0,
                    [](SaveHost&) { testkernel::shortWrite(1, -1); }},
        SaveFailure{"HeaderWriteReportsMore", -5, 0, 1, 0,
                    [](SaveHost&) { testkernel::shortWrite(1, 29); }},
        SaveFailure{"LongHeaderWriteStoresOneLess", -5, 0, 1, 0,
                    [](SaveHost&) { testkernel::shortWrite(1, 43); }, 70000},
        SaveFailure{"WidthNoLoadCanTake", -1, 0, 0, 0,
                    [](SaveHost& h) {
                        h.onPrepare = [](SaveHost& host) {
                            *host.prepares.back().flags = 0x4321;
                            // The limit itself is already refused. The width is set inside the
                            // prepare, so the case also shows that the check comes after that
                            // callback and before the header: it expects no write and no
                            // allocation.
                            host.bitmap.width = kvbWidthLimit;
                        };
                    }},
        SaveFailure{"CoderRecord", -1, 1, 1, 0, [](SaveHost&) { testkernel::failAllocation(1); }},
        SaveFailure{"CoderLastModel", -1, kCoderAllocations, 1, 0,
                    [](SaveHost&) { testkernel::failAllocation(kCoderAllocations); }},
        SaveFailure{"ReferenceBlock", -1, kSaveAllocations, 1, 0,
                    [](SaveHost&) { testkernel::failAllocation(kSaveAllocations); }},
        SaveFailure{"RowCallbackReturnsZeroAtTheFirstRow", 0, kSaveAllocations, 1, 1,
                    [](SaveHost& h) { h.rowResult = std::make_pair(0u, 0); }},
        SaveFailure{"RowCallbackReturnsSevenAtRowOne", 7, kSaveAllocations, 1, 2,
                    [](SaveHost& h) { h.rowResult = std::make_pair(1u, 7); }},
        SaveFailure{"FinalBytesWriteStoresOneLess", -5, kSaveAllocations, 2, 3,
                    [](SaveHost&) { testkernel::shortWrite(2, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveDriver, PrepareFailureLeavesTheFileAsTheOpenLeftIt) {
    const Image image = noiseImage(12, 3, 2);
    SaveHost host(image, kFile);
    host.prepareResult = 0;
    // Old contents make the truncation visible. Without them an empty file would look the same
    // whether or not the open had cut it.
    testkernel::putFile(kFile, Bytes(100, 0x77));
    EXPECT_EQ(save(host), 0);
    EXPECT_TRUE(written().empty()) << "opening for a save truncates; nothing is written after it";
    EXPECT_EQ(host.finishes[0].rowBufferValue, nullptr) << "the finish sees what the prepare left";
}

TEST_F(SaveDriver, ReleasesEverythingWhenNthAllocationFails) {
    const Image image = noiseImage(12, 3, 2);
    // Fails each allocation of a save in turn, so every partly built state is unwound once. The
    // reset at the top restarts the call count, which lets n number the allocations of this save
    // alone.
    for (size_t n = 1; n <= kSaveAllocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        testkernel::reset();
        testkernel::failAllocation(static_cast<int>(n));
        SaveHost host(image, kFile);
        EXPECT_EQ(save(host), -1);
        // The count stops at n, so no further allocation is tried after the one that failed.
        EXPECT_EQ(testkernel::callCount(Call::Alloc), static_cast<int>(n));
        EXPECT_TRUE(host.rows.empty());
        EXPECT_EQ(writeSizes(), std::vector<uint64_t>{kShortHeader})
            << "only the header was written";
        expectReleasedClosedThenFinished(host);
        expectNothingLeft();
    }
}

TEST_F(SaveDriver, ReleasesTheReferenceBlockThenTheCoderAfterASuccessfulSave) {
    const Image image = noiseImage(12, 3, 2);
    SaveHost host(image, kFile);
    ASSERT_EQ(save(host), 1);
    const auto allocs = testkernel::eventsOf(Call::Alloc);
    ASSERT_EQ(allocs.size(), kSaveAllocations);
    EXPECT_EQ(allocs[1].count * allocs[1].size, kBlock) << "the I/O buffer";
    // The last block allocated, one byte longer than a packed row. Blocks are released newest
    // first, so this one goes before those of the coder.
    EXPECT_EQ(allocs.back().count * allocs.back().size, bytesPerRow(image.width) + 1u)
        << "the reference block";
    expectReleasedClosedThenFinished(host);
}

// ---- How the stream leaves --------------------------------------------------

struct StreamCase {
    const char* name;
    NoiseFixture image;
    size_t streamBytes;
    std::vector<uint64_t> writes;
};

class SaveStreamWrites : public SaveDriver, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SaveStreamWrites, LeaveInFullBlocksAndOneLastShorterWrite) {
    const StreamCase& c = GetParam();
    SaveHost host(noiseFixture(c.image), kFile);
    ASSERT_EQ(save(host), 1);
    // Checked before the write sizes and fatal, so a fixture whose length has drifted is reported
    // as such and not as a wrong split into writes.
    ASSERT_EQ(written().size(), kShortHeader + c.streamBytes) << "the fixture's stream length";
    EXPECT_EQ(writeSizes(), c.writes);
    EXPECT_EQ(host.rows.size(), c.image.height);
}

// A stream that ends on a block edge must not be followed by an empty write: 65536 bytes leave as
// two full blocks and nothing else. One byte past the edge, 32769 leaves as 32768 and then 1.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SaveStreamWrites,
    ::testing::Values(
        StreamCase{"NoRows", kNoRows, 3, {kShortHeader, 3}},
        StreamCase{"ExactlyOneBlock", kStreamOf32768, kBlock, {kShortHeader, kBlock}},
        StreamCase{"OneBlockAndOneByte", kStreamOf32769, kBlock + 1, {kShortHeader, kBlock, 1}},
        StreamCase{"ExactlyTwoBlocks", kStreamOf65536, 2 * kBlock, {kShortHeader, kBlock, kBlock}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveDriver, HeightZeroWritesTheHeaderAndTheThreeBytesOfAnEmptyStream) {
    const Image image{40, 0, {}};
    SaveHost host(image, kFile);
    ASSERT_EQ(save(host), 1);
    EXPECT_TRUE(host.rows.empty());
    const Bytes file = written();
    ASSERT_EQ(file.size(), kShortHeader + 3u);
    EXPECT_EQ(file[12], 0);  // the height
    EXPECT_EQ(Bytes(file.begin() + kShortHeader, file.end()), (Bytes{0x40, 0x00, 0x00}));
}

// How many rows the host was asked for before the write failed: none for the header, some for a
// block sent while rows are still being coded, all for bytes sent once the last row is in.
enum class RowsAsked { None, Some, All };

struct ShortWriteCase {
    const char* name;
    NoiseFixture image;
    int write;  // which krnFileWrite stores a different count
    RowsAsked rows;
};

class SaveShortWrites : public SaveDriver, public ::testing::WithParamInterface<ShortWriteCase> {};

TEST_P(SaveShortWrites, EndTheSaveWithMinusFiveAndWriteNothingMore) {
    const ShortWriteCase& c = GetParam();
    const Image& image = noiseFixture(c.image);
    {
        // A save without failures comes first to learn how many bytes the chosen write asks for,
        // so the table does not have to repeat the sizes.
        SaveHost clean(image, kFile);
        ASSERT_EQ(save(clean), 1);
    }
    // Writes are numbered from 1 and the vector from 0. With at(), a case that names a write the
    // save never makes throws and fails the test instead of reading past the end.
    const auto asked = static_cast<int32_t>(writeSizes().at(static_cast<size_t>(c.write - 1)));
    // One less, one more, nothing and an error. For a write of a single byte, asked - 1 is also 0,
    // so that value simply runs twice.
    for (int32_t reported : {asked - 1, asked + 1, 0, -1}) {
        SCOPED_TRACE("write " + std::to_string(c.write) + " of " + std::to_string(asked) +
                     " bytes reports " + std::to_string(reported));
        testkernel::reset();
        SaveHost host(image, kFile);
        testkernel::shortWrite(c.write, reported);
        EXPECT_EQ(save(host), -5);
        EXPECT_EQ(testkernel::callCount(Call::Write), c.write)
            << "nothing is written after the failure";
        switch (c.rows) {
            case RowsAsked::None: EXPECT_TRUE(host.rows.empty()); break;
            case RowsAsked::Some:
                EXPECT_LT(host.rows.size(), image.height) << "the row encoder stopped";
                break;
            case RowsAsked::All: EXPECT_EQ(host.rows.size(), image.height); break;
        }
        expectReleasedClosedThenFinished(host);
        expectNothingLeft();
    }
}

// A block that fills during the rows is written at once, so the first block of the 65536 byte
// stream fails with rows still to come. The 32768 byte stream fills its only block when the coder
// is finished, so by then every row has been asked for.
INSTANTIATE_TEST_SUITE_P(
    Writes, SaveShortWrites,
    ::testing::Values(
        ShortWriteCase{"Header", kFiveRows, 1, RowsAsked::None},
        ShortWriteCase{"FinalBytesOfASmallStream", kFiveRows, 2, RowsAsked::All},
        ShortWriteCase{"FullBlockWhileCodingRows", kStreamOf65536, 2, RowsAsked::Some},
        ShortWriteCase{"TheOneBlockOfTheFinish", kStreamOf32768, 2, RowsAsked::All},
        ShortWriteCase{"FinalByteAfterAFullBlock", kStreamOf32769, 3, RowsAsked::All}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the callbacks receive ---------------------------------------------

TEST_F(SaveDriver, HandsEveryCallbackItsArgumentsAndTheAddressesOfTheHostsValues) {
    const Image image = noiseImage(12, 3, 2);
    SaveHost host(image, kFile);
    // The save must still return 1, so the result of the finish callback does not change the
    // outcome.
    host.finishResult = -5;  // not used
    // The open parameter uses both halves of its 64 bits, so cutting it to 32 on the way to the
    // kernel would fail the check.
    ASSERT_EQ(save(host, 0xABCDEF0123456789ull), 1);

    const auto opens = testkernel::eventsOf(Call::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, kFile);
    EXPECT_EQ(opens[0].flags, 0x102);
    EXPECT_EQ(opens[0].permission, 0x80);
    EXPECT_EQ(opens[0].openParam, 0xABCDEF0123456789ull);

    ASSERT_EQ(host.prepares.size(), 1u);
    const PrepareCall& p = host.prepares[0];
    EXPECT_EQ(p.bitmap, &host.bitmap);
    EXPECT_EQ(p.bitsPerPixel, 1u);
    EXPECT_EQ(p.flagsValue, 0x99u);
    EXPECT_NE(p.flags, &host.request.flags) << "the prepare changes a copy";
    EXPECT_EQ(p.one, 1u);
    EXPECT_EQ(p.userData, 0x1122334455667788ull);
    EXPECT_EQ(p.userData2, 0x8877665544332211ull);
    ASSERT_NE(p.saveContext, nullptr);
    ASSERT_NE(p.rowBuffer, nullptr);
    ASSERT_NE(p.colourBlock, nullptr);
    EXPECT_EQ(p.stamp, indexOfFirst(Call::Open) + 1)
        << "prepared right after the open, before any write";

    ASSERT_EQ(host.rows.size(), image.height);
    for (uint32_t i = 0; i < image.height; ++i) {
        const SaveRowCall& r = host.rows[i];
        EXPECT_EQ(r.bitmap, &host.bitmap);
        // Rows receive the values that the prepare stored, while the prepare and the finish
        // receive the addresses where those values are kept.
        EXPECT_EQ(r.saveContext, host.contextToHand);
        EXPECT_EQ(r.rowBuffer, host.rowBuffer.data());
        EXPECT_EQ(r.index, i);
        EXPECT_EQ(r.one, 1u);
        EXPECT_EQ(r.flags, 0x99u);
        EXPECT_EQ(r.userData, 0x1122334455667788ull);
        EXPECT_EQ(r.userData2, 0x8877665544332211ull);
        EXPECT_EQ(r.colourBlock, host.colourBlock.data());
    }

    ASSERT_EQ(host.finishes.size(), 1u);
    const FinishCall& f = host.finishes[0];
    EXPECT_EQ(f.bitmap, &host.bitmap);
    // The same addresses the prepare was given, so the host can find and release what it stored
    // there. The value checks further down show that they still hold the prepare's values when the
    // finish runs.
    EXPECT_EQ(f.saveContext, p.saveContext);
    EXPECT_EQ(f.flags, p.flags);
    EXPECT_EQ(f.rowBuffer, p.rowBuffer);
    EXPECT_EQ(f.colourBlock, p.colourBlock);
    EXPECT_EQ(f.saveContextValue, host.contextToHand);
    EXPECT_EQ(f.rowBufferValue, host.rowBuffer.data());
    EXPECT_EQ(f.colourBlockValue, host.colourBlock.data());
    expectReleasedClosedThenFinished(host);
}

TEST_F(SaveDriver, StoresThePreparesFlagsBackAndPassesTheRequestsFlagsOfTheMoment) {
    const Image image = noiseImage(12, 3, 2);
    SaveHost host(image, kFile);
    host.onPrepare = [](SaveHost& h) { *h.prepares.back().flags = 0x1234; };
    ASSERT_EQ(save(host), 1);
    EXPECT_EQ(host.request.flags, 0x1234u);
    for (const SaveRowCall& r : host.rows) EXPECT_EQ(r.flags, 0x1234u);

    testkernel::reset();
    SaveHost changing(image, kFile);
    // Each row changes the request after its own flags have been recorded. Row 0 sees 0x99 and
    // sets 0x500, row 1 sees 0x500 and sets 0x501, and row 2 sees 0x501. A save that read the
    // flags once before the loop would pass 0x99 three times.
    changing.onRow = [](SaveHost& h, uint32_t index) { h.request.flags = 0x500 + index; };
    ASSERT_EQ(save(changing), 1);
    ASSERT_EQ(changing.rows.size(), 3u);
    EXPECT_EQ(changing.rows[0].flags, 0x99u);
    EXPECT_EQ(changing.rows[1].flags, 0x500u);
    EXPECT_EQ(changing.rows[2].flags, 0x501u);
}

// The header describes the bitmap as the prepare callback left it.
TEST_F(SaveDriver, WritesTheHeaderFromTheBitmapAfterThePrepare) {
    const Image image = noiseImage(70000, 2, 4, 10);
    SaveHost host(image, kFile);
    // A size that fits the short header. Only the prepare makes the bitmap wide enough for the
    // long one, so choosing the header form before the callback would fail here.
    host.bitmap.width = 10;
    host.bitmap.height = 9;
    host.onPrepare = [](SaveHost& h) {
        h.bitmap.width = 70000;
        h.bitmap.height = 2;
        h.bitmap.xResolution = 0x00012345;
        h.bitmap.rowOrder = 2;
    };
    ASSERT_EQ(save(host), 1);
    const Bytes file = written();
    ASSERT_GE(file.size(), kLongHeader);
    EXPECT_EQ(std::memcmp(file.data(), "QXRi", 4), 0);
    EXPECT_EQ(file[8], 0x41);
    // Three little endian 32 bit fields: width, height and horizontal resolution. 70000 is 0x11170
    // and is stored as 70 11 01 00.
    EXPECT_EQ(Bytes(file.begin() + 14, file.begin() + 26),
              (Bytes{0x70, 0x11, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x45, 0x23, 0x01, 0x00}));
    EXPECT_EQ(host.rows.size(), 2u);
}

// The offset of the first colour entry depends on the header form. Two entries of four bytes
// follow it and end the header: 20 + 8 is 28, and 36 + 8 is 44.
struct ColourCase {
    const char* name;
    uint32_t width;
    size_t colour0;
};

class SaveColours : public SaveDriver, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(SaveColours, WritesThreeColourBytesOfEachEntryAndZeroAsTheFourth) {
    const Image image = noiseImage(GetParam().width, 1, 4, 10);
    SaveShape shape;
    // The fourth bytes are not zero, so copying whole entries would show up in the file.
    shape.colours = colourBlockOf({0xC1, 0xC2, 0xC3, 0xEE}, {0xD1, 0xD2, 0xD3, 0xEF});
    SaveHost host(image, kFile, shape);
    ASSERT_EQ(save(host), 1);
    const Bytes file = written();
    const size_t at = GetParam().colour0;
    EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + 8),
              (Bytes{0xC1, 0xC2, 0xC3, 0, 0xD1, 0xD2, 0xD3, 0}));
}

INSTANTIATE_TEST_SUITE_P(BothHeaders, SaveColours,
                         ::testing::Values(ColourCase{"Short", 12, 20},
                                           ColourCase{"Long", 70000, 36}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveDriver, ReadsTheBitmapHeightAgainBeforeEveryRow) {
    const Image image = noiseImage(12, 5, 2);
    SaveHost host(image, kFile);
    host.onRow = [](SaveHost& h, uint32_t index) {
        // Row 1 is still asked for because 1 is below the new height of 2; the loop then ends
        // after two rows.
        if (index == 0) h.bitmap.height = 2;
    };
    ASSERT_EQ(save(host), 1);
    EXPECT_EQ(host.rows.size(), 2u);
    EXPECT_EQ(written()[12], 5) << "the header was written with the height of before";
}

TEST_F(SaveDriver, IgnoresTheBitsPastTheWidthInTheHostsRows) {
    // None of these widths fills its last byte: 1 leaves seven bits unused, 13 and 61 leave three.
    // The host fills them with garbage in the second save, and the file must come out the same.
    for (uint32_t width : {1u, 13u, 61u}) {
        const Image image = noiseImage(width, 6, width);
        SaveHost clean(image, kFile);
        ASSERT_EQ(save(clean), 1);
        const Bytes expected = written();
        testkernel::reset();
        SaveHost padded(image, kFile);
        padded.garbagePadding = true;
        ASSERT_EQ(save(padded), 1);
        EXPECT_EQ(written(), expected) << "width " << width;
        testkernel::reset();
    }
}

// ---- Through save, info and load ---------------------------------------------

struct RowOrderCase {
    uint32_t saved;
    uint8_t code;
    uint32_t loaded;
};

class SaveRowOrder : public SaveDriver, public ::testing::WithParamInterface<RowOrderCase> {};

TEST_P(SaveRowOrder, ComesBackAsOneOrFour) {
    const Image image = noiseImage(12, 3, 2);
    SaveShape shape;
    shape.rowOrder = GetParam().saved;
    SaveHost host(image, kFile, shape);
    ASSERT_EQ(save(host), 1);
    // The code is at byte 4 in the short header and at byte 8 in the long one.
    EXPECT_EQ(written()[4], GetParam().code);

    FilterFileInfo info{};
    const int64_t handle = krnFileOpen(kFile, krnOpenReadOnly, krnPermissionRead, 0);
    InfoRequest query{};
    query.file = handle;
    query.fileInfo = &info;
    ASSERT_EQ(fltInfo(&query), 1);
    // The handle was opened by the test and is closed here; otherwise the open file count in
    // TearDown would not be zero.
    krnFileClose(handle);
    EXPECT_EQ(info.rowOrder, GetParam().loaded);

    LoadHost loader(kFile, image.width, image.height);
    loader.fileInfo = info;
    // Zero is not among the expected results, so the order checked afterwards must have been set
    // by the load.
    loader.bitmap.rowOrder = 0;
    ASSERT_EQ(fltLoad(&loader.request, nullptr, nullptr, 0), 1);
    EXPECT_EQ(loader.bitmap.rowOrder, GetParam().loaded);
    // The rows must match for every code, so the row order is only recorded and does not rearrange
    // the image.
    EXPECT_EQ(loader.rows, image.rows);
}

INSTANTIATE_TEST_SUITE_P(Codes, SaveRowOrder,
                         ::testing::Values(RowOrderCase{1, 0x01, 1}, RowOrderCase{2, 0x41, 4},
                                           RowOrderCase{4, 0x41, 4}, RowOrderCase{0, 0x41, 4}));

}  // namespace
}  // namespace kvbtest
