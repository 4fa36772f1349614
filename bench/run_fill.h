// Packed pixels from a run-length row, as the host's load callback fills its
// bitmap: the row is cleared, then every run of 1 bits is set with whole-byte
// stores in its middle and masks at its two ends.
#pragma once

#include <cstdint>
#include <cstring>

#include "qx/filter.h"

namespace bench {

inline void fillRunRow(const RunRow* runRow, uint8_t* row, size_t bytesPerRow) {
    std::memset(row, 0, bytesPerRow);
    uint64_t x = 0;
    const uint16_t* run = runRow->runLengths;
    const uint32_t count = runRow->runCount;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        x += run[i];                       // a run of 0 bits: nothing to store
        const uint64_t end = x + run[i + 1];
        if (end == x) continue;
        const uint64_t first = x >> 3;
        const uint64_t last = (end - 1) >> 3;
        const uint8_t head = static_cast<uint8_t>(0xFFu >> (x & 7));
        const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - ((end - 1) & 7)));
        if (first == last) {
            row[first] |= head & tail;
        } else {
            row[first] |= head;
            std::memset(row + first + 1, 0xFF, last - first - 1);
            row[last] = tail;
        }
        x = end;
    }
}

}  // namespace bench
