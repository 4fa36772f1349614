// SPDX-License-Identifier: Apache-2.0
// The directory fields of a bi-level page that libtiff codes as Group 4, for
// the TIFF writer and the PDF writer (whose page images are such strips).
#pragma once

#include <tiffio.h>

#include <cstdint>

namespace kvb::images {

// Min-is-white, most significant bit first, rowsPerStrip rows a strip.
inline void setGroup4PageFields(TIFF* tiff, uint32_t width, uint32_t height,
                                uint32_t rowsPerStrip) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

}  // namespace kvb::images
