// SPDX-License-Identifier: Apache-2.0
// Reading the test kernel's log the way the driver tests need it: the blocks
// allocated and released by one call, and the releases the codec and the
// drivers must make, in the reverse order of the allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_fixtures.h"
#include "test_kernel.h"

namespace kvbtest {

// A coder allocates its record, its I/O buffer, then four arrays (symToRank,
// rankToSym, freq, cumFreq) for each of its 83 models in the order 81 mode
// models, the one-run model, the zero-run model.
constexpr size_t kModelCount = 83;
constexpr size_t kArraysPerModel = 4;
constexpr size_t kCoderAllocations = 2 + kModelCount * kArraysPerModel;
constexpr size_t kLoadAllocations = kCoderAllocations + 3;  // two change lists, the run-row buffer
constexpr size_t kSaveAllocations = kCoderAllocations + 1;  // the reference block

using Blocks = std::vector<const void*>;

Blocks blocksOf(testkernel::Call call);      // Alloc: null for a failed allocation
size_t indexOfFirst(testkernel::Call call);  // position in the log; the log's size when absent
size_t indexOfLast(testkernel::Call call);

// What a load or a save releases, given its allocations (null for a failed
// one): every block it got, newest first, whatever the path.
Blocks expectedReleases(const Blocks& allocated);

// The bytes of the file that a save of the image writes, through the test kernel.
// Forgets the kernel's state before and after.
Bytes savedFile(const Image& image, SaveShape shape = {});

}  // namespace kvbtest
