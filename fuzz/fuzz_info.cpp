// SPDX-License-Identifier: Apache-2.0
// Fuzz target: fltInfo over arbitrary bytes.
//
// The input is the whole file. The answer is checked against a reading of the
// header made here: 1 with every described field filled exactly, or 0 with
// the record untouched; the query seeks to the start, reads only the header
// bytes, allocates nothing and leaves the host's file open.
#include <cstring>

#include "harness.h"
#include "kvb.h"
#include "test_kernel.h"

namespace {

using kvbfuzz::load16;
using kvbfuzz::load32;
using kvbfuzz::require;

constexpr uint8_t kUntouched = 0xA5;  // bit 0x40 clear, so setting it shows
constexpr uint32_t kShortRead = 18;
constexpr uint32_t kLongRead = 34;
constexpr char16_t kFormatName[] = u"VARN Proprietary";

bool isLongHeader(std::span<const uint8_t> file) {
    return kvbfuzz::hasMagic(file, "QXRi");
}

bool describes(std::span<const uint8_t> file) {
    if (file.size() < kShortRead) return false;
    if (kvbfuzz::hasMagic(file, "QXRI")) return true;
    return isLongHeader(file) && file.size() >= kLongRead;
}

// The record as a correct query leaves it, starting from what the host held.
FilterFileInfo described(const FilterFileInfo& before, const uint8_t* header, bool isLong) {
    FilterFileInfo info = before;
    info.formatId = kvbFormatId;
    if (isLong) {
        info.bitsPerPixel = load16(header + 12);
        info.width = load32(header + 14);
        info.height = load32(header + 18);
        info.xResolution = load32(header + 22);
        info.yResolution = load32(header + 26);
    } else {
        info.bitsPerPixel = load16(header + 8);
        info.width = load16(header + 10);
        info.height = load16(header + 12);
        info.xResolution = load16(header + 14);
        info.yResolution = load16(header + 16);
    }
    const uint32_t stride = (info.bitsPerPixel * info.width + 31) / 32 * 4;
    info.imageSize = static_cast<uint64_t>(stride) * info.height;
    std::memcpy(info.formatName, kFormatName, sizeof kFormatName);
    info.rowOrder = (header[isLong ? 8 : 4] & 0xF0) == 0 ? 1 : 4;
    info.hostField450 = 0;
    info.hostField454 = 1;
    info.flags |= 0x40;
    return info;
}

void checkServicesUsed(bool isLong, bool isKvb) {
    using testkernel::Call;
    require(testkernel::callCount(Call::Alloc) == 0, "fltInfo allocated memory");
    require(testkernel::callCount(Call::Close) == 0, "fltInfo closed the host's file");
    const auto seeks = testkernel::eventsOf(Call::Seek);
    require(seeks.size() == 1 && seeks[0].count == 0 && seeks[0].size == krnSeekFromStart,
            "fltInfo did not seek once to the start", static_cast<long long>(seeks.size()));
    uint64_t asked = 0;
    for (const testkernel::Event& read : testkernel::eventsOf(Call::Read)) asked += read.count;
    // The host's own positioning read comes first; count only the query's reads.
    asked -= testkernel::eventsOf(Call::Read).front().count;
    if (isKvb) {
        require(asked == (isLong ? kLongRead : kShortRead),
                "fltInfo read other header bytes than it needs", static_cast<long long>(asked));
    }
    require(asked <= kLongRead, "fltInfo read beyond the header", static_cast<long long>(asked));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    kvbfuzz::beginRun();
    testkernel::putFile(kvbfuzz::kFileName, std::vector<uint8_t>(file.begin(), file.end()));
    const int64_t handle = krnFileOpen(kvbfuzz::kFileName, krnOpenReadOnly, krnPermissionRead, 0);
    require(handle != -1, "the test kernel cannot open the input");
    // Leave the host's file somewhere else than at its start.
    uint8_t skipped[4];
    krnFileRead(handle, skipped, static_cast<uint32_t>(size % sizeof skipped));

    FilterFileInfo before;
    std::memset(&before, kUntouched, sizeof before);
    FilterFileInfo info = before;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.file = handle;
    request.fileInfo = &info;
    const int32_t result = fltInfo(&request);

    const bool isKvb = describes(file);
    require(result == (isKvb ? kvbOk : kvbNotKvb), "fltInfo gave the wrong answer", result, isKvb);
    const FilterFileInfo expected = isKvb ? described(before, data, isLongHeader(file)) : before;
    require(std::memcmp(&info, &expected, sizeof info) == 0, "fltInfo filled the record wrongly",
            result);
    checkServicesUsed(isLongHeader(file), isKvb);

    krnFileClose(handle);
    kvbfuzz::finishRun("fltInfo");
    return 0;
}
