// SPDX-License-Identifier: Apache-2.0
// build/bin/kvb on files of several pages, on standard input and output, on
// files whose names say nothing or the wrong thing, on TIFF orientations, and
// on the limits and messages users meet.
#include "tool_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

using namespace tooltest;

// The hashes of a `kvb hash` output, without the names.
std::vector<std::string> hashesOf(const std::string& out) {
    // A SHA-256 digest is 64 hex digits at the start of its line. A shorter line is taken whole by
    // substr, so unexpected output gives a failed comparison and not an exception.
    std::vector<std::string> hashes;
    for (const std::string& line : lines(out)) hashes.push_back(line.substr(0, 64));
    return hashes;
}

// Puts the parts end to end with nothing between them, which is how a PBM stream holds several
// pages. An empty list gives empty bytes.
Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A min-is-white TIFF in strips of rowsPerStrip through libtiff, with an
// Orientation tag (none for 0) and resolutions 300 x 200 dpi, ready for its rows.
TIFF* startStripTiff(const fs::path& path, uint32_t width, uint32_t height, int orientation,
                     uint32_t rowsPerStrip, int compression) {
    // The caller owns the handle and has to call TIFFClose; a file that cannot be created gives
    // nullptr. The fields below describe the layout of the strips, so they are set before the
    // first row is written.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return nullptr;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // With min-is-white a set bit is black, as in raw PBM, so the rows of a Picture can be written
    // without inverting them.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The two resolutions differ on purpose: with equal values, a quarter turn that forgot to swap
    // them would go unnoticed.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 200.0f);
    // For 0 the tag is left out altogether, and a reader then falls back on the TIFF default, top
    // row first and left column first.
    if (orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    return tiff;
}

// Writes the picture's rows in stored order and only labels them with the orientation; nothing is
// turned here. A failed ASSERT returns from this helper alone, so the calling test goes on with
// the failure recorded.
void writeStripTiff(const fs::path& path, const Picture& picture, int orientation,
                    uint32_t rowsPerStrip, int compression) {
    TIFF* tiff =
        startStripTiff(path, picture.width, picture.height, orientation, rowsPerStrip, compression);
    ASSERT_NE(tiff, nullptr);
    for (uint32_t y = 0; y < picture.height; ++y) {
        // libtiff takes a pointer to non-const data, so it gets a copy and the const picture stays
        // untouched.
        Bytes row = picture.rows[y];
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
    // Closing writes out the last strip and the directory; until then the file cannot be read as a
    // TIFF.
    TIFFClose(tiff);
}

// Counts the directories, one for each page. A file that does not open counts as 0 pages, which
// fails the caller's comparison instead of crashing it.
uint32_t tiffPages(const fs::path& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) return 0;
    const uint32_t pages = TIFFNumberOfDirectories(tiff);
    TIFFClose(tiff);
    return pages;
}

// ---- Pages ------------------------------------------------------------------------

// Three pages of different sizes: out to a folder, one KVB file each, and back
// into one Group 4 TIFF whose pages hash as the input's did.
TEST(Pages, ThreePageTiffGoesToAFolderAndBackToOneTiffWithEveryPage) {
    TempDir dir;
    // The sizes and seeds all differ, so a page that is lost, repeated or out of order changes the
    // list of hashes.
    const std::vector<Picture> pages{noisePicture(45, 37, 1), noisePicture(70, 20, 2),
                                     noisePicture(16, 90, 3)};
    writeTiledTiff(dir / "scan.tif", pages);

    const Outcome hashed = runKvb({"hash", (dir / "scan.tif").string()});
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    // The expected hashes are computed from the packed rows in this process, so they do not depend
    // on what the tool reads.
    const std::vector<std::string> expected{
        sha256Of(pages[0].packed()), sha256Of(pages[1].packed()), sha256Of(pages[2].packed())};
    EXPECT_EQ(hashesOf(hashed.out), expected);
    EXPECT_TRUE(contains(hashed.out, "scan.tif (page 2 of 3)\n"));

    const Outcome split =
        runKvb({"encode", "-o", (dir / "kvb").string(), (dir / "scan.tif").string()});
    ASSERT_EQ(split.status, 0) << split.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "kvb"))
        names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    // With three pages the single digits sort in page order.
    std::sort(names.begin(), names.end());
    // Fatal on a mismatch, because these names become the inputs of the decode command below.
    ASSERT_EQ(names, (std::vector<std::string>{"scan-1.kvb", "scan-2.kvb", "scan-3.kvb"}));

    // The inputs are appended in sorted order, which is page order, and --pages makes them the
    // pages of the one output file.
    std::vector<std::string> decode{"decode", "-o", (dir / "back.tif").string(), "--pages"};
    for (const std::string& name : names) decode.push_back((dir / "kvb" / name).string());
    const Outcome joinedBack = runKvb(decode);
    ASSERT_EQ(joinedBack.status, 0) << joinedBack.err;
    EXPECT_EQ(tiffPages(dir / "back.tif"), 3u);
    // No compression was asked for, so Group 4 is what decode chooses by itself for a TIFF.
    EXPECT_EQ(readTiff(dir / "back.tif").compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(hashesOf(runKvb({"hash", (dir / "back.tif").string()}).out), expected);

    // --page picks one; a PBM stream holds pages too.
    EXPECT_EQ(hashesOf(runKvb({"hash", "--page", "3", (dir / "scan.tif").string()}).out),
              std::vector<std::string>{expected[2]});
    // The plain page sits between two raw ones, so the third page is found only if the reader
    // stops exactly where the text raster ends.
    writeFile(dir / "scan.pbm", joined({pbmP4(pages[0]), pbmP1(pages[1]), pbmP4(pages[2])}));
    EXPECT_EQ(hashesOf(runKvb({"hash", (dir / "scan.pbm").string()}).out), expected);
    ASSERT_EQ(
        runKvb({"encode", "--page", "2", (dir / "scan.pbm").string(), (dir / "two.kvb").string()})
            .status,
        0);
    // --page counts from 1, so page 2 is expected[1]. The result holds that page alone and hashes
    // to a single line.
    EXPECT_EQ(hashesOf(runKvb({"hash", (dir / "two.kvb").string()}).out),
              std::vector<std::string>{expected[1]});
}

TEST(Pages, NumbersSortInPageOrderAndStandardInputHasAName) {
    TempDir dir;
    std::vector<Bytes> images;
    // The width grows with the index, so a page can be told by its size: page 1 is 8 pixels wide
    // and page 10, with i = 9, is 17.
    for (uint32_t i = 0; i < 10; ++i) images.push_back(pbmP4(noisePicture(8 + i, 5, i)));
    writeFile(dir / "ten.pbm", joined(images));

    // The second argument of runKvb is the file fed to standard input, which the operand "-"
    // names.
    const Outcome run = runKvb({"encode", "-o", (dir / "out").string(), "-"}, dir / "ten.pbm");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        names.push_back(entry.path().filename().string());
    // Sorting by name gives page order only because the numbers are padded to the same length.
    // Without the zero, stdin-10 would come straight after stdin-1 and stdin-9 would be last.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "stdin-01.kvb");
    EXPECT_EQ(names.back(), "stdin-10.kvb");
    // Ties the number in the name to the content: the file numbered 10 must hold the page that is
    // 8 + 9 = 17 pixels wide.
    EXPECT_TRUE(
        contains(runKvb({"info", (dir / "out" / "stdin-10.kvb").string()}).out, "17 x 5 pixels"));

    // One page: the name without a number.
    writeFile(dir / "one.pbm", images[0]);
    ASSERT_EQ(runKvb({"encode", "-o", (dir / "single").string(), "-"}, dir / "one.pbm").status, 0);
    EXPECT_TRUE(fs::exists(dir / "single" / "stdin.kvb"));
    // With a folder as output and no -f, decode names its file after standard input too and writes
    // PBM, as the next check reads it.
    ASSERT_EQ(
        runKvb({"decode", "-o", (dir / "decoded").string(), "-"}, dir / "single" / "stdin.kvb")
            .status,
        0);
    EXPECT_EQ(readPbmP4(readFile(dir / "decoded" / "stdin.pbm")).rows, noisePicture(8, 5, 0).rows);
}

TEST(Pages, SeveralPagesIntoOneKvbFileAreRefusedWithTheWaysOn) {
    TempDir dir;
    writeTiledTiff(dir / "scan.tif", {testPicture(), blankPicture(20, 20), testPicture(30, 10)});
    writeFile(dir / "two.pbm", joined({pbmP4(testPicture()), pbmP4(blankPicture(9, 9))}));
    // Listing the folder before any run lets the loop show that a refused command leaves neither
    // an output nor a temporary file there.
    const std::vector<std::string> fixtures = dir.names();
    for (const auto& [input, pages] : {std::pair{"scan.tif", "3"}, std::pair{"two.pbm", "2"}}) {
        SCOPED_TRACE(input);
        // Both kinds of output are tried, since a stream cannot hold several KVB pages any more
        // than a named file can.
        for (const std::string& output : {(dir / "out.kvb").string(), std::string("-")}) {
            const Outcome run = runKvb({"encode", (dir / input).string(), output});
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(contains(run.err, std::string(input) + ": has " + pages + " pages"));
            EXPECT_TRUE(contains(run.err, "--page N"));
            EXPECT_TRUE(contains(run.err, "-o FOLDER"));
            EXPECT_EQ(run.out, "") << "nothing on standard output";
            EXPECT_EQ(dir.names(), fixtures) << "no output file";
        }
    }
    // Asking for a page past the end is a fault of the input and ends with status 1; the
    // impossible request for a PNG of several pages below is a usage error, status 2.
    const Outcome missing = runKvb({"hash", "--page", "3", (dir / "two.pbm").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "two.pbm: has no page 3; it has 2"));
    const Outcome png = runKvb({"decode", "--pages", "-o", (dir / "all.png").string(),
                                (corpus / "edges.kvb").string(), (corpus / "busy.kvb").string()});
    EXPECT_EQ(png.status, 2);
    EXPECT_TRUE(contains(png.err, "a PNG file holds one page"));
}

// ---- Orientation -----------------------------------------------------------------------

// Every orientation, in strips, against netpbm's tifftopnm, which reads
// through libtiff row by row and turns the image as the tag says.
TEST(Orientation, EveryOrientationReadsAsTifftopnmShowsIt) {
    TempDir dir;
    // Neither side is a multiple of 8: 45 and 29 both leave 3 padding bits in the last byte of a
    // row. A mirrored or turned row therefore has to be shifted by bits, and reversing whole bytes
    // would not pass.
    const Picture stored = noisePicture(45, 29, 7);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const fs::path tiff = dir / ("o" + std::to_string(orientation) + ".tif");
        // Four rows to a strip cut the 29 rows into eight strips, the last holding one row. Odd
        // orientations go through Group 4 and even ones are uncompressed, so both kinds of strip
        // are read.
        writeStripTiff(tiff, stored, orientation, 4,
                       orientation % 2 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
        const Outcome reference = program("tifftopnm", {"-byrow", tiff.string()});
        ASSERT_EQ(reference.status, 0) << reference.err;
        const Picture upright = readPbmP4(Bytes(reference.out.begin(), reference.out.end()));
        // Checks the reference itself: orientations 5 to 8 exchange rows and columns, so the
        // upright page is as wide as the stored one is high. If tifftopnm ignored the tag, the
        // comparisons below would prove nothing.
        EXPECT_EQ(upright.width, orientation >= 5 ? stored.height : stored.width);

        const Outcome hash = runKvb({"hash", tiff.string()});
        ASSERT_EQ(hash.status, 0) << hash.err;
        EXPECT_EQ(hashesOf(hash.out), std::vector<std::string>{sha256Of(upright.packed())});

        // Goes through a KVB file and back as well, because hash alone would not show that encode
        // writes the turned image.
        const fs::path kvb = dir / ("o" + std::to_string(orientation) + ".kvb");
        ASSERT_EQ(runKvb({"encode", tiff.string(), kvb.string()}).status, 0);
        ASSERT_EQ(runKvb({"decode", kvb.string(), (dir / "back.pbm").string()}).status, 0);
        EXPECT_EQ(readPbmP4(readFile(dir / "back.pbm")).rows, upright.rows);
        // Turned a quarter, the resolutions swap too.
        EXPECT_TRUE(contains(runKvb({"info", kvb.string()}).out,
                             orientation >= 5 ? "200 x 300 dpi" : "300 x 200 dpi"));
    }
}

// Bottom-up rows of a page larger than what is held in memory wait in a
// scratch file: the peak stays near that of the same page read top down, far
// below the packed image. The test writes the TIFFs and the expected rows a
// row at a time, so that the tool's process, started from this one, begins
// small; comparing two peaks leaves out what a sanitizer build adds.
TEST(Orientation, UpsideDownPageInOneStripIsReadInBoundedMemory) {
    // Two files show the same upright page, one stored top down and one upside down. Both must
    // hash to the digest of the expected rows, and the second may need only a little more memory
    // than the first.
    TempDir dir;
    const uint32_t width = 24000, height = 16000;  // 46875 KiB packed
    const long packedKiB = 46875;
    // Black runs of 97 pixels every 679, shifted every 89 rows.
    auto forEachRun = [&](uint32_t y, const std::function<void(uint32_t, uint32_t)>& run) {
        // Blocks of 97 pixels are black where block + y / 89 is divisible by 7, and the start is
        // the first such block. Rows 89 to 177 start at block 6, pixels 582 to 678. In rows 445 to
        // 533 the last run starts at block 247, pixel 23959, and min() clips it to the width of
        // 24000.
        for (uint32_t block = (7 - (y / 89) % 7) % 7; block * 97 < width; block += 7) {
            run(block * 97, std::min(width, block * 97 + 97));
        }
    };
    auto setRun = [](Bytes& row, uint32_t from, uint32_t to) {
        // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Bits are only added,
        // so the caller has to clear the row first.
        for (uint32_t x = from; x < to; ++x) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    // The strip is as high as the page. Group 4 codes a row against the one above it, so the
    // bottom rows cannot be reached without decoding all rows before them, and a reader that needs
    // them first has to keep the others somewhere.
    TIFF* upsideDown = startStripTiff(dir / "o3.tif", width, height, ORIENTATION_BOTRIGHT, height,
                                      COMPRESSION_CCITTFAX4);
    TIFF* upright = startStripTiff(dir / "o1.tif", width, height, ORIENTATION_TOPLEFT, height,
                                   COMPRESSION_CCITTFAX4);
    ASSERT_NE(upsideDown, nullptr);
    ASSERT_NE(upright, nullptr);
    std::FILE* expected = std::fopen((dir / "expected.raw").c_str(), "wb");
    ASSERT_NE(expected, nullptr);
    // One row of each file is all the image data held here, 3000 bytes apiece.
    Bytes stored((width + 7) / 8), turned((width + 7) / 8);
    for (uint32_t y = 0; y < height; ++y) {
        // The buffers are reused, and setRun never clears a bit, so runs of the previous row would
        // otherwise remain.
        std::fill(stored.begin(), stored.end(), 0);
        std::fill(turned.begin(), turned.end(), 0);
        forEachRun(y, [&](uint32_t from, uint32_t to) { setRun(stored, from, to); });
        // Turned half a turn: row y upright is stored row height-1-y, mirrored.
        forEachRun(height - 1 - y,
                   [&](uint32_t from, uint32_t to) { setRun(turned, width - to, width - from); });
        ASSERT_EQ(TIFFWriteScanline(upsideDown, stored.data(), y, 0), 1);
        ASSERT_EQ(TIFFWriteScanline(upright, turned.data(), y, 0), 1);
        // The raw file gets the upright rows with no header, the same bytes that the tool hashes
        // for a page.
        ASSERT_EQ(std::fwrite(turned.data(), 1, turned.size(), expected), turned.size());
    }
    // All three files are closed before another process reads them: TIFFClose writes the
    // directories and fclose flushes the last buffered rows.
    TIFFClose(upsideDown);
    TIFFClose(upright);
    std::fclose(expected);

    // An outside program computes the digest from the file, so this process does not have to load
    // the 46875 KiB image to hash it.
    const std::string digest =
        program("sha256sum", {(dir / "expected.raw").string()}).out.substr(0, 64);
    const Outcome topDown = runKvb({"hash", (dir / "o1.tif").string()});
    const Outcome bottomUp = runKvb({"hash", (dir / "o3.tif").string()});
    ASSERT_EQ(topDown.status, 0) << topDown.err;
    ASSERT_EQ(bottomUp.status, 0) << bottomUp.err;
    EXPECT_EQ(topDown.out.substr(0, 64), digest);
    EXPECT_EQ(bottomUp.out.substr(0, 64), digest);
    // The allowance is a quarter of the packed image, 11718 KiB. Holding all the rows in memory to
    // reverse them would add about 46875 KiB and fail.
    EXPECT_LT(bottomUp.peakKiB - topDown.peakKiB, packedKiB / 4)
        << "peaks " << bottomUp.peakKiB << " and " << topDown.peakKiB
        << " KiB; the packed image is " << packedKiB << " KiB";
}

// ---- Standard streams and formats by content ------------------------------------------

TEST(Streams, EveryFormatReadsFromStandardInput) {
    TempDir dir;
    const Picture picture = noisePicture(45, 37, 11);
    const std::string expected = sha256Of(picture.packed());
    writeFile(dir / "p.pbm", pbmP4(picture));
    writePng(dir / "p.png", picture, PngKind::Grey1);
    writeFile(dir / "p.tif", tiffBytes(picture, 0, 1));
    // This file, made from a named PBM, is the reference for the encodings from standard input
    // below.
    ASSERT_EQ(runKvb({"encode", (dir / "p.pbm").string(), (dir / "p.kvb").string()}).status, 0);
    for (const char* name : {"p.pbm", "p.png", "p.tif", "p.kvb"}) {
        SCOPED_TRACE(name);
        const Outcome hash = runKvb({"hash", "-"}, dir / name);
        EXPECT_EQ(hash.status, 0) << hash.err;
        // The line has the form sha256sum uses: the digest, two spaces and the name, which for
        // standard input is "-".
        EXPECT_EQ(hash.out, expected + "  -\n");
        // KVB is what encode writes, so only the three image formats are encoded. Each has to give
        // the same bytes as the reference, whatever format the pixels came from.
        if (std::string(name) != "p.kvb") {
            const Outcome encode = runKvb({"encode", "-", "-"}, dir / name);
            ASSERT_EQ(encode.status, 0) << encode.err;
            EXPECT_EQ(Bytes(encode.out.begin(), encode.out.end()), readFile(dir / "p.kvb"));
        }
    }
    // Messages for people spell out "standard input", whereas hash prints the "-" it was given.
    const Outcome info = runKvb({"info", "-"}, dir / "p.kvb");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "standard input:\n  size:        45 x 37 pixels"));
    const Outcome verify = runKvb({"verify", "-"}, dir / "p.kvb");
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(contains(verify.out, "standard input: ok (45 x 37"));

    // decode - writes the format -f names.
    for (const auto& [format, magic] :
         {std::pair{"png", std::string("\x89PNG")}, std::pair{"tif", std::string("II*")},
          std::pair{"pbm", std::string("P4\n")}}) {
        SCOPED_TRACE(format);
        const Outcome decode = runKvb({"decode", "-f", format, (dir / "p.kvb").string(), "-"});
        ASSERT_EQ(decode.status, 0) << decode.err;
        // Only the first bytes are compared, enough to tell the formats apart; "II*" also says
        // that the TIFF is little-endian.
        EXPECT_EQ(decode.out.substr(0, magic.size()), magic);
        // The name has no extension, so the hash below depends on the format being recognised from
        // the content.
        writeFile(dir / "decoded", Bytes(decode.out.begin(), decode.out.end()));
        EXPECT_EQ(runKvb({"hash", (dir / "decoded").string()}).out,
                  expected + "  " + (dir / "decoded").string() + "\n");
    }
}

TEST(Streams, FormatComesFromTheBytesNotTheName) {
    TempDir dir;
    const Picture picture = noisePicture(30, 12, 5);
    const std::string expected = sha256Of(picture.packed());
    // The name says PBM and the bytes are PNG. A reader that went by the extension would fail on
    // it.
    writePng(dir / "really-png.pbm", picture, PngKind::PaletteBlack1);
    writeFile(dir / "tiff-without-extension", tiffBytes(picture, 1, 2));
    writeFile(dir / "page.pnm", pbmP4(picture));
    // Plain PBM with comments inside the raster, as netpbm reads it.
    std::string plain = "P1\n# made by hand\n30 12\n";
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) plain += picture.black(x, y) ? "1 " : "0 ";
        // Rows 0, 3, 6 and 9 end in a comment. Its text holds a digit, as in "# row 0", which
        // would be taken for a pixel if the comment were not skipped up to the end of the line.
        plain += y % 3 == 0 ? "# row " + std::to_string(y) + "\n" : "\n";
    }
    writeFile(dir / "commented.pbm", Bytes(plain.begin(), plain.end()));
    for (const char* name :
         {"really-png.pbm", "tiff-without-extension", "page.pnm", "commented.pbm"}) {
        SCOPED_TRACE(name);
        const Outcome hash = runKvb({"hash", (dir / name).string()});
        EXPECT_EQ(hash.status, 0) << hash.err;
        EXPECT_TRUE(contains(hash.out, expected));
        // out.kvb is written again in each round, so from the second input on encode also has to
        // replace an existing file.
        const Outcome encode =
            runKvb({"encode", (dir / name).string(), (dir / "out.kvb").string()});
        EXPECT_EQ(encode.status, 0) << encode.err;
        EXPECT_TRUE(contains(runKvb({"hash", (dir / "out.kvb").string()}).out, expected));
    }
    // What is copied is the result of the last round, made from commented.pbm. All inputs show the
    // same picture, so the rows can still be compared with it.
    fs::copy_file(dir / "out.kvb", dir / "kvb-named.png");
    EXPECT_EQ(runKvb({"info", (dir / "kvb-named.png").string()}).status, 0);
    EXPECT_EQ(
        runKvb({"decode", (dir / "kvb-named.png").string(), (dir / "from-misnamed.pbm").string()})
            .status,
        0);
    EXPECT_EQ(readPbmP4(readFile(dir / "from-misnamed.pbm")).rows, picture.rows);

    // decode accepts KVB only, and the message has to name the format found in the bytes, PNG,
    // although the name ends in .pbm.
    const Outcome notKvb =
        runKvb({"decode", (dir / "really-png.pbm").string(), (dir / "x.pbm").string()});
    EXPECT_EQ(notKvb.status, 1);
    EXPECT_TRUE(contains(notKvb.err, "really-png.pbm: not a KVB file (it is a PNG file)"));
}

// A full disk behind standard output fails the command, with a message.
TEST(Streams, WriteErrorOnStandardOutputFailsEveryCommand) {
    // On Linux each write to /dev/full fails with "No space left on device". Short output may stay
    // in a buffer until the end, so a command has to check the final flush as well before it
    // reports success.
    TempDir dir;
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    const std::string edges = (corpus / "edges.kvb").string();
    const std::vector<std::vector<std::string>> commands{{"hash", (dir / "p.pbm").string()},
                                                         {"info", edges},
                                                         {"info", "--json", edges},
                                                         {"verify", edges},
                                                         {"decode", edges, "-"},
                                                         {"decode", "-f", "tif", edges, "-"},
                                                         {"encode", (dir / "p.pbm").string(), "-"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Outcome run = runKvbInto("/dev/full", args);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(
            contains(run.err, "kvb: standard output: cannot write: No space left on device"));
        // The failure is reported once, even if both a write and the closing flush run into it.
        EXPECT_EQ(lines(run.err).size(), 1u) << "one message:\n" << run.err;
    }
}

// ---- Limits and messages ---------------------------------------------------------------

TEST(Messages, NameTheFileTheLimitAndTheWayToHelp) {
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    // Ten bytes in all, the count that the expected message gives.
    writeFile(dir / "short.kvb", Bytes{'Q', 'X', 'R', 'I', 1, 0, 0, 0, 1, 0});
    writeFile(dir / "empty.pbm", Bytes{});
    // A complete 2 x 2 grey image with a maximum of 255, so it is refused for its kind and not for
    // being damaged.
    writeFile(dir / "grey.pgm",
              Bytes{'P', '5', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n', 0, 1, 2, 3});
    // Orientation 0 leaves out the tag. The helper sets 300 dpi, so the file is opened again below
    // to change that one field.
    writeStripTiff(dir / "fine.tif", testPicture(), 0, 8, COMPRESSION_NONE);
    {
        // 70000 dpi, more than a short header's 16 bits.
        TIFF* t = TIFFOpen((dir / "fine.tif").c_str(), "r+");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 70000.0f);
        // Changing the field affects only the directory in memory; this call writes it back to the
        // file.
        TIFFRewriteDirectory(t);
        TIFFClose(t);
    }
    writePng(dir / "whole.png", noisePicture(45, 37, 3), PngKind::Grey1);
    const Bytes png = readFile(dir / "whole.png");
    // Half the file still has the PNG signature and header, so it is recognised and fails only
    // while rows are read. The expected message stops before the row number, which depends on the
    // compressed data.
    writeFile(dir / "cut.png",
              Bytes(png.begin(), png.begin() + static_cast<ptrdiff_t>(png.size() / 2)));
    // Only the cut copy is needed from here on.
    fs::remove(dir / "whole.png");
    const Bytes tiff = tiffBytes(testPicture(), 0, 1);
    // Sixteen bytes keep the 8-byte TIFF header, so the file is recognised as a TIFF and reported
    // as cut, not as an unknown format.
    writeFile(dir / "cut.tif", Bytes(tiff.begin(), tiff.begin() + 16));
    // Taken after the last fixture is in place, since each case below compares the folder with
    // this list.
    const std::vector<std::string> fixtures = dir.names();
    // Status 1 stands for trouble with the files or what they can hold, 2 for a command line that
    // is wrong in itself. --xres 70000 belongs to the first kind: it fails for this small page but
    // works for the wide one at the end.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"hash", d + "cut.png"}, 1, "cut.png: cannot read the PNG image at row "},
        {{"hash", d + "cut.tif"}, 1, "cut.tif: cannot read the TIFF file, which is cut or damaged"},
        {{"encode", "--xres", "70000", d + "p.pbm", d + "out.kvb"},
         1,
         "kvb: --xres 70000 is more than a KVB file holds: resolutions up to 65535 dpi"},
        {{"encode", d + "fine.tif", d + "out.kvb"},
         1,
         "fine.tif: its horizontal resolution of 70000 dpi is more than a KVB file holds"},
        {{"info", d + "short.kvb"}, 1, "short.kvb: too short to be a KVB file (10 bytes"},
        {{"hash", d + "empty.pbm"}, 1, "empty.pbm: is empty"},
        {{"encode", d + "grey.pgm", d + "out.kvb"},
         1,
         "grey.pgm: a PGM (grey) file, P5, is not bi-level"},
        {{"hash", "-j", "0", d + "p.pbm"}, 2, "kvb: --jobs: must be at least 1\nRun 'kvb --help'"},
        {{"encode", "--page", "0", d + "p.pbm", d + "out.kvb"},
         2,
         "kvb: --page: must be at least 1"},
        {{"decode", "--bogus", "a.kvb", "a.pbm"},
         2,
         "kvb: The following argument was not expected: --bogus"},
        {{"decode", "-f", "png", (corpus / "edges.kvb").string(), d + "out.tif"},
         2,
         "out.tif: its name says TIFF and -f says PNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome run = runKvb(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(contains(run.err, c.message));
        // Several cases name an output, out.kvb or out.tif, so this shows that a failed command
        // does not leave one, not even in part.
        EXPECT_EQ(dir.names(), fixtures) << "a file left behind";
    }

    // The long header holds 32-bit resolutions: a wide image may have 70000 dpi.
    writeFile(dir / "wide.pbm", pbmP4(blankPicture(70001, 2)));
    ASSERT_EQ(runKvb({"encode", "--xres", "70000", d + "wide.pbm", d + "wide.kvb"}).status, 0);
    // Only --xres was given and the PBM brings no resolution of its own, so the vertical one is
    // shown as 0.
    EXPECT_TRUE(contains(runKvb({"info", d + "wide.kvb"}).out, "70000 x 0 dpi"));
}

}  // namespace
