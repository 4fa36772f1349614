// SPDX-License-Identifier: Apache-2.0
#include "kernel_log.h"

#include <stdexcept>

#include "kvb.h"

namespace kvbtest {

using testkernel::Call;

// Picks blocks and positions out of the test kernel's log, and makes encoded files for the load
// tests by running a save through a SaveHost.
Blocks blocksOf(Call call) {
    Blocks blocks;
    for (const testkernel::Event& e : testkernel::events())
        if (e.call == call) blocks.push_back(e.block);
    return blocks;
}

size_t indexOfFirst(Call call) {
    const auto& log = testkernel::events();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].call == call) return i;
    return log.size();
}

size_t indexOfLast(Call call) {
    const auto& log = testkernel::events();
    // Comparing before the decrement lets the unsigned index reach 0 without wrapping.
    for (size_t i = log.size(); i-- > 0;)
        if (log[i].call == call) return i;
    return log.size();
}

Blocks expectedReleases(const Blocks& allocated) {
    Blocks out;
    for (auto block = allocated.rbegin(); block != allocated.rend(); ++block)
        if (*block != nullptr) out.push_back(*block);
    return out;
}

Bytes savedFile(const Image& image, SaveShape shape) {
    testkernel::reset();
    SaveHost host(image, "source.kvb", shape);
    if (fltSave(&host.request, nullptr, nullptr, 0) != kvbOk)
        throw std::runtime_error("save failed");
    // Copied out before the reset below forgets the kernel's state. The host is still alive here,
    // as its request was in use until fltSave returned.
    Bytes bytes = testkernel::fileBytes("source.kvb").value();
    testkernel::reset();
    return bytes;
}

}  // namespace kvbtest
