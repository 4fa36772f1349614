// SPDX-License-Identifier: Apache-2.0
// A minimal kernel for the hot-operation benchmark: memory from malloc and
// files as byte vectors in memory, so that only the coder is measured.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx/kernel.h"

namespace {

// Keeps one byte vector per file name until the process ends, so what one handle writes a later
// open of the same name can read back. Opening allocates a small record, the vector's address and
// a position, and passes its own address out as the integer handle. Reads, writes and seeks move
// that position; closing frees the record but leaves the bytes.
struct MemoryFile {
    std::vector<uint8_t>* bytes;
    size_t pos;
};

std::map<std::string, std::vector<uint8_t>>& files() {
    static std::map<std::string, std::vector<uint8_t>> all;
    return all;
}

}  // namespace

extern "C" {

void* krnMemAlloc(uint64_t count, uint32_t size, uint32_t, const char16_t*) {
    // malloc(0) may return null, which a caller could take for exhausted memory, so an empty
    // request gets one byte.
    return std::malloc(count * size == 0 ? 1 : count * size);
}

void krnMemFree(void* block, uint32_t, const char16_t*) {
    std::free(block);
}

int64_t krnFileOpen(const char* name, int32_t flags, int32_t, uint64_t) {
    if (!name) return -1;
    auto& bytes = files()[name];
    // Other flags keep the old contents, and an unknown name opens as an empty file.
    if (flags == krnOpenCreateReadWrite) bytes.clear();
    return reinterpret_cast<int64_t>(new MemoryFile{&bytes, 0});
}

int32_t krnFileClose(int64_t file) {
    delete reinterpret_cast<MemoryFile*>(file);
    return 0;
}

int32_t krnFileRead(int64_t file, void* buffer, uint32_t count) {
    auto* f = reinterpret_cast<MemoryFile*>(file);
    // The inner min keeps the subtraction from wrapping; with 100 bytes, position 90 and count 32,
    // n is 10.
    const size_t n = std::min<size_t>(count, f->bytes->size() - std::min(f->pos, f->bytes->size()));
    std::memcpy(buffer, f->bytes->data() + f->pos, n);
    f->pos += n;
    return static_cast<int32_t>(n);
}

int32_t krnFileWrite(int64_t file, const void* buffer, uint32_t count) {
    auto* f = reinterpret_cast<MemoryFile*>(file);
    // Grows only when the write passes the end; a gap left by a seek becomes zeros.
    if (f->bytes->size() < f->pos + count) f->bytes->resize(f->pos + count);
    std::memcpy(f->bytes->data() + f->pos, buffer, count);
    f->pos += count;
    return static_cast<int32_t>(count);
}

int64_t krnFileSeek(int64_t file, int64_t offset, int32_t origin) {
    auto* f = reinterpret_cast<MemoryFile*>(file);
    const int64_t base = origin == krnSeekFromStart     ? 0
                         : origin == krnSeekFromCurrent ? static_cast<int64_t>(f->pos)
                                                        : static_cast<int64_t>(f->bytes->size());
    f->pos = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(f->pos);
}

int32_t krnSetBitmapPalette(void*, const void*, int32_t) {
    return 1;
}

int32_t krnModuleLoad(void*, void*, void*, void*) {
    return 1;
}

}  // extern "C"
