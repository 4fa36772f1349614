// SPDX-License-Identifier: Apache-2.0
// PNG through libpng, a row at a time (png_read_row, png_write_row).
//
// In: a 1-bit grey or 1-bit palette image as it is, with its bits turned to
// "1 = black"; a grey or palette image of 2, 4 or 8 bits (with alpha or
// tRNS or without) as long as every pixel is opaque black or opaque white,
// losslessly; any other image only with a threshold. Those last two go
// through libpng's expansion to 8-bit RGBA (for a threshold, alpha composed
// over white). Out: a 1-bit palette
// image whose two entries are the KVB file's colours.
//
// libpng reports errors by longjmp to the last setjmp. Every call into it goes
// through pngGuard(), whose callable owns nothing with a destructor, so the
// jump skips only frames that need no unwinding; the message travels in a
// plain buffer and becomes an exception once back in ordinary C++.
#include <kvb/images.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace kvb::images {

namespace {

using host::Error;

constexpr double metresPerInch = 0.0254;
constexpr const char* thresholdAdvice = "give --threshold N to make grey levels below N black";

struct PngErrors {
    char message[512] = "";
};

void onPngError(png_structp png, png_const_charp text) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", text);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

template <typename Call>
bool pngGuard(png_structp png, Call&& call) {
    if (setjmp(png_jmpbuf(png))) return false;
    call();
    return true;
}

uint32_t dpiFromMetres(png_uint_32 perMetre) {
    return static_cast<uint32_t>(std::lround(perMetre * metresPerInch));
}

png_uint_32 metresFromDpi(uint32_t dpi) {
    return static_cast<png_uint_32>(std::lround(dpi / metresPerInch));
}

std::string kindOf(int colourType, int bitDepth) {
    const std::string bits = std::to_string(bitDepth) + "-bit";
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY: return bits + " grey";
        case PNG_COLOR_TYPE_GRAY_ALPHA: return bits + " grey with alpha";
        case PNG_COLOR_TYPE_PALETTE: return bits + " palette";
        default: return bits + " colour";
    }
}

// libpng's two structures, released together.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

// ---- Reading -----------------------------------------------------------------

class PngReader final : public ImageReader {
public:
    PngReader(std::FILE* in, std::string name, const ReadOptions& options)
        : name_(std::move(name)) {
        png_byte signature[8];
        if (std::fread(signature, 1, sizeof signature, in) != sizeof signature ||
            png_sig_cmp(signature, 0, sizeof signature) != 0) {
            throw Error(name_ + ": not a PNG file");
        }
        png_.png =
            png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, onPngError, onPngWarning);
        if (png_.png) png_.info = png_create_info_struct(png_.png);
        if (!png_.png || !png_.info) throw Error(name_ + ": out of memory for the PNG reader");

        png_uint_32 width = 0, height = 0;
        int bitDepth = 0, colourType = 0, interlace = 0;
        check(pngGuard(png_.png, [&] {
            png_set_sig_bytes(png_.png, sizeof signature);
            png_init_io(png_.png, in);
            png_set_user_limits(png_.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
            png_read_info(png_.png, png_.info);
            png_get_IHDR(png_.png, png_.info, &width, &height, &bitDepth, &colourType, &interlace,
                         nullptr, nullptr);
        }));
        checkWidth(name_, width);
        checkPixels(name_, width, height, options.maxPixels);
        header_.width = width;
        header_.height = height;
        readResolution();

        if (bitDepth == 1 && colourType == PNG_COLOR_TYPE_GRAY) {
            invert_ = true;  // grey 0 is black
        } else if (bitDepth == 1 && colourType == PNG_COLOR_TYPE_PALETTE) {
            invert_ = !host::oneIsDark(paletteColours());
        } else if (!options.threshold && !mayBeBiLevel(colourType, bitDepth)) {
            throw Error(name_ + ": a " + kindOf(colourType, bitDepth) + " PNG is not bi-level; " +
                        thresholdAdvice);
        } else {
            threshold_ = options.threshold;
            expanded_ = true;
            kind_ = kindOf(colourType, bitDepth);
            check(pngGuard(png_.png, [&] {
                png_set_expand(png_.png);
                png_set_scale_16(png_.png);
                png_set_gray_to_rgb(png_.png);
                png_set_filler(png_.png, 0xFF, PNG_FILLER_AFTER);
            }));
        }
        check(pngGuard(png_.png, [&] { png_read_update_info(png_.png, png_.info); }));
        rowBytes_ = png_get_rowbytes(png_.png, png_.info);
        // Left uninitialised: libpng fills what it decodes, and pages of a row
        // that a lying header declares are never touched.
        if (expanded_) scratch_.reset(new uint8_t[rowBytes_]);
        if (interlace == PNG_INTERLACE_ADAM7) readInterlaced();
    }

    void readRow(std::span<uint8_t> packed) override {
        if (interlaced_) {
            interlacedRow(row_, packed);
            ++row_;
            return;
        }
        uint8_t* const target = expanded_ ? scratch_.get() : packed.data();
        check(pngGuard(png_.png, [&] { png_read_row(png_.png, target, nullptr); }));
        if (expanded_) {
            packRgba(packed);
        } else if (invert_) {
            invertRow(packed);
        }
        clearPadding(packed, header_.width);
        ++row_;
    }

private:
    void check(bool succeeded) const {
        if (succeeded) return;
        std::string where;
        if (header_.height > 0)
            where = " at row " + std::to_string(row_) + " of " + std::to_string(header_.height);
        // libpng's word for a stream that ends before the image does.
        const std::string reason = std::string_view(errors_.message) == "Read Error"
                                       ? "the file ends early (libpng: Read Error)"
                                       : errors_.message;
        throw Error(name_ + ": cannot read the PNG image" + where + ": " + reason);
    }

    void readResolution() {
        png_uint_32 x = 0, y = 0;
        int unit = 0;
        if (png_get_pHYs(png_.png, png_.info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) {
            header_.xResolution = dpiFromMetres(x);
            header_.yResolution = dpiFromMetres(y);
        }
    }

    host::Palette paletteColours() const {
        png_colorp entries = nullptr;
        int count = 0;
        host::Palette palette{host::black, host::black};  // an entry the file lacks
        if (png_get_PLTE(png_.png, png_.info, &entries, &count)) {
            for (int i = 0; i < std::min(count, 2); ++i) {
                palette[static_cast<size_t>(i)] =
                    host::Colour{entries[i].blue, entries[i].green, entries[i].red};
            }
        }
        return palette;
    }

    // Grey level of an RGBA pixel over a white background, below the threshold: black.
    bool isDark(const uint8_t* p) const {
        return images::isDark(host::Colour{p[2], p[1], p[0]}, p[3], *threshold_);
    }

    // Grey and palette images of up to 8 bits can hold only black and white
    // pixels; whether they do shows pixel by pixel.
    static bool mayBeBiLevel(int colourType, int bitDepth) {
        return bitDepth <= 8 &&
               (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA ||
                colourType == PNG_COLOR_TYPE_PALETTE);
    }

    // An expanded RGBA pixel at (x, y): by the threshold, or without one, black
    // or white exactly and opaque, else the image is refused as not bi-level.
    bool isBlack(const uint8_t* p, uint32_t x, uint32_t y) const {
        if (threshold_) return isDark(p);
        const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
        const bool white = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
        if ((black || white) && p[3] == 0xFF) return black;
        char colour[40];
        std::snprintf(colour, sizeof colour, "#%02X%02X%02X with alpha %u", p[0], p[1], p[2], p[3]);
        throw Error(name_ + ": a " + kind_ + " PNG is bi-level only when every pixel is opaque " +
                    "black or white, and the pixel at row " + std::to_string(y) + ", column " +
                    std::to_string(x) + " is " + colour + "; " + thresholdAdvice);
    }

    void packRgba(std::span<uint8_t> packed) const {
        std::fill(packed.begin(), packed.end(), 0);
        for (uint32_t x = 0; x < header_.width; ++x) {
            if (isBlack(scratch_.get() + 4 * static_cast<size_t>(x), x, row_))
                packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }

    // Adam7 needs every pass before a row is complete: the one case that holds
    // the image, packed 1 bit per pixel as "1 = black". Each pass is kept as
    // the small image libpng hands over (no interlace handling), its rows
    // appended as they arrive, and the rows are put together as they are
    // handed out: memory follows the rows that the file really holds, never
    // the size that its header declares (a few KB of zeros can declare
    // 60000 x 60000 pixels and fail in a late pass).
    void readInterlaced() {
        interlaced_ = true;
        const std::unique_ptr<uint8_t[]> passRow(new uint8_t[std::max<size_t>(rowBytes_, 1)]);
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            const uint32_t columns = PNG_PASS_COLS(header_.width, pass);
            const uint32_t rows = PNG_PASS_ROWS(header_.height, pass);
            if (columns == 0 || rows == 0) continue;  // libpng skips an empty pass
            std::vector<uint8_t>& image = passes_[static_cast<size_t>(pass)];
            const size_t stride = host::bytesPerRow(columns);
            for (uint32_t r = 0; r < rows; ++r) {
                check(pngGuard(png_.png, [&] { png_read_row(png_.png, passRow.get(), nullptr); }));
                growPass(image, image.size() + stride, pass);
                uint8_t* const row = image.data() + image.size() - stride;
                const uint32_t y = PNG_ROW_FROM_PASS_ROW(r, pass);
                for (uint32_t i = 0; i < columns; ++i) {
                    const bool dark = expanded_
                                          ? isBlack(passRow.get() + 4 * static_cast<size_t>(i),
                                                    PNG_COL_FROM_PASS_COL(i, pass), y)
                                          : (((passRow[i / 8] >> (7 - i % 8)) & 1) != 0) != invert_;
                    if (dark) row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
                }
            }
        }
    }

    // Row y of the image from the passes that hold pixels of it.
    void interlacedRow(uint32_t y, std::span<uint8_t> packed) const {
        std::fill(packed.begin(), packed.end(), 0);
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            const uint32_t columns = PNG_PASS_COLS(header_.width, pass);
            if (columns == 0 || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) continue;
            const size_t stride = host::bytesPerRow(columns);
            const uint32_t r = (y - PNG_PASS_START_ROW(pass)) >> PNG_PASS_ROW_SHIFT(pass);
            const uint8_t* const row = passes_[static_cast<size_t>(pass)].data() + r * stride;
            for (uint32_t i = 0; i < columns; ++i) {
                if ((row[i / 8] >> (7 - i % 8)) & 1) {
                    const uint32_t x = PNG_COL_FROM_PASS_COL(i, pass);
                    packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
        }
    }

    // Doubling, but never beyond the whole pass; new bytes are 0.
    void growPass(std::vector<uint8_t>& image, size_t bytes, int pass) {
        try {
            const size_t whole = host::bytesPerRow(PNG_PASS_COLS(header_.width, pass)) *
                                 static_cast<size_t>(PNG_PASS_ROWS(header_.height, pass));
            if (bytes > image.capacity())
                image.reserve(std::max(bytes, std::min(image.capacity() * 2, whole)));
            image.resize(bytes);
        } catch (const std::exception&) {
            throw Error(name_ + ": an interlaced PNG is read whole, and pass " +
                        std::to_string(pass + 1) + " of its 7 does not fit in memory");
        }
    }

    std::string name_;
    PngErrors errors_;
    ReadStructs png_;
    size_t rowBytes_ = 0;
    bool invert_ = false;
    std::optional<int> threshold_;
    bool expanded_ =
        false;          // rows expanded to RGBA: for a threshold, or checked for black and white
    std::string kind_;  // of an expanded image, for messages
    std::unique_ptr<uint8_t[]> scratch_;  // a row as libpng expands it
    bool interlaced_ = false;
    std::array<std::vector<uint8_t>, PNG_INTERLACE_ADAM7_PASSES> passes_;  // interlaced, packed
    uint32_t row_ = 0;
};

// A PNG holds one page.
class PngFile final : public ImageFile {
public:
    PngFile(std::FILE* in, std::string name, const ReadOptions& options)
        : reader_(in, std::move(name), options) {}
    bool nextPage() override { return !std::exchange(started_, true); }
    ImageReader& page() override { return reader_; }
    std::optional<uint32_t> pageCount() const override { return 1; }

private:
    PngReader reader_;
    bool started_ = false;
};

// ---- Writing -----------------------------------------------------------------

class PngWriter final : public ImageWriter {
public:
    PngWriter(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {
        png_.png =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, onPngError, onPngWarning);
        if (png_.png) png_.info = png_create_info_struct(png_.png);
        if (!png_.png || !png_.info) throw Error(name_ + ": out of memory for the PNG writer");
    }

    void begin(const ImageHeader& header) override {
        if (std::exchange(begun_, true))
            throw Error(name_ + ": a PNG file holds one page; write several to TIFF or PBM");
        if (header.width == 0 || header.height == 0 || header.width > PNG_UINT_31_MAX) {
            throw Error(name_ + ": a PNG cannot hold an image of " + std::to_string(header.width) +
                        " x " + std::to_string(header.height) + " pixels");
        }
        png_color palette[2];
        for (size_t i = 0; i < 2; ++i) {
            palette[i] =
                png_color{header.palette[i].red, header.palette[i].green, header.palette[i].blue};
        }
        check(pngGuard(png_.png, [&] {
            png_set_write_fn(png_.png, out_, writeToFile, flushFile);
            png_set_IHDR(png_.png, png_.info, header.width, header.height, 1,
                         PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_set_PLTE(png_.png, png_.info, palette, 2);
            if (header.xResolution != 0 && header.yResolution != 0) {
                png_set_pHYs(png_.png, png_.info, metresFromDpi(header.xResolution),
                             metresFromDpi(header.yResolution), PNG_RESOLUTION_METER);
            }
            png_write_info(png_.png, png_.info);
        }));
    }

    void writeRow(std::span<const uint8_t> packed) override {
        check(pngGuard(png_.png, [&] { png_write_row(png_.png, packed.data()); }));
    }

    void finish() override {
        check(pngGuard(png_.png, [&] { png_write_end(png_.png, nullptr); }));
        if (std::fflush(out_) != 0) {
            throw Error(name_ + ": cannot write: " +
                        std::error_code(errno, std::generic_category()).message());
        }
    }

private:
    void check(bool succeeded) const {
        if (!succeeded) throw Error(name_ + ": cannot write the PNG image: " + errors_.message);
    }

    // libpng's own writer says only "Write Error"; this one says why, and
    // fails the call that wrote (png_error jumps over nothing that owns).
    static void writeToFile(png_structp png, png_bytep data, size_t length) {
        auto* out = static_cast<std::FILE*>(png_get_io_ptr(png));
        if (std::fwrite(data, 1, length, out) == length) return;
        char buffer[256];
        png_error(png, ::strerror_r(errno, buffer, sizeof buffer));
    }

    static void flushFile(png_structp png) {
        auto* out = static_cast<std::FILE*>(png_get_io_ptr(png));
        if (std::fflush(out) == 0) return;
        char buffer[256];
        png_error(png, ::strerror_r(errno, buffer, sizeof buffer));
    }

    std::FILE* out_;
    std::string name_;
    PngErrors errors_;
    WriteStructs png_;
    bool begun_ = false;
};

}  // namespace

std::unique_ptr<ImageFile> openPngFile(std::FILE* in, std::string name,
                                       const ReadOptions& options) {
    return std::make_unique<PngFile>(in, std::move(name), options);
}

std::unique_ptr<ImageWriter> openPngWriter(std::FILE* out, std::string name) {
    return std::make_unique<PngWriter>(out, std::move(name));
}

}  // namespace kvb::images
