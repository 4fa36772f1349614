// SPDX-License-Identifier: Apache-2.0
// Fuzz target: bytes become an image, fltSave writes it, fltLoad reads it back,
// and every row must come back exactly.
//
// The first bytes of the input describe the bitmap; the rest (the payload)
// become its pixels:
//
//   [0]      bits 0-1 width class, bits 2-3 fill, bit 4 tall, bits 5-6 row
//            order, bit 7 a horizontal resolution above 65535
//   [1-3]    width within its class      [4-5]    height (bit 4: + 65536)
//   [6]      read-buffer size of the load (from kReadBufferSizes)
//   [7-10]   resolutions                 [11-16]  the two colours
//
// Width classes: up to 69, up to 3000, 32700 to 72699, and edge widths
// (around 32764, 65535, the positions' limit 2^28 and the 32-bit range).
// Rows of 2^22 pixels and more are rows of 0 bits from a mapping that stays
// virtual, at most one of them; from 2^26 pixels on the image has no rows.
// Fills: raw payload bits, payload bytes as run lengths (up to 131071, so
// runs cross 2560 and 65535), each row an edit of the row above, or a mix.
// Images hold at most 2^16 pixels (or rows up to 3 pixels wide) and 70000 rows.
//
// The saved file must describe the bitmap (fltInfo) and load back to the
// same rows, colours, resolutions and row order, reading the file to its last
// byte and never beyond. The only way out is a width whose save or load needs
// more memory than the kernel's cap grants: then it may fail with -1, never
// with anything else. A save may also refuse a width that no load can take.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "harness.h"
#include "kvb.h"
#include "test_kernel.h"

namespace {

using kvbfuzz::require;

constexpr size_t kPlanSize = 17;
constexpr uint64_t kMaxPixels = 1u << 16;
constexpr uint32_t kNarrowWidth = 3;
constexpr uint32_t kMaxRows = 70000;
constexpr uint32_t kVirtualRowsFrom = 1u << 22;  // wider rows come from a zero mapping
constexpr uint32_t kRowlessFrom = 1u << 26;      // rows this wide take too long to scan
// A save holds one reference row: enough for rows up to and just past the
// positions' limit of 2^28 pixels.
constexpr uint64_t kSaveByteCap = 40ull << 20;
constexpr std::array<uint32_t, 8> kReadBufferSizes = {1, 2, 5, 17, 256, 4096, 32768, 1u << 20};
constexpr std::array<uint32_t, 16> kEdgeWidths = {32764,
                                                  32765,
                                                  65535,
                                                  65536,
                                                  65537,
                                                  0x00FFFFFF,
                                                  kvbMaxWidth,
                                                  kvbWidthLimit,
                                                  kvbWidthLimit + 1,
                                                  0x7FFFFFFF,
                                                  0x80000000,
                                                  0x80000007,
                                                  0xFFFFFFF8,
                                                  0xFFFFFFFE,
                                                  0xFFFFFFFF,
                                                  1};
constexpr std::array<uint32_t, 4> kRowOrders = {1, 4, 2, 0xFFFFFFFF};

enum class Fill { Raw, Runs, Edits, Mixed };

struct Plan {
    uint32_t width = 0;
    uint32_t height = 0;
    Fill fill = Fill::Raw;
    uint32_t rowOrder = 1;
    uint32_t xResolution = 0;
    uint32_t yResolution = 0;
    uint32_t readBufferSize = 1;
    uint8_t colours[6] = {};
};

uint32_t widthOf(uint32_t widthClass, uint32_t w) {
    switch (widthClass) {
        case 0: return w % 70;
        case 1: return 1 + w % 3000;
        case 2: return 32700 + w % 40000;
        default: return kEdgeWidths[w % kEdgeWidths.size()];
    }
}

uint32_t heightOf(uint32_t width, uint32_t h) {
    if (width >= kRowlessFrom) return 0;
    if (width >= kVirtualRowsFrom) return h % 2;
    // Rows of up to 3 pixels may be many, for heights that need the long header.
    const uint64_t byPixels = width <= kNarrowWidth ? kMaxRows : kMaxPixels / width;
    return static_cast<uint32_t>(std::min<uint64_t>({h, byPixels, kMaxRows}));
}

Plan planOf(kvbfuzz::ByteReader& in) {
    Plan plan;
    const uint8_t selector = in.u8();
    plan.width = widthOf(selector & 3, in.u24());
    plan.fill = static_cast<Fill>((selector >> 2) & 3);
    const uint32_t h = in.u16() + ((selector & 0x10) != 0 ? 0x10000u : 0u);
    plan.height = heightOf(plan.width, h);
    plan.rowOrder = kRowOrders[(selector >> 5) & 3];
    plan.readBufferSize = kReadBufferSizes[in.u8() & 7];
    plan.xResolution = in.u16() * ((selector & 0x80) != 0 ? 3u : 1u);
    plan.yResolution = in.u16();
    for (uint8_t& c : plan.colours) c = in.u8();
    return plan;
}

// ---- Pixels ----------------------------------------------------------------

class PixelSource {
public:
    explicit PixelSource(std::span<const uint8_t> payload) : payload_(payload) {}
    uint8_t next() {
        if (payload_.empty()) return 0;
        const uint8_t b = payload_[pos_];
        pos_ = (pos_ + 1) % payload_.size();
        return b;
    }

private:
    std::span<const uint8_t> payload_;
    size_t pos_ = 0;
};

void setPixels(uint8_t* row, uint32_t from, uint32_t to) {
    for (uint32_t x = from; x < to; ++x)
        row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
}

void rawRow(uint8_t* row, uint64_t bytesPerRow, PixelSource& src) {
    for (uint64_t i = 0; i < bytesPerRow; ++i) row[i] = src.next();
}

// Bytes below 0xC0 are run lengths; higher ones start a length of up to 131071.
void runsRow(uint8_t* row, uint32_t width, uint64_t bytesPerRow, PixelSource& src) {
    std::memset(row, 0, bytesPerRow);
    uint32_t colour = 0;
    bool lastWasEmpty = false;
    for (uint32_t x = 0; x < width; colour ^= 1) {
        const uint32_t b = src.next();
        uint32_t length = b < 0xC0 ? b : (b - 0xBF) * 2048 + src.next();
        if (length == 0 && lastWasEmpty) length = width - x;  // two empty runs in a row would stall
        lastWasEmpty = length == 0;
        const uint32_t end =
            static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(x) + length, width));
        if (colour != 0) setPixels(row, x, end);
        x = end;
    }
}

// The row above with a few pixels flipped: the vertical modes' ground.
void editRow(uint8_t* row, const uint8_t* above, uint32_t width, uint64_t bytesPerRow,
             PixelSource& src) {
    std::memcpy(row, above, bytesPerRow);
    if (width == 0) return;
    const uint32_t flips = src.next() % 8;
    for (uint32_t i = 0; i < flips; ++i) {
        const uint32_t x = ((static_cast<uint32_t>(src.next()) << 8) | src.next()) % width;
        row[x >> 3] = static_cast<uint8_t>(row[x >> 3] ^ (0x80 >> (x & 7)));
    }
}

std::vector<uint8_t> imageOf(const Plan& plan, uint64_t bytesPerRow,
                             std::span<const uint8_t> payload) {
    std::vector<uint8_t> rows(bytesPerRow * plan.height);
    if (rows.empty()) return rows;
    PixelSource src(payload);
    for (uint32_t y = 0; y < plan.height; ++y) {
        uint8_t* row = rows.data() + y * bytesPerRow;
        const Fill fill = plan.fill == Fill::Mixed ? static_cast<Fill>(y % 3) : plan.fill;
        if (fill == Fill::Runs) {
            runsRow(row, plan.width, bytesPerRow, src);
        } else if (fill == Fill::Edits && y > 0) {
            editRow(row, row - bytesPerRow, plan.width, bytesPerRow, src);
        } else {
            rawRow(row, bytesPerRow, src);
        }
    }
    return rows;
}

// ---- Save ------------------------------------------------------------------

bool isLongForm(const Plan& plan) {
    return plan.width > kvbMaxShortSize || plan.height > kvbMaxShortSize;
}

// A width the load can never take: its positions reach the change-list sentinels.
bool isBeyondPositions(uint32_t width) {
    return width >= kvbWidthLimit;
}

int32_t save(kvbfuzz::SaveHost& host, const Plan& plan) {
    host.bitmap.width = plan.width;
    host.bitmap.height = plan.height;
    host.bitmap.rowOrder = plan.rowOrder;
    host.bitmap.xResolution = plan.xResolution;
    host.bitmap.yResolution = plan.yResolution;
    std::memcpy(host.colourBlock + 8, plan.colours, 3);
    host.colourBlock[11] = 0xEE;
    std::memcpy(host.colourBlock + 12, plan.colours + 3, 3);
    host.colourBlock[15] = 0x77;
    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = kvbfuzz::kFileName;
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = 1;
    request.flags = 0x99;
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.prepareCallback = kvbfuzz::savePrepare;
    request.finishCallback = kvbfuzz::saveFinish;
    request.rowCallback = kvbfuzz::saveRow;
    return fltSave(&request, nullptr, nullptr, 0);
}

void checkSavedFile(const Plan& plan) {
    const auto bytes = testkernel::fileBytes(kvbfuzz::kFileName);
    require(bytes.has_value(), "the saved file is missing");
    const bool isLong = isLongForm(plan);
    require(bytes->size() >= (isLong ? 44u : 28u) + 3,
            "the saved file is shorter than a header and a stream",
            static_cast<long long>(bytes->size()));
    require(kvbfuzz::hasMagic(*bytes, isLong ? "QXRi" : "QXRI"),
            "the saved file has the wrong header form");
}

// ---- Load ------------------------------------------------------------------

struct LoadHost {
    const Plan* plan = nullptr;
    const std::vector<uint8_t>* rows = nullptr;  // null: rows of 0 bits
    uint64_t bytesPerRow = 0;
    uint32_t delivered = 0;
};

// A row whose last mode is horizontal with an empty second run keeps that
// empty run of 1 bits as the pair (width, width) in its list, and so ends its
// run-length row with two more lengths 0: the same pixels.
bool isSameRow(const std::vector<uint16_t>& actual, const std::vector<uint16_t>& expected) {
    if (actual == expected) return true;
    const size_t n = expected.size();
    return actual.size() == n + 2 && expected.back() != 0 && actual[n] == 0 && actual[n + 1] == 0 &&
           std::equal(expected.begin(), expected.end(), actual.begin());
}

void printDifference(const std::vector<uint16_t>& actual, const std::vector<uint16_t>& expected) {
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    std::fprintf(stderr, "run lengths differ at %zu of %zu (expected %zu):", at, actual.size(),
                 expected.size());
    for (size_t i = at < 3 ? 0 : at - 3; i < at + 4; ++i) {
        std::fprintf(stderr, " [%zu] %d/%d", i, i < actual.size() ? actual[i] : -1,
                     i < expected.size() ? expected[i] : -1);
    }
    std::fprintf(stderr, "\n");
}

int32_t onRow(FilterFileInfo*, FilterBitmap*, RunRow* runRow, uint32_t, uint32_t rowIndex, uint32_t,
              uint64_t userData) {
    LoadHost& host = *reinterpret_cast<LoadHost*>(static_cast<uintptr_t>(userData));
    const Plan& plan = *host.plan;
    require(rowIndex == host.delivered && rowIndex < plan.height, "a row came back out of order",
            rowIndex);
    const std::vector<uint16_t> expected =
        host.rows != nullptr
            ? kvbfuzz::runRowOf(host.rows->data() + rowIndex * host.bytesPerRow, plan.width)
            : kvbfuzz::blankRunRow(plan.width);
    const std::vector<uint16_t> actual = kvbfuzz::lengthsOf(runRow);
    if (!isSameRow(actual, expected)) {
        printDifference(actual, expected);
        kvbfuzz::fail("a row came back different", rowIndex, plan.width);
    }
    ++host.delivered;
    kvbfuzz::beginRow();
    return kvbOk;
}

FilterFileInfo identifySaved(const Plan& plan) {
    FilterFileInfo info;
    std::memset(&info, 0, sizeof info);
    const int64_t handle = krnFileOpen(kvbfuzz::kFileName, krnOpenReadOnly, krnPermissionRead, 0);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.file = handle;
    request.fileInfo = &info;
    require(fltInfo(&request) == kvbOk, "the saved file is not recognised");
    krnFileClose(handle);
    const bool isLong = isLongForm(plan);
    const uint32_t xRes = isLong ? plan.xResolution : plan.xResolution & kvbMax16Bit;
    const uint32_t yRes = isLong ? plan.yResolution : plan.yResolution & kvbMax16Bit;
    require(info.width == plan.width && info.height == plan.height && info.bitsPerPixel == 1,
            "the saved file describes another size", info.width, info.height);
    require(info.xResolution == xRes && info.yResolution == yRes,
            "the saved file has other resolutions", info.xResolution, info.yResolution);
    require(info.rowOrder == (plan.rowOrder == 1 ? 1u : 4u), "the saved row order came back wrong",
            info.rowOrder);
    return info;
}

// Bytes the kernel's reads delivered after the first `skipped` reads.
uint64_t bytesReadSince(size_t skipped) {
    uint64_t delivered = 0;
    const auto reads = testkernel::eventsOf(testkernel::Call::Read);
    for (size_t i = skipped; i < reads.size(); ++i) {
        if (reads[i].result > 0) delivered += static_cast<uint64_t>(reads[i].result);
    }
    return delivered;
}

uint64_t loadBytesNeeded(const Plan& plan) {
    return 2ull * 4 * kvbChangeListCapacity(plan.width) +
           (static_cast<uint64_t>(plan.width) + 4) * 2 + plan.readBufferSize + (1u << 20);
}

void loadAndCompare(const Plan& plan, LoadHost& host) {
    FilterFileInfo info = identifySaved(plan);
    FilterBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = plan.width;
    bitmap.height = plan.height;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = kvbfuzz::kFileName;
    request.bitmap = &bitmap;
    request.rowCallback = onRow;
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.readBufferSize = plan.readBufferSize;
    request.fileInfo = &info;
    kvbfuzz::beginRow();
    const size_t readsBefore = testkernel::eventsOf(testkernel::Call::Read).size();
    const int32_t result = fltLoad(&request, nullptr, nullptr, 0);
    if (kvbfuzz::verbose()) {
        std::fprintf(stderr, "round trip: width %u, height %u, buffer %u: load %d after %u rows\n",
                     plan.width, plan.height, plan.readBufferSize, result, host.delivered);
    }
    if (result == kvbErrNoMemory && loadBytesNeeded(plan) > kvbfuzz::kLiveByteCap / 2) return;
    require(result == kvbOk, "a saved image failed to load", result, plan.width);
    require(host.delivered == plan.height, "the load delivered other rows than were saved",
            host.delivered);
    // The decoder fetches a byte only when it needs its first bit, and the
    // last row needs the stream's last byte: the load reads the file exactly.
    require(bytesReadSince(readsBefore) == testkernel::fileBytes(kvbfuzz::kFileName)->size(),
            "the load did not read the saved file to its last byte",
            static_cast<long long>(bytesReadSince(readsBefore)));
    const uint8_t palette[8] = {plan.colours[0], plan.colours[1], plan.colours[2], 0,
                                plan.colours[3], plan.colours[4], plan.colours[5], 0};
    require(std::memcmp(bitmap.colourTable, palette, sizeof palette) == 0,
            "the colours came back different");
    require(bitmap.xResolution == info.xResolution && bitmap.yResolution == info.yResolution &&
                bitmap.rowOrder == info.rowOrder,
            "the bitmap did not receive the file's resolutions and row order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvbfuzz::ByteReader in(std::span<const uint8_t>(data, size));
    const Plan plan = planOf(in);
    const std::span<const uint8_t> payload =
        size > kPlanSize ? in.rest() : std::span<const uint8_t>();
    const uint64_t bytesPerRow = (static_cast<uint64_t>(plan.width) + 7) / 8;
    const bool virtualRows = plan.width >= kVirtualRowsFrom;

    std::vector<uint8_t> image;
    std::unique_ptr<kvbfuzz::ZeroRows> zeroRow;
    std::vector<uint8_t> rowBuffer;
    kvbfuzz::SaveHost saveHost;
    saveHost.bytesPerRow = bytesPerRow;
    if (virtualRows) {
        zeroRow = std::make_unique<kvbfuzz::ZeroRows>(bytesPerRow);
        saveHost.rowBuffer = zeroRow->data();
    } else {
        image = imageOf(plan, bytesPerRow, payload);
        rowBuffer.assign(bytesPerRow + 1, 0);
        saveHost.rowBuffer = rowBuffer.data();
        saveHost.rows = &image;
    }

    kvbfuzz::beginRun();
    testkernel::limitLiveBytes(kSaveByteCap);
    const int32_t saved = save(saveHost, plan);
    require(saveHost.prepareCalls == 1 && saveHost.finishCalls == 1,
            "the save did not prepare and finish once", saveHost.prepareCalls,
            saveHost.finishCalls);
    require(saveHost.fileClosedAtFinish, "the finish callback ran before the file was closed");
    kvbfuzz::finishRun("fltSave");
    if (isBeyondPositions(plan.width) && saved != kvbOk)
        return 0;  // refusing such a width is sound
    if (saved == kvbErrNoMemory && bytesPerRow + (1u << 20) > kSaveByteCap / 2) return 0;
    require(saved == kvbOk, "a save failed", saved, plan.width);
    require(saveHost.nextRow == plan.height, "the save asked for other rows than the height",
            saveHost.nextRow);
    checkSavedFile(plan);

    testkernel::limitLiveBytes(kvbfuzz::kLiveByteCap);
    LoadHost loadHost;
    loadHost.plan = &plan;
    loadHost.rows = virtualRows ? nullptr : &image;
    loadHost.bytesPerRow = bytesPerRow;
    loadAndCompare(plan, loadHost);
    kvbfuzz::finishRun("fltLoad");
    return 0;
}
