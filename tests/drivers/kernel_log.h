// Reading the test kernel's log the way the driver tests need it: the blocks
// allocated and released by one call, and the releases the codec and the
// drivers must make, derived from the order of the allocations.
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

// Releases of a coder whose creation failed at its last allocation.
Blocks releasesOfFailedCreation(const Blocks& allocated);
// Releases of kvbCoderDestroy for a coder made of the first kCoderAllocations blocks.
Blocks releasesOfDestroy(const Blocks& allocated);

// What a load releases, given its allocations and how many rows it decoded
// (the lists change roles after every decoded row).
Blocks expectedLoadReleases(const Blocks& allocated, size_t rowsDecoded);
// What a save releases, given its allocations.
Blocks expectedSaveReleases(const Blocks& allocated);

// The bytes of the file that a save of the image writes, through the test kernel.
// Forgets the kernel's state before and after.
Bytes savedFile(const Image& image, SaveShape shape = {});

}  // namespace kvbtest
