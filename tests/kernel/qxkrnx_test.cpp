// SPDX-License-Identifier: Apache-2.0
// Tests of the stand-in kernel libQxkrnx.so over real files in a temporary folder.
#include "file_model.h"

#include <qx/filter.h>
#include <qx/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Tests the kernel's file, memory, palette and module calls against what the operating system
// shows. The file tests work in a temporary folder of their own, and many set up or inspect files
// with standard streams, so a mistake in the kernel cannot hide behind the kernel's own reads.
// Expected positions and counts are those a caller would see, whatever the kernel has read ahead.
// Two model tests run long random sequences, and the FIFO tests use a second thread to force
// partial transfers and interrupted calls.
constexpr int32_t kReadFlags = 0x000, kReadPermission = 0x100;
constexpr int32_t kCreateFlags = 0x102, kCreatePermission = 0x080;

// The bytes depend on the seed and length alone, so a failure repeats with the same data on the
// next run.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a modifiable string, and
        // the real folder name can be taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "qxkrnx-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed cleanup from throwing out of the
        // teardown.
        fs::remove_all(dir_, ec);
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    static void writeFile(const std::string& p, const std::vector<uint8_t>& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    static std::vector<uint8_t> readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }
    int64_t openRead(const std::string& p) const {
        return krnFileOpen(p.c_str(), kReadFlags, kReadPermission, 0);
    }
    int64_t openCreate(const std::string& p) const {
        return krnFileOpen(p.c_str(), kCreateFlags, kCreatePermission, 0);
    }

    // Random reads and seeks on a read-only handle, checked against the bytes.
    void modelRun(const std::string& p, const std::vector<uint8_t>& data, uint32_t seed);

    fs::path dir_;
};

// ---------------------------------------------------------------- opening

TEST_F(KernelTest, ReadOnlyHandleReadsButCannotWrite) {
    const std::string p = path("ro.bin");
    writeFile(p, {1, 2, 3, 4});
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    const uint8_t junk[2] = {9, 9};
    // The write is tried both before and after a read, so the refusal is checked with and without
    // bytes having been fetched.
    EXPECT_EQ(krnFileWrite(h, junk, 2), -1);
    uint8_t buf[8] = {};
    EXPECT_EQ(krnFileRead(h, buf, 8), 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(krnFileWrite(h, junk, 2), -1);
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(readFile(p), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(KernelTest, ReadOnlyIsUsedWhateverThePermission) {
    const std::string p = path("ro.bin");
    writeFile(p, {7});
    // The mode pair is read flags with permission 0. Without create the permission has no effect,
    // so the handle still reads and still refuses to write.
    const int64_t h = krnFileOpen(p.c_str(), kReadFlags, 0, 0);
    ASSERT_NE(h, -1);
    uint8_t b = 0;
    EXPECT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(krnFileWrite(h, &b, 1), -1);
    krnFileClose(h);
}

TEST_F(KernelTest, CreateReadWriteCreatesAFileThatReadsBack) {
    const std::string p = path("new.bin");
    ASSERT_FALSE(fs::exists(p));
    const int64_t h = openCreate(p);
    ASSERT_NE(h, -1);
    // The file must exist as soon as the open returns, not just after the first write.
    EXPECT_TRUE(fs::exists(p));
    const std::vector<uint8_t> data = randomBytes(1000, 1);
    EXPECT_EQ(krnFileWrite(h, data.data(), 1000), 1000);
    // The write left the position at 1000, so reading back through the same handle has to start
    // with a seek to 0.
    EXPECT_EQ(krnFileSeek(h, 0, 0), 0);
    std::vector<uint8_t> back(1000);
    EXPECT_EQ(krnFileRead(h, back.data(), 1000), 1000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(readFile(p), data);
}

TEST_F(KernelTest, CreateTruncatesALongerFile) {
    const std::string p = path("old.bin");
    writeFile(p, randomBytes(5000, 2));
    const int64_t h = openCreate(p);
    ASSERT_NE(h, -1);
    // A seek of 0 from the end returns the size, which shows that the 5000 old bytes went at the
    // open and not at the close.
    EXPECT_EQ(krnFileSeek(h, 0, 2), 0) << "the handle must see an empty file";
    const std::vector<uint8_t> data = {'Q', 'X', 'R', 'I', 0, 1};
    EXPECT_EQ(krnFileWrite(h, data.data(), 6), 6);
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(fs::file_size(p), 6u);
    EXPECT_EQ(readFile(p), data);
}

TEST_F(KernelTest, CreateUsesMode0666BeforeTheUmask) {
    // The umask belongs to the whole process. It is put back before the first assertion, so that a
    // failing one cannot leave it changed for later tests.
    const mode_t old = umask(022);
    const int64_t h = openCreate(path("a.bin"));
    umask(0);
    const int64_t h2 = openCreate(path("b.bin"));
    umask(old);
    ASSERT_NE(h, -1);
    ASSERT_NE(h2, -1);
    struct stat st {};
    ASSERT_EQ(stat(path("a.bin").c_str(), &st), 0);
    // Mode 0666 with the bits of umask 022 removed is 0644. Under umask 0, the second file keeps
    // all of 0666.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(path("b.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    krnFileClose(h);
    krnFileClose(h2);
}

TEST_F(KernelTest, HandlesAreCloseOnExec) {
    const std::string p = path("f.bin");
    writeFile(p, {1});
    // Both files are opened while the list is built, so the first pass finds and checks two
    // descriptors in the folder, and the second pass finds the one left.
    for (int64_t h : {openRead(p), openCreate(path("g.bin"))}) {
        ASSERT_NE(h, -1);
        // The descriptor is inside the record; find it through /proc.
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(entry.path(), ec);
            // The process has other descriptors too, among them the one that lists this directory.
            // Links that cannot be read or that lead outside the test folder are passed over.
            if (ec || target.parent_path() != dir_) continue;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
            found = true;
        }
        EXPECT_TRUE(found);
        krnFileClose(h);
    }
}

TEST_F(KernelTest, NullNameFails) {
    EXPECT_EQ(krnFileOpen(nullptr, kReadFlags, kReadPermission, 0), -1);
    EXPECT_EQ(krnFileOpen(nullptr, kCreateFlags, kCreatePermission, 0), -1);
}

TEST_F(KernelTest, MissingFileFails) {
    EXPECT_EQ(openRead(path("missing.bin")), -1);
    EXPECT_EQ(openCreate(path("no/such/folder.bin")), -1);
    // A failed open for reading must not leave a new file behind.
    EXPECT_FALSE(fs::exists(path("missing.bin")));
}

TEST_F(KernelTest, OtherModeCombinationsFail) {
    const std::string p = path("x.bin");
    writeFile(p, {1, 2});
    EXPECT_EQ(krnFileOpen(p.c_str(), 0x001, 0x080, 0), -1);  // write only
    EXPECT_EQ(krnFileOpen(p.c_str(), 0x002, 0x080, 0), -1);  // read-write, no create
    EXPECT_EQ(krnFileOpen(p.c_str(), 0x102, 0x100, 0), -1);  // create read-only
    EXPECT_EQ(krnFileOpen(p.c_str(), 0x102, 0x000, 0), -1);  // create without permission
    EXPECT_EQ(krnFileOpen(p.c_str(), 0x302, 0x080, 0), -1);  // create, truncate, read-write
    EXPECT_EQ(readFile(p), (std::vector<uint8_t>{1, 2})) << "a refused open must not truncate";
    // 0x180 is 0x100 and 0x080 together. With the create flags, 0x100 alone is refused above, but
    // it may stand beside 0x080.
    const int64_t h = krnFileOpen(p.c_str(), 0x102, 0x180, 0);  // read and write permission
    ASSERT_NE(h, -1);
    krnFileClose(h);
}

TEST_F(KernelTest, BadHandlesFail) {
    uint8_t b = 0;
    // -1 is what a failed open returns, so using such a result unchecked must give an error and
    // not a crash.
    for (int64_t h : {int64_t{-1}, int64_t{0}}) {
        EXPECT_EQ(krnFileRead(h, &b, 1), -1);
        EXPECT_EQ(krnFileWrite(h, &b, 1), -1);
        EXPECT_EQ(krnFileSeek(h, 0, 0), -1);
        EXPECT_EQ(krnFileClose(h), -1);
    }
}

// ---------------------------------------------------------------- reading

TEST_F(KernelTest, ReadsOfFullAndPartialCountsThenEndOfFile) {
    const std::string p = path("r.bin");
    const std::vector<uint8_t> data = randomBytes(100, 3);
    writeFile(p, data);
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> buf(200, 0);
    EXPECT_EQ(krnFileRead(h, buf.data(), 40), 40);
    // 60 of the 100 bytes are left after the first read, so the count is short but not an error.
    // From then on, reads give 0.
    EXPECT_EQ(krnFileRead(h, buf.data() + 40, 100), 60);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), data);
    EXPECT_EQ(krnFileRead(h, buf.data(), 100), 0);
    EXPECT_EQ(krnFileRead(h, buf.data(), 1), 0);
    // A count of 0 also returns 0, so that result means end of file only when at least one byte
    // was asked for.
    EXPECT_EQ(krnFileRead(h, buf.data(), 0), 0);
    EXPECT_EQ(krnFileClose(h), 0);
}

TEST_F(KernelTest, EmptyFileReadsEndOfFile) {
    const std::string p = path("empty.bin");
    writeFile(p, {});
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    uint8_t b;
    EXPECT_EQ(krnFileRead(h, &b, 1), 0);
    EXPECT_EQ(krnFileClose(h), 0);
}

TEST_F(KernelTest, OneByteReadsDeliverExactlyTheFileBytes) {
    const std::string p = path("bytes.bin");
    const std::vector<uint8_t> data = randomBytes(300000, 4);  // several read-ahead windows
    writeFile(p, data);
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> got;
    got.reserve(data.size());
    uint8_t b;
    int32_t r;
    while ((r = krnFileRead(h, &b, 1)) == 1) got.push_back(b);
    // The loop stops at any result other than 1. This tells a proper end of file from an error,
    // which would be -1.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, data);
    // The reported position must equal the number of bytes handed out, however they were fetched.
    EXPECT_EQ(krnFileSeek(h, 0, 1), static_cast<int64_t>(data.size()));
    EXPECT_EQ(krnFileClose(h), 0);
}

TEST_F(KernelTest, LargeReadsAcrossTheBufferAreExact) {
    const std::string p = path("large.bin");
    const std::vector<uint8_t> data = randomBytes(400000, 5);
    writeFile(p, data);
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> got(data.size() + 10);
    size_t at = 0;
    // The sizes lie just below, at and just above 65536, with small reads between them to shift
    // the alignment. The first seven take 346619 bytes, so the last request for 100000 gets the
    // remaining 53381.
    for (uint32_t n : {1u, 7u, 65535u, 65536u, 65537u, 3u, 150000u, 100000u}) {
        const int32_t r = krnFileRead(h, got.data() + at, n);
        ASSERT_EQ(r, static_cast<int32_t>(std::min<size_t>(n, data.size() - at)));
        at += static_cast<size_t>(r);
    }
    EXPECT_EQ(at, data.size());
    got.resize(at);
    EXPECT_EQ(got, data);
    krnFileClose(h);
}

TEST_F(KernelTest, CountAboveInt32MaxIsClamped) {
    const std::string p = path("c.bin");
    const std::vector<uint8_t> data = randomBytes(100, 6);
    writeFile(p, data);
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> buf(4096);
    // The buffer holds 4096 bytes, which is enough because the file has just 100. The count as a
    // signed 32-bit number would be -1, and 0x80000000 below would be the most negative value.
    EXPECT_EQ(krnFileRead(h, buf.data(), 0xFFFFFFFFu), 100);  // fits, not negative
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), data);
    EXPECT_EQ(krnFileRead(h, buf.data(), 0x80000000u), 0);
    krnFileClose(h);

#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer checks every byte of a 2 GiB write: too slow";
#endif
    // A write of 4 GiB - 1 bytes writes INT32_MAX of them (to /dev/null, from
    // a lazily mapped region that is never touched).
    const size_t span = size_t{1} << 32;
    void* region =
        mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const int64_t nul = krnFileOpen("/dev/null", kCreateFlags, kCreatePermission, 0);
    ASSERT_NE(nul, -1);
    // The result is a signed 32-bit number, so INT32_MAX is the most it can report for one call.
    // The caller has to write the rest itself.
    EXPECT_EQ(krnFileWrite(nul, region, 0xFFFFFFFFu), INT32_MAX);
    krnFileClose(nul);
    munmap(region, span);
}

TEST_F(KernelTest, ReadErrorIsMinusOne) {
    // A folder opens read-only on Linux, and read(2) fails with EISDIR.
    const int64_t h = krnFileOpen(dir_.c_str(), kReadFlags, kReadPermission, 0);
    ASSERT_NE(h, -1);
    uint8_t b;
    EXPECT_EQ(krnFileRead(h, &b, 1), -1);
    uint8_t big[70000];
    // A large count is tried as well as a single byte, because a kernel that buffers may serve the
    // two by different paths.
    EXPECT_EQ(krnFileRead(h, big, sizeof big), -1);
    krnFileClose(h);
}

// ---------------------------------------------------------------- seeking

TEST_F(KernelTest, SeekReturnsTheNewPosition) {
    const std::string p = path("s.bin");
    const std::vector<uint8_t> data = randomBytes(1000, 7);
    writeFile(p, data);
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    uint8_t b;
    ASSERT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, data[0]);
    // One byte has been handed out, so the position is 1, even if the kernel has already fetched
    // more of the file.
    EXPECT_EQ(krnFileSeek(h, 0, 1), 1) << "the read-ahead must not show in the position";
    EXPECT_EQ(krnFileSeek(h, 500, 0), 500);
    ASSERT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, data[500]);
    // The read at 500 moved the position to 501, and two back from there is 499.
    EXPECT_EQ(krnFileSeek(h, -2, 1), 499);
    ASSERT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, data[499]);
    EXPECT_EQ(krnFileSeek(h, 0, 2), 1000);
    EXPECT_EQ(krnFileRead(h, &b, 1), 0);
    // 10 before the end of 1000 bytes is 990. The read that follows moves to 991, the position
    // that the refused seeks below must leave in place.
    EXPECT_EQ(krnFileSeek(h, -10, 2), 990);
    ASSERT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, data[990]);
    // A negative target fails and leaves the position alone.
    EXPECT_EQ(krnFileSeek(h, -1, 0), -1);
    EXPECT_EQ(krnFileSeek(h, -5000, 1), -1);
    EXPECT_EQ(krnFileSeek(h, -5000, 2), -1);
    EXPECT_EQ(krnFileSeek(h, 0, 3), -1);
    // 991 plus INT64_MAX does not fit 64 bits. The seek must refuse it instead of wrapping round
    // to some other position.
    EXPECT_EQ(krnFileSeek(h, INT64_MAX, 1), -1);
    EXPECT_EQ(krnFileSeek(h, 0, 1), 991);
    ASSERT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, data[991]);
    // Past the end is allowed and reads end of file.
    EXPECT_EQ(krnFileSeek(h, 5000, 0), 5000);
    // Reading at 5000 in a 1000-byte file gives 0, and the handle stays usable, as the seek back
    // to 0 shows.
    EXPECT_EQ(krnFileRead(h, &b, 1), 0);
    EXPECT_EQ(krnFileSeek(h, 0, 0), 0);
    ASSERT_EQ(krnFileRead(h, &b, 1), 1);
    EXPECT_EQ(b, data[0]);
    krnFileClose(h);
}

TEST_F(KernelTest, SeeksMixedWithBufferedReadsMatchAModel) {
    const std::string p = path("m.bin");
    const std::vector<uint8_t> data = randomBytes(300000, 8);
    writeFile(p, data);
    for (uint32_t seed : {99u, 100u, 101u}) {
        SCOPED_TRACE(seed);
        modelRun(p, data, seed);
        // A failed ASSERT in modelRun leaves that method alone, so the loop has to stop itself
        // before it tries the next seed.
        if (HasFatalFailure()) return;
    }
}

// Runs 20000 random operations and predicts each result from two things, the file's bytes and pos,
// the position a caller should see. About six in ten are reads and the rest seeks. The seed is in
// the trace of the caller, so a failing sequence can be repeated.
void KernelTest::modelRun(const std::string& p, const std::vector<uint8_t>& data, uint32_t seed) {
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    const int64_t size = static_cast<int64_t>(data.size());
    std::mt19937 rng(seed);
    auto pick = [&rng](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    int64_t pos = 0;
    // 200000 is the largest count drawn below, so any read fits.
    std::vector<uint8_t> buf(200000);
    for (int op = 0; op < 20000; ++op) {
        const int kind = static_cast<int>(pick(0, 9));
        if (kind < 6) {
            const int shape = static_cast<int>(pick(0, 9));
            // Half of the reads take one byte and three in ten at most 64, which keeps many of
            // them close together. The remaining two in ten are larger and reach beyond 65536.
            const uint32_t n = static_cast<uint32_t>(shape < 5   ? 1
                                                     : shape < 8 ? pick(1, 64)
                                                     : shape < 9 ? pick(1, 70000)
                                                                 : pick(65536, 200000));
            // With size 300000, a read of 64 at 299990 should give 10. At 300050 the difference is
            // -50, which the clamp turns into 0 for end of file.
            const int32_t expect = static_cast<int32_t>(std::clamp<int64_t>(size - pos, 0, n));
            const int32_t r = krnFileRead(h, buf.data(), n);
            ASSERT_EQ(r, expect) << "op " << op << " pos " << pos << " n " << n;
            if (r > 0) {
                ASSERT_EQ(std::memcmp(buf.data(), data.data() + pos, static_cast<size_t>(r)), 0)
                    << "op " << op;
            }
            pos += r;
        } else {
            const int origin = static_cast<int>(pick(0, 2));
            int64_t offset;
            int64_t target;
            if (origin == 0) {
                // The range starts at -3 and ends 100 past the size, so both refused targets and
                // positions beyond the end occur.
                offset = pick(-3, size + 100);
                target = offset;
            } else if (origin == 1) {
                // One relative seek in four may go far, down to three bytes before the start. The
                // others stay within 100 bytes of the position, where bytes already read ahead may
                // still serve.
                offset = pick(0, 3) == 0 ? pick(-pos - 3, 100000) : pick(-100, 100);
                target = pos + offset;
            } else {
                offset = pick(-size - 3, 10);
                target = size + offset;
            }
            const int64_t r = krnFileSeek(h, offset, origin);
            // A refused seek leaves pos unchanged, so the next read also checks that the kernel's
            // position did not move.
            if (target < 0) {
                ASSERT_EQ(r, -1) << "op " << op;
            } else {
                ASSERT_EQ(r, target) << "op " << op << " origin " << origin << " offset " << offset;
                pos = target;
            }
        }
        // The position is queried on every 97th operation, starting with the first. The query is
        // itself a seek, and making it each time would put one between all the reads.
        if (op % 97 == 0) {
            ASSERT_EQ(krnFileSeek(h, 0, 1), pos) << "op " << op;
        }
    }
    krnFileClose(h);
}

// ---------------------------------------------------------------- writing

TEST_F(KernelTest, WritesOfFullAndEmptyCounts) {
    const std::string p = path("w.bin");
    const int64_t h = openCreate(p);
    ASSERT_NE(h, -1);
    const std::vector<uint8_t> data = randomBytes(200000, 9);
    EXPECT_EQ(krnFileWrite(h, data.data(), 0), 0);
    EXPECT_EQ(krnFileWrite(h, data.data(), 28), 28);
    // The three pieces are 28, 32768 and 167204 bytes, 200000 together, and each must continue
    // where the one before it ended.
    EXPECT_EQ(krnFileWrite(h, data.data() + 28, 32768), 32768);
    EXPECT_EQ(krnFileWrite(h, data.data() + 28 + 32768, 200000 - 28 - 32768), 200000 - 28 - 32768);
    EXPECT_EQ(krnFileSeek(h, 0, 1), 200000);
    EXPECT_EQ(krnFileClose(h), 0);
    EXPECT_EQ(readFile(p), data);
}

TEST_F(KernelTest, WriteAfterReadAheadLandsAtTheLogicalPosition) {
    const std::string p = path("rw.bin");
    const int64_t h = openCreate(p);
    ASSERT_NE(h, -1);
    ASSERT_EQ(krnFileWrite(h, "0123456789", 10), 10);
    ASSERT_EQ(krnFileSeek(h, 0, 0), 0);
    // The third char stays zero and ends the string for the comparison.
    char two[3] = {};
    ASSERT_EQ(krnFileRead(h, two, 2), 2);  // the kernel reads ahead to the end
    EXPECT_STREQ(two, "01");
    // Two bytes were handed out, so the write belongs at offset 2, although the file descriptor
    // itself may stand at 10 after reading ahead. It replaces "23" and leaves the position at 4,
    // where the next read finds "45".
    ASSERT_EQ(krnFileWrite(h, "ab", 2), 2);
    EXPECT_EQ(krnFileSeek(h, 0, 1), 4);
    ASSERT_EQ(krnFileRead(h, two, 2), 2);
    EXPECT_STREQ(two, "45");
    ASSERT_EQ(krnFileSeek(h, 0, 0), 0);
    char all[11] = {};
    ASSERT_EQ(krnFileRead(h, all, 10), 10);
    EXPECT_STREQ(all, "01ab456789") << "stale read-ahead must not survive a write";
    // Position 12 is two bytes past the end of the ten. Writing one byte there makes the file 13
    // bytes long, with zeros at 10 and 11.
    ASSERT_EQ(krnFileSeek(h, 12, 0), 12);
    ASSERT_EQ(krnFileWrite(h, "Z", 1), 1);
    EXPECT_EQ(krnFileClose(h), 0);
    const std::vector<uint8_t> want = {'0', '1', 'a', 'b', '4', '5', '6', '7', '8', '9', 0, 0, 'Z'};
    EXPECT_EQ(readFile(p), want);
}

TEST_F(KernelTest, ReadWriteAndSeekMatchAModel) {
    const std::string p = path("model.bin");
    const int64_t h = openCreate(p);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> model;
    ASSERT_NO_FATAL_FAILURE(exerciseAgainstModel(h, 7, model));
    EXPECT_EQ(krnFileClose(h), 0);
    // The file is read through a standard stream after the close, so the model is compared with
    // what reached the disk and not with bytes held by the handle.
    EXPECT_EQ(readFile(p), model);
}

// ---------------------------------------------------------------- partial transfers and EINTR

std::atomic<int> gSignals{0};
// A signal handler may do very little. Adding to a lock-free atomic is permitted, while allocating
// or printing is not.
void onSignal(int) {
    gSignals.fetch_add(1, std::memory_order_relaxed);
}

// A SIGUSR1 handler without SA_RESTART, so that blocked reads and writes see EINTR.
class InterruptingSignal {
public:
    // The default action of SIGUSR1 ends the process, so an object of this class must exist for as
    // long as a thread may send the signal. The previous action is kept and put back by the
    // destructor.
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

TEST_F(KernelTest, ReadLoopsOverPartialTransfersAndRetriesOnEintr) {
    const std::string p = path("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    InterruptingSignal guard;
    // Taken outside the lambda, so it names the thread that will block in the kernel's read and
    // not the writer.
    const pthread_t reader = pthread_self();
    const std::vector<uint8_t> data = randomBytes(100, 10);
    // The writer sends 10, 40 and 50 bytes with pauses and signals between them. A single read of
    // 100 must gather all three pieces and carry on after the interruptions.
    std::thread writer([&] {
        const int fd = open(p.c_str(), O_WRONLY);
        if (fd < 0) return;
        (void)!write(fd, data.data(), 10);
        // The pause gives the reader time to take the first 10 bytes and block again, so that the
        // signals arrive during a waiting read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < 3; ++i) {
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        (void)!write(fd, data.data() + 10, 40);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(fd, data.data() + 50, 50);
        close(fd);
    });
    // Opening a FIFO for reading waits until someone opens it for writing, so the writer thread
    // has to be running already.
    const int64_t h = openRead(p);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> got(100);
    EXPECT_EQ(krnFileRead(h, got.data(), 100), 100);
    EXPECT_EQ(got, data);
    uint8_t b;
    // With the pipe drained, this read can end once the writer has closed its side, and then gives
    // 0.
    EXPECT_EQ(krnFileRead(h, &b, 1), 0);
    EXPECT_EQ(krnFileSeek(h, 0, 0), -1) << "a FIFO cannot seek";
    writer.join();
    EXPECT_EQ(krnFileClose(h), 0);
    // Shows that the handler ran, without which the test would have passed with no interruption at
    // all.
    EXPECT_GT(gSignals.load(), 0);
}

TEST_F(KernelTest, WriteLoopsOverPartialTransfersAndRetriesOnEintr) {
    const std::string p = path("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    InterruptingSignal guard;
    const pthread_t writerThread = pthread_self();
    // 4 MiB is far more than a pipe holds by default, so the write must block and be completed in
    // many parts.
    const std::vector<uint8_t> data = randomBytes(4 << 20, 11);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        const int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0) return;
        std::vector<uint8_t> chunk(16384);
        for (int i = 0;; ++i) {
            const ssize_t r = read(fd, chunk.data(), chunk.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + r);
            // Leaving here once everything has arrived also skips the signal below, so none is
            // sent after the last chunk.
            if (got.size() >= data.size()) break;
            // With full chunks, 4 MiB takes 256 reads, so this sends about 32 signals. The short
            // sleep lets the pipe fill up, which makes it likely that the writer is blocked when a
            // later signal comes.
            if (i % 8 == 0) {
                pthread_kill(writerThread, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        close(fd);
    });
    const int64_t h = openCreate(p);  // O_RDWR on a FIFO does not block
    ASSERT_NE(h, -1);
    EXPECT_EQ(krnFileWrite(h, data.data(), static_cast<uint32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(krnFileClose(h), 0);  // the reader sees end of file even after a short write
    // The other thread fills got without a lock, so it may be compared only after the join.
    reader.join();
    EXPECT_TRUE(got == data);
}

// ---------------------------------------------------------------- threads

TEST_F(KernelTest, DifferentHandlesOnDifferentThreads) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            const std::string p = path(("t" + std::to_string(t)).c_str());
            // Length and contents differ for each thread, so bytes that strayed from one handle to
            // another would show as a difference.
            const std::vector<uint8_t> data =
                randomBytes(100000 + static_cast<size_t>(t), static_cast<uint32_t>(t));
            const int64_t w = openCreate(p);
            if (w == -1 || krnFileWrite(w, data.data(), static_cast<uint32_t>(data.size())) !=
                               static_cast<int32_t>(data.size())) {
                ++failures;
                return;
            }
            krnFileClose(w);
            // A failed open needs no check of its own. Reading from -1 gives -1, the loop ends at
            // once, and the empty result counts as a failure.
            const int64_t r = openRead(p);
            std::vector<uint8_t> got;
            uint8_t b;
            while (krnFileRead(r, &b, 1) == 1) got.push_back(b);
            krnFileClose(r);
            if (got != data) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------- memory, palette, module load

TEST(KernelMemory, AllocatesReleasesAndRefusesOverflow) {
    auto* block =
        static_cast<uint8_t*>(krnMemAlloc(1000, 4, __LINE__, u"tests/kernel/qxkrnx_test.cpp"));
    ASSERT_NE(block, nullptr);
    // Writing all 1000 times 4 bytes checks that the block has the size of the product, most
    // clearly under a memory checker.
    std::memset(block, 0x5A, 4000);
    krnMemFree(block, __LINE__, u"tests/kernel/qxkrnx_test.cpp");

    // A size of zero still gives a pointer of its own that must be freed, so a null result can
    // stand for failure.
    void* empty = krnMemAlloc(0, 16, __LINE__, u"t");
    EXPECT_NE(empty, nullptr);
    void* empty2 = krnMemAlloc(16, 0, __LINE__, u"t");
    EXPECT_NE(empty2, nullptr);
    EXPECT_NE(empty, empty2);
    krnMemFree(empty, __LINE__, u"t");
    krnMemFree(empty2, __LINE__, u"t");

    EXPECT_EQ(krnMemAlloc(UINT64_MAX, 2, __LINE__, u"t"), nullptr);
    // 2^33 times 2^31 is 2^64, which wraps to 0 in 64 bits. Without an overflow check it would
    // look like an empty request and succeed.
    EXPECT_EQ(krnMemAlloc(uint64_t{1} << 33, 1u << 31, __LINE__, u"t"), nullptr);
    // This product is 2^64 - 4, which does fit 64 bits, so here the refusal comes from the size
    // being impossible to allocate.
    EXPECT_EQ(krnMemAlloc(UINT64_MAX / 4, 4, __LINE__, u"t"), nullptr);
    krnMemFree(nullptr, __LINE__, u"t");
}

TEST(KernelPalette, StoresTheColourTableOnTheBitmap) {
    FilterBitmap bitmap;
    // The filler value does not occur in the table, so each byte shows whether it was written. The
    // palette argument is read from the same filled bitmap.
    std::memset(&bitmap, 0xEE, sizeof bitmap);
    const uint8_t table[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFE, 0xFD, 0x00};
    EXPECT_EQ(krnSetBitmapPalette(&bitmap, table, bitmap.paletteParam), 1);
    const auto* raw = reinterpret_cast<const uint8_t*>(&bitmap);
    EXPECT_EQ(std::memcmp(raw + 0x6C, table, 8), 0);
    for (size_t i = 0; i < sizeof bitmap; ++i) {
        // The 8 bytes of the table occupy 0x6C to 0x73. A write outside that range would damage
        // neighbouring fields of the bitmap, whose layout callers share.
        if (i >= 0x6C && i < 0x74) continue;
        ASSERT_EQ(raw[i], 0xEE) << "byte " << i << " must be untouched";
    }
}

TEST(KernelModule, ModuleLoadAnswersSuccess) {
    int here = 0;
    // The call must report success with just an address in the first argument and null for the
    // other three.
    EXPECT_EQ(krnModuleLoad(&here, nullptr, nullptr, nullptr), 1);
}

}  // namespace
