// SPDX-License-Identifier: Apache-2.0
#include "page.h"

#include <zlib.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace bench {
namespace {

// Turns a PBM file into a packed page and compares decoded pixels with such a page. readPbm moves
// through one gz stream strictly forward, first the magic, then width and height through
// readNumber, then the pixels, so each step must consume exactly its own bytes. A unique_ptr owns
// the stream, so a throw on the way also closes it.
struct GzCloser {
    void operator()(gzFile_s* f) const { gzclose(f); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

int nextChar(gzFile_s* f) {
    return gzgetc(f);
}

// Skips white space and comments, then reads a decimal number.
uint32_t readNumber(gzFile_s* f, const std::string& path) {
    int c = nextChar(f);
    for (;;) {
        while (c != -1 && std::isspace(c)) c = nextChar(f);
        if (c != '#') break;
        while (c != -1 && c != '\n') c = nextChar(f);
    }
    if (c == -1 || !std::isdigit(c)) throw std::runtime_error(path + ": malformed PBM header");
    uint64_t v = 0;
    while (c != -1 && std::isdigit(c)) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however many digits
        // follow.
        if (v > 0x7FFFFFFF) throw std::runtime_error(path + ": PBM size too large");
        c = nextChar(f);
    }
    // Exactly one white-space character ends the last number of the header.
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string pageName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The order matters: "a.pbm.gz" loses ".gz" first and then ".pbm". A name that is only an
    // extension stays whole.
    for (std::string_view ext : {".gz", ".pbm"}) {
        if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) {
            name.remove_suffix(ext.size());
        }
    }
    return std::string(name);
}

Page readPbm(const std::string& path) {
    GzFile f(gzopen(path.c_str(), "rb"));
    if (!f) throw std::runtime_error(path + ": cannot open (" + std::strerror(errno) + ")");
    char magic[2] = {};
    if (gzread(f.get(), magic, 2) != 2 || magic[0] != 'P' || magic[1] != '4') {
        throw std::runtime_error(path + ": not a binary PBM (P4) file");
    }
    Page page;
    page.name = pageName(path);
    page.width = readNumber(f.get(), path);
    page.height = readNumber(f.get(), path);
    page.bits.resize(page.bytesPerRow() * page.height);
    size_t done = 0;
    while (done < page.bits.size()) {
        // gzread returns its count as an int, so larger pages are read in pieces of at most 1 GiB.
        const size_t chunk = std::min<size_t>(page.bits.size() - done, 1u << 30);
        const int got = gzread(f.get(), page.bits.data() + done, static_cast<unsigned>(chunk));
        if (got <= 0) throw std::runtime_error(path + ": PBM pixel data cut short");
        done += static_cast<size_t>(got);
    }
    return page;
}

bool samePixels(const Page& a, std::span<const uint8_t> bits) {
    if (bits.size() != a.bits.size()) return false;
    const size_t bytesPerRow = a.bytesPerRow();
    // With a width of 0 there is no last byte, and bytesPerRow - 1 below would wrap.
    if (bytesPerRow == 0) return true;
    // Keeps the pixels that count in a row's last byte: width 10 leaves 2 pixels there, giving
    // 0xC0.
    const uint8_t lastMask =
        static_cast<uint8_t>(a.width % 8 == 0 ? 0xFF : 0xFF << (8 - a.width % 8));
    for (uint32_t y = 0; y < a.height; ++y) {
        const uint8_t* p = a.bits.data() + bytesPerRow * y;
        const uint8_t* q = bits.data() + bytesPerRow * y;
        if (std::memcmp(p, q, bytesPerRow - 1) != 0) return false;
        if (((p[bytesPerRow - 1] ^ q[bytesPerRow - 1]) & lastMask) != 0) return false;
    }
    return true;
}

}  // namespace bench
