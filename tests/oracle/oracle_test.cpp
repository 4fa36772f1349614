// SPDX-License-Identifier: Apache-2.0
// Randomised comparisons of the filter's fast coder with the literal coder:
// the same symbols must give the same stream bytes, the same stream must give
// the same symbols, run rows and results, and every krnFileRead must come at
// the same point of the symbol sequence with the same count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvb.h"
#include "literal_coder.h"
#include "test_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testkernel::Call;

// Model numbering shared by both coders and the traces: an index below 81 goes straight into
// modeModels, 81 is zeroRunModel and 82 is oneRunModel. fastModel, literalModel and kvbTraceSymbol
// must agree on it, or equal symbols would be traced under different models.
constexpr int32_t kZeroRunIndex = 81;
constexpr int32_t kOneRunIndex = 82;

// ---- What a run saw ---------------------------------------------------------

struct Coded {
    int32_t model;
    int32_t symbol;
    size_t eventsBefore;  // kernel events logged when the symbol was traced
    // Compares eventsBefore too. Comparisons of the fast coder with the literal one therefore go
    // through withoutEvents first; only the two fast encodings in expectLiteralEncoding are
    // compared with the counts left in.
    bool operator==(const Coded&) const = default;
};

struct Observed {
    std::vector<Coded> symbols;
    // One entry of run lengths for each row that decoded successfully; stays empty when only bare
    // symbols are decoded.
    std::vector<std::vector<uint16_t>> rows;
    // The last call's return value. The coders' values are compared directly, so their failure
    // codes must agree and kvbOk must equal the literal coder's 1.
    int32_t result = 0;
};

// The fast unit's trace seam writes here while a comparison runs.
std::vector<Coded>* fastTrace = nullptr;

// The context is the vector set as traceContext, so it must be non-null and outlive the coding
// calls.
void recordLiteral(void* context, int32_t model, int32_t symbol) {
    static_cast<std::vector<Coded>*>(context)->push_back(
        {model, symbol, testkernel::events().size()});
}

// Read calls (count asked, result) logged before each traced symbol: equal
// sequences mean every read came with the same symbol as the literal one's.
std::vector<std::vector<std::pair<uint64_t, int64_t>>> readsBySymbol(
    const std::vector<Coded>& symbols, const std::vector<testkernel::Event>& log) {
    // The result has one entry per symbol and a last one for what follows the final symbol. With
    // eventsBefore of 2, 2 and 5 and a log of 6 events, the entries cover events 0-1, none, 2-4,
    // and 5 as the tail.
    std::vector<std::vector<std::pair<uint64_t, int64_t>>> out;
    size_t at = 0;
    for (const Coded& c : symbols) {
        std::vector<std::pair<uint64_t, int64_t>> reads;
        // `at` is never set back, so each event is attributed once, to the first symbol traced
        // after it. This relies on eventsBefore never falling along the sequence, which holds as
        // long as the log is not reset during a run.
        for (; at < c.eventsBefore && at < log.size(); ++at) {
            if (log[at].call == Call::Read) reads.emplace_back(log[at].count, log[at].result);
        }
        out.push_back(std::move(reads));
    }
    // Reads after the last traced symbol, such as one that led to the failure ending a decode,
    // would otherwise go uncompared.
    std::vector<std::pair<uint64_t, int64_t>> tail;
    for (; at < log.size(); ++at) {
        if (log[at].call == Call::Read) tail.emplace_back(log[at].count, log[at].result);
    }
    out.push_back(std::move(tail));
    return out;
}

// eventsBefore counts kernel events of every kind, so the coders may differ in it while their
// symbols and reads agree. The vector is taken by value because callers still need the original
// counts for readsBySymbol.
std::vector<Coded> withoutEvents(std::vector<Coded> symbols) {
    for (Coded& c : symbols) c.eventsBefore = 0;
    return symbols;
}

// The inverse of the lookup in kvbTraceSymbol. The index is not checked: anything other than 81
// and 82 must be a valid position in modeModels.
KvbModel* fastModel(KvbCoder* coder, int32_t index) {
    if (index == kZeroRunIndex) return &coder->zeroRunModel;
    if (index == kOneRunIndex) return &coder->oneRunModel;
    return &coder->modeModels[index];
}

oracle::LiteralModel* literalModel(oracle::LiteralCoder* coder, int32_t index) {
    if (index == kZeroRunIndex) return &coder->zeroRunModel;
    if (index == kOneRunIndex) return &coder->oneRunModel;
    return &coder->modeModels[index];
}

int64_t openForWriting(const char* name) {
    return krnFileOpen(name, krnOpenCreateReadWrite, krnPermissionWrite, 0);
}

int64_t openForReading(const char* name) {
    return krnFileOpen(name, krnOpenReadOnly, krnPermissionRead, 0);
}

// ---- Symbol sequences ---------------------------------------------------------

struct SymbolSource {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
    // characters that GoogleTest accepts there.
    const char* name;
    // Seeds the symbols; the tests use seed + 1 for cut lengths and seed + 2 for noise, so those
    // draws do not repeat the symbols' own.
    uint32_t seed;
    size_t count;
    int32_t skew;    // 0 uniform; higher: geometric towards few symbols, long follow runs
    int32_t models;  // how many models share the symbols: few make the counts halve
};

struct ModelSymbol {
    int32_t model;
    int32_t symbol;
};

// Depends on nothing but the source, so each test can call it again and get the same sequence, for
// encoding and then as the list of models to decode with.
std::vector<ModelSymbol> makeSymbols(const SymbolSource& source) {
    std::mt19937 rng(source.seed);
    std::vector<ModelSymbol> out;
    out.reserve(source.count);
    for (size_t i = 0; i < source.count; ++i) {
        // Sources with few models still reach both kinds: models = 2 uses 82 and 40, models = 3
        // adds 81. With 83, picks 0 to 2 are redirected here, so models 0, 1 and 2 do not occur
        // and 40, 81 and 82 come about twice as often as the others.
        constexpr int32_t favourites[] = {kOneRunIndex, 40, kZeroRunIndex};
        const uint32_t pick = rng() % static_cast<uint32_t>(source.models);
        const int32_t model = pick < 3 ? favourites[pick] : static_cast<int32_t>(pick);
        // Run models and mode models have alphabets of different sizes; a symbol has to stay below
        // its own model's n.
        const int32_t n = model >= kZeroRunIndex ? kvbRunSymbols : kvbModeSymbols;
        int32_t symbol;
        if (source.skew == 0) {
            symbol = static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
        } else {
            // The probability works out to 1 / (skew + 1), which gives a mean of skew: for skew 3
            // it is 1 - 1 / (4/3) = 0.25, with mean 3. The draw has no upper bound, so it is
            // clamped to n - 1; where n is small beside the mean, most draws end up on that last
            // symbol.
            std::geometric_distribution<int32_t> g(1.0 - 1.0 / (1.0 + 1.0 / source.skew));
            symbol = std::min(g(rng), n - 1);
            if (rng() % 997 == 0) symbol = n - 1;  // now and then a rare symbol
        }
        out.push_back({model, symbol});
    }
    return out;
}

// How the coder is set up for encoding: the save driver's 32768-byte buffer,
// or smaller ones; the first bit position is the save's, 0x80.
struct EncoderSetup {
    uint32_t capacity = 0x8000;
};

Bytes encodeFast(const std::vector<ModelSymbol>& symbols, std::vector<Coded>* traced,
                 EncoderSetup setup = {}) {
    // The row width passed below is 1, since no rows are coded here, only symbols against chosen
    // models.
    const int64_t file = openForWriting("fast.bin");
    KvbCoder* coder = nullptr;
    EXPECT_EQ(kvbCoderCreate(&coder, file, 1, setup.capacity), kvbOk);
    // Must be set before the first symbol, because it decides where in the first byte the stream
    // begins; encodeLiteral sets the same value.
    coder->bitMask = 0x80;
    fastTrace = traced;
    for (const ModelSymbol& s : symbols) {
        EXPECT_EQ(kvbEncodeSymbol(coder, fastModel(coder, s.model), s.symbol), kvbOk);
    }
    // Has to come before the file's bytes are fetched, as bits still held by the coder belong to
    // the stream too. It also stays inside the traced stretch.
    EXPECT_EQ(kvbEncoderFinish(coder), kvbOk);
    // The pointer refers to the caller's vector, so it is cleared before that vector can go away;
    // later coding then traces nothing.
    fastTrace = nullptr;
    kvbCoderDestroy(coder);
    krnFileClose(file);
    return *testkernel::fileBytes("fast.bin");
}

Bytes encodeLiteral(const std::vector<ModelSymbol>& symbols, std::vector<Coded>* traced,
                    EncoderSetup setup = {}) {
    const int64_t file = openForWriting("literal.bin");
    oracle::LiteralCoder coder;
    oracle::literalCoderInit(&coder, file, 1, setup.capacity);
    coder.bitMask = 0x80;
    // The literal coder carries its trace target itself, where the fast one goes through the
    // global fastTrace.
    coder.trace = recordLiteral;
    coder.traceContext = traced;
    for (const ModelSymbol& s : symbols) {
        EXPECT_EQ(oracle::literalEncodeSymbol(&coder, literalModel(&coder, s.model), s.symbol), 1);
    }
    EXPECT_EQ(oracle::literalEncoderFinish(&coder), 1);
    krnFileClose(file);
    return *testkernel::fileBytes("literal.bin");
}

// Decodes the models' symbols until one fails; the result is that failure or 1.
Observed decodeFast(const Bytes& stream, const std::vector<ModelSymbol>& models,
                    uint32_t capacity) {
    Observed seen;
    testkernel::putFile("in.bin", stream);
    const int64_t file = openForReading("in.bin");
    KvbCoder* coder = nullptr;
    EXPECT_EQ(kvbCoderCreate(&coder, file, 1, capacity), kvbOk);
    // Points into the local result, so it must be cleared again before `seen` is returned.
    fastTrace = &seen.symbols;
    // Starting can already fail, for instance on a stream cut to nothing. The loop is then skipped
    // and that failure is the result, with no symbols seen.
    seen.result = kvbDecoderStart(coder);
    for (size_t i = 0; i < models.size() && seen.result == kvbOk; ++i) {
        // The decoded value is dropped here; the comparison takes symbols from the trace, which
        // also records when each one came.
        int32_t symbol = -1;
        seen.result = kvbDecodeSymbol(coder, fastModel(coder, models[i].model), &symbol);
    }
    fastTrace = nullptr;
    kvbCoderDestroy(coder);
    krnFileClose(file);
    return seen;
}

// Must mirror decodeFast step by step, with the same file contents, width and capacity, so that
// any difference seen comes from the coder.
Observed decodeLiteral(const Bytes& stream, const std::vector<ModelSymbol>& models,
                       uint32_t capacity) {
    Observed seen;
    testkernel::putFile("in.bin", stream);
    const int64_t file = openForReading("in.bin");
    oracle::LiteralCoder coder;
    oracle::literalCoderInit(&coder, file, 1, capacity);
    coder.trace = recordLiteral;
    coder.traceContext = &seen.symbols;
    seen.result = oracle::literalDecoderStart(&coder);
    for (size_t i = 0; i < models.size() && seen.result == 1; ++i) {
        int32_t symbol = -1;
        seen.result =
            oracle::literalDecodeSymbol(&coder, literalModel(&coder, models[i].model), &symbol);
    }
    krnFileClose(file);
    return seen;
}

// Runs a decode with a fresh kernel log and returns what it saw and the log.
template <typename Decode>
std::pair<Observed, std::vector<testkernel::Event>> logged(Decode decode) {
    // Resetting first leaves only this decode's events in the log. Both eventsBefore and the
    // positions in readsBySymbol count from this empty log.
    testkernel::reset();
    Observed seen = decode();
    return {std::move(seen), testkernel::events()};
}

void expectSameDecoding(const Bytes& stream, const std::vector<ModelSymbol>& models,
                        uint32_t capacity, uint32_t readLimit) {
    auto [fast, fastLog] = logged([&] {
        // Set inside the callable because logged resets the kernel before running it; a limit set
        // outside would come before that reset.
        testkernel::limitRead(readLimit);
        return decodeFast(stream, models, capacity);
    });
    auto [literal, literalLog] = logged([&] {
        testkernel::limitRead(readLimit);
        return decodeLiteral(stream, models, capacity);
    });
    SCOPED_TRACE("capacity " + std::to_string(capacity) + ", read limit " +
                 std::to_string(readLimit));
    EXPECT_EQ(fast.result, literal.result);
    // An assertion rather than an expectation: the reads are grouped by symbol, so comparing them
    // says little once the symbols differ. It leaves only this helper, and the calling test goes
    // on with its next capacity or stream.
    ASSERT_EQ(withoutEvents(fast.symbols), withoutEvents(literal.symbols));
    EXPECT_EQ(readsBySymbol(fast.symbols, fastLog), readsBySymbol(literal.symbols, literalLog));
}

class SymbolStreams : public ::testing::TestWithParam<SymbolSource> {};

// Looks at the current log, so it must be called after an encoding and before the next
// testkernel::reset.
std::vector<uint64_t> writeSizes() {
    std::vector<uint64_t> sizes;
    for (const testkernel::Event& e : testkernel::eventsOf(Call::Write)) sizes.push_back(e.count);
    return sizes;
}

TEST_P(SymbolStreams, FastEncoderWritesTheLiteralBytes) {
    const std::vector<ModelSymbol> symbols = makeSymbols(GetParam());
    // The small buffers fill again and again, in the middle of the stream, where the default one
    // of 32768 bytes seldom does. Equal bytes alone would not show a buffer flushed at another
    // size, hence the comparison of write sizes.
    for (const EncoderSetup setup :
         {EncoderSetup{}, EncoderSetup{1}, EncoderSetup{5}, EncoderSetup{64}}) {
        SCOPED_TRACE("capacity " + std::to_string(setup.capacity));
        std::vector<Coded> fastSymbols;
        std::vector<Coded> literalSymbols;
        testkernel::reset();
        const Bytes fast = encodeFast(symbols, &fastSymbols, setup);
        const std::vector<uint64_t> fastWrites = writeSizes();
        testkernel::reset();
        const Bytes literal = encodeLiteral(symbols, &literalSymbols, setup);
        EXPECT_EQ(fast, literal);
        EXPECT_EQ(withoutEvents(fastSymbols), withoutEvents(literalSymbols));
        EXPECT_EQ(fastWrites, writeSizes());
    }
}

TEST_P(SymbolStreams, FastDecoderReadsWhenAndAsTheLiteralOne) {
    const std::vector<ModelSymbol> symbols = makeSymbols(GetParam());
    testkernel::reset();
    std::vector<Coded> ignored;
    const Bytes stream = encodeLiteral(symbols, &ignored);
    // Small buffers need refilling often, so a fast decoder that fetched a byte one symbol too
    // early or too late would show a read in another symbol's group.
    for (const uint32_t capacity : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        expectSameDecoding(stream, symbols, capacity, 0);
    }
    // Reads may now return less than the 4096 bytes asked for. Both the count asked and the result
    // are compared, so the decoders must go on from a partly filled buffer in the same way.
    expectSameDecoding(stream, symbols, 4096, 5);  // short reads
}

TEST_P(SymbolStreams, FastDecoderFailsAtTheSameBitOfACutStream) {
    const std::vector<ModelSymbol> symbols = makeSymbols(GetParam());
    testkernel::reset();
    std::vector<Coded> ignored;
    const Bytes stream = encodeLiteral(symbols, &ignored);
    std::mt19937 rng(GetParam().seed + 1);
    for (int cut = 0; cut < 12; ++cut) {
        // The first four cuts leave 0, 1, 2 and 3 bytes, to end the stream during or just after
        // the decoder's start. The others leave a random length that is at least one byte short of
        // the whole.
        const size_t length = cut < 4 ? static_cast<size_t>(cut) : rng() % stream.size();
        const Bytes shortened(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
        expectSameDecoding(shortened, symbols, cut % 2 == 0 ? 1u : 16u, 0);
    }
}

TEST_P(SymbolStreams, FastDecoderMatchesOnBytesNoEncoderWrote) {
    std::mt19937 rng(GetParam().seed + 2);
    // For 20000 symbols this gives 5003 bytes. The models still come from makeSymbols; they only
    // fix which model decodes next, since the bytes were not made for them.
    Bytes noise(GetParam().count / 4 + 3);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    expectSameDecoding(noise, makeSymbols(GetParam()), 13, 0);
}

// The first three spread their symbols over the full range of models. The last two put 150000
// symbols on three or two models, so each model takes some 50000 or 75000 and its counts are
// rescaled many times.
INSTANTIATE_TEST_SUITE_P(Sources, SymbolStreams,
                         ::testing::Values(SymbolSource{"uniform", 1, 20000, 0, 83},
                                           SymbolSource{"skewed", 2, 30000, 8, 83},
                                           SymbolSource{"veryskewed", 3, 60000, 200, 83},
                                           SymbolSource{"halving", 4, 150000, 3, 3},
                                           SymbolSource{"halvingrare", 5, 150000, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Images -----------------------------------------------------------------

struct ImageSource {
    const char* name;
    uint32_t seed;
    int32_t width;
    int32_t height;
};

// Rows that exercise every mode: copies and shifts of the row above, noise at
// several densities, long runs, all-0 and all-1 rows, changed tail bits.
Bytes makeImage(const ImageSource& source) {
    std::mt19937 rng(source.seed);
    // Rounds up to whole bytes: width 9 takes 2 bytes a row. The encoders step through the image
    // by their coder's bytesPerRow, which has to match this.
    const size_t bytesPerRow = static_cast<size_t>(source.width + 7) / 8;
    Bytes image(bytesPerRow * static_cast<size_t>(source.height), 0);
    // Pixels run from the high bit down: x = 10 is in byte 1, shifted right by 7 - 2 = 5, which is
    // the mask 0x20 that `set` gets from 0x80 >> 2.
    auto pixel = [&](uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; };
    auto set = [&](uint8_t* row, int32_t x, int v) {
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = static_cast<uint8_t>(v ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit));
    };
    for (int32_t y = 0; y < source.height; ++y) {
        uint8_t* row = image.data() + bytesPerRow * static_cast<size_t>(y);
        const uint8_t* above = y > 0 ? row - bytesPerRow : nullptr;
        // Noise, long runs and solid rows take one case in eight each; the other five give rows
        // related to the one above, so vertical references between rows are common.
        switch (rng() % 8) {
            case 0:  // noise
            {
                const uint32_t density = rng() % 100;
                for (int32_t x = 0; x < source.width; ++x) set(row, x, rng() % 100 < density);
                break;
            }
            case 1:  // long runs
            {
                // The colour alternates after each run. Lengths are 1 to 8000 or 1 to 40, with an
                // even chance of either, and the last run is cut off at the width.
                int v = static_cast<int>(rng() % 2);
                for (int32_t x = 0; x < source.width;) {
                    const int32_t length =
                        1 + static_cast<int32_t>(rng() % (rng() % 2 ? 8000 : 40));
                    for (int32_t k = 0; k < length && x < source.width; ++k, ++x) set(row, x, v);
                    v ^= 1;
                }
                break;
            }
            case 2:  // all 0 or all 1
                // Fills whole bytes, so an all-1 row also has its padding bits past the width set.
                std::memset(row, rng() % 2 ? 0xFF : 0x00, bytesPerRow);
                break;
            default:  // the row above with its edges moved a little
                // The first row has nothing above it and stays all 0 in this case.
                if (above) {
                    std::memcpy(row, above, bytesPerRow);
                    // From -4 to 4 pixels. With shift 2, pixel 10 comes from pixel 8 above, while
                    // pixels 0 and 1 have no source and become 0. The source is `above`, not the
                    // copy in `row`, so pixels already moved are not read again.
                    const int32_t shift = static_cast<int32_t>(rng() % 9) - 4;
                    for (int32_t x = 0; x < source.width; ++x) {
                        const int32_t from = x - shift;
                        set(row, x,
                            from >= 0 && from < source.width
                                ? pixel(const_cast<uint8_t*>(above), from)
                                : 0);
                    }
                    // Up to three pixels are set at random, which adds or removes short runs and
                    // keeps the row from being a pure shift.
                    for (int k = 0; k < 3; ++k) {
                        const int32_t x =
                            static_cast<int32_t>(rng() % static_cast<uint32_t>(source.width));
                        set(row, x, rng() % 2);
                    }
                }
                break;
        }
        // The shift binds tighter than the &, so the mask is 0xFF >> (width % 8): 0x7F for width
        // 9, whose last byte holds one pixel in bit 0x80. Only padding bits change, never pixels,
        // so rows are also coded with stray bits past the end.
        if (source.width % 8 != 0 && rng() % 2)
            row[bytesPerRow - 1] ^= static_cast<uint8_t>(rng() & 0xFF >> (source.width % 8));
    }
    return image;
}

// Without lists, as kvbEncodeRow is called directly; with them, as a save
// codes its rows.
enum class Lists { none, save };

Bytes encodeImageFast(const Bytes& image, int32_t width, int32_t height, std::vector<Coded>* traced,
                      Lists with = Lists::none) {
    const int64_t file = openForWriting("fast.kvb");
    KvbCoder* coder = nullptr;
    EXPECT_EQ(kvbCoderCreate(&coder, file, width, 0x8000), kvbOk);
    // The row above the first one, all 0. The vector owns the memory and the coder only points to
    // it, so it must live until the coder is destroyed.
    Bytes refRow(static_cast<size_t>(coder->bytesPerRow), 0);
    coder->refRow = refRow.data();
    coder->bitMask = 0x80;
    auto lists = std::make_unique<KvbEncoderLists>();
    // Started once for the image, then handed to each row in turn, so what the lists keep from one
    // row is there for the next. They are set up for Lists::none as well but not passed on.
    kvbStartEncoderLists(lists.get(), width);
    fastTrace = traced;
    const size_t bytesPerRow = static_cast<size_t>(coder->bytesPerRow);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = image.data() + bytesPerRow * static_cast<size_t>(y);
        EXPECT_EQ(with == Lists::save ? kvbEncodeRowListed(coder, row, lists.get())
                                      : kvbEncodeRow(coder, row),
                  kvbOk);
    }
    EXPECT_EQ(kvbEncoderFinish(coder), kvbOk);
    fastTrace = nullptr;
    kvbCoderDestroy(coder);
    krnFileClose(file);
    return *testkernel::fileBytes("fast.kvb");
}

Bytes encodeImageLiteral(const Bytes& image, int32_t width, int32_t height,
                         std::vector<Coded>* traced) {
    const int64_t file = openForWriting("literal.kvb");
    oracle::LiteralCoder coder;
    oracle::literalCoderInit(&coder, file, width, 0x8000);
    // Takes the place of the reference row and bit position that encodeImageFast sets by hand.
    oracle::literalPrepareSave(&coder);
    coder.trace = recordLiteral;
    coder.traceContext = traced;
    const size_t bytesPerRow = static_cast<size_t>(coder.bytesPerRow);
    for (int32_t y = 0; y < height; ++y) {
        EXPECT_EQ(
            oracle::literalEncodeRow(&coder, image.data() + bytesPerRow * static_cast<size_t>(y)),
            1);
    }
    EXPECT_EQ(oracle::literalEncoderFinish(&coder), 1);
    krnFileClose(file);
    return *testkernel::fileBytes("literal.kvb");
}

// Copies the lengths out because the decoders reuse one RunRow block for all rows of an image.
std::vector<uint16_t> runLengths(const RunRow* runRow) {
    return std::vector<uint16_t>(runRow->runLengths, runRow->runLengths + runRow->runCount);
}

Observed decodeImageFast(const Bytes& stream, int32_t width, int32_t height, uint32_t capacity) {
    Observed seen;
    testkernel::putFile("in.kvb", stream);
    const int64_t file = openForReading("in.kvb");
    KvbCoder* coder = nullptr;
    EXPECT_EQ(kvbCoderCreate(&coder, file, width, capacity), kvbOk);
    // Both lists need this capacity. It must be at least 4, as the first four entries of
    // refChanges are written below.
    const uint32_t lists = kvbChangeListCapacity(static_cast<uint32_t>(width));
    std::vector<int32_t> refChanges(lists), curChanges(lists);
    coder->refChanges = refChanges.data();
    coder->curChanges = curChanges.data();
    coder->changeCapacity = lists;
    // Head followed directly by tails describes a row without changes, the counterpart of the
    // encoder's all-0 row above the first. It must be in place before the first kvbDecodeRow.
    refChanges[0] = kvbChangeHead;
    refChanges[1] = refChanges[2] = refChanges[3] = kvbChangeTail;
    // Room for width + 4 values of 16 bits: 26 bytes for width 9. The block is used as a RunRow
    // through the cast below and must outlive the decoding loop.
    std::vector<uint8_t> runRowBlock((static_cast<size_t>(width) + 4) * 2);
    RunRow* runRow = reinterpret_cast<RunRow*>(runRowBlock.data());
    fastTrace = &seen.symbols;
    seen.result = kvbDecoderStart(coder);
    for (int32_t y = 0; y < height && seen.result == kvbOk; ++y) {
        seen.result = kvbDecodeRow(coder, runRow);
        // A row that fails is not kept, as its contents may be incomplete. Its symbols up to the
        // failure are still compared through the trace.
        if (seen.result == kvbOk) seen.rows.push_back(runLengths(runRow));
    }
    fastTrace = nullptr;
    kvbCoderDestroy(coder);
    krnFileClose(file);
    return seen;
}

Observed decodeImageLiteral(const Bytes& stream, int32_t width, int32_t height, uint32_t capacity) {
    Observed seen;
    testkernel::putFile("in.kvb", stream);
    const int64_t file = openForReading("in.kvb");
    oracle::LiteralCoder coder;
    oracle::literalCoderInit(&coder, file, width, capacity);
    // Given the same list capacity as the fast coder, so that a limit on changes would be met at
    // the same place on damaged streams.
    oracle::literalPrepareLoad(&coder, kvbChangeListCapacity(static_cast<uint32_t>(width)));
    coder.trace = recordLiteral;
    coder.traceContext = &seen.symbols;
    std::vector<uint8_t> runRowBlock((static_cast<size_t>(width) + 4) * 2);
    RunRow* runRow = reinterpret_cast<RunRow*>(runRowBlock.data());
    seen.result = oracle::literalDecoderStart(&coder);
    for (int32_t y = 0; y < height && seen.result == 1; ++y) {
        seen.result = oracle::literalDecodeRow(&coder, runRow);
        if (seen.result == 1) seen.rows.push_back(runLengths(runRow));
    }
    krnFileClose(file);
    return seen;
}

void expectSameImageDecoding(const Bytes& stream, int32_t width, int32_t height,
                             uint32_t capacity) {
    auto [fast, fastLog] = logged([&] { return decodeImageFast(stream, width, height, capacity); });
    auto [literal, literalLog] =
        logged([&] { return decodeImageLiteral(stream, width, height, capacity); });
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    EXPECT_EQ(fast.result, literal.result);
    // Stops here on a mismatch, before the rows and reads, which would only repeat the same
    // difference.
    ASSERT_EQ(withoutEvents(fast.symbols), withoutEvents(literal.symbols));
    EXPECT_EQ(fast.rows, literal.rows);
    EXPECT_EQ(readsBySymbol(fast.symbols, fastLog), readsBySymbol(literal.symbols, literalLog));
}

class Images : public ::testing::TestWithParam<ImageSource> {};

std::vector<std::pair<uint64_t, int64_t>> writesOf(const std::vector<testkernel::Event>& log) {
    std::vector<std::pair<uint64_t, int64_t>> writes;
    for (const testkernel::Event& e : log) {
        if (e.call == Call::Write) writes.emplace_back(e.count, e.result);
    }
    return writes;
}

// The literal bytes and symbols, with and without a save's change lists;
// with them, every write at the same symbol as without.
void expectLiteralEncoding(const Bytes& image, int32_t width, int32_t height) {
    testkernel::reset();
    std::vector<Coded> literalSymbols;
    const Bytes literal = encodeImageLiteral(image, width, height, &literalSymbols);
    testkernel::reset();
    std::vector<Coded> fastSymbols;
    const Bytes fast = encodeImageFast(image, width, height, &fastSymbols);
    // A copy, because the log is reset before the listed encoding and its writes are compared with
    // these at the end.
    const std::vector<testkernel::Event> fastLog = testkernel::events();
    testkernel::reset();
    std::vector<Coded> listedSymbols;
    const Bytes listed = encodeImageFast(image, width, height, &listedSymbols, Lists::save);
    EXPECT_EQ(withoutEvents(fastSymbols), withoutEvents(literalSymbols));
    EXPECT_EQ(fast, literal);
    // Compared with eventsBefore included: the lists may save work, but must not move any kernel
    // call to another symbol.
    EXPECT_EQ(listedSymbols, fastSymbols);
    EXPECT_EQ(listed, literal);
    EXPECT_EQ(writesOf(testkernel::events()), writesOf(fastLog));
}

TEST_P(Images, FastRowEncoderWritesTheLiteralSymbolsAndBytes) {
    const ImageSource& source = GetParam();
    expectLiteralEncoding(makeImage(source), source.width, source.height);
}

TEST_P(Images, FastRowDecoderGivesTheLiteralRowsAndReads) {
    const ImageSource& source = GetParam();
    const Bytes image = makeImage(source);
    testkernel::reset();
    std::vector<Coded> ignored;
    const Bytes stream = encodeImageLiteral(image, source.width, source.height, &ignored);
    expectSameImageDecoding(stream, source.width, source.height, 4096);
    // With one byte of buffer, the place of each refill within the row decoder is compared, not
    // just the total read.
    expectSameImageDecoding(stream, source.width, source.height, 1);
}

TEST_P(Images, FastRowDecoderMatchesOnDamagedStreams) {
    const ImageSource& source = GetParam();
    const Bytes image = makeImage(source);
    testkernel::reset();
    std::vector<Coded> ignored;
    const Bytes stream = encodeImageLiteral(image, source.width, source.height, &ignored);
    std::mt19937 rng(source.seed + 7);
    for (int damage = 0; damage < 6; ++damage) {
        // Starts from the intact stream each time, so damages do not add up.
        Bytes damaged = stream;
        const size_t at = rng() % damaged.size();
        // Flipping a single bit always changes the byte, so each round really differs from the
        // encoder's stream.
        damaged[at] = static_cast<uint8_t>(damaged[at] ^ (1u << (rng() % 8)));
        // In rounds 2 and 5 the stream also ends right after the damaged byte: with at = 40, 41
        // bytes remain.
        if (damage % 3 == 2) damaged.resize(at + 1);
        expectSameImageDecoding(damaged, source.width, source.height, 64);
    }
    Bytes noise(stream.size());
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    expectSameImageDecoding(noise, source.width, source.height, 64);
}

// Widths lie on and beside byte and 64-pixel boundaries, where tail handling changes. 70000 is
// more than a 16-bit run length can hold, so a run across the whole row does not fit in one entry.
// Heights shrink as widths grow, to bound the work.
INSTANTIATE_TEST_SUITE_P(
    Widths, Images,
    ::testing::Values(ImageSource{"w1", 11, 1, 50}, ImageSource{"w2", 12, 2, 50},
                      ImageSource{"w7", 13, 7, 60}, ImageSource{"w8", 14, 8, 60},
                      ImageSource{"w9", 15, 9, 60}, ImageSource{"w31", 16, 31, 60},
                      ImageSource{"w64", 17, 64, 60}, ImageSource{"w65", 18, 65, 60},
                      ImageSource{"w200", 19, 200, 60}, ImageSource{"w1728", 20, 1728, 80},
                      ImageSource{"w2625", 21, 2625, 40}, ImageSource{"w40001", 22, 40001, 8},
                      ImageSource{"w70000", 23, 70000, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Rows past a save's change lists ------------------------------------------

// Rows of a given number of changes: 1-pixel runs two pixels apart from
// `from` on; for an odd number the last run goes on to the end of the row.
Bytes rowWithChanges(int32_t width, int32_t changes, int32_t from) {
    Bytes row(static_cast<size_t>(width + 7) / 8, 0);
    auto set = [&](int32_t x) {
        row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | 0x80 >> (x & 7));
    };
    // Each separate run makes two changes. For 4 changes from 0, pixels 0 and 2 are set, changing
    // at 0, 1, 2 and 3. For 5, pixels 0, 2 and 4 are set and the fill from 5 joins the last run to
    // the row's end, leaving changes at 0 to 4. The runs must fit in the width, since `set` does
    // not check.
    const int32_t runs = (changes + 1) / 2;
    for (int32_t k = 0; k < runs; ++k) set(from + 2 * k);
    if (changes % 2 != 0) {
        for (int32_t x = from + 2 * runs - 1; x < width; ++x) set(x);
    }
    return row;
}

// A few runs of text-like lengths, moved a little from row to row.
Bytes textRow(int32_t width, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes row(static_cast<size_t>(width + 7) / 8, 0);
    // Starts within the first 40 pixels, then alternates runs of 1 to 12 with gaps of 3 to 62.
    // That averages 39 pixels a pair, so about 230 runs at width 9001, far fewer changes than the
    // dense rows have.
    for (int32_t x = static_cast<int32_t>(rng() % 40); x < width;) {
        const int32_t length = 1 + static_cast<int32_t>(rng() % 12);
        for (int32_t k = 0; k < length && x < width; ++k, ++x)
            row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | 0x80 >> (x & 7));
        x += 3 + static_cast<int32_t>(rng() % 60);
    }
    return row;
}

struct ListRowsCase {
    const char* name;
    int32_t width;
    // Changes of each row: 0 for a text row; from: where the dense runs start.
    std::vector<int32_t> changes;
    // Applies only to rows made by rowWithChanges. It moves the point where the list's limit is
    // passed to another position within a 64-pixel word.
    int32_t from;
};

class ListRows : public ::testing::TestWithParam<ListRowsCase> {};

TEST_P(ListRows, RowsPastTheListsAndTheRowsAfterThemKeepTheLiteralBytes) {
    const ListRowsCase& c = GetParam();
    Bytes image;
    uint32_t seed = 1;
    for (const int32_t changes : c.changes) {
        // The seed advances only for text rows, so each one in an image is different.
        const Bytes row =
            changes == 0 ? textRow(c.width, seed++) : rowWithChanges(c.width, changes, c.from);
        image.insert(image.end(), row.begin(), row.end());
    }
    expectLiteralEncoding(image, c.width, static_cast<int32_t>(c.changes.size()));
}

constexpr int32_t kFits = kvbListedChanges;
// The smallest row that no longer fits, one change past kFits, to test both sides of the limit.
constexpr int32_t kPast = kvbListedChanges + 1;

// The order within each case matters: a row is coded against the one above, so listed rows must
// come out right after rows that overflowed, and overflowing rows after listed or overflowing
// ones.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListRows,
    ::testing::Values(
        // a checkerboard-like row between text rows, then its first row after
        ListRowsCase{"checkerboard", 9001, {0, 0, 8999, 0, 0, 0, 9000, 9000, 0, 0}, 0},
        ListRowsCase{"exactlyFull", 8192, {0, kFits, 0, kFits, kFits, 0}, 0},
        ListRowsCase{"oneOver", 8192, {0, kPast, 0, kPast, kPast, 0, kFits, kPast, 0}, 0},
        // the list passes its limit inside a word, and with the tail word
        ListRowsCase{"overInsideAWord", 8257, {0, kPast, 0, kFits, 0, kPast + 31}, 37},
        ListRowsCase{"overInTheTailWord", 8100, {0, kPast, 0, kFits, 0}, 4050},
        ListRowsCase{"denseFirstAndLast", 9001, {8999, 0, 0, 8999}, 0},
        // rows past the lists after listed rows whose runs cross bytes and
        // reach the row's end, a tail word shorter than 64 pixels
        ListRowsCase{"overAfterRunsToTheEnd", 8257, {1, kPast, 3, kPast, kFits - 1, kPast}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Outside the unnamed namespace because the fast unit has to link to it. Does nothing unless a
// comparison has set fastTrace.
void kvbTraceSymbol(const KvbCoder* coder, const KvbModel* model, int32_t symbol) {
    if (!fastTrace) return;
    int32_t index;
    if (model == &coder->zeroRunModel) {
        index = kZeroRunIndex;
    } else if (model == &coder->oneRunModel) {
        index = kOneRunIndex;
    } else {
        // Pointer subtraction counts in whole models, so it gives back the index that fastModel
        // was called with. It is meaningful only for a model inside this coder's own array.
        index = static_cast<int32_t>(model - coder->modeModels);
    }
    fastTrace->push_back({index, symbol, testkernel::events().size()});
}
