// SPDX-License-Identifier: Apache-2.0
// A model of a file for the kernels' tests: random reads, writes and seeks on
// an open handle, each checked against a byte vector that the same operations
// change. Shared by the tests of the POSIX kernel and of the in-memory kernel,
// whose file services promise the same results.
#pragma once

#include <qx/kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// 5000 operations from seed on handle h, open for reading and writing at
// offset 0 of an empty file; model ends as the file's bytes should be.
inline void exerciseAgainstModel(int64_t h, uint32_t seed, std::vector<uint8_t>& model) {
    int64_t pos = 0;
    std::mt19937 rng(seed);
    auto pick = [&rng](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    std::vector<uint8_t> buf(100000);
    for (int op = 0; op < 5000; ++op) {
        const int kind = static_cast<int>(pick(0, 9));
        const int64_t size = static_cast<int64_t>(model.size());
        if (kind < 4) {
            const uint32_t n = static_cast<uint32_t>(pick(0, 1) ? pick(1, 8) : pick(1, 100000));
            const int32_t expect = static_cast<int32_t>(std::clamp<int64_t>(size - pos, 0, n));
            ASSERT_EQ(krnFileRead(h, buf.data(), n), expect) << "op " << op;
            if (expect > 0) {
                ASSERT_EQ(std::memcmp(buf.data(), model.data() + pos, static_cast<size_t>(expect)),
                          0);
            }
            pos += expect;
        } else if (kind < 7) {
            const uint32_t n = static_cast<uint32_t>(pick(0, 1) ? pick(1, 8) : pick(1, 40000));
            for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(rng());
            ASSERT_EQ(krnFileWrite(h, buf.data(), n), static_cast<int32_t>(n)) << "op " << op;
            if (model.size() < static_cast<size_t>(pos) + n)
                model.resize(static_cast<size_t>(pos) + n, 0);
            std::memcpy(model.data() + pos, buf.data(), n);
            pos += n;
        } else {
            const int64_t target = pick(0, size + 50);
            const int origin = static_cast<int>(pick(0, 2));
            const int64_t offset = origin == 0   ? target
                                   : origin == 1 ? target - pos
                                                 : target - size;
            ASSERT_EQ(krnFileSeek(h, offset, origin), target) << "op " << op;
            pos = target;
        }
    }
}
