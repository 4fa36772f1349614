// SPDX-License-Identifier: Apache-2.0
// Packed 1-bit rows: filling them from run lengths, and whole images of them.
#include <kvb/host.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

namespace kvb::host {

namespace {

constexpr uint64_t allOnes = ~uint64_t{0};

// Pixels [64 * k, 64 * k + 64) of a row as one number, pixel 64 * k on top,
// stored as its 8 bytes.
void storeWholeWord(uint8_t* at, uint64_t word) {
    // Written out, so that the compiler makes it a byte swap and one store.
    at[0] = static_cast<uint8_t>(word >> 56);
    at[1] = static_cast<uint8_t>(word >> 48);
    at[2] = static_cast<uint8_t>(word >> 40);
    at[3] = static_cast<uint8_t>(word >> 32);
    at[4] = static_cast<uint8_t>(word >> 24);
    at[5] = static_cast<uint8_t>(word >> 16);
    at[6] = static_cast<uint8_t>(word >> 8);
    at[7] = static_cast<uint8_t>(word);
}

// The same for word k of a row of size bytes: a last word that the row ends
// inside keeps to the row.
void storeWord(uint8_t* row, size_t size, size_t k, uint64_t word) {
    const size_t at = k * 8;
    if (size - at >= 8) {
        storeWholeWord(row + at, word);
        return;
    }
    for (size_t i = 0; at + i < size; ++i) row[at + i] = static_cast<uint8_t>(word >> (56 - 8 * i));
}

}  // namespace

// A block of lengths adds up in 32 bits without overflow (16 * 65535), and
// a loop of a fixed length over it becomes vector additions; the blocks' sums
// add up in 64 bits.
uint64_t runTotal(std::span<const uint16_t> runs) {
    constexpr size_t block = 16;
    uint64_t total = 0;
    size_t i = 0;
    for (; runs.size() - i >= block; i += block) {
        uint32_t sum = 0;
        for (size_t j = 0; j < block; ++j) sum += runs[i + j];
        total += sum;
    }
    for (; i < runs.size(); ++i) total += runs[i];
    return total;
}

namespace {

// Run by run into the zeroed row: each 64-pixel word that holds 1 bits is
// built in a register and stored whole, and the words inside a long run of
// 1 bits are stored as all ones. Its branches follow the runs, which suits
// rows of few runs, and rows whose runs repeat in a pattern.
void fillRunByRun(std::span<const uint16_t> runs, uint8_t* out, size_t size) {
    uint64_t word = 0;  // the word being built
    size_t k = 0;       // its index
    uint64_t x = 0;
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
        x += runs[i];                          // a run of 0 bits
        const uint64_t end = x + runs[i + 1];  // a run of 1 bits [x, end)
        if (end == x) continue;
        const size_t first = static_cast<size_t>(x >> 6);
        const size_t last = static_cast<size_t>((end - 1) >> 6);
        if (first != k) {
            if (word != 0) storeWord(out, size, k, word);
            word = 0;
            k = first;
        }
        const uint64_t head = allOnes >> (x & 63);
        const uint64_t tail = allOnes << (63 - ((end - 1) & 63));
        if (first == last) {
            word |= head & tail;
        } else {
            storeWord(out, size, k, word | head);
            for (size_t j = first + 1; j < last; ++j) storeWord(out, size, j, allOnes);
            word = tail;
            k = last;
        }
        x = end;
    }
    if (word != 0) storeWord(out, size, k, word);
}

// A 1-run [x, end) is, read as a number with pixel 0 on top, the bit of the
// pixel before x less the bit of its last pixel, end - 1: the borrow of the
// subtraction sets every bit between them. The row is thus the sum of the
// runs' first marks less the sum of their last marks, added up word by word
// in starts and ends, then settled by one pass from the last word to the
// first, in which a word lends to the one above it when its top bit ends up 1
// (a run that crosses into it from above). Runs of length 0 mark the same bit
// in both. Only the words from the first mark's to the last's are settled,
// into the zeroed row; slot 0 stands for the word above them (for a run at
// pixel 0, the word above the row, never stored). Rows wider than a chunk are
// settled a chunk at a time, in the runs' order. Nothing here branches on the
// runs, which suits rows of many runs in no pattern; the two sums keep the
// additions into one word apart, so that each waits for fewer before it.
void fillFromMarks(std::span<const uint16_t> runs, uint8_t* out, size_t size) {
    constexpr size_t chunkWords = 512;
    constexpr uint64_t top = uint64_t{1} << 63;
    alignas(64) uint64_t starts[chunkWords + 8];  // slot j + 1: word base + j
    alignas(64) uint64_t ends[chunkWords + 8];
    const size_t words = (size + 7) / 8;
    const uint64_t x0 = runs[0];
    // The end of the last 1-run, whose last pixel holds the last mark.
    const uint64_t last = runTotal(runs) - (runs.size() % 2 != 0 ? runs.back() : 0);
    const size_t lastSlot = static_cast<size_t>((last + 63) >> 6);  // its slot when base is 0
    size_t base = static_cast<size_t>((x0 - (x0 != 0)) >> 6);       // the first mark's word
    auto zero = [&] {
        const size_t n = std::min(chunkWords, lastSlot - base) + 1;
        for (size_t k = 0; k < n; k += 8) {
            std::memset(starts + k, 0, 64);
            std::memset(ends + k, 0, 64);
        }
    };
    // Settles and stores words [base, base + n), the last lent borrow by
    // the word after it.
    auto settle = [&](size_t n, uint64_t borrow) {
        size_t j = std::min(n, words - std::min(words, base));  // runs past the row: dropped
        if (j != 0 && size - (base + j - 1) * 8 < 8) {          // the row ends inside it
            --j;
            const uint64_t r = starts[j + 1] - ends[j + 1] - borrow;
            borrow = r >> 63;
            storeWord(out, size, base + j, r);
        }
        while (j-- > 0) {
            const uint64_t r = starts[j + 1] - ends[j + 1] - borrow;
            borrow = r >> 63;
            storeWholeWord(out + (base + j) * 8, r);
        }
    };
    zero();
    if (lastSlot - base <= chunkWords) {
        // One chunk: x is the pixel position plus 63 - 64 * base (modulo
        // 2^64), so that x >> 6 is the slot of the pixel before x.
        uint64_t x = 63 - base * 64;
        for (size_t i = 0; i + 1 < runs.size(); i += 2) {
            x += runs[i];
            starts[x >> 6] += top >> (x & 63);  // the pixel before the run
            x += runs[i + 1];
            ends[x >> 6] += top >> (x & 63);  // its last pixel
        }
    } else {
        constexpr uint64_t span = (chunkWords + 1) * 64;
        auto next = [&](uint64_t borrow) {
            settle(chunkWords, borrow);
            base += chunkWords;
            zero();
        };
        uint64_t x = 0;
        for (size_t i = 0; i + 1 < runs.size(); i += 2) {
            x += runs[i];
            const uint64_t end = x + runs[i + 1];
            uint64_t q = x + 63 - base * 64;
            while (q >= span) {
                next(0);
                q -= chunkWords * 64;
            }
            starts[q >> 6] += top >> (q & 63);
            q = end + 63 - base * 64;
            while (q >= span) {
                next(1);  // the run goes on into the next chunk
                q -= chunkWords * 64;
            }
            ends[q >> 6] += top >> (q & 63);
            x = end;
        }
    }
    settle(lastSlot - base, 0);
}

}  // namespace

// The row is zeroed once. A row of more than one run for each 64 pixels, but
// not more than twelve, is filled from marks; rows of fewer runs, and the
// densest rows, whose runs mostly repeat a pattern (halftone, hatching), are
// filled run by run.
void fillRowFromRuns(std::span<const uint16_t> runs, std::span<uint8_t> row) {
    assert(runTotal(runs) <= static_cast<uint64_t>(row.size()) * 8);
    if (row.empty()) return;  // a row of width 0
    uint8_t* out = row.data();
    const size_t size = row.size();
    std::memset(out, 0, size);
    if (runs.size() < 2) return;  // no 1-run
    const size_t words = (size + 7) / 8;
    if (runs.size() > words && runs.size() <= 12 * words) {
        fillFromMarks(runs, out, size);
    } else {
        fillRunByRun(runs, out, size);
    }
}

PackedImage PackedImage::blank(const ImageHeader& header) {
    const uint64_t stride = bytesPerRow(header.width);
    const uint64_t limit = std::numeric_limits<std::vector<uint8_t>::size_type>::max() / 2;
    if (stride != 0 && header.height > limit / stride) {
        throw Error("an image of " + std::to_string(header.width) + " x " +
                    std::to_string(header.height) + " pixels does not fit in memory");
    }
    PackedImage image;
    image.header = header;
    try {
        image.bits.assign(static_cast<size_t>(stride * header.height), 0);
    } catch (const std::bad_alloc&) {
        throw Error("not enough memory for an image of " + std::to_string(header.width) + " x " +
                    std::to_string(header.height) + " pixels (" +
                    std::to_string(stride * header.height) + " bytes)");
    }
    return image;
}

}  // namespace kvb::host
