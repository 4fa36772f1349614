// SPDX-License-Identifier: Apache-2.0
// The host side of the WebAssembly build: drives the filter's entries over the
// in-memory kernel for the JavaScript package (web/src/kvb.js).
//
// JavaScript puts a file's bytes in a memory file (qxMemFileCreate), asks
// kvbWebInfo for its description and kvbWebLoad for its rows; a save goes to a
// memory file that JavaScript reads back (qxMemFileData). Descriptions travel
// as a KvbWebImage record of 32-bit fields.
//
// Load: each row arrives at onLoadRow as run lengths, is checked against the
// width (count, sum, order), filled into a packed row (1 bit per pixel, most
// significant bit first, bit 1 = colour entry 1) and handed to JavaScript
// through the kvbWebRow import, whose answer continues (1) or stops the load;
// the row iterator pauses the load inside that import (Asyncify). Save: the
// rows come from the caller's image block.
#include <qx/filter.h>
#include <qx/kernel.h>

#include "kvb_format.h"
#include "qxkrnx_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int32_t resultOk = kvbOk;
constexpr int32_t resultNoMemory = kvbErrNoMemory;
constexpr int32_t resultFailedRead = kvbErrRead;
constexpr int32_t resultOpenReadFailed = kvbErrOpenRead;
// What the callbacks return to stop a call, as the host library does ("HOST").
constexpr int32_t resultHostStopped = 0x484F5354;

// The colour entries in the save's colour block (blue, green, red, reserved each).
constexpr size_t colourBlockSize = 16;
constexpr size_t colourBlockEntries[kvbColourCount] = {8, 12};
// The host's colour table: four bytes an entry.
constexpr size_t paletteEntrySize = 4;

}  // namespace

extern "C" {

// The filter's entries (kvb.cpp).
int32_t fltInfo(void* infoRequest);
int32_t fltLoad(void* loadRequest, void* unused1, void* unused2, uint64_t openParam);
int32_t fltSave(void* saveRequest, void* unused1, void* unused2, uint64_t openParam);

// A description, as JavaScript reads it: every field 32 bits.
struct KvbWebImage {
    uint32_t width;
    uint32_t height;
    uint32_t xResolution;
    uint32_t yResolution;
    uint32_t rowOrder;
    uint32_t bitsPerPixel;
    uint32_t headerSize;  // 28 or 44
    uint32_t colours[2];  // 0xRRGGBB of colour entries 0 and 1
    uint32_t rowsDone;    // rows delivered (load) or taken (save)
    uint32_t rejection;   // why the host stopped a load (KvbWebRejection), else 0
};

// Why onLoadRow stopped a load.
enum KvbWebRejection : uint32_t {
    rejectNone = 0,
    rejectOrder = 1,     // a row out of order
    rejectRunCount = 2,  // more run lengths than the width allows
    rejectRunTotal = 3,  // run lengths that do not add up to the width
    rejectByCaller = 4,  // kvbWebRow answered other than 1
};

// Supplied by JavaScript: `count` packed rows of a load, from row `first` on; 1 continues.
__attribute__((import_module("env"), import_name("kvbWebRow"))) int32_t kvbWebRow(
    uint32_t first, const uint8_t* rows, uint32_t count);

// The memory kernel's own read (built under this name, CMakeLists.txt): the
// module's reads come through krnFileRead below, which meters them for a check.
int32_t kvbWebKernelRead(int64_t handle, void* buffer, uint32_t count);

// The format's numbers that JavaScript needs, from kvb_format.h: every field 32 bits.
struct KvbWebFormat {
    uint32_t imageFields;  // 32-bit fields of KvbWebImage
    uint32_t checkFields;  // 32-bit fields of KvbWebCheck
    uint32_t shortHeaderSize;
    uint32_t longHeaderSize;
    uint32_t maxWidth;
    uint32_t maxShortSize;
    uint8_t shortMagic[kvbMagicSize];
    uint8_t longMagic[kvbMagicSize];
    int32_t ok, notKvb, noMemory, shortWrite, failedRead, noFileName, openReadFailed,
        openWriteFailed, bitsPerPixel, hostStopped;
};

// What a check of the stream found, as JavaScript reads it: every field 32 bits
// (byte counts as low and high halves).
struct KvbWebCheck {
    uint32_t verdict;  // KvbWebVerdict
    uint32_t rowsDecoded;
    uint32_t height;
    uint32_t streamBytesRead[2];
    uint32_t streamBytesInFile[2];
    uint32_t headerBytesRead;  // of the header's size, when the header is cut
    uint32_t headerSize;
    uint32_t rejection;  // KvbWebRejection of a row the host refused
};

// As the host library's verify() tells them apart.
enum KvbWebVerdict : uint32_t {
    verdictSound = 0,     // every row decoded, and the stream ends where the file ends
    verdictCut = 1,       // the file ends before the last row's code
    verdictDamaged = 2,   // the module or the host refused a row
    verdictTrailing = 3,  // every row decoded, and bytes follow the end of the stream
};

}  // extern "C"

namespace {

// Bytes the module read while a check runs (one call at a time: no load is paused then).
uint64_t* meteredBytes = nullptr;

}  // namespace

extern "C" int32_t krnFileRead(int64_t handle, void* buffer, uint32_t count) {
    const int32_t got = kvbWebKernelRead(handle, buffer, count);
    if (meteredBytes != nullptr && got > 0) *meteredBytes += static_cast<uint32_t>(got);
    return got;
}

namespace {

uint32_t rgbOf(const uint8_t* entry) {  // entry bytes: blue, green, red
    return static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[1]) << 8 | entry[0];
}

void storeEntry(uint8_t* entry, uint32_t rgb) {
    entry[0] = static_cast<uint8_t>(rgb);
    entry[1] = static_cast<uint8_t>(rgb >> 8);
    entry[2] = static_cast<uint8_t>(rgb >> 16);
}

size_t bytesPerRow(uint32_t width) {
    return (static_cast<size_t>(width) + 7) / 8;
}

// The header form and the colours: bytes the info query does not report.
void readHeaderExtras(int64_t file, KvbWebImage& image) {
    uint8_t header[kvbLongHeaderSize] = {};
    krnFileSeek(file, 0, krnSeekFromStart);
    uint32_t have = 0;
    while (have < sizeof header) {
        const int32_t got = krnFileRead(file, header + have, sizeof header - have);
        if (got <= 0) break;
        have += static_cast<uint32_t>(got);
    }
    const bool isLong =
        have >= kvbMagicSize && std::memcmp(header, kvbLongMagic, kvbMagicSize) == 0;
    image.headerSize = isLong ? kvbLongHeaderSize : kvbShortHeaderSize;
    const KvbHeaderLayout& at = isLong ? kvbLongLayout : kvbShortLayout;
    image.colours[0] = rgbOf(header + at.colour0);
    image.colours[1] = rgbOf(header + at.colour1);
}

// Packs a row of alternating 0-runs and 1-runs (0-run first) that add up to
// the row's width into `row`, bit 1 for the 1-runs.
void fillRow(const uint16_t* runs, uint32_t count, uint8_t* row, size_t size) {
    std::memset(row, 0, size);
    uint64_t x = 0;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        x += runs[i];
        uint64_t end = x + runs[i + 1];
        if (x == end) continue;
        size_t first = static_cast<size_t>(x >> 3);
        const size_t last = static_cast<size_t>((end - 1) >> 3);
        const uint8_t head = static_cast<uint8_t>(0xFF >> (x & 7));
        const uint8_t tail = static_cast<uint8_t>(0xFF << (7 - ((end - 1) & 7)));
        if (first == last) {
            row[first] |= head & tail;
        } else {
            row[first] |= head;
            if (last > first + 1) std::memset(row + first + 1, 0xFF, last - first - 1);
            row[last] |= tail;
        }
        x = end;
    }
}

struct LoadContext {
    KvbWebImage* image;
    uint8_t* band;  // the rows handed to JavaScript together
    uint32_t bandRows;
    size_t stride;
    bool deliver = true;  // hand the rows to JavaScript; a check only counts them
};

int32_t onLoadRow(FilterFileInfo* /*fileInfo*/, FilterBitmap* bitmap, RunRow* runRow,
                  uint32_t /*rowFlags*/, uint32_t rowIndex, uint32_t /*one*/, uint64_t userData) {
    auto& context = *reinterpret_cast<LoadContext*>(static_cast<uintptr_t>(userData));
    KvbWebImage& image = *context.image;
    if (rowIndex != image.rowsDone || rowIndex >= bitmap->height) {
        image.rejection = rejectOrder;
        return resultHostStopped;
    }
    // The module's buffer holds the count and width + 2 lengths; a larger count must not be read.
    const uint32_t count = runRow->runCount;
    if (count > static_cast<uint64_t>(image.width) + 2) {
        image.rejection = rejectRunCount;
        return resultHostStopped;
    }
    const auto* runs = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(runRow) +
                                                         offsetof(RunRow, runLengths));
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += runs[i];
    if (total != image.width) {
        image.rejection = rejectRunTotal;
        return resultHostStopped;
    }
    if (!context.deliver) {
        ++image.rowsDone;
        return resultOk;
    }
    const uint32_t slot = rowIndex % context.bandRows;
    fillRow(runs, count, context.band + context.stride * slot, context.stride);
    ++image.rowsDone;
    if (slot + 1 == context.bandRows || rowIndex + 1 == bitmap->height) {
        if (kvbWebRow(rowIndex - slot, context.band, slot + 1) != resultOk) {
            --image.rowsDone;
            image.rejection = rejectByCaller;
            return resultHostStopped;
        }
    }
    return resultOk;
}

struct SaveContext {
    const uint8_t* pixels;
    uint8_t* row;
    size_t stride;
    uint8_t colourBlock[colourBlockSize];
    KvbWebImage* image;
};

int32_t onSavePrepare(FilterBitmap* /*bitmap*/, uint64_t* saveContext, uint32_t /*bitsPerPixel*/,
                      uint32_t* /*flags*/, uint8_t** rowBuffer, uint32_t /*one*/, uint64_t userData,
                      uint64_t /*userData2*/, uint8_t** colourBlock) {
    auto& context = *reinterpret_cast<SaveContext*>(static_cast<uintptr_t>(userData));
    *saveContext = 0;
    *rowBuffer = context.row;
    *colourBlock = context.colourBlock;
    return resultOk;
}

int32_t onSaveRow(FilterBitmap* bitmap, uint64_t /*saveContext*/, uint8_t* rowBuffer,
                  uint32_t rowIndex, uint32_t /*one*/, uint32_t /*flags*/, uint64_t userData,
                  uint64_t /*userData2*/, uint8_t* /*colourBlock*/) {
    auto& context = *reinterpret_cast<SaveContext*>(static_cast<uintptr_t>(userData));
    if (rowIndex >= bitmap->height) return resultHostStopped;
    std::memcpy(rowBuffer, context.pixels + context.stride * rowIndex, context.stride);
    ++context.image->rowsDone;
    return resultOk;
}

int32_t onSaveFinish(FilterBitmap* /*bitmap*/, uint64_t* /*saveContext*/, uint32_t* /*flags*/,
                     uint8_t** /*rowBuffer*/, uint8_t** /*colourBlock*/) {
    return resultOk;
}

// fltInfo on the memory file `name` into `info`: its result, or
// resultOpenReadFailed when there is no such file; `extras` receives the header
// form and colours when given.
int32_t describe(const char* name, FilterFileInfo& info, KvbWebImage* extras) {
    const int64_t file = krnFileOpen(name, krnOpenReadOnly, krnPermissionRead, 0);
    if (file == -1) return resultOpenReadFailed;
    InfoRequest request{};
    request.file = file;
    request.fileInfo = &info;
    const int32_t result = fltInfo(&request);
    if (result == resultOk && extras != nullptr) readHeaderExtras(file, *extras);
    krnFileClose(file);
    return result;
}

// A load of the memory file `name` (see kvbWebLoad); `deliver` false counts the
// rows only; `bytesRead`, when given, receives the bytes that fltLoad read.
int32_t load(const char* name, KvbWebImage& image, uint32_t bandRows, uint32_t readBufferSize,
             bool deliver, uint64_t* bytesRead = nullptr) {
    // The load takes the record that fltInfo filled for the same file.
    FilterFileInfo info{};
    if (const int32_t result = describe(name, info, nullptr); result != resultOk) {
        // A file that is not KVB fails as the load itself refuses one.
        return result == 0 ? resultFailedRead : result;
    }
    image.width = info.width;
    image.height = info.height;
    LoadContext context{&image, nullptr, bandRows == 0 ? 1 : bandRows, bytesPerRow(image.width),
                        deliver};
    const uint32_t bandBlockRows = deliver ? context.bandRows : 1;
    context.band = static_cast<uint8_t*>(
        krnMemAlloc(context.stride == 0 ? 1 : context.stride, bandBlockRows, __LINE__, nullptr));
    if (context.band == nullptr) return resultNoMemory;
    image.rowsDone = 0;
    image.rejection = rejectNone;
    FilterBitmap bitmap{};
    bitmap.width = image.width;
    bitmap.height = image.height;
    LoadRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.rowCallback = &onLoadRow;
    request.userData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&context));
    request.readBufferSize = readBufferSize;
    request.fileInfo = &info;
    meteredBytes = bytesRead;
    const int32_t result = fltLoad(&request, nullptr, nullptr, 0);
    meteredBytes = nullptr;
    krnMemFree(context.band, __LINE__, nullptr);
    if (result == resultOk) {
        image.xResolution = bitmap.xResolution;
        image.yResolution = bitmap.yResolution;
        image.rowOrder = bitmap.rowOrder;
        image.colours[0] = rgbOf(bitmap.colourTable);
        image.colours[1] = rgbOf(bitmap.colourTable + paletteEntrySize);
    }
    return result;
}

}  // namespace

extern "C" {

// Describes the memory file `name`: 1 with `image` filled, 0 when it is not a
// KVB file, resultOpenReadFailed when there is no such file.
__attribute__((used, visibility("default"))) int32_t kvbWebInfo(const char* name,
                                                                KvbWebImage* image) {
    std::memset(image, 0, sizeof *image);
    FilterFileInfo info{};
    const int32_t result = describe(name, info, image);
    if (result == resultOk) {
        image->width = info.width;
        image->height = info.height;
        image->xResolution = info.xResolution;
        image->yResolution = info.yResolution;
        image->rowOrder = info.rowOrder;
        image->bitsPerPixel = info.bitsPerPixel;
    }
    return result;
}

// Loads the memory file `name` into `image` (the size from fltInfo; colours,
// resolution and row order from the load), handing the rows to kvbWebRow `bandRows` at a time (1 or more; the
// last call may hand fewer). Returns the module's result, or
// resultHostStopped with image->rejection saying why. Everything a load uses
// lives in its own frame and blocks, so that a load paused in kvbWebRow
// leaves other calls free to run.
__attribute__((used, visibility("default"))) int32_t kvbWebLoad(const char* name,
                                                                KvbWebImage* image,
                                                                uint32_t bandRows) {
    return load(name, *image, bandRows, 32 * 1024, true);
}

// Checks the stream of the memory file `name` as the host library's verify()
// does: a load that reads one byte at a time and counts the bytes, the rows
// discarded. A load that fails with a failed read after the module has read
// every byte of the stream is a cut file; any other refusal is damage.
// Returns the load's result (the verdict is in `check`), or the describe's
// failure.
__attribute__((used, visibility("default"))) int32_t kvbWebCheck(const char* name,
                                                                 KvbWebCheck* check) {
    std::memset(check, 0, sizeof *check);
    uint64_t fileSize = 0;
    const uint8_t* bytes = qxMemFileData(name, &fileSize);
    if (bytes == nullptr) return resultOpenReadFailed;
    const bool isLong =
        fileSize >= kvbMagicSize && std::memcmp(bytes, kvbLongMagic, kvbMagicSize) == 0;
    uint64_t streamStart = kvbShortHeaderSize;
    if (isLong && fileSize >= kvbLongLengthOffset + 4) {
        const uint8_t* field = bytes + kvbLongLengthOffset;
        const uint32_t length =
            static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
            static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
        streamStart =
            kvbMagicSize +
            static_cast<uint64_t>(length < kvbLongHeaderLength ? kvbLongHeaderLength : length);
    }
    check->headerSize = isLong ? kvbLongHeaderSize : kvbShortHeaderSize;
    const uint64_t inFile = fileSize > streamStart ? fileSize - streamStart : 0;

    KvbWebImage image{};
    uint64_t read = 0;
    const int32_t result = load(name, image, 1, 1, false, &read);
    if (result == resultOpenReadFailed || result == resultNoMemory) return result;
    const uint64_t streamRead = read > check->headerSize ? read - check->headerSize : 0;
    check->rowsDecoded = image.rowsDone;
    check->height = image.height;
    check->streamBytesRead[0] = static_cast<uint32_t>(streamRead);
    check->streamBytesRead[1] = static_cast<uint32_t>(streamRead >> 32);
    check->streamBytesInFile[0] = static_cast<uint32_t>(inFile);
    check->streamBytesInFile[1] = static_cast<uint32_t>(inFile >> 32);
    check->headerBytesRead =
        static_cast<uint32_t>(read < check->headerSize ? read : check->headerSize);
    check->rejection = image.rejection;
    if (result == resultOk) {
        check->verdict = streamRead < inFile ? verdictTrailing : verdictSound;
    } else if (read < check->headerSize) {
        check->verdict = verdictCut;
    } else if (result == resultFailedRead && streamRead >= inFile) {
        check->verdict = verdictCut;
    } else {
        check->verdict = verdictDamaged;
    }
    return result;
}

// The format's numbers for JavaScript (kvb_format.h).
__attribute__((used, visibility("default"))) const KvbWebFormat* kvbWebFormat() {
    static constexpr KvbWebFormat format = {
        sizeof(KvbWebImage) / 4,
        sizeof(KvbWebCheck) / 4,
        kvbShortHeaderSize,
        kvbLongHeaderSize,
        kvbMaxWidth,
        kvbMaxShortSize,
        {kvbShortMagic[0], kvbShortMagic[1], kvbShortMagic[2], kvbShortMagic[3]},
        {kvbLongMagic[0], kvbLongMagic[1], kvbLongMagic[2], kvbLongMagic[3]},
        kvbOk,
        kvbNotKvb,
        kvbErrNoMemory,
        kvbErrShortWrite,
        kvbErrRead,
        kvbErrNoFileName,
        kvbErrOpenRead,
        kvbErrOpenWrite,
        kvbErrBitsPerPixel,
        resultHostStopped,
    };
    return &format;
}

// Why the host stopped a load (KvbWebRejection), in words; null for rejectNone or an unknown value.
__attribute__((used, visibility("default"))) const char* kvbWebRejectionText(uint32_t rejection) {
    switch (rejection) {
        case rejectOrder: return "the module delivered a row out of order";
        case rejectRunCount: return "the row has more run lengths than its width allows";
        case rejectRunTotal: return "the run lengths do not add up to the width";
        case rejectByCaller: return "the row consumer stopped the load";
        default: return nullptr;
    }
}

// The words for a result code, as the host library gives them; null for a code it has none for.
__attribute__((used, visibility("default"))) const char* kvbWebResultText(int32_t result) {
    switch (result) {
        case kvbOk: return "success (1)";
        case kvbNotKvb: return "not a KVB file (no QXRI or QXRi header)";
        case kvbErrNoMemory: return "out of memory (-1)";
        case kvbErrShortWrite: return "short write (-5)";
        case kvbErrRead: return "failed read (-7)";
        case kvbErrNoFileName: return "no file name (-8)";
        case kvbErrOpenRead: return "open for reading failed (-10)";
        case kvbErrOpenWrite: return "open for writing failed (-14)";
        case kvbErrBitsPerPixel: return "bits per pixel other than 1 (-27)";
        case resultHostStopped: return "stopped by the host";
        default: return nullptr;
    }
}

// Saves `pixels` (height rows of (width + 7) / 8 bytes, bit 1 = colour entry 1)
// with the header values of `image` to the memory file `name`. Returns the
// module's result; image->rowsDone counts the rows taken.
__attribute__((used, visibility("default"))) int32_t kvbWebSave(const char* name,
                                                                KvbWebImage* image,
                                                                const uint8_t* pixels) {
    const size_t stride = bytesPerRow(image->width);
    SaveContext context{};
    context.pixels = pixels;
    context.stride = stride;
    context.image = image;
    context.row =
        static_cast<uint8_t*>(krnMemAlloc(stride == 0 ? 1 : stride, 1, __LINE__, nullptr));
    if (context.row == nullptr) return resultNoMemory;
    for (size_t i = 0; i < 2; ++i)
        storeEntry(context.colourBlock + colourBlockEntries[i], image->colours[i]);
    image->rowsDone = 0;
    FilterBitmap bitmap{};
    bitmap.width = image->width;
    bitmap.height = image->height;
    bitmap.rowOrder = image->rowOrder;
    bitmap.xResolution = image->xResolution;
    bitmap.yResolution = image->yResolution;
    SaveRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = 1;
    request.userData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&context));
    request.prepareCallback = &onSavePrepare;
    request.rowCallback = &onSaveRow;
    request.finishCallback = &onSaveFinish;
    const int32_t result = fltSave(&request, nullptr, nullptr, 0);
    krnMemFree(context.row, __LINE__, nullptr);
    return result;
}

}  // extern "C"
