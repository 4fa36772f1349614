// SPDX-License-Identifier: Apache-2.0
#include "harness.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>

#include "kvb.h"
#include "test_kernel.h"

namespace kvbfuzz {
namespace {

// The largest length one entry of a run-length row takes; pushRun splits longer runs.
constexpr uint32_t kMaxRunLength = kvbMax16Bit;
// savePrepare hands this value out, and the row and finish callbacks require it back unchanged.
constexpr uint64_t kSaveContext = 0x5AFE;

// Mode symbols since the last beginRow, the number kvbTraceSymbol holds against the row's width.
int64_t modesInRow = 0;
uint64_t symbolCount = 0;

void reportLeaks() {
    for (const testkernel::Block& block : testkernel::leakedBlocks()) {
        std::fprintf(stderr, "  leaked %llu bytes allocated at line %u\n",
                     static_cast<unsigned long long>(block.bytes), block.line);
    }
}

// Appends one run as an odd number of entries, so the colours keep alternating: an empty run of
// the other colour joins the pieces of a long one. A length of 70000 becomes 65535, 0, 4465, while
// exactly 65535 stays a single entry.
void pushRun(std::vector<uint16_t>& out, uint64_t length) {
    while (length > kMaxRunLength) {
        out.push_back(static_cast<uint16_t>(kMaxRunLength));
        out.push_back(0);
        length -= kMaxRunLength;
    }
    out.push_back(static_cast<uint16_t>(length));
}

// The leftmost pixel is the top bit of its byte: x = 10 reads bit 5 of byte 1.
uint32_t pixel(const uint8_t* packed, uint32_t x) {
    return (packed[x >> 3] >> (7 - (x & 7))) & 1u;
}

// Only a standard-layout object is sure to share its address with its first member. The assertion
// does not notice a member placed ahead of the bitmap.
static_assert(std::is_standard_layout_v<SaveHost>,
              "the finish callback finds the host from its bitmap");

SaveHost& hostOf(uint64_t userData) {
    return *reinterpret_cast<SaveHost*>(static_cast<uintptr_t>(userData));
}

}  // namespace

void fail(const char* what, long long a, long long b) {
    std::fprintf(stderr, "kvb fuzz: %s (%lld, %lld)\n", what, a, b);
    std::fflush(stderr);
    std::abort();
}

// Sets the default memory cap, so a caller that wants another one must set it after this call.
void beginRun() {
    testkernel::reset();
    testkernel::limitLiveBytes(kLiveByteCap);
    modesInRow = 0;
    symbolCount = 0;
}

void finishRun(const char* entry) {
    const size_t live = testkernel::liveBlockCount();
    if (live != 0) {
        std::fprintf(stderr, "kvb fuzz: %s left blocks allocated\n", entry);
        // The blocks are listed first because fail does not return.
        reportLeaks();
        fail("blocks left allocated", static_cast<long long>(live));
    }
    require(testkernel::openFileCount() == 0, "a file was left open",
            static_cast<long long>(testkernel::openFileCount()));
    require(testkernel::badFrees() == 0, "a block was released that was not live",
            testkernel::badFrees());
    require(testkernel::badHandles() == 0, "a file service got a handle that was not open",
            testkernel::badHandles());
}

bool verbose() {
    static const bool on = std::getenv("KVB_FUZZ_VERBOSE") != nullptr;
    return on;
}

// A save calls this as it fetches a row, before coding it; a load calls it after delivering one,
// which readies the count for the next row.
void beginRow() {
    modesInRow = 0;
}

uint64_t symbolsCoded() {
    return symbolCount;
}

// Past the end this yields 0 and still advances, so a short input decodes as if padded with zeros.
// The position can therefore exceed the size.
uint8_t ByteReader::u8() {
    return pos_ < bytes_.size() ? bytes_[pos_++] : (++pos_, 0);
}

uint16_t ByteReader::u16() {
    // A statement of its own fixes which byte is read first; within one expression the order of
    // the two calls would be open. Bytes 34 12 (hex) give 0x1234.
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
}

uint32_t ByteReader::u24() {
    const uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u8()) << 16);
}

uint32_t load16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t load32(const uint8_t* p) {
    return load16(p) | (load16(p + 2) << 16);
}

bool hasMagic(std::span<const uint8_t> file, std::string_view magic) {
    return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
}

// Lengths alternate from colour 0, so a row that starts with a 1 bit gets an empty first run. With
// width 2 and both bits set, the result is 0, 2, 0. The count is always odd.
std::vector<uint16_t> runRowOf(const uint8_t* packed, uint32_t width) {
    std::vector<uint16_t> out;
    uint32_t colour = 0;
    for (uint32_t x = 0; x < width;) {
        const uint32_t start = x;
        while (x < width && pixel(packed, x) == colour) ++x;
        pushRun(out, x - start);
        colour ^= 1;
    }
    // The row ends with a run of 0 bits, empty after a final 1 bit (or a width of 0).
    if (colour == 0) pushRun(out, 0);
    return out;
}

// Equals runRowOf for a row of 0 bits without scanning any pixels, which matters for very wide
// rows. Width 0 gives a single 0.
std::vector<uint16_t> blankRunRow(uint32_t width) {
    std::vector<uint16_t> out;
    pushRun(out, width);
    return out;
}

void checkRunRowShape(const RunRow* row, uint32_t width) {
    const uint64_t count = row->runCount;
    require(count % 2 == 1, "a row has an even number of run lengths",
            static_cast<long long>(count));
    // The bound is reached by a single 1 bit at width 1: 0, 1, 0. Testing it before the sum keeps
    // the loop below from following an oversized count.
    require(count <= static_cast<uint64_t>(width) + 2,
            "a row has more run lengths than its buffer holds", static_cast<long long>(count),
            width);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) sum += row->runLengths[i];
    require(sum == width, "a row's run lengths do not add up to the width",
            static_cast<long long>(sum), width);
}

std::vector<uint16_t> lengthsOf(const RunRow* row) {
    return std::vector<uint16_t>(row->runLengths, row->runLengths + row->runCount);
}

int32_t savePrepare(FilterBitmap*, uint64_t* saveContext, uint32_t bitsPerPixel, uint32_t*,
                    uint8_t** rowBuffer, uint32_t one, uint64_t userData, uint64_t,
                    uint8_t** colourBlock) {
    SaveHost& host = hostOf(userData);
    require(bitsPerPixel == 1 && one == 1, "the prepare callback got unexpected constants",
            bitsPerPixel, one);
    ++host.prepareCalls;
    *saveContext = kSaveContext;
    *rowBuffer = host.rowBuffer;
    *colourBlock = host.colourBlock;
    return kvbOk;
}

int32_t saveRow(FilterBitmap*, uint64_t saveContext, uint8_t* rowBuffer, uint32_t rowIndex,
                uint32_t one, uint32_t, uint64_t userData, uint64_t, uint8_t* colourBlock) {
    SaveHost& host = hostOf(userData);
    require(saveContext == kSaveContext && one == 1, "a row call got unexpected values",
            static_cast<long long>(saveContext), one);
    require(rowBuffer == host.rowBuffer && colourBlock == host.colourBlock,
            "a row call got other buffers than the prepare callback handed over");
    require(rowIndex == host.nextRow, "rows were asked for out of order", rowIndex, host.nextRow);
    // Without rows the buffer already holds what is to be saved, such as a zero mapping; a width
    // of 0 has nothing to copy.
    if (host.rows != nullptr && host.bytesPerRow != 0) {
        std::memcpy(rowBuffer, host.rows->data() + rowIndex * host.bytesPerRow, host.bytesPerRow);
    }
    ++host.nextRow;
    beginRow();
    return kvbOk;
}

int32_t saveFinish(FilterBitmap* bitmap, uint64_t* saveContext, uint32_t*, uint8_t** rowBuffer,
                   uint8_t** colourBlock) {
    // The bitmap is the host's first member, the only way back to it here.
    SaveHost& host = *reinterpret_cast<SaveHost*>(bitmap);
    require(*saveContext == kSaveContext && *rowBuffer == host.rowBuffer &&
                *colourBlock == host.colourBlock,
            "the finish callback got other addresses than the prepare callback");
    ++host.finishCalls;
    // Only recorded here; the fuzz target checks it once the save has returned.
    host.fileClosedAtFinish = testkernel::openFileCount() == 0;
    return kvbOk;
}

// mmap refuses a length of 0, so an empty row still maps one byte.
ZeroRows::ZeroRows(uint64_t bytes) : bytes_(bytes == 0 ? 1 : bytes) {
    // Anonymous pages read as zeros and take memory of their own only once written, so a row of
    // 2^32 - 1 pixels costs 512 MB of address space rather than of memory.
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    require(p != MAP_FAILED, "cannot map a zero row", static_cast<long long>(bytes_));
    data_ = static_cast<uint8_t*>(p);
}

ZeroRows::~ZeroRows() {
    munmap(data_, bytes_);
}

}  // namespace kvbfuzz

// The unit's trace seam: every symbol coded in either direction.
void kvbTraceSymbol(const KvbCoder* coder, const KvbModel* model, int32_t) {
    ++kvbfuzz::symbolCount;
    // The model may lie outside the modeModels array, and the built-in < gives no dependable order
    // for unrelated pointers; std::less does.
    const std::less<const KvbModel*> before;
    const bool isMode =
        !before(model, coder->modeModels) && before(model, coder->modeModels + kvbModeContexts);
    if (!isMode) return;
    ++kvbfuzz::modesInRow;
    // Stops a coder that keeps taking modes without finishing its row. A row of width 0 may still
    // take one mode, and the sum is made in 64 bits so that the widest row does not wrap to 0.
    kvbfuzz::require(kvbfuzz::modesInRow <= static_cast<int64_t>(coder->width) + 1,
                     "a row took more modes than its width allows", kvbfuzz::modesInRow,
                     coder->width);
}
