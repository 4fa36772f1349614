// Packed 1-bit rows: filling them from run lengths, and whole images of them.
#include <kvb/host.h>

#include <cassert>
#include <cstring>
#include <limits>
#include <new>

namespace kvb::host {

namespace {

// Sets the bits [from, to) of a zeroed row: a partial first byte, whole bytes
// (memset stores whole words), a partial last byte.
void setBits(uint8_t* row, uint64_t from, uint64_t to) {
    if (from >= to) return;
    const size_t first = from >> 3;
    const size_t last = (to - 1) >> 3;
    const auto head = static_cast<uint8_t>(0xFFu >> (from & 7));
    const auto tail = static_cast<uint8_t>(0xFFu << (7 - ((to - 1) & 7)));
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    std::memset(row + first + 1, 0xFF, last - first - 1);
    row[last] |= tail;
}

}  // namespace

uint64_t runTotal(std::span<const uint16_t> runs) {
    uint64_t total = 0;
    for (const uint16_t n : runs) total += n;
    return total;
}

void fillRowFromRuns(std::span<const uint16_t> runs, std::span<uint8_t> row) {
    assert(runTotal(runs) <= static_cast<uint64_t>(row.size()) * 8);
    if (row.empty()) return;  // a row of width 0
    std::memset(row.data(), 0, row.size());
    uint64_t x = 0;
    for (size_t i = 0; i < runs.size(); i += 2) {
        x += runs[i];                       // a run of 0 bits
        if (i + 1 == runs.size()) break;
        const uint64_t end = x + runs[i + 1];  // a run of 1 bits
        setBits(row.data(), x, end);
        x = end;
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
