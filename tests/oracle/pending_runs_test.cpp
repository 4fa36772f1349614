// SPDX-License-Identifier: Apache-2.0
// The encoder keeps the bits its doublings shift out of the interval's low end
// and settles them many symbols at a time. Random symbols seldom leave more
// than a few bits pending, so these sequences are chosen to: every symbol of a
// stretch is the one whose sub-range holds the middle of the interval, which
// leaves all its doublings pending, for hundreds of bits before other symbols
// resolve them. The filter unit, one symbol a call and many in one call as a
// row codes them, must write the literal coder's bytes in the same writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kvb.h"
#include "literal_coder.h"
#include "test_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kZeroRunIndex = 81;
constexpr int32_t kOneRunIndex = 82;
constexpr uint32_t kHalf = 0x10000;

struct Coded {
    int32_t model;
    int32_t symbol;
};

oracle::LiteralModel* literalModel(oracle::LiteralCoder* coder, int32_t index) {
    if (index == kZeroRunIndex) return &coder->zeroRunModel;
    if (index == kOneRunIndex) return &coder->oneRunModel;
    return &coder->modeModels[index];
}

KvbModel* fastModel(KvbCoder* coder, int32_t index) {
    if (index == kZeroRunIndex) return &coder->zeroRunModel;
    if (index == kOneRunIndex) return &coder->oneRunModel;
    return &coder->modeModels[index];
}

// The rank whose sub-range of [low, high) holds the half strictly inside.
int32_t rankAcrossTheHalf(const oracle::LiteralCoder& coder, const oracle::LiteralModel& model) {
    const uint32_t range = coder.high - coder.low;
    const uint32_t total = model.cumFreq[0];
    for (int32_t r = 1; r <= model.symbolCount; ++r) {
        const uint32_t bottom = coder.low + model.cumFreq[r] * range / total;
        const uint32_t top = coder.low + model.cumFreq[r - 1] * range / total;
        if (bottom < kHalf && kHalf < top) return r;
    }
    return 0;
}

struct Sequence {
    std::vector<Coded> symbols;
    int32_t longestPending = 0;
};

// Stretches across the half, of up to `stretch` symbols, between a few random
// symbols; the literal coder follows along to tell which symbol crosses.
Sequence makeSequence(uint32_t seed, size_t count, int32_t stretch) {
    std::mt19937 rng(seed);
    testkernel::reset();
    const int64_t file = krnFileOpen("chooser.bin", krnOpenCreateReadWrite, krnPermissionWrite, 0);
    oracle::LiteralCoder coder;
    oracle::literalCoderInit(&coder, file, 1, 0x8000);
    coder.bitMask = 0x80;
    Sequence out;
    int32_t across = 0;
    while (out.symbols.size() < count) {
        if (across == 0)
            across = rng() % 4 == 0 ? -static_cast<int32_t>(1 + rng() % 3)
                                    : static_cast<int32_t>(1 + rng() % stretch);
        const uint32_t pick = rng() % 4;
        const int32_t model = pick == 0   ? kZeroRunIndex
                              : pick == 1 ? kOneRunIndex
                                          : static_cast<int32_t>(rng() % 81);
        oracle::LiteralModel* m = literalModel(&coder, model);
        int32_t symbol = static_cast<int32_t>(rng() % static_cast<uint32_t>(m->symbolCount));
        if (across > 0) {
            if (const int32_t rank = rankAcrossTheHalf(coder, *m); rank != 0)
                symbol = m->rankToSym[rank];
            --across;
        } else {
            ++across;
        }
        EXPECT_EQ(oracle::literalEncodeSymbol(&coder, m, symbol), 1);
        out.longestPending = std::max(out.longestPending, coder.pendingBits);
        out.symbols.push_back({model, symbol});
    }
    krnFileClose(file);
    return out;
}

struct Encoded {
    Bytes bytes;
    std::vector<uint64_t> writes;
};

// The I/O buffer's size; the first bit position is the save's, 0x80.
struct BufferSetup {
    uint32_t capacity;
};

Encoded finish(const char* name) {
    Encoded e;
    e.bytes = *testkernel::fileBytes(name);
    for (const testkernel::Event& w : testkernel::eventsOf(testkernel::Call::Write))
        e.writes.push_back(w.count);
    return e;
}

Encoded encodeLiteral(const std::vector<Coded>& symbols, BufferSetup setup) {
    testkernel::reset();
    const int64_t file = krnFileOpen("literal.bin", krnOpenCreateReadWrite, krnPermissionWrite, 0);
    oracle::LiteralCoder coder;
    oracle::literalCoderInit(&coder, file, 1, setup.capacity);
    coder.bitMask = 0x80;
    for (const Coded& c : symbols)
        EXPECT_EQ(oracle::literalEncodeSymbol(&coder, literalModel(&coder, c.model), c.symbol), 1);
    EXPECT_EQ(oracle::literalEncoderFinish(&coder), 1);
    krnFileClose(file);
    return finish("literal.bin");
}

// `together` symbols a call (1: each on its own).
Encoded encodeFast(const std::vector<Coded>& symbols, BufferSetup setup, size_t together) {
    testkernel::reset();
    const int64_t file = krnFileOpen("fast.bin", krnOpenCreateReadWrite, krnPermissionWrite, 0);
    KvbCoder* coder = nullptr;
    EXPECT_EQ(kvbCoderCreate(&coder, file, 1, setup.capacity), kvbOk);
    coder->bitMask = 0x80;
    std::vector<KvbModel*> models;
    std::vector<int32_t> values;
    for (size_t at = 0; at < symbols.size(); at += together) {
        const size_t end = std::min(symbols.size(), at + together);
        models.clear();
        values.clear();
        for (size_t i = at; i < end; ++i) {
            models.push_back(fastModel(coder, symbols[i].model));
            values.push_back(symbols[i].symbol);
        }
        EXPECT_EQ(kvbEncodeSymbols(coder, models.data(), values.data(),
                                   static_cast<uint32_t>(values.size())),
                  kvbOk);
    }
    EXPECT_EQ(kvbEncoderFinish(coder), kvbOk);
    kvbCoderDestroy(coder);
    krnFileClose(file);
    return finish("fast.bin");
}

struct PendingSource {
    const char* name;
    uint32_t seed;
    size_t count;
    int32_t stretch;  // the most symbols across the half in a row
};

class PendingRuns : public ::testing::TestWithParam<PendingSource> {};

TEST_P(PendingRuns, LongPendingRunsKeepTheLiteralBytesAndWrites) {
    const PendingSource& source = GetParam();
    const Sequence sequence = makeSequence(source.seed, source.count, source.stretch);
    // The fixture does what it is for: runs past what one number holds.
    EXPECT_GT(sequence.longestPending, 64);
    for (const BufferSetup setup :
         {BufferSetup{0x8000}, BufferSetup{1}, BufferSetup{5}, BufferSetup{64}}) {
        SCOPED_TRACE("capacity " + std::to_string(setup.capacity));
        const Encoded literal = encodeLiteral(sequence.symbols, setup);
        for (const size_t together :
             {size_t{1}, size_t{7}, size_t{1000}, sequence.symbols.size()}) {
            SCOPED_TRACE(std::to_string(together) + " symbols a call");
            const Encoded fast = encodeFast(sequence.symbols, setup, together);
            EXPECT_EQ(fast.bytes, literal.bytes);
            EXPECT_EQ(fast.writes, literal.writes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PendingRuns,
                         ::testing::Values(PendingSource{"short", 11, 20000, 8},
                                           PendingSource{"long", 12, 20000, 60},
                                           PendingSource{"verylong", 13, 20000, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
