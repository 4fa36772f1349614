// SPDX-License-Identifier: Apache-2.0
// A PDF page rendered by poppler and thresholded to bi-level: for the pages
// that are not one bi-level image, when the user asks for it (lossy).
#pragma once

#include <kvb/images.h>

#include <memory>
#include <string>

namespace kvb::images {

// Page n (from 1) of the PDF that path names, at dpi; grey levels below
// threshold become black. The rendered size passes maxPixels before poppler
// allocates it.
std::unique_ptr<ImageReader> renderPdfPage(const std::string& path, uint32_t n,
                                           const std::string& label, uint32_t dpi, int threshold,
                                           uint64_t maxPixels);

}  // namespace kvb::images
