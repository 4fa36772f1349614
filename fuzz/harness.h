// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets: the run discipline around the test kernel,
// the per-row mode bound, run-length rows computed from packed rows, and the
// host callbacks of a save.
//
// Every target runs one entry point (or a save and a load) per input against
// the test kernel, then demands that the kernel is back to nothing: no live
// block, no open file, no bad release and no bad handle. Any broken promise
// aborts, which is how libFuzzer (and the replay main) see a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qx/filter.h"

namespace kvbfuzz {

// Live bytes the test kernel grants one load: a width of a million pixels
// loads, while a huge width fails with -1 instead of exhausting the machine
// (or slowing the fuzzer down with blocks of hundreds of megabytes).
constexpr uint64_t kLiveByteCap = 16ull << 20;

// The name under which the test kernel holds the file of an input.
constexpr const char* kFileName = "input.kvb";

[[noreturn]] void fail(const char* what, long long a = 0, long long b = 0);
inline void require(bool ok, const char* what, long long a = 0, long long b = 0) {
    if (!ok) fail(what, a, b);
}

// Starts an input: a fresh kernel with the byte cap. finishRun() checks that
// the call released and closed everything it acquired.
void beginRun();
void finishRun(const char* entry);

// True when KVB_FUZZ_VERBOSE is set: targets then print what each input did.
bool verbose();

// Mode symbols coded since the row began, in either direction. Every row
// must end within width + 1 modes: each mode moves a0 to the right.
void beginRow();

// Symbols coded since beginRun(), of every model: the work of a call.
uint64_t symbolsCoded();

// Reads little-endian fields from a byte range, 0 past its end.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u24();
    std::span<const uint8_t> rest() const {
        return bytes_.subspan(pos_ < bytes_.size() ? pos_ : bytes_.size());
    }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Header fields as the format lays them out (little-endian).
uint32_t load16(const uint8_t* p);
uint32_t load32(const uint8_t* p);
bool hasMagic(std::span<const uint8_t> file, std::string_view magic);

// The run-length row of a packed row, as the load must deliver it: 0-run
// first, alternating, runs above 65535 split by empty runs of the other colour.
std::vector<uint16_t> runRowOf(const uint8_t* packed, uint32_t width);
// The run-length row of a row of 0 bits.
std::vector<uint16_t> blankRunRow(uint32_t width);

// Checks the shape every delivered row must have whatever the stream: an odd
// count within width + 2 lengths that add up to the width.
void checkRunRowShape(const RunRow* row, uint32_t width);
std::vector<uint16_t> lengthsOf(const RunRow* row);

// A host that saves a bitmap whose rows it hands over from an image held in
// memory (or, for rows too wide to hold, a zero-filled mapping).
struct SaveHost {
    FilterBitmap bitmap{};
    uint8_t colourBlock[16] = {};
    uint8_t* rowBuffer = nullptr;
    const std::vector<uint8_t>* rows = nullptr;  // height * bytesPerRow bytes, or null for 0 bits
    uint64_t bytesPerRow = 0;
    uint32_t nextRow = 0;
    int prepareCalls = 0;
    int finishCalls = 0;
    bool fileClosedAtFinish = false;
};
int32_t savePrepare(FilterBitmap*, uint64_t* saveContext, uint32_t bitsPerPixel, uint32_t* flags,
                    uint8_t** rowBuffer, uint32_t one, uint64_t userData, uint64_t userData2,
                    uint8_t** colourBlock);
int32_t saveRow(FilterBitmap*, uint64_t saveContext, uint8_t* rowBuffer, uint32_t rowIndex,
                uint32_t one, uint32_t flags, uint64_t userData, uint64_t userData2,
                uint8_t* colourBlock);
int32_t saveFinish(FilterBitmap*, uint64_t* saveContext, uint32_t* flags, uint8_t** rowBuffer,
                   uint8_t** colourBlock);

// A zero-filled block that stays virtual until touched, for rows of
// hundreds of megabytes the encoder may (or, refusing, may not) scan.
class ZeroRows {
public:
    explicit ZeroRows(uint64_t bytes);
    ~ZeroRows();
    ZeroRows(const ZeroRows&) = delete;
    ZeroRows& operator=(const ZeroRows&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    uint64_t bytes_ = 0;
};

}  // namespace kvbfuzz
