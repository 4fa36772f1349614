// SPDX-License-Identifier: Apache-2.0
// The codec state and the arithmetic coder: creation and its release on
// every failed allocation, priming, the stream of an empty image, symbols in
// and out, the exact length of a stream, the blocks in which it is read and
// written, and failing writes and reads at any point.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec_support.h"
#include "test_kernel.h"

namespace {

using namespace codec;
using testkernel::Call;

class CoderTest : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
        EXPECT_EQ(testkernel::badHandles(), 0);
        testkernel::reset();
    }

    static int64_t openScratch() {
        testkernel::putFile("scratch", {});
        return krnFileOpen("scratch", krnOpenReadOnly, krnPermissionRead, 0);
    }
};

// The record, the I/O buffer and four arrays for each of 81 + 2 models.
constexpr int kCreationAllocations = 2 + (kvbModeContexts + 2) * 4;

TEST_F(CoderTest, FreshCoderHoldsInitialRegistersAndModels) {
    struct Case {
        int32_t width;
        int32_t bytesPerRow;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{70000, 8750}}) {
        SCOPED_TRACE(c.width);
        const int64_t file = openScratch();
        KvbCoder* coder = nullptr;
        ASSERT_EQ(kvbCoderCreate(&coder, file, c.width, 123), kvbOk);
        EXPECT_EQ(testkernel::callCount(Call::Alloc), kCreationAllocations);
        EXPECT_EQ(coder->file, file);
        EXPECT_EQ(coder->width, c.width);
        EXPECT_EQ(coder->bytesPerRow, c.bytesPerRow);
        EXPECT_EQ(coder->ioCapacity, 123u);
        EXPECT_NE(coder->ioBuffer, nullptr);
        EXPECT_EQ(coder->low, 0u);
        EXPECT_EQ(coder->high, 0x20000u);
        EXPECT_EQ(coder->value, 0u);
        EXPECT_EQ(coder->pendingBits, 0);
        EXPECT_EQ(coder->bitByte, 0);
        EXPECT_EQ(coder->bitMask, 0);
        EXPECT_EQ(coder->ioPos, 0u);
        EXPECT_EQ(coder->ioValid, 0u);
        EXPECT_EQ(coder->prevMode, 4);
        EXPECT_EQ(coder->prevMode2, 4);
        EXPECT_EQ(coder->refRow, nullptr);
        EXPECT_EQ(coder->refChanges, nullptr);
        EXPECT_EQ(coder->curChanges, nullptr);
        for (const KvbModel& model : coder->modeModels) EXPECT_EQ(model.cumFreq[0], 9u);
        EXPECT_EQ(coder->zeroRunModel.cumFreq[0], 104u);
        EXPECT_EQ(coder->oneRunModel.cumFreq[0], 104u);
        kvbCoderDestroy(coder);
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        krnFileClose(file);
        testkernel::reset();
    }
}

TEST_F(CoderTest, ReleasesEverythingWhenAnyAllocationOfCreationFails) {
    for (int k = 1; k <= kCreationAllocations; ++k) {
        SCOPED_TRACE(k);
        testkernel::reset();
        testkernel::failAllocation(k);
        KvbCoder* coder = reinterpret_cast<KvbCoder*>(this);
        EXPECT_EQ(kvbCoderCreate(&coder, 0x1234, 100, 0x8000), kvbErrNoMemory);
        EXPECT_EQ(coder, nullptr);
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
    }
}

TEST_F(CoderTest, DestroyLeavesDriverBlocksAndFileAlone) {
    const int64_t file = openScratch();
    KvbCoder* coder = nullptr;
    ASSERT_EQ(kvbCoderCreate(&coder, file, 16, 64), kvbOk);
    uint8_t refRow[2] = {};
    int32_t lists[2][4] = {};
    coder->refRow = refRow;
    coder->refChanges = lists[0];
    coder->curChanges = lists[1];
    kvbCoderDestroy(coder);
    EXPECT_EQ(testkernel::badFrees(), 0);  // nothing of the driver's went to the kernel
    EXPECT_EQ(testkernel::openFileCount(), 1u);
    EXPECT_EQ(krnFileClose(file), 0);
}

// ---- Stream ends -------------------------------------------------------------

TEST_F(CoderTest, ImageWithoutSymbolsIsThreeByteStream) {
    Encoder encoder(8);
    ASSERT_EQ(encoder.finish(), kvbOk);
    EXPECT_EQ(encoder.written(), (Bytes{0x40, 0x00, 0x00}));
}

TEST_F(CoderTest, PrimingTakesFirstSeventeenBitsAndNothingBeyond) {
    struct Case {
        Bytes stream;
        uint32_t value;
    };
    for (const Case& c : {Case{{0x40, 0x00, 0x00}, 0x8000}, Case{{0xA5, 0x5A, 0xC3}, 0x14AB5},
                          Case{{0xFF, 0xFF, 0x7F}, 0x1FFFE}}) {
        for (uint32_t capacity : {1u, 3u, 0x8000u}) {
            SCOPED_TRACE(capacity);
            testkernel::reset();
            Decoder decoder(8, c.stream, capacity);
            ASSERT_EQ(decoder.start(), kvbOk);
            EXPECT_EQ(decoder.coder()->value, c.value);
            EXPECT_EQ(decoder.coder()->bitByte, c.stream[2]);
            EXPECT_EQ(decoder.coder()->bitMask, 0x80);
            EXPECT_EQ(decoder.coder()->low, 0u);
            EXPECT_EQ(decoder.coder()->high, 0x20000u);
            const auto reads = testkernel::eventsOf(Call::Read);
            EXPECT_EQ(reads.size(), capacity == 1 ? 3u : 1u);
            for (const auto& read : reads) EXPECT_GT(read.result, 0);
        }
    }
}

TEST_F(CoderTest, PrimingFailsOnStreamShorterThanThreeBytes) {
    for (const Bytes& stream : {Bytes{}, Bytes{0x40}, Bytes{0x40, 0x00}}) {
        SCOPED_TRACE(stream.size());
        Decoder decoder(8, stream, 1);
        EXPECT_EQ(decoder.start(), kvbErrRead);
    }
}

// ---- Symbols -----------------------------------------------------------------

// A symbol of a chosen model of the coder: mode model `context`, or a run model.
struct CodedSymbol {
    int context;  // 0..80, or kZeroRun / kOneRun
    int32_t symbol;
};
constexpr int kZeroRun = -1;
constexpr int kOneRun = -2;

KvbModel* modelOf(KvbCoder* coder, int context) {
    if (context == kZeroRun) return &coder->zeroRunModel;
    if (context == kOneRun) return &coder->oneRunModel;
    return &coder->modeModels[context];
}

// Skewed symbols over a few models, many enough to halve each model's counts.
std::vector<CodedSymbol> skewedSymbols(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int32_t> skew(0.2);
    std::vector<CodedSymbol> symbols;
    const int contexts[] = {40, 0, kZeroRun, kOneRun};
    for (size_t i = 0; i < count; ++i) {
        const int context = contexts[rng() % 4];
        const int32_t n = context < 0 ? kvbRunSymbols : kvbModeSymbols;
        // A sudden change of the favourite symbol halfway makes ranks move.
        int32_t symbol = skew(rng) % n;
        if (i > count / 2) symbol = n - 1 - symbol;
        symbols.push_back({context, symbol});
    }
    return symbols;
}

TEST_F(CoderTest, DecodesEverySymbolItEncodedAndReadsTheWholeStream) {
    const auto symbols = skewedSymbols(300000, 5);
    Bytes stream;
    {
        Encoder encoder(0);
        for (const auto& s : symbols) {
            ASSERT_EQ(
                kvbEncodeSymbol(encoder.coder(), modelOf(encoder.coder(), s.context), s.symbol),
                kvbOk);
        }
        ASSERT_EQ(encoder.finish(), kvbOk);
        stream = encoder.written();
    }
    testkernel::reset();
    Decoder decoder(0, stream, 64);
    ASSERT_EQ(decoder.start(), kvbOk);
    for (size_t i = 0; i < symbols.size(); ++i) {
        int32_t symbol = -1;
        KvbModel* model = modelOf(decoder.coder(), symbols[i].context);
        ASSERT_EQ(kvbDecodeSymbol(decoder.coder(), model, &symbol), kvbOk) << "symbol " << i;
        ASSERT_EQ(symbol, symbols[i].symbol) << "symbol " << i;
    }
    uint64_t delivered = 0;
    for (const auto& read : testkernel::eventsOf(Call::Read)) {
        ASSERT_GT(read.result, 0) << "a read beyond the end of the stream";
        delivered += static_cast<uint64_t>(read.result);
    }
    EXPECT_EQ(delivered, stream.size());
}

// ---- Stream length and I/O blocks --------------------------------------------

struct StreamCase {
    const char* name;
    Image (*image)();
};

std::vector<StreamCase> streamCases() {
    return {
        {"NoRows",
         [] {
             return Image{64, {}};
         }},
        {"OneRowOfWidthOne",
         [] {
             return Image{1, {Bytes{0x80}}};
         }},
        {"WidthZeroRows",
         [] {
             return Image{0, {Bytes{}, Bytes{}}};
         }},
        {"Width20TwoRows",
         [] {
             return Image{20, {rowWithOnes(20, {{1, 3}, {5, 8}}), rowWithOnes(20, {{1, 15}})}};
         }},
        {"Mixed65", [] { return mixedImage(65, 60, 3); }},
        {"Mixed2625", [] { return mixedImage(2625, 24, 4); }},
    };
}

class StreamLength : public CoderTest, public ::testing::WithParamInterface<StreamCase> {};

// The decoder fetches a byte only for its first bit, 17 bits to prime and one
// per doubling; the encoder writes ceil((D + 17) / 8) bytes for D doublings.
// So decoding every row must take every byte of the stream and ask for none
// beyond it, whatever the size of the reads.
TEST_P(StreamLength, DecoderNeedsEveryByteAndNoneBeyond) {
    const Image image = GetParam().image();
    const Bytes stream = encodeImage(image);
    const uint32_t length = static_cast<uint32_t>(stream.size());
    for (uint32_t capacity : {1u, 7u, length - 1, length, length + 1, 0x8000u}) {
        if (capacity == 0) continue;
        SCOPED_TRACE(capacity);
        testkernel::reset();
        const DecodedImage decoded =
            decodeImage(image.width, static_cast<int32_t>(image.rows.size()), stream, capacity);
        ASSERT_EQ(decoded.result, kvbOk);
        ASSERT_EQ(decoded.rows.size(), image.rows.size());
        for (size_t y = 0; y < image.rows.size(); ++y) {
            EXPECT_TRUE(samePixels(decoded.rows[y], image.rows[y], image.width)) << "row " << y;
        }
        uint64_t delivered = 0;
        const auto reads = testkernel::eventsOf(Call::Read);
        for (const auto& read : reads) {
            EXPECT_GT(read.result, 0) << "a read beyond the end of the stream";
            if (read.result > 0) delivered += static_cast<uint64_t>(read.result);
        }
        EXPECT_EQ(delivered, length);
        EXPECT_EQ(reads.size(), (length + capacity - 1) / capacity);
    }
}

// Writes carry full buffers, the last one the rest; never an empty write,
// and the stream does not depend on the size of the buffer.
TEST_P(StreamLength, WritesFullBuffersThenTheRest) {
    const Image image = GetParam().image();
    const Bytes stream = encodeImage(image);
    const uint32_t length = static_cast<uint32_t>(stream.size());
    for (uint32_t capacity : {1u, 7u, length - 1, length, length + 1, 0x8000u}) {
        if (capacity == 0) continue;
        SCOPED_TRACE(capacity);
        testkernel::reset();
        EXPECT_EQ(encodeImage(image, capacity), stream);
        const auto writes = testkernel::eventsOf(Call::Write);
        ASSERT_EQ(writes.size(), (length + capacity - 1) / capacity);
        for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].count, capacity);
        EXPECT_EQ(writes.back().count, length - capacity * (writes.size() - 1));
    }
}

// A buffer leaves in the row whose bits complete the byte after it, not
// later: after every row the writes so far and ioPos account for exactly
// the bytes the row completed, as one buffer larger than the stream counts
// them.
TEST_P(StreamLength, WritesLeaveInTheRowThatFillsTheirBuffer) {
    const Image image = GetParam().image();
    std::vector<uint32_t> completed;
    {
        Encoder whole(image.width);
        for (const Bytes& row : image.rows) {
            ASSERT_EQ(whole.encodeRow(row), kvbOk);
            completed.push_back(whole.coder()->ioPos);
        }
    }
    for (uint32_t capacity : {1u, 3u, 4u, 5u, 16u}) {
        SCOPED_TRACE(capacity);
        testkernel::reset();
        Encoder encoder(image.width, capacity);
        for (size_t y = 0; y < image.rows.size(); ++y) {
            ASSERT_EQ(encoder.encodeRow(image.rows[y]), kvbOk);
            const uint32_t bytes = completed[y];
            const uint32_t writes = bytes == 0 ? 0 : (bytes - 1) / capacity;
            ASSERT_EQ(testkernel::callCount(Call::Write), static_cast<int>(writes)) << "row " << y;
            ASSERT_EQ(encoder.coder()->ioPos, bytes - writes * capacity) << "row " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, StreamLength, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failing writes and reads ------------------------------------------------

// Encodes until the first result other than 1 and returns it.
int32_t encodeUntilFailure(const Image& image, uint32_t capacity) {
    Encoder encoder(image.width, capacity);
    for (const Bytes& row : image.rows) {
        if (const int32_t r = encoder.encodeRow(row); r != kvbOk) return r;
    }
    return encoder.finish();
}

TEST_F(CoderTest, ShortWriteAtAnyPointEndsEncodingWithMinus5) {
    const Image image = mixedImage(65, 40, 9);
    constexpr uint32_t kCapacity = 16;
    ASSERT_EQ(encodeUntilFailure(image, kCapacity), kvbOk);
    const auto clean = testkernel::eventsOf(Call::Write);
    ASSERT_GT(clean.size(), 10u);
    for (size_t n = 1; n <= clean.size(); ++n) {
        const int32_t asked = static_cast<int32_t>(clean[n - 1].count);
        for (int32_t result : {0, -1, asked - 1}) {
            SCOPED_TRACE(testing::Message() << "write " << n << " returns " << result);
            testkernel::reset();
            testkernel::shortWrite(static_cast<int>(n), result);
            EXPECT_EQ(encodeUntilFailure(image, kCapacity), kvbErrShortWrite);
            EXPECT_EQ(testkernel::callCount(Call::Write), static_cast<int>(n));
        }
    }
}

TEST_F(CoderTest, FailedReadAtAnyPointEndsDecodingWithMinus7) {
    const Image image = mixedImage(65, 40, 11);
    const Bytes stream = encodeImage(image);
    constexpr uint32_t kCapacity = 5;
    testkernel::reset();
    ASSERT_EQ(decodeImage(image.width, 40, stream, kCapacity).result, kvbOk);
    const int reads = testkernel::callCount(Call::Read);
    ASSERT_GT(reads, 10);
    // 0 and -1 as a kernel returns them; -2 and more than was asked as a
    // faulty one might: every one of them is a failed read.
    constexpr int32_t kMoreThanAsked = static_cast<int32_t>(kCapacity) + 1;
    for (int n = 1; n <= reads; ++n) {
        for (int32_t result : {0, -1, -2, INT32_MIN, kMoreThanAsked, INT32_MAX}) {
            SCOPED_TRACE(testing::Message() << "read " << n << " returns " << result);
            testkernel::reset();
            testkernel::failRead(n, result);
            Decoder decoder(image.width, stream, kCapacity);
            int32_t outcome = decoder.start();
            int rows = 0;
            while (outcome == kvbOk && rows < 40) {
                const Bytes before(decoder.runRowBlock().begin(), decoder.runRowBlock().end());
                const int32_t* reference = decoder.coder()->refChanges;
                outcome = decoder.decodeRow();
                if (outcome == kvbOk) {
                    ASSERT_TRUE(
                        samePixels(rowFromRunLengths(decoder.runLengths(), image.width).value(),
                                   image.rows[static_cast<size_t>(rows)], image.width));
                    ++rows;
                } else {
                    // A failed row hands nothing over and keeps the reference.
                    EXPECT_EQ(Bytes(decoder.runRowBlock().begin(), decoder.runRowBlock().end()),
                              before);
                    EXPECT_EQ(decoder.coder()->refChanges, reference);
                }
            }
            EXPECT_EQ(outcome, kvbErrRead);
            EXPECT_EQ(testkernel::callCount(Call::Read), n);
        }
    }
}

}  // namespace
