// SPDX-License-Identifier: Apache-2.0
// The symbols of chosen rows, with the model that codes each, recorded as
// the coder codes them: in what order modes and run lengths are written,
// which mode context each mode symbol takes, and how run lengths become
// symbols. The decoder must read the same symbols with the same models.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

#include "codec_support.h"
#include "test_kernel.h"

namespace {

using namespace codec;

// Checks the exact symbol sequence of small images against hand-written lists, then feeds random
// bytes to the decoder to bound the modes in a row. The hook kvbTraceSymbol turns each reported
// symbol into a Coded and appends it to the list that the global recording points to. A Recorder
// sets that pointer for its own lifetime; with none alive, symbols are dropped.
// encodeAndCheckDecoder records the encoder and then the decoder, so the two recorders must not
// overlap. The pointer is a plain global, so recording works for one thread at a time.
struct Coded {
    enum class Model { Mode, ZeroRun, OneRun };
    Model model;
    int context;  // the mode model's index; 0 for the run models
    int32_t symbol;
    bool operator==(const Coded&) const = default;
};

Coded Mode(int context, int32_t symbol) {
    return {Coded::Model::Mode, context, symbol};
}
// Run symbols have no context; the fixed 0 here must match on both sides, since equality compares
// all three fields.
Coded Zero(int32_t symbol) {
    return {Coded::Model::ZeroRun, 0, symbol};
}
Coded One(int32_t symbol) {
    return {Coded::Model::OneRun, 0, symbol};
}

// Lets gtest print readable symbols when lists differ. It is found through argument-dependent
// lookup, so it has to stay in the namespace of Coded.
std::ostream& operator<<(std::ostream& out, const Coded& c) {
    switch (c.model) {
        case Coded::Model::Mode: return out << "mode " << c.symbol << " in context " << c.context;
        case Coded::Model::ZeroRun: return out << "zero-run " << c.symbol;
        case Coded::Model::OneRun: return out << "one-run " << c.symbol;
    }
    // Reached only by a value that is none of the enumerators. With no default case, a compiler
    // can warn when a new model is added but not printed.
    return out;
}

using Symbols = std::vector<Coded>;

Symbols operator+(Symbols a, const Symbols& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Symbols times(int count, const Symbols& part) {
    Symbols all;
    for (int i = 0; i < count; ++i) all = all + part;
    return all;
}

// Null means that nobody is listening. Otherwise it points into the living Recorder, which owns
// the list.
Symbols* recording = nullptr;

// Records every symbol coded while it lives.
class Recorder {
public:
    // Recorders do not nest: the end of an inner one sets the pointer to null, and the outer one
    // would receive nothing more.
    Recorder() { recording = &symbols_; }
    ~Recorder() { recording = nullptr; }
    const Symbols& symbols() const { return symbols_; }

private:
    Symbols symbols_;
};

}  // namespace

// Defined outside the unnamed namespace, because the codec's call has to link to it.
void kvbTraceSymbol(const KvbCoder* coder, const KvbModel* model, int32_t symbol) {
    if (recording == nullptr) return;
    // A model is recognised by its address inside the coder, not by its contents. That makes the
    // records of two different coder objects comparable.
    if (model == &coder->zeroRunModel) {
        recording->push_back(Zero(symbol));
    } else if (model == &coder->oneRunModel) {
        recording->push_back(One(symbol));
    } else {
        const ptrdiff_t index = model - coder->modeModels;
        // A model outside the mode array is recorded with context -1, which no expected list
        // contains, so it shows up as a mismatch.
        const bool isMode = index >= 0 && index < kvbModeContexts;
        recording->push_back(Mode(isMode ? static_cast<int>(index) : -1, symbol));
    }
}

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override {
        // Checked before the reset, while the test kernel still holds the counts of the finished
        // test.
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        testkernel::reset();
    }
};

// Encodes the image and returns what was coded; then decodes the stream and
// checks that the decoder read the same symbols and got the rows back.
Symbols encodeAndCheckDecoder(const Image& image) {
    Symbols written;
    Bytes stream;
    {
        // The inner scope ends this recorder before the decoder's begins. The symbols are copied
        // to written first, as the list dies with its recorder.
        Recorder recorder;
        stream = encodeImage(image);
        written = recorder.symbols();
    }
    Recorder recorder;
    const DecodedImage decoded =
        decodeImage(image.width, static_cast<int32_t>(image.rows.size()), stream);
    EXPECT_EQ(decoded.result, kvbOk);
    EXPECT_EQ(recorder.symbols(), written)
        << "the decoder read other symbols than the encoder wrote";
    for (size_t y = 0; y < decoded.rows.size(); ++y) {
        EXPECT_TRUE(samePixels(decoded.rows[y], image.rows[y], image.width)) << "row " << y;
    }
    return written;
}

// The first row of an image is coded against a row of zeros. Pass is chosen when the second
// reference change lies left of the row's next change; equal is not enough. In
// HorizontalToWidthCodesEmptySecondRun both are at 30, so the second row takes the horizontal mode
// with runs 30 and 0.
struct RowSymbolsCase {
    const char* name;
    Image image;
    // Among mode symbols, 0 is horizontal and is followed by two runs, 8 is pass, and 4 is
    // vertical exactly at the reference's change. A change three pixels left of the reference's
    // gives 4 + 3 = 7.
    Symbols expected;
};

class RowSymbols : public TraceTest, public ::testing::WithParamInterface<RowSymbolsCase> {};

TEST_P(RowSymbols, CodesTheseSymbolsWithTheseModels) {
    EXPECT_EQ(encodeAndCheckDecoder(GetParam().image), GetParam().expected);
}

// The colour changes at 2, 5, 8, 9, 10, 12 and 17. Against an identical row that takes one
// vertical mode per change and one for the end at 20, eight in all.
const Bytes kWidth20Row = rowFromBits("00111000 10110000 0111");

// A mode's context is 9 times the mode before last plus the last mode. Both start as 4, which
// gives 40. The pair carries over between rows: the first case ends its first row with modes 7 and
// 4, so its second row opens in context 7 * 9 + 4 = 67.
INSTANTIATE_TEST_SUITE_P(
    Examples, RowSymbols,
    ::testing::Values(
        RowSymbolsCase{"RowAgainstZeroRowThenAgainstItself", Image{20, {kWidth20Row, kWidth20Row}},
                       Symbols{Mode(40, 0), Zero(2), One(3), Mode(36, 0), Zero(3), One(1),
                               Mode(0, 0), Zero(1), One(2), Mode(0, 7), Mode(7, 4)} +
                           Symbols{Mode(67, 4)} + times(7, {Mode(40, 4)})},
        RowSymbolsCase{
            "VerticalPassAndHorizontalWithContextsAcrossRows",
            Image{20,
                  {rowWithOnes(20, {{1, 3}, {5, 8}}), rowWithOnes(20, {{1, 15}}),
                   rowWithOnes(20, {})}},
            {Mode(40, 0), Zero(1), One(2), Mode(36, 0), Zero(2), One(3), Mode(0, 4), Mode(4, 4),
             Mode(40, 8), Mode(44, 0), One(10), Zero(5), Mode(72, 8), Mode(8, 4)}},
        RowSymbolsCase{"HorizontalToWidthCodesEmptySecondRun",
                       Image{30, {rowWithOnes(30, {{10, 30}}), rowWithOnes(30, {})}},
                       {Mode(40, 0), Zero(10), One(20), Mode(36, 0), Zero(30), One(0)}},
        RowSymbolsCase{"RowStartingWithOneCodesEmptyFirstRun",
                       Image{40, {rowWithOnes(40, {{10, 40}}), rowWithOnes(40, {{0, 3}})}},
                       {Mode(40, 0), Zero(10), One(30), Mode(36, 0), Zero(0), One(3), Mode(0, 0),
                        Zero(37), One(0)}},
        RowSymbolsCase{
            "RowStartingWithOneOverReferenceStartingWithOneIsVertical",
            Image{10, {rowFromBits("1100000000"), rowFromBits("1100000000")}},
            {Mode(40, 0), Zero(0), One(2), Mode(36, 4), Mode(4, 4), Mode(40, 4), Mode(40, 4)}},
        RowSymbolsCase{"PassEvenWhenVerticalOffsetWouldFit",
                       Image{10, {rowWithOnes(10, {{2, 3}}), rowWithOnes(10, {{4, 6}})}},
                       {Mode(40, 0), Zero(2), One(1), Mode(36, 4), Mode(4, 8), Mode(44, 0), Zero(1),
                        One(2), Mode(72, 4)}},
        RowSymbolsCase{"ImageOfZerosIsOneVerticalPerRow",
                       Image{100, std::vector<Bytes>(4, Bytes(13, 0))}, times(4, {Mode(40, 4)})},
        RowSymbolsCase{"RowOfWidthZeroIsOneVertical", Image{0, {Bytes{}, Bytes{}}},
                       times(2, {Mode(40, 4)})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Run lengths as symbols --------------------------------------------------

struct RunLengthCase {
    int32_t length;
    // Lengths below 64 are one symbol. Longer ones first take 103 for each full 2560, then 63 + k
    // for k remaining blocks of 64, and always end with a symbol below 64, even if it is 0. So
    // 2624 is 103, 64, 0.
    std::vector<int32_t> symbols;
};

std::vector<int32_t> symbolsOf(const Symbols& coded, Coded::Model model) {
    std::vector<int32_t> symbols;
    for (const Coded& c : coded) {
        if (c.model == model) symbols.push_back(c.symbol);
    }
    return symbols;
}

// 25 * 2560 = 64000 leaves 1536 = 24 * 64, hence the symbol 63 + 24 = 87 and a closing 0.
std::vector<int32_t> longRun65536() {
    std::vector<int32_t> symbols(25, 103);
    symbols.push_back(87);
    symbols.push_back(0);
    return symbols;
}

std::vector<RunLengthCase> runLengthCases(int32_t shortest) {
    const std::vector<RunLengthCase> all = {
        {0, {0}},
        {63, {63}},
        {64, {64, 0}},
        {127, {64, 63}},
        {128, {65, 0}},
        {2559, {102, 63}},
        {2560, {103, 0}},
        {2623, {103, 63}},
        {2624, {103, 64, 0}},
        {5120, {103, 103, 0}},
        {5184, {103, 103, 64, 0}},
        {65536, longRun65536()},
    };
    std::vector<RunLengthCase> cases;
    for (const RunLengthCase& c : all) {
        if (c.length >= shortest) cases.push_back(c);
    }
    return cases;
}

std::string lengthName(const ::testing::TestParamInfo<RunLengthCase>& info) {
    return "Length" + std::to_string(info.param.length);
}

class RunOfZeros : public TraceTest, public ::testing::WithParamInterface<RunLengthCase> {};
class RunOfOnes : public TraceTest, public ::testing::WithParamInterface<RunLengthCase> {};

// n 0 bits then 8 1 bits: one horizontal mode whose first run is n long.
TEST_P(RunOfZeros, BecomesTheseSymbolsAndComesBack) {
    const int32_t n = GetParam().length;
    // The 8 trailing pixels keep the change at n too far from the reference's change at the row
    // end for a vertical mode, which would code no runs.
    const Image image{n + 8, {rowWithOnes(n + 8, {{n, n + 8}})}};
    const Symbols coded = encodeAndCheckDecoder(image);
    EXPECT_EQ(symbolsOf(coded, Coded::Model::ZeroRun), GetParam().symbols);
    EXPECT_EQ(symbolsOf(coded, Coded::Model::OneRun), (std::vector<int32_t>{8}));
}

// n 1 bits then 8 0 bits: an empty run of 0 bits, then the run of n.
TEST_P(RunOfOnes, BecomesTheseSymbolsAndComesBack) {
    const int32_t n = GetParam().length;
    const Image image{n + 8, {rowWithOnes(n + 8, {{0, n}})}};
    const Symbols coded = encodeAndCheckDecoder(image);
    EXPECT_EQ(symbolsOf(coded, Coded::Model::ZeroRun), (std::vector<int32_t>{0}));
    EXPECT_EQ(symbolsOf(coded, Coded::Model::OneRun), GetParam().symbols);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RunOfZeros, ::testing::ValuesIn(runLengthCases(0)), lengthName);
// With n = 0 that row is all 0 bits: one vertical mode and no runs.
INSTANTIATE_TEST_SUITE_P(Lengths, RunOfOnes, ::testing::ValuesIn(runLengthCases(1)), lengthName);

// ---- Damaged streams -------------------------------------------------------------

// a0 moves right with every mode it accepts, from before position 0 to at
// most the width; so any row, of any bytes, ends after at most width + 1
// modes, or one more that is refused.
TEST_F(TraceTest, RowsOfRandomStreamsEndWithinWidthPlusOneModes) {
    std::mt19937 rng(57);
    for (int32_t width : {1, 3, 10, 64, 300}) {
        for (int trial = 0; trial < 100; ++trial) {
            SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
            testkernel::reset();
            Bytes stream(3 + rng() % 300);
            // Odd trials use uniform bytes. Even trials AND three draws, so a bit is set about one
            // time in eight and the decoder sees long stretches of zeros.
            for (uint8_t& b : stream)
                b = static_cast<uint8_t>(trial % 2 ? rng() : rng() & rng() & rng());
            Decoder decoder(width, stream, 32);
            // A stream already refused at the start has no rows to count.
            if (decoder.start() != kvbOk) continue;
            for (int row = 0; row < 10; ++row) {
                // A fresh recorder per row keeps the count to the modes of that row.
                Recorder recorder;
                const int32_t result = decoder.decodeRow();
                const auto modes = symbolsOf(recorder.symbols(), Coded::Model::Mode).size();
                // For width 3 that is at most 4 modes in a row that decodes and 5 in one that
                // fails. Run symbols are left out, since one run may take many of them.
                EXPECT_LE(modes, static_cast<size_t>(width) + (result == kvbOk ? 1 : 2));
                if (result != kvbOk) {
                    EXPECT_EQ(result, kvbErrRead);
                    break;
                }
            }
        }
    }
}

}  // namespace
