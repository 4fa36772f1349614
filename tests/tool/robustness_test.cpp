// SPDX-License-Identifier: Apache-2.0
// build/bin/kvb against what attacks a tool in use: images of width 0, headers
// that lie about the size, damaged height fields, a process killed in the
// middle of its work, a full file system, files replaced under a symbolic
// link. Each runs the tool as a process on real files.
#include "tool_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace tooltest;

const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// ---- A child process under the test's control -------------------------------------

// build/bin/kvb with standard input a pipe that the test writes, TMPDIR set,
// standard output and error in files, and a limit on the size of the files it
// writes (beyond it, SIGXFSZ ends it); waited for with its peak memory.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& tmpdir, const fs::path& streams,
          rlim_t maxFileBytes = RLIM_INFINITY) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, (streams / "child-stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (streams / "child-stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "KVB_MODULE=", 11) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0)
                env.emplace_back(*e);
        }
        env.push_back("TMPDIR=" + tmpdir.string());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{KVB_TOOL_PATH};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child inherits the limit; the test's own files are small.
        struct rlimit ours {};
        ::getrlimit(RLIMIT_FSIZE, &ours);
        struct rlimit childs = ours;
        childs.rlim_cur = std::min(maxFileBytes, ours.rlim_max);
        ::setrlimit(RLIMIT_FSIZE, &childs);
        const int spawned =
            posix_spawn(&pid_, KVB_TOOL_PATH, &actions, nullptr, argv.data(), envp.data());
        ::setrlimit(RLIMIT_FSIZE, &ours);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        input_ = fds[1];
        if (spawned != 0)
            throw std::runtime_error(std::string("cannot start the tool: ") +
                                     std::strerror(spawned));
        streams_ = streams;
    }
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // False when the child stopped reading.
    bool write(const Bytes& bytes) {
        ::signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void closeInput() {
        if (input_ >= 0) ::close(std::exchange(input_, -1));
    }

    // Whether the child holds a descriptor of a file in folder (named or not).
    bool holdsFileIn(const fs::path& folder) const {
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            const fs::path link = fs::read_symlink(entry.path(), error);
            if (!error && link.string().starts_with(folder.string() + "/")) return true;
        }
        return false;
    }

    void kill9() { ::kill(pid_, SIGKILL); }

    struct Ended {
        int status = -1;  // exit status, -1 when ended by a signal
        int signal = 0;
        long peakKilobytes = 0;
        std::string err;
    };
    Ended wait() {
        Ended ended;
        int status = 0;
        struct rusage usage {};
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {}
        pid_ = -1;
        ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        ended.peakKilobytes = usage.ru_maxrss;
        ended.err =
            std::string(reinterpret_cast<const char*>(readFile(streams_ / "child-stderr").data()),
                        readFile(streams_ / "child-stderr").size());
        return ended;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    fs::path streams_;
};

// Waits (up to a minute) until the child holds a file in folder.
bool waitUntilHolding(const Child& child, const fs::path& folder) {
    for (int i = 0; i < 6000; ++i) {
        if (child.holdsFileIn(folder)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- PNG made byte by byte ----------------------------------------------------------

void putBig32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void putChunk(Bytes& png, const char* type, const Bytes& data) {
    putBig32(png, static_cast<uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    putBig32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A 1-bit grey interlaced PNG whose header declares width x height but whose
// image data is rawBytes of zeros (a few rows, or a few passes).
Bytes lyingInterlacedPng(uint32_t width, uint32_t height, size_t rawBytes = 64) {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    putBig32(header, width);
    putBig32(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 1});  // 1 bit, grey, deflate, filter 0, Adam7
    putChunk(png, "IHDR", header);
    const Bytes raw(rawBytes, 0);
    Bytes deflated(compressBound(raw.size()));
    uLongf size = deflated.size();
    compress2(deflated.data(), &size, raw.data(), raw.size(), 9);
    deflated.resize(size);
    putChunk(png, "IDAT", deflated);
    putChunk(png, "IEND", {});
    return png;
}

// ---- Width 0 ---------------------------------------------------------------------------

// Rows of no bytes once passed null pointers to fwrite and memcpy; the
// sanitizer build of the tool runs these too. A long header read as a
// short one (its magic's last letter flipped) declares width 0 as well.
TEST(WidthZero, ImagesOfWidthZeroGoThroughEncodeDecodeAndHash) {
    TempDir dir;
    writeFile(dir / "zero.pbm", bytesOf("P4\n0 5\n"));
    const Outcome encoded =
        runKvb({"encode", (dir / "zero.pbm").string(), (dir / "zero.kvb").string()});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const Outcome piped = runKvb({"encode", "-", (dir / "piped.kvb").string()}, dir / "zero.pbm");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readFile(dir / "piped.kvb"), readFile(dir / "zero.kvb"));

    const Outcome decoded =
        runKvb({"decode", (dir / "zero.kvb").string(), (dir / "back.pbm").string()});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(readFile(dir / "back.pbm"), bytesOf("P4\n0 5\n"));
    const Outcome toStdout = runKvb({"decode", (dir / "zero.kvb").string(), "-"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, "P4\n0 5\n");
    for (const char* name : {"back.png", "back.tif"}) {
        const Outcome refused =
            runKvb({"decode", (dir / "zero.kvb").string(), (dir / name).string()});
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_TRUE(contains(refused.err, "cannot hold an image of 0 x 5 pixels")) << name;
        EXPECT_FALSE(fs::exists(dir / name));
    }
    for (const char* name : {"zero.kvb", "zero.pbm"}) {
        const Outcome hashed = runKvb({"hash", (dir / name).string()});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        EXPECT_TRUE(contains(hashed.out, emptySha256)) << name;
    }
    EXPECT_EQ(runKvb({"verify", (dir / "zero.kvb").string()}).status, 0);

    Bytes flipped = readFile(corpus / "wide.kvb");
    flipped[3] = 'I';  // "QXRi" becomes "QXRI": the long header read as a short one
    writeFile(dir / "flipped.kvb", flipped);
    EXPECT_TRUE(contains(runKvb({"info", (dir / "flipped.kvb").string()}).out, "0 x 1 pixels"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decode", (dir / "flipped.kvb").string(),
                                   (dir / "flipped.pbm").string()},
          {"decode", "--salvage", (dir / "flipped.kvb").string(), (dir / "salvaged.pbm").string()},
          {"hash", (dir / "flipped.kvb").string()},
          {"verify", (dir / "flipped.kvb").string()}}) {
        const Outcome run = runKvb(args);
        EXPECT_TRUE(run.status == 0 || run.status == 1)
            << args[0] << " ended by a signal: " << run.err;
        EXPECT_FALSE(contains(run.err, "runtime error")) << args[0];
    }
}

// ---- Declared sizes --------------------------------------------------------------------

// Memory bounds for the tests below, far under what the declared sizes would take.
constexpr long lyingPngKilobytes = 256 * 1024;

// 69 bytes declaring 90000 x 90000 pixels: reading it once cleared 1 GB (and
// 32 GB with a threshold) before the first byte of image data.
TEST(DeclaredSize, LyingInterlacedPngStaysWithinWhatItsDataJustifies) {
    TempDir dir;
    const Bytes lying = lyingInterlacedPng(90000, 90000);
    writeFile(dir / "lying.png", lying);
    EXPECT_LT(lying.size(), 80u);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", (dir / "lying.png").string(),
                                   (dir / "out.kvb").string()},
          {"hash", "--threshold", "128", (dir / "lying.png").string()},
          {"encode", "--max-pixels", "0", (dir / "lying.png").string(),
           (dir / "out.kvb").string()}}) {
        Child child(args, dir.path(), dir.path());
        child.closeInput();
        const Child::Ended ended = child.wait();
        EXPECT_EQ(ended.status, 1) << args[0] << ": " << ended.err;
        EXPECT_TRUE(contains(ended.err, "lying.png: ")) << args[0];
        EXPECT_LT(ended.peakKilobytes, lyingPngKilobytes) << args[0] << ": peak RSS";
    }
    EXPECT_FALSE(fs::exists(dir / "out.kvb"));
}

// 60000 x 60000 pixels whose data holds the first pass whole (7500 rows of
// 7500 pixels) and part of the second, in 8 KB: once the first pass was in,
// the image was held whole (547 MB) before the data ran out.
TEST(DeclaredSize, InterlacedPngHoldsOnlyThePassRowsThatArrived) {
    TempDir dir;
    const size_t firstPass = 7500 * (1 + 7500 / 8 + 1);
    const Bytes lying = lyingInterlacedPng(60000, 60000, firstPass + (size_t{1} << 20));
    writeFile(dir / "passes.png", lying);
    EXPECT_LT(lying.size(), 12u * 1024);
    // What the tool holds before it reads anything (its libraries; far more
    // under the sanitizers) is not counted.
    Child idle({"--version"}, dir.path(), dir.path());
    idle.closeInput();
    const long baseKilobytes = idle.wait().peakKilobytes;
    Child child({"hash", (dir / "passes.png").string()}, dir.path(), dir.path());
    child.closeInput();
    const Child::Ended ended = child.wait();
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_TRUE(contains(ended.err, "passes.png: cannot read the PNG image"));
    EXPECT_LT(ended.peakKilobytes - baseKilobytes, 64 * 1024)
        << "the declared image is 450 MB packed";
}

TEST(DeclaredSize, InterlacedPngReadPassByPassGivesEveryPixel) {
    TempDir dir;
    for (const auto& [width, height] :
         {std::pair{1u, 1u}, {2u, 9u}, {9u, 2u}, {3u, 13u}, {45u, 37u}, {70u, 17u}}) {
        const Picture picture = noisePicture(width, height, width * 100 + height);
        const std::string expected = sha256Of(picture.packed());
        for (const PngKind kind : {PngKind::Grey1, PngKind::PaletteBlack1, PngKind::Rgb8}) {
            writePng(dir / "interlaced.png", picture, kind, true);
            const Outcome run =
                runKvb({"hash", "--threshold", "128", (dir / "interlaced.png").string()});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(contains(run.out, expected))
                << width << " x " << height << ", kind " << static_cast<int>(kind);
        }
    }
}

TEST(DeclaredSize, MaxPixelsRefusesLargerInputsAndOutputsNamingTheSizeAndTheOption) {
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    const Picture picture = testPicture(45, 37);  // 1665 pixels
    writeFile(dir / "in.pbm", pbmP4(picture));
    writePng(dir / "in.png", picture, PngKind::Grey1, true);
    writeFile(dir / "in.tif", tiffBytes(picture, 0, 1));
    ASSERT_EQ(runKvb({"encode", d + "in.pbm", d + "in.kvb"}).status, 0);
    const std::vector<std::string> fixtures = dir.names();
    const std::vector<std::vector<std::string>> commands = {
        {"encode", d + "in.pbm", d + "out.kvb"},
        {"encode", d + "in.png", d + "out.kvb"},
        {"encode", d + "in.tif", d + "out.kvb"},
        {"hash", d + "in.png"},
        {"hash", d + "in.kvb"},
        {"decode", d + "in.kvb", d + "out.pbm"},
        {"decode", "--salvage", d + "in.kvb", d + "out.pbm"},
        {"verify", d + "in.kvb"}};
    for (std::vector<std::string> args : commands) {
        args.insert(args.begin() + 1, {"--max-pixels", "1664"});
        const Outcome run = runKvb(args);
        EXPECT_EQ(run.status, 1) << args[0] << " " << args.back();
        EXPECT_TRUE(
            contains(run.err, "the image is 45 x 37 pixels, more than the limit of 1664 pixels"))
            << args.back();
        EXPECT_TRUE(contains(run.err, "--max-pixels 0 lifts it")) << args.back();
        EXPECT_EQ(dir.names(), fixtures) << args[0] << " left a file behind";
    }
    for (const char* limit : {"1665", "0"}) {
        EXPECT_EQ(runKvb({"encode", "--max-pixels", limit, d + "in.png", d + "out.kvb"}).status, 0)
            << limit;
        EXPECT_EQ(runKvb({"decode", "--max-pixels", limit, d + "in.kvb", d + "out.pbm"}).status, 0)
            << limit;
    }
    EXPECT_EQ(readPbmP4(readFile(dir / "out.pbm")).rows, picture.rows);
}

// ---- Salvage -----------------------------------------------------------------------------

// One flipped bit in wide.kvb's height field declares 2147483672 rows; the
// stream holds 24. Salvage once wrote the declared height, filled with colour 0.
TEST(Salvage, DamagedHeightFieldGivesExactlyTheRowsThatDecode) {
    TempDir dir;
    Bytes damaged = readFile(corpus / "wide.kvb");
    damaged[21] ^= 0x80;  // height, bytes 18 to 21 of the long header: 24 + 2^31
    writeFile(dir / "damaged.kvb", damaged);
    const Outcome unzipped = program("gzip", {"-dc", (corpus / "wide.pbm.gz").string()});
    const Picture original = readPbmP4(bytesOf(unzipped.out));
    ASSERT_EQ(original.height, 24u);

    // Writing the declared height would fill the disk: a file of more than
    // 64 MB ends the tool.
    constexpr rlim_t maxFileBytes = rlim_t{64} << 20;
    auto salvage = [&](const std::vector<std::string>& args) {
        Child child(args, dir.path(), dir.path(), maxFileBytes);
        child.closeInput();
        return child.wait();
    };
    const Child::Ended limited = salvage(
        {"decode", "--salvage", (dir / "damaged.kvb").string(), (dir / "out.pbm").string()});
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(contains(
        limited.err, "the image is 70000 x 2147483672 pixels, more than the limit of 8589934592"));
    EXPECT_FALSE(fs::exists(dir / "out.pbm"));

    for (const char* name : {"out.pbm", "out.png", "out.tif"}) {
        const fs::path out = dir / name;
        const Child::Ended run = salvage({"decode", "--salvage", "--max-pixels", "0",
                                          (dir / "damaged.kvb").string(), out.string()});
        ASSERT_EQ(run.status, 1) << name << ": " << run.err;
        EXPECT_TRUE(contains(
            run.err, "salvaged 24 of 2147483672 declared rows (rows 0 to 23, kept as decoded)"))
            << name;
        EXPECT_TRUE(contains(
            run.err,
            "the decoder refused row 24, and the damage may have begun in an earlier row"));
        Picture back;
        if (out.extension() == ".pbm") back = readPbmP4(readFile(out));
        if (out.extension() == ".png") back = readPng(out).picture;
        if (out.extension() == ".tif") back = readTiff(out).picture;
        EXPECT_EQ(back.height, 24u) << name;
        EXPECT_TRUE(back.rows == original.rows) << name;
    }

    const Outcome toPipe = runKvb({"decode", "--salvage", (dir / "damaged.kvb").string(), "-"});
    EXPECT_EQ(toPipe.status, 2);
    EXPECT_TRUE(contains(toPipe.err, "--salvage needs an output file"));
}

// A flipped byte inside the stream: the decoder refuses a row some symbols
// after the damage, so neither decode nor verify calls the rows before it intact.
TEST(Salvage, DamageInsideTheStreamIsReportedWithoutVouchingForEarlierRows) {
    TempDir dir;
    const Picture picture = noisePicture(200, 120, 3);
    writeFile(dir / "in.pbm", pbmP4(picture));
    ASSERT_EQ(runKvb({"encode", (dir / "in.pbm").string(), (dir / "sound.kvb").string()}).status,
              0);
    Bytes damaged = readFile(dir / "sound.kvb");
    std::fill(damaged.begin() + 500, damaged.begin() + 508, 0xFF);
    writeFile(dir / "damaged.kvb", damaged);

    const Outcome verify = runKvb({"verify", (dir / "damaged.kvb").string()});
    EXPECT_EQ(verify.status, 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(verify.out, match, std::regex("damaged: row (\\d+) of 120")))
        << verify.out;
    EXPECT_TRUE(contains(verify.out, "the damage may have begun in one of them"));
    const std::string refused = match[1];

    const Outcome salvaged =
        runKvb({"decode", "--salvage", (dir / "damaged.kvb").string(), (dir / "out.pbm").string()});
    EXPECT_EQ(salvaged.status, 1);
    EXPECT_TRUE(contains(salvaged.err, "salvaged " + refused + " of 120 declared rows"));
    EXPECT_TRUE(contains(salvaged.err,
                         "the decoder refused row " + refused + ", and the damage may have begun"));
    EXPECT_EQ(readPbmP4(readFile(dir / "out.pbm")).height,
              static_cast<uint32_t>(std::stoul(refused)));
}

// ---- Nothing left behind ---------------------------------------------------------------

// Killed with SIGKILL, the tool cannot clean up: its unfinished files must
// have had no name. Once they were .NAME.PID-0-N.part in the output folder and
// a spool of standard input in $TMPDIR.
TEST(Interrupted, KillMidConversionLeavesNoFileInTheOutputFolderOrTmpdir) {
    TempDir dir;
    const fs::path tmpdir = dir / "tmp", out = dir / "out";
    fs::create_directories(tmpdir);
    fs::create_directories(out);
    const Picture picture = noisePicture(4000, 200, 7);
    const Bytes pbm = pbmP4(picture);
    writeFile(dir / "noise.pbm", pbm);
    ASSERT_EQ(runKvb({"encode", (dir / "noise.pbm").string(), (dir / "noise.kvb").string()}).status,
              0);
    const Bytes kvb = readFile(dir / "noise.kvb");

    const struct {
        std::vector<std::string> args;
        Bytes input;
        fs::path watched;  // where the unfinished file is
    } cases[] = {
        {{"encode", "-", (out / "x.kvb").string()}, pbm, out},
        {{"decode", "-", (out / "x.pbm").string()}, kvb, tmpdir},
        {{"decode", "-", "-"}, kvb, tmpdir},
    };
    // Where the file system has no unnamed files, an output has a hidden name
    // until it is complete, and SIGKILL leaves it: nothing to test there.
    const int probe = ::open(out.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamedOutputs = probe >= 0;
    if (probe >= 0) ::close(probe);
    bool skipped = false;
    for (const auto& c : cases) {
        if (c.watched == out && !unnamedOutputs) {
            skipped = true;
            continue;
        }
        Child child(c.args, tmpdir, dir.path());
        // Half the input, then the child waits for the rest with its file open.
        ASSERT_TRUE(child.write(Bytes(c.input.begin(), c.input.begin() + c.input.size() / 2)));
        ASSERT_TRUE(waitUntilHolding(child, c.watched))
            << c.args[0] << ": never opened a file in " << c.watched;
        child.kill9();
        EXPECT_EQ(child.wait().signal, SIGKILL);
        EXPECT_TRUE(fs::is_empty(out)) << c.args[0] << " left a file in the output folder";
        EXPECT_TRUE(fs::is_empty(tmpdir)) << c.args[0] << " left a file in TMPDIR";
    }
    if (skipped) {
        GTEST_SKIP()
            << out << " is on a file system without unnamed files (O_TMPFILE): outputs not tested";
    }
}

// ---- Descriptors ----------------------------------------------------------------------------

// A file that opens but cannot be read (/proc/self/mem gives EIO at offset 0):
// each once kept its stream open, and after a few files the rest failed for
// want of descriptors ("Too many open files") rather than for the read.
TEST(Descriptors, InputsThatFailToReadAreClosed) {
    const std::string limited = "ulimit -n 16 && exec \"$0\" \"$@\"";
    std::vector<std::string> args{"-c", limited, KVB_TOOL_PATH, "hash", "-j", "1"};
    args.insert(args.end(), 30, "/proc/self/mem");
    const Outcome run = program("sh", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "/proc/self/mem: cannot read: Input/output error"));
    EXPECT_TRUE(contains(run.err, "0 of 30 files hashed, 30 failed"));
    EXPECT_FALSE(contains(run.err, "Too many open files")) << run.err;
}

// ---- Replacing a file ----------------------------------------------------------------------

TEST(Replace, KeepsModeAndOwnerAndWritesThroughASymbolicLink) {
    TempDir dir;
    const fs::path kvb = corpus / "edges.kvb";
    ASSERT_EQ(runKvb({"decode", kvb.string(), (dir / "private.pbm").string()}).status, 0);
    const Bytes expected = readFile(dir / "private.pbm");
    writeFile(dir / "private.pbm", bytesOf("old"));
    ::chmod((dir / "private.pbm").c_str(), 0600);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "private.pbm").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(runKvb({"decode", kvb.string(), (dir / "private.pbm").string()}).status, 0);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "private.pbm").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    EXPECT_EQ(readFile(dir / "private.pbm"), expected);

    fs::create_directories(dir / "real");
    writeFile(dir / "real" / "target.pbm", bytesOf("old"));
    fs::create_symlink("real/target.pbm", dir / "link.pbm");
    fs::create_symlink("real/new.pbm", dir / "dangling.pbm");
    for (const char* link : {"link.pbm", "dangling.pbm"}) {
        const Outcome run = runKvb({"decode", kvb.string(), (dir / link).string()});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    }
    EXPECT_EQ(readFile(dir / "real" / "target.pbm"), expected);
    EXPECT_EQ(readFile(dir / "real" / "new.pbm"), expected);

    // A temporary file that an older version left behind (killed) is neither
    // reused nor taken for the output, nor removed: it may be another run's.
    const std::string stale =
        "." + std::string("fresh.pbm.") + std::to_string(::getpid()) + "-0-1.part";
    writeFile(dir / stale, bytesOf("stale"));
    ASSERT_EQ(runKvb({"decode", kvb.string(), (dir / "fresh.pbm").string()}).status, 0);
    EXPECT_EQ(readFile(dir / "fresh.pbm"), expected);
    EXPECT_EQ(readFile(dir / stale), bytesOf("stale"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{stale, "dangling.pbm", "fresh.pbm", "link.pbm",
                                                     "private.pbm", "real"}));
}

// ---- A full file system ----------------------------------------------------------------------

// A small tmpfs of its own (mounting needs root); on a page that fails as
// PBM at once, TIFF once went on to the end of the image before it noticed.
class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(mount_);
        const Outcome mounted =
            program("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", mount_.string()});
        if (mounted.status != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << mounted.err;
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) program("umount", {mount_.string()});
    }
    TempDir dir_;
    fs::path mount_ = dir_ / "small";
    bool mounted_ = false;
};

// The input is cut three quarters of the way through its stream: a writer
// that went on after the disk was full would meet the cut and report it
// instead of the write error.
TEST_F(FullFileSystem, EveryFormatFailsAtTheFirstFailedWriteAndLeavesNothing) {
    const Picture picture =
        noisePicture(2000, 4000, 11);  // about 1.5 MB in each format, 6 times the room
    writeFile(dir_ / "noise.pbm", pbmP4(picture));
    ASSERT_EQ(
        runKvb({"encode", (dir_ / "noise.pbm").string(), (dir_ / "noise.kvb").string()}).status, 0);
    Bytes cut = readFile(dir_ / "noise.kvb");
    cut.resize(28 + (cut.size() - 28) * 3 / 4);
    writeFile(dir_ / "cut.kvb", cut);
    for (const char* name : {"out.tif", "out.pbm", "out.png"}) {
        const Outcome run =
            runKvb({"decode", (dir_ / "cut.kvb").string(), (mount_ / name).string()});
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_TRUE(contains(run.err, name)) << name;
        EXPECT_TRUE(std::regex_search(run.err, std::regex("No space left on device"))) << run.err;
        EXPECT_FALSE(contains(run.err, "failed read"))
            << name << " went on to the end of the input";
        EXPECT_TRUE(fs::is_empty(mount_)) << name << " left a file behind";
    }
}

// An upside-down page too large for memory keeps its rows in a scratch file in
// TMPDIR; on a full disk a row's write stops part of the way, which once gave
// "Success" as the reason.
TEST_F(FullFileSystem, RowsOfAnUpsideDownPageOnAFullDiskSayTheDiskIsFull) {
    // Rows of 5000 bytes: 39 MB, more than is held in memory.
    const uint32_t width = 40000, height = 8000;
    TIFF* tiff = TIFFOpen((dir_ / "o3.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT);
    Bytes row(width / 8, 0);
    for (uint32_t y = 0; y < height; ++y) ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    TIFFClose(tiff);

    const char* const old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", mount_.c_str(), 1);
    const Outcome run = runKvb({"hash", (dir_ / "o3.tif").string()});
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.err,
                         "o3.tif: cannot write the temporary file that holds its rows: "
                         "No space left on device"));
    EXPECT_TRUE(fs::is_empty(mount_)) << "the scratch file was left behind";
}

// With no inode left, no output can be created; each failure once kept the
// output folder's descriptor open, and after a few files the rest failed for
// want of descriptors ("Too many open files") rather than for the disk.
TEST_F(FullFileSystem, FailedOutputsOfABatchLetGoOfTheirDescriptors) {
    ASSERT_EQ(program("mount", {"-o", "remount,nr_inodes=1", mount_.string()}).status, 0);
    const std::string limited = "ulimit -n 16 && exec \"$0\" \"$@\"";
    std::vector<std::string> args{"-c", limited, KVB_TOOL_PATH};
    args.insert(args.end(), {"encode", "-j", "1", "-o", mount_.string()});
    for (int i = 0; i < 30; ++i) {
        const fs::path input = dir_ / ("in" + std::to_string(i) + ".pbm");
        writeFile(input, pbmP4(blankPicture(8, 8)));
        args.push_back(input.string());
    }
    const Outcome run = program("sh", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "0 of 30 files converted, 30 failed"));
    EXPECT_FALSE(contains(run.err, "Too many open files")) << run.err;
    EXPECT_TRUE(fs::is_empty(mount_));
}

}  // namespace
