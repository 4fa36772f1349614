// SPDX-License-Identifier: Apache-2.0
// PDF out: a page a begin(), each a Group 4 image coded by libtiff into one
// scratch TIFF (a directory and one strip a page), its strip's bytes later
// handed to qpdf by a stream data provider while the document is written.
//
// The bits go to the coder as the KVB file holds them; /BlackIs1 and the
// colour space say what they show: DeviceGray when the two colours are white
// and black (either way round), else an Indexed space of the file's two
// colours. Each page's piece dictionary keeps the KVB header values that the
// drawing does not say (a resolution of 0, the row-order code), so that a
// page read back from this PDF makes the same KVB file.
#include <kvb/pdf.h>

#include "libtiff_group4.h"
#include "libtiff_messages.h"

#include <kvb/scratch.h>

#include <tiffio.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace kvb::images {

namespace {

using host::Error;

constexpr double pointsPerInch = 72;
// Coded data gathers in a buffer of 1 MiB before libtiff writes it to the scratch file.
constexpr tmsize_t writeBufferSize = tmsize_t{1} << 20;
// The most that pipeStrip() holds in memory at once, however long the strip is.
constexpr size_t copyChunk = size_t{1} << 20;

std::string reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A page coded and waiting for the document: where its strip lies.
struct CodedPage {
    // The header is kept from begin(); offset and bytes stay 0 until endPage() fills them in.
    host::ImageHeader header;
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

// The time of the document: now, or $SOURCE_DATE_EPOCH for a reproducible file.
std::time_t documentTime() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        const long long value = std::strtoll(epoch, &end, 10);
        // The whole value must be a number of 0 or more: an empty value, trailing letters or a
        // minus sign fall back to the clock.
        if (end != epoch && *end == '\0' && value >= 0) return static_cast<std::time_t>(value);
    }
    return std::time(nullptr);
}

// t in UTC as format says (strftime's).
std::string utcTime(std::time_t t, const char* format) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    // The longer of the two formats in use takes 20 characters and the closing NUL for a
    // four-digit year.
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::string pdfDate(std::time_t t) {
    return utcTime(t, "D:%Y%m%d%H%M%SZ");
}

std::string xmpDate(std::time_t t) {
    return utcTime(t, "%Y-%m-%dT%H:%M:%SZ");
}

// Works byte by byte, so "A<B" becomes "A&lt;B". The cast to unsigned char below matters: where
// char is signed, the bytes of a UTF-8 sequence would be negative, compare below 0x20 and be
// dropped.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // Control characters other than tab, newline and return are not XML.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                    out += c;
        }
    }
    return out;
}

// Repeats the title, creator, producer and time that writeDocument() puts into /Info; both are
// made from the same values so that the two agree.
std::string xmpPacket(const PdfWriteOptions& options, const std::string& producer, std::time_t t) {
    const std::string date = xmpDate(t);
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\"\n"
           "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
           "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
           "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
           "   <dc:format>application/pdf</dc:format>\n"
           "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
           xmlEscaped(options.title) +
           "</rdf:li></rdf:Alt></dc:title>\n"
           "   <xmp:CreatorTool>" +
           xmlEscaped(options.creator) + "</xmp:CreatorTool>\n   <xmp:CreateDate>" + date +
           "</xmp:CreateDate>\n   <xmp:ModifyDate>" + date +
           "</xmp:ModifyDate>\n   <xmp:MetadataDate>" + date +
           "</xmp:MetadataDate>\n   <pdf:Producer>" + xmlEscaped(producer) +
           "</pdf:Producer>\n"
           "  </rdf:Description>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

// At most 6 decimals, trailing zeros trimmed: 595.2 stays "595.2". PDF numbers have no exponent
// form, so the value must be written out in plain decimals.
std::string number(double value) {
    return QUtil::double_to_string(value, 6, true);
}

// Exact matches only: a white of 254, 255, 255 is a colour like any other and leads to the Indexed
// space in colourSpace().
bool isWhite(host::Colour c) {
    return c.red == 255 && c.green == 255 && c.blue == 255;
}
bool isBlack(host::Colour c) {
    return c.red == 0 && c.green == 0 && c.blue == 0;
}

// Calls come in the order begin(), one writeRow() for each row of the page, then the next begin()
// or finish(). Until finish() the pages go to the scratch file alone; the PDF is written to out_
// in one go at the end. finish() closes the coder, so no page can follow it.
class PdfWriter final : public ImageWriter {
public:
    PdfWriter(std::FILE* out, std::string name, PdfWriteOptions options)
        : out_(out), name_(std::move(name)), options_(std::move(options)) {
        // Without a title, the file name serves without its directory and extension:
        // "out/plan.pdf" gives "plan". setText() may still replace it.
        if (options_.title.empty()) options_.title = std::filesystem::path(name_).stem().string();
        scratch_ = openScratchFile("the pages of " + name_);
        // TIFFClose() closes the descriptor it was given. libtiff gets a duplicate so that
        // scratch_ stays open for pipeStrip() after the coder is closed.
        const int forTiff = ::dup(scratch_);
        if (forTiff < 0) fail("cannot start the page coder: " + reason(errno));
        TIFFOpenOptions* openWith = libtiffOptions(messages_);
        tiff_ = TIFFFdOpenExt(forTiff, name_.c_str(), "w", openWith);
        if (openWith) TIFFOpenOptionsFree(openWith);
        // When the open fails, libtiff has not taken over the duplicate, so it is closed here.
        if (!tiff_) {
            ::close(forTiff);
            fail("cannot start the page coder");
        }
    }
    ~PdfWriter() override {
        // Null once writeDocument() has closed the coder, which keeps it from being closed twice.
        if (tiff_) TIFFClose(tiff_);
        ::close(scratch_);
    }
    // The object owns a TIFF handle and a descriptor; a copy would close both a second time.
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    // A PDF has one title for the document: the first page's DocumentName
    // with titleFromText; every other field is not kept.
    std::vector<std::string> setText(const PageText& text) override {
        std::vector<std::string> notKept;
        for (const auto& [field, value] : text) {
            // pages_ is empty only before the first begin(), so the first page's text has to
            // arrive before that call. An empty DocumentName leaves the title alone and is
            // reported as not kept.
            if (field == "DocumentName" && options_.titleFromText && pages_.empty() &&
                !value.empty()) {
                options_.title = value;
            } else {
                notKept.push_back(field);
            }
        }
        return notKept;
    }

    void begin(const ImageHeader& header) override {
        if (header.width == 0 || header.height == 0) {
            throw Error(name_ + ": a PDF page cannot hold an image of " +
                        std::to_string(header.width) + " x " + std::to_string(header.height) +
                        " pixels");
        }
        // The previous page ends before its directory is written, because endPage() reads the
        // strip's place from the directory still current.
        if (pageOpen_) endPage();
        // Ends the previous page's directory and starts a new one. The first page needs no call,
        // as opening the file for writing already gave it a directory. The new page is not in
        // pages_ yet, so the message names the previous one.
        if (!pages_.empty() && !TIFFWriteDirectory(tiff_))
            fail("cannot code page " + std::to_string(pages_.size()));
        pages_.push_back({header, 0, 0});
        pageOpen_ = true;
        rowIndex_ = 0;
        row_.assign(host::bytesPerRow(header.width), 0);
        // One strip: a PDF image is one Group 4 stream.
        setGroup4PageFields(tiff_, header.width, header.height, header.height);
        // A null buffer makes libtiff allocate one of this size itself.
        if (!TIFFWriteBufferSetup(tiff_, nullptr, writeBufferSize))
            fail("out of memory for the page coder");
    }

    // The row is copied because clearPadding() changes it and the caller's data is const. row_ has
    // the length begin() set from the width, so packed must not be longer than that.
    void writeRow(std::span<const uint8_t> packed) override {
        std::copy(packed.begin(), packed.end(), row_.begin());
        clearPadding(row_, pages_.back().header.width);
        // A message kept by the handler counts as a failure even if the call itself reports
        // success.
        if (TIFFWriteScanline(tiff_, row_.data(), rowIndex_, 0) < 0 || !messages_.first.empty())
            fail("cannot code row " + std::to_string(rowIndex_) + " of page " +
                 std::to_string(pages_.size()));
        ++rowIndex_;
    }

    void finish() override {
        if (pageOpen_) endPage();
        if (pages_.empty()) throw Error(name_ + ": a PDF file needs a page");
        try {
            writeDocument();
        } catch (const Error&) {
            // Errors raised by this class already carry the file name and pass unchanged; other
            // exceptions, such as qpdf's, get the name below.
            throw;
        } catch (const std::exception& error) {
            throw Error(name_ + ": cannot write the PDF file: " + error.what());
        }
    }

private:
    // libtiff's first message is preferred as the more exact reason; the fallback is used when
    // there is none. A system error number, if one was kept, is added in brackets.
    [[noreturn]] void fail(const std::string& fallback) const {
        std::string why = messages_.first.empty() ? fallback : messages_.first;
        if (messages_.error != 0) why += " (" + reason(messages_.error) + ")";
        throw Error(name_ + ": cannot write the PDF file: " + why);
    }

    // The page's Group 4 stream is complete: where its one strip lies.
    void endPage() {
        pageOpen_ = false;
        CodedPage& page = pages_.back();
        // The image's /Height and /Rows come from the header, so the number of rows coded must
        // equal it.
        if (rowIndex_ != page.header.height)
            fail("page " + std::to_string(pages_.size()) + " is not complete");
        // Pushes out the end of the coded data still in libtiff's buffer; without it the strip's
        // byte count read below would fall short.
        if (!TIFFFlushData(tiff_) || !messages_.first.empty())
            fail("cannot code page " + std::to_string(pages_.size()));
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        if (!TIFFGetField(tiff_, TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tiff_, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
            fail("cannot find the coded data of page " + std::to_string(pages_.size()));
        // The arrays belong to libtiff and to the current directory, so the values are copied out
        // now. Index 0 is enough, as the page has one strip.
        page.offset = offsets[0];
        page.bytes = counts[0];
    }

    // The strip's bytes, read back from the scratch file in chunks.
    void pipeStrip(const CodedPage& page, Pipeline* pipeline) const {
        // A strip of 2.5 MiB is read as 1, 1 and 0.5 MiB; a shorter strip gets a buffer of just
        // its own size.
        std::vector<unsigned char> chunk(
            static_cast<size_t>(std::min<uint64_t>(copyChunk, page.bytes)));
        uint64_t done = 0;
        while (done < page.bytes) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(chunk.size(), page.bytes - done));
            // pread() takes its own offset, so the file position shared with libtiff's duplicate
            // descriptor does not matter.
            const ssize_t got =
                ::pread(scratch_, chunk.data(), want, static_cast<off_t>(page.offset + done));
            if (got < 0 && errno == EINTR) continue;
            // A result of 0 means the file ended inside the strip; errno is not set then, so EIO
            // stands in for it. A short read is no error: done grows by what came, and the loop
            // asks for the rest.
            if (got <= 0)
                throw Error(name_ +
                            ": cannot read back a coded page: " + reason(got < 0 ? errno : EIO));
            pipeline->write(chunk.data(), static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
        }
        // qpdf needs this call to know that the stream's data is complete, even when there were no
        // bytes.
        pipeline->finish();
    }

    // Returns the colour space and sets blackIs1 to match; the two are valid only together.
    QPDFObjectHandle colourSpace(const host::ImageHeader& header, bool& blackIs1) const {
        const host::Colour zero = header.palette[0], one = header.palette[1];
        // DeviceGray shows 0 as black. For white and black, the bit 1 is black, so black runs must
        // decode to 0 and BlackIs1 is false. For black and white, the bit 1 is white, so they must
        // decode to 1 and BlackIs1 is true.
        if ((isWhite(zero) && isBlack(one)) || (isBlack(zero) && isWhite(one))) {
            // A black run is the bit 1; with colour 1 white, the sample 1 is white.
            blackIs1 = isWhite(one);
            return QPDFObjectHandle::newName("/DeviceGray");
        }
        blackIs1 = true;  // the samples are the file's bits, indices into its two colours
        // Three bytes for index 0, then three for index 1: white and red give FF FF FF FF 00 00.
        // The 1 in the array below is the highest index.
        const std::string table = {static_cast<char>(zero.red),  static_cast<char>(zero.green),
                                   static_cast<char>(zero.blue), static_cast<char>(one.red),
                                   static_cast<char>(one.green), static_cast<char>(one.blue)};
        return QPDFObjectHandle::newArray(
            {QPDFObjectHandle::newName("/Indexed"), QPDFObjectHandle::newName("/DeviceRGB"),
             QPDFObjectHandle::newInteger(1), QPDFObjectHandle::newString(table)});
    }

    QPDFObjectHandle imageOf(QPDF& pdf, const CodedPage& page) const {
        const host::ImageHeader& h = page.header;
        bool blackIs1 = false;
        QPDFObjectHandle space = colourSpace(h, blackIs1);
        QPDFObjectHandle image = pdf.newStream();
        QPDFObjectHandle dict = image.getDict();
        dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        dict.replaceKey("/Width", QPDFObjectHandle::newInteger(h.width));
        dict.replaceKey("/Height", QPDFObjectHandle::newInteger(h.height));
        dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
        dict.replaceKey("/ColorSpace", space);
        QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
        // A negative K means pure two-dimensional coding, which is Group 4. Columns has to be
        // given because the filter otherwise assumes 1728.
        parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
        parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(h.width));
        parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(h.height));
        parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(blackIs1));
        // The data is already coded, so the filter is only declared. The callback runs later,
        // during QPDFWriter::write(), and holds a reference into pages_: the vector must not grow
        // or go away before the writing is done.
        image.replaceStreamData([this, &page](Pipeline* p) { pipeStrip(page, p); },
                                QPDFObjectHandle::newName("/CCITTFaxDecode"), parms);
        return image;
    }

    QPDFObjectHandle pageOf(QPDF& pdf, const CodedPage& page, const std::string& date) const {
        const host::ImageHeader& h = page.header;
        // A resolution of 0 gives the page no size, so the default stands in for the drawing only;
        // /XResolution and /YResolution below keep the 0.
        const uint32_t xdpi = h.xResolution ? h.xResolution : pdfDefaultDpi;
        const uint32_t ydpi = h.yResolution ? h.yResolution : pdfDefaultDpi;
        // 2480 pixels at 300 dpi make 2480 * 72 / 300 = 595.2 points.
        const std::string width = number(h.width * pointsPerInch / xdpi);
        const std::string height = number(h.height * pointsPerInch / ydpi);
        // An image is drawn into the unit square; the matrix stretches that to the page's width
        // and height. The MediaBox uses the same two strings, so image and page match exactly.
        QPDFObjectHandle contents =
            pdf.newStream("q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n");
        QPDFObjectHandle resources =
            QPDFObjectHandle::parse("<< /ProcSet [/PDF /ImageB /ImageI] >>");
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Im0", imageOf(pdf, page));
        resources.replaceKey("/XObject", xobjects);
        QPDFObjectHandle fields = QPDFObjectHandle::newDictionary();
        fields.replaceKey("/XResolution", QPDFObjectHandle::newInteger(h.xResolution));
        fields.replaceKey("/YResolution", QPDFObjectHandle::newInteger(h.yResolution));
        // Just two codes are written: 1 stays 1, and every other value becomes 4.
        fields.replaceKey("/RowOrder", QPDFObjectHandle::newInteger(h.rowOrder == 1 ? 1 : 4));
        QPDFObjectHandle data = QPDFObjectHandle::newDictionary();
        // PDF requires /LastModified in a piece's data dictionary, and on a page that has
        // /PieceInfo, so the same date goes into both.
        data.replaceKey("/LastModified", QPDFObjectHandle::newString(date));
        data.replaceKey("/Private", fields);
        QPDFObjectHandle piece = QPDFObjectHandle::newDictionary();
        piece.replaceKey("/KVB", data);

        QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
        dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        dict.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 " + width + " " + height + "]"));
        dict.replaceKey("/Resources", resources);
        dict.replaceKey("/Contents", contents);
        dict.replaceKey("/LastModified", QPDFObjectHandle::newString(date));
        dict.replaceKey("/PieceInfo", piece);
        return pdf.makeIndirectObject(dict);
    }

    // Builds the document in memory, with the page images still in the scratch file, and then
    // writes it to out_.
    void writeDocument() {
        TIFFClose(tiff_);  // its buffers are flushed; the scratch file stays open
        tiff_ = nullptr;
        // The clock is read once, so every date in the file is the same.
        const std::time_t now = documentTime();
        const std::string date = pdfDate(now);
        const std::string producer = "qpdf " + QPDF::QPDFVersion() + ", libtiff";
        QPDF pdf;
        pdf.emptyPDF();
        // false adds each page at the end, which keeps the order of the begin() calls.
        for (const CodedPage& page : pages_) pdf.addPage(pageOf(pdf, page, date), false);

        QPDFObjectHandle metadata = pdf.newStream(xmpPacket(options_, producer, now));
        metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        pdf.getRoot().replaceKey("/Metadata", metadata);
        QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(options_.title));
        info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString(options_.creator));
        info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(producer));
        info.replaceKey("/CreationDate", QPDFObjectHandle::newString(date));
        info.replaceKey("/ModDate", QPDFObjectHandle::newString(date));
        pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

        QPDFWriter writer(pdf);
        // The name serves for qpdf's messages; false leaves out_ open after the writing, for its
        // owner to close.
        writer.setOutputFile(name_.c_str(), out_, false);
        // Metadata streams came with PDF 1.4.
        writer.setMinimumPDFVersion("1.4");
        // The file identifier is derived from the content and not from the time or the file name,
        // so equal input with the same SOURCE_DATE_EPOCH gives the same identifier.
        writer.setDeterministicID(true);
        // Object streams would hold the XMP packet's stream dictionary out of
        // sight of tools that look for it; the page streams are coded already.
        writer.setObjectStreamMode(qpdf_o_disable);
        // The strips are read here, through the callbacks set in imageOf(), so scratch_ must still
        // be open.
        writer.write();
        // Data may still sit in stdio's buffer, so a full disk can show up only at this flush;
        // ferror() also catches an earlier failed write.
        if (std::fflush(out_) != 0 || std::ferror(out_))
            throw Error(name_ + ": cannot write: " + reason(errno));
    }

    std::FILE* out_;
    std::string name_;
    PdfWriteOptions options_;
    int scratch_ = -1;
    // libtiff reports into this object, so it has to outlive tiff_; the destructor closes tiff_
    // before the members are destroyed.
    LibtiffMessages messages_;
    TIFF* tiff_ = nullptr;
    std::vector<CodedPage> pages_;
    bool pageOpen_ = false;
    // Rows coded so far on the open page, and so also the index of the next one.
    uint32_t rowIndex_ = 0;
    std::vector<uint8_t> row_;
};

}  // namespace

// out stays the caller's and must remain open until finish() has returned.
std::unique_ptr<ImageWriter> openPdfWriter(std::FILE* out, std::string name,
                                           const PdfWriteOptions& options) {
    return std::make_unique<PdfWriter>(out, std::move(name), options);
}

}  // namespace kvb::images
