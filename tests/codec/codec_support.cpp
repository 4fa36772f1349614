// SPDX-License-Identifier: Apache-2.0
#include "codec_support.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "test_kernel.h"

namespace codec {
namespace {

// Builds test images, drives the coder over files of the test kernel and turns its output back
// into packed rows. Rows are bytes with the leftmost pixel in the top bit, and nearly everything
// here reaches them through pixelAt and setPixel. Encoder and Decoder each own a file, a coder and
// the blocks the coder merely points to, so a coder must be destroyed before those blocks go. An
// image travels through encodeImage to a stream, and decodeImage takes that stream through run
// lengths to rows again. The counter here is shared by both classes, giving names such as
// encoded-1.kvb and decoded-2.kvb that do not collide.
std::string freshName(std::string_view kind) {
    static int counter = 0;
    return std::string(kind) + "-" + std::to_string(++counter) + ".kvb";
}

// Uses plain new[] so that the block has no spare capacity, unlike a growing vector. The elements
// start uninitialised, so callers must fill whatever is read before it is written.
template <typename T>
std::unique_ptr<T[]> exactBlock(size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

}  // namespace

// ---- Packed rows -------------------------------------------------------------

int32_t packedSize(int32_t width) {
    return (width + 7) / 8;
}

// For x = 10 this takes byte 1 and shifts by 7 - 2 = 5. There is no bounds check, so x must lie
// inside the row.
uint32_t pixelAt(std::span<const uint8_t> row, int32_t x) {
    return (row[static_cast<size_t>(x) / 8] >> (7 - x % 8)) & 1u;
}

// Any nonzero value sets the pixel. For x = 10 the mask is 0x80 >> 2 = 0x20 in byte 1, and the
// other seven pixels of the byte keep their values.
void setPixel(Bytes& row, int32_t x, uint32_t value) {
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (x % 8));
    if (value != 0) {
        row[static_cast<size_t>(x) / 8] |= bit;
    } else {
        row[static_cast<size_t>(x) / 8] &= static_cast<uint8_t>(~bit);
    }
}

int32_t widthOfBits(std::string_view bits) {
    int32_t width = 0;
    for (char c : bits) width += (c == '0' || c == '1') ? 1 : 0;
    return width;
}

// Sizes the row in a first pass over the text and fills it in a second. "101 1" has width 4 and
// becomes the single byte 0xB0.
Bytes rowFromBits(std::string_view bits) {
    Bytes row(static_cast<size_t>(packedSize(widthOfBits(bits))), 0);
    int32_t x = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        setPixel(row, x++, c == '1');
    }
    return row;
}

// For width 20, the runs {1, 3} and {5, 8} give 0x67 0x00 0x00. Overlapping runs merge and an
// empty run sets nothing, but an end must not exceed the width.
Bytes rowWithOnes(int32_t width, std::initializer_list<std::pair<int32_t, int32_t>> runs) {
    Bytes row(static_cast<size_t>(packedSize(width)), 0);
    for (const auto& [start, end] : runs) {
        for (int32_t x = start; x < end; ++x) setPixel(row, x, 1);
    }
    return row;
}

// Compares only the first width pixels, so differing padding bits do not matter. Both rows must
// hold at least that many.
bool samePixels(std::span<const uint8_t> a, std::span<const uint8_t> b, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        if (pixelAt(a, x) != pixelAt(b, x)) return false;
    }
    return true;
}

// ---- Patterns ----------------------------------------------------------------

namespace {

Bytes noiseRow(int32_t width, double density, std::mt19937& rng) {
    Bytes row(static_cast<size_t>(packedSize(width)), 0);
    // Scales the density to the generator's 32-bit range: 0.50 gives 2147483647, so about half of
    // the draws fall below it.
    const uint32_t threshold = static_cast<uint32_t>(density * 4294967295.0);
    for (int32_t x = 0; x < width; ++x) setPixel(row, x, rng() < threshold);
    return row;
}

// Alternates colours from a random first one, with runs of 1 to 6000 pixels clipped at the width.
// The inner loop moves x forward, and a run of at least 1 guarantees that the outer loop ends.
Bytes longRunRow(int32_t width, std::mt19937& rng) {
    Bytes row(static_cast<size_t>(packedSize(width)), 0);
    uint32_t colour = rng() & 1;
    for (int32_t x = 0; x < width;) {
        const int32_t run = 1 + static_cast<int32_t>(rng() % 6000);
        for (int32_t end = std::min(width, x + run); x < end; ++x) setPixel(row, x, colour);
        colour ^= 1;
    }
    return row;
}

// above must be a row of the same width. Only LongRuns and the noise patterns draw from rng, so
// the other patterns leave the random sequence where it was.
Bytes patternRow(Pattern pattern, int32_t width, const Bytes& above, std::mt19937& rng) {
    Bytes row(static_cast<size_t>(packedSize(width)), 0);
    switch (pattern) {
        case Pattern::AllZero: return row;
        case Pattern::AllOne:
            // Setting single pixels rather than filling bytes keeps the padding bits at 0.
            for (int32_t x = 0; x < width; ++x) setPixel(row, x, 1);
            return row;
        case Pattern::Alternating:
        case Pattern::AlternatingShifted: {
            const uint32_t first = pattern == Pattern::Alternating ? 1 : 0;
            for (int32_t x = 0; x < width; ++x) setPixel(row, x, first ^ (x & 1));
            return row;
        }
        case Pattern::LongRuns: return longRunRow(width, rng);
        case Pattern::Noise2: return noiseRow(width, 0.02, rng);
        case Pattern::Noise10: return noiseRow(width, 0.10, rng);
        case Pattern::Noise50: return noiseRow(width, 0.50, rng);
        case Pattern::Noise90: return noiseRow(width, 0.90, rng);
        case Pattern::Noise98: return noiseRow(width, 0.98, rng);
        case Pattern::SameAsAbove: return above;
        case Pattern::ShiftedAbove:
            // Pixel 0 has no left neighbour and stays 0; the last pixel of the row above drops
            // out.
            for (int32_t x = 1; x < width; ++x) setPixel(row, x, pixelAt(above, x - 1));
            return row;
    }
    return row;
}

}  // namespace

const char* patternName(Pattern pattern) {
    switch (pattern) {
        case Pattern::AllZero: return "AllZero";
        case Pattern::AllOne: return "AllOne";
        case Pattern::Alternating: return "Alternating";
        case Pattern::AlternatingShifted: return "AlternatingShifted";
        case Pattern::LongRuns: return "LongRuns";
        case Pattern::Noise2: return "Noise2";
        case Pattern::Noise10: return "Noise10";
        case Pattern::Noise50: return "Noise50";
        case Pattern::Noise90: return "Noise90";
        case Pattern::Noise98: return "Noise98";
        case Pattern::SameAsAbove: return "SameAsAbove";
        case Pattern::ShiftedAbove: return "ShiftedAbove";
    }
    return "?";
}

// The generator is seeded here, so the same arguments reproduce the same image. With SameAsAbove,
// each row after the first equals the initial noise row.
Image patternImage(Pattern pattern, int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Image image{width, {}};
    Bytes above(static_cast<size_t>(packedSize(width)), 0);
    // Rows that repeat the row above need something above worth repeating.
    const bool copies = pattern == Pattern::SameAsAbove || pattern == Pattern::ShiftedAbove;
    for (int32_t y = 0; y < height; ++y) {
        const Pattern use = copies && y == 0 ? Pattern::Noise10 : pattern;
        image.rows.push_back(patternRow(use, width, above, rng));
        above = image.rows.back();
    }
    return image;
}

// Pattern follows from y modulo 12: row 9 is Noise98, row 10 repeats it, row 11 shifts it and row
// 12 starts over with AllZero. The copying patterns thus always have a noisy row above them.
Image mixedImage(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Image image{width, {}};
    Bytes above(static_cast<size_t>(packedSize(width)), 0);
    constexpr size_t kinds = std::size(kAllPatterns);
    for (int32_t y = 0; y < height; ++y) {
        image.rows.push_back(
            patternRow(kAllPatterns[static_cast<size_t>(y) % kinds], width, above, rng));
        above = image.rows.back();
    }
    return image;
}

// ---- Run rows ----------------------------------------------------------------

std::optional<Bytes> rowFromRunLengths(const Lengths& lengths, int32_t width) {
    // Runs alternate from colour 0 and must also end with it, which takes an odd count. This also
    // rejects an empty list.
    if (lengths.size() % 2 == 0) return std::nullopt;
    Bytes row(static_cast<size_t>(packedSize(width)), 0);
    int64_t x = 0;
    uint32_t colour = 0;
    for (uint16_t length : lengths) {
        // Checked before drawing, so an oversized length cannot write past the row. The 64-bit x
        // keeps the sum from overflowing.
        if (x + length > width) return std::nullopt;
        for (int64_t end = x + length; x < end; ++x) setPixel(row, static_cast<int32_t>(x), colour);
        // A zero length only flips the colour, which is how a row can begin with 1 bits: {0, 3, 5}
        // at width 8 gives 0xE0.
        colour ^= 1;
    }
    if (x != width) return std::nullopt;
    return row;
}

// ---- Encoding ----------------------------------------------------------------

Encoder::Encoder(int32_t width, uint32_t ioCapacity) : name_(freshName("encoded")) {
    file_ = krnFileOpen(name_.c_str(), krnOpenCreateReadWrite, krnPermissionWrite, 0);
    if (file_ == -1) throw std::runtime_error("cannot open " + name_);
    // The destructor does not run when a constructor throws, so the file has to be closed here by
    // hand.
    if (kvbCoderCreate(&coder_, file_, width, ioCapacity) != kvbOk) {
        krnFileClose(file_);
        throw std::runtime_error("cannot create an encoding coder");
    }
    const size_t refBytes = static_cast<size_t>(coder_->bytesPerRow);
    refRow_ = exactBlock<uint8_t>(refBytes);
    // The first row is coded against a reference of 0 bits. The block is uninitialised until this
    // point.
    if (refBytes != 0) std::memset(refRow_.get(), 0, refBytes);
    coder_->refRow = refRow_.get();
    // A new coder has a bitMask of 0; output starts at the top bit of the first byte.
    coder_->bitMask = 0x80;
}

// Does not finish the stream. The reference row outlives the coder, because members are released
// after this body.
Encoder::~Encoder() {
    kvbCoderDestroy(coder_);
    krnFileClose(file_);
}

// Accepts a longer row and ignores the excess. The coder sees a copy of exactly bytesPerRow bytes
// that lasts only for this call; coding failures are returned, not thrown.
int32_t Encoder::encodeRow(std::span<const uint8_t> row) {
    const size_t size = static_cast<size_t>(coder_->bytesPerRow);
    if (row.size() < size) throw std::invalid_argument("row shorter than the width");
    auto block = exactBlock<uint8_t>(size);
    if (size != 0) std::memcpy(block.get(), row.data(), size);
    return kvbEncodeRow(coder_, block.get());
}

// Shows only what has reached the file. Bytes still in the coder's buffer are absent until finish
// has succeeded.
Bytes Encoder::written() const {
    return testkernel::fileBytes(name_).value_or(Bytes{});
}

Bytes encodeImage(const Image& image, uint32_t ioCapacity) {
    Encoder encoder(image.width, ioCapacity);
    for (const Bytes& row : image.rows) {
        if (encoder.encodeRow(row) != kvbOk) throw std::runtime_error("a row failed to encode");
    }
    if (encoder.finish() != kvbOk) throw std::runtime_error("the stream failed to finish");
    return encoder.written();
}

// ---- Decoding ----------------------------------------------------------------

Decoder::Decoder(int32_t width, const Bytes& stream, uint32_t ioCapacity)
    : name_(freshName("decoded")) {
    // The stream must be in place before the file is opened for reading.
    testkernel::putFile(name_, stream);
    file_ = krnFileOpen(name_.c_str(), krnOpenReadOnly, krnPermissionRead, 0);
    if (file_ == -1) throw std::runtime_error("cannot open " + name_);
    if (kvbCoderCreate(&coder_, file_, width, ioCapacity) != kvbOk) {
        krnFileClose(file_);
        throw std::runtime_error("cannot create a decoding coder");
    }
    const uint32_t capacity = kvbChangeListCapacity(static_cast<uint32_t>(width));
    listA_ = exactBlock<int32_t>(capacity);
    listB_ = exactBlock<int32_t>(capacity);
    // Describes the row above the first as having no colour changes: the head is followed directly
    // by three tails. The second list is left uninitialised.
    listA_[0] = kvbChangeHead;
    listA_[1] = listA_[2] = listA_[3] = kvbChangeTail;
    coder_->refChanges = listA_.get();
    coder_->curChanges = listB_.get();
    coder_->changeCapacity = capacity;
    // Room for a 4-byte count and width + 2 lengths of two bytes: width 8 gives 24 bytes. A row of
    // single pixels starting with 1 needs width + 1 lengths, because a zero length comes first.
    runRowSize_ = (static_cast<size_t>(width) + 4) * 2;
    runRowBlock_ = exactBlock<uint8_t>(runRowSize_);
    // A count of 0 makes runLengths return an empty list before the first row is decoded.
    std::memset(runRowBlock_.get(), 0, runRowSize_);
}

Decoder::~Decoder() {
    kvbCoderDestroy(coder_);
    krnFileClose(file_);
}

Lengths Decoder::runLengths() const {
    const RunRow* row = reinterpret_cast<const RunRow*>(runRowBlock_.get());
    const size_t room = (runRowSize_ - sizeof(uint32_t)) / sizeof(uint16_t);
    const uint16_t* lengths = row->runLengths;
    // Caps a count larger than the buffer, so a faulty decoder cannot cause a read past the block
    // here.
    const size_t count = row->runCount < room ? row->runCount : room;
    return Lengths(lengths, lengths + count);
}

// Goes through the coder's own pointer, not listA_, to follow whichever list the coder uses as
// reference. Before any row it returns the head and three tails.
std::vector<int32_t> Decoder::referenceList() const {
    std::vector<int32_t> list;
    int tails = 0;
    for (uint32_t i = 0; i < coder_->changeCapacity && tails < 3; ++i) {
        list.push_back(coder_->refChanges[i]);
        // Only consecutive tails count; another value in between starts the count again. The
        // capacity bounds the walk if three never come together.
        tails = coder_->refChanges[i] == kvbChangeTail ? tails + 1 : 0;
    }
    return list;
}

// The coder must be started before the first row, and a failed start returns no rows. Rows decoded
// before a later failure are kept, whereas run lengths that do not form a row of the width throw.
DecodedImage decodeImage(int32_t width, int32_t height, const Bytes& stream, uint32_t ioCapacity) {
    Decoder decoder(width, stream, ioCapacity);
    DecodedImage image;
    image.result = decoder.start();
    for (int32_t y = 0; y < height && image.result == kvbOk; ++y) {
        image.result = decoder.decodeRow();
        if (image.result != kvbOk) break;
        auto row = rowFromRunLengths(decoder.runLengths(), width);
        if (!row) throw std::runtime_error("a decoded run row is not a row of the width");
        image.rows.push_back(std::move(*row));
    }
    return image;
}

// ---- Hand-chosen symbol sequences ------------------------------------------

Script repeat(int count, const Script& part) {
    Script script;
    for (int i = 0; i < count; ++i) script.insert(script.end(), part.begin(), part.end());
    return script;
}

// Takes the left script by value, so the append leaves the caller's operand unchanged.
Script operator+(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes writeSymbols(const Script& script) {
    // Width 0 is enough, since symbols go straight to the arithmetic coder and no row is encoded.
    Encoder encoder(0);
    KvbCoder* coder = encoder.coder();
    for (const Symbol& symbol : script) {
        KvbModel* model = nullptr;
        switch (symbol.kind) {
            case Symbol::Kind::Mode:
                // The model is picked from the two previous modes before they are shifted. A new
                // coder has 4 in both, so the first mode symbol uses model 4 * 9 + 4 = 40; after a
                // mode of 2 the next uses 4 * 9 + 2 = 38. Run symbols leave this context alone.
                model = &coder->modeModels[coder->prevMode2 * kvbModeSymbols + coder->prevMode];
                coder->prevMode2 = coder->prevMode;
                coder->prevMode = symbol.value;
                break;
            case Symbol::Kind::ZeroRun: model = &coder->zeroRunModel; break;
            case Symbol::Kind::OneRun: model = &coder->oneRunModel; break;
        }
        if (kvbEncodeSymbol(coder, model, symbol.value) != kvbOk) {
            throw std::runtime_error("a chosen symbol failed to encode");
        }
    }
    if (encoder.finish() != kvbOk) throw std::runtime_error("the stream failed to finish");
    return encoder.written();
}

// ---- Corpus ------------------------------------------------------------------

std::string corpusPath(std::string_view relative) {
    return std::string(KVB_CORPUS_DIR) + "/" + std::string(relative);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators copy raw bytes, whitespace included, and binary mode prevents
    // newline translation.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes readGzipFile(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) throw std::runtime_error("cannot read " + path);
    Bytes out;
    uint8_t chunk[1 << 16];
    int got = 0;
    while ((got = gzread(in, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + got);
    // Closed before the result is examined, so the error path releases the handle too. A negative
    // count from gzread means an error, 0 the end of the data.
    gzclose(in);
    if (got < 0) throw std::runtime_error("cannot decompress " + path);
    return out;
}

Image parsePbm(const Bytes& pbm) {
    size_t at = 0;
    auto skipSpaceAndComments = [&] {
        while (at < pbm.size()) {
            if (pbm[at] == '#') {
                while (at < pbm.size() && pbm[at] != '\n') ++at;
            } else if (std::isspace(pbm[at])) {
                ++at;
            } else {
                break;
            }
        }
    };
    // Throws unless at least one digit follows the spaces and comments. The position at is shared
    // with the other lambda, so successive calls read successive numbers.
    auto number = [&] {
        skipSpaceAndComments();
        int64_t value = 0;
        if (at >= pbm.size() || !std::isdigit(pbm[at])) throw std::runtime_error("bad PBM header");
        while (at < pbm.size() && std::isdigit(pbm[at])) value = value * 10 + (pbm[at++] - '0');
        return static_cast<int32_t>(value);
    };
    if (pbm.size() < 2 || pbm[0] != 'P' || pbm[1] != '4') throw std::runtime_error("not a P4 PBM");
    at = 2;
    Image image;
    image.width = number();
    const int32_t height = number();
    // Exactly one byte is skipped, because raster bytes may themselves look like whitespace or
    // '#'.
    ++at;  // the single whitespace before the raster
    const size_t rowBytes = static_cast<size_t>(packedSize(image.width));
    // Checked before any row is sliced out. For "P4\n9 2\n" the raster starts at 7 with 2 bytes
    // per row, so at least 11 bytes are needed; extra ones are ignored.
    if (pbm.size() < at + rowBytes * static_cast<size_t>(height))
        throw std::runtime_error("short PBM");
    for (int32_t y = 0; y < height; ++y, at += rowBytes) {
        image.rows.emplace_back(pbm.begin() + static_cast<ptrdiff_t>(at),
                                pbm.begin() + static_cast<ptrdiff_t>(at + rowBytes));
    }
    return image;
}

}  // namespace codec
