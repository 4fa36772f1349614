// SPDX-License-Identifier: Apache-2.0
// The row coders: run-length rows of chosen rows, hand-made streams that the
// decoder must accept or refuse, damaged streams, change lists for the
// widest rows, and round trips over images that stress the coder.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec_support.h"
#include "test_kernel.h"

namespace {

using namespace codec;

constexpr int32_t kHead = kvbChangeHead;
constexpr int32_t kTail = kvbChangeTail;

Lengths cat(std::initializer_list<Lengths> parts) {
    Lengths all;
    for (const Lengths& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Repeats the part as a whole: times(2, {65535, 0}) is 65535, 0, 65535, 0. A count of 0 gives an
// empty list.
Lengths times(int count, const Lengths& part) {
    Lengths all;
    for (int i = 0; i < count; ++i) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class RowTest : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    // Decoders and encoders made in the test body are gone by now, so a block still live here was
    // leaked by one of them.
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
        testkernel::reset();
    }
};

// ---- Run rows ----------------------------------------------------------------

struct RunRowCase {
    const char* name;
    // A function and not an Image, so that registering the cases builds no images; lambdas without
    // captures convert to it.
    Image (*image)();                    // encoded, then decoded row by row
    Lengths lastRow;                     // the run row of the last row
    std::vector<int32_t> lastList = {};  // its change list, when given
};

class RunRows : public RowTest, public ::testing::WithParamInterface<RunRowCase> {};

// Encodes the whole image, then compares each decoded row by its pixels. The exact split into
// lengths is compared for the last row only, so earlier rows of a case serve as reference rows for
// it.
TEST_P(RunRows, LastRowComesBackAsTheseRunLengths) {
    const RunRowCase& c = GetParam();
    const Image image = c.image();
    Decoder decoder(image.width, encodeImage(image));
    ASSERT_EQ(decoder.start(), kvbOk);
    for (const Bytes& row : image.rows) {
        ASSERT_EQ(decoder.decodeRow(), kvbOk);
        // Gives no value when the lengths do not form a row of the width, so that is ruled out
        // before the pixels are compared.
        const auto decoded = rowFromRunLengths(decoder.runLengths(), image.width);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(samePixels(*decoded, row, image.width));
    }
    // The decoder's own count is checked apart from the lengths, so a wrong count shows up by
    // itself.
    EXPECT_EQ(decoder.runRow()->runCount, c.lastRow.size());
    EXPECT_EQ(decoder.runLengths(), c.lastRow);
    if (!c.lastList.empty()) {
        EXPECT_EQ(decoder.referenceList(), c.lastList);
    }
}

Image zeroRows(int32_t width, int32_t height) {
    const Bytes zeros(static_cast<size_t>(packedSize(width)), 0);
    return Image{width, std::vector<Bytes>(static_cast<size_t>(height), zeros)};
}

// One row of the width whose 1 bits are [start, end).
Image oneRun(int32_t width, int32_t start, int32_t end) {
    return Image{width, {rowWithOnes(width, {{start, end}})}};
}

// The list of a row without 1 bits: the head, no changes, and the three tail entries that close
// the other expected lists too.
const std::vector<int32_t> kEmptyList = {kHead, kTail, kTail, kTail};

// Lengths alternate between 0 bits and 1 bits, and start and end with 0 bits, so their number is
// odd. A run over 65535 is cut by a zero length of the other colour: 200000 zeros are three times
// 65535, each followed by 0, and then 3395. A run of exactly 65535 needs no cut.
INSTANTIATE_TEST_SUITE_P(
    Examples, RunRows,
    ::testing::Values(
        RunRowCase{"RowOfZerosIsOneLength", [] { return zeroRows(1000, 3); }, {1000}, kEmptyList},
        RunRowCase{"RowOfWidthZeroIsOneZeroLength", [] { return zeroRows(0, 2); }, {0}, kEmptyList},
        RunRowCase{"AlternatingOddRowFillsWidthPlusTwoLengths",
                   [] {
                       // The most lengths a width of 3 can have: three runs of one pixel, with an
                       // empty run of zeros at either end, make 3 + 2 = 5.
                       return Image{3, {rowFromBits("101")}};
                   },
                   {0, 1, 1, 1, 0},
                   {kHead, 0, 1, 2, 3, kTail, kTail, kTail}},
        RunRowCase{"RowStartingWithOneStartsWithZeroLength",
                   [] {
                       return Image{4, {rowFromBits("1100")}};
                   },
                   {0, 2, 2}},
        RunRowCase{"RowEndingWithOneEndsWithZeroLength",
                   [] {
                       return Image{4, {rowFromBits("0011")}};
                   },
                   {2, 2, 0}},
        RunRowCase{"HorizontalToWidthEndsListWithEmptyPair",
                   [] {
                       // After the ones end at 3, the other 37 zeros and an empty run of ones
                       // reach the width together. That leaves the pair 40, 40 in the list and the
                       // lengths 37, 0, 0 at the end of the row.
                       return Image{40, {rowWithOnes(40, {{10, 40}}), rowWithOnes(40, {{0, 3}})}};
                   },
                   {0, 3, 37, 0, 0},
                   {kHead, 0, 3, 40, 40, kTail, kTail, kTail}},
        RunRowCase{
            "RunCodedBySeveralModesIsOnePair",
            [] {
                // The reference row has a gap from 3 to 5 under the long run. The places where the
                // coder stops on the way must not appear as changes, so the list holds just 1 and
                // 15.
                return Image{20, {rowWithOnes(20, {{1, 3}, {5, 8}}), rowWithOnes(20, {{1, 15}})}};
            },
            {1, 14, 5},
            {kHead, 1, 15, kTail, kTail, kTail}},
        RunRowCase{"LongRowOfZerosSplitsEvery65535",
                   [] { return zeroRows(200000, 1); },
                   {65535, 0, 65535, 0, 65535, 0, 3395}},
        RunRowCase{"SplitRunsAroundShortRunOfOnes",
                   [] { return oneRun(200000, 70000, 70010); },
                   {65535, 0, 4465, 10, 65535, 0, 64455}},
        RunRowCase{"RunOf65535OnesIsNotSplit", [] { return oneRun(400000, 10, 10 + 65535); },
                   cat({{10, 65535}, times(5, {65535, 0}), {6780}})},
        RunRowCase{"RunOf65536OnesSplitsWithRemainderOne",
                   [] { return oneRun(400000, 10, 10 + 65536); },
                   cat({{10, 65535, 0, 1}, times(5, {65535, 0}), {6779}})},
        RunRowCase{"RunOfTwice65535OnesSplitsOnce", [] { return oneRun(400000, 10, 10 + 131070); },
                   cat({{10, 65535, 0, 65535}, times(4, {65535, 0}), {6780}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hand-made streams ---------------------------------------------------------

struct ScriptCase {
    const char* name;
    int32_t width;
    Script (*script)();            // made when the test runs
    // One result for each row to decode; the number of results is also the number of rows tried.
    // It must not be empty, since the test reads the last one.
    std::vector<int32_t> results;  // of each row in turn
    Lengths lastRow = {};          // when the last row is accepted
    std::vector<int32_t> lastList = {};
};

class Scripts : public RowTest, public ::testing::WithParamInterface<ScriptCase> {};

// Writes the symbols as they stand, without the row encoder, which is how streams can be made that
// the encoder would not produce.
TEST_P(Scripts, DecodesRowsWithTheseResults) {
    const ScriptCase& c = GetParam();
    Decoder decoder(c.width, writeSymbols(c.script()));
    ASSERT_EQ(decoder.start(), kvbOk);
    for (size_t y = 0; y < c.results.size(); ++y) {
        SCOPED_TRACE(y);
        // An accepted row becomes the reference of the next one, while a refused row must leave
        // the reference where it was. The pointer is taken before each row to tell the two apart.
        const int32_t* reference = decoder.coder()->refChanges;
        ASSERT_EQ(decoder.decodeRow(), c.results[y]);
        if (c.results[y] != kvbOk) {
            EXPECT_EQ(decoder.coder()->refChanges, reference);
        }
    }
    // After a refused row there are no lengths or changes to compare, so cases that end in an
    // error leave both fields empty.
    if (c.results.back() == kvbOk) {
        EXPECT_EQ(decoder.runLengths(), c.lastRow);
        EXPECT_EQ(decoder.referenceList(), c.lastList);
    }
}

// Streams that no row encoder writes but that describe rows: the decoder
// takes them as the format reads them.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Scripts,
    ::testing::Values(ScriptCase{"MakeUpSymbolsAddInAnyOrder",
                                 140,
                                 [] {
                                     // The zeros add up to 64 + 64 + 5 = 133 and the 7 ones then
                                     // reach the width of 140, so an empty run of zeros closes the
                                     // row.
                                     return Script{M(0), Z(64), Z(64), Z(5), O(7)};
                                 },
                                 {kvbOk},
                                 {133, 7, 0},
                                 {kHead, 133, 140, kTail, kTail, kTail}},
                      ScriptCase{"LongestMakeUpRepeats",
                                 7690,
                                 [] { return Script{M(0), Z(103), Z(103), Z(103), Z(0), O(10)}; },
                                 {kvbOk},
                                 {7680, 10, 0},
                                 {kHead, 7680, 7690, kTail, kTail, kTail}},
                      ScriptCase{"HorizontalRunsAreCutAtWidth",
                                 10,
                                 [] {
                                     // 12 zeros do not fit in 10 pixels and are cut to 10. Nothing
                                     // is left for the ones, so their run is empty and both
                                     // changes lie at 10.
                                     return Script{M(0), Z(12), O(5)};
                                 },
                                 {kvbOk},
                                 {10, 0, 0},
                                 {kHead, 10, 10, kTail, kTail, kTail}},
                      ScriptCase{"SecondHorizontalRunIsCutAtWidth",
                                 10,
                                 [] {
                                     // The 3 zeros leave 7 pixels, so the 20 ones are cut to 7 and
                                     // the second change lies at the width.
                                     return Script{M(0), Z(3), O(20)};
                                 },
                                 {kvbOk},
                                 {3, 7, 0},
                                 {kHead, 3, 10, kTail, kTail, kTail}}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty runs of 1 bits one pixel apart: a pair per pixel, far more than any
// row of the width can have.
Script emptyRunsAtEveryPixel(int32_t width) {
    // Each step adds two changes while the row moves on by one pixel. Width 20000 gives 40000
    // changes against a list of 32768 entries, and width 40000 gives 80000 against 40004. At width
    // 3 the list has room, but the 7 lengths 1, 0, 1, 0, 1, 0, 0 exceed the limit of 3 + 2.
    return repeat(width, {M(0), Z(1), O(0)});
}

// Vertical modes that would end the row, were the mode before them accepted.
const Script kFinishRow = {M(4), M(4)};

// Streams no encoder can have written: each breaks one rule and is refused.
// Where the offending mode, if taken, would leave a row the decoder could
// still complete, the stream goes on to complete it.
INSTANTIATE_TEST_SUITE_P(
    Refused, Scripts,
    ::testing::Values(
        ScriptCase{"RejectsVerticalModeBeyondWidth", 10, [] { return Script{M(1)}; }, {kvbErrRead}},
        ScriptCase{"RejectsVerticalModeBeyondWidthLaterInRow",
                   10,
                   [] {
                       // The first pair is valid and brings the row to 2 + 3 = 5, so the check
                       // against the width must also hold once changes are already in the list.
                       return Script{M(0), Z(2), O(3), M(3)};
                   },
                   {kvbErrRead}},
        ScriptCase{"RejectsVerticalModeOntoA0",
                   10,
                   [] {
                       // With runs of 5 and 2 taken the row stands at 7, and the refused mode
                       // would place the next change on that same pixel.
                       return Script{M(0), Z(5), O(2), M(7)} + kFinishRow;
                   },
                   {kvbErrRead}},
        ScriptCase{"RejectsVerticalModeLeftOfA0",
                   10,
                   [] {
                       // One zero more than in the case before: the row stands at 8, so the same
                       // mode now points one pixel behind it.
                       return Script{M(0), Z(6), O(2), M(7)} + kFinishRow;
                   },
                   {kvbErrRead}},
        ScriptCase{"RejectsVerticalModeBeforeRowStart",
                   2,
                   [] { return Script{M(7)} + kFinishRow; },
                   {kvbErrRead}},
        ScriptCase{"RejectsHorizontalModeThatLeavesA0",
                   10,
                   [] { return Script{M(0), Z(3), O(2), M(0), Z(0), O(0)} + kFinishRow; },
                   {kvbErrRead}},
        ScriptCase{"RejectsHorizontalModeThatLeavesA0InRunOfOnes",
                   10,
                   [] {
                       // The ones of this row lie in [2, 5), and it is accepted, so it becomes the
                       // reference of the row under test.
                       const Script firstRow = {M(0), Z(2), O(3), M(4)};
                       // The first mode puts the second row inside a run of ones, where a
                       // horizontal pair starts with the ones. Both of its runs are empty, so the
                       // row would stay where it is; if that were taken, a stream could go on
                       // without ever finishing a row.
                       return firstRow + Script{M(4), M(0), O(0), Z(0)} + kFinishRow;
                   },
                   {kvbOk, kvbErrRead}},
        ScriptCase{"RejectsRowOverflowingChangeList",
                   20000,
                   [] { return emptyRunsAtEveryPixel(20000); },
                   {kvbErrRead}},
        ScriptCase{"RejectsWideRowOverflowingChangeList",
                   40000,
                   [] { return emptyRunsAtEveryPixel(40000); },
                   {kvbErrRead}},
        ScriptCase{"RejectsRunRowLongerThanWidthPlusTwo",
                   3,
                   [] { return emptyRunsAtEveryPixel(3); },
                   {kvbErrRead}},
        ScriptCase{"RejectsRunRowLongerThanWidthPlusTwoAfterValidRow",
                   10,
                   [] { return Script{M(4)} + emptyRunsAtEveryPixel(10); },
                   {kvbOk, kvbErrRead}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged streams -----------------------------------------------------------

// Decodes up to `height` rows of any bytes; every row that comes back must be
// a row of the width. Returns the result that ended the decoding.
int32_t decodeDamaged(int32_t width, int32_t height, const Bytes& stream, uint32_t capacity = 64) {
    // Makes no claim about which pixels come back, only that an accepted row is well formed. A
    // failed start is returned as it is, without trying a row.
    Decoder decoder(width, stream, capacity);
    int32_t result = decoder.start();
    for (int32_t y = 0; y < height && result == kvbOk; ++y) {
        result = decoder.decodeRow();
        if (result != kvbOk) break;
        // Width plus two is the most a row can need, so a larger count would mean lengths written
        // past what the width calls for.
        EXPECT_LE(decoder.runRow()->runCount, static_cast<uint32_t>(width) + 2);
        EXPECT_TRUE(rowFromRunLengths(decoder.runLengths(), width).has_value()) << "row " << y;
    }
    return result;
}

TEST_F(RowTest, TruncatedStreamFailsWithMinus7AfterItsIntactRows) {
    const Image image = mixedImage(65, 30, 21);
    const Bytes stream = encodeImage(image);
    // Stops one byte short of the full stream, so even the loss of the last byte must be noticed.
    // Length 0 covers an empty stream.
    for (size_t length = 0; length < stream.size(); ++length) {
        SCOPED_TRACE(length);
        testkernel::reset();
        const Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(length));
        // Decoding stops at the first failed row, so decoded.rows holds the rows before it, and
        // these must match the image although the stream breaks off later.
        const DecodedImage decoded = decodeImage(image.width, 30, cut, 16);
        EXPECT_EQ(decoded.result, kvbErrRead);
        for (size_t y = 0; y < decoded.rows.size(); ++y) {
            ASSERT_TRUE(samePixels(decoded.rows[y], image.rows[y], image.width)) << "row " << y;
        }
    }
}

TEST_F(RowTest, StreamWithAnyBitFlippedDecodesToRowsOrMinus7) {
    struct Case {
        int32_t width, height;
        size_t bitStep;
    };
    // The widest case flips only each fifth bit, while the narrow ones go through them all.
    for (const Case c : {Case{3, 12, 1}, Case{33, 12, 1}, Case{200, 12, 5}}) {
        const Image image = mixedImage(c.width, c.height, 23);
        const Bytes stream = encodeImage(image);
        for (size_t bit = 0; bit < stream.size() * 8; bit += c.bitStep) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " bit " << bit);
            testkernel::reset();
            Bytes damaged = stream;
            // Bits are counted from the top of each byte: bit 9 is mask 0x40 in byte 1.
            damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            const int32_t result = decodeDamaged(c.width, c.height, damaged);
            // The flipped stream may well describe another image, which the decoder cannot tell
            // from an intended one, so success is as good as a read error. Other results are not.
            EXPECT_TRUE(result == kvbOk || result == kvbErrRead) << result;
        }
    }
}

TEST_F(RowTest, RandomStreamDecodesToRowsOrMinus7) {
    // A fixed seed, so a failing width and trial can be run again with the same bytes.
    std::mt19937 rng(31);
    for (int32_t width : {0, 1, 2, 3, 5, 8, 63, 64, 65, 1000, 40000}) {
        for (int trial = 0; trial < 30; ++trial) {
            SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
            testkernel::reset();
            // From 0 to 399 bytes, so empty streams occur too.
            Bytes stream(rng() % 400);
            // Uniform bytes, and bytes that are mostly 0 or mostly 1 bits.
            const int kind = trial % 3;
            for (uint8_t& b : stream) {
                const uint32_t r = rng();
                // Joining three random words with AND leaves a bit set one time in eight, with OR
                // seven times in eight. The order in which the two calls are evaluated does not
                // change the result.
                b = static_cast<uint8_t>(kind == 0   ? r
                                         : kind == 1 ? r & rng() & rng()
                                                     : r | rng() | rng());
            }
            const int32_t result = decodeDamaged(width, 12, stream);
            EXPECT_TRUE(result == kvbOk || result == kvbErrRead) << result;
        }
    }
}

// ---- Change-list capacity ------------------------------------------------------

TEST(ChangeListCapacity, GrowsOnlyAboveWidth32764) {
    struct Case {
        uint32_t width, entries;
    };
    // The capacity is the width plus 4, rounded up to an even number and never below 32768. So
    // 32764 just fits, 32765 needs 32769 and gets 32770, and 70001 gets 70006. The extra entries
    // cover the head and the three tails, and the rounding gives an odd width room for one change
    // more than it has pixels, as in the row 101.
    for (const Case c : {Case{0, 32768}, Case{1, 32768}, Case{32764, 32768}, Case{32765, 32770},
                         Case{40000, 40004}, Case{70001, 70006}}) {
        EXPECT_EQ(kvbChangeListCapacity(c.width), c.entries) << c.width;
    }
}

// Rows with a run of 1 bits at every other pixel: more runs than a list of
// 32768 entries holds, so they come back only with lists sized by the width.
TEST_F(RowTest, AlternatingPixelsOfWideRowsComeBackExactly) {
    // 32765 is the smallest width that needs more than 32768 entries.
    for (int32_t width : {32765, 40000, 70001}) {
        SCOPED_TRACE(width);
        testkernel::reset();
        Image image{width, {}};
        for (Pattern p :
             {Pattern::Alternating, Pattern::AlternatingShifted, Pattern::Alternating}) {
            // Takes a single row of each pattern, so the three rows of the image follow the order
            // of the list above.
            image.rows.push_back(patternImage(p, width, 1).rows[0]);
        }
        const DecodedImage decoded =
            decodeImage(width, static_cast<int32_t>(image.rows.size()), encodeImage(image));
        ASSERT_EQ(decoded.result, kvbOk);
        for (size_t y = 0; y < image.rows.size(); ++y) {
            EXPECT_TRUE(samePixels(decoded.rows[y], image.rows[y], width)) << "row " << y;
        }
    }
}

// ---- Round trips -----------------------------------------------------------------

// Only the recipe: the images are made when their test runs.
struct RoundTripCase {
    // Built at run time from width, pattern and height, so it owns its text, unlike the names in
    // the other case types.
    std::string name;
    int32_t width;
    int32_t height;
    std::optional<Pattern> pattern;  // every pattern in turn when empty
};

// Runs while the tests are being registered, before any of them starts, so it should stay cheap
// and must not rely on state that SetUp prepares.
std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> cases;
    // Widths on either side of a byte, of 64 bits and of 2624, which is the longest make-up length
    // 2560 plus 64. 70000 goes past both the fixed list size and the longest single run length of
    // 65535.
    const int32_t widths[] = {0, 1, 7, 8, 9, 63, 64, 65, 2623, 2624, 2625, 70000};
    for (int32_t width : widths) {
        const std::string w = "Width" + std::to_string(width);
        for (Pattern p : kAllPatterns) cases.push_back({w + "_" + patternName(p), width, 3, p});
        const int32_t tall = width <= 2625 ? 300 : 24;
        // The heights must differ from one another, since they are part of the name and test names
        // have to be unique.
        for (int32_t height : {0, 1, 2, tall}) {
            cases.push_back(
                {w + "_MixedHeight" + std::to_string(height), width, height, std::nullopt});
        }
    }
    return cases;
}

class RoundTrip : public RowTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, EveryDecodedRowEqualsEncodedRow) {
    const RoundTripCase& c = GetParam();
    // The seed follows from the width and height alone, so a failing case makes the same image
    // when it is run by itself.
    const uint32_t seed = static_cast<uint32_t>(c.width * 7 + c.height);
    const Image image = c.pattern ? patternImage(*c.pattern, c.width, c.height, seed)
                                  : mixedImage(c.width, c.height, seed);
    // With a height of 0 nothing is decoded, yet the result must still be success with no rows.
    const DecodedImage decoded = decodeImage(image.width, c.height, encodeImage(image));
    ASSERT_EQ(decoded.result, kvbOk);
    ASSERT_EQ(decoded.rows.size(), image.rows.size());
    for (size_t y = 0; y < image.rows.size(); ++y) {
        ASSERT_TRUE(samePixels(decoded.rows[y], image.rows[y], image.width)) << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(RowTest, PixelsPastWidthInLastByteChangeNoSymbol) {
    // None of these is a multiple of 8, so the last byte has unused bits in each case: width 9
    // takes two bytes and leaves bits 9 to 15.
    for (int32_t width : {1, 7, 9, 65, 2625}) {
        SCOPED_TRACE(width);
        const Image clean = mixedImage(width, 30, 41);
        Image padded = clean;
        for (Bytes& row : padded.rows) {
            for (int32_t x = width; x < packedSize(width) * 8; ++x) setPixel(row, x, 1);
        }
        // Compares the streams and not the decoded pixels, because padding that reached the coder
        // could change the symbols and still decode to the right row.
        EXPECT_EQ(encodeImage(padded), encodeImage(clean));
    }
}

}  // namespace
