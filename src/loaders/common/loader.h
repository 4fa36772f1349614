// SPDX-License-Identifier: Apache-2.0
// What every toolkit loader shares: the filter module, found beside the
// loader itself, and the words of a failure as the toolkit shows them.
//
// A loader is a shared object loaded into a foreign process, so it cannot
// find kvb.so beside the program, as the tool does: it looks relative to its
// own file (KVB_MODULE, when set, still wins). Every entry point of a loader
// catches everything: no exception crosses a toolkit's C boundary.
#pragma once

#include <kvb/host.h>
#include <kvb/images.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kvb::loaders {

// The filter module, loaded on first use and kept for the life of the
// process; throws host::Error naming where it looked when it cannot be loaded.
const host::Module& module();

// The message of a failure without the file name that the host library puts
// in front: a toolkit names the file itself, and a load from memory has only
// the path of a memory file.
std::string reasonOf(const std::exception& failure, const std::string& file);

// Packs a row of 8-bit RGB or RGBA pixels (channels 3 or 4, bytes red,
// green, blue[, alpha]) to 1 = black by the tool's threshold rule.
void packThresholded(const uint8_t* pixels, unsigned channels, uint32_t width,
                     std::span<uint8_t> packed, int threshold = images::middleGrey);

// Whether bit value 1 of a packed row is black for the given colours; a saver
// of an image that is already bi-level keeps its bits and its colours.
inline bool bitOf(std::span<const uint8_t> packed, uint32_t x) {
    return ((packed[x / 8] >> (7 - x % 8)) & 1) != 0;
}

// Hands what a save wrote to a memory file to write(bytes, count), in pieces
// of 64 kB; write returns false to stop. False when it stopped or the file
// could not be read back.
template <typename Write>
bool copyOut(const host::MemoryFile& file, Write&& write) {
    std::vector<uint8_t> chunk(65536);
    for (uint64_t offset = 0; offset < file.size();) {
        const size_t n = file.readAt(offset, chunk);
        if (n == 0 || !write(chunk.data(), n)) return false;
        offset += n;
    }
    return true;
}

// Turns packed rows into 8-bit pixels of the file's two colours, red, green,
// blue (and alpha 255 when channels is 4), eight pixels per table look-up.
class ColourExpander {
public:
    ColourExpander(const host::Palette& palette, unsigned channels);
    void expand(std::span<const uint8_t> packed, uint32_t width, uint8_t* pixels) const;

private:
    unsigned channels_;
    std::unique_ptr<uint8_t[]> table_;  // 256 bytes x 8 pixels x channels
};

}  // namespace kvb::loaders
