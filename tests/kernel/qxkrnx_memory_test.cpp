// SPDX-License-Identifier: Apache-2.0
// Tests of the in-memory kernel (src/kernel/qxkrnx_memory.cpp): memory files by
// name, and the file services over them with the POSIX kernel's semantics.
#include "qxkrnx_memory.h"
#include "file_model.h"

#include <qx/kernel.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Tests a kernel whose files live in memory and are found by name. The helpers put bytes in and
// copy them out through the memory-file calls, while the tests go through kernel handles, so each
// side checks the other. The files are state shared by all tests of the process, which is why the
// fixture removes the names after each test.
constexpr int32_t kReadFlags = 0x000, kReadPermission = 0x100;
constexpr int32_t kCreateFlags = 0x102, kCreatePermission = 0x080;

// Returns a copy, which stays valid when the file is later rewritten or removed. An absent file
// and an empty one both give an empty vector.
std::vector<uint8_t> contents(const char* name) {
    uint64_t size = 0;
    const uint8_t* data = qxMemFileData(name, &size);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>{};
}

void put(const char* name, const std::vector<uint8_t>& bytes) {
    uint8_t* data = qxMemFileCreate(name, bytes.size());
    ASSERT_NE(data, nullptr);
    // The data pointer of an empty vector may be null, which memcpy does not permit even for a
    // size of 0.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
}

class MemoryKernel : public ::testing::Test {
protected:
    void TearDown() override {
        // A test that uses a further file name must add it here, or its file is still there for
        // the next test.
        for (const char* name : {"a", "b", "model"}) qxMemFileRemove(name);
    }
};

TEST_F(MemoryKernel, OpensOnlyExistingFilesForReadingAndOnlyTheTwoModes) {
    EXPECT_EQ(krnFileOpen("a", kReadFlags, kReadPermission, 0), -1);
    EXPECT_EQ(krnFileOpen(nullptr, kReadFlags, kReadPermission, 0), -1);
    put("a", {1, 2, 3});
    // The file exists by now, so these refusals come from the mode pairs and not from a missing
    // name.
    for (const auto& [flags, permission] :
         {std::pair{0x001, 0x100}, {0x102, 0x100}, {0x102, 0x280}, {0x100, 0x080}}) {
        EXPECT_EQ(krnFileOpen("a", flags, permission, 0), -1) << flags << " " << permission;
    }
    const int64_t h =
        krnFileOpen("a", kReadFlags, 0, 0);  // the permission is ignored without create
    ASSERT_NE(h, -1);
    uint8_t buffer[8];
    EXPECT_EQ(krnFileWrite(h, buffer, 1), -1) << "a read-only handle writes";
    // Asking for 8 bytes of a 3-byte file gives the short count 3, and the next read gives 0 for
    // end of file, not -1.
    EXPECT_EQ(krnFileRead(h, buffer, sizeof buffer), 3);
    EXPECT_EQ(krnFileRead(h, buffer, sizeof buffer), 0);
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(contents("a"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(MemoryKernel, CreateEmptiesALongerFileAndNoOldByteShowsThroughAGap) {
    put("a", std::vector<uint8_t>(100, 0xAB));
    const int64_t h = krnFileOpen("a", kCreateFlags, kCreatePermission, 0);
    ASSERT_NE(h, -1);
    // The file is already empty once the open returns, before any write or close.
    EXPECT_TRUE(contents("a").empty());
    const uint8_t byte = 7;
    // Writing one byte at offset 10 makes the size 11, and bytes 0 to 9 must be zero. Reused
    // storage that was not cleared would show 0xAB there.
    ASSERT_EQ(krnFileSeek(h, 10, 0), 10);
    ASSERT_EQ(krnFileWrite(h, &byte, 1), 1);
    EXPECT_EQ(krnFileClose(h), 0);
    std::vector<uint8_t> expected(11, 0);
    expected[10] = 7;
    EXPECT_EQ(contents("a"), expected);
}

TEST_F(MemoryKernel, RefusesBadHandlesAndNegativePositions) {
    put("a", {1});
    const int64_t h = krnFileOpen("a", kReadFlags, kReadPermission, 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(krnFileSeek(h, -1, 0), -1);
    // The file has one byte, so -2 from its end is position -1.
    EXPECT_EQ(krnFileSeek(h, -2, 2), -1);
    EXPECT_EQ(krnFileSeek(h, 0, 3), -1);
    EXPECT_EQ(krnFileSeek(h, 0, 1), 0) << "a refused seek moved the position";
    EXPECT_EQ(krnFileClose(h), 0);
    uint8_t buffer[1];
    for (const int64_t bad : {int64_t{0}, int64_t{-1}}) {
        EXPECT_EQ(krnFileRead(bad, buffer, 1), -1);
        EXPECT_EQ(krnFileSeek(bad, 0, 0), -1);
        EXPECT_EQ(krnFileClose(bad), -1);
    }
}

TEST_F(MemoryKernel, AFileRemovedWhileOpenStaysReadableUntilClosed) {
    put("a", {5, 6, 7});
    const int64_t h = krnFileOpen("a", kReadFlags, kReadPermission, 0);
    ASSERT_NE(h, -1);
    // The second removal returns 0 because the name is already gone, yet the open handle must
    // still reach the bytes.
    EXPECT_EQ(qxMemFileRemove("a"), 1);
    EXPECT_EQ(qxMemFileRemove("a"), 0);
    EXPECT_EQ(qxMemFileData("a", nullptr), nullptr);
    EXPECT_EQ(krnFileOpen("a", kReadFlags, kReadPermission, 0), -1);
    uint8_t buffer[3] = {};
    EXPECT_EQ(krnFileRead(h, buffer, 3), 3);
    EXPECT_EQ(buffer[2], 7);
    EXPECT_EQ(krnFileClose(h), 0);
}

TEST_F(MemoryKernel, FilesAreKeptApartByName) {
    put("a", {1});
    put("b", {2, 2});
    EXPECT_EQ(contents("a"), std::vector<uint8_t>{1});
    EXPECT_EQ(contents("b"), (std::vector<uint8_t>{2, 2}));
    // Putting an existing name again replaces its contents, here with nothing, and must leave the
    // other file alone.
    put("a", {});
    EXPECT_TRUE(contents("a").empty());
    EXPECT_EQ(contents("b").size(), 2u);
}

// Random reads, writes and seeks (past the end too) on two handles of one
// file, checked against a byte vector.
TEST_F(MemoryKernel, ReadWriteAndSeekMatchAModel) {
    const int64_t h = krnFileOpen("model", kCreateFlags, kCreatePermission, 0);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> model;
    // An ASSERT inside the helper returns from the helper alone, so this wrapper is needed to stop
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(exerciseAgainstModel(h, 11, model));
    // The writing handle is still open here, so its writes must be visible to a second handle
    // without a close.
    const int64_t reader = krnFileOpen("model", kReadFlags, kReadPermission, 0);
    ASSERT_NE(reader, -1);
    // The spare byte lets a file longer than the model show up as a larger count. It is dropped
    // again before the contents are compared.
    std::vector<uint8_t> back(model.size() + 1);
    EXPECT_EQ(krnFileRead(reader, back.data(), static_cast<uint32_t>(back.size())),
              static_cast<int32_t>(model.size()));
    back.pop_back();
    EXPECT_EQ(back, model);
    EXPECT_EQ(krnFileClose(reader), 0);
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(contents("model"), model);
}

}  // namespace
