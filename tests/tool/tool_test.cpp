// SPDX-License-Identifier: Apache-2.0
// build/bin/kvb run as a user runs it: a process, real files in a temporary
// folder, its exit status, standard output and standard error.
#include "tool_support.h"

#include <kvb/host.h>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <random>
#include <regex>

namespace {

using namespace tooltest;

// Each test writes small fixtures into a folder of its own or takes files from the corpus, runs
// the tool, and checks status, messages and results against values known beforehand. Pictures are
// compared as packed rows with 1 for black, or through the SHA-256 of those rows, so formats that
// store the bits differently can be held against one reference. Where a later step needs the file
// an earlier run made, the earlier status is mostly checked with ASSERT, which ends the test
// there. The two resolutions set here differ, so that swapped axes would show.
Picture pictureAt300By200() {
    Picture picture = testPicture();
    picture.xResolution = 300;
    picture.yResolution = 200;
    return picture;
}

// ---- info -----------------------------------------------------------------------

TEST(Info, ReportsSizeResolutionsRowOrderHeaderColoursAndFileSize) {
    // One call names two files and must describe both. edges.kvb stands for the short header and
    // wide.kvb for the long one.
    const Outcome text =
        runKvb({"info", (corpus / "edges.kvb").string(), (corpus / "wide.kvb").string()});
    EXPECT_EQ(text.status, 0) << text.err;
    // The values are looked for as parts of the text, so the layout around them may change, but
    // the wording and spacing inside each string may not.
    for (const char* expected :
         {"edges.kvb:\n", "65 x 300 pixels, 1 bit per pixel", "300 x 300 dpi", "row order:   4",
          "short (QXRI, 28 bytes)", "0 = #FFFFFF, 1 = #000000", "1453 bytes", "70000 x 24 pixels",
          "600 x 600 dpi", "row order:   1", "long (QXRi, 44 bytes)", "12490 bytes"}) {
        EXPECT_TRUE(contains(text.out, expected));
    }

    // With --json even a single file gives an array, hence the bracket expected as the first
    // character.
    const Outcome json = runKvb({"info", "--json", (corpus / "edges.kvb").string()});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.front(), '[');
    for (const char* expected : {"\"width\": 65", "\"height\": 300", "\"xResolution\": 300",
                                 "\"rowOrder\": 4", "\"header\": \"short\"",
                                 "\"colours\": [\"#FFFFFF\", \"#000000\"]", "\"fileSize\": 1453"}) {
        EXPECT_TRUE(contains(json.out, expected));
    }
}

// ---- Round trips ------------------------------------------------------------------

TEST(Conversion, RoundTripThroughKvbKeepsPixelsAndResolutions) {
    const Picture picture = pictureAt300By200();
    for (const std::string extension : {".pbm", ".png", ".tif"}) {
        SCOPED_TRACE(extension);
        // A fresh folder for each extension, removed from scope at the end of the pass, so no
        // result of one format can stand in for that of the next.
        TempDir dir;
        const fs::path input = dir / ("in" + extension), encoded = dir / "in.kvb",
                       back = dir / ("back" + extension);
        // The command is built as a list because the PBM branch has to append options; the other
        // two formats rely on the resolutions held in the input file.
        std::vector<std::string> encode{"encode", input.string(), encoded.string()};
        if (extension == ".pbm") {
            writeFile(input, pbmP4(picture));
            encode.insert(encode.end(),
                          {"--xres", "300", "--yres", "200"});  // PBM has no resolution
        } else if (extension == ".png") {
            writePng(input, picture, PngKind::Grey1);
        } else {
            // Photometric 0 with fill order 1: min-is-white, most significant bit first, so the
            // TIFF's bits have the same sense as the picture's.
            writeFile(input, tiffBytes(picture, 0, 1));
        }
        const Outcome encoding = runKvb(encode);
        // ASSERT leaves the whole test, not just this pass of the loop: if .pbm fails here, .png
        // and .tif are not tried.
        ASSERT_EQ(encoding.status, 0) << encoding.err;
        // The encoded file is examined before it is decoded. Without this step, an encoder and a
        // decoder that swap the same two values would cancel each other out.
        const Outcome info = runKvb({"info", "--json", encoded.string()});
        EXPECT_TRUE(contains(info.out, "\"xResolution\": 300, \"yResolution\": 200"));
        EXPECT_TRUE(contains(info.out, "[\"#FFFFFF\", \"#000000\"]"));  // colour 1 is black

        const Outcome decoding = runKvb({"decode", encoded.string(), back.string()});
        ASSERT_EQ(decoding.status, 0) << decoding.err;
        if (extension == ".pbm") {
            // Just the rows are compared here, since PBM has no place for resolutions that could
            // be read back.
            EXPECT_EQ(readPbmP4(readFile(back)).rows, picture.rows);
        } else if (extension == ".png") {
            const PngImage png = readPng(back);
            // The input was 1-bit grey, but the output is a palette PNG. readPng returns raw
            // indices, so the palette check below is needed to give the row comparison its
            // meaning.
            EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_PALETTE);
            EXPECT_EQ(png.bitDepth, 1);
            EXPECT_EQ(png.palette, (std::vector<uint32_t>{0xFFFFFF, 0x000000}));
            EXPECT_EQ(png.picture.rows, picture.rows);  // index 1, black
            EXPECT_EQ(png.picture.xResolution, 300u);
            EXPECT_EQ(png.picture.yResolution, 200u);
        } else {
            const TiffImage tiff = readTiff(back);
            EXPECT_EQ(tiff.compression, COMPRESSION_CCITTFAX4);
            EXPECT_EQ(tiff.photometric, PHOTOMETRIC_MINISWHITE);
            // Rows per strip equal to the height means that the whole page is one Group 4 strip.
            EXPECT_EQ(tiff.rowsPerStrip, picture.height);
            EXPECT_EQ(tiff.picture.rows, picture.rows);
            EXPECT_EQ(tiff.picture.xResolution, 300u);
            EXPECT_EQ(tiff.picture.yResolution, 200u);
        }
    }
}

// A file whose colour 0 is dark navy and colour 1 pale yellow: bit 0 shows
// the picture's black.
TEST(Conversion, DecodeShowsTheFilesColoursTheRightWayRound) {
    TempDir dir;
    const Picture picture = testPicture();
    kvb::host::PackedImage image;
    image.header.width = picture.width;
    image.header.height = picture.height;
    // Entries are given blue, green, red: {0x80, 0x00, 0x00} is #000080 and {0xC0, 0xFF, 0xFF} is
    // #FFFFC0. Entry 0 is the dark one, the reverse of what encode writes in the round trip above.
    image.header.palette = {kvb::host::Colour{0x80, 0x00, 0x00},
                            kvb::host::Colour{0xC0, 0xFF, 0xFF}};
    for (const Bytes& row : picture.rows) {
        // A black pixel must be stored as 0 here, so each row is inverted. The width goes along
        // because 45 pixels take 6 bytes, whose last 3 bits are padding and not pixels.
        const Bytes inverted = invertedRow(row, picture.width);
        image.bits.insert(image.bits.end(), inverted.begin(), inverted.end());
    }
    // The file is saved through the host library, where the test can set the palette itself, and
    // not through kvb encode.
    const kvb::host::Module module{KVB_MODULE_PATH};
    module.save(dir / "navy.kvb", image);

    const Outcome info = runKvb({"info", (dir / "navy.kvb").string()});
    EXPECT_TRUE(contains(info.out, "0 = #000080, 1 = #FFFFC0"))
        << "colour entries are stored blue first";

    ASSERT_EQ(runKvb({"decode", (dir / "navy.kvb").string(), (dir / "navy.pbm").string()}).status,
              0);
    // PBM carries no palette, so decode has to turn the bits over: the rows must equal the
    // picture, not the inverted bits that were saved.
    EXPECT_EQ(readPbmP4(readFile(dir / "navy.pbm")).rows, picture.rows);
    ASSERT_EQ(runKvb({"decode", (dir / "navy.kvb").string(), (dir / "navy.tif").string()}).status,
              0);
    EXPECT_EQ(readTiff(dir / "navy.tif").picture.rows, picture.rows);
    ASSERT_EQ(runKvb({"decode", (dir / "navy.kvb").string(), (dir / "navy.png").string()}).status,
              0);
    // PNG can carry the colours, so here the bits stay as they are stored and the palette does the
    // work. Turning over both, or just one of them, would fail one of the two checks.
    const PngImage png = readPng(dir / "navy.png");
    EXPECT_EQ(png.palette, (std::vector<uint32_t>{0x000080, 0xFFFFC0}));
    EXPECT_EQ(png.picture.packed(), image.bits);  // the bits as stored, shown in the file's colours

    // The hash covers the picture with 1 for black, not the stored bits; otherwise this file would
    // hash differently from a black-on-white one showing the same picture.
    EXPECT_TRUE(
        contains(runKvb({"hash", (dir / "navy.kvb").string()}).out, sha256Of(picture.packed())));
}

// ---- Streaming ----------------------------------------------------------------------

TEST(Streaming, EncodeFromStandardInputAndDecodeToStandardOutput) {
    TempDir dir;
    // 70001 is 8 x 8750 + 1, so a row takes 8751 bytes and the last one holds a single pixel and 7
    // padding bits.
    const Picture picture = noisePicture(70001, 24, 9);  // wide enough for the long header
    writeFile(dir / "in.pbm", pbmP4(picture));

    // The dash stands for standard input, and the last argument of runKvb names the file that
    // feeds it.
    const Outcome encoding = runKvb({"encode", "-", (dir / "piped.kvb").string()}, dir / "in.pbm");
    ASSERT_EQ(encoding.status, 0) << encoding.err;
    EXPECT_TRUE(
        contains(runKvb({"info", (dir / "piped.kvb").string()}).out, "long (QXRi, 44 bytes)"));

    const Outcome decoding = runKvb({"decode", (dir / "piped.kvb").string(), "-"});
    ASSERT_EQ(decoding.status, 0) << decoding.err;
    // Outcome keeps standard output as a string; the bytes are copied by iterator range, so zero
    // bytes in the picture do not end the data early. With no file name to go by, the output is
    // expected to be PBM.
    EXPECT_EQ(readPbmP4(Bytes(decoding.out.begin(), decoding.out.end())).rows, picture.rows);

    const Outcome toStdout = runKvb({"encode", (dir / "in.pbm").string(), "-"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    // Compared byte for byte: the KVB file must not depend on whether the input or the output was
    // a pipe or a named file.
    EXPECT_EQ(Bytes(toStdout.out.begin(), toStdout.out.end()), readFile(dir / "piped.kvb"));

    const Outcome fromStdin =
        runKvb({"decode", "-", (dir / "again.pbm").string()}, dir / "piped.kvb");
    ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(readPbmP4(readFile(dir / "again.pbm")).rows, picture.rows);
}

// ---- verify -------------------------------------------------------------------------

TEST(Verify, TellsSoundCutTrailingAndDamagedFilesApart) {
    TempDir dir;
    writeFile(dir / "noise.pbm", pbmP4(noisePicture(200, 120, 3)));
    ASSERT_EQ(runKvb({"encode", (dir / "noise.pbm").string(), (dir / "sound.kvb").string()}).status,
              0);
    const Bytes sound = readFile(dir / "sound.kvb");
    // The edits below use fixed offsets up to 508 and a 28-byte header, so a shorter file would
    // make the iterators run past its end.
    ASSERT_GT(sound.size(), 1000u);

    Bytes damaged = sound;
    // Bytes 500 to 507 lie well behind the 28-byte header, so the header still reads correctly and
    // the damage shows up in a row.
    std::fill(damaged.begin() + 500, damaged.begin() + 508, 0xFF);
    Bytes trailing = sound;
    trailing.insert(trailing.end(), {0, 0, 0});
    const struct {
        const char* name;
        Bytes bytes;
        int status;
        // A part of the expected line. For cut.kvb and damaged.kvb it stops before the row number,
        // which depends on how the noise was coded; for sound.kvb the stream length is the file
        // size less the 28 header bytes.
        std::string verdict;
    } cases[] = {
        {"sound.kvb", sound, 0,
         "sound.kvb: ok (200 x 120, stream of " + std::to_string(sound.size() - 28) + " bytes)"},
        {"cut.kvb", Bytes(sound.begin(), sound.end() - 4), 1,
         "cut.kvb: cut: the file ends inside row "},
        {"header-only.kvb", Bytes(sound.begin(), sound.begin() + 28), 1,
         "header-only.kvb: cut: the file ends inside row 0 of 120"},
        {"trailing.kvb", trailing, 1,
         "trailing.kvb: trailing bytes: 3 trailing bytes after the end of the stream"},
        {"damaged.kvb", damaged, 1, "damaged.kvb: damaged: row "},
    };
    // Collects the five paths during the single runs, for one more run over all of them.
    std::vector<std::string> all{"verify"};
    for (const auto& c : cases) {
        writeFile(dir / c.name, c.bytes);
        const Outcome run = runKvb({"verify", (dir / c.name).string()});
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_TRUE(contains(run.out, c.verdict)) << c.name;
        all.push_back((dir / c.name).string());
    }
    // One bad file is enough for status 1. The verdicts are expected on standard output, but the
    // closing count on standard error.
    const Outcome together = runKvb(all);
    EXPECT_EQ(together.status, 1);
    EXPECT_TRUE(contains(together.err, "1 of 5 files sound, 4 failed"));
}

// ---- hash ---------------------------------------------------------------------------

TEST(Hash, IsTheSameForEveryFormatOfOnePicture) {
    TempDir dir;
    const Picture picture = pictureAt300By200();
    // The reference comes from sha256sum over the packed rows, so the tool's own hashing is not
    // used to check itself.
    const std::string expected = sha256Of(picture.packed());

    writeFile(dir / "p4.pbm", pbmP4(picture));
    writeFile(dir / "p1.pbm", pbmP1(picture));
    writePng(dir / "grey1.png", picture, PngKind::Grey1);
    writePng(dir / "palette-1-black.png", picture, PngKind::PaletteBlack1);
    writePng(dir / "palette-1-white.png", picture, PngKind::PaletteWhite1);
    writePng(dir / "interlaced.png", picture, PngKind::PaletteBlack1, true);
    // The four TIFFs cover both photometrics with both fill orders. Ignoring either tag would
    // change the bits and so the hash.
    writeFile(dir / "min-is-white-msb.tif", tiffBytes(picture, 0, 1));
    writeFile(dir / "min-is-white-lsb.tif", tiffBytes(picture, 0, 2));
    writeFile(dir / "min-is-black-msb.tif", tiffBytes(picture, 1, 1));
    writeFile(dir / "min-is-black-lsb.tif", tiffBytes(picture, 1, 2));
    // 45 x 37 pixels need 3 x 3 tiles of 16 x 16, which cover 48 x 48; the right and bottom tiles
    // hold filler that must not reach the hash.
    writeTiledTiff(dir / "g4-tiles.tiff", {picture});
    ASSERT_EQ(runKvb({"encode", (dir / "p4.pbm").string(), (dir / "picture.kvb").string()}).status,
              0);
    writePng(dir / "grey8.png", picture, PngKind::Grey8);
    writePng(dir / "colour.png", picture, PngKind::Rgb8);

    // grey8.png is in this list because its samples are just 0 and 255, which need no threshold.
    // colour.png is not: the Errors test shows encode asking for --threshold with such a file.
    for (const char* name :
         {"p4.pbm", "p1.pbm", "grey1.png", "palette-1-black.png", "palette-1-white.png",
          "interlaced.png", "min-is-white-msb.tif", "min-is-white-lsb.tif", "min-is-black-msb.tif",
          "min-is-black-lsb.tif", "g4-tiles.tiff", "picture.kvb", "grey8.png"}) {
        const Outcome run = runKvb({"hash", (dir / name).string()});
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        // The whole output is compared: hash, two spaces, the path as given on the command line,
        // and a line end.
        EXPECT_EQ(run.out, expected + "  " + (dir / name).string() + "\n") << name;
    }
    // Dark red must fall on the black side of 128 and pale yellow on the white side; for grey8.png
    // the threshold must change nothing.
    for (const char* name : {"grey8.png", "colour.png"}) {
        const Outcome run = runKvb({"hash", "--threshold", "128", (dir / name).string()});
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_TRUE(contains(run.out, expected)) << name;
    }
}

// ---- Salvage -------------------------------------------------------------------------

TEST(Salvage, CutFileKeepsExactlyTheRowsBeforeTheCut) {
    TempDir dir;
    const Picture picture = noisePicture(64, 60, 5);
    writeFile(dir / "in.pbm", pbmP4(picture));
    ASSERT_EQ(runKvb({"encode", (dir / "in.pbm").string(), (dir / "full.kvb").string()}).status, 0);
    const Bytes full = readFile(dir / "full.kvb");
    // Keeps the 28-byte header and half of the stream. A file of 1028 bytes would be cut to 28 +
    // 500 = 528, so the declared height of 60 can still be read.
    writeFile(dir / "cut.kvb", Bytes(full.begin(), full.begin() + 28 + (full.size() - 28) / 2));

    const Outcome plain =
        runKvb({"decode", (dir / "cut.kvb").string(), (dir / "plain.pbm").string()});
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(contains(plain.err, "cut.kvb: cannot decode row "));
    EXPECT_TRUE(contains(plain.err, " of 60: the file ends early or its stream is damaged"));
    EXPECT_FALSE(contains(plain.err, "(-7)")) << "a bare result code";
    // names() is sorted, so the list is too. plain.pbm must be absent: without --salvage a failed
    // decode leaves nothing behind.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"cut.kvb", "full.kvb", "in.pbm"}))
        << "no partial output";

    const Outcome salvaged = runKvb(
        {"decode", "--salvage", (dir / "cut.kvb").string(), (dir / "salvaged.pbm").string()});
    // Salvage writes a picture and still ends with status 1, so a script can tell it from a full
    // decode.
    EXPECT_EQ(salvaged.status, 1);
    std::smatch match;
    // ASSERT, because match[1] is read next and would be empty without a match, which makes stoul
    // throw.
    ASSERT_TRUE(
        std::regex_search(salvaged.err, match, std::regex("salvaged (\\d+) of 60 declared rows")))
        << salvaged.err;
    const uint32_t kept = static_cast<uint32_t>(std::stoul(match[1]));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, picture.height);
    // Rows count from 0, so the number kept is also the index of the first incomplete row: with 31
    // rows kept, 0 to 30 are whole and the file ends inside row 31.
    EXPECT_TRUE(contains(runKvb({"verify", (dir / "cut.kvb").string()}).out,
                         "the file ends inside row " + std::to_string(kept) + " of 60"));

    const Picture back = readPbmP4(readFile(dir / "salvaged.pbm"));
    // The height has to match before the rows are compared. Noise rows differ from one another, so
    // a shifted or repeated row would be noticed.
    ASSERT_EQ(back.height, kept) << "the height is the number of rows written";
    EXPECT_TRUE(back.rows == std::vector<Bytes>(picture.rows.begin(), picture.rows.begin() + kept));
}

// ---- Batches ------------------------------------------------------------------------

TEST(Batch, ConvertsTheGoodFilesAndReportsTheBadOne) {
    TempDir dir;
    const Picture picture = testPicture();
    const std::string expected = sha256Of(picture.packed());
    writeFile(dir / "a.pbm", pbmP4(picture));
    writePng(dir / "b.png", picture, PngKind::Grey1);
    writeFile(dir / "c.tif", tiffBytes(picture, 1, 2));
    Bytes truncated = pbmP4(picture);
    // A row of 45 pixels takes 6 bytes, so dropping 27 x 6 = 162 bytes leaves 37 - 27 = 10 whole
    // rows under a header that still declares 37.
    truncated.resize(truncated.size() - 27 * 6);  // 10 of 37 rows
    writeFile(dir / "bad.pbm", truncated);

    // The test does not create this folder; the tool has to, or the directory_iterator below
    // throws.
    const fs::path out = dir / "out";
    // bad.pbm stands second of four, so the files after it show that one failure does not stop the
    // batch. Three jobs make the order of completion uncertain, and no check relies on it.
    const Outcome run =
        runKvb({"encode", "-j", "3", "-o", out.string(), (dir / "a.pbm").string(),
                (dir / "bad.pbm").string(), (dir / "b.png").string(), (dir / "c.tif").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "bad.pbm: the file ends at row 10 of 37"));
    EXPECT_TRUE(contains(run.err, "kvb encode: 3 of 4 files converted, 1 failed"));
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(out))
        written.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no particular order, so they are sorted before the
    // comparison.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"a.kvb", "b.kvb", "c.kvb"}))
        << "no partial output of bad.pbm";
    for (const std::string& name : written) {
        EXPECT_TRUE(contains(runKvb({"hash", (out / name).string()}).out, expected)) << name;
    }

    const fs::path back = dir / "back";
    // With an output folder there is no output name whose extension could pick the format, so -f
    // names it.
    const Outcome decoding =
        runKvb({"decode", "-o", back.string(), "-f", "png", (out / "a.kvb").string(),
                (out / "b.kvb").string(), (out / "c.kvb").string()});
    EXPECT_EQ(decoding.status, 0) << decoding.err;
    EXPECT_TRUE(contains(decoding.err, "kvb decode: all 3 files converted"));
    for (const char* name : {"a.png", "b.png", "c.png"})
        EXPECT_EQ(readPng(back / name).picture.rows, picture.rows);
}

// ---- Errors -------------------------------------------------------------------------

TEST(Errors, BadInputsGiveClearMessagesExitStatusAndNoOutput) {
    TempDir dir;
    // Ends in a slash, so that the cases can form paths by plain string concatenation.
    const std::string d = dir.path().string() + "/";
    writeFile(dir / "text.kvb", Bytes{'h', 'e', 'l', 'l', 'o', ',', ' ', 'n', 'o', 't', ' ',
                                      'a', ' ', 'K', 'V', 'B', ' ', 'f', 'i', 'l', 'e', '\n'});
    writePng(dir / "colour.png", testPicture(), PngKind::Rgb8);
    writeFile(dir / "picture.pbm", pbmP4(testPicture()));
    writeFile(dir / "picture.bmp", Bytes{'B', 'M', 0x3E, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0, 0, 0});
    // A header for 268435456 x 1 pixels with no pixel data after it. One row would take 33554432
    // bytes; the message expected below is about the width, not about missing data.
    writeFile(dir / "wide.pbm",
              Bytes{'P', '4', ' ', '2', '6', '8', '4', '3', '5', '4', '5', '6', ' ', '1', '\n'});
    // One byte per row and a thousand million rows declared, with none present: the tool has to
    // report row 0 instead of trusting the height.
    const std::string tall = "P4\n8 1000000000\n";
    writeFile(dir / "tall.pbm", Bytes(tall.begin(), tall.end()));
    writeTiledTiff(dir / "two-pages.tif", {testPicture(), blankPicture(20, 20)});
    // Taken once the fixtures are written. A fixture added after this line would make each case
    // below fail its check for files left behind.
    const std::vector<std::string> fixtures = dir.names();

    const struct {
        std::vector<std::string> args;
        // Status 1 goes with an input that cannot be opened, read or used as asked, 2 with a
        // command line that is wrong in itself, such as an unknown command or an output extension
        // that does not fit.
        int status;
        std::string message;
    } cases[] = {
        {{"info", d + "missing.kvb"}, 1, "missing.kvb: cannot open: No such file or directory"},
        {{"decode", d + "missing.kvb", d + "out.pbm"},
         1,
         "missing.kvb: cannot open: No such file or directory"},
        {{"decode", d + "text.kvb", d + "out.pbm"}, 1, "text.kvb: not a KVB file"},
        {{"verify", d + "text.kvb"}, 1, "text.kvb: not a KVB file"},
        {{"encode", d + "colour.png", d + "out.kvb"},
         1,
         "colour.png: a 8-bit colour PNG is not bi-level; give --threshold N"},
        {{"encode", d + "picture.bmp", d + "out.kvb"},
         1,
         "picture.bmp: not a PBM, PNG, TIFF or PDF file"},
        {{"encode", d + "picture.pbm", d + "out.png"},
         2,
         "out.png: encode writes KVB; name the output .kvb"},
        {{"decode", (corpus / "edges.kvb").string(), d + "out.jpg"},
         2,
         "out.jpg: decode writes PBM, PNG, TIFF or PDF"},
        {{"encode", d + "picture.pbm"}, 2, "give an input and an output file"},
        {{"encode", d + "wide.pbm", d + "out.kvb"},
         1,
         "wide.pbm: the image is 268435456 pixels wide"},
        {{"encode", d + "tall.pbm", d + "out.kvb"},
         1,
         "tall.pbm: the file ends at row 0 of 1000000000"},
        {{"hash", "--page", "3", d + "two-pages.tif"}, 1, "two-pages.tif: has no page 3; it has 2"},
        {{}, 2, "give a command: info, encode, decode, verify or hash"},
        {{"frobnicate"},
         2,
         "'frobnicate' is not a command; the commands are info, encode, decode, verify or hash"},
        {{"-q", "encdoe", "a", "b"}, 2, "'encdoe' is not a command"},
        {{"encode"}, 2, "encode: give the input and the output file"},
        {{"decode", "--pages"}, 2, "decode --pages: give the KVB files that become the pages"},
        {{"hash"}, 2, "hash: give the image files to hash"},
        {{"info"}, 2, "info: give the KVB files to describe"},
        {{"verify"}, 2, "verify: give the KVB files to check"},
    };
    for (const auto& c : cases) {
        const Outcome run = runKvb(c.args);
        // front() must not be called on an empty list, and the case without arguments has one.
        const std::string what = c.args.empty() ? "(no arguments)" : c.args.front();
        EXPECT_EQ(run.status, c.status) << what << ": " << run.err;
        EXPECT_TRUE(contains(run.err, c.message)) << what;
        EXPECT_EQ(dir.names(), fixtures) << what << " left a file behind";
    }
    // Pages count from 1: page 2 is the second picture written, 20 x 20, packed into 20 rows of 3
    // bytes.
    EXPECT_TRUE(contains(runKvb({"hash", "--page", "2", d + "two-pages.tif"}).out,
                         sha256Of(blankPicture(20, 20).packed())));
}

// A Group 4 TIFF in one strip whose coded data is overwritten with noise from a quarter to half of
// its length: libtiff reports the bad code words and goes on decoding.
void writeDamagedGroup4(const fs::path& path, const Picture& picture) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    // ASSERT_NE returns from this helper alone and compiles just in functions returning void, so
    // the helper cannot hand back a value.
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // The height as rows per strip puts all coded data into one strip, so entry 0 of the offsets
    // and counts below covers it.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) {
        // A copy of its own, since TIFFWriteScanline takes a pointer to data it may change.
        Bytes row = invertedRow(picture.rows[y], picture.width);  // min-is-black: 0 is black
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    // Closing writes out the strip and the directory. The file is then opened again to learn where
    // the coded data ended up.
    TIFFClose(tiff);
    tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // Copied out before TIFFClose, because the two arrays belong to the open TIFF and are freed
    // with it.
    const uint64_t offset = offsets[0], count = counts[0];
    TIFFClose(tiff);
    Bytes bytes = readFile(path);
    // A fixed seed gives the same noise on each run, so the damage is repeatable.
    std::mt19937 random(4);
    // With a strip of 8000 bytes at offset 8, bytes 2008 to 4007 are overwritten. Header,
    // directory and strip length stay intact, so the file opens normally and trouble starts in the
    // coded data.
    std::generate(bytes.begin() + offset + count / 4, bytes.begin() + offset + count / 2,
                  [&] { return static_cast<uint8_t>(random()); });
    writeFile(path, bytes);
}

TEST(Errors, DamagedGroup4StripFailsInsteadOfGivingItsGuessedRows) {
    TempDir dir;
    writeDamagedGroup4(dir / "damaged.tif", noisePicture(400, 300, 15));
    const std::vector<std::string> fixtures = dir.names();
    // encode and hash both have to read the picture, so both must refuse it: one would otherwise
    // store guessed rows, the other print a hash of them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", (dir / "damaged.tif").string(),
                                   (dir / "out.kvb").string()},
          std::vector<std::string>{"hash", (dir / "damaged.tif").string()}}) {
        const Outcome run = runKvb(args);
        EXPECT_EQ(run.status, 1) << args.front() << ": " << run.out;
        EXPECT_TRUE(contains(run.err, "damaged.tif: ")) << args.front();
        EXPECT_EQ(dir.names(), fixtures) << args.front() << " left a file behind";
    }
}

}  // namespace
