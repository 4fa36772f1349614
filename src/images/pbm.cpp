// SPDX-License-Identifier: Apache-2.0
// PBM: P4 (packed rows) and P1 (ASCII) in, and the bi-level kinds of PAM
// (P7: TUPLTYPE BLACKANDWHITE, or GRAYSCALE with MAXVAL 1, one byte a pixel,
// 0 black), as netpbm's pamditherbw and pamthreshold write by default; any
// number of images one after another; P4 out, one image after another for
// several pages. Bit 1 is black.
#include <kvb/images.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kvb::images {

namespace {

using host::Error;

constexpr uint64_t maxDimension = UINT32_MAX;

std::string readFailure(std::FILE* in) {
    return std::ferror(in) ? std::error_code(errno, std::generic_category()).message()
                           : "the file ends";
}

class PbmReader final : public ImageReader {
public:
    PbmReader(std::FILE* in, std::string name, uint64_t maxPixels)
        : in_(in), name_(std::move(name)) {
        const int p = std::getc(in_);
        const int kind = std::getc(in_);
        if (p == 'P' && kind >= '2' && kind <= '6' && kind != '4') {
            const bool grey = kind == '2' || kind == '5';
            throw Error(name_ + ": a " + (grey ? "PGM (grey)" : "PPM (colour)") + " file, P" +
                        static_cast<char>(kind) +
                        ", is not bi-level; only PBM (P1 or P4) and bi-level PAM (P7) are read");
        }
        if (p != 'P' || (kind != '4' && kind != '1' && kind != '7'))
            throw Error(name_ + ": not a PBM file (no P1, P4 or P7 header)");
        ascii_ = kind == '1';
        uint64_t width, height;
        if (kind == '7') {
            pam_ = true;
            const PamHeader pam = readPamHeader();
            width = pam.width;
            height = pam.height;
        } else {
            width = readNumber("width");
            height = readNumber("height");
            // One white-space character ends a P4 header; the raster follows.
            const int separator = std::getc(in_);
            const bool emptyRaster = width == 0 || height == 0;
            if (!ascii_ && !std::isspace(separator) && !(separator == EOF && emptyRaster)) {
                throw Error(name_ + ": no white space after the PBM header");
            }
            if (ascii_ && separator != EOF) std::ungetc(separator, in_);
        }
        checkWidth(name_, width);
        checkPixels(name_, width, height, maxPixels);
        header_.width = static_cast<uint32_t>(width);
        header_.height = static_cast<uint32_t>(height);
    }

    void readRow(std::span<uint8_t> packed) override {
        if (packed.empty()) {  // width 0: no bytes, and no pointer to pass on
            ++row_;
            return;
        }
        if (ascii_) {
            readAsciiRow(packed);
        } else if (pam_) {
            readPamRow(packed);
        } else if (std::fread(packed.data(), 1, packed.size(), in_) != packed.size()) {
            throw Error(name_ + ": " + readFailure(in_) + " at row " + std::to_string(row_) +
                        " of " + std::to_string(header_.height));
        }
        clearPadding(packed, header_.width);
        ++row_;
    }

    // Reads the rows not yet read, to reach the end of the image.
    void skipRest() {
        std::vector<uint8_t> row(host::bytesPerRow(header_.width));
        if (row.empty()) row_ = header_.height;  // width 0: nothing to pass over
        while (row_ < header_.height) readRow(row);
    }

private:
    // Skips white space and comments ('#' to the end of the line).
    int nextSignificant() {
        int c = std::getc(in_);
        while (c != EOF) {
            if (c == '#') {
                while (c != EOF && c != '\n' && c != '\r') c = std::getc(in_);
            } else if (!std::isspace(c)) {
                break;
            } else {
                c = std::getc(in_);
            }
        }
        return c;
    }

    uint64_t readNumber(const char* what) {
        int c = nextSignificant();
        if (c < '0' || c > '9') throw Error(name_ + ": the PBM header has no " + what);
        uint64_t value = 0;
        for (; c >= '0' && c <= '9'; c = std::getc(in_)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > maxDimension) {
                throw Error(name_ + ": the PBM header declares a " + what + " beyond " +
                            std::to_string(maxDimension));
            }
        }
        if (c != EOF) std::ungetc(c, in_);
        return value;
    }

    // Plain PBM: one digit a pixel, white space and comments (which netpbm
    // accepts in the raster too) anywhere between them.
    void readAsciiRow(std::span<uint8_t> packed) {
        std::memset(packed.data(), 0, packed.size());
        for (uint32_t x = 0; x < header_.width; ++x) {
            const int c = nextSignificant();
            if (c == '1') {
                packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            } else if (c != '0') {
                throw Error(
                    name_ + ": " + (c == EOF ? readFailure(in_) : "a character other than 0 or 1") +
                    " at row " + std::to_string(row_) + " of " + std::to_string(header_.height));
            }
        }
    }

    struct PamHeader {
        uint64_t width = 0, height = 0;
    };

    // "P7", then lines of a name and a value ("WIDTH 20", "TUPLTYPE
    // BLACKANDWHITE", comments) up to "ENDHDR"; the raster follows its line.
    PamHeader readPamHeader() {
        std::optional<uint64_t> width, height, depth, maxval;
        std::string tupleType;
        for (;;) {
            const std::string word = readWord("a PAM header line");
            if (word == "ENDHDR") break;
            if (word == "WIDTH") {
                width = readNumber("WIDTH");
            } else if (word == "HEIGHT") {
                height = readNumber("HEIGHT");
            } else if (word == "DEPTH") {
                depth = readNumber("DEPTH");
            } else if (word == "MAXVAL") {
                maxval = readNumber("MAXVAL");
            } else if (word == "TUPLTYPE") {
                tupleType += (tupleType.empty() ? "" : " ") + readWord("a TUPLTYPE");
            } else {
                throw Error(name_ +
                            ": the PAM header has a line that PAM does not define: " + word);
            }
        }
        int c = std::getc(in_);
        while (c != EOF && c != '\n') c = std::getc(in_);  // the rest of the ENDHDR line
        if (!width || !height || !depth || !maxval) {
            throw Error(name_ + ": the PAM header lacks " +
                        (!width    ? "WIDTH"
                         : !height ? "HEIGHT"
                         : !depth  ? "DEPTH"
                                   : "MAXVAL"));
        }
        const bool biLevel =
            *depth == 1 && *maxval == 1 &&
            (tupleType == "BLACKANDWHITE" || tupleType == "GRAYSCALE" || tupleType.empty());
        if (!biLevel) {
            throw Error(name_ + ": a PAM of TUPLTYPE " +
                        (tupleType.empty() ? std::string("(none)") : tupleType) + ", DEPTH " +
                        std::to_string(*depth) + " and MAXVAL " + std::to_string(*maxval) +
                        " is not bi-level; only BLACKANDWHITE, or GRAYSCALE with MAXVAL 1, in "
                        "one plane (DEPTH 1) is read");
        }
        return {*width, *height};
    }

    // The next word of a PAM header (letters and digits, at most 32).
    std::string readWord(const char* what) {
        constexpr size_t longest = 32;
        int c = nextSignificant();
        std::string word;
        while (c != EOF && !std::isspace(c)) {
            if (word.size() == longest)
                throw Error(name_ + ": the PAM header has a word longer than " +
                            std::to_string(longest) + " characters");
            word += static_cast<char>(c);
            c = std::getc(in_);
        }
        if (c != EOF) std::ungetc(c, in_);
        if (word.empty())
            throw Error(name_ + ": the file ends inside the PAM header, before " + what);
        return word;
    }

    // One byte a pixel, 0 black and 1 white.
    void readPamRow(std::span<uint8_t> packed) {
        samples_.resize(header_.width);
        if (std::fread(samples_.data(), 1, samples_.size(), in_) != samples_.size()) {
            throw Error(name_ + ": " + readFailure(in_) + " at row " + std::to_string(row_) +
                        " of " + std::to_string(header_.height));
        }
        std::memset(packed.data(), 0, packed.size());
        for (uint32_t x = 0; x < header_.width; ++x) {
            if (samples_[x] > 1) {
                throw Error(name_ + ": a sample of " + std::to_string(samples_[x]) +
                            ", beyond the PAM's MAXVAL of 1, at row " + std::to_string(row_));
            }
            if (samples_[x] == 0) packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }

    std::FILE* in_;
    std::string name_;
    bool ascii_ = false;
    bool pam_ = false;
    std::vector<uint8_t> samples_;  // a PAM row
    uint32_t row_ = 0;
};

// A PBM stream: images one after another, as netpbm writes them, with
// nothing but white space between them.
class PbmFile final : public ImageFile {
public:
    PbmFile(std::FILE* in, std::string name, uint64_t maxPixels)
        : in_(in), name_(std::move(name)), maxPixels_(maxPixels) {}

    bool nextPage() override {
        if (reader_) {
            reader_->skipRest();
            int c;
            do c = std::getc(in_);
            while (c != EOF && std::isspace(c));
            if (c == EOF) {
                if (std::ferror(in_))
                    throw Error(name_ + ": " + readFailure(in_) + " after page " +
                                std::to_string(pages_));
                reader_.reset();
                return false;
            }
            std::ungetc(c, in_);
            if (c != 'P') {
                throw Error(name_ + ": bytes after page " + std::to_string(pages_) +
                            " that begin no PBM image (a PBM file holds images one after another)");
            }
        }
        ++pages_;
        reader_ = std::make_unique<PbmReader>(
            in_, pages_ == 1 ? name_ : name_ + ", page " + std::to_string(pages_), maxPixels_);
        return true;
    }

    ImageReader& page() override { return *reader_; }

private:
    std::FILE* in_;
    std::string name_;
    uint64_t maxPixels_;
    std::unique_ptr<PbmReader> reader_;
    uint32_t pages_ = 0;
};

class PbmWriter final : public ImageWriter {
public:
    PbmWriter(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {}

    void begin(const ImageHeader& header) override {
        width_ = header.width;
        invert_ = !host::oneIsDark(header.palette);
        row_.resize(host::bytesPerRow(width_));
        if (std::fprintf(out_, "P4\n%u %u\n", header.width, header.height) < 0) fail();
    }

    void writeRow(std::span<const uint8_t> packed) override {
        std::copy(packed.begin(), packed.end(), row_.begin());
        if (invert_) invertRow(row_);
        clearPadding(row_, width_);
        if (row_.empty()) return;  // width 0: the rows hold no bytes
        if (std::fwrite(row_.data(), 1, row_.size(), out_) != row_.size()) fail();
    }

    void finish() override {
        if (std::fflush(out_) != 0) fail();
    }

private:
    [[noreturn]] void fail() const {
        throw Error(name_ +
                    ": cannot write: " + std::error_code(errno, std::generic_category()).message());
    }

    std::FILE* out_;
    std::string name_;
    uint32_t width_ = 0;
    bool invert_ = false;
    std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<ImageFile> openPbmFile(std::FILE* in, std::string name,
                                       const ReadOptions& options) {
    return std::make_unique<PbmFile>(in, std::move(name), options.maxPixels);
}

std::unique_ptr<ImageWriter> openPbmWriter(std::FILE* out, std::string name) {
    return std::make_unique<PbmWriter>(out, std::move(name));
}

}  // namespace kvb::images
