// SPDX-License-Identifier: Apache-2.0
// A short test of the test kernel itself: in-memory files, the event log,
// fault injection and block accounting.
#include "test_kernel.h"

#include <qx/filter.h>
#include <qx/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace testkernel;

// Passed as the source tag of nearly every allocation and free here; EventsAreRecordedInCallOrder
// expects it back in the event.
constexpr const char16_t* kTag = u"tests/kernel/test_kernel_test.cpp";

// The test kernel is reached through free functions, so its files, log and armed faults outlive a
// fixture object. Resetting on both sides keeps one test's state out of the next, even when a test
// stops early on an ASSERT.
class TestKernel : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

TEST_F(TestKernel, FilesOpenReadSeekWriteAndClose) {
    putFile("in.kvb", {1, 2, 3, 4, 5});
    // None of these three opens yields a handle: the file is missing, the name is null, or the
    // flags don't suit a file that exists. Each is still logged, which matters for the indices at
    // the end of the test.
    EXPECT_EQ(krnFileOpen("missing.kvb", 0, 0x100, 0), -1);
    EXPECT_EQ(krnFileOpen(nullptr, 0, 0x100, 0), -1);
    EXPECT_EQ(krnFileOpen("in.kvb", 0x001, 0x080, 0), -1);

    const int64_t h = krnFileOpen("in.kvb", 0, 0x100, 42);
    ASSERT_NE(h, -1);
    // 0 is ruled out as well as -1, so a zeroed variable can't pass for this handle.
    ASSERT_NE(h, 0);
    EXPECT_EQ(openFileCount(), 1u);
    uint8_t buf[8] = {};
    // The position is traced through the five bytes: the read moves it to 2, one step on from
    // there gives 3, the next read finds only the bytes 4 and 5, and a read at the end returns 0.
    EXPECT_EQ(krnFileRead(h, buf, 2), 2);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(krnFileSeek(h, 1, 1), 3);
    EXPECT_EQ(krnFileRead(h, buf, 8), 2);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(krnFileRead(h, buf, 8), 0);
    // The third argument picks the base: 0 the start, 1 the current position, 2 the end. Before
    // the start is refused with -1, while five back from the end of five bytes is exactly 0.
    EXPECT_EQ(krnFileSeek(h, -1, 0), -1);
    EXPECT_EQ(krnFileSeek(h, -5, 2), 0);
    EXPECT_EQ(krnFileWrite(h, buf, 1), -1) << "read-only handle";
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(krnFileClose(h), -1);
    EXPECT_EQ(krnFileRead(h, buf, 1), -1);
    // Only the second close and the read after it count as bad handles. The refused write and the
    // refused seek used an open handle and don't count.
    EXPECT_EQ(badHandles(), 2);
    EXPECT_EQ(openFileCount(), 0u);

    putFile("out.kvb", std::vector<uint8_t>(100, 0xFF));
    const int64_t w = krnFileOpen("out.kvb", 0x102, 0x80, 0);
    ASSERT_NE(w, -1);
    // The 100 old bytes are gone at the open itself, before any write.
    EXPECT_EQ(fileBytes("out.kvb")->size(), 0u) << "create truncates";
    EXPECT_EQ(krnFileWrite(w, "QXRI", 4), 4);
    // Seeking past the end is allowed. The write at 6 makes the file 7 bytes long, with the
    // skipped bytes 4 and 5 filled with zeros.
    EXPECT_EQ(krnFileSeek(w, 6, 0), 6);
    EXPECT_EQ(krnFileWrite(w, "z", 1), 1);
    EXPECT_EQ(krnFileSeek(w, 0, 0), 0);
    EXPECT_EQ(krnFileRead(w, buf, 8), 7);
    EXPECT_EQ(krnFileClose(w), 0);
    EXPECT_EQ(*fileBytes("out.kvb"), (std::vector<uint8_t>{'Q', 'X', 'R', 'I', 0, 0, 'z'}));
    EXPECT_FALSE(fileBytes("never").has_value());

    const std::vector<Event> opens = eventsOf(Call::Open);
    // Three refused opens come first, so index 3 is the successful open of in.kvb and index 4 that
    // of out.kvb.
    ASSERT_EQ(opens.size(), 5u);
    EXPECT_EQ(opens[3].name, "in.kvb");
    EXPECT_EQ(opens[3].flags, 0);
    EXPECT_EQ(opens[3].permission, 0x100);
    EXPECT_EQ(opens[3].openParam, 42u);
    EXPECT_EQ(opens[3].result, h);
}

TEST_F(TestKernel, EventsAreRecordedInCallOrder) {
    putFile("f", {9});
    void* block = krnMemAlloc(3, 4, 10, kTag);
    const int64_t h = krnFileOpen("f", 0, 0x100, 0);
    uint8_t b;
    krnFileRead(h, &b, 5);
    krnFileSeek(h, -1, 1);
    krnFileClose(h);
    krnMemFree(block, 20, kTag);
    const std::vector<Event>& log = events();
    // putFile leaves no event: the six events are the six kernel calls.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].call, Call::Alloc);
    EXPECT_EQ(log[0].count, 3u);
    EXPECT_EQ(log[0].size, 4u);
    EXPECT_EQ(log[0].line, 10u);
    EXPECT_EQ(log[0].tag, kTag);
    EXPECT_EQ(log[0].block, block);
    EXPECT_EQ(log[1].call, Call::Open);
    EXPECT_EQ(log[2].call, Call::Read);
    // The count is what the caller asked for, the result what it got: 5 bytes wanted from a file
    // of 1.
    EXPECT_EQ(log[2].count, 5u);
    EXPECT_EQ(log[2].result, 1);
    EXPECT_EQ(log[3].call, Call::Seek);
    // A seek stores its offset in count and its base in size. The count has to be cast back to a
    // signed type to show -1.
    EXPECT_EQ(static_cast<int64_t>(log[3].count), -1);
    EXPECT_EQ(log[3].size, 1u);
    EXPECT_EQ(log[3].result, 0);
    EXPECT_EQ(log[4].call, Call::Close);
    EXPECT_EQ(log[4].file, h);
    EXPECT_EQ(log[5].call, Call::Free);
    EXPECT_EQ(log[5].line, 20u);
    EXPECT_EQ(callCount(Call::Read), 1);
}

TEST_F(TestKernel, FaultInjection) {
    // Faults are numbered from 1 and hit a single call: the second allocation fails and the third
    // succeeds again.
    failAllocation(2);
    void* a = krnMemAlloc(1, 8, 1, kTag);
    void* b = krnMemAlloc(1, 8, 2, kTag);
    void* c = krnMemAlloc(1, 8, 3, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    krnMemFree(a, 4, kTag);
    krnMemFree(c, 5, kTag);

    putFile("f", std::vector<uint8_t>(100, 7));
    failOpen(1);
    EXPECT_EQ(krnFileOpen("f", 0, 0x100, 0), -1);
    const int64_t h = krnFileOpen("f", 0, 0x100, 0);
    ASSERT_NE(h, -1);

    uint8_t buf[100];
    // Reads are counted from the reset, not from the moment a fault is armed: two reads happen
    // before failRead(4, 0), yet it hits the second read after it.
    failRead(2, -1);
    limitRead(30);
    EXPECT_EQ(krnFileRead(h, buf, 100), 30);
    EXPECT_EQ(krnFileRead(h, buf, 100), -1);
    EXPECT_EQ(krnFileSeek(h, 0, 1), 30) << "a failed read reads nothing";
    // A limit of 0 lifts the cap. The reads then return 10, 0 and the remaining 60, which with the
    // first 30 makes up the 100 bytes.
    limitRead(0);
    failRead(4, 0);
    EXPECT_EQ(krnFileRead(h, buf, 10), 10);
    EXPECT_EQ(krnFileRead(h, buf, 10), 0);
    EXPECT_EQ(krnFileRead(h, buf, 100), 60);
    krnFileClose(h);

    const int64_t w = krnFileOpen("g", 0x102, 0x80, 0);
    ASSERT_NE(w, -1);
    // The second write reports 3 of its 4 bytes but neither stores them nor moves the position, so
    // "ijkl" follows "abcd" directly.
    shortWrite(2, 3);
    EXPECT_EQ(krnFileWrite(w, "abcd", 4), 4);
    EXPECT_EQ(krnFileWrite(w, "efgh", 4), 3);
    EXPECT_EQ(krnFileWrite(w, "ijkl", 4), 4);
    krnFileClose(w);
    EXPECT_EQ(*fileBytes("g"), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'i', 'j', 'k', 'l'}))
        << "a short write stores nothing";

    // The limit is inclusive: 101 bytes are refused, 25 x 4 = 100 fit exactly, and then not even
    // one more byte does.
    limitLiveBytes(100);
    void* big = krnMemAlloc(101, 1, 6, kTag);
    void* fits = krnMemAlloc(25, 4, 7, kTag);
    void* over = krnMemAlloc(1, 1, 8, kTag);
    EXPECT_EQ(big, nullptr);
    EXPECT_NE(fits, nullptr);
    EXPECT_EQ(over, nullptr);
    krnMemFree(fits, 9, kTag);
    EXPECT_EQ(krnMemAlloc(UINT64_MAX, 2, 10, kTag), nullptr) << "count x size overflows";
}

TEST_F(TestKernel, BlockAccounting) {
    void* a = krnMemAlloc(10, 4, 100, kTag);
    void* b = krnMemAlloc(1, 60, 101, u"other.cpp");
    void* z = krnMemAlloc(0, 4, 102, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(z, nullptr) << "a 0-byte block is a valid block";
    // A new block starts with 0xA5 rather than zero, so code that counts on zeroed memory shows
    // up.
    EXPECT_EQ(static_cast<uint8_t*>(a)[0], 0xA5);
    EXPECT_EQ(liveBlockCount(), 3u);
    // 10 x 4 + 60 + 0 = 100 bytes. Releasing the first block takes 40 off the live total but
    // leaves the peak at 100.
    EXPECT_EQ(liveBytes(), 100u);
    krnMemFree(a, 103, kTag);
    EXPECT_EQ(liveBytes(), 60u);
    EXPECT_EQ(peakLiveBytes(), 100u);

    krnMemFree(a, 104, kTag);  // released twice
    int local = 0;
    krnMemFree(&local, 105, kTag);   // never allocated
    krnMemFree(nullptr, 106, kTag);  // a recorded no-op
    EXPECT_EQ(badFrees(), 2);
    // Bad and null frees are logged like good ones: one good, two bad and one null make four.
    EXPECT_EQ(callCount(Call::Free), 4);

    // Leaks come in order of allocation and carry the line and tag of the allocating call. The
    // 0-byte block is listed too.
    const std::vector<Block> leaks = leakedBlocks();
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_EQ(leaks[0].block, b);
    EXPECT_EQ(leaks[0].bytes, 60u);
    EXPECT_EQ(leaks[0].line, 101u);
    EXPECT_EQ(leaks[0].tag, u"other.cpp");
    EXPECT_EQ(leaks[1].block, z);
    EXPECT_EQ(leaks[1].bytes, 0u);

    reset();  // forgets (and releases) the live blocks
    EXPECT_EQ(liveBlockCount(), 0u);
    EXPECT_EQ(liveBytes(), 0u);
    EXPECT_EQ(peakLiveBytes(), 0u);
    EXPECT_EQ(badFrees(), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(TestKernel, PaletteAndModuleLoad) {
    FilterBitmap bitmap{};
    bitmap.paletteParam = 5;
    const uint8_t table[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    EXPECT_EQ(krnSetBitmapPalette(&bitmap, table, bitmap.paletteParam), 1);
    EXPECT_EQ(std::memcmp(bitmap.colourTable, table, 8), 0);
    const std::vector<Event> palettes = eventsOf(Call::Palette);
    ASSERT_EQ(palettes.size(), 1u);
    EXPECT_EQ(palettes[0].block, &bitmap);
    // The event carries the table's bytes as well as the bitmap's address, so a test can check
    // them from the log alone.
    EXPECT_EQ(palettes[0].data, std::vector<uint8_t>(table, table + 8));
    EXPECT_EQ(palettes[0].paletteParam, 5);

    int here = 0;
    EXPECT_EQ(krnModuleLoad(&here, nullptr, nullptr, nullptr), 1);
    // Module loads answer 1 until a test sets another result.
    setModuleLoadResult(-3);
    EXPECT_EQ(krnModuleLoad(&here, &bitmap, nullptr, &here), -3);
    ASSERT_TRUE(lastModuleLoad().has_value());
    // The first call passed null for these arguments, so the values prove that the latest call is
    // the one kept.
    EXPECT_EQ(lastModuleLoad()->address, &here);
    EXPECT_EQ(lastModuleLoad()->arg2, &bitmap);
    EXPECT_EQ(lastModuleLoad()->arg4, &here);
}

// Each thread works on a file of its own, while the block list, the handles and the log are shared
// by all eight. The totals are checked only after every thread has joined.
TEST_F(TestKernel, SafeUnderThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            const std::string name = "t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                void* p = krnMemAlloc(16, 1, 1, kTag);
                const int64_t h = krnFileOpen(name.c_str(), 0x102, 0x80, 0);
                krnFileWrite(h, &i, sizeof i);
                krnFileClose(h);
                krnMemFree(p, 2, kTag);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(liveBlockCount(), 0u);
    EXPECT_EQ(badFrees(), 0);
    EXPECT_EQ(openFileCount(), 0u);
    // 8 threads x 200 rounds. Every round truncates its file again, so t3 ends with one int and
    // not 200.
    EXPECT_EQ(callCount(Call::Alloc), 1600);
    EXPECT_EQ(fileBytes("t3")->size(), sizeof(int));
}

}  // namespace
