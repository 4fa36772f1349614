// SPDX-License-Identifier: Apache-2.0
// The adaptive frequency model: its fresh state, the block search and
// exchange of an update, halving at the total limit, its invariants over long
// runs of updates, and the release of a failed initialisation.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kvb.h"
#include "test_kernel.h"

namespace {

using Values = std::vector<int64_t>;

// A model whose arrays come from the test kernel and go back with it.
class Model {
public:
    // A constructor cannot use the ASSERT macros, so a failed initialisation is only recorded and
    // the test body goes on with a model that may have no symbols.
    explicit Model(int32_t n) { EXPECT_EQ(kvbModelInit(&model_, n), kvbOk); }
    ~Model() {
        // symbolCount tells whether there are arrays to give back: a failed initialisation leaves
        // it 0 and has already released its blocks, so freeing is skipped then.
        if (model_.symbolCount != 0) kvbModelFree(&model_);
    }
    KvbModel* operator->() { return &model_; }
    KvbModel* get() { return &model_; }

    // Sets the counts of ranks 1..n and the cumulative table that they imply.
    void setCounts(const Values& counts) {
        // Needs at least n counts, in falling order if the ranks are to stay sorted. The symbol
        // tables are not touched, so on a fresh model rank r still belongs to symbol r - 1.
        const int32_t n = model_.symbolCount;
        for (int32_t r = 1; r <= n; ++r) model_.freq[r] = static_cast<uint32_t>(counts[r - 1]);
        model_.cumFreq[n] = 0;
        // An entry is the sum of the counts ranked after it, so the table is filled from the last
        // rank up: counts 32760, 4, 3 give 32767, 7, 3, 0, with the total at index 0.
        for (int32_t r = n; r >= 1; --r) model_.cumFreq[r - 1] = model_.cumFreq[r] + model_.freq[r];
    }

    // Ranks count from 1 and symbols from 0, which is why these slices start at different indexes;
    // the cumulative table has one entry more than there are symbols.
    Values symbolsByRank() const { return slice(model_.rankToSym, 1, model_.symbolCount + 1); }
    Values ranksBySymbol() const { return slice(model_.symToRank, 0, model_.symbolCount); }
    Values counts() const { return slice(model_.freq, 1, model_.symbolCount + 1); }
    Values cumulative() const { return slice(model_.cumFreq, 0, model_.symbolCount + 1); }

private:
    // Copies the half-open range [from, to) and widens it to int64_t, so that tables compare with
    // one kind of literal list whatever their element type.
    template <typename T>
    static Values slice(const T* a, int32_t from, int32_t to) {
        return Values(a + from, a + to);
    }
    KvbModel model_{};
};

// Both ends are included and the sign of step gives the direction: iota(3, 0, -1) is 3, 2, 1, 0. A
// step of 0 must not be passed, as the loop might never end.
Values iota(int64_t from, int64_t to, int64_t step = 1) {
    Values v;
    for (int64_t x = from; step > 0 ? x <= to : x >= to; x += step) v.push_back(x);
    return v;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    // Runs after the locals of the test body are destroyed, so a Model declared there must have
    // returned its blocks by now.
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
        testkernel::reset();
    }
};

TEST_F(ModelTest, FreshModelRanksSymbolsInOrderWithUnitCounts) {
    for (int32_t n : {1, 9, 104}) {
        SCOPED_TRACE(n);
        Model model(n);
        EXPECT_EQ(model->symbolCount, n);
        EXPECT_EQ(model.ranksBySymbol(), iota(1, n));
        EXPECT_EQ(model.symbolsByRank(), iota(0, n - 1));
        // Index 0 lies before the first rank and holds no symbol's count; it has to stay 0.
        EXPECT_EQ(model->freq[0], 0u);
        EXPECT_EQ(model.counts(), Values(static_cast<size_t>(n), 1));
        EXPECT_EQ(model.cumulative(), iota(n, 0, -1));
    }
}

// The ranks are positions at the moment of each update, not symbols: 5, 5 on a fresh model counts
// symbol 4 first and then symbol 0, which the first exchange left at rank 5.
struct UpdateCase {
    const char* name;
    int32_t n;
    Values initialCounts;  // empty: a fresh model
    Values ranks;          // updated in this order
    Values symbolsByRank;
    Values counts;
    Values cumulative;
};

class ModelUpdate : public ModelTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(ModelUpdate, MovesSymbolToFrontOfItsRunOfEqualCounts) {
    const UpdateCase& c = GetParam();
    Model model(c.n);
    if (!c.initialCounts.empty()) model.setCounts(c.initialCounts);
    for (int64_t rank : c.ranks) kvbModelUpdate(model.get(), static_cast<int32_t>(rank));
    EXPECT_EQ(model.symbolsByRank(), c.symbolsByRank);
    EXPECT_EQ(model.counts(), c.counts);
    EXPECT_EQ(model.cumulative(), c.cumulative);
    // An exchange must change both symbol tables together; if one were missed, the lookup by
    // symbol would lead to a rank that holds another symbol.
    for (int32_t r = 1; r <= c.n; ++r) EXPECT_EQ(model->symToRank[model->rankToSym[r]], r);
}

// In the halving case 32760, 4, 3 first becomes 16380, 2, 2, since halves round up. Ranks 2 and 3
// now tie, so symbol 2 moves to rank 2 and its count grows to 3, for a total of 16385. Rounding
// down would give 1 at rank 3 and no tie.
INSTANTIATE_TEST_SUITE_P(Examples, ModelUpdate,
                         ::testing::Values(UpdateCase{"Rank5OfFreshModelExchangesWithRank1",
                                                      9,
                                                      {},
                                                      {5},
                                                      {4, 1, 2, 3, 0, 5, 6, 7, 8},
                                                      {2, 1, 1, 1, 1, 1, 1, 1, 1},
                                                      {10, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
                                           UpdateCase{"Rank5AgainExchangesWithRank2",
                                                      9,
                                                      {},
                                                      {5, 5},
                                                      {4, 0, 2, 3, 1, 5, 6, 7, 8},
                                                      {2, 2, 1, 1, 1, 1, 1, 1, 1},
                                                      {11, 9, 7, 6, 5, 4, 3, 2, 1, 0}},
                                           UpdateCase{"Rank1OnlyCounts",
                                                      9,
                                                      {},
                                                      {5, 1},
                                                      {4, 1, 2, 3, 0, 5, 6, 7, 8},
                                                      {3, 1, 1, 1, 1, 1, 1, 1, 1},
                                                      {11, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
                                           UpdateCase{"TotalOf32767IsHalvedBeforeCounting",
                                                      3,
                                                      {32760, 4, 3},
                                                      {3},
                                                      {0, 2, 1},
                                                      {16380, 3, 2},
                                                      {16385, 5, 2, 0}},
                                           UpdateCase{"TotalOf32766IsNotHalved",
                                                      3,
                                                      {32759, 4, 3},
                                                      {1},
                                                      {0, 1, 2},
                                                      {32760, 4, 3},
                                                      {32767, 7, 3, 0}},
                                           UpdateCase{"UpdateAfterReaching32767Halves",
                                                      3,
                                                      {32759, 4, 3},
                                                      {1, 3},
                                                      {0, 2, 1},
                                                      {16380, 3, 2},
                                                      {16385, 5, 2, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The invariants the arithmetic coder rests on.
void expectInvariants(const KvbModel* model) {
    // The ASSERT macros leave only this function, so a caller that wants to stop as well must wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    const int32_t n = model->symbolCount;
    ASSERT_EQ(model->freq[0], 0u);
    ASSERT_EQ(model->cumFreq[n], 0u);
    ASSERT_LE(model->cumFreq[0], kvbMaxTotal);
    ASSERT_GE(model->cumFreq[0], static_cast<uint32_t>(n));
    for (int32_t r = 1; r <= n; ++r) {
        // A count of 0 would give its symbol an empty interval, which an arithmetic coder cannot
        // code.
        ASSERT_GE(model->freq[r], 1u);
        // Rank 1 is left out because freq[0] is 0 and the comparison would fail there.
        if (r > 1) {
            ASSERT_LE(model->freq[r], model->freq[r - 1]);
        }
        ASSERT_EQ(model->cumFreq[r - 1], model->cumFreq[r] + model->freq[r]);
        // Going from symbol to rank and back must return the symbol, so no two symbols can share a
        // rank.
        ASSERT_EQ(model->rankToSym[model->symToRank[r - 1]], r - 1);
    }
}

// Over updates that reach the halving limit several times.
TEST_F(ModelTest, KeepsRanksSortedAndTotalWithinLimitThroughLongUpdateRuns) {
    for (int32_t n : {9, 104}) {
        SCOPED_TRACE(n);
        Model model(n);
        std::mt19937 rng(static_cast<uint32_t>(n));
        // Small symbols come up far more often than large ones, which drives the counts apart and
        // still leaves long runs of ties among the rare symbols.
        std::geometric_distribution<int32_t> skewed(0.3);
        int halvings = 0;
        // Enough for three halvings: the total needs about 32,700 updates to reach 32767 the first
        // time, and after a halving to about 16,384 it needs some 16,400 more, so the third comes
        // near step 65,500.
        for (int step = 0; step < 70000; ++step) {
            const int32_t symbol = skewed(rng) % n;
            const uint32_t totalBefore = model->cumFreq[0];
            kvbModelUpdate(model.get(), model->symToRank[symbol]);
            // An update without halving adds 1 to the total, so a smaller total can only mean that
            // the counts were halved.
            const bool halved = model->cumFreq[0] < totalBefore;
            halvings += halved ? 1 : 0;
            // A halving rewrites the counts and the cumulative table in one go, so the state right
            // after it is checked whatever the step number.
            if (halved || step % 16 == 0) {
                ASSERT_NO_FATAL_FAILURE(expectInvariants(model.get())) << "after update " << step;
            }
        }
        EXPECT_GE(halvings, 3);
    }
}

TEST_F(ModelTest, ReleasesEverythingWhenAnAllocationFails) {
    // Initialisation must fail for each k, so it is expected to allocate at least four times, in
    // line with the four tables of the model.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        testkernel::reset();
        testkernel::failAllocation(k);
        // Held directly and not in a Model, whose constructor expects success.
        KvbModel model{};
        EXPECT_EQ(kvbModelInit(&model, 104), kvbErrNoMemory);
        // Callers take a symbolCount of 0 as the sign that nothing is held, as the destructor of
        // Model does.
        EXPECT_EQ(model.symbolCount, 0);
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        EXPECT_EQ(testkernel::badFrees(), 0);
    }
}

}  // namespace
