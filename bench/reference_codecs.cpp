// SPDX-License-Identifier: Apache-2.0
#include "reference_codecs.h"

extern "C" {
#include <jbig.h>
}
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

// ---- An in-memory file for libtiff -----------------------------------------

struct MemoryFile {
    // Borrowed, not owned: the vector must outlive the TIFF handle, because closing a written file
    // still stores bytes in it.
    std::vector<uint8_t>* bytes;
    uint64_t pos = 0;
};

// Gives a short count at the end of the data, and 0 once the position is at or past it: 100 bytes,
// position 90 and size 32 yield 10.
tmsize_t memRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const uint64_t available = f->pos < f->bytes->size() ? f->bytes->size() - f->pos : 0;
    const uint64_t n = std::min<uint64_t>(available, static_cast<uint64_t>(size));
    std::memcpy(buffer, f->bytes->data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}

// Overwrites what lies under the position and grows the vector only past its end. libtiff needs
// both, since it goes back to the header to store the directory's offset after writing the data.
tmsize_t memWrite(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const uint64_t end = f->pos + static_cast<uint64_t>(size);
    if (end > f->bytes->size()) f->bytes->resize(end);
    std::memcpy(f->bytes->data() + f->pos, buffer, static_cast<size_t>(size));
    f->pos = end;
    return size;
}

// The offset is unsigned, so a step backwards arrives as a huge value and the addition wraps to
// the right place: position 100 plus 2^64 - 4 gives 96.
toff_t memSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    switch (whence) {
        case SEEK_SET: f->pos = offset; break;
        case SEEK_CUR: f->pos += offset; break;
        case SEEK_END: f->pos = f->bytes->size() + offset; break;
        default: return static_cast<toff_t>(-1);
    }
    return f->pos;
}

// The vector belongs to the caller, so there is nothing to release.
int memClose(thandle_t) {
    return 0;
}

toff_t memSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes->size();
}

// 0 tells libtiff that no mapping is available, so it falls back on memRead.
int memMap(thandle_t, void**, toff_t*) {
    return 0;
}

void memUnmap(thandle_t, void*, toff_t) {}

// For a file being written, TIFFClose also flushes and writes the directory, so destroying the
// handle is part of encoding.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle openMemoryTiff(MemoryFile* file, const char* mode) {
    // "m": never map the file, everything goes through the procedures above.
    TiffHandle tif(TIFFClientOpen("memory", mode, file, memRead, memWrite, memSeek, memClose,
                                  memSize, memMap, memUnmap));
    if (!tif) throw std::runtime_error("libtiff cannot open the in-memory file");
    return tif;
}

// ---- JBIG-KIT output ----------------------------------------------------------

void jbigAppend(unsigned char* start, size_t length, void* out) {
    // JBIG-KIT hands over its output piece by piece in stream order; out is the vector given to
    // jbg_enc_init.
    auto* bytes = static_cast<std::vector<uint8_t>*>(out);
    bytes->insert(bytes->end(), start, start + length);
}

}  // namespace

G4Coded g4Encode(const Page& page) {
    G4Coded coded;
    // Only capacity is reserved; the size stays 0, so libtiff starts from an empty file.
    coded.tiff.reserve(page.bits.size() / 8);
    MemoryFile file{&coded.tiff};
    {
        // The inner scope closes the TIFF before coded is returned, so the directory is already in
        // the vector.
        TiffHandle tif = openMemoryTiff(&file, "wm");
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        // The page stores black as 1, which is what this photometric value means, so the bits go
        // in without inversion.
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif.get(), TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // One strip holds the whole page, which is why strip 0 below takes all rows and
        // stripBytes[0] is the full coded size.
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, page.height);
        // libtiff takes a non-const buffer but only reads it.
        auto* data = const_cast<uint8_t*>(page.bits.data());
        if (TIFFWriteEncodedStrip(tif.get(), 0, data, static_cast<tmsize_t>(page.bits.size())) <
            0) {
            throw std::runtime_error("libtiff failed to write the Group 4 strip");
        }
        const uint64_t* stripBytes = nullptr;
        if (TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &stripBytes) == 1 && stripBytes) {
            coded.dataBytes = stripBytes[0];
        }
    }
    return coded;
}

void g4Decode(const G4Coded& coded, const Page& page, std::vector<uint8_t>& bits) {
    // The cast only satisfies MemoryFile; in read mode libtiff does not write to the vector.
    std::vector<uint8_t>& source = const_cast<std::vector<uint8_t>&>(coded.tiff);
    MemoryFile file{&source};
    TiffHandle tif = openMemoryTiff(&file, "rm");
    // The size comes from page, not from the TIFF's tags, so page must have the dimensions that
    // were encoded.
    bits.resize(page.bits.size());
    if (TIFFReadEncodedStrip(tif.get(), 0, bits.data(), static_cast<tmsize_t>(bits.size())) < 0) {
        throw std::runtime_error("libtiff failed to read the Group 4 strip");
    }
}

std::vector<uint8_t> jbigEncode(const Page& page) {
    std::vector<uint8_t> out;
    out.reserve(page.bits.size() / 8);
    jbg_enc_state state;
    unsigned char* planes[1] = {const_cast<unsigned char*>(page.bits.data())};
    // One plane of byte-padded rows, most significant bit first, is JBIG-KIT's own input layout,
    // so the page needs no conversion.
    jbg_enc_init(&state, page.width, page.height, 1, planes, jbigAppend, &out);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    return out;
}

void jbigDecode(std::span<const uint8_t> coded, const Page& page, std::vector<uint8_t>& bits) {
    jbg_dec_state state;
    jbg_dec_init(&state);
    size_t used = 0;
    // The whole stream goes in with one call, so a result asking for more data means it was cut
    // short and counts as failure.
    const int result =
        jbg_dec_in(&state, const_cast<unsigned char*>(coded.data()), coded.size(), &used);
    if (result != JBG_EOK || jbg_dec_getwidth(&state) != page.width ||
        jbg_dec_getheight(&state) != page.height) {
        jbg_dec_free(&state);
        throw std::runtime_error(std::string("JBIG-KIT failed to decode: ") + jbg_strerror(result));
    }
    const unsigned char* image = jbg_dec_getimage(&state, 0);
    // The image belongs to the decoder state, so it is copied before the state is freed.
    bits.assign(image, image + jbg_dec_getsize(&state));
    jbg_dec_free(&state);
}

}  // namespace bench
