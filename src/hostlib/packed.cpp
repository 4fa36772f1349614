// Packed 1-bit rows: filling them from run lengths, and whole images of them.
#include <kvb/host.h>

#include <cassert>
#include <cstring>
#include <limits>
#include <new>

namespace kvb::host {

namespace {

constexpr uint64_t allOnes = ~uint64_t{0};

// Pixels [64 * k, 64 * k + 64) of a row as one number, pixel 64 * k on top,
// stored as its bytes; a last word that the row ends inside keeps to the row.
void storeWord(uint8_t* row, size_t size, size_t k, uint64_t word) {
    const size_t at = k * 8;
    if (size - at >= 8) {
        // Written out, so that the compiler makes it a byte swap and one store.
        row[at] = static_cast<uint8_t>(word >> 56);
        row[at + 1] = static_cast<uint8_t>(word >> 48);
        row[at + 2] = static_cast<uint8_t>(word >> 40);
        row[at + 3] = static_cast<uint8_t>(word >> 32);
        row[at + 4] = static_cast<uint8_t>(word >> 24);
        row[at + 5] = static_cast<uint8_t>(word >> 16);
        row[at + 6] = static_cast<uint8_t>(word >> 8);
        row[at + 7] = static_cast<uint8_t>(word);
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

// The row is zeroed once; each 64-pixel word that holds 1 bits is built in a
// register and stored whole, and the words inside a long run of 1 bits are
// stored as all ones.
void fillRowFromRuns(std::span<const uint16_t> runs, std::span<uint8_t> row) {
    assert(runTotal(runs) <= static_cast<uint64_t>(row.size()) * 8);
    if (row.empty()) return;  // a row of width 0
    uint8_t* out = row.data();
    const size_t size = row.size();
    std::memset(out, 0, size);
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
