// The changing-element scanner: where a run of a colour ends in a packed
// row, and which bytes it may read to find out.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "kvb.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ScanCase {
    const char* name;
    Bytes row;
    int32_t start, end;
    uint32_t colour;
    int32_t expected;
};

class Scanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanner, FindsEndOfRunWithinBound) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(kvbNextChange(c.row.data(), c.start, c.end, c.colour), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Scanner,
    ::testing::Values(
        ScanCase{"WorkedExampleReachesEnd", {0xFF, 0xF0}, 3, 12, 1, 12},
        ScanCase{"WorkedExampleStopsAtEarlierEnd", {0xFF, 0xF0}, 3, 11, 1, 11},
        ScanCase{"WorkedExampleOtherColourGivesStart", {0xFF, 0xF0}, 3, 12, 0, 3},
        ScanCase{"EmptyRangeGivesStart", {0xFF}, 5, 5, 1, 5},
        ScanCase{"StartPastEndGivesStartNotEnd", {0xFF}, 6, 3, 1, 6},
        ScanCase{"DifferentPixelAtStartGivesStart", {0x0F}, 0, 8, 1, 0},
        ScanCase{"RunEndingOnByteBoundary", {0xFF, 0x00}, 0, 16, 1, 8},
        ScanCase{"OnesPastEndInSameByteNotCounted", {0xFF}, 0, 5, 1, 5},
        ScanCase{"ZerosPastEndInSameByteNotCounted", {0x00}, 0, 5, 0, 5},
        ScanCase{"EndInsideFirstPartialByte", {0x00}, 2, 4, 0, 4},
        ScanCase{"RunEndingInsideFirstPartialByte", {0xE7}, 1, 8, 1, 3},
        ScanCase{"ShiftedInZerosAreNotPixels", {0x00, 0xFF}, 3, 16, 0, 8},
        ScanCase{"RunAcrossWholeBytesEndsInLastByte", {0x1F, 0xFF, 0xFF, 0xFC}, 3, 32, 1, 30},
        ScanCase{"RunOfZerosAcrossBytes", {0xF0, 0x00, 0x08}, 4, 24, 0, 20},
        ScanCase{"AnyNonZeroColourScansOnes", {0xFF, 0xF0}, 3, 12, 2, 12},
        ScanCase{"AllZeroRowScannedForZerosGivesWidth", {0, 0, 0, 0, 0}, 0, 37, 0, 37},
        ScanCase{"AllZeroRowScannedForOnesGivesZero", {0, 0, 0, 0, 0}, 0, 37, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer by the definition: the first pixel in [start, end) whose value
// differs from the colour.
int32_t firstDifferent(const uint8_t* row, int32_t start, int32_t end, uint32_t colour) {
    const uint32_t want = colour != 0 ? 1 : 0;
    for (int32_t x = start; x < end; ++x) {
        if (((row[x / 8] >> (7 - x % 8)) & 1u) != want) return x;
    }
    return start < end ? end : start;
}

// Every start and end over rows held in blocks of exactly the packed size:
// a read of any byte past the row is an AddressSanitizer report.
TEST(ScannerBounds, AgreesWithDefinitionAndReadsOnlyTheRow) {
    std::mt19937 rng(7);
    for (int32_t width = 1; width <= 48; ++width) {
        const size_t size = static_cast<size_t>(width + 7) / 8;
        for (int pattern = 0; pattern < 6; ++pattern) {
            auto row = std::make_unique<uint8_t[]>(size);
            for (size_t i = 0; i < size; ++i) {
                // all 0, all 1, then noise of falling run lengths
                row[i] = pattern == 0 ? 0x00 : pattern == 1 ? 0xFF : static_cast<uint8_t>(rng());
                if (pattern >= 4) row[i] = static_cast<uint8_t>(row[i] | (rng() & 0xF0));
            }
            for (int32_t end = 0; end <= width; ++end) {
                for (int32_t start = 0; start <= end; ++start) {
                    for (uint32_t colour : {0u, 1u}) {
                        ASSERT_EQ(kvbNextChange(row.get(), start, end, colour),
                                  firstDifferent(row.get(), start, end, colour))
                            << "width " << width << " start " << start << " end " << end
                            << " colour " << colour;
                    }
                }
            }
        }
    }
}

TEST(ScannerBounds, ReadsNoByteWhenStartIsAtOrPastEnd) {
    auto empty = std::make_unique<uint8_t[]>(0);
    for (int32_t start = 0; start <= 8; ++start) {
        for (int32_t end = 0; end <= start; ++end) {
            EXPECT_EQ(kvbNextChange(empty.get(), start, end, 1), start);
            EXPECT_EQ(kvbNextChange(empty.get(), start, end, 0), start);
        }
    }
}

}  // namespace
