// SPDX-License-Identifier: Apache-2.0
// Fuzz target: fltLoad over arbitrary bytes.
//
// The last bytes of the input are the host's side of the load; the bytes
// before them are the file, or the coded stream behind a header made here:
//
//   trailer[0]    bits 0-1 width class, bits 2-3 header form, bits 4-6 action
//   trailer[1-3]  width within its class
//   trailer[4-5]  height; trailer[6] bit 7 adds 65536
//   trailer[6]    bits 0-2 read-buffer size (from kReadBufferSizes)
//   trailer[7]    bytes the long header's length field adds beyond 40 (form 3)
//   trailer[8]    the row at which the host stops, or the call that fails
//
// Width classes: up to 64, up to 4096, 32700 to 72699 (both sides of the
// 32764 change-list limit and of 65535), and any 32-bit width (most beyond
// what the kernel's byte cap grants, or beyond what positions allow).
// Header forms: none (the input is the whole file), short, long, long with a
// length field above 40. Actions: none, the row callback answers 0 or 7 at a
// row, an allocation fails, a read returns 0 or -1.
//
// Whatever the bytes, every delivered row must be a well-formed run-length
// row of the width, in order with the right flags; the result must be one a
// load can give; every row ends within width + 1 modes (harness); and the
// kernel must be back to nothing afterwards.
#include <array>
#include <cstdio>
#include <cstring>

#include "harness.h"
#include "kvb.h"
#include "test_kernel.h"

namespace {

using kvbfuzz::require;

constexpr size_t kTrailerSize = 9;
// 0 is below what a host may ask for; the load must still fail cleanly.
constexpr std::array<uint32_t, 8> kReadBufferSizes = {0, 1, 2, 7, 64, 1000, 32768, 65536};
constexpr uint8_t kColours[8] = {0x10, 0x11, 0x12, 0xFF, 0x20, 0x21, 0x22, 0xEE};

enum class HeaderForm { None, Short, Long, LongWithExtra };
enum class Action { None, StopWithZero, StopWithSeven, FailAllocation, FailReadEnd, FailReadError };

struct LoadPlan {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t readBufferSize = 1;
    HeaderForm form = HeaderForm::None;
    uint32_t extraHeader = 0;
    Action action = Action::None;
    uint32_t at = 0;
};

uint32_t widthOf(uint32_t widthClass, uint32_t w) {
    switch (widthClass) {
        case 0: return w % 65;
        case 1: return w % 4097;
        case 2: return 32700 + w % 40000;
        default: return (w << 8) | (w >> 16);
    }
}

Action actionOf(uint32_t code) {
    constexpr Action actions[8] = {
        Action::None,        Action::StopWithZero,  Action::StopWithSeven, Action::FailAllocation,
        Action::FailReadEnd, Action::FailReadError, Action::None,          Action::None};
    return actions[code & 7];
}

LoadPlan planOf(std::span<const uint8_t> trailer) {
    kvbfuzz::ByteReader in(trailer);
    LoadPlan plan;
    const uint8_t selector = in.u8();
    const uint32_t w = in.u24();
    const uint16_t h = in.u16();
    const uint8_t sizes = in.u8();
    plan.width = widthOf(selector & 3, w);
    plan.form = static_cast<HeaderForm>((selector >> 2) & 3);
    plan.action = actionOf(selector >> 4);
    plan.height = h + ((sizes & 0x80) != 0 ? 0x10000u : 0u);
    plan.readBufferSize = kReadBufferSizes[sizes & 7];
    plan.extraHeader = 1 + in.u8();
    plan.at = in.u8();
    return plan;
}

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    put16(out, at, v);
    put16(out, at + 2, v >> 16);
}

// The file: the plan's header (if any) and then the stream bytes.
std::vector<uint8_t> fileOf(const LoadPlan& plan, std::span<const uint8_t> body) {
    std::vector<uint8_t> file;
    if (plan.form == HeaderForm::Short) {
        file.assign(28, 0);
        std::memcpy(file.data(), "QXRI", 4);
        put32(file, 4, 0x01);
        put16(file, 8, 1);
        put16(file, 10, plan.width);
        put16(file, 12, plan.height);
        put16(file, 14, 300);
        put16(file, 16, 200);
        put16(file, 18, 2);
        std::memcpy(file.data() + 20, kColours, sizeof kColours);
    } else if (plan.form != HeaderForm::None) {
        const bool extra = plan.form == HeaderForm::LongWithExtra;
        file.assign(44, 0);
        std::memcpy(file.data(), "QXRi", 4);
        put32(file, 4, 40 + (extra ? plan.extraHeader : 0));
        put32(file, 8, 0x41);
        put16(file, 12, 1);
        put32(file, 14, plan.width);
        put32(file, 18, plan.height);
        put32(file, 22, 70000);
        put32(file, 26, 600);
        put16(file, 34, 2);
        std::memcpy(file.data() + 36, kColours, sizeof kColours);
        if (extra) file.insert(file.end(), plan.extraHeader, 0xCC);
    }
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The colour table a load must install: the header's colour bytes, 0 after each.
std::array<uint8_t, 8> paletteOf(std::span<const uint8_t> file) {
    std::array<uint8_t, 8> table{};
    const size_t at = kvbfuzz::hasMagic(file, "QXRi") ? 36 : 20;
    for (size_t entry = 0; entry < 2; ++entry) {
        for (size_t i = 0; i < 3; ++i) {
            const size_t from = at + entry * 4 + i;
            table[entry * 4 + i] = from < file.size() ? file[from] : 0;
        }
    }
    return table;
}

// A generous estimate of what a load of the width allocates: below half the
// cap, running out of memory is a fault of the filter, not of the width.
uint64_t bytesNeeded(const LoadPlan& plan) {
    const uint64_t lists = 2ull * 4 * kvbChangeListCapacity(plan.width);
    return lists + (static_cast<uint64_t>(plan.width) + 4) * 2 + plan.readBufferSize + (1u << 20);
}

struct LoadHost {
    const LoadPlan* plan = nullptr;
    FilterFileInfo* fileInfo = nullptr;
    FilterBitmap* bitmap = nullptr;
    uint32_t rows = 0;
    bool stopped = false;
};

int32_t stopResult(Action action) {
    return action == Action::StopWithZero ? 0 : 7;
}

bool stops(Action action) {
    return action == Action::StopWithZero || action == Action::StopWithSeven;
}

int32_t onRow(FilterFileInfo* fileInfo, FilterBitmap* bitmap, RunRow* runRow, uint32_t rowFlags,
              uint32_t rowIndex, uint32_t one, uint64_t userData) {
    LoadHost& host = *reinterpret_cast<LoadHost*>(static_cast<uintptr_t>(userData));
    const LoadPlan& plan = *host.plan;
    require(fileInfo == host.fileInfo && bitmap == host.bitmap && one == 1,
            "a row call got other records than the request names");
    require(!host.stopped, "a row was delivered after the host asked to stop", rowIndex);
    require(rowIndex == host.rows && rowIndex < plan.height, "a row came out of order", rowIndex,
            host.rows);
    const uint32_t flags =
        0x13 | (rowIndex == 0 ? 0x04u : 0u) | (rowIndex == plan.height - 1 ? 0x08u : 0u);
    require(rowFlags == flags, "a row has the wrong flags", rowFlags, flags);
    kvbfuzz::checkRunRowShape(runRow, plan.width);
    ++host.rows;
    kvbfuzz::beginRow();
    if (stops(plan.action) && rowIndex == plan.at) {
        host.stopped = true;
        return stopResult(plan.action);
    }
    return kvbOk;
}

// The host's own identification of the file, as it does before any load.
FilterFileInfo identify() {
    FilterFileInfo info;
    std::memset(&info, 0, sizeof info);
    const int64_t handle = krnFileOpen(kvbfuzz::kFileName, krnOpenReadOnly, krnPermissionRead, 0);
    require(handle != -1, "the test kernel cannot open the input");
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.file = handle;
    request.fileInfo = &info;
    fltInfo(&request);
    krnFileClose(handle);
    return info;
}

void armFault(const LoadPlan& plan) {
    using testkernel::Call;
    switch (plan.action) {
        case Action::FailAllocation:
            testkernel::failAllocation(testkernel::callCount(Call::Alloc) + 1 +
                                       static_cast<int>(plan.at));
            break;
        case Action::FailReadEnd:
        case Action::FailReadError:
            testkernel::failRead(testkernel::callCount(Call::Read) + 1 + static_cast<int>(plan.at),
                                 plan.action == Action::FailReadEnd ? 0 : -1);
            break;
        default: break;
    }
}

void checkResult(const LoadPlan& plan, const LoadHost& host, int32_t result) {
    const bool mayRunOut =
        plan.action == Action::FailAllocation || bytesNeeded(plan) > kvbfuzz::kLiveByteCap / 2;
    const bool valid = result == kvbOk || result == kvbErrRead ||
                       (result == kvbErrNoMemory && mayRunOut) ||
                       (host.stopped && result == stopResult(plan.action));
    require(valid, "fltLoad returned a result no load can give", result);
    if (result == kvbOk)
        require(host.rows == plan.height, "a successful load skipped rows", host.rows, plan.height);
    if (host.stopped)
        require(result == stopResult(plan.action), "the host's stop was not passed on", result);
}

void checkBitmap(const FilterBitmap& bitmap, const FilterFileInfo& info,
                 std::span<const uint8_t> file) {
    const auto palettes = testkernel::eventsOf(testkernel::Call::Palette);
    require(palettes.size() == 1, "the colour table was not installed once",
            static_cast<long long>(palettes.size()));
    const std::array<uint8_t, 8> expected = paletteOf(file);
    require(palettes[0].data.size() == 8 &&
                std::memcmp(palettes[0].data.data(), expected.data(), 8) == 0,
            "the colour table is not the header's");
    require(bitmap.xResolution == info.xResolution && bitmap.yResolution == info.yResolution &&
                bitmap.rowOrder == info.rowOrder,
            "the bitmap did not receive the file's resolutions and row order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const size_t bodySize = size > kTrailerSize ? size - kTrailerSize : 0;
    const LoadPlan plan = planOf(input.subspan(bodySize));
    const std::vector<uint8_t> file = fileOf(plan, input.first(bodySize));

    kvbfuzz::beginRun();
    testkernel::putFile(kvbfuzz::kFileName, file);
    FilterFileInfo info = identify();

    FilterBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = plan.width;
    bitmap.height = plan.height;
    bitmap.paletteParam = 0x1234;
    LoadHost host;
    host.plan = &plan;
    host.fileInfo = &info;
    host.bitmap = &bitmap;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = kvbfuzz::kFileName;
    request.bitmap = &bitmap;
    request.rowCallback = onRow;
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.readBufferSize = plan.readBufferSize;
    request.fileInfo = &info;

    armFault(plan);
    kvbfuzz::beginRow();
    const int32_t result = fltLoad(&request, nullptr, nullptr, 0);
    if (kvbfuzz::verbose()) {
        std::fprintf(stderr,
                     "fltLoad: width %u, height %u, form %d, buffer %u: result %d after %u rows, "
                     "%llu symbols "
                     "from %zu bytes\n",
                     plan.width, plan.height, static_cast<int>(plan.form), plan.readBufferSize,
                     result, host.rows, static_cast<unsigned long long>(kvbfuzz::symbolsCoded()),
                     file.size());
    }
    checkResult(plan, host, result);
    if (result == kvbOk || host.rows > 0) checkBitmap(bitmap, info, file);
    kvbfuzz::finishRun("fltLoad");
    return 0;
}
