// SPDX-License-Identifier: Apache-2.0
// build/bin/kvb on inputs that are damaged in ways the readers used to pass
// over, and on outputs that would have destroyed an input: every one must
// fail with words, keep what can be kept and lose nothing else.
#include "tool_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tooltest;

// The directory fields of a one-strip bi-level TIFF page, ready for its strip.
void startPage(TIFF* tiff, uint32_t width, uint32_t height, int compression,
               int orientation = ORIENTATION_TOPLEFT) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Rows per strip equal to the height puts the whole page in strip 0, which codedStrip() and
    // the raw writes below depend on.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
}

// A page through libtiff's own coder, in one strip.
void writePage(TIFF* tiff, const Picture& picture, int compression) {
    startPage(tiff, picture.width, picture.height, compression);
    // Rows go in from top to bottom because a compressed strip can only be written in sequence.
    for (uint32_t y = 0; y < picture.height; ++y) {
        // A copy, because the picture is const and TIFFWriteScanline takes a buffer it may alter.
        Bytes row = picture.rows[y];
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
}

// The coded strip of a one-page, one-strip TIFF.
Bytes codedStrip(const fs::path& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    // EXPECT followed by a plain return, since ASSERT needs a function that returns void.
    EXPECT_NE(tiff, nullptr);
    if (!tiff) return {};
    // The raw size and the raw read deal in coded bytes, so the decoder is not involved and the
    // strip comes back as it lies in the file.
    const tmsize_t size = TIFFRawStripSize(tiff, 0);
    Bytes strip(static_cast<size_t>(size));
    EXPECT_EQ(TIFFReadRawStrip(tiff, 0, strip.data(), size), size);
    TIFFClose(tiff);
    return strip;
}

// A Group 4 page whose strip holds only the first half of its code:
// StripByteCounts cut, as a truncated transfer leaves it.
void writeCutGroup4(const fs::path& path, const Picture& picture) {
    // The intact file is an intermediate beside the target. It is written to obtain a correctly
    // coded strip and removed again, so the test's folder holds only the cut one.
    const fs::path whole = path.string() + ".whole";
    TIFF* tiff = TIFFOpen(whole.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    writePage(tiff, picture, COMPRESSION_CCITTFAX4);
    TIFFClose(tiff);
    const Bytes strip = codedStrip(whole);
    fs::remove(whole);
    // Half of the coded bytes, not of the rows: how many rows survive depends on how well each one
    // compressed, so the tests read that number from the tool's message.
    const size_t keep = strip.size() / 2;
    tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // The directory still declares the full height, while the raw write below stores the shortened
    // code unchanged. That mismatch is the damage.
    startPage(tiff, picture.width, picture.height, COMPRESSION_CCITTFAX4);
    ASSERT_EQ(
        TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(strip.data()), static_cast<tmsize_t>(keep)),
        static_cast<tmsize_t>(keep));
    TIFFClose(tiff);
}

// Expects rows to be no more than the picture's height; a larger number would append empty rows.
Picture firstRows(const Picture& picture, uint32_t rows) {
    Picture cut = picture;
    cut.height = rows;
    cut.rows.resize(rows);
    return cut;
}

// The expected value for the first 64 characters of a line printed by the hash command, a SHA-256
// in hex digits.
std::string pixelHash(const Picture& picture) {
    return sha256Of(picture.packed());
}

// ---- Damaged TIFF strips ---------------------------------------------------------

// libtiff's fax decoder meets the end of a cut strip, warns ("Premature
// EOF") and fills the rest white; the page was once taken as whole.
TEST(DamagedTiff, CutGroup4StripIsRefusedAndSalvageKeepsTheRowsBeforeIt) {
    TempDir dir;
    // The height of 200 returns in the expected salvage message and as the upper bound for the
    // kept rows.
    const Picture picture = noisePicture(64, 200, 7);
    writeCutGroup4(dir / "cut.tif", picture);
    const std::string cut = (dir / "cut.tif").string();

    // Both commands have to fail, quote the decoder and leave standard output empty. A hash
    // printed beside an error could be taken for a result by a script.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hash", cut},
          std::vector<std::string>{"encode", cut, (dir / "out.kvb").string()}}) {
        const Outcome run = runKvb(args);
        EXPECT_EQ(run.status, 1) << args[0];
        // Stops at "EO" so that libtiff's two wordings, for a premature EOF and a premature EOL,
        // both match.
        EXPECT_TRUE(contains(run.err, "Fax4Decode: Premature EO")) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
    }
    EXPECT_FALSE(fs::exists(dir / "out.kvb"));

    const Outcome salvaged = runKvb({"encode", "--salvage", cut, (dir / "salvaged.kvb").string()});
    EXPECT_EQ(salvaged.status, 1);
    std::smatch match;
    // The first group captures the number of rows kept, which the test cannot know beforehand.
    ASSERT_TRUE(std::regex_search(salvaged.err, match,
                                  std::regex("salvaged (\\d+) of 200 rows \\(rows 0 to")))
        << salvaged.err;
    const uint32_t kept = static_cast<uint32_t>(std::stoul(match[1]));
    // Rules out the two trivial outcomes, nothing kept and everything kept, under which the
    // comparison of pixels below would prove little.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 200u);
    const Outcome hash = runKvb({"hash", (dir / "salvaged.kvb").string()});
    ASSERT_EQ(hash.status, 0) << hash.err;
    // Hashes the same number of rows of the source picture, so a salvage that kept one wrongly
    // decoded or white-filled row would not match.
    EXPECT_EQ(hash.out.substr(0, 64), pixelHash(firstRows(picture, kept)));
}

// 142 bytes that declare 80000 x 80000 pixels turned by Orientation 6: the
// reader reads the whole page first, and once allocated and decoded every
// declared row (40 s, 790 MB) before it took the white rows as the page.
TEST(DamagedTiff, TinyFileDeclaringAHugeTurnedPageFailsAtItsFirstRow) {
    TempDir dir;
    TIFF* tiff = TIFFOpen((dir / "huge.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    startPage(tiff, 80000, 80000, COMPRESSION_CCITTFAX4, ORIENTATION_RIGHTTOP);
    uint8_t code[4] = {0x26, 0xA0, 0x00, 0x00};
    // Written raw, because the four bytes have to stand as the whole strip of a page that declares
    // 80000 rows.
    ASSERT_EQ(TIFFWriteRawStrip(tiff, 0, code, sizeof code), 4);
    TIFFClose(tiff);
    // Guards the premise: the file has to stay tiny for the memory bound below to mean anything.
    ASSERT_LT(fs::file_size(dir / "huge.tif"), 400u);

    const Outcome run = runKvb({"hash", (dir / "huge.tif").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "huge.tif: cannot read the TIFF image"));
    // A row of 80000 pixels packs into 10000 bytes, and 80000 rows make 800,000,000 bytes. The
    // bound of 100 MiB is about an eighth of that, so holding the declared page in memory would
    // break it.
    EXPECT_LT(run.peakKiB, 100 * 1024) << "the declared page is 800 MB packed";
    const Outcome salvage =
        runKvb({"encode", "--salvage", (dir / "huge.tif").string(), (dir / "out.kvb").string()});
    // Salvage has no row to keep here, so it must fail as well and not leave an empty output
    // behind.
    EXPECT_EQ(salvage.status, 1);
    EXPECT_TRUE(contains(salvage.err, "nothing salvaged"));
    EXPECT_FALSE(fs::exists(dir / "out.kvb"));
}

// ---- Pages that fail, and the pages after them --------------------------------------

// Page 2 of three is not bi-level (8 bits a sample): pages 1 and 3 are still
// written and hashed, page 2 is named, the exit status says a page failed.
TEST(DamagedTiff, BadPageIsNamedAndThePagesAfterItAreStillRead) {
    TempDir dir;
    // Two different pictures, so that the hashes show which page was read and a page reported
    // twice would be noticed.
    const Picture one = testPicture(40, 30), three = noisePicture(24, 20, 5);
    TIFF* tiff = TIFFOpen((dir / "three.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    writePage(tiff, one, COMPRESSION_NONE);
    // Closes the current page and starts an empty directory; fields set from here on belong to the
    // next page. The last page is written out by TIFFClose.
    ASSERT_TRUE(TIFFWriteDirectory(tiff));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2u);
    // The strip is 4 x 2 samples of one byte, hence the 8 bytes. The page is well formed TIFF and
    // fails only for its depth.
    uint8_t grey[8] = {0, 50, 100, 150, 200, 250, 255, 0};
    ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, grey, sizeof grey), 8);
    ASSERT_TRUE(TIFFWriteDirectory(tiff));
    writePage(tiff, three, COMPRESSION_NONE);
    TIFFClose(tiff);
    const std::string in = (dir / "three.tif").string();

    const Outcome hash = runKvb({"hash", in});
    // The status is 1 although two hashes are printed, so a caller that looks only at the status
    // still learns that a page is missing.
    EXPECT_EQ(hash.status, 1);
    // Compares the whole output. Page 3 has to keep its own number and not become page 2 after the
    // failure.
    EXPECT_EQ(lines(hash.out),
              (std::vector<std::string>{pixelHash(one) + "  " + in + " (page 1 of 3)",
                                        pixelHash(three) + "  " + in + " (page 3 of 3)"}));
    EXPECT_TRUE(contains(hash.err, "page 2 of 3: a TIFF of 1 sample(s) of 8 bits is not bi-level"));
    EXPECT_TRUE(contains(hash.err, "2 of 3 pages hashed; page 2 failed"));

    const Outcome encode = runKvb({"encode", "-o", (dir / "out").string(), in});
    EXPECT_EQ(encode.status, 1);
    EXPECT_TRUE(contains(encode.err, "2 of 3 pages written; page 2 failed"));
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        written.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order, so the names are sorted before the
    // comparison.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"three-1.kvb", "three-3.kvb"}));
    // The name alone would not show that the third page's pixels went into the file numbered 3.
    EXPECT_EQ(runKvb({"hash", (dir / "out" / "three-3.kvb").string()}).out.substr(0, 64),
              pixelHash(three));
}

// A file cut inside its last directory: libtiff's count of directories stops
// with an error, and the page it could not read was once left out unsaid; cut
// inside the values after it, the page lost its resolution with a warning.
TEST(DamagedTiff, DirectoryChainCutInsideTheLastDirectoryIsAnError) {
    TempDir dir;
    const Picture one = testPicture(40, 30), two = noisePicture(40, 30, 9);
    TIFF* tiff = TIFFOpen((dir / "two.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    writePage(tiff, one, COMPRESSION_NONE);
    ASSERT_TRUE(TIFFWriteDirectory(tiff));
    // Set on the second page only, so its directory has values stored outside its entries, which
    // the second cut can damage.
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0f);
    writePage(tiff, two, COMPRESSION_NONE);
    TIFFClose(tiff);
    tiff = TIFFOpen((dir / "two.tif").c_str(), "r");
    // libtiff counts directories from 0, so 1 selects the second page.
    ASSERT_TRUE(tiff && TIFFSetDirectory(tiff, 1));
    const uint64_t lastDirectory = TIFFCurrentDirOffset(tiff);
    TIFFClose(tiff);
    const Bytes whole = readFile(dir / "two.tif");
    // A directory is a 2-byte count followed by 12-byte entries. 20 bytes into it is the count,
    // one entry and half of the next, and the file has to be longer than that for the cut to
    // remove anything.
    ASSERT_LT(lastDirectory + 20, whole.size());
    // The directory's entries, and the resolutions stored after it.
    for (const size_t length : {static_cast<size_t>(lastDirectory + 20), whole.size() - 4}) {
        // Names the length in a failure message, since both cuts run through the same checks.
        SCOPED_TRACE(length);
        writeFile(dir / "cut.tif",
                  Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length)));
        const std::string in = (dir / "cut.tif").string();

        const Outcome hash = runKvb({"hash", in});
        EXPECT_EQ(hash.status, 1);
        // Page 1 is still announced as one of 2: the unreadable page counts towards the total.
        EXPECT_EQ(lines(hash.out),
                  (std::vector<std::string>{pixelHash(one) + "  " + in + " (page 1 of 2)"}));
        EXPECT_TRUE(contains(hash.err, "cut.tif, page 2 of 2: cannot read its directory"));
        // Without this, the first cut's cut-1.kvb would satisfy the check of the second round even
        // if nothing had been written.
        fs::remove_all(dir / "out");
        const Outcome encode = runKvb({"encode", "-o", (dir / "out").string(), in});
        EXPECT_EQ(encode.status, 1);
        EXPECT_TRUE(contains(encode.err, "1 of 2 pages written; page 2 failed"));
        EXPECT_TRUE(fs::exists(dir / "out" / "cut-1.kvb"));
        EXPECT_FALSE(fs::exists(dir / "out" / "cut-2.kvb"));
    }
}

// ---- Resolutions a KVB header cannot hold -------------------------------------------

// Sets the one RATIONAL of a tag in the first directory of a little-endian
// classic TIFF (libtiff writes 4294967295 dpi as 4294967295/0).
void setRational(const fs::path& path, uint16_t tag, uint32_t numerator, uint32_t denominator) {
    Bytes bytes = readFile(path);
    // The low byte comes first: bytes 2A 00 read as 42. at32 joins two such halves, the second
    // shifted up by 16 bits.
    auto at16 = [&](size_t i) { return static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8); };
    auto at32 = [&](size_t i) { return at16(i) | at16(i + 2) << 16; };
    auto put32 = [&](size_t i, uint32_t v) {
        for (int b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    // "I" opens a little-endian TIFF. On a file of the other byte order the helpers here would
    // read wrong offsets.
    ASSERT_EQ(bytes[0], 'I');
    // Bytes 4 to 7 of the header hold the offset of the first directory.
    const size_t directory = at32(4);
    for (uint32_t e = 0; e < at16(directory); ++e) {
        // Skips the 2-byte count and the entries before this one: entry 3 starts 2 + 36 = 38 bytes
        // into the directory.
        const size_t entry = directory + 2 + 12 * e;
        if (at16(entry) != tag) continue;
        // A RATIONAL takes 8 bytes and does not fit the entry's 4-byte value field, so that field
        // holds the offset of the numerator, with the denominator 4 bytes further on.
        put32(at32(entry + 8), numerator);
        put32(at32(entry + 8) + 4, denominator);
        writeFile(path, bytes);
        return;
    }
    // Reached when no entry carries the tag; otherwise the file would be left as it was and the
    // test would examine the wrong thing.
    FAIL() << "no tag " << tag;
}

TEST(DamagedTiff, ResolutionBeyond32BitsIsRefused) {
    TempDir dir;
    TIFF* tiff = TIFFOpen((dir / "res.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // A placeholder that makes libtiff lay out the field; setRational() below overwrites its value
    // in the file.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 1234.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0f);
    writePage(tiff, testPicture(), COMPRESSION_NONE);
    TIFFClose(tiff);
    setRational(dir / "res.tif", TIFFTAG_XRESOLUTION, 4294967295u, 1);
    const Outcome run = runKvb({"encode", (dir / "res.tif").string(), (dir / "out.kvb").string()});
    EXPECT_EQ(run.status, 1);
    // The file says 4294967295, the message 4294967296. libtiff hands the resolution over as a
    // float, whose 24-bit mantissa rounds the number up to 2^32, one more than 32 bits can hold.
    EXPECT_TRUE(contains(run.err,
                         "res.tif: its horizontal resolution of 4294967296 dpi is more "
                         "than a KVB file holds"));
    EXPECT_FALSE(fs::exists(dir / "out.kvb"));
}

// ---- Outputs that are inputs ----------------------------------------------------------

// A symbolic link to the input as the output once replaced the input.
TEST(SameFile, OutputThatIsTheInputIsRefusedAndTheInputKept) {
    TempDir dir;
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    ASSERT_EQ(runKvb({"encode", (dir / "p.pbm").string(), (dir / "x.kvb").string()}).status, 0);
    // The contents before any case runs, compared again after each one.
    const Bytes kvb = readFile(dir / "x.kvb"), pbm = readFile(dir / "p.pbm");
    // A relative target is resolved from the folder of the link, which is why the link inside out
    // needs "../" below.
    fs::create_symlink("x.kvb", dir / "link.pbm");
    fs::create_symlink("p.pbm", dir / "link.kvb");
    // A hard link has no target to resolve: both names are equal entries for one file, so a
    // comparison of resolved paths would not notice it.
    fs::create_hard_link(dir / "x.kvb", dir / "hard.pbm");
    fs::create_directory(dir / "out");
    fs::create_symlink("../p.pbm", dir / "out" / "x.pbm");
    // A separate copy, while q.kvb leads to p.pbm. Encoding q.pbm to q.kvb would therefore
    // overwrite the other input of the same command, so an output has to be compared with more
    // than its own source.
    fs::copy_file(dir / "p.pbm", dir / "q.pbm");
    fs::create_symlink("p.pbm", dir / "q.kvb");
    const std::string d = dir.path().string() + "/";
    // The cases cover a single output file, a folder of outputs and a joined document, with the
    // expected message cut to the part that does not depend on how the output path is written.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"decode", d + "x.kvb", d + "link.pbm"}, "link.pbm and " + d + "x.kvb are the same file"},
        {{"decode", d + "x.kvb", d + "hard.pbm"}, "hard.pbm and " + d + "x.kvb are the same file"},
        {{"encode", d + "p.pbm", d + "link.kvb"}, "link.kvb and " + d + "p.pbm are the same file"},
        {{"decode", "-o", d + "out", d + "x.kvb", d + "p.pbm"}, "are the same file"},
        {{"decode", "--pages", "-o", d + "link.pbm", d + "x.kvb"}, "are the same file"},
        {{"encode", "-o", d, d + "p.pbm", d + "q.pbm"}, "q.kvb and " + d + "p.pbm are the same"},
    };
    for (const auto& c : cases) {
        const Outcome run = runKvb(c.args);
        EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.args.back();
        EXPECT_TRUE(contains(run.err, c.message));
        // Checked after every case, because the cases share these files and damage from one would
        // spoil the next.
        EXPECT_EQ(readFile(dir / "x.kvb"), kvb);
        EXPECT_EQ(readFile(dir / "p.pbm"), pbm);
    }
}

}  // namespace

namespace {

// ---- Data after the stream ---------------------------------------------------------

// Two KVB files joined by cat: decode and hash once read the first image and
// said nothing of the second, while verify reported it.
TEST(TrailingData, DecodeAndHashWarnAndStrictRefuses) {
    TempDir dir;
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    ASSERT_EQ(runKvb({"encode", (dir / "p.pbm").string(), (dir / "a.kvb").string()}).status, 0);
    const Bytes one = readFile(dir / "a.kvb");
    Bytes two = one;
    // Inserts from the separate copy; a vector must not be given a range of its own elements to
    // insert.
    two.insert(two.end(), one.begin(), one.end());
    writeFile(dir / "ab.kvb", two);
    const std::string ab = (dir / "ab.kvb").string();
    // Both numbers are the size of one file. If a.kvb has 500 bytes, ab.kvb has 1000: 500 of them
    // follow the first stream, which ends at byte 500.
    const std::string said = "ab.kvb: " + std::to_string(one.size()) +
                             " bytes follow the end of its stream, at byte " +
                             std::to_string(one.size());

    const Outcome hash = runKvb({"hash", ab});
    // Without --strict this is a warning: the first image is whole, so the status stays 0 and its
    // hash is printed.
    EXPECT_EQ(hash.status, 0);
    EXPECT_EQ(hash.out.substr(0, 64), sha256Of(testPicture().packed()));
    // Joining the folder to the sentence as if it were a file name puts the full path in front of
    // the message.
    EXPECT_TRUE(contains(hash.err, "kvb: warning: " + (dir / said).string()));
    const Outcome decode = runKvb({"decode", ab, (dir / "out.pbm").string()});
    EXPECT_EQ(decode.status, 0);
    EXPECT_TRUE(contains(decode.err, said));
    EXPECT_EQ(readPbmP4(readFile(dir / "out.pbm")).packed(), testPicture().packed());
    // The second argument feeds the file to standard input, where there is no path to name, so the
    // message has to say "standard input".
    const Outcome fromPipe = runKvb({"hash", "-"}, dir / "ab.kvb");
    EXPECT_TRUE(contains(fromPipe.err, "standard input: " + std::to_string(one.size()) +
                                           " bytes follow the end of its stream"));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hash", "--strict", ab},
          std::vector<std::string>{"decode", "--strict", ab, (dir / "strict.pbm").string()}}) {
        const Outcome strict = runKvb(args);
        // The same data that gave a warning above is a failure here, and neither a hash nor an
        // output file may come out of it.
        EXPECT_EQ(strict.status, 1) << args[0];
        EXPECT_TRUE(contains(strict.err, "--strict refuses")) << args[0];
        EXPECT_EQ(strict.out, "") << args[0];
    }
    EXPECT_FALSE(fs::exists(dir / "strict.pbm"));
    // The counterpart: a file with nothing after its stream passes --strict without a word.
    const Outcome clean = runKvb({"hash", "--strict", (dir / "a.kvb").string()});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err, "");
}

}  // namespace

namespace {

// ---- Outputs that cannot seek ------------------------------------------------------

// A TIFF into a FIFO once wrote 12 stray bytes and failed ("Maximum TIFF file
// size exceeded (Illegal seek)"): such outputs are spooled as standard output is.
TEST(DeviceOutput, FifoAndNullDeviceGetWhatAFileGets) {
    TempDir dir;
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    const std::string d = dir.path().string() + "/";
    ASSERT_EQ(runKvb({"encode", d + "p.pbm", d + "p.kvb"}).status, 0);
    // The ordinary file outputs made here are the references that the FIFO cases are compared
    // with.
    ASSERT_EQ(runKvb({"decode", d + "p.kvb", d + "p.tif"}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string sameAs;
    } cases[] = {
        {{"decode", "-f", "tif", d + "p.kvb", d + "fifo"}, "p.tif"},
        {{"decode", "--pages", "-f", "tif", "-o", d + "fifo", d + "p.kvb"}, "p.tif"},
        {{"encode", d + "p.pbm", d + "fifo"}, "p.kvb"},
    };
    for (const auto& c : cases) {
        // Made anew for every case and removed after it, so no bytes or open ends carry over.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        Bytes got;
        // Has to run beside the command: opening a FIFO for writing blocks until someone opens it
        // for reading, so reading afterwards in this thread would hang.
        std::thread reader([&] { got = readFile(dir / "fifo"); });
        const Outcome run = runKvb(c.args);
        // A run that never opened the FIFO leaves the reader waiting: an end of file for it.
        const int unblock = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails at once when nobody has the FIFO open for reading, which
        // is the normal case after a complete run; there is then nothing to close.
        if (unblock >= 0) ::close(unblock);
        // The thread writes to got, so it must have ended before the comparison below reads it.
        reader.join();
        fs::remove(dir / "fifo");
        EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
        // Byte for byte the same as the file output, not merely a readable image.
        EXPECT_EQ(got, readFile(dir / c.sameAs)) << c.args[0] << " " << c.args[1];
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decode", "-f", "tif", d + "p.kvb", "/dev/null"},
          std::vector<std::string>{"decode", d + "p.kvb", "/dev/null"},
          std::vector<std::string>{"encode", d + "p.pbm", "/dev/null"}}) {
        const Outcome run = runKvb(args);
        // Nothing can be read back from the null device, so the status is the whole check.
        EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    }
}

}  // namespace

namespace {

// ---- Names -------------------------------------------------------------------------

// A name with a byte that is not UTF-8 once made info --json invalid JSON,
// and a newline in a name split the plain output's line.
TEST(Names, InfoAndHashEscapeAnyFileName) {
    TempDir dir;
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    // Three cases in one name: FF, which cannot occur in UTF-8, C3 A9, a valid two-byte letter,
    // and a newline.
    const std::string name = "a\xff\xc3\xa9\nb.kvb";
    ASSERT_EQ(runKvb({"encode", (dir / "p.pbm").string(), (dir / name).string()}).status, 0);
    const Outcome json = runKvb({"info", "--json", (dir / name).string()});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.out, "/a\\udcff\xc3\xa9\\u000ab.kvb\""));
    const Outcome plain = runKvb({"info", (dir / name).string()});
    // Plain output escapes the newline, which would break the line, and passes the other bytes
    // through as they are.
    EXPECT_TRUE(contains(plain.out, "/a\xff\xc3\xa9\\x0ab.kvb:\n  size:"));
    const Outcome hash = runKvb({"hash", (dir / name).string()});
    EXPECT_EQ(hash.status, 0) << hash.err;
    EXPECT_TRUE(contains(hash.out, "/a\xff\xc3\xa9\\x0ab.kvb\n")) << hash.out;
    // One file, one line: a script that splits the output at newlines gets the name in one piece.
    EXPECT_EQ(std::count(hash.out.begin(), hash.out.end(), '\n'), 1) << hash.out;
}

}  // namespace

namespace {

// ---- PAM ---------------------------------------------------------------------------

// A PAM (P7) as netpbm writes it: one byte a pixel, 0 black, 1 white.
Bytes pam(const Picture& picture, const std::string& headerLines) {
    // The given lines go between HEIGHT and ENDHDR, and each must end in its own newline or it
    // runs into the next.
    const std::string header = "P7\nWIDTH " + std::to_string(picture.width) + "\nHEIGHT " +
                               std::to_string(picture.height) + "\n" + headerLines + "ENDHDR\n";
    Bytes bytes(header.begin(), header.end());
    for (uint32_t y = 0; y < picture.height; ++y) {
        // One sample a pixel whatever DEPTH the header declares. For the kinds that are refused
        // the body does not match, which does not matter as long as the header is judged first.
        for (uint32_t x = 0; x < picture.width; ++x) bytes.push_back(picture.black(x, y) ? 0 : 1);
    }
    return bytes;
}

// pamditherbw and pamthreshold write PAM by default; it was refused as no PBM.
TEST(Pam, BiLevelPamIsReadAndOtherKindsAreRefusedInWords) {
    TempDir dir;
    // 21 pixels fill two bytes and 5 bits of a third, so a mistake in padding the packed rows
    // changes the hash.
    const Picture picture = noisePicture(21, 9, 4);
    const std::string expected = sha256Of(picture.packed());
    const struct {
        const char* name;
        std::string lines;
        bool read;
    } cases[] = {
        {"bw.pam", "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", true},
        {"grey.pam", "# made by hand\nDEPTH 1\nMAXVAL 1\nTUPLTYPE GRAYSCALE\n", true},
        {"grey255.pam", "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n", false},
        {"rgb.pam", "DEPTH 3\nMAXVAL 1\nTUPLTYPE RGB\n", false},
        {"bw-alpha.pam", "DEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n", false},
    };
    for (const auto& c : cases) {
        writeFile(dir / c.name, pam(picture, c.lines));
        const Outcome hash = runKvb({"hash", (dir / c.name).string()});
        if (c.read) {
            EXPECT_EQ(hash.status, 0) << c.name << ": " << hash.err;
            EXPECT_EQ(hash.out.substr(0, 64), expected) << c.name;
            const Outcome encode =
                runKvb({"encode", (dir / c.name).string(), (dir / "out.kvb").string()});
            EXPECT_EQ(encode.status, 0) << c.name << ": " << encode.err;
            // The hash is taken again from the encoded file, so the pixels are shown to survive
            // the conversion and not only the reading.
            EXPECT_EQ(runKvb({"hash", (dir / "out.kvb").string()}).out.substr(0, 64), expected);
        } else {
            EXPECT_EQ(hash.status, 1) << c.name;
            EXPECT_TRUE(contains(hash.err,
                                 "is not bi-level; only BLACKANDWHITE, or GRAYSCALE "
                                 "with MAXVAL 1, in one plane (DEPTH 1) is read"))
                << c.name;
        }
    }
    Bytes beyond = pam(picture, "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n");
    // The last byte is the last pixel of the last row. With 9 rows counted from 0 that is row 8,
    // as the message must say.
    beyond.back() = 2;
    writeFile(dir / "beyond.pam", beyond);
    EXPECT_TRUE(contains(runKvb({"hash", (dir / "beyond.pam").string()}).err,
                         "a sample of 2, beyond the PAM's MAXVAL of 1, at row 8"));
}

}  // namespace

namespace {

// ---- Grey and palette PNGs of black and white ----------------------------------------

struct PngKind {
    const char* name;
    int colourType;
    int bitDepth;
    uint32_t black, white;  // the sample (grey) or index (palette) of each
    // When set, GRAY_ALPHA is written whatever colourType says, and the samples have to be 8 bits
    // wide.
    bool alpha = false;     // grey with an alpha channel, every pixel opaque
    bool interlaced = false;
    std::vector<png_color> palette = {};
    // One opacity for each palette entry, from 0 (clear) to 255 (opaque). Entries beyond the end
    // of the list count as opaque.
    std::vector<png_byte> transparency = {};  // palette tRNS
};

// Rows of samples packed at the kind's bit depth, written through libpng.
void writeKindPng(const fs::path& path, const Picture& picture, const PngKind& kind,
                  std::optional<std::pair<uint32_t, uint32_t>> oddPixel = {}, uint32_t oddValue = 0,
                  uint32_t oddAlpha = 255) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < picture.height; ++y) {
        // Bits rounded up to whole bytes: 19 pixels of 2 bits are 38 bits, so (38 + 7) / 8 gives 5
        // bytes. They start at zero because samples are merged in with OR.
        Bytes row((picture.width * kind.bitDepth * (kind.alpha ? 2 : 1) + 7) / 8, 0);
        for (uint32_t x = 0; x < picture.width; ++x) {
            // The pair is column first, then row, the reverse of the order in the tool's messages.
            const bool odd = oddPixel && *oddPixel == std::pair{x, y};
            const uint32_t value = odd ? oddValue : picture.black(x, y) ? kind.black : kind.white;
            if (kind.alpha) {  // 8 bits: grey, then alpha
                row[2 * x] = static_cast<uint8_t>(value);
                row[2 * x + 1] = static_cast<uint8_t>(odd ? oddAlpha : 255);
                continue;
            }
            const uint32_t bit = x * kind.bitDepth;
            // PNG puts the leftmost pixel in the highest bits. At 2 bits, pixel 1 starts at bit 2
            // and is shifted by 8 - 2 - 2 = 4, so the value 3 becomes 30 in hex.
            row[bit / 8] |= static_cast<uint8_t>(value << (8 - kind.bitDepth - bit % 8));
        }
        rows.push_back(std::move(row));
    }
    // libpng reports an error by jumping back to this line with a non-zero value, which fails the
    // test. The calls that write must therefore come after it.
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, kind.bitDepth,
                 kind.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : kind.colourType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette and its transparency have to be set before png_write_info, which writes both
    // chunks ahead of the image data.
    if (!kind.palette.empty()) {
        std::vector<png_color> palette = kind.palette;
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (!kind.transparency.empty()) {
        std::vector<png_byte> trns = kind.transparency;
        png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    }
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // The pointers lead into the rows, which must not be changed in size until the image is
    // written.
    for (Bytes& row : rows) pointers.push_back(row.data());
    // Takes the complete image and makes the seven Adam7 passes itself, so interlaced and plain
    // kinds share this code.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// They were refused without --threshold, which reads them lossily at best.
TEST(BiLevelPng, GreyAndPalettePngsOfBlackAndWhiteAreReadWithoutAThreshold) {
    TempDir dir;
    const Picture picture = noisePicture(19, 11, 8);
    const std::string expected = sha256Of(picture.packed());
    const png_color red{255, 0, 0}, black{0, 0, 0}, white{255, 255, 255}, green{0, 255, 0};
    // The cases further down pick entries by index (2, 4, 5 and 7), so new kinds belong at the
    // end. palette2.png lists red and green without using them: the colours of the pixels count,
    // not those of the palette.
    const std::vector<PngKind> kinds = {
        {"grey2.png", PNG_COLOR_TYPE_GRAY, 2, 0, 3},
        {"grey4.png", PNG_COLOR_TYPE_GRAY, 4, 0, 15},
        {"grey8.png", PNG_COLOR_TYPE_GRAY, 8, 0, 255},
        {"grey8-interlaced.png", PNG_COLOR_TYPE_GRAY, 8, 0, 255, false, true},
        {"grey-alpha.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 0, 255, true},
        {"palette2.png", PNG_COLOR_TYPE_PALETTE, 2, 1, 3, false, false, {red, black, green, white}},
        {"palette4-interlaced.png", PNG_COLOR_TYPE_PALETTE, 4, 0, 1, false, true, {black, white}},
        {"palette8-trns.png",
         PNG_COLOR_TYPE_PALETTE,
         8,
         1,
         0,
         false,
         false,
         {white, black},
         {255, 255}},
    };
    for (const PngKind& kind : kinds) {
        writeKindPng(dir / kind.name, picture, kind);
        const Outcome hash = runKvb({"hash", (dir / kind.name).string()});
        EXPECT_EQ(hash.status, 0) << kind.name << ": " << hash.err;
        EXPECT_EQ(hash.out.substr(0, std::min<size_t>(64, hash.out.size())), expected) << kind.name;
    }

    // One pixel of grey, a transparent one, one of a colour: refused, named.
    PngKind clearEntry = kinds[7];
    // Entry 2 is black like entry 1 but fully clear, so only its transparency sets it apart. The
    // one odd pixel below uses it.
    clearEntry.palette = {white, black, black};
    clearEntry.transparency = {255, 255, 0};
    const struct {
        PngKind kind;
        uint32_t value, alpha;
        std::string said;
    } refused[] = {
        {kinds[2], 128, 255, "pixel at row 4, column 5 is #808080 with alpha 255"},
        {kinds[4], 0, 0, "pixel at row 4, column 5 is #000000 with alpha 0"},
        {kinds[5], 0, 255, "pixel at row 4, column 5 is #FF0000 with alpha 255"},
        {clearEntry, 2, 255, "pixel at row 4, column 5 is #000000 with alpha 0"},
    };
    for (const auto& r : refused) {
        // Column 5, row 4, matching "row 4, column 5" in the messages.
        writeKindPng(dir / "odd.png", picture, r.kind, std::pair{5u, 4u}, r.value, r.alpha);
        const Outcome run = runKvb({"hash", (dir / "odd.png").string()});
        EXPECT_EQ(run.status, 1) << r.kind.name;
        EXPECT_TRUE(contains(run.err, r.said)) << r.kind.name;
        EXPECT_TRUE(contains(run.err, "give --threshold N")) << r.kind.name;
        // The same file is accepted once a threshold is given, so the advice in the message works.
        EXPECT_EQ(runKvb({"hash", "--threshold", "128", (dir / "odd.png").string()}).status, 0);
    }
}

}  // namespace

namespace {

// ---- TIFF text fields -----------------------------------------------------------------

std::string tiffField(TIFF* tiff, ttag_t tag) {
    const char* value = nullptr;
    // A field that is not there gives an empty string. The text is copied, because libtiff owns
    // the original and releases it when the file is closed.
    return TIFFGetField(tiff, tag, &value) && value ? value : "";
}

// DocumentName, DateTime, Artist ... were lost on the way TIFF -> KVB -> TIFF.
TEST(TiffText, FieldsSurviveEncodeToAFolderAndDecodeOfThePages) {
    TempDir dir;
    const Picture one = testPicture(40, 30), two = noisePicture(24, 20, 5);
    // F6 on its own is not valid UTF-8, so the byte has to pass through the text file and come
    // back unchanged.
    const std::string artist = "J\xf6rg";  // Latin-1, not UTF-8
    TIFF* tiff = TIFFOpen((dir / "scan.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, "Dossier 12");
    TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, "Letter, front");
    TIFFSetField(tiff, TIFFTAG_DATETIME, "2020:01:02 03:04:05");
    TIFFSetField(tiff, TIFFTAG_ARTIST, artist.c_str());
    TIFFSetField(tiff, TIFFTAG_MAKE, "Scanner Co");
    TIFFSetField(tiff, TIFFTAG_MODEL, "S-1");
    // The fields set above belong to page 1; the directory written next closes it, and page 2
    // starts without them.
    writePage(tiff, one, COMPRESSION_NONE);
    ASSERT_TRUE(TIFFWriteDirectory(tiff));
    // The literal is split because a hex escape takes in every hex digit after it, and the "c"
    // that follows is one.
    TIFFSetField(tiff, TIFFTAG_PAGENAME,
                 "R\xc3\xbc"
                 "ckseite");
    writePage(tiff, two, COMPRESSION_NONE);
    TIFFClose(tiff);
    const std::string d = dir.path().string() + "/";

    const Outcome encode = runKvb({"encode", "-o", d + "pages", d + "scan.tif"});
    ASSERT_EQ(encode.status, 0) << encode.err;
    // The text fields travel beside the images in this file, named after the source and not after
    // a page.
    EXPECT_TRUE(fs::exists(dir / "pages" / "scan.json"));
    const Outcome decode = runKvb({"decode", "--pages", "-o", d + "back.tif",
                                   d + "pages/scan-1.kvb", d + "pages/scan-2.kvb"});
    ASSERT_EQ(decode.status, 0) << decode.err;
    // Nothing on standard error means that no field was reported as lost on the way into a TIFF.
    EXPECT_EQ(decode.err, "");
    tiff = TIFFOpen((dir / "back.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(tiffField(tiff, TIFFTAG_DOCUMENTNAME), "Dossier 12");
    EXPECT_EQ(tiffField(tiff, TIFFTAG_IMAGEDESCRIPTION), "Letter, front");
    EXPECT_EQ(tiffField(tiff, TIFFTAG_DATETIME), "2020:01:02 03:04:05");
    EXPECT_EQ(tiffField(tiff, TIFFTAG_ARTIST), artist);
    EXPECT_EQ(tiffField(tiff, TIFFTAG_MAKE), "Scanner Co");
    EXPECT_EQ(tiffField(tiff, TIFFTAG_MODEL), "S-1");
    // Moves on to the second page, so the next two checks read its fields.
    ASSERT_TRUE(TIFFReadDirectory(tiff));
    EXPECT_EQ(tiffField(tiff, TIFFTAG_PAGENAME),
              "R\xc3\xbc"
              "ckseite");
    // Page 1's name must not spread to a page that had none.
    EXPECT_EQ(tiffField(tiff, TIFFTAG_DOCUMENTNAME), "");
    TIFFClose(tiff);
    // The text is worth little if the pixels changed, so both pages are hashed as well.
    EXPECT_EQ(runKvb({"hash", d + "back.tif"}).out,
              pixelHash(one) + "  " + d + "back.tif (page 1 of 2)\n" + pixelHash(two) + "  " + d +
                  "back.tif (page 2 of 2)\n");

    // A PDF takes the first page's DocumentName as its title, unless --title gives one.
    const Outcome pdf = runKvb({"decode", "--pages", "-o", d + "back.pdf", d + "pages/scan-1.kvb",
                                d + "pages/scan-2.kvb"});
    ASSERT_EQ(pdf.status, 0) << pdf.err;
    // DocumentName is kept as the title, so it must be absent from the list of fields that a PDF
    // loses.
    EXPECT_FALSE(contains(pdf.err, "DocumentName")) << pdf.err;
    EXPECT_TRUE(
        contains(pdf.err, "the text fields Artist, DateTime, ImageDescription, Make, Model"))
        << pdf.err;
    const auto title = [](const std::string& file) {
        const std::string out = program("pdfinfo", {file}).out;
        // Skips the 6 characters of "Title:" and the blanks that pdfinfo pads with, then takes the
        // rest of the line.
        const size_t at = out.find_first_not_of(' ', out.find("Title:") + 6);
        return out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(title(d + "back.pdf"), "Dossier 12");
    ASSERT_EQ(
        runKvb({"decode", "--title", "Given", d + "pages/scan-1.kvb", d + "given.pdf"}).status, 0);
    // The title given on the command line wins over the DocumentName kept beside the page.
    EXPECT_EQ(title(d + "given.pdf"), "Given");

    // What cannot be kept is said: a KVB file of one page, a PBM output.
    const Outcome single = runKvb({"encode", "--page", "1", d + "scan.tif", d + "one.kvb"});
    // Losing the fields is a note and not a failure: the image was written and the status stays 0.
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_TRUE(contains(single.err, "kvb: note: " + d +
                                         "scan.tif: its TIFF fields "
                                         "Artist, DateTime, DocumentName, ImageDescription, Make, "
                                         "Model cannot be kept in a KVB file"));
    // Page 2 has one field, PageName, so the message names that alone and not the fields of page
    // 1.
    const Outcome pbm = runKvb({"decode", d + "pages/scan-2.kvb", d + "two.pbm"});
    EXPECT_EQ(pbm.status, 0) << pbm.err;
    EXPECT_TRUE(contains(pbm.err, "two.pbm: the text field PageName kept for " + d +
                                      "pages/scan-2.kvb cannot be written to it"));
}

}  // namespace

namespace {

TEST(TiffText, TextFileThatIsAnInputOrCannotBeReadIsAnErrorWhereItMatters) {
    TempDir dir;
    TIFF* tiff = TIFFOpen((dir / "scan.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // One field is enough for the encoder to have something to put into scan.json.
    TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, "Dossier 12");
    writePage(tiff, testPicture(), COMPRESSION_NONE);
    TIFFClose(tiff);
    const std::string d = dir.path().string() + "/";
    const Bytes source = readFile(dir / "scan.tif");

    // The text file would have replaced the input through a symbolic link.
    fs::create_directory(dir / "pages");
    // The name the text file will get now leads back to the source. The image output scan.kvb is a
    // different file, so checking the image's path alone would miss this.
    fs::create_symlink("../scan.tif", dir / "pages" / "scan.json");
    const Outcome refused = runKvb({"encode", "-o", d + "pages", d + "scan.tif"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "scan.json and " + d + "scan.tif are the same file"));
    EXPECT_EQ(readFile(dir / "scan.tif"), source);

    // The link has to go first, so that the next run creates a real scan.json in the folder.
    fs::remove(dir / "pages" / "scan.json");
    ASSERT_EQ(runKvb({"encode", "-o", d + "pages", d + "scan.tif"}).status, 0);
    // Breaks the JSON after its first character, while the image beside it stays intact.
    writeFile(dir / "pages" / "scan.json", Bytes{'{', 'n', 'o'});
    const Outcome tif = runKvb({"decode", d + "pages/scan.kvb", d + "back.tif"});
    // A TIFF could have carried the fields, so text that cannot be read is an error and no output
    // is left that silently lacks it.
    EXPECT_EQ(tif.status, 1);
    EXPECT_TRUE(contains(tif.err, "scan.json: cannot read the text fields kept for"));
    EXPECT_FALSE(fs::exists(dir / "back.tif"));
    // A PBM cannot hold the fields in any case, so the same broken file does not stop this
    // conversion.
    const Outcome pbm = runKvb({"decode", d + "pages/scan.kvb", d + "back.pbm"});
    EXPECT_EQ(pbm.status, 0) << pbm.err;
}

}  // namespace
