// SPDX-License-Identifier: Apache-2.0
// PDF in and out, for scanned documents: one bi-level image a page.
//
// Out: every page a CCITT Group 4 image XObject (coded by libtiff, as the
// TIFF writer codes it), drawn at the page's physical size from its
// resolutions, the document built and written by qpdf. The coded pages wait
// in a scratch file until the document is written, so memory holds one page's
// coded data at a time, never the document.
//
// In: a page that paints exactly one bi-level image (CCITT G3 or G4, or 1-bit
// data under the filters qpdf decodes: Flate, LZW, RunLength, ASCIIHex,
// ASCII85; an image mask; DeviceGray, CalGray, a one-channel ICC profile or a
// two-entry Indexed space) gives exactly that image's pixels, turned to
// "1 = black" as every reader's, with the resolutions its size on the page
// gives. qpdf parses the file and the content streams, libtiff decodes CCITT
// data. Any other page (text, drawing, colour, several images, JBIG2) is
// refused with a message that names the page and what it holds, unless a
// render resolution is given: poppler then renders the page and grey levels
// below the threshold become black (lossy).
//
// Every failure is a kvb::host::Error whose message starts with the file name.
#pragma once

#include <kvb/images.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvb::images {

// PDF needs a seekable file: the reader takes over the descriptor and closes
// it. options.renderDpi renders the pages that are not one bi-level image,
// options.threshold (default 128) their grey levels.
std::unique_ptr<ImageFile> openPdfFile(int fd, std::string name, const ReadOptions& options);

// What each page of a PDF holds, for `kvb info`.
struct PdfPageSummary {
    uint32_t number = 0;   // from 1
    bool bilevel = false;  // one bi-level image: read exactly
    bool damaged = false;  // the page cannot be read; holds says why
    std::string holds;     // in words: "one CCITT G4 image", "text and vector drawing", ...
    uint32_t width = 0, height = 0;             // the image's, when bilevel
    uint32_t xResolution = 0, yResolution = 0;  // as the page draws it, when bilevel
    double pageWidth = 0, pageHeight = 0;       // the MediaBox, in points
};
// Takes over the descriptor and closes it.
std::vector<PdfPageSummary> describePdf(int fd, const std::string& name);

struct PdfWriteOptions {
    std::string title;    // the document's title (Info and XMP)
    std::string creator;  // the program that made it, with its version
    // The first page's DocumentName text field, when setText gives one, is
    // the title instead.
    bool titleFromText = false;
};

// One PDF page per begin(); the file is written by finish() to out, which
// the caller then closes or commits. A page without resolutions is drawn at
// pdfDefaultDpi.
inline constexpr uint32_t pdfDefaultDpi = 200;
std::unique_ptr<ImageWriter> openPdfWriter(std::FILE* out, std::string name,
                                           const PdfWriteOptions& options);

}  // namespace kvb::images
