// SPDX-License-Identifier: Apache-2.0
// build/bin/kvb and PDF: KVB pages out as Group 4 PDF and back byte for byte,
// checked by independent readers (poppler's pdfimages and pdftoppm, qpdf);
// PDFs made by img2pdf and tiff2pdf, and hand-made ones for each CCITT
// variant, 1-bit Flate data, image masks and inverting decode arrays, read
// to exactly their pixels; pages that are not one bi-level image refused or
// rendered; damaged, encrypted and oversized files refused with no output.
#include "tool_support.h"

#include <kvb/host.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <sstream>

namespace {

using namespace tooltest;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> hashesOf(const std::string& out) {
    std::vector<std::string> hashes;
    for (const std::string& line : lines(out)) hashes.push_back(line.substr(0, 64));
    return hashes;
}

std::vector<std::string> hashes(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"hash", "-j", "1"};
    args.insert(args.end(), files.begin(), files.end());
    const Outcome run = runKvb(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return hashesOf(run.out);
}

const std::vector<std::string> knownAnswers = {"ccitt1", "ccitt5", "edges", "wide", "busy"};

// ---- A hand-made PDF: objects numbered from 1, a correct cross reference ----------

struct PdfObject {
    std::string dict;    // "<< ... >>" (without /Length for a stream)
    std::string stream;  // data, for a stream
    bool isStream = false;
};

Bytes pdfFile(const std::vector<PdfObject>& objects) {
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n";
        const PdfObject& o = objects[i];
        if (o.isStream) {
            std::string dict = o.dict;
            dict.insert(dict.size() - 2, " /Length " + std::to_string(o.stream.size()) + " ");
            out += dict + "\nstream\n" + o.stream + "\nendstream\n";
        } else {
            out += o.dict + "\n";
        }
        out += "endobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return Bytes(out.begin(), out.end());
}

// One page a content stream; each page's resources name the image Im0 (object
// 3 + 2 * pages, the first after the pages' own) when image is given.
Bytes pdfOfPages(const std::vector<std::string>& contents, const std::string& imageDict = "",
                 const std::string& imageData = "", const std::string& extraResources = "",
                 const std::string& pageEntries = "/MediaBox [0 0 612 792]") {
    std::vector<PdfObject> objects;
    const size_t pages = contents.size();
    std::string kids;
    for (size_t i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back({"<< /Type /Catalog /Pages 2 0 R >>", "", false});
    objects.push_back(
        {"<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>", "",
         false});
    const size_t image = 3 + 2 * pages;
    for (size_t i = 0; i < pages; ++i) {
        std::string resources = "<< ";
        if (!imageDict.empty())
            resources += "/XObject << /Im0 " + std::to_string(image) + " 0 R >> ";
        resources += extraResources + ">>";
        objects.push_back({"<< /Type /Page /Parent 2 0 R " + pageEntries + " /Resources " +
                               resources + " /Contents " + std::to_string(4 + 2 * i) + " 0 R >>",
                           "", false});
        objects.push_back({"<< >>", contents[i], true});
    }
    if (!imageDict.empty()) objects.push_back({imageDict, imageData, true});
    return pdfFile(objects);
}

// The raw strip of a one-strip TIFF that libtiff codes as compression says
// (and faxMode, libtiff's own alignment and end-of-line flags, when given).
std::string ccittData(const Picture& picture, int compression, uint32_t group3Options,
                      int faxMode = -1) {
    TempDir dir;
    const fs::path path = dir / "strip.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, picture.height);
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, group3Options);
    if (faxMode >= 0) TIFFSetField(tiff, TIFFTAG_FAXMODE, faxMode);
    for (uint32_t y = 0; y < picture.height; ++y) {
        Bytes row = picture.rows[y];
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    tiff = TIFFOpen(path.c_str(), "r");
    const tmsize_t size = TIFFRawStripSize(tiff, 0);
    std::string data(static_cast<size_t>(size), '\0');
    TIFFReadRawStrip(tiff, 0, data.data(), size);
    TIFFClose(tiff);
    return data;
}

std::string deflated(const Bytes& bytes) {
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, bytes.data(), bytes.size());
    out.resize(size);
    return out;
}

Picture inverted(const Picture& picture) {
    Picture out = picture;
    for (Bytes& row : out.rows) row = invertedRow(row, picture.width);
    return out;
}

// The share of pixels that two pictures of one size have alike.
double agreement(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height) return 0;
    uint64_t same = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) same += a.black(x, y) == b.black(x, y);
    return static_cast<double>(same) / (static_cast<double>(a.width) * a.height);
}

// A field of pdfinfo's output, without the padding.
std::string pdfinfoField(const std::string& out, const std::string& name) {
    for (const std::string& line : lines(out)) {
        if (line.starts_with(name + ":")) {
            const size_t start = line.find_first_not_of(' ', name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

// The image drawn over the whole 612 x 792 page.
const std::string drawImage = "q 612 0 0 792 0 0 cm /Im0 Do Q\n";

// ---- KVB -> PDF -> KVB ------------------------------------------------------------

TEST(PdfOut, KnownAnswerFilesAndAThreePageDocumentComeBackByteForByte) {
    TempDir dir;
    for (const std::string& name : knownAnswers) {
        const fs::path pdf = dir / (name + ".pdf"), back = dir / (name + ".kvb");
        ASSERT_EQ(runKvb({"decode", (corpus / (name + ".kvb")).string(), pdf.string()}).status, 0);
        const Outcome encode = runKvb({"encode", pdf.string(), back.string()});
        ASSERT_EQ(encode.status, 0) << encode.err;
        EXPECT_EQ(readFile(back), readFile(corpus / (name + ".kvb"))) << name;
    }
    const fs::path document = dir / "three.pdf";
    const std::vector<std::string> pages = {(corpus / "ccitt1.kvb").string(),
                                            (corpus / "edges.kvb").string(),
                                            (corpus / "wide.kvb").string()};
    std::vector<std::string> args = {"decode", "--pages", "-o", document.string()};
    args.insert(args.end(), pages.begin(), pages.end());
    ASSERT_EQ(runKvb(args).status, 0);
    const Outcome split = runKvb({"encode", "-o", (dir / "split").string(), document.string()});
    ASSERT_EQ(split.status, 0) << split.err;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(readFile(dir / "split" / ("three-" + std::to_string(i + 1) + ".kvb")),
                  readFile(pages[i]));
    }
    const std::vector<std::string> digests = hashes({document.string()});
    EXPECT_EQ(digests, hashes(pages));
}

TEST(PdfOut, OnePageGoesToStandardOutputWithFormatPdf) {
    TempDir dir;
    const Outcome run =
        runKvbInto(dir / "out.pdf", {"decode", "-f", "pdf", (corpus / "edges.kvb").string(), "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(hashes({(dir / "out.pdf").string()}), hashes({(corpus / "edges.kvb").string()}));
}

TEST(PdfOut, IndependentReadersAgree) {
    TempDir dir;
    const fs::path document = dir / "doc.pdf";
    const std::vector<std::string> pages = {(corpus / "ccitt1.kvb").string(),
                                            (corpus / "edges.kvb").string(),
                                            (corpus / "busy.kvb").string()};
    std::vector<std::string> args = {"decode", "--pages",        "--title", "Scans <&> of 2027",
                                     "-o",     document.string()};
    args.insert(args.end(), pages.begin(), pages.end());
    ASSERT_EQ(runKvb(args).status, 0);

    const Outcome check = program("qpdf", {"--check", document.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(contains(check.out, "No syntax or stream encoding errors"));

    // page num type width height color comp bpc enc interp object ID x-ppi y-ppi ...
    const Outcome list = program("pdfimages", {"-list", document.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::vector<std::string> rows = lines(list.out);
    ASSERT_EQ(rows.size(), 2 + pages.size()) << list.out;
    const std::vector<std::vector<std::string>> expected = {{"1", "1728", "2376", "200", "196"},
                                                            {"2", "65", "300", "300", "300"},
                                                            {"3", "40001", "6", "600", "600"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        std::istringstream fields(rows[2 + i]);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        ASSERT_GE(f.size(), 14u);
        EXPECT_EQ(f[0], expected[i][0]);
        EXPECT_EQ(f[2], "image");
        EXPECT_EQ(f[3], expected[i][1]);
        EXPECT_EQ(f[4], expected[i][2]);
        EXPECT_EQ(f[8], "ccitt");
        EXPECT_EQ(f[12], expected[i][3]);
        EXPECT_EQ(f[13], expected[i][4]);
    }

    ASSERT_EQ(program("pdfimages", {"-tiff", document.string(), (dir / "img").string()}).status, 0);
    EXPECT_EQ(hashes({(dir / "img-000.tif").string(), (dir / "img-001.tif").string(),
                      (dir / "img-002.tif").string()}),
              hashes(pages));

    ASSERT_EQ(program("pdftoppm", {"-r", "20", "-mono", document.string(), (dir / "page").string()})
                  .status,
              0);
    for (const char* page : {"page-1.pbm", "page-2.pbm", "page-3.pbm"})
        EXPECT_TRUE(fs::exists(dir / page)) << page;

    const Outcome info = program("pdfinfo", {document.string()});
    EXPECT_EQ(pdfinfoField(info.out, "Title"), "Scans <&> of 2027");
    EXPECT_EQ(pdfinfoField(info.out, "Pages"), "3");
    const Outcome xmp = program("pdfinfo", {"-meta", document.string()});
    EXPECT_TRUE(contains(xmp.out, "Scans &lt;&amp;&gt; of 2027"));
}

TEST(PdfOut, TitleIsTheFirstInputsNameAndAPageWithoutResolutionIs200Dpi) {
    TempDir dir;
    writeFile(dir / "plain.pbm", pbmP4(testPicture(400, 100)));
    ASSERT_EQ(runKvb({"encode", (dir / "plain.pbm").string(), (dir / "plain.kvb").string()}).status,
              0);
    ASSERT_EQ(runKvb({"decode", (dir / "plain.kvb").string(), (dir / "plain.pdf").string()}).status,
              0);
    const Outcome info = program("pdfinfo", {(dir / "plain.pdf").string()});
    EXPECT_EQ(pdfinfoField(info.out, "Title"), "plain");
    EXPECT_EQ(pdfinfoField(info.out, "Page size"), "144 x 36 pts");  // 400 x 100 pixels at 200 dpi
    // And back without a resolution, as the KVB file was.
    ASSERT_EQ(runKvb({"encode", (dir / "plain.pdf").string(), (dir / "back.kvb").string()}).status,
              0);
    EXPECT_EQ(readFile(dir / "back.kvb"), readFile(dir / "plain.kvb"));
}

TEST(PdfOut, TheFilesColoursComeOutAsItShowsThemAndBackAsItsPixels) {
    TempDir dir;
    const Picture picture = testPicture(72, 40);
    const kvb::host::Module module{KVB_MODULE_PATH};
    const struct {
        const char* name;
        kvb::host::Palette palette;
        const char* colour;  // pdfimages -list's word for the colour space
    } cases[] = {
        {"white-on-black", {kvb::host::black, kvb::host::white}, "gray"},
        {"navy-on-cream",
         {kvb::host::Colour{0x80, 0x00, 0x00}, kvb::host::Colour{0xC0, 0xFF, 0xFF}},
         "index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvb::host::PackedImage image;
        image.header.width = picture.width;
        image.header.height = picture.height;
        image.header.xResolution = image.header.yResolution = 72;
        image.header.palette = c.palette;
        for (const Bytes& row : picture.rows) {  // colour 1 is the lighter: its bits are inverted
            const Bytes inverted = invertedRow(row, picture.width);
            image.bits.insert(image.bits.end(), inverted.begin(), inverted.end());
        }
        const fs::path kvbFile = dir / (std::string(c.name) + ".kvb");
        const fs::path pdf = dir / (std::string(c.name) + ".pdf");
        module.save(kvbFile, image);
        ASSERT_EQ(runKvb({"decode", kvbFile.string(), pdf.string()}).status, 0);
        EXPECT_EQ(hashes({pdf.string()}), hashes({kvbFile.string()}));
        EXPECT_EQ(hashes({pdf.string()})[0], sha256Of(picture.packed()));
        EXPECT_TRUE(contains(program("pdfimages", {"-list", pdf.string()}).out,
                             std::string(" ") + c.colour + " "));
        ASSERT_EQ(program("pdftoppm", {"-r", "72", "-mono", "-singlefile", pdf.string(),
                                       (dir / "shown").string()})
                      .status,
                  0);
        EXPECT_GT(agreement(readPbmP4(readFile(dir / "shown.pbm")), picture), 0.65);
    }
}

// ---- PDFs from other programs --------------------------------------------------------

TEST(PdfIn, Img2pdfTiff2pdfAndFlatePagesGiveTheTiffsPixels) {
    TempDir dir;
    const fs::path tiff = dir / "scan.tif";
    std::vector<std::string> args = {"decode",
                                     "--pages",
                                     "-o",
                                     tiff.string(),
                                     (corpus / "ccitt1.kvb").string(),
                                     (corpus / "edges.kvb").string()};
    ASSERT_EQ(runKvb(args).status, 0);
    const std::vector<std::string> expected = hashes({tiff.string()});
    ASSERT_EQ(expected.size(), 2u);

    const Outcome img2pdf =
        program("img2pdf", {"-o", (dir / "img2pdf.pdf").string(), tiff.string()});
    ASSERT_EQ(img2pdf.status, 0) << img2pdf.err;
    const Outcome tiff2pdf =
        program("tiff2pdf", {"-o", (dir / "tiff2pdf.pdf").string(), tiff.string()});
    ASSERT_EQ(tiff2pdf.status, 0) << tiff2pdf.err;
    // img2pdf keeps a 1-bit PNG's rows as Flate data with a PNG predictor.
    writePng(dir / "p1.png", readTiff(tiff).picture, PngKind::Grey1);
    ASSERT_EQ(runKvb({"decode", (corpus / "edges.kvb").string(), (dir / "p2.png").string()}).status,
              0);
    const Outcome flate = program(
        "img2pdf",
        {"-o", (dir / "flate.pdf").string(), (dir / "p1.png").string(), (dir / "p2.png").string()});
    ASSERT_EQ(flate.status, 0) << flate.err;
    EXPECT_TRUE(
        contains(program("pdfimages", {"-list", (dir / "flate.pdf").string()}).out, "image"));

    for (const char* name : {"img2pdf.pdf", "tiff2pdf.pdf", "flate.pdf"}) {
        EXPECT_EQ(hashes({(dir / name).string()}), expected) << name;
    }
    const Outcome info = runKvb({"info", (dir / "flate.pdf").string()});
    EXPECT_TRUE(
        contains(info.out,
                 "page 1: 622.1 x 872.8 pt, one 1-bit image, 1728 x 2376 pixels at 200 x 196 dpi"));
    const Outcome g4 = runKvb({"info", (dir / "img2pdf.pdf").string()});
    EXPECT_TRUE(contains(
        g4.out, "page 2: 15.6 x 72.0 pt, one CCITT G4 image, 65 x 300 pixels at 300 x 300 dpi"));
}

// ---- Hand-made images: each coding and colour rule against poppler's rendering ------

TEST(PdfIn, EveryCcittVariantFlateMasksAndDecodeArraysReadAsPopplerShowsThem) {
    const Picture picture = testPicture(72, 40);  // drawn at 72 x 40 pt: 72 dpi
    const std::string size = "/Width 72 /Height 40 ";
    const std::string g4 = ccittData(picture, COMPRESSION_CCITTFAX4, 0);
    Bytes packed = picture.packed();
    const struct {
        const char* name;
        std::string dict;
        std::string data;
        bool showsInverted;
        bool monoShowsIt = true;  // pdftoppm -mono dithers colours of near luminance
    } cases[] = {
        {"G4",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K "
         "-1 /Columns 72 /Rows 40 >>",
         g4, false},
        {"G4 BlackIs1",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K "
         "-1 /Columns 72 /BlackIs1 true >>",
         g4, true},
        {"G4 BlackIs1 Decode [1 0]",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Filter /CCITTFaxDecode "
         "/DecodeParms << /K -1 /Columns 72 /BlackIs1 true >>",
         g4, false},
        {"G3 1-D with EOL",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K 0 "
         "/Columns 72 /EndOfLine true >>",
         ccittData(picture, COMPRESSION_CCITTFAX3, 0), false},
        {"G3 1-D aligned EOL",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K 0 "
         "/Columns 72 /EndOfLine true /EncodedByteAlign true >>",
         ccittData(picture, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS), false},
        {"G3 2-D",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K 4 "
         "/Columns 72 /EndOfLine true >>",
         ccittData(picture, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING), false},
        {"G3 1-D aligned, no EOL",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K 0 "
         "/Columns 72 /EncodedByteAlign true >>",
         ccittData(picture, COMPRESSION_CCITTRLE, 0), false},
        {"G3 1-D, no EOL, not aligned",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K "
         "0 /Columns 72 >>",
         ccittData(picture, COMPRESSION_CCITTRLE, 0, FAXMODE_NORTC | FAXMODE_NOEOL), false},
        {"Flate gray", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode",
         deflated(packed), true},
        {"Flate gray Decode [1 0]",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Filter /FlateDecode",
         deflated(packed), false},
        {"image mask", "/ImageMask true /Filter /FlateDecode", deflated(packed), true},
        {"image mask Decode [1 0]", "/ImageMask true /Decode [1 0] /Filter /FlateDecode",
         deflated(packed), false},
        {"indexed, entry 1 black",
         "/ColorSpace [/Indexed /DeviceRGB 1 <FFFFFF000000>] /BitsPerComponent 1 /Filter "
         "/FlateDecode",
         deflated(packed), false},
        {"indexed, entry 1 white",
         "/ColorSpace [/Indexed /DeviceRGB 1 <102030F0F0E0>] /BitsPerComponent 1 /Filter "
         "/FlateDecode",
         deflated(packed), true},
        // Orange and azure: which is the darker turns on red and blue being read the right way.
        {"indexed, entry 1 azure",
         "/ColorSpace [/Indexed /DeviceRGB 1 <FF80000080FF>] /BitsPerComponent 1 /Filter "
         "/FlateDecode",
         deflated(packed), false, false},
        {"uncompressed", "/ColorSpace /DeviceGray /BitsPerComponent 1",
         std::string(packed.begin(), packed.end()), true},
    };
    const std::string expected = sha256Of(picture.packed());
    const std::string expectedInverted = sha256Of(inverted(picture).packed());
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path pdf = dir / "page.pdf";
        writeFile(pdf,
                  pdfOfPages({"q 72 0 0 40 0 0 cm /Im0 Do Q\n"},
                             "<< /Type /XObject /Subtype /Image " + size + c.dict + " >>", c.data));
        const Outcome run = runKvb({"hash", pdf.string()});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(hashesOf(run.out)[0], c.showsInverted ? expectedInverted : expected) << c.name;
        const Outcome encode = runKvb({"encode", pdf.string(), (dir / "page.kvb").string()});
        ASSERT_EQ(encode.status, 0) << c.name << ": " << encode.err;
        const Outcome info = runKvb({"info", (dir / "page.kvb").string()});
        EXPECT_TRUE(contains(info.out, "72 x 40 pixels")) << c.name;
        EXPECT_TRUE(contains(info.out, "72 x 72 dpi")) << c.name;
        // poppler, drawing the page at the image's own resolution, shows the
        // same colours: its resampling moves some edges by a pixel (this
        // picture of thin strokes agrees on 75 to 85% of its pixels), an
        // inversion would turn nearly every pixel (under 25%).
        if (!c.monoShowsIt) continue;
        ASSERT_EQ(
            program("pdftoppm", {"-r", "72", "-mono", "-x", "0", "-y", "752", "-W", "72", "-H",
                                 "40", "-singlefile", pdf.string(), (dir / "shown").string()})
                .status,
            0);
        ASSERT_EQ(
            runKvb({"decode", (dir / "page.kvb").string(), (dir / "read.pbm").string()}).status, 0);
        EXPECT_GT(agreement(readPbmP4(readFile(dir / "shown.pbm")),
                            readPbmP4(readFile(dir / "read.pbm"))),
                  0.65)
            << c.name;
    }
}

// The picture as a page shows it when it holds the stored picture in a TIFF
// orientation (1 upright, 2 to 4 mirrored or upside down, 5 to 8 turned).
Picture shown(const Picture& p, int orientation) {
    const uint32_t w = p.width, h = p.height;
    const bool turned = orientation >= 5;
    return makePicture(turned ? h : w, turned ? w : h, [&](uint32_t x, uint32_t y) {
        switch (orientation) {
            case 2: return p.black(w - 1 - x, y);
            case 3: return p.black(w - 1 - x, h - 1 - y);
            case 4: return p.black(x, h - 1 - y);
            case 5: return p.black(y, x);
            case 6: return p.black(y, h - 1 - x);
            case 7: return p.black(w - 1 - y, h - 1 - x);
            case 8: return p.black(w - 1 - y, x);
            default: return p.black(x, y);
        }
    });
}

TEST(PdfIn, TurnedAndMirroredImagesReadAsThePageShowsThem) {
    const Picture picture = testPicture(72, 40);
    const std::string g4 = ccittData(picture, COMPRESSION_CCITTFAX4, 0);
    const std::string image =
        "<< /Type /XObject /Subtype /Image /Width 72 /Height 40 /ColorSpace /DeviceGray "
        "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 72 >> >>";
    const std::string wide = "/MediaBox [0 0 72 40]", tall = "/MediaBox [0 0 40 72]";
    const struct {
        const char* ctm;
        std::string page;
        int orientation;
    } cases[] = {
        {"-72 0 0 40 72 0", wide, 2},
        {"-72 0 0 -40 72 40", wide, 3},
        {"72 0 0 -40 0 40", wide, 4},
        {"0 -72 -40 0 40 72", tall, 5},
        {"0 -72 40 0 0 72", tall, 6},
        {"0 72 40 0 0 0", tall, 7},
        {"0 72 -40 0 40 0", tall, 8},
        {"72 0 0 40 0 0", wide + " /Rotate 90", 6},
        {"72 0 0 40 0 0", wide + " /Rotate -90", 8},
        {"0 -72 40 0 0 72", tall + " /Rotate 180", 8},
        {"0 -72 40 0 0 72", tall + " /Rotate 270", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ctm) + " " + c.page);
        TempDir dir;
        const fs::path pdf = dir / "page.pdf";
        writeFile(pdf, pdfOfPages({"q " + std::string(c.ctm) + " cm /Im0 Do Q\n"}, image, g4, "",
                                  c.page));
        const Picture expected = shown(picture, c.orientation);
        const Outcome encode = runKvb({"encode", pdf.string(), (dir / "page.kvb").string()});
        ASSERT_EQ(encode.status, 0) << encode.err;
        ASSERT_EQ(
            runKvb({"decode", (dir / "page.kvb").string(), (dir / "read.pbm").string()}).status, 0);
        const Picture read = readPbmP4(readFile(dir / "read.pbm"));
        EXPECT_EQ(read.width, expected.width);
        EXPECT_EQ(sha256Of(read.packed()), sha256Of(expected.packed()));
        EXPECT_TRUE(contains(runKvb({"info", (dir / "page.kvb").string()}).out, "72 x 72 dpi"));
        // poppler shows the page so too (give or take its resampling).
        ASSERT_EQ(program("pdftoppm", {"-r", "72", "-mono", "-singlefile", pdf.string(),
                                       (dir / "shown").string()})
                      .status,
                  0);
        EXPECT_GT(agreement(readPbmP4(readFile(dir / "shown.pbm")), read), 0.65);
    }
}

// ---- Refusals ----------------------------------------------------------------------------

TEST(PdfIn, PagesThatAreNotOneBilevelImageAreRefusedByNumberOrRendered) {
    TempDir dir;
    const std::string g4 = ccittData(testPicture(72, 40), COMPRESSION_CCITTFAX4, 0);
    const std::string image =
        "<< /Type /XObject /Subtype /Image /Width 72 /Height 40 /ColorSpace /DeviceGray "
        "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 72 >> >>";
    const std::string font =
        "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> ";
    const fs::path pdf = dir / "mixed.pdf";
    writeFile(
        pdf,
        pdfOfPages({drawImage, "0 0 m 300 400 l 10 w S\n", "BT /F1 24 Tf 72 700 Td (Hello) Tj ET\n",
                    drawImage + "3 Tr BT /F1 24 Tf 72 700 Td (ocr) Tj ET\n", drawImage + drawImage,
                    "q 72 0 0 40 0 0 cm BI /W 8 /H 1 /BPC 1 /CS /G ID \xF0 EI Q\n"},
                   image, g4, font));
    const Outcome info = runKvb({"info", pdf.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "page 1: 612.0 x 792.0 pt, one CCITT G4 image"));
    EXPECT_TRUE(contains(info.out, "page 2: 612.0 x 792.0 pt, vector drawing (not read exactly"));
    EXPECT_TRUE(contains(info.out, "page 3: 612.0 x 792.0 pt, text (not read exactly"));
    EXPECT_TRUE(
        contains(info.out, "page 4: 612.0 x 792.0 pt, one CCITT G4 image (with invisible text)"));
    EXPECT_TRUE(contains(info.out, "page 5: 612.0 x 792.0 pt, 2 images (not read exactly"));
    EXPECT_TRUE(contains(info.out, "page 6: 612.0 x 792.0 pt, an inline image (not read exactly"));
    const Outcome json = runKvb({"info", "--json", pdf.string()});
    EXPECT_TRUE(contains(json.out,
                         "{\"page\": 2, \"pageWidth\": 612.000, \"pageHeight\": "
                         "792.000, \"bilevel\": false, \"holds\": \"vector drawing\"}"));
    EXPECT_TRUE(contains(json.out,
                         "\"bilevel\": true, \"holds\": \"one CCITT G4 image\", "
                         "\"width\": 72, \"height\": 40, \"xResolution\": 8, "
                         "\"yResolution\": 4"));

    const Outcome refused = runKvb({"encode", "-o", (dir / "out").string(), pdf.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(
        refused.err,
        "mixed.pdf, page 2: it holds vector drawing, not one bi-level image; --render DPI"));
    const Outcome page3 =
        runKvb({"encode", "--page", "3", pdf.string(), (dir / "p3.kvb").string()});
    EXPECT_EQ(page3.status, 1);
    EXPECT_TRUE(contains(page3.err, "page 3: it holds text"));
    EXPECT_FALSE(fs::exists(dir / "p3.kvb"));

    const Outcome rendered =
        runKvb({"encode", "--render", "300", "-o", (dir / "all").string(), pdf.string()});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_TRUE(contains(rendered.err,
                         "mixed.pdf, page 2: it holds vector drawing; rendered at "
                         "300 dpi and thresholded (lossy)"));
    EXPECT_FALSE(contains(rendered.err, "page 1:"));  // read exactly
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"all", "mixed.pdf", "out"}));
    const Outcome drawn = runKvb({"info", (dir / "all" / "mixed-2.kvb").string()});
    EXPECT_TRUE(contains(drawn.out, "2550 x 3300 pixels"));
    EXPECT_TRUE(contains(drawn.out, "300 x 300 dpi"));
    // The bi-level pages stay exact, drawn at their own resolution.
    EXPECT_TRUE(
        contains(runKvb({"info", (dir / "all" / "mixed-1.kvb").string()}).out, "72 x 40 pixels"));
    EXPECT_EQ(hashes({(dir / "all" / "mixed-4.kvb").string()})[0],
              sha256Of(testPicture(72, 40).packed()));
}

TEST(PdfIn, Jbig2IsNamedAndBadFilesGiveAClearErrorAndNoOutput) {
    TempDir dir;
    const std::string g4 = ccittData(testPicture(72, 40), COMPRESSION_CCITTFAX4, 0);
    writeFile(dir / "jbig2.pdf",
              pdfOfPages({drawImage},
                         "<< /Type /XObject /Subtype /Image /Width 72 /Height 40 "
                         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter "
                         "/JBIG2Decode >>",
                         "not really JBIG2"));
    writeFile(dir / "huge.pdf",
              pdfOfPages({drawImage},
                         "<< /Type /XObject /Subtype /Image /Width 1048576 /Height "
                         "1048576 /ColorSpace /DeviceGray /BitsPerComponent 1 "
                         "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns "
                         "1048576 >> >>",
                         g4));
    const fs::path good = dir / "good.pdf";
    ASSERT_EQ(runKvb({"decode", "--pages", "-o", good.string(), (corpus / "ccitt1.kvb").string(),
                      (corpus / "ccitt5.kvb").string()})
                  .status,
              0);
    Bytes cut = readFile(good);
    cut.resize(cut.size() * 2 / 3);
    writeFile(dir / "cut.pdf", cut);
    ASSERT_EQ(program("qpdf", {"--encrypt", "user", "owner", "256", "--", good.string(),
                               (dir / "encrypted.pdf").string()})
                  .status,
              0);
    ASSERT_EQ(program("qpdf", {"--encrypt", "", "owner", "256", "--", good.string(),
                               (dir / "restricted.pdf").string()})
                  .status,
              0);
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"jbig2.pdf",
         "jbig2.pdf, page 1: it holds a JBIG2-coded image, which kvb does not decode; JBIG2 is not "
         "read"},
        {"huge.pdf", "huge.pdf, page 1: the image is 1048576 x 1048576"},
        {"cut.pdf", "cut.pdf: cannot read the PDF file, which is cut or damaged"},
        {"encrypted.pdf", "encrypted.pdf: the PDF file is encrypted"},
        {"restricted.pdf", "restricted.pdf: the PDF file is encrypted"},
    };
    for (const auto& c : cases) {
        const fs::path in = dir / c.file;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"encode", in.string(), (dir / "out.kvb").string()},
              std::vector<std::string>{"encode", "-o", (dir / "out").string(), in.string()},
              std::vector<std::string>{"hash", in.string()}}) {
            const Outcome run = runKvb(args);
            EXPECT_EQ(run.status, 1) << c.file << " " << args[0];
            EXPECT_TRUE(contains(run.err, c.message)) << c.file;
        }
        EXPECT_FALSE(fs::exists(dir / "out.kvb")) << c.file;
        EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out")) << c.file;
    }
    EXPECT_TRUE(contains(runKvb({"hash", (dir / "huge.pdf").string()}).err, "--max-pixels"));

    // A page whose content stream is damaged: info describes the others and fails.
    const std::string image =
        "<< /Type /XObject /Subtype /Image /Width 72 /Height 40 /ColorSpace /DeviceGray "
        "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 72 >> >>";
    Bytes bytes = pdfOfPages({drawImage, drawImage}, image, g4);
    std::string text(bytes.begin(), bytes.end());
    const size_t second = text.find("/Length", text.find("/Length") + 1);
    text.replace(second, 10, "/Length 99");  // as long as its own: the offsets stay
    writeFile(dir / "page2.pdf", Bytes(text.begin(), text.end()));
    const Outcome info = runKvb({"info", (dir / "page2.pdf").string()});
    EXPECT_EQ(info.status, 1);
    EXPECT_TRUE(contains(info.out, "page 1: 612.0 x 792.0 pt, one CCITT G4 image"));
    EXPECT_TRUE(contains(info.out, "page 2: 0.0 x 0.0 pt, damaged: "));
    EXPECT_TRUE(contains(info.err, "page2.pdf: 1 of 2 pages are damaged"));
}

// CCITT data that ends early: libtiff only warns and goes on with white rows,
// and the page is refused as a TIFF page would be; the pages after it are
// still written, and the run fails naming it.
TEST(PdfIn, CcittDataThatEndsEarlyFailsItsPageAndTheOthersAreWritten) {
    TempDir dir;
    const Picture picture = testPicture(72, 40);
    const std::string g4 = ccittData(picture, COMPRESSION_CCITTFAX4, 0);
    const std::string image =
        "<< /Type /XObject /Subtype /Image /Width 72 /Height 40 /ColorSpace /DeviceGray "
        "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 72 >> >>";
    std::vector<PdfObject> objects = {
        {"<< /Type /Catalog /Pages 2 0 R >>", "", false},
        {"<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R] /Count 3 >>", "", false}};
    const std::string data[] = {g4, g4.substr(0, g4.size() / 2), g4};
    for (int page = 0; page < 3; ++page) {
        objects.push_back(
            {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
             "/XObject << /Im0 " +
                 std::to_string(9 + page) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * page) +
                 " 0 R >>",
             "", false});
        objects.push_back({"<< >>", drawImage, true});
    }
    for (const std::string& strip : data) objects.push_back({image, strip, true});
    writeFile(dir / "scan.pdf", pdfFile(objects));

    const Outcome run =
        runKvb({"encode", "-o", (dir / "out").string(), (dir / "scan.pdf").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "scan.pdf, page 2: its CCITT data is damaged or cut")) << run.err;
    EXPECT_TRUE(contains(run.err, "2 of 3 pages written; page 2 failed")) << run.err;
    EXPECT_EQ(
        hashes({(dir / "out" / "scan-1.kvb").string(), (dir / "out" / "scan-3.kvb").string()}),
        (std::vector<std::string>{sha256Of(picture.packed()), sha256Of(picture.packed())}));
    EXPECT_FALSE(fs::exists(dir / "out" / "scan-2.kvb"));
}

// Hostile bytes: damaged copies of a PDF of CCITT, Flate and indexed pages
// end in a clean success or failure (exit status 0 or 1), never a crash; in
// the sanitizer build, never a fault of memory either.
TEST(PdfIn, DamagedCopiesNeverCrashTheReader) {
    TempDir dir;
    const Picture picture = testPicture(72, 40);
    const Bytes packed = picture.packed();
    std::vector<PdfObject> objects = {
        {"<< /Type /Catalog /Pages 2 0 R >>", "", false},
        {"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>", "", false},
        {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 40] /Resources << /XObject << /Im0 7 0 "
         "R >> >> /Contents 4 0 R >>",
         "", false},
        {"<< >>", "q 72 0 0 40 0 0 cm /Im0 Do Q", true},
        {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 40 72] /Rotate 90 /Resources << /XObject "
         "<< /Im0 8 0 R >> >> /Contents 6 0 R >>",
         "", false},
        {"<< >>", "q 72 0 0 40 0 0 cm /Im0 Do Q", true},
        {"<< /Type /XObject /Subtype /Image /Width 72 /Height 40 /ColorSpace /DeviceGray "
         "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 72 >> >>",
         ccittData(picture, COMPRESSION_CCITTFAX4, 0), true},
        {"<< /Type /XObject /Subtype /Image /Width 72 /Height 40 /ColorSpace [/Indexed "
         "/DeviceRGB 1 <FFFFFF000000>] /BitsPerComponent 1 /Filter /FlateDecode >>",
         deflated(packed), true},
    };
    const Bytes good = pdfFile(objects);
    writeFile(dir / "good.pdf", good);
    ASSERT_EQ(runKvb({"hash", (dir / "good.pdf").string()}).status, 0);
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < 120; ++i) {
        Bytes bad = good;
        if (i % 4 == 3) {
            bad.resize(16 + next() % (bad.size() - 16));
        } else {
            for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips)
                bad[8 + next() % (bad.size() - 8)] = static_cast<uint8_t>(next());
        }
        const fs::path path = dir / "bad.pdf";
        writeFile(path, bad);
        for (const char* command : {"hash", "info"}) {
            const Outcome run = runKvb({command, path.string()});
            EXPECT_TRUE(run.status == 0 || run.status == 1)
                << "mutation " << i << ", " << command << ": status " << run.status << "\n"
                << run.err;
        }
    }
}

}  // namespace

// A file refused as damaged gives its descriptor back: a run over more bad
// files than the process may hold open still reads the good one after them.
TEST(PdfIn, DamagedFilesLeaveNoDescriptorOpen) {
    TempDir dir;
    std::vector<std::string> args = {
        "-c", "ulimit -n 32 && exec \"$@\"", "sh", KVB_TOOL_PATH, "encode", "-j", "1",
        "-o", (dir / "out").string()};
    const Bytes damaged = {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x', '\n'};
    for (int i = 0; i < 40; ++i) {
        const fs::path bad = dir / ("bad-" + std::to_string(i) + ".pdf");
        writeFile(bad, damaged);
        args.push_back(bad.string());
    }
    const fs::path good = dir / "good.pdf";
    ASSERT_EQ(runKvb({"decode", (corpus / "ccitt1.kvb").string(), good.string()}).status, 0);
    args.push_back(good.string());
    const Outcome run = program("sh", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "bad-39.pdf: cannot read the PDF file, which is cut or damaged"));
    EXPECT_FALSE(contains(run.err, "good.pdf")) << run.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}
