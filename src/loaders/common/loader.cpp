// SPDX-License-Identifier: Apache-2.0
#include "loader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <dlfcn.h>

namespace kvb::loaders {

namespace fs = std::filesystem;

namespace {

// Where the module lies relative to the loader's folder: in the build tree
// and once installed (set by the build for each loader).
const char* const moduleCandidates[] = {KVB_LOADER_MODULE_FROM_BUILD,
                                        KVB_LOADER_MODULE_FROM_INSTALL};

// Looks up its own address, so dladdr names the shared object holding this code rather than the
// host program; an empty path means the lookup failed.
fs::path loaderFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&loaderFolder), &info) == 0 || !info.dli_fname) return {};
    std::error_code error;
    // Symbolic links are resolved so that the relative candidates start from the real file's
    // folder; if that fails, the path is used as dladdr gave it.
    fs::path file = fs::canonical(info.dli_fname, error);
    return error ? fs::path(info.dli_fname).parent_path() : file.parent_path();
}

fs::path modulePath() {
    // An empty KVB_MODULE counts as unset.
    if (const char* configured = std::getenv("KVB_MODULE"); configured && *configured)
        return configured;
    const fs::path folder = loaderFolder();
    std::error_code error;
    for (const char* candidate : moduleCandidates) {
        const fs::path path = (folder / candidate).lexically_normal();
        if (fs::exists(path, error)) return path;
    }
    // Neither candidate exists: the installed path is returned anyway, and loadModule() records
    // the failure if host::Module throws.
    return (folder / moduleCandidates[1]).lexically_normal();
}

struct LoadedModule {
    std::unique_ptr<host::Module> module;
    std::string failure;
};

// Keeps the exception's text instead of letting it out: a throw would leave the static in module()
// uninitialised, and each call would load again.
LoadedModule loadModule() {
    LoadedModule loaded;
    try {
        loaded.module = std::make_unique<host::Module>(modulePath());
    } catch (const std::exception& e) {
        loaded.failure = e.what();
    }
    return loaded;
}

}  // namespace

const host::Module& module() {
    // Initialised once, even with concurrent first callers; a failure is kept too, so later calls
    // throw the same message without retrying.
    static const LoadedModule loaded = loadModule();
    if (!loaded.module) throw host::Error(loaded.failure);
    return *loaded.module;
}

std::string reasonOf(const std::exception& failure, const std::string& file) {
    std::string message = failure.what();
    const std::string prefix = file + ": ";
    if (!file.empty() && message.compare(0, prefix.size(), prefix) == 0)
        message.erase(0, prefix.size());
    return message;
}

void packThresholded(const uint8_t* pixels, unsigned channels, uint32_t width,
                     std::span<uint8_t> packed, int threshold) {
    // The loop only sets bits, so stale ones must go first; packed needs (width + 7) / 8 bytes.
    std::fill(packed.begin(), packed.end(), 0);
    for (uint32_t x = 0; x < width; ++x, pixels += channels) {
        const host::Colour colour{pixels[2], pixels[1], pixels[0]};
        const uint32_t alpha = channels == 4 ? pixels[3] : 255;
        // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
        if (images::isDark(colour, alpha, threshold))
            packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
}

// Each byte value owns 8 * channels consecutive table bytes, leftmost pixel first, so expand() can
// copy whole groups.
ColourExpander::ColourExpander(const host::Palette& palette, unsigned channels)
    : channels_(channels), table_(new uint8_t[256 * 8 * channels]) {
    uint8_t* out = table_.get();
    for (unsigned byte = 0; byte < 256; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            const host::Colour& c = palette[(byte >> (7 - bit)) & 1];
            *out++ = c.red;
            *out++ = c.green;
            *out++ = c.blue;
            if (channels == 4) *out++ = 0xFF;
        }
    }
}

void ColourExpander::expand(std::span<const uint8_t> packed, uint32_t width,
                            uint8_t* pixels) const {
    const size_t group = 8 * channels_;
    const uint32_t whole = width / 8;
    for (uint32_t i = 0; i < whole; ++i, pixels += group)
        std::copy_n(table_.get() + packed[i] * group, group, pixels);
    // Width 20 with 3 channels copies two groups of 24 bytes, then 12 bytes here; without a
    // remainder packed[whole] may lie past the row.
    if (const uint32_t rest = width % 8; rest != 0)
        std::copy_n(table_.get() + packed[whole] * group, rest * channels_, pixels);
}

}  // namespace kvb::loaders
