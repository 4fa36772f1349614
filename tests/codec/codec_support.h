// SPDX-License-Identifier: Apache-2.0
// Fixtures for the codec tests: packed rows and images, an encoder and a
// decoder over the test kernel's in-memory files with every block sized
// exactly (so that AddressSanitizer sees each byte past an end), a writer of
// hand-chosen symbol sequences, and the corpus files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvb.h"

namespace codec {

using Bytes = std::vector<uint8_t>;
using Lengths = std::vector<uint16_t>;

constexpr uint32_t kSaveBufferSize = 0x8000;

// ---- Packed rows -------------------------------------------------------------

int32_t packedSize(int32_t width);
uint32_t pixelAt(std::span<const uint8_t> row, int32_t x);
void setPixel(Bytes& row, int32_t x, uint32_t value);

// A row written as '0' and '1' characters; any other character is a separator.
Bytes rowFromBits(std::string_view bits);
int32_t widthOfBits(std::string_view bits);

// A row of the width whose 1 bits are the half-open runs [start, end).
Bytes rowWithOnes(int32_t width, std::initializer_list<std::pair<int32_t, int32_t>> runs);

bool samePixels(std::span<const uint8_t> a, std::span<const uint8_t> b, int32_t width);

struct Image {
    int32_t width = 0;
    std::vector<Bytes> rows;
};

// Rows that stress the coder in different ways.
enum class Pattern {
    AllZero,
    AllOne,
    Alternating,         // 1 0 1 0 ...: the most runs a row can have
    AlternatingShifted,  // 0 1 0 1 ...
    LongRuns,            // runs of up to several thousand pixels
    Noise2,              // random pixels, 2 % of them 1
    Noise10,
    Noise50,
    Noise90,
    Noise98,
    SameAsAbove,
    ShiftedAbove,  // the row above moved right by one pixel
};
constexpr Pattern kAllPatterns[] = {
    Pattern::AllZero,  Pattern::AllOne,  Pattern::Alternating, Pattern::AlternatingShifted,
    Pattern::LongRuns, Pattern::Noise2,  Pattern::Noise10,     Pattern::Noise50,
    Pattern::Noise90,  Pattern::Noise98, Pattern::SameAsAbove, Pattern::ShiftedAbove,
};
const char* patternName(Pattern pattern);

// `height` rows of one pattern, the first against a row of 0 bits.
Image patternImage(Pattern pattern, int32_t width, int32_t height, uint32_t seed = 1);
// Rows that cycle through every pattern.
Image mixedImage(int32_t width, int32_t height, uint32_t seed = 1);

// ---- Run rows ----------------------------------------------------------------

// The packed row that a run row describes, as a host builds it; empty when
// the lengths are not a well-formed row of the width (odd count, 0-run first,
// sum equal to the width).
std::optional<Bytes> rowFromRunLengths(const Lengths& lengths, int32_t width);

// ---- Encoding ----------------------------------------------------------------

// A coder prepared as the save driver prepares it, writing to a fresh
// in-memory file. Throws when the coder cannot be created.
class Encoder {
public:
    explicit Encoder(int32_t width, uint32_t ioCapacity = kSaveBufferSize);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    KvbCoder* coder() const { return coder_; }
    // Hands the row over in a block of exactly bytesPerRow bytes.
    int32_t encodeRow(std::span<const uint8_t> row);
    int32_t finish() { return kvbEncoderFinish(coder_); }
    Bytes written() const;

private:
    std::string name_;
    int64_t file_ = -1;
    KvbCoder* coder_ = nullptr;
    std::unique_ptr<uint8_t[]> refRow_;
};

// The whole stream of an image; throws if a row or the finish fails.
Bytes encodeImage(const Image& image, uint32_t ioCapacity = kSaveBufferSize);

// ---- Decoding ----------------------------------------------------------------

// A coder prepared as the load driver prepares it, reading the stream from
// an in-memory file: two change lists and a run-row buffer of exactly the
// sizes the load driver allocates. Throws when the coder cannot be created.
class Decoder {
public:
    Decoder(int32_t width, const Bytes& stream, uint32_t ioCapacity = kSaveBufferSize);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    KvbCoder* coder() const { return coder_; }
    int32_t start() { return kvbDecoderStart(coder_); }
    int32_t decodeRow() { return kvbDecodeRow(coder_, runRow()); }

    RunRow* runRow() { return reinterpret_cast<RunRow*>(runRowBlock_.get()); }
    size_t runRowBytes() const { return runRowSize_; }
    std::span<const uint8_t> runRowBlock() const { return {runRowBlock_.get(), runRowSize_}; }
    // The lengths of the last decoded row (at most the buffer's width + 2).
    Lengths runLengths() const;
    // The reference list from its head to its third tail sentinel.
    std::vector<int32_t> referenceList() const;

private:
    std::string name_;
    int64_t file_ = -1;
    KvbCoder* coder_ = nullptr;
    std::unique_ptr<int32_t[]> listA_, listB_;
    std::unique_ptr<uint8_t[]> runRowBlock_;
    size_t runRowSize_ = 0;
};

// Decodes `height` rows; the rows decoded before the first failure and the
// result that ended the decoding (1 when every row came back).
struct DecodedImage {
    std::vector<Bytes> rows;
    int32_t result = kvbOk;
};
DecodedImage decodeImage(int32_t width, int32_t height, const Bytes& stream,
                         uint32_t ioCapacity = kSaveBufferSize);

// ---- Hand-chosen symbol sequences ------------------------------------------

// One symbol for the writer: a mode symbol (coded with the mode model of the
// running context) or a run-length symbol of either run model.
struct Symbol {
    enum class Kind { Mode, ZeroRun, OneRun };
    Kind kind;
    int32_t value;
};
constexpr Symbol M(int32_t s) {
    return {Symbol::Kind::Mode, s};
}
constexpr Symbol Z(int32_t s) {
    return {Symbol::Kind::ZeroRun, s};
}
constexpr Symbol O(int32_t s) {
    return {Symbol::Kind::OneRun, s};
}

using Script = std::vector<Symbol>;
Script repeat(int count, const Script& part);
Script operator+(Script a, const Script& b);

// The stream that codes exactly these symbols, whether or not any row
// encoder would choose them.
Bytes writeSymbols(const Script& script);

// ---- Corpus ------------------------------------------------------------------

std::string corpusPath(std::string_view relative);
Bytes readFile(const std::string& path);
Bytes readGzipFile(const std::string& path);
// A binary (P4) PBM: width, height and its rows, 1 bit per pixel, MSB first.
Image parsePbm(const Bytes& pbm);

}  // namespace codec
