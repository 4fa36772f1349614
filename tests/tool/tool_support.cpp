// SPDX-License-Identifier: Apache-2.0
#include "tool_support.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the command-line tool and other programs as child processes, and makes and reads back the
// one-bit pictures used to test them. All runs share one routine that redirects the child's
// standard streams to files and returns its exit status, captured text and peak memory. A picture
// is held as packed rows, leftmost pixel in the top bit of each byte, with a set bit for black;
// the writers translate this to the polarity of each format. The PBM and TIFF readers give rows in
// that same form, while the PNG reader keeps the samples as stored, so its caller must look at the
// colour type and palette.
extern char** environ;

namespace tooltest {

namespace {

// The child's environment: ours, without a module override, so that the tool
// finds the module beside itself.
std::vector<char*> childEnvironment() {
    // The pointers are borrowed from environ, not copied, so the list is good only while the
    // environment stays unchanged.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        // Eleven characters take in the equals sign, so a variable whose name merely starts with
        // KVB_MODULE is kept.
        if (std::strncmp(*e, "KVB_MODULE=", 11) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty input path gives the child /dev/null. An empty output path captures standard output in
// Outcome::out; otherwise it goes to the named file and out is left empty. Standard error is
// captured in both cases.
Outcome spawn(const std::string& file, bool searchPath, const std::vector<std::string>& args,
              const fs::path& input, const fs::path& output = {}) {
    // Holds the capture files, so it must live until both have been read back; its destructor then
    // deletes them.
    TempDir streams;
    const fs::path out = output.empty() ? streams / "out" : output, err = streams / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
    // Only the capture file is opened with O_TRUNC. A file named by the caller is not cleared on
    // opening, so what it already holds stays until the child overwrites it.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | (output.empty() ? O_TRUNC : 0), 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn wants pointers to non-const characters but does not change the strings. They
    // belong to file and args, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(file.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env = childEnvironment();
    pid_t pid = 0;
    // Both calls return an error number, zero for success. Only posix_spawnp looks the name up in
    // PATH.
    const int spawned =
        searchPath ? posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), env.data())
                   : posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + file);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the resource use of this one child, where getrusage would merge all children
    // waited for. A wait interrupted by a signal returns a negative value and is repeated.
    while (wait4(pid, &status, 0, &usage) < 0) {}
    Outcome run;
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    run.peakKiB = usage.ru_maxrss;
    // A child ended by a signal gets -1, which cannot be confused with an exit status, as those
    // run from 0 to 255.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (output.empty()) run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

// Pixel 10 lands in byte 1 with mask 0x80 >> 2 = 0x20. The row must already be long enough.
void setBit(Bytes& row, uint32_t x) {
    row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// Bit i moves to bit 7 - i, so 0xB0 (10110000) becomes 0x0D (00001101).
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// Little-endian, low byte first: 0x1234 is stored as 34 12. Bits above the sixteenth are dropped.
void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The low half goes first, to stay little-endian: 0x12345678 is stored as 78 56 34 12.
void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

// The tool is started from its configured path with no PATH search, so another installed copy is
// not picked up.
Outcome runKvb(const std::vector<std::string>& args, const fs::path& input) {
    return spawn(KVB_TOOL_PATH, false, args, input);
}

// Standard output lands in the given file, so Outcome::out is empty here and the caller reads the
// file itself.
Outcome runKvbInto(const fs::path& output, const std::vector<std::string>& args,
                   const fs::path& input) {
    return spawn(KVB_TOOL_PATH, false, args, input, output);
}

// Finds the program through PATH. A nonzero exit status is returned, not thrown; only a failed
// start throws.
Outcome program(const std::string& name, const std::vector<std::string>& args,
                const fs::path& input) {
    return spawn(name, true, args, input);
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and afterwards it holds the real name.
    std::string pattern = (fs::temp_directory_path() / "kvb-tool-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so sorting is what lets a test compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// As with slurp, a file that cannot be opened reads as empty.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process can be started on it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

const fs::path corpus = fs::path(KVB_CORPUS_DIR) / "kvb";

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

std::string sha256Of(const Bytes& bytes) {
    TempDir dir;
    writeFile(dir / "bytes", bytes);
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
    return program("sha256sum", {(dir / "bytes").string()}).out.substr(0, 64);
}

// ---- Pictures -------------------------------------------------------------------

Bytes Picture::packed() const {
    // Each row keeps its padding up to a whole byte, so rows begin on byte boundaries in the
    // result.
    Bytes all;
    for (const Bytes& row : rows) all.insert(all.end(), row.begin(), row.end());
    return all;
}

// Calls black once per pixel, row by row from left to right. noisePicture relies on that order,
// because its callback draws from a generator.
Picture makePicture(uint32_t width, uint32_t height,
                    const std::function<bool(uint32_t, uint32_t)>& black) {
    Picture p;
    p.width = width;
    p.height = height;
    for (uint32_t y = 0; y < height; ++y) {
        // Rounds up to whole bytes: a width of 10 takes 2 bytes. The 6 spare bits stay 0, as black
        // is asked only about columns below width.
        Bytes row((width + 7) / 8, 0);
        for (uint32_t x = 0; x < width; ++x) {
            if (black(x, y)) setBit(row, x);
        }
        p.rows.push_back(std::move(row));
    }
    return p;
}

Picture testPicture(uint32_t width, uint32_t height) {
    return makePicture(width, height, [width, height](uint32_t x, uint32_t y) {
        const bool frame = x == 0 || y == 0 || x + 1 == width || y + 1 == height;
        const bool diagonal = x == y || x + y == 40;
        const bool bar = y >= 10 && y < 14 && x >= 3 && x < 38;  // a run across five bytes
        // Each row has a dot in every eleventh column, shifted from row to row: columns 0, 11, 22
        // in row 0 and 6, 17, 28 in row 1. As 11 and 8 share no factor, the dots fall on all bit
        // positions within a byte when the row is wide enough.
        const bool dots = (x * 7 + y * 13) % 11 == 0;
        return frame || diagonal || bar || dots;
    });
}

Picture blankPicture(uint32_t width, uint32_t height) {
    return makePicture(width, height, [](uint32_t, uint32_t) { return false; });
}

Picture noisePicture(uint32_t width, uint32_t height, uint32_t seed) {
    // The standard fixes the output of mt19937, so a seed gives the same picture on every
    // platform. The library's distributions carry no such promise, hence the plain remainder,
    // which makes about a third of the pixels black.
    std::mt19937 random(seed);
    return makePicture(width, height, [&](uint32_t, uint32_t) { return random() % 3 == 0; });
}

Bytes invertedRow(const Bytes& row, uint32_t width) {
    Bytes out = row;
    for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
    // Inverting also sets the padding bits, so they are cleared again. For a width of 10, 0xFF00
    // >> 2 is 0x3FC0, whose low byte 0xC0 keeps the 2 real pixels. This needs a row of exactly the
    // packed length.
    if (width % 8 != 0) out.back() &= static_cast<uint8_t>(0xFF00u >> (width % 8));
    return out;
}

// ---- Writers ----------------------------------------------------------------------

Bytes pbmP4(const Picture& picture) {
    // The comment line makes the tool's parser skip comments. readPbmP4 accepts none, so it cannot
    // read this output back.
    const std::string header = "P4\n# a comment\n" + std::to_string(picture.width) + " " +
                               std::to_string(picture.height) + "\n";
    Bytes out(header.begin(), header.end());
    for (const Bytes& row : picture.rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

Bytes pbmP1(const Picture& picture) {
    std::string text =
        "P1\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            text += picture.black(x, y) ? '1' : '0';
            // A break after every 30 pixels keeps lines within the 70 characters that plain PBM
            // allows. Extra white space has no meaning there, so the second newline at width 30
            // does no harm.
            text += (x % 30 == 29) ? '\n' : ' ';
        }
        text += '\n';
    }
    return Bytes(text.begin(), text.end());
}

void writePng(const fs::path& path, const Picture& picture, PngKind kind, bool interlaced) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<Bytes> rows;
    const bool oneBit =
        kind == PngKind::Grey1 || kind == PngKind::PaletteBlack1 || kind == PngKind::PaletteWhite1;
    for (uint32_t y = 0; y < picture.height; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < picture.width; ++x) {
            const bool black = picture.black(x, y);
            switch (kind) {
                // These two kinds share the same bits: 1 is white both as a grey sample and as an
                // index into the unswapped palette. A new byte starts at every eighth column.
                case PngKind::Grey1:
                case PngKind::PaletteWhite1:
                    if (x % 8 == 0) row.push_back(0);
                    if (!black) row.back() |= static_cast<uint8_t>(0x80 >> (x % 8));
                    break;
                case PngKind::PaletteBlack1:
                    if (x % 8 == 0) row.push_back(0);
                    if (black) row.back() |= static_cast<uint8_t>(0x80 >> (x % 8));
                    break;
                case PngKind::Grey8: row.push_back(black ? 0 : 255); break;
                // Neither colour is pure black or white. By the weights 299, 587 and 114 their
                // grey levels are about 29 and 248, so a threshold of 128 separates them.
                case PngKind::Rgb8:
                    if (black)
                        row.insert(row.end(), {0x60, 0x00, 0x00});
                    else
                        row.insert(row.end(), {0xFF, 0xFF, 0xC0});
                    break;
            }
        }
        rows.push_back(std::move(row));
    }
    // libpng reports an error by jumping back to this point with a nonzero value, so it must be
    // set before the writing calls below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("libpng failed writing " + path.string());
    }
    png_init_io(png, file);
    const int colourType = kind == PngKind::Rgb8 ? PNG_COLOR_TYPE_RGB
                           : (kind == PngKind::Grey1 || kind == PngKind::Grey8)
                               ? PNG_COLOR_TYPE_GRAY
                               : PNG_COLOR_TYPE_PALETTE;
    png_set_IHDR(png, info, picture.width, picture.height, oneBit ? 1 : 8, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
        // Puts white at index 0 and black at index 1, matching the bits written above for this
        // kind.
        if (kind == PngKind::PaletteBlack1) std::swap(palette[0], palette[1]);
        png_set_PLTE(png, info, palette, 2);
    }
    if (picture.xResolution != 0) {
        // pHYs counts pixels per metre: 300 per inch becomes 11811.02, stored as 11811, which
        // readPng rounds back to 300. A zero xResolution leaves the chunk out.
        png_set_pHYs(png, info, static_cast<png_uint_32>(picture.xResolution / 0.0254 + 0.5),
                     static_cast<png_uint_32>(picture.yResolution / 0.0254 + 0.5),
                     PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    for (Bytes& row : rows) pointers.push_back(row.data());
    // Interlacing passes over the picture several times, so libpng needs all row pointers at once;
    // png_write_image runs the passes itself.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

Bytes tiffBytes(const Picture& picture, int photometric, int fillOrder) {
    constexpr uint16_t SHORT = 3, LONG = 4, RATIONAL = 5;
    // Must equal the number of entry calls below, since the offsets are derived from it.
    constexpr uint32_t entryCount = 13;
    constexpr uint32_t ifdOffset = 8;
    // The directory is a 2-byte count, 13 entries of 12 bytes and a 4-byte link, so the rationals
    // start at 8 + 2 + 156 + 4 = 170 and the pixels, after two 8-byte rationals, at 186.
    constexpr uint32_t rationalsOffset = ifdOffset + 2 + entryCount * 12 + 4;
    constexpr uint32_t dataOffset = rationalsOffset + 16;
    Bytes data;
    for (const Bytes& row : picture.rows) {
        for (uint8_t b : row) {
            if (photometric == 1) b = static_cast<uint8_t>(~b);  // 0 is black
            if (fillOrder == 2) b = reversed(b);
            data.push_back(b);
        }
    }
    Bytes out{'I', 'I', 42, 0};
    put32(out, ifdOffset);
    put16(out, entryCount);
    // Writes one 12-byte entry holding a single value. A SHORT fills the first two bytes of the
    // value field and the rest is zero. TIFF wants entries in ascending tag order, so the calls
    // below must stay sorted.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        put16(out, tag);
        put16(out, type);
        put32(out, 1);
        if (type == SHORT) {
            put16(out, value);
            put16(out, 0);
        } else {
            put32(out, value);
        }
    };
    entry(256, LONG, picture.width);
    entry(257, LONG, picture.height);
    entry(258, SHORT, 1);
    entry(259, SHORT, 1);  // no compression
    entry(262, SHORT, static_cast<uint32_t>(photometric));
    entry(266, SHORT, static_cast<uint32_t>(fillOrder));
    // All rows form one strip: this is its offset, 278 gives its row count and 279 its byte
    // length.
    entry(273, LONG, dataOffset);
    entry(277, SHORT, 1);
    entry(278, LONG, picture.height);
    entry(279, LONG, static_cast<uint32_t>(data.size()));
    // A rational takes 8 bytes and does not fit in the entry, which therefore holds its file
    // offset. The values follow the directory as numerator and denominator 1.
    entry(282, RATIONAL, rationalsOffset);
    entry(283, RATIONAL, rationalsOffset + 8);
    entry(296, SHORT, 2);  // inch
    put32(out, 0);         // no further directory
    put32(out, picture.xResolution);
    put32(out, 1);
    put32(out, picture.yResolution);
    put32(out, 1);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void writeTiledTiff(const fs::path& path, const std::vector<Picture>& pages) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) throw std::runtime_error("cannot create " + path.string());
    constexpr uint32_t tile = 16;
    for (const Picture& picture : pages) {
        // Tags belong to one directory, so they are set afresh for each page.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The size comes from the tags just set, so this must follow them: 16 by 16 pixels at one
        // bit make 32 bytes.
        Bytes buffer(static_cast<size_t>(TIFFTileSize(tiff)), 0);
        for (uint32_t ty = 0; ty < picture.height; ty += tile) {
            for (uint32_t tx = 0; tx < picture.width; tx += tile) {
                // The buffer is reused, so refilling it clears the previous tile and leaves white
                // where an edge tile reaches past the picture.
                std::fill(buffer.begin(), buffer.end(), 0xFF);  // white, min-is-black
                for (uint32_t y = 0; y < tile && ty + y < picture.height; ++y) {
                    for (uint32_t x = 0; x < tile && tx + x < picture.width; ++x) {
                        if (picture.black(tx + x, ty + y)) {
                            // Clears a bit to make black. A tile row is 2 bytes, so x = 10, y = 3
                            // is byte 7 with mask 0x20.
                            buffer[y * (tile / 8) + x / 8] &=
                                static_cast<uint8_t>(~(0x80 >> (x % 8)));
                        }
                    }
                }
                TIFFWriteTile(tiff, buffer.data(), tx, ty, 0, 0);
            }
        }
        // Finishes this page and starts an empty directory for the next.
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
}

// ---- Readers ----------------------------------------------------------------------

Picture readPbmP4(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    unsigned width = 0, height = 0;
    int consumed = 0;
    // %n is not counted in the result, so 2 means both numbers were read. It stores the offset
    // just past the height.
    if (std::sscanf(text.c_str(), "P4 %u %u%n", &width, &height, &consumed) != 2) {
        throw std::runtime_error("not a P4 PBM");
    }
    Picture p;
    p.width = width;
    p.height = height;
    // One white-space byte separates the header from the pixels. For "P4\n10 2\n", consumed is 7,
    // the pixels start at 8 and the file must have 8 + 2 * 2 = 12 bytes.
    size_t at = static_cast<size_t>(consumed) + 1;
    const size_t stride = (width + 7) / 8;
    // Both missing and extra bytes are refused, and this must come before the loop, which takes
    // its ranges unchecked.
    if (bytes.size() != at + stride * height) throw std::runtime_error("P4 PBM of the wrong size");
    for (uint32_t y = 0; y < height; ++y, at += stride)
        p.rows.emplace_back(bytes.begin() + at, bytes.begin() + at + stride);
    return p;
}

PngImage readPng(const fs::path& path) {
    PngImage image;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot open " + path.string());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw std::runtime_error("libpng failed reading " + path.string());
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image.picture.width = png_get_image_width(png, info);
    image.picture.height = png_get_image_height(png, info);
    image.colourType = png_get_color_type(png, info);
    image.bitDepth = png_get_bit_depth(png, info);
    png_colorp palette = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count)) {
        for (int i = 0; i < count; ++i) {
            // Packs each entry as 0xRRGGBB, in index order.
            image.palette.push_back((uint32_t{palette[i].red} << 16) |
                                    (uint32_t{palette[i].green} << 8) | palette[i].blue);
        }
    }
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    // Without pHYs, or with a unit other than the metre, the resolution fields keep their initial
    // values.
    if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) {
        image.picture.xResolution = static_cast<uint32_t>(x * 0.0254 + 0.5);
        image.picture.yResolution = static_cast<uint32_t>(y * 0.0254 + 0.5);
    }
    // No transformations are requested, so rows hold raw samples or palette indexes at the file's
    // bit depth. The single pass below suits files that are not interlaced.
    const size_t rowBytes = png_get_rowbytes(png, info);
    for (uint32_t r = 0; r < image.picture.height; ++r) {
        Bytes row(rowBytes);
        png_read_row(png, row.data(), nullptr);
        image.picture.rows.push_back(std::move(row));
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return image;
}

TiffImage readTiff(const fs::path& path) {
    TiffImage image;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) throw std::runtime_error("cannot open " + path.string());
    // TIFFGetField writes through untyped pointers, so each variable must have the exact type
    // libtiff uses for its tag: 16 bits for these two, 32 for the sizes and float for the
    // resolutions.
    uint16_t compression = 0, photometric = 0;
    uint32_t width = 0, height = 0;
    float x = 0, y = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &image.rowsPerStrip);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x))
        image.picture.xResolution = static_cast<uint32_t>(x + 0.5f);
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y))
        image.picture.yResolution = static_cast<uint32_t>(y + 0.5f);
    image.compression = compression;
    image.photometric = photometric;
    image.picture.width = width;
    image.picture.height = height;
    for (uint32_t r = 0; r < height; ++r) {
        Bytes row(static_cast<size_t>(TIFFScanlineSize(tiff)));
        // libtiff decompresses here. Scanline reading works on strips, not tiles, and only the
        // first page is read.
        TIFFReadScanline(tiff, row.data(), r, 0);
        // Min-is-black data is inverted so that a set bit means black and the padding is zero;
        // other rows are kept as they are.
        image.picture.rows.push_back(photometric == PHOTOMETRIC_MINISBLACK ? invertedRow(row, width)
                                                                           : row);
    }
    TIFFClose(tiff);
    return image;
}

}  // namespace tooltest
