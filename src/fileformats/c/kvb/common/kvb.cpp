// SPDX-License-Identifier: Apache-2.0
// KVB filter: identify, load and save bi-level (1 bit per pixel) KVB files.
//
// A KVB file is a 28- or 44-byte header followed by one arithmetic-coded
// stream carrying every row. Each row is coded against the row above it with
// the pass, horizontal and vertical modes of two-dimensional fax coding; each
// mode and run length is a symbol of an adaptive frequency model, coded by a
// 17-bit arithmetic coder.
//
// The unit follows the data:
//   1. filter boundary: the entries, the header, the info query, the load and
//      save drivers;
//   2. entropy coding: the adaptive model, the codec state, the decoder and
//      the encoder;
//   3. row coding: the words of a packed row, the mode and run-length
//      alphabet, the row encoder over packed rows and the row decoder over
//      change lists, which hands the host run-length rows.
//
// Every block comes from the host's kernel and goes back in reverse order on
// every path; every function returns 1 or a negative result that its caller
// passes up unchanged. Nothing is kept between calls.
//
// Where it is fast, and why the bytes stay those of the bit-at-a-time coder:
//   - the coder's registers live in locals for a whole row, and every symbol
//     renormalises in one step: the number of doublings follows from the
//     interval's width and one check, and the leading bits that low and
//     high - 1 share are the lower- and upper-half steps; bits go out and
//     come in as groups;
//   - the scaled bounds cumFreq * range / total come from a multiplication
//     with a rounded-up reciprocal of the total, exact for every product the
//     coder can form; the decoder finds its rank on those bounds directly;
//   - the decoder takes code bits through a bit offset into the I/O buffer
//     and reads the file only when the next bit lies beyond what it holds,
//     exactly when the bit-at-a-time decoder would;
//   - the decoder finds a rank by counting the scaled bounds above its target,
//     without a branch per rank, for the mode models and the first run ranks;
//   - the row encoder lists the changes of both rows a chunk at a time from
//     64-pixel words xor themselves moved by one pixel, and both row coders
//     walk the reference row's changes forward once per row;
//   - both coders update a mode model in SSE2 vector lanes on x86-64,
//     without a branch on the rank, on either code path;
//   - the row coders and everything their steps call exist twice, for any
//     x86-64 CPU and for one with LZCNT, BMI1 and BMI2, chosen once per load
//     or save (see "Code paths" at the end); in the second, both row coders
//     update a run model in blocks of eight lanes and count a symbol's
//     doublings in fewer steps.
#include "kvb.h"  // and through it kvb_format.h, the format's numbers

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// The row coders' second code path, for x86 CPUs with LZCNT, BMI1 and BMI2
// (see "Code paths" at the end).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define KVB_TWO_PATHS 1
#else
#define KVB_TWO_PATHS 0
#endif

// Both code paths update the mode models in SSE2 vector lanes, and the second
// the run models too; every x86-64 CPU has SSE2, so its intrinsics need no
// target of their own.
#if KVB_TWO_PATHS && defined(__x86_64__)
#include <emmintrin.h>
#define KVB_LANES 1
#else
#define KVB_LANES 0
#endif

// The coder's registers stay in machine registers through a row only when the
// functions that take them by reference are inlined into the row loops;
// KVB_NEVER_INLINE keeps a less frequent path out of a loop.
#if defined(_MSC_VER)
#define KVB_ALWAYS_INLINE __forceinline
#define KVB_NEVER_INLINE __declspec(noinline)
#else
#define KVB_ALWAYS_INLINE inline __attribute__((always_inline))
#define KVB_NEVER_INLINE __attribute__((noinline))
#endif

namespace {

// The code path a row coder's step is compiled for: any x86-64 CPU, or the
// one chosen from the CPU's features (see "Code paths" at the end).
enum class KvbPath { generic, fast };

constexpr const char16_t* kvbSourceTag = u"src/fileformats/c/kvb/common/kvb.cpp";

template <typename T>
T* kvbAlloc(uint64_t count, uint32_t line) {
    return static_cast<T*>(krnMemAlloc(count, sizeof(T), line, kvbSourceTag));
}

void kvbFree(void* block, uint32_t line) {
    krnMemFree(block, line, kvbSourceTag);
}

uint16_t kvbLoad16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t kvbLoad32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void kvbStore16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void kvbStore32(uint8_t* p, uint32_t v) {
    kvbStore16(p, v);
    kvbStore16(p + 2, v >> 16);
}

}  // namespace

// ============================================================================
// 1. Filter boundary
// ============================================================================

// ---- Header ----------------------------------------------------------------
namespace {

// The magics, the layouts and the codes are in kvb_format.h. The host's
// colour block of a save holds entries of kvbColourEntrySize bytes; the first
// two are the host's own, and the image's two colours follow them.
constexpr uint32_t kvbColourBlockHostEntries = 2;
constexpr uint32_t kvbColourBlockColour0 = kvbColourBlockHostEntries * kvbColourEntrySize;
constexpr uint32_t kvbColourBlockColour1 = kvbColourBlockColour0 + kvbColourEntrySize;
static_assert(kvbColourBlockColour0 == 8 && kvbColourBlockColour1 == 12);

bool kvbIsMagic(const uint8_t* header, const uint8_t (&magic)[kvbMagicSize]) {
    return std::memcmp(header, magic, sizeof magic) == 0;
}

uint8_t kvbRowOrderCode(uint32_t rowOrder) {
    return rowOrder == kvbRowOrderTopFirst ? kvbRowOrderCodeTopFirst : kvbRowOrderCodeOther;
}

uint32_t kvbRowOrderFromCode(uint8_t code) {
    return (code & 0xF0) == 0 ? kvbRowOrderTopFirst : kvbRowOrderOther;
}

void kvbStoreColour(uint8_t* out, const uint8_t* entry) {
    out[0] = entry[0];
    out[1] = entry[1];
    out[2] = entry[2];
    out[3] = 0;
}

}  // namespace

uint32_t kvbBuildHeader(const FilterBitmap* bitmap, const uint8_t* colourBlock, uint8_t* out) {
    const bool isLong = bitmap->width > kvbMaxShortSize || bitmap->height > kvbMaxShortSize;
    const KvbHeaderLayout& at = isLong ? kvbLongLayout : kvbShortLayout;
    const uint32_t size = isLong ? kvbLongHeaderSize : kvbShortHeaderSize;
    std::memset(out, 0, size);
    std::memcpy(out, isLong ? kvbLongMagic : kvbShortMagic, kvbMagicSize);
    kvbStore32(out + at.rowOrder, kvbRowOrderCode(bitmap->rowOrder));
    kvbStore16(out + at.bitsPerPixel, 1);
    if (isLong) {
        kvbStore32(out + kvbLongLengthOffset, kvbLongHeaderLength);
        kvbStore32(out + at.width, bitmap->width);
        kvbStore32(out + at.height, bitmap->height);
        kvbStore32(out + at.xResolution, bitmap->xResolution);
        kvbStore32(out + at.yResolution, bitmap->yResolution);
    } else {
        kvbStore16(out + at.width, bitmap->width);
        kvbStore16(out + at.height, bitmap->height);
        kvbStore16(out + at.xResolution, bitmap->xResolution);
        kvbStore16(out + at.yResolution, bitmap->yResolution);
    }
    kvbStore16(out + at.colourCount, kvbColourCount);
    kvbStoreColour(out + at.colour0, colourBlock + kvbColourBlockColour0);
    kvbStoreColour(out + at.colour1, colourBlock + kvbColourBlockColour1);
    return size;
}

// ---- Entries: info query ---------------------------------------------------
namespace {

constexpr char16_t kvbFormatName[] = u"VARN Proprietary";
constexpr uint32_t kvbFormatNameLimit = 20;
// What the host's interface has the info query store in the host's own
// fields: the bit it sets in the flags, leaving the others as they are, and
// the values of the two fields at 0x450 and 0x454. Their meaning is the
// host's; the filter only stores them.
constexpr uint32_t kvbInfoFlagDescribed = 0x40;
constexpr int32_t kvbHostField450Value = 0;
constexpr int32_t kvbHostField454Value = 1;

bool kvbReadExactly(int64_t file, uint8_t* buffer, uint32_t count) {
    return krnFileRead(file, buffer, count) == static_cast<int32_t>(count);
}

void kvbFillFileInfo(FilterFileInfo* info, const uint8_t* header, bool isLong) {
    const KvbHeaderLayout& at = isLong ? kvbLongLayout : kvbShortLayout;
    info->formatId = kvbFormatId;
    info->bitsPerPixel = kvbLoad16(header + at.bitsPerPixel);
    if (isLong) {
        info->width = kvbLoad32(header + at.width);
        info->height = kvbLoad32(header + at.height);
        info->xResolution = kvbLoad32(header + at.xResolution);
        info->yResolution = kvbLoad32(header + at.yResolution);
    } else {
        info->width = kvbLoad16(header + at.width);
        info->height = kvbLoad16(header + at.height);
        info->xResolution = kvbLoad16(header + at.xResolution);
        info->yResolution = kvbLoad16(header + at.yResolution);
    }
    // The stride wraps in 32 bits as the host computes it; the product does not.
    const uint32_t stride = (info->bitsPerPixel * info->width + 31) / 32 * 4;
    info->imageSize = static_cast<uint64_t>(stride) * info->height;
    info->rowOrder = kvbRowOrderFromCode(header[at.rowOrder]);
    info->hostField450 = kvbHostField450Value;
    for (uint32_t i = 0; i < kvbFormatNameLimit; ++i) {
        info->formatName[i] = kvbFormatName[i];
        if (kvbFormatName[i] == 0) break;
    }
    info->hostField454 = kvbHostField454Value;
    info->flags |= kvbInfoFlagDescribed;
}

}  // namespace

extern "C" int32_t fltInfo(void* infoRequest) {
    InfoRequest* request = static_cast<InfoRequest*>(infoRequest);
    uint8_t header[kvbInfoShortRead + kvbInfoLongRead];
    krnFileSeek(request->file, 0, krnSeekFromStart);
    if (!kvbReadExactly(request->file, header, kvbInfoShortRead)) return kvbNotKvb;
    const bool isLong = kvbIsMagic(header, kvbLongMagic);
    if (!isLong && !kvbIsMagic(header, kvbShortMagic)) return kvbNotKvb;
    if (isLong && !kvbReadExactly(request->file, header + kvbInfoShortRead, kvbInfoLongRead)) {
        return kvbNotKvb;
    }
    kvbFillFileInfo(request->fileInfo, header, isLong);
    return kvbOk;
}

extern "C" int32_t VARN_Load(void* /*self*/, void* arg2, void* arg3, void* arg4) {
    return krnModuleLoad(reinterpret_cast<void*>(&VARN_Load), arg2, arg3, arg4);
}

// ---- Entries: load driver --------------------------------------------------
namespace {

// The flags the host's row callback takes with every row, and the bits added
// for the first row and for the last (so 0x17, 0x13, ..., 0x1B, and 0x1F for
// the one row of a one-row image); their meaning is the host's.
constexpr uint32_t kvbRowFlagsEveryRow = 0x13;
constexpr uint32_t kvbRowFlagFirstRow = 0x04;
constexpr uint32_t kvbRowFlagLastRow = 0x08;
static_assert((kvbRowFlagsEveryRow & (kvbRowFlagFirstRow | kvbRowFlagLastRow)) == 0);
// The constant the host's row callbacks and prepare callback take.
constexpr uint32_t kvbCallbackOne = 1;
// An entry of the colour table the kernel installs: three colour bytes and a 0.
constexpr uint32_t kvbPaletteEntrySize = 4;

int32_t kvbReadLoadHeader(int64_t file, uint8_t* header, bool* isLong) {
    if (!kvbReadExactly(file, header, kvbShortHeaderSize)) return kvbErrRead;
    *isLong = kvbIsMagic(header, kvbLongMagic);
    if (!*isLong && !kvbIsMagic(header, kvbShortMagic)) return kvbErrRead;
    if (!*isLong) return kvbOk;
    if (!kvbReadExactly(file, header + kvbShortHeaderSize,
                        kvbLongHeaderSize - kvbShortHeaderSize)) {
        return kvbErrRead;
    }
    // A longer header than ours: its length field counts the bytes after the magic.
    const uint32_t length = kvbLoad32(header + kvbLongLengthOffset);
    if (length > kvbLongHeaderLength) {
        krnFileSeek(file, static_cast<int64_t>(length - kvbLongHeaderLength), krnSeekFromCurrent);
    }
    return kvbOk;
}

void kvbInstallPalette(FilterBitmap* bitmap, const uint8_t* header, bool isLong) {
    const KvbHeaderLayout& at = isLong ? kvbLongLayout : kvbShortLayout;
    uint8_t colourTable[kvbColourCount * kvbPaletteEntrySize];
    kvbStoreColour(colourTable, header + at.colour0);
    kvbStoreColour(colourTable + kvbPaletteEntrySize, header + at.colour1);
    krnSetBitmapPalette(bitmap, colourTable, bitmap->paletteParam);
}

uint32_t kvbRowFlagsFor(uint32_t index, uint32_t height) {
    uint32_t flags = kvbRowFlagsEveryRow;
    if (index == 0) flags |= kvbRowFlagFirstRow;
    if (index == height - 1) flags |= kvbRowFlagLastRow;
    return flags;
}

// Decodes the rows and hands each to the host, once everything is in place.
int32_t kvbDeliverRows(KvbCoder* coder, const LoadRequest* request, RunRow* runRow) {
    FilterBitmap* bitmap = request->bitmap;
    const KvbRowDecoder decodeRow = kvbSelectRowCoders().decode;
    KvbModeLinks links;
    kvbStartModeLinks(coder, &links);
    for (uint32_t index = 0; index < bitmap->height; ++index) {
        if (const int32_t r = decodeRow(coder, runRow, &links); r != kvbOk) return r;
        const uint32_t flags = kvbRowFlagsFor(index, bitmap->height);
        if (const int32_t r = request->rowCallback(request->fileInfo, bitmap, runRow, flags, index,
                                                   kvbCallbackOne, request->userData);
            r != kvbOk) {
            return r;
        }
    }
    return kvbOk;
}

// Everything after the coder exists; releases what it allocates itself.
int32_t kvbLoadWithCoder(KvbCoder* coder, const LoadRequest* request, const uint8_t* header,
                         bool isLong) {
    FilterBitmap* bitmap = request->bitmap;
    const uint32_t capacity = kvbChangeListCapacity(bitmap->width);
    int32_t* refChanges = kvbAlloc<int32_t>(capacity, __LINE__);
    int32_t* curChanges = refChanges ? kvbAlloc<int32_t>(capacity, __LINE__) : nullptr;
    int32_t result = kvbOk;
    RunRow* runRow = nullptr;
    if (!curChanges) {
        result = kvbErrNoMemory;
    } else {
        coder->refChanges = refChanges;
        coder->curChanges = curChanges;
        coder->changeCapacity = capacity;
        refChanges[0] = kvbChangeHead;
        for (uint32_t i = 1; i <= kvbTailSentinels; ++i) refChanges[i] = kvbChangeTail;
        if (kvbDecoderStart(coder) != kvbOk) {
            result = kvbErrRead;
        } else {
            const uint64_t runRowBytes =
                offsetof(RunRow, runLengths) + kvbRunRowCapacity(bitmap->width) * sizeof(uint16_t);
            runRow = reinterpret_cast<RunRow*>(kvbAlloc<uint8_t>(runRowBytes, __LINE__));
            if (!runRow) result = kvbErrNoMemory;
        }
    }
    if (runRow) {
        bitmap->xResolution = request->fileInfo->xResolution;
        bitmap->yResolution = request->fileInfo->yResolution;
        bitmap->rowOrder = request->fileInfo->rowOrder;
        kvbInstallPalette(bitmap, header, isLong);
        result = kvbDeliverRows(coder, request, runRow);
        kvbFree(runRow, __LINE__);
    }
    // The decoder exchanges the lists' roles, not their blocks.
    if (curChanges) kvbFree(curChanges, __LINE__);
    if (refChanges) kvbFree(refChanges, __LINE__);
    return result;
}

}  // namespace

extern "C" int32_t fltLoad(void* loadRequest, void* /*unused1*/, void* /*unused2*/,
                           uint64_t openParam) {
    const LoadRequest* request = static_cast<const LoadRequest*>(loadRequest);
    if (!request->fileName) return kvbErrNoFileName;
    const int64_t file =
        krnFileOpen(request->fileName, krnOpenReadOnly, krnPermissionRead, openParam);
    if (file == -1) return kvbErrOpenRead;

    uint8_t header[kvbLongHeaderSize];
    bool isLong = false;
    int32_t result = kvbReadLoadHeader(file, header, &isLong);
    // Change-list sentinels must stand above every position of the row.
    if (result == kvbOk && request->bitmap->width >= kvbWidthLimit) result = kvbErrRead;
    if (result == kvbOk) {
        KvbCoder* coder = nullptr;
        result = kvbCoderCreate(&coder, file, static_cast<int32_t>(request->bitmap->width),
                                request->readBufferSize);
        if (result == kvbOk) {
            result = kvbLoadWithCoder(coder, request, header, isLong);
            kvbCoderDestroy(coder);
        }
    }
    krnFileClose(file);
    return result;
}

// ---- Entries: save driver --------------------------------------------------
namespace {

constexpr uint32_t kvbSaveBufferSize = 0x8000;
constexpr uint32_t kvbFirstStreamBit = 0x80;

struct KvbSaveState {
    uint64_t saveContext = 0;
    uint8_t* rowBuffer = nullptr;
    uint8_t* colourBlock = nullptr;
    uint32_t flags = 0;
};

// The row loop runs for the whole save, so its frame holds the encoder's two
// change lists (32 KB: see kvbListEntries).
int32_t kvbEncodeRows(KvbCoder* coder, SaveRequest* request, KvbSaveState* state) {
    FilterBitmap* bitmap = request->bitmap;
    const KvbRowEncoder encodeRow = kvbSelectRowCoders().encode;
    KvbEncoderLists lists;
    kvbStartEncoderLists(&lists, coder->width);
    for (uint32_t index = 0; index < bitmap->height; ++index) {
        if (const int32_t r = request->rowCallback(
                bitmap, state->saveContext, state->rowBuffer, index, kvbCallbackOne, request->flags,
                request->userData, request->userData2, state->colourBlock);
            r != kvbOk) {
            return r;
        }
        if (const int32_t r = encodeRow(coder, state->rowBuffer, &lists); r != kvbOk) return r;
    }
    return kvbEncoderFinish(coder);
}

// Header, coder and rows: everything between the prepare and finish callbacks.
int32_t kvbSaveStream(int64_t file, SaveRequest* request, KvbSaveState* state) {
    FilterBitmap* bitmap = request->bitmap;
    // A row this wide cannot be held by the load's change lists, so a file
    // written for it could never be read back: refuse it before any byte.
    if (bitmap->width >= kvbWidthLimit) return kvbErrNoMemory;
    uint8_t header[kvbLongHeaderSize];
    const uint32_t headerSize = kvbBuildHeader(bitmap, state->colourBlock, header);
    if (krnFileWrite(file, header, headerSize) != static_cast<int32_t>(headerSize)) {
        return kvbErrShortWrite;
    }
    KvbCoder* coder = nullptr;
    if (const int32_t r =
            kvbCoderCreate(&coder, file, static_cast<int32_t>(bitmap->width), kvbSaveBufferSize);
        r != kvbOk) {
        return r;
    }
    int32_t result = kvbErrNoMemory;
    // The reference row starts all 0. Its block is one byte longer than the
    // row, as hosts' kernels have always been asked for it, so that a row of
    // width 0 still has a block; that byte is never read.
    const uint64_t refBytes = static_cast<uint64_t>(coder->bytesPerRow) + 1;
    if (uint8_t* refRow = kvbAlloc<uint8_t>(refBytes, __LINE__)) {
        std::memset(refRow, 0, refBytes);
        coder->refRow = refRow;
        coder->bitMask = kvbFirstStreamBit;
        result = kvbEncodeRows(coder, request, state);
        kvbFree(refRow, __LINE__);
    }
    kvbCoderDestroy(coder);
    return result;
}

}  // namespace

extern "C" int32_t fltSave(void* saveRequest, void* /*unused1*/, void* /*unused2*/,
                           uint64_t openParam) {
    SaveRequest* request = static_cast<SaveRequest*>(saveRequest);
    if (request->bitsPerPixel != 1) return kvbErrBitsPerPixel;
    const int64_t file =
        krnFileOpen(request->fileName, krnOpenCreateReadWrite, krnPermissionWrite, openParam);
    if (file == -1) return kvbErrOpenWrite;

    KvbSaveState state;
    state.flags = request->flags;
    int32_t result = request->prepareCallback(
        request->bitmap, &state.saveContext, request->bitsPerPixel, &state.flags, &state.rowBuffer,
        kvbCallbackOne, request->userData, request->userData2, &state.colourBlock);
    request->flags = state.flags;
    if (result == kvbOk) result = kvbSaveStream(file, request, &state);
    krnFileClose(file);
    request->finishCallback(request->bitmap, &state.saveContext, &state.flags, &state.rowBuffer,
                            &state.colourBlock);
    return result;
}

// ============================================================================
// 2. Entropy coding
// ============================================================================

// ---- Adaptive frequency model ----------------------------------------------

int32_t kvbModelInit(KvbModel* model, int32_t symbolCount) {
    const uint64_t n = static_cast<uint64_t>(symbolCount);
    model->symbolCount = symbolCount;
    int32_t* symToRank = kvbAlloc<int32_t>(n, __LINE__);
    int32_t* rankToSym = symToRank ? kvbAlloc<int32_t>(n + 1, __LINE__) : nullptr;
    uint32_t* freq = rankToSym ? kvbAlloc<uint32_t>(n + 1, __LINE__) : nullptr;
    uint32_t* cumFreq = freq ? kvbAlloc<uint32_t>(n + 1, __LINE__) : nullptr;
    if (!cumFreq) {
        if (freq) kvbFree(freq, __LINE__);
        if (rankToSym) kvbFree(rankToSym, __LINE__);
        if (symToRank) kvbFree(symToRank, __LINE__);
        model->symbolCount = 0;
        return kvbErrNoMemory;
    }
    model->symToRank = symToRank;
    model->rankToSym = rankToSym;
    model->freq = freq;
    model->cumFreq = cumFreq;
    model->cumFreq[symbolCount] = 0;
    for (int32_t r = symbolCount; r >= 1; --r) {
        model->symToRank[r - 1] = r;
        model->rankToSym[r] = r - 1;
        model->freq[r] = 1;
        model->cumFreq[r - 1] = model->freq[r] + model->cumFreq[r];
    }
    model->freq[0] = 0;
    return kvbOk;
}

namespace {

void kvbModelHalve(KvbModel* model) {
    uint32_t sum = 0;
    for (int32_t i = model->symbolCount; i >= 1; --i) {
        model->cumFreq[i] = sum;
        model->freq[i] = (model->freq[i] + 1) / 2;
        sum += model->freq[i];
    }
    model->cumFreq[0] = sum;
}

}  // namespace

namespace {

struct KvbBelowRankTable {
    uint32_t ones[kvbModeSymbols + 1][8];  // ones[i][j] = 1 for j < i
};

constexpr KvbBelowRankTable kvbMakeBelowRank() {
    KvbBelowRankTable table{};
    for (int32_t i = 0; i <= kvbModeSymbols; ++i) {
        for (int32_t j = 0; j < 8; ++j) table.ones[i][j] = j < i ? 1 : 0;
    }
    return table;
}

constexpr KvbBelowRankTable kvbBelowRank = kvbMakeBelowRank();

// The symbols at ranks i and rank change places.
KVB_ALWAYS_INLINE void kvbExchangeRanks(KvbModel* model, int32_t i, int32_t rank) {
    const int32_t a = model->rankToSym[i];
    const int32_t b = model->rankToSym[rank];
    model->rankToSym[i] = b;
    model->rankToSym[rank] = a;
    model->symToRank[a] = rank;
    model->symToRank[b] = i;
}

#if KVB_LANES
// The update of a 104-symbol run model in SSE2 lanes. The ranks with a
// count above the rank's are found in blocks of eight from rank 1, freq[1 ..
// 8] first, until a block holds a rank that is not above: the first such one
// is i. Each block's masks are subtracted from cumFreq at the same ranks as it
// goes, and cumFreq[0] gains 1 of its own. A block starts at 1 + 8k, and the
// rank itself is never above, so the last one read is freq[97 .. 104], and
// neither block, of 105 entries, is read past its end.
KVB_ALWAYS_INLINE void kvbCountRunLanes(KvbModel* model, int32_t rank) {
    uint32_t* freq = model->freq;
    uint32_t* cum = model->cumFreq;
    const __m128i count = _mm_set1_epi32(static_cast<int32_t>(freq[rank]));
    cum[0] += 1;
    int32_t i = 1;
    for (;;) {
        const __m128i lowLarger =
            _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(freq + i)), count);
        const __m128i highLarger =
            _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(freq + i + 4)), count);
        __m128i* lowCum = reinterpret_cast<__m128i*>(cum + i);
        __m128i* highCum = reinterpret_cast<__m128i*>(cum + i + 4);
        _mm_storeu_si128(lowCum, _mm_sub_epi32(_mm_loadu_si128(lowCum), lowLarger));
        _mm_storeu_si128(highCum, _mm_sub_epi32(_mm_loadu_si128(highCum), highLarger));
        const uint32_t laneBits =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi32(lowLarger, highLarger)));
        if (laneBits != 0xFFFF) {
            i += std::countr_one(laneBits) / 2;
            break;
        }
        i += 8;
    }
    if (i < rank) kvbExchangeRanks(model, i, rank);
    freq[i] += 1;
}
#endif

// The update of a 9-symbol model: the same steps for every rank, rank 1
// included, without a branch on it (half the mode symbols are at rank 1, in
// no order a predictor could follow). The search for the first rank with the
// rank's count stops at once for rank 1, as freq[0] is 0, and seldom goes on
// for the others; cumFreq[0 .. i - 1] then gain 1 by adding a row of 1s and
// 0s, two blocks of four in SSE2 lanes where there are any. Measured against
// a branch on rank 1 and against a search for i in lanes: faster for both
// coders on every kind of page. The decoder's links of the model's ranks
// (KvbModeLinks), when given, change places with their ranks.
KVB_ALWAYS_INLINE void kvbCountModeFlat(KvbModel* model, int32_t rank,
                                        const uint32_t** links = nullptr) {
    assert(model->symbolCount == kvbModeSymbols && rank >= 1 && rank <= kvbModeSymbols);
    if (model->cumFreq[0] >= kvbMaxTotal) kvbModelHalve(model);
    uint32_t* freq = model->freq;
    int32_t i = rank;
    while (freq[i] == freq[i - 1]) --i;
    if (i < rank) {
        kvbExchangeRanks(model, i, rank);
        if (links) {
            const uint32_t* atI = links[i];
            links[i] = links[rank];
            links[rank] = atI;
        }
    }
    freq[i] += 1;
    uint32_t* cum = model->cumFreq;
    const uint32_t* add = kvbBelowRank.ones[i];
#if KVB_LANES
    __m128i* lowCum = reinterpret_cast<__m128i*>(cum);
    __m128i* highCum = reinterpret_cast<__m128i*>(cum + 4);
    _mm_storeu_si128(lowCum, _mm_add_epi32(_mm_loadu_si128(lowCum),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(add))));
    _mm_storeu_si128(highCum,
                     _mm_add_epi32(_mm_loadu_si128(highCum),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + 4))));
#else
    for (int32_t j = 0; j < 8; ++j) cum[j] += add[j];
#endif
    cum[8] += i > 8 ? 1u : 0u;
}

// The run models' update: rank 1 always holds a largest count, so it needs
// neither the search for i nor an exchange. Inlined into both coders' steps;
// the fast paths of both update the run models in blocks of lanes, one
// branch a block of eight ranks where the loops below take one a rank.
template <KvbPath path>
KVB_ALWAYS_INLINE void kvbCount(KvbModel* model, int32_t rank) {
    assert(rank >= 1 && rank <= model->symbolCount);
    if (model->symbolCount == kvbModeSymbols) {
        kvbCountModeFlat(model, rank);
        return;
    }
    if (model->cumFreq[0] >= kvbMaxTotal) kvbModelHalve(model);
#if KVB_LANES
    if constexpr (path == KvbPath::fast) {
        if (model->symbolCount == kvbRunSymbols) {
            kvbCountRunLanes(model, rank);
            return;
        }
    }
#endif
    if (rank == 1) {
        model->freq[1] += 1;
        model->cumFreq[0] += 1;
        return;
    }
    int32_t i = rank;
    while (model->freq[i] == model->freq[i - 1]) --i;
    if (i < rank) kvbExchangeRanks(model, i, rank);
    model->freq[i] += 1;
    for (int32_t j = i - 1; j >= 0; --j) model->cumFreq[j] += 1;
}

}  // namespace

void kvbModelUpdate(KvbModel* model, int32_t rank) {
    kvbCount<KvbPath::generic>(model, rank);
}

void kvbModelFree(KvbModel* model) {
    kvbFree(model->cumFreq, __LINE__);
    kvbFree(model->freq, __LINE__);
    kvbFree(model->rankToSym, __LINE__);
    kvbFree(model->symToRank, __LINE__);
}

// ---- Codec state -----------------------------------------------------------
namespace {

constexpr int32_t kvbCodeBits = 17;
constexpr uint32_t kvbCoderTop = uint32_t{1} << kvbCodeBits;  // high at the start, exclusive
constexpr uint32_t kvbHalf = kvbCoderTop / 2;
constexpr uint32_t kvbQuarter = kvbCoderTop / 4;
// A model's total must leave every symbol a non-empty sub-range of the
// narrowest interval the coder keeps (more than a quarter).
static_assert(kvbMaxTotal <= kvbQuarter);

// The models that exist, newest first: kvbCoderInitModels makes them in the
// order of the mode models, the one-run model, the zero-run model.
void kvbCoderFreeModels(KvbCoder* coder) {
    if (coder->zeroRunModel.symbolCount != 0) kvbModelFree(&coder->zeroRunModel);
    if (coder->oneRunModel.symbolCount != 0) kvbModelFree(&coder->oneRunModel);
    for (int32_t c = kvbModeContexts - 1; c >= 0; --c) {
        if (coder->modeModels[c].symbolCount != 0) kvbModelFree(&coder->modeModels[c]);
    }
}

int32_t kvbCoderInitModels(KvbCoder* coder) {
    for (KvbModel& model : coder->modeModels) {
        if (const int32_t r = kvbModelInit(&model, kvbModeSymbols); r != kvbOk) return r;
    }
    if (const int32_t r = kvbModelInit(&coder->oneRunModel, kvbRunSymbols); r != kvbOk) return r;
    return kvbModelInit(&coder->zeroRunModel, kvbRunSymbols);
}

}  // namespace

int32_t kvbCoderCreate(KvbCoder** coderOut, int64_t file, int32_t width, uint32_t ioCapacity) {
    *coderOut = nullptr;
    KvbCoder* coder = kvbAlloc<KvbCoder>(1, __LINE__);
    if (!coder) return kvbErrNoMemory;
    std::memset(coder, 0, sizeof *coder);
    coder->width = width;
    coder->file = file;
    coder->ioCapacity = ioCapacity;
    coder->bytesPerRow = static_cast<int32_t>((static_cast<int64_t>(width) + 7) / 8);
    coder->ioBuffer = kvbAlloc<uint8_t>(ioCapacity, __LINE__);
    int32_t result = coder->ioBuffer ? kvbCoderInitModels(coder) : kvbErrNoMemory;
    if (result != kvbOk) {
        kvbCoderFreeModels(coder);
        if (coder->ioBuffer) kvbFree(coder->ioBuffer, __LINE__);
        kvbFree(coder, __LINE__);
        return result;
    }
    coder->high = kvbCoderTop;
    coder->prevMode = kvbModeVertical0;
    coder->prevMode2 = kvbModeVertical0;
    *coderOut = coder;
    return kvbOk;
}

void kvbCoderDestroy(KvbCoder* coder) {
    kvbCoderFreeModels(coder);
    kvbFree(coder->ioBuffer, __LINE__);
    kvbFree(coder, __LINE__);
}

// ---- Interval arithmetic shared by both directions -------------------------
namespace {

constexpr uint32_t kvbBelowHalf = kvbHalf - 1;  // the 16 bits under the top bit
constexpr int32_t kvbReciprocalShift = 47;
constexpr int32_t kvbMostBitsAtOnce = 24;  // bits one call of kvbTakeBits or kvbPutBits moves
// The exactness argument of kvbScaleBy below: cum * range fits in 32 bits, the
// total in 15, and cum * range * reciprocal in 64.
static_assert(uint64_t{kvbMaxTotal} * kvbCoderTop <= UINT32_MAX);
static_assert(kvbMaxTotal < (uint32_t{1} << 15) && kvbReciprocalShift == 32 + 15);

// floor(2^47 / total) rounded up, for every total a model can have.
struct KvbReciprocalTable {
    uint64_t of[kvbMaxTotal + 1];
};

constexpr KvbReciprocalTable kvbMakeReciprocals() {
    KvbReciprocalTable table{};
    for (uint64_t total = 1; total <= kvbMaxTotal; ++total) {
        table.of[total] = ((uint64_t{1} << kvbReciprocalShift) + total - 1) / total;
    }
    return table;
}

constexpr KvbReciprocalTable kvbReciprocals = kvbMakeReciprocals();

// floor(cum * range / total) for cum < total, without a division, from
// range * reciprocal formed beforehand: both coders form it once a symbol, so
// that a bound waits for one multiplication after the rank instead of two.
// With the reciprocal m = ceil(2^47 / total) = (2^47 + e) / total, 0 <= e <
// total, the product gives cum * range / total + cum * range * e / (total *
// 2^47); since cum * range < total * 2^17 and e < total <= 2^15, the second
// term stays below 1 / total and cannot carry the quotient past the next
// integer. The product itself stays below 2^64 for the same reason. For cum
// == total (the top bound of rank 1, which callers compute and replace by the
// whole range) it may wrap, and is not used.
uint32_t kvbScaleBy(uint32_t cum, uint64_t rangeTimesReciprocal) {
    return static_cast<uint32_t>((cum * rangeTimesReciprocal) >> kvbReciprocalShift);
}

uint32_t kvbLowBits(int32_t count) {
    return (uint32_t{1} << count) - 1;
}

// Keeps a value one of its own, computed where it stands: without it, GCC
// folds a tree of sums of comparisons back into one chain of add-with-borrow
// steps, each waiting for the one before, and makes a choice between a
// computed value and another a branch that computes it on one side only.
template <typename T>
KVB_ALWAYS_INLINE void kvbKeepApart(T& value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#else
    (void)value;
#endif
}

// The doublings that renormalise a narrowed interval of `width` values from
// `low`, counted at once. Every doubling doubles the width, and the doublings
// stop at the first width above a quarter (0x8000) where the interval
// neither lies in one half nor in the middle half: so they number d1 - 1 or
// d1, where d1 doublings bring the width into (0x10000, 0x20000], and the
// d1-th is needed exactly when the interval, after d1 doublings with its low
// bits kept, still fits below 0x20000. The count comes from the width alone
// and a check beside it, not from one kind of step after the other; it was
// checked against the steps one at a time for every interval of 17 bits.
// Only the 16 low bits of low count: the encoder passes its low end with the
// bits it holds above them.
KVB_ALWAYS_INLINE int32_t kvbRenormalisingSteps(uint32_t low, uint32_t width) {
    const int32_t d1 = std::countl_zero(((width - 1) << 15) | (uint32_t{1} << 14));
    const bool fits = ((low << d1) & kvbBelowHalf) + (width << d1) <= kvbCoderTop;
    return d1 - 1 + (fits ? 1 : 0);
}

// The same count on the fast path, from z = clz(width - 1), which is d1 + 15
// (and 32, d1 = 17, for the width 1, which LZCNT counts in one instruction;
// without it a count of 0 takes a test, so the generic path keeps the form
// above, whose added bit keeps the count off 0). Shifted by z instead of d1,
// in 64 bits, the check's sum is 2^15 times its own, below 2^33, and the
// check holds exactly when the sum less 1 has no bit 32: no shift and bit
// before the count, no compare and set after the sum. Checked against
// kvbRenormalisingSteps for every interval of 17 bits.
template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbDoublings(uint32_t low, uint32_t width) {
    if constexpr (path == KvbPath::fast) {
        const int32_t z = std::countl_zero(width - 1);
        const uint64_t sum =
            ((uint64_t{low} << z) & (uint64_t{kvbBelowHalf} << 15)) + (uint64_t{width} << z);
        return z - 15 - static_cast<int32_t>((sum - 1) >> 32);
    } else {
        return kvbRenormalisingSteps(low, width);
    }
}

}  // namespace

// ---- Arithmetic decoder ----------------------------------------------------
namespace {

constexpr int32_t kvbWindowBytes = 4;  // bytes read at once from the buffer for the next code bits

// The decoder's registers while symbols are decoded, held apart from the
// coder so that they stay in machine registers through a row. The stream
// position is the number of bits of ioBuffer taken so far: bitByte, bitMask
// and ioPos follow from it (see kvbLoadDecoder and kvbStoreDecoder).
struct KvbDecoderState {
    uint32_t low;
    uint32_t range;   // high - low
    uint32_t offset;  // value - low: every doubling doubles it and adds the new code bit
    uint64_t bitPos;
    int32_t context;              // the mode context: prevMode2 * 9 + prevMode
    const uint32_t* modeCumFreq;  // the counts of the context's mode model
};

uint64_t kvbBitPosOf(const KvbCoder* coder) {
    const uint32_t left =
        coder->bitMask != 0 ? std::countr_zero(static_cast<uint32_t>(coder->bitMask)) : 0;
    return static_cast<uint64_t>(coder->ioPos) * 8 - left;
}

KvbDecoderState kvbLoadDecoder(const KvbCoder* coder) {
    const int32_t context = coder->prevMode2 * kvbModeSymbols + coder->prevMode;
    return {coder->low,
            coder->high - coder->low,
            coder->value - coder->low,
            kvbBitPosOf(coder),
            context,
            coder->modeModels[context].cumFreq};
}

// The byte holding the last bit taken is bitByte, bitMask marks that bit and
// ioPos is the index after it.
void kvbStoreBitPos(KvbCoder* coder, uint64_t bitPos) {
    if (bitPos == 0) return;  // nothing taken from this buffer: the coder already says so
    const uint64_t last = bitPos - 1;
    coder->ioPos = static_cast<uint32_t>(last / 8 + 1);
    coder->bitByte = coder->ioBuffer[last / 8];
    coder->bitMask = static_cast<uint8_t>(0x80u >> (last % 8));
}

void kvbStoreDecoder(KvbCoder* coder, const KvbDecoderState& s) {
    coder->prevMode = s.context % kvbModeSymbols;
    coder->prevMode2 = s.context / kvbModeSymbols;
    coder->low = s.low;
    coder->high = s.low + s.range;
    coder->value = s.low + s.offset;
    kvbStoreBitPos(coder, s.bitPos);
}

// Makes the byte after bitByte current, refilling the buffer when it is empty.
// A refill takes from 1 byte up to the count asked; any other result (the end
// of the file, a failure, or more bytes than the buffer holds) fails it, and
// the buffer's bounds stay as they were.
int32_t kvbFetchByte(KvbCoder* coder) {
    if (coder->ioPos >= coder->ioValid) {
        const int32_t got = krnFileRead(coder->file, coder->ioBuffer, coder->ioCapacity);
        if (got < 1 || static_cast<uint32_t>(got) > coder->ioCapacity) return kvbErrRead;
        coder->ioValid = static_cast<uint32_t>(got);
        coder->ioPos = 0;
    }
    coder->bitByte = coder->ioBuffer[coder->ioPos++];
    return kvbOk;
}

// Takes the next `count` (at most 24) code bits into *bits, most significant
// first, a byte at a time. A byte is fetched only when its first bit is
// taken, as bit by bit, so the reads come at the same points of the stream.
int32_t kvbTakeBits(KvbCoder* coder, int32_t count, uint32_t* bits) {
    assert(count >= 0 && count <= kvbMostBitsAtOnce);
    const int32_t left =
        coder->bitMask != 0 ? std::countr_zero(static_cast<uint32_t>(coder->bitMask)) : 0;
    if (count <= left) {
        *bits = (static_cast<uint32_t>(coder->bitByte) >> (left - count)) & kvbLowBits(count);
        coder->bitMask = static_cast<uint8_t>(coder->bitMask >> count);
        return kvbOk;
    }
    uint32_t taken = coder->bitByte & kvbLowBits(left);
    int32_t need = count - left;
    while (need > 0) {
        coder->bitMask = 0;
        if (const int32_t r = kvbFetchByte(coder); r != kvbOk) return r;
        const int32_t n = need < 8 ? need : 8;
        taken = (taken << n) | (static_cast<uint32_t>(coder->bitByte) >> (8 - n));
        coder->bitMask = static_cast<uint8_t>(0x80u >> (n - 1));
        need -= n;
    }
    *bits = taken;
    return kvbOk;
}

uint32_t kvbLoadBigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The next `count` (at most 17) code bits when all of them already lie in
// the buffer: one read of four bytes, no refill. False when they do not.
KVB_ALWAYS_INLINE bool kvbTakeBufferedBits(const KvbCoder* coder, KvbDecoderState& s, int32_t count,
                                           uint32_t* bits) {
    assert(count >= 0 && count <= kvbCodeBits);
    const uint64_t end = s.bitPos + static_cast<uint64_t>(count);
    const uint64_t byte = s.bitPos / 8;
    if (end > static_cast<uint64_t>(coder->ioValid) * 8 ||
        byte + kvbWindowBytes > coder->ioCapacity) {
        return false;
    }
    const uint64_t window = static_cast<uint64_t>(kvbLoadBigEndian32(coder->ioBuffer + byte))
                            << (32 + s.bitPos % 8);
    *bits = static_cast<uint32_t>((window >> 1) >> (63 - count));
    s.bitPos = end;
    return true;
}

struct KvbTaken {
    int32_t result;
    uint32_t bits;
    uint64_t bitPos;
};

// The bits that need a refill, or lie at the very end of the buffer: through
// the coder's own fields, byte by byte.
KvbTaken kvbTakeBitsWithRefill(KvbCoder* coder, uint64_t bitPos, int32_t count) {
    kvbStoreBitPos(coder, bitPos);
    uint32_t bits = 0;
    const int32_t result = kvbTakeBits(coder, count, &bits);
    return {result, bits, kvbBitPosOf(coder)};
}

struct KvbBounds {
    int32_t rank;
    uint32_t bottom;  // floor(cumFreq[rank] * range / total)
    uint32_t top;     // floor(cumFreq[rank - 1] * range / total)
};

// The rank whose sub-range holds the code value, and its bounds. The target
// of the rank search, ((value - low + 1) * total - 1) / range, satisfies
// cumFreq[r] <= target exactly when floor(cumFreq[r] * range / total) <=
// value - low: so the rank is one more than the count of ranks with
// cumFreq[r] * range >= (value - low + 1) * total, and only the two bounds of
// the rank found are scaled. Every model has 9 symbols (the modes) or 104
// (the run lengths).
constexpr int32_t kvbRunBlockRanks = 8;  // run ranks counted at a time

template <bool isMode>
KVB_ALWAYS_INLINE KvbBounds kvbFindBounds(const KvbModel* model, const uint32_t* cum,
                                          uint32_t range, uint32_t offset, uint64_t reciprocal) {
    const uint64_t scale = range * reciprocal;
    if (isMode || model->symbolCount == kvbModeSymbols) {
        // Every mode rank by counting the bounds above the target: no branch
        // follows the rank. cumFreq[9] is 0 and never above it. The ranks are
        // counted in two halves of four side by side, and the halves added:
        // the count waits for four steps and an addition instead of eight.
        const uint32_t threshold = (offset + 1) * cum[0];
        // The count is a 64-bit number, so that it indexes the bounds' loads
        // without a widening step between.
        const auto above = [&](int32_t r) { return cum[r] * range >= threshold ? 1u : 0u; };
        uint64_t first = above(1) + above(2) + above(3) + above(4);
        uint64_t second = above(5) + above(6) + above(7) + above(8);
        kvbKeepApart(first);
        kvbKeepApart(second);
        const uint64_t rank = 1 + first + second;
        // Rank 1 takes the whole range as its top. With the scaled bound kept
        // apart, the choice is one conditional move, in fewer steps than a
        // choice by masks, and no branch on the rank (half the symbols).
        uint32_t scaledTop = kvbScaleBy(cum[rank - 1], scale);
        kvbKeepApart(scaledTop);
        const uint32_t top = rank == 1 ? range : scaledTop;
        return {static_cast<int32_t>(rank), kvbScaleBy(cum[rank], scale), top};
    }
    assert(model->symbolCount == kvbRunSymbols);
    const uint32_t threshold = (offset + 1) * cum[0];
    // The frequent run lengths stand on the first eight ranks: counting the
    // bounds above the target there takes no branch per rank.
    const auto above = [&](int32_t r) { return cum[r] * range >= threshold ? 1u : 0u; };
    uint64_t first = above(1) + above(2) + above(3) + above(4);
    uint64_t second = above(5) + above(6) + above(7) + above(8);
    kvbKeepApart(first);
    kvbKeepApart(second);
    if (first + second < kvbRunBlockRanks) {
        const int32_t rank = static_cast<int32_t>(1 + first + second);
        return {rank, kvbScaleBy(cum[rank], scale),
                rank == 1 ? range : kvbScaleBy(cum[rank - 1], scale)};
    }
    // Above them, the ranks are counted the same way in blocks: one branch
    // per block, where the turns of a binary search would follow the data.
    // Every bound up to base is at or above the target; cumFreq[symbolCount]
    // is 0 and never is, and stands in for the ranks past the last.
    const int32_t symbols = model->symbolCount;
    int32_t base = kvbRunBlockRanks;
    while (base + kvbRunBlockRanks < symbols && cum[base + kvbRunBlockRanks] * range >= threshold) {
        base += kvbRunBlockRanks;
    }
    int32_t count = 0;
    for (int32_t k = 1; k < kvbRunBlockRanks; ++k)
        count += cum[base + k < symbols ? base + k : symbols] * range >= threshold ? 1 : 0;
    const int32_t rank = base + 1 + count;
    return {rank, kvbScaleBy(cum[rank], scale), kvbScaleBy(cum[rank - 1], scale)};
}

// One symbol's rank, from the model's counts `cum` (its cumFreq): the
// interval narrowed to the rank and renormalised in one step, all its
// doublings at once, and as many code bits come in.
template <KvbPath path, bool isMode = false>
KVB_ALWAYS_INLINE int32_t kvbDecodeRank(KvbCoder* coder, KvbDecoderState& s, const KvbModel* model,
                                        const uint32_t* cum, int32_t* rankOut) {
    const uint32_t range = s.range;
    const KvbBounds b =
        kvbFindBounds<isMode>(model, cum, range, s.offset, kvbReciprocals.of[cum[0]]);
    const uint32_t low = s.low + b.bottom;
    const uint32_t width = b.top - b.bottom;
    const int32_t steps = kvbDoublings<path>(low, width);
    const uint32_t offset = s.offset - b.bottom;
    uint32_t in = 0;
    if (!kvbTakeBufferedBits(coder, s, steps, &in)) {
        const KvbTaken taken = kvbTakeBitsWithRefill(coder, s.bitPos, steps);
        if (taken.result != kvbOk) return taken.result;
        in = taken.bits;
        s.bitPos = taken.bitPos;
    }
    s.low = (low << steps) & kvbBelowHalf;
    s.range = width << steps;
    s.offset = (offset << steps) | in;
    *rankOut = b.rank;
    return kvbOk;
}

KVB_ALWAYS_INLINE void kvbTraceDecoded(const KvbCoder* coder, const KvbModel* model,
                                       int32_t symbol) {
#if defined(KVB_SYMBOL_TRACE)
    kvbTraceSymbol(coder, model, symbol);
#else
    (void)coder, (void)model, (void)symbol;
#endif
}

// One symbol of the model, which then counts it.
template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbDecodeWith(KvbCoder* coder, KvbDecoderState& s, KvbModel* model,
                                        int32_t* symbolOut) {
    int32_t rank = 0;
    if (const int32_t r = kvbDecodeRank<path>(coder, s, model, model->cumFreq, &rank); r != kvbOk)
        return r;
    const int32_t symbol = model->rankToSym[rank];
    kvbTraceDecoded(coder, model, symbol);
    kvbCount<path>(model, rank);
    *symbolOut = symbol;
    return kvbOk;
}

}  // namespace

int32_t kvbDecoderStart(KvbCoder* coder) {
    uint32_t bits = 0;
    if (const int32_t r = kvbTakeBits(coder, kvbCodeBits, &bits); r != kvbOk) return r;
    coder->value = (coder->value << kvbCodeBits) | bits;
    return kvbOk;
}

int32_t kvbDecodeSymbol(KvbCoder* coder, KvbModel* model, int32_t* symbolOut) {
    KvbDecoderState s = kvbLoadDecoder(coder);
    const int32_t result = kvbDecodeWith<KvbPath::generic>(coder, s, model, symbolOut);
    kvbStoreDecoder(coder, s);
    return result;
}

// ---- Arithmetic encoder ----------------------------------------------------
namespace {

constexpr int32_t kvbRepeatChunk = 16;  // follow bits appended per call of kvbPutBits
constexpr uint32_t kvbStoreAhead = 4;   // bytes stored at once: room they need in the buffer

void kvbStoreBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int32_t kvbStoreByte(KvbCoder* coder) {
    if (coder->ioPos >= coder->ioCapacity && coder->ioPos != 0) {
        if (krnFileWrite(coder->file, coder->ioBuffer, coder->ioPos) !=
            static_cast<int32_t>(coder->ioPos)) {
            return kvbErrShortWrite;
        }
        coder->ioPos = 0;
    }
    coder->ioBuffer[coder->ioPos++] = coder->bitByte;
    coder->bitByte = 0;
    coder->bitMask = 0x80;
    return kvbOk;
}

// Appends the low `count` (at most 24) bits of `bits`, most significant first,
// filling bitByte from bitMask down and storing every byte that completes.
int32_t kvbPutBits(KvbCoder* coder, uint32_t bits, int32_t count) {
    assert(count >= 0 && count <= kvbMostBitsAtOnce && coder->bitMask != 0);
    int32_t room = std::countr_zero(static_cast<uint32_t>(coder->bitMask)) + 1;
    while (count >= room) {
        count -= room;
        coder->bitByte =
            static_cast<uint8_t>(coder->bitByte | ((bits >> count) & kvbLowBits(room)));
        coder->bitMask = 0;
        if (const int32_t r = kvbStoreByte(coder); r != kvbOk) return r;
        room = 8;
    }
    if (count > 0) {
        room -= count;
        coder->bitByte =
            static_cast<uint8_t>(coder->bitByte | ((bits & kvbLowBits(count)) << room));
        coder->bitMask = static_cast<uint8_t>(1u << (room - 1));
    }
    return kvbOk;
}

int32_t kvbPutRepeated(KvbCoder* coder, int32_t bit, int32_t count) {
    const uint32_t chunk = bit != 0 ? kvbLowBits(kvbRepeatChunk) : 0;
    for (; count > 0; count -= kvbRepeatChunk) {
        const int32_t n = count < kvbRepeatChunk ? count : kvbRepeatChunk;
        if (const int32_t r = kvbPutBits(coder, chunk, n); r != kvbOk) return r;
    }
    return kvbOk;
}

int32_t kvbPutBitPlusFollow(KvbCoder* coder, int32_t bit) {
    if (const int32_t r = kvbPutBits(coder, static_cast<uint32_t>(bit), 1); r != kvbOk) return r;
    if (const int32_t r = kvbPutRepeated(coder, !bit, coder->pendingBits); r != kvbOk) return r;
    coder->pendingBits = 0;
    return kvbOk;
}

// The encoder's registers and output position while symbols are encoded,
// held apart from the coder so that they stay in machine registers through
// a row; stored back before anything else looks at the coder.
//
// Within a row the interval's low end is kept whole: `acc` holds it in its
// 16 low bits, and above them the bits that the doublings since the last
// fold shifted out of it, `held` of them, with room for one carry above
// those. Every doubling shifts acc left, whatever kind it is: an interval in
// the upper half doubles low - half, one in the middle half low - quarter,
// and in both the amount taken off reaches the bits above, where it is the
// bit that was emitted or left pending. The bits a lower-half step would emit
// are there as 0s and those of an upper-half step as 1s, and a pending bit
// waits there as a 1 under the 0 that a carry would turn into the 1 it
// resolves to: adding a symbol's bottom to the low end may carry into them.
// So a symbol adds, shifts and counts, and what the steps emit is worked out
// once for many symbols (kvbFoldHeldBits): the pending bits at the bottom of
// the held bits are the 1s under their lowest 0, everything above that 0 is
// settled, and the carry tells how the pending bits before them resolve.
// This gives the bits that emitting them step by step gives, in the same
// order; they reach the buffer by the same row.
//
// The settled bits wait in `out`, the last at bit 0, from ioBuffer[ioPos]
// on; four bytes go to the buffer at once when 32 are waiting, and the rest
// when the state is stored. That part is only touched when held bits are
// settled, and stays in memory apart from the registers of every symbol, so
// that settling them takes nothing from the registers but acc and held.
struct KvbEncoderOutput {
    int32_t pendingBits;  // bits pending before the held ones
    int32_t outBits;      // bits waiting in out: 0..31 between symbols
    uint64_t out;         // the waiting bits at its bottom; the bits above them are stale
    uint32_t ioPos;
    int32_t failure;  // the result of the last horizontal mode's runs (kvbEmitRuns)
};

struct KvbEncoderState {
    uint64_t acc;     // low end in bits 0..15, held bits above, then a carry
    uint32_t range;   // high - low
    int32_t held;     // bits of acc above the low end: at most kvbMostHeld between symbols
    int32_t context;  // the mode context: prevMode2 * 9 + prevMode
    KvbEncoderOutput* output;
};

constexpr int32_t kvbOutFlushBits = 32;  // bits stored at once from out
constexpr int32_t kvbLowEndBits = 16;    // a renormalised low end is below the half
// A symbol doubles at most 17 times and the carry needs a bit above the held
// ones: folded past 30, the held bits and the carry stay within acc.
constexpr int32_t kvbMostHeld = 64 - kvbLowEndBits - kvbCodeBits - 1;
static_assert(kvbMostHeld == 30);

uint64_t kvbLowBits64(int32_t count) {
    return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

// The bits already set in bitByte move to out; the coder's bit position
// stays where it was, so that kvbStoreEncoder can put them back. An encoding
// coder always has a bit position: the save sets the first (bitMask 0x80).
void kvbLoadOutput(const KvbCoder* coder, KvbEncoderOutput& s) {
    assert(coder->bitMask != 0);
    const int32_t used = 7 - std::countr_zero(static_cast<uint32_t>(coder->bitMask));
    s.outBits = used;
    s.out = static_cast<uint64_t>(coder->bitByte) >> (8 - used);
    s.ioPos = coder->ioPos;
}

KvbEncoderState kvbLoadEncoder(const KvbCoder* coder, KvbEncoderOutput* output) {
    KvbEncoderState s;
    s.acc = coder->low;
    s.range = coder->high - coder->low;
    s.held = 0;
    s.context = coder->prevMode2 * kvbModeSymbols + coder->prevMode;
    s.output = output;
    output->pendingBits = coder->pendingBits;
    kvbLoadOutput(coder, *output);
    return s;
}

// The registers as the coder keeps them; the held bits must be folded.
void kvbStoreRegisters(KvbCoder* coder, const KvbEncoderState& s) {
    coder->prevMode = s.context % kvbModeSymbols;
    coder->prevMode2 = s.context / kvbModeSymbols;
    coder->low = static_cast<uint32_t>(s.acc) & kvbBelowHalf;
    coder->high = coder->low + s.range;
    coder->pendingBits = s.output->pendingBits;
}

// The waiting bits through kvbPutBits, at most 24 a call, from the
// byte-aligned position at ioPos where kvbLoadOutput left them. Out of line:
// it runs once per buffer, and inlined it makes the appending of settled bits
// save and restore more registers on every call.
KVB_NEVER_INLINE int32_t kvbPutWaitingBits(KvbCoder* coder, const KvbEncoderOutput& s) {
    coder->ioPos = s.ioPos;
    coder->bitByte = 0;
    coder->bitMask = 0x80;
    constexpr int32_t piece = 16;
    int32_t count = s.outBits;
    for (; count > piece; count -= piece) {
        const uint32_t bits = static_cast<uint32_t>(s.out >> (count - piece)) & kvbLowBits(piece);
        if (const int32_t r = kvbPutBits(coder, bits, piece); r != kvbOk) return r;
    }
    return kvbPutBits(coder, static_cast<uint32_t>(s.out) & kvbLowBits(count), count);
}

// The waiting bits into the coder's buffer: at once when the buffer has room
// for the four bytes that hold them, else through kvbPutWaitingBits, which
// may write the buffer out.
int32_t kvbStoreOutput(KvbCoder* coder, const KvbEncoderOutput& s) {
    if (static_cast<uint64_t>(s.ioPos) + kvbStoreAhead > coder->ioCapacity)
        return kvbPutWaitingBits(coder, s);
    const int32_t used = s.outBits % 8;
    kvbStoreBigEndian32(coder->ioBuffer + s.ioPos,
                        static_cast<uint32_t>(s.out << (kvbOutFlushBits - s.outBits)));
    coder->ioPos = s.ioPos + static_cast<uint32_t>(s.outBits / 8);
    coder->bitByte = static_cast<uint8_t>(s.out << (8 - used));
    coder->bitMask = static_cast<uint8_t>(0x80u >> used);
    return kvbOk;
}

// 32 waiting bits where the buffer has no room for them: through the coder.
// After a failed write the coder is spent (its bit position is gone), and
// nothing is loaded back from it.
int32_t kvbStoreOutputThroughCoder(KvbCoder* coder, KvbEncoderOutput& s) {
    const int32_t result = kvbPutWaitingBits(coder, s);
    if (result == kvbOk) kvbLoadOutput(coder, s);
    return result;
}

// Appends `count` (at most 32) settled bits, below 1 << count, to out.
int32_t kvbAppendBits(KvbCoder* coder, KvbEncoderOutput& s, uint64_t bits, int32_t count) {
    assert(count >= 0 && count <= kvbOutFlushBits && (bits >> count) == 0);
    s.out = (s.out << count) | bits;
    s.outBits += count;
    if (s.outBits < kvbOutFlushBits) return kvbOk;
    if (static_cast<uint64_t>(s.ioPos) + kvbStoreAhead <= coder->ioCapacity) {
        s.outBits -= kvbOutFlushBits;
        kvbStoreBigEndian32(coder->ioBuffer + s.ioPos, static_cast<uint32_t>(s.out >> s.outBits));
        s.ioPos += kvbStoreAhead;
        return kvbOk;
    }
    return kvbStoreOutputThroughCoder(coder, s);
}

// `bit`, then `follow` copies of its opposite.
int32_t kvbAppendBitPlusFollow(KvbCoder* coder, KvbEncoderOutput& s, uint64_t bit, int32_t follow) {
    const uint64_t copy = bit ^ 1;
    int32_t n = follow < kvbOutFlushBits - 1 ? follow : kvbOutFlushBits - 1;
    int32_t result = kvbAppendBits(coder, s, (bit << n) | (kvbLowBits64(n) & (0 - copy)), n + 1);
    for (follow -= n; follow > 0 && result == kvbOk; follow -= n) {
        n = follow < kvbOutFlushBits ? follow : kvbOutFlushBits;
        result = kvbAppendBits(coder, s, kvbLowBits64(n) & (0 - copy), n);
    }
    return result;
}

// Settles the held bits: the 1s at their bottom, under their lowest 0, stay
// pending; the rest is emitted. A carry above them resolves the bits pending
// before them to 1 and 0s, else to 0 and 1s. While every held bit is a 1,
// they only add to the pending ones: a carry comes with an upper-half step,
// whose bit stays under it as the 0 above the pending bits that follow.
// After it, the callers keep the low end alone in acc and set held to 0.
int32_t kvbSettleHeldBits(KvbCoder* coder, KvbEncoderOutput& s, uint64_t acc, int32_t held) {
    const uint64_t carry = (acc >> (kvbLowEndBits + held)) & 1;
    const uint64_t bits = (acc >> kvbLowEndBits) & kvbLowBits64(held);
    // Bit `held` of bits is 0, so the count stops at held.
    const int32_t ones = std::countr_one(bits);
    if (ones == held) {
        assert(carry == 0);
        s.pendingBits += held;
        return kvbOk;
    }
    int32_t result = kvbAppendBitPlusFollow(coder, s, carry, s.pendingBits);
    s.pendingBits = ones;
    int32_t count = held - ones - 1;
    const uint64_t settled = bits >> (ones + 1);
    if (count > kvbOutFlushBits && result == kvbOk) {
        count -= kvbOutFlushBits;
        result = kvbAppendBits(coder, s, settled >> count, kvbOutFlushBits);
    }
    if (result == kvbOk) result = kvbAppendBits(coder, s, settled & kvbLowBits64(count), count);
    return result;
}

int32_t kvbFoldHeldBits(KvbCoder* coder, KvbEncoderState& s) {
    const int32_t result = kvbSettleHeldBits(coder, *s.output, s.acc, s.held);
    s.acc &= kvbBelowHalf;
    s.held = 0;
    return result;
}

// Everything back into the coder.
int32_t kvbStoreEncoder(KvbCoder* coder, KvbEncoderState& s) {
    const int32_t result = kvbFoldHeldBits(coder, s);
    kvbStoreRegisters(coder, s);
    return result == kvbOk ? kvbStoreOutput(coder, *s.output) : result;
}

// Out of line, on values: the row loop's registers are never pointed to.
KVB_NEVER_INLINE int32_t kvbFoldHeldOutOfLine(KvbCoder* coder, KvbEncoderOutput* output,
                                              uint64_t acc, int32_t held) {
    return kvbSettleHeldBits(coder, *output, acc, held);
}

// One symbol: the interval narrowed to its rank, the bottom added to the low
// end, and every doubling a shift. The row encoder's mode symbols say so
// (isMode), so that their update needs no test of the model's size.
template <KvbPath path, bool isMode = false>
KVB_ALWAYS_INLINE int32_t kvbEncodeWith(KvbCoder* coder, KvbEncoderState& s, KvbModel* model,
                                        int32_t symbol) {
    const int32_t rank = model->symToRank[symbol];
    const uint32_t* cum = model->cumFreq;
    const uint32_t range = s.range;
    const uint64_t scale = range * kvbReciprocals.of[cum[0]];
    // For rank 1 the scaled bound is the whole range; the product may wrap
    // then, and is not used.
    // One conditional move, as in the decoder (kvbFindBounds).
    uint32_t scaledTop = kvbScaleBy(cum[rank - 1], scale);
    kvbKeepApart(scaledTop);
    const uint32_t top = rank == 1 ? range : scaledTop;
    const uint32_t bottom = kvbScaleBy(cum[rank], scale);
    s.acc += bottom;
    const uint32_t width = top - bottom;
    // The doublings follow from the low end's 16 bits; those above drop out.
    const int32_t steps = kvbDoublings<path>(static_cast<uint32_t>(s.acc), width);
    s.acc <<= steps;
    s.range = width << steps;
    s.held += steps;
    if (s.held > kvbMostHeld) [[unlikely]] {
        const int32_t r = kvbFoldHeldOutOfLine(coder, s.output, s.acc, s.held);
        s.acc &= kvbBelowHalf;
        s.held = 0;
        if (r != kvbOk) return r;
    }
#if defined(KVB_SYMBOL_TRACE)
    kvbTraceSymbol(coder, model, symbol);
#endif
    if constexpr (isMode)
        kvbCountModeFlat(model, rank);
    else
        kvbCount<path>(model, rank);
    return kvbOk;
}

}  // namespace

int32_t kvbPutBit(KvbCoder* coder, int32_t bit) {
    const uint8_t mask = coder->bitMask;
    if (bit != 0) coder->bitByte = static_cast<uint8_t>(coder->bitByte | mask);
    coder->bitMask = static_cast<uint8_t>(mask >> 1);
    if (mask >= 2) return kvbOk;
    return kvbStoreByte(coder);
}

int32_t kvbEncodeSymbol(KvbCoder* coder, KvbModel* model, int32_t symbol) {
    return kvbEncodeSymbols(coder, &model, &symbol, 1);
}

int32_t kvbEncodeSymbols(KvbCoder* coder, KvbModel* const* models, const int32_t* symbols,
                         uint32_t count) {
    KvbEncoderOutput output;
    KvbEncoderState s = kvbLoadEncoder(coder, &output);
    for (uint32_t i = 0; i < count; ++i) {
        if (const int32_t r = kvbEncodeWith<KvbPath::generic>(coder, s, models[i], symbols[i]);
            r != kvbOk) {
            kvbStoreRegisters(coder, s);
            return r;
        }
    }
    return kvbStoreEncoder(coder, s);
}

// The finish emits the pending bits and two more, a bit that picks a
// quarter of the interval and its follow bit, then zeros, and writes the
// whole bytes only. With D doublings in the stream, the decoder reads 17 + D
// bits, so its last byte is the ((17 + D + 7) / 8)-th; the 2 bits and 22
// zeros make the encoder's (D + 2 + 22) / 8 whole bytes exactly as many.
constexpr int32_t kvbFinishBits = 2;
constexpr int32_t kvbFinishZeros = kvbCodeBits + 7 - kvbFinishBits;
static_assert(kvbFinishZeros == 22);

int32_t kvbEncoderFinish(KvbCoder* coder) {
    ++coder->pendingBits;
    if (const int32_t r = kvbPutBitPlusFollow(coder, coder->low >= kvbQuarter ? 1 : 0);
        r != kvbOk) {
        return r;
    }
    if (const int32_t r = kvbPutBits(coder, 0, kvbFinishZeros); r != kvbOk) return r;
    if (coder->ioPos != 0) {
        if (krnFileWrite(coder->file, coder->ioBuffer, coder->ioPos) !=
            static_cast<int32_t>(coder->ioPos)) {
            return kvbErrShortWrite;
        }
        coder->ioPos = 0;
    }
    return kvbOk;
}

// ============================================================================
// 3. Row coding
// ============================================================================

// ---- Words of a packed row --------------------------------------------------
namespace {

constexpr int32_t kvbWordBytes = 8;

int32_t kvbMin(int32_t a, int32_t b) {
    return a < b ? a : b;
}

// Eight bytes of a packed row as one number, pixel 0 of the first byte on top.
uint64_t kvbLoadWord(const uint8_t* p) {
    // Written out, so that the compiler makes it one load and a byte swap.
    return (static_cast<uint64_t>(p[0]) << 56) | (static_cast<uint64_t>(p[1]) << 48) |
           (static_cast<uint64_t>(p[2]) << 40) | (static_cast<uint64_t>(p[3]) << 32) |
           (static_cast<uint64_t>(p[4]) << 24) | (static_cast<uint64_t>(p[5]) << 16) |
           (static_cast<uint64_t>(p[6]) << 8) | static_cast<uint64_t>(p[7]);
}

int32_t kvbLeadingZeros(uint64_t word) {
    return std::countl_zero(word);
}

}  // namespace

// ---- Mode and run-length alphabet ------------------------------------------
namespace {

constexpr int32_t kvbTerminatingLimit = 64;  // symbols 0..63 are run lengths
constexpr int32_t kvbMakeUpBase = kvbTerminatingLimit - 1;
constexpr int32_t kvbMakeUpStep = 64;                    // symbol s >= 64 adds (s - 63) * 64
constexpr int32_t kvbLongestMakeUp = kvbRunSymbols - 1;  // adds 2560
constexpr int32_t kvbLongestMakeUpValue = (kvbLongestMakeUp - kvbMakeUpBase) * kvbMakeUpStep;
constexpr int32_t kvbRepeatMakeUpFrom = kvbLongestMakeUpValue + kvbMakeUpStep;
static_assert(kvbLongestMakeUpValue == 2560 && kvbRepeatMakeUpFrom == 2624);
constexpr int32_t kvbVerticalReach = 3;

// Both directions keep the last two modes as one context, prevMode2 * 9 +
// prevMode: one register for both in the row loops. The next context is the
// last mode moved up, from a table, plus the new mode.
struct KvbContextTable {
    uint8_t movedUp[kvbModeContexts];  // (context % 9) * 9
};

constexpr KvbContextTable kvbMakeContextTable() {
    KvbContextTable table{};
    for (int32_t c = 0; c < kvbModeContexts; ++c) {
        table.movedUp[c] = static_cast<uint8_t>(c % kvbModeSymbols * kvbModeSymbols);
    }
    return table;
}

constexpr KvbContextTable kvbContexts = kvbMakeContextTable();

template <typename State>
KvbModel* kvbModeModel(KvbCoder* coder, const State& s) {
    return &coder->modeModels[s.context];
}

template <typename State>
void kvbPushMode(State& s, int32_t mode) {
    s.context = kvbContexts.movedUp[s.context] + mode;
}

KvbModel* kvbRunModel(KvbCoder* coder, uint32_t colour) {
    return colour != 0 ? &coder->oneRunModel : &coder->zeroRunModel;
}

int32_t kvbRunSymbolValue(int32_t symbol) {
    return symbol < kvbTerminatingLimit ? symbol : (symbol - kvbMakeUpBase) * kvbMakeUpStep;
}

}  // namespace

// ---- Row encoder -----------------------------------------------------------
namespace {

// The changing elements of one packed row, listed a chunk at a time as the
// encoder moves right: `at` is the current one, list[i] (width when there is
// none left), and `colour` the pixel value from it on. A chunk comes from one
// pass over 64-pixel words: a word xor itself moved one pixel right (with the
// last pixel of the word before on top) has a 1 bit at every change, so the
// changes come out of it one after the other without a scan from each to the
// next. Once the row is done, the list ends with width three times, so the
// two changes after any entry can be read.
constexpr int32_t kvbChangeChunk = 256;  // changes listed per pass
constexpr int32_t kvbWordPixels = 64;

struct KvbChanges {
    const uint8_t* row;
    int32_t width;
    int32_t at;
    uint32_t colour;
    int32_t i;
    int32_t count;                // entries of list so far
    int32_t word;                 // the next word to take
    uint64_t pending;             // the changes of word - 1 not listed yet
    uint64_t lastPixel;           // the last pixel of word - 1, as bit 0
    bool complete;                // the row is done and list ends with width
    void (*more)(KvbChanges* c);  // kvbListChanges as compiled for the code path
    int32_t list[kvbChangeChunk + kvbTailSentinels];
};

// The word of pixels from 64 * k on; only the row's own bytes are read.
KVB_ALWAYS_INLINE uint64_t kvbRowWord(const uint8_t* row, int32_t width, int32_t k) {
    const int32_t byte = k * kvbWordBytes;
    if ((k + 1) * kvbWordPixels <= width) return kvbLoadWord(row + byte);
    uint64_t word = 0;
    const int32_t bytes = (width - 1) / 8 - byte + 1;
    for (int32_t j = 0; j < bytes; ++j)
        word |= static_cast<uint64_t>(row[byte + j]) << (56 - 8 * j);
    return word;
}

// Keeps the entries from i on at the front of the list and lists more.
KVB_ALWAYS_INLINE void kvbListChanges(KvbChanges* c) {
    int32_t n = c->count - c->i;
    for (int32_t j = 0; j < n; ++j) c->list[j] = c->list[c->i + j];
    c->i = 0;
    const int32_t words = (c->width + kvbWordPixels - 1) / kvbWordPixels;
    const int32_t tailPixels = c->width % kvbWordPixels;
    uint64_t changes = c->pending;
    int32_t k = c->word;
    uint64_t last = c->lastPixel;
    for (;;) {
        const int32_t base = (k - 1) * kvbWordPixels;
        while (changes != 0 && n < kvbChangeChunk) {
            const int32_t z = kvbLeadingZeros(changes);
            c->list[n++] = base + z;
            changes ^= (uint64_t{1} << 63) >> z;
        }
        if (n >= kvbChangeChunk) break;
        if (k >= words) {
            for (uint32_t j = 0; j < kvbTailSentinels; ++j) c->list[n++] = c->width;
            c->complete = true;
            break;
        }
        // Whole words of 0 pixels after a 0 pixel hold no change: passed over
        // by a test each (most words of a page are white).
        if (last == 0) {
            const int32_t wholeWords = c->width / kvbWordPixels;
            while (k < wholeWords) {
                uint64_t raw;
                std::memcpy(&raw, c->row + k * kvbWordBytes, sizeof raw);
                if (raw != 0) break;
                ++k;
            }
            if (k >= words) continue;
        }
        const uint64_t w = kvbRowWord(c->row, c->width, k);
        changes = w ^ ((w >> 1) | (last << 63));
        last = w & 1;
        // Changes past the last pixel of the row do not count.
        if (k == words - 1 && tailPixels != 0) changes &= ~(~uint64_t{0} >> tailPixels);
        ++k;
    }
    c->count = n;
    c->word = k;
    c->pending = changes;
    c->lastPixel = last;
}

KVB_ALWAYS_INLINE void kvbFirstChange(KvbChanges* c, const uint8_t* row, int32_t width,
                                      void (*more)(KvbChanges* c)) {
    c->more = more;
    c->row = row;
    c->width = width;
    c->i = 0;
    c->count = 0;
    c->word = 0;
    c->pending = 0;
    c->lastPixel = 0;
    c->complete = false;
    more(c);
    c->at = c->list[0];
    c->colour = 1;
}

// The change `ahead` (1 or 2) places after the current one.
KVB_ALWAYS_INLINE int32_t kvbPeekChange(KvbChanges* c, int32_t ahead) {
    assert(ahead == 1 || ahead == 2);
    if (c->i + ahead >= c->count) [[unlikely]] {
        if (c->complete) return c->width;
        c->more(c);
    }
    return c->list[c->i + ahead];
}

KVB_ALWAYS_INLINE void kvbStepChange(KvbChanges* c) {
    c->at = kvbPeekChange(c, 1);
    c->colour ^= 1;
    if (c->i + 1 < c->count) ++c->i;
}

// Moves the reference changes on to the first one right of a0.
KVB_ALWAYS_INLINE void kvbPassChangesUpTo(KvbChanges* ref, int32_t a0) {
    while (ref->at <= a0 && ref->at < ref->width) kvbStepChange(ref);
}

// Lists every change of the row into list, ending it with width three
// times, from the same words as kvbListChanges; false when the row has more
// than kvbListedChanges changes. The list has room for one word's changes
// (up to 64) past the limit, so the limit is checked once a word.
KVB_ALWAYS_INLINE bool kvbListAllChanges(const uint8_t* row, int32_t width, int32_t* list) {
    const int32_t words = (width + kvbWordPixels - 1) / kvbWordPixels;
    const int32_t wholeWords = width / kvbWordPixels;
    const int32_t tailPixels = width % kvbWordPixels;
    int32_t n = 0;
    uint64_t last = 0;
    for (int32_t k = 0; k < words; ++k) {
        // White words after a 0 pixel, as in kvbListChanges.
        if (last == 0) {
            while (k < wholeWords) {
                uint64_t raw;
                std::memcpy(&raw, row + k * kvbWordBytes, sizeof raw);
                if (raw != 0) break;
                ++k;
            }
            if (k >= words) break;
        }
        const uint64_t w = kvbRowWord(row, width, k);
        uint64_t changes = w ^ ((w >> 1) | (last << 63));
        last = w & 1;
        if (k == words - 1 && tailPixels != 0) changes &= ~(~uint64_t{0} >> tailPixels);
        const int32_t base = k * kvbWordPixels;
        while (changes != 0) {
            const int32_t z = kvbLeadingZeros(changes);
            list[n++] = base + z;
            changes ^= (uint64_t{1} << 63) >> z;
        }
        if (n > kvbListedChanges) [[unlikely]]
            return false;
    }
    for (uint32_t j = 0; j < kvbTailSentinels; ++j) list[n + j] = width;
    return true;
}

// The changes of a row listed whole (kvbListAllChanges), walked as
// KvbChanges is: `at` is list[i], colour the pixel value from it on. No
// entry is read past the sentinels: the walks read at most two entries
// past one below width.
struct KvbListed {
    const int32_t* list;
    int32_t width;
    int32_t at;
    uint32_t colour;
    int32_t i;
};

KVB_ALWAYS_INLINE void kvbFirstListed(KvbListed* c, const int32_t* list, int32_t width) {
    c->list = list;
    c->width = width;
    c->i = 0;
    c->at = list[0];
    c->colour = 1;
}

KVB_ALWAYS_INLINE int32_t kvbPeekChange(KvbListed* c, int32_t ahead) {
    return c->list[c->i + ahead];
}

KVB_ALWAYS_INLINE void kvbStepChange(KvbListed* c) {
    ++c->i;
    c->at = c->list[c->i];
    c->colour ^= 1;
}

// a0 is below width here, so the walk stops at the first sentinel at the
// latest; and there the two entries after the current one are width too.
// Walks by a computed place (three entries a step, or from b1's place after
// a mode) were measured slower: the processor runs ahead through this
// loop's predicted branches, where a computed place is a chain to wait for.
KVB_ALWAYS_INLINE void kvbPassChangesUpTo(KvbListed* ref, int32_t a0) {
    while (ref->at <= a0) kvbStepChange(ref);
}

struct KvbRefPair {
    int32_t b1;
    int32_t b2;
};

// b1 is the first reference change right of a0 to the other colour than the
// one at a0, b2 the change after it; width stands for none.
KVB_ALWAYS_INLINE KvbRefPair kvbFindB1B2(KvbListed* ref, uint32_t colour) {
    if (ref->colour != colour) return {ref->at, kvbPeekChange(ref, 1)};
    return {kvbPeekChange(ref, 1), kvbPeekChange(ref, 2)};
}

KVB_ALWAYS_INLINE KvbRefPair kvbFindB1B2(KvbChanges* ref, uint32_t colour) {
    if (ref->at >= ref->width) return {ref->width, ref->width};
    if (ref->colour != colour) return {ref->at, kvbPeekChange(ref, 1)};
    const int32_t b1 = kvbPeekChange(ref, 1);
    return {b1, b1 >= ref->width ? ref->width : kvbPeekChange(ref, 2)};
}

template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbEmitMode(KvbCoder* coder, KvbEncoderState& s, int32_t mode) {
    if (const int32_t r = kvbEncodeWith<path, true>(coder, s, kvbModeModel(coder, s), mode);
        r != kvbOk)
        return r;
    kvbPushMode(s, mode);
    return kvbOk;
}

template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbEmitRun(KvbCoder* coder, KvbEncoderState& s, KvbModel* model,
                                     int32_t length) {
    while (length >= kvbRepeatMakeUpFrom) {
        if (const int32_t r = kvbEncodeWith<path>(coder, s, model, kvbLongestMakeUp); r != kvbOk)
            return r;
        length -= kvbLongestMakeUpValue;
    }
    if (length >= kvbMakeUpStep) {
        if (const int32_t r =
                kvbEncodeWith<path>(coder, s, model, kvbMakeUpBase + length / kvbMakeUpStep);
            r != kvbOk) {
            return r;
        }
        length %= kvbMakeUpStep;
    }
    return kvbEncodeWith<path>(coder, s, model, length);
}

// The two runs of a horizontal mode, out of line: the row loop keeps only
// the coding of its mode symbols, and more of its values in registers. A
// code path calls it as compiled for itself (kvbEmitRunsGeneric, ...Fast),
// and the fast one updates the run models in lanes (kvbCountRunLanes); the
// mode symbols take the 9-symbol models' own update on both (kvbEmitMode).
//
// The registers go in and come back as values (two machine registers each
// way), so that the row loop never points to them and keeps them in
// registers; a failed write is told in the output's `failure`.
struct KvbRunsCoded {
    uint64_t acc;
    uint32_t range;
    int32_t held;
};

using KvbRunEmitter = KvbRunsCoded (*)(KvbCoder* coder, KvbEncoderOutput* output,
                                       KvbRunsCoded registers, uint32_t colour, int32_t first,
                                       int32_t second);

template <KvbPath path>
KVB_ALWAYS_INLINE KvbRunsCoded kvbEmitRuns(KvbCoder* coder, KvbEncoderOutput* output,
                                           KvbRunsCoded registers, uint32_t colour, int32_t first,
                                           int32_t second) {
    KvbEncoderState s{registers.acc, registers.range, registers.held, 0, output};
    int32_t result = kvbEmitRun<path>(coder, s, kvbRunModel(coder, colour), first);
    if (result == kvbOk)
        result = kvbEmitRun<path>(coder, s, kvbRunModel(coder, colour ^ 1), second);
    output->failure = result;
    return {s.acc, s.range, s.held};
}

// Changes is KvbChanges (listed a chunk at a time) or KvbListed (whole).
template <KvbPath path, typename Changes>
KVB_ALWAYS_INLINE int32_t kvbEncodeRowWith(KvbCoder* coder, KvbEncoderState& s, Changes& cur,
                                           Changes& ref, KvbRunEmitter emitRuns) {
    const int32_t width = coder->width;
    int32_t a0 = 0;
    uint32_t colour = 0;
    for (;;) {
        const int32_t a1 = cur.at;
        const auto [b1, b2] = kvbFindB1B2(&ref, colour);
        if (b2 < a1) {
            if (const int32_t r = kvbEmitMode<path>(coder, s, kvbModePass); r != kvbOk) return r;
            a0 = b2;
        } else if (b1 - a1 >= -kvbVerticalReach && b1 - a1 <= kvbVerticalReach) {
            if (const int32_t r = kvbEmitMode<path>(coder, s, kvbModeVertical0 + (b1 - a1));
                r != kvbOk)
                return r;
            a0 = a1;
            colour ^= 1;
            kvbStepChange(&cur);
        } else {
            const int32_t a2 = a1 >= width ? width : kvbPeekChange(&cur, 1);
            if (const int32_t r = kvbEmitMode<path>(coder, s, kvbModeHorizontal); r != kvbOk)
                return r;
            const KvbRunsCoded coded =
                emitRuns(coder, s.output, {s.acc, s.range, s.held}, colour, a1 - a0, a2 - a1);
            s.acc = coded.acc;
            s.range = coded.range;
            s.held = coded.held;
            if (const int32_t r = s.output->failure; r != kvbOk) return r;
            a0 = a2;
            if (a1 < width) {
                kvbStepChange(&cur);
                kvbStepChange(&cur);
            }
        }
        if (a0 >= width) return kvbOk;
        kvbPassChangesUpTo(&ref, a0);
    }
}

// The pixels of a row from its whole change list: 1 from each even entry to
// the next, 0 elsewhere, padding included.
void kvbPixelsOfList(const int32_t* list, int32_t width, uint8_t* row, int32_t bytesPerRow) {
    std::memset(row, 0, static_cast<size_t>(bytesPerRow));
    for (int32_t i = 0; list[i] < width; i += 2) {
        const int32_t x = list[i];
        const int32_t y = kvbMin(list[i + 1], width);
        const int32_t first = x / 8;
        const int32_t last = (y - 1) / 8;
        const uint8_t head = static_cast<uint8_t>(0xFFu >> (x % 8));
        const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - (y - 1) % 8));
        if (first == last) {
            row[first] |= head & tail;
            continue;
        }
        row[first] |= head;
        if (last > first + 1)
            std::memset(row + first + 1, 0xFF, static_cast<size_t>(last - first - 1));
        row[last] |= tail;
    }
}

// a1 and a2 come from the changes of the row, b1 and b2 from those of the
// reference row; both are walked forward once. With the save's lists, the
// row's changes are listed whole before it is coded and kept as the next
// row's reference list, so each changing element is scanned for once in the
// save; else, or where a list did not fit, both rows are listed a chunk at a
// time, each changing element once per row it is in. For that, the pixels
// of a reference row that was not listed are kept, and those of one that
// was are made again from its list (kvbPixelsOfList), which spares a copy of
// every row for the rare row that does not fit. The coder's registers stay
// in locals meanwhile.
template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbEncodeRowBody(KvbCoder* coder, const uint8_t* row,
                                           KvbEncoderLists* lists,
                                           void (*listChanges)(KvbChanges* c),
                                           KvbRunEmitter emitRuns) {
    const int32_t width = coder->width;
    KvbEncoderOutput output;
    KvbEncoderState s = kvbLoadEncoder(coder, &output);
    int32_t* curList = lists ? lists->entries[lists->ref ^ 1] : nullptr;
    const bool listed = curList && kvbListAllChanges(row, width, curList);
    int32_t result;
    if (listed && lists->refListed) [[likely]] {
        KvbListed cur;
        kvbFirstListed(&cur, curList, width);
        KvbListed ref;
        kvbFirstListed(&ref, lists->entries[lists->ref], width);
        result = kvbEncodeRowWith<path>(coder, s, cur, ref, emitRuns);
    } else {
        if (lists && lists->refListed) {
            kvbPixelsOfList(lists->entries[lists->ref], width, coder->refRow, coder->bytesPerRow);
        }
        KvbChanges cur;
        kvbFirstChange(&cur, row, width, listChanges);
        KvbChanges ref;
        kvbFirstChange(&ref, coder->refRow, width, listChanges);
        result = kvbEncodeRowWith<path>(coder, s, cur, ref, emitRuns);
    }
    if (result != kvbOk) {
        // A write failed: the coder's bit position is where it stopped.
        kvbStoreRegisters(coder, s);
        return result;
    }
    // Stored from a copy: the registers of the row are never pointed to.
    KvbEncoderState done = s;
    if (const int32_t r = kvbStoreEncoder(coder, done); r != kvbOk) return r;
    if (coder->bytesPerRow > 0 && !(lists && listed))
        std::memcpy(coder->refRow, row, static_cast<size_t>(coder->bytesPerRow));
    if (lists) {
        lists->ref ^= 1;
        lists->refListed = listed;
    }
    return kvbOk;
}

}  // namespace

void kvbStartEncoderLists(KvbEncoderLists* lists, int32_t width) {
    lists->ref = 0;
    lists->refListed = true;
    for (uint32_t j = 0; j < kvbTailSentinels; ++j) lists->entries[0][j] = width;
}

int32_t kvbEncodeRowListed(KvbCoder* coder, const uint8_t* row, KvbEncoderLists* lists) {
    return kvbSelectRowCoders().encode(coder, row, lists);
}

int32_t kvbEncodeRow(KvbCoder* coder, const uint8_t* row) {
    return kvbEncodeRowListed(coder, row, nullptr);
}

// ---- Row decoder and run-length row ----------------------------------------
namespace {

constexpr uint32_t kvbMaxRunRowLength = kvbMax16Bit;  // a run-row holds 16-bit lengths
constexpr int32_t kvbRunSumCap =
    static_cast<int32_t>(kvbWidthLimit);  // above every width; keeps sums from overflowing

template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbDecodeRunLength(KvbCoder* coder, KvbDecoderState& d, KvbModel* model,
                                             int32_t* lengthOut) {
    int32_t length = 0;
    int32_t symbol = 0;
    do {
        if (const int32_t r = kvbDecodeWith<path>(coder, d, model, &symbol); r != kvbOk) return r;
        if (length < kvbRunSumCap) length += kvbRunSymbolValue(symbol);
    } while (symbol >= kvbTerminatingLimit);
    *lengthOut = length;
    return kvbOk;
}

// The row being decoded: its change list as it grows, and the coding position.
// The colour of the pixels from a0 on is no field: the row loop runs the
// modes of each colour in its own copy (kvbDecodeColour), which passes it to
// the steps as a constant.
struct KvbRowState {
    int32_t* list;
    uint32_t w;      // next free entry
    uint32_t limit;  // highest w that leaves room for the tail sentinels
    int32_t a0;
    uint32_t r;  // the first entry of the reference list above a0
};

// Adds the run of 1 bits [x, y); false when the list would overflow.
KVB_ALWAYS_INLINE bool kvbAddRun(KvbRowState* s, int32_t x, int32_t y) {
    if (s->list[s->w - 1] == x) {
        s->list[s->w - 1] = y;
        return true;
    }
    if (s->w + 2 > s->limit) return false;
    s->list[s->w] = x;
    s->list[s->w + 1] = y;
    s->w += 2;
    return true;
}

// Index of b1 in the reference list for the current a0 and colour. Every
// list the decoder builds rises (equal entries at most), and a0 only grows
// within a row, so the first entry above a0 is only ever searched forward.
// The search takes three entries at a time without a branch on each: as the
// list rises, the entries at or below a0 come first, so their count is the
// step. The tail sentinels stand above every a0 and three deep, so the
// entries read never pass the list's last.
template <uint32_t Colour>
KVB_ALWAYS_INLINE uint32_t kvbFindB1Index(const int32_t* ref, KvbRowState* s) {
    uint32_t d = s->r;
    const int32_t a0 = s->a0;
    uint32_t step;
    do {
        step =
            (ref[d] <= a0 ? 1u : 0u) + (ref[d + 1] <= a0 ? 1u : 0u) + (ref[d + 2] <= a0 ? 1u : 0u);
        d += step;
    } while (step == 3);
    s->r = d;
    // Entry d starts a run of 1 bits when d is odd; b1 starts one when the
    // colour is 0 (and so ends one when it is 1): d when the two agree.
    return d + ((d ^ Colour ^ 1) & 1);
}

template <uint32_t Colour>
KVB_ALWAYS_INLINE int32_t kvbPass(KvbCoder* coder, KvbRowState* s) {
    const uint32_t b2Index = kvbFindB1Index<Colour>(coder->refChanges, s) + 1;
    const int32_t b2 = kvbMin(coder->refChanges[b2Index], coder->width);
    if (b2 <= s->a0) return kvbErrRead;
    if (Colour != 0 && !kvbAddRun(s, s->a0 < 0 ? 0 : s->a0, b2)) return kvbErrRead;
    s->a0 = b2;
    return kvbOk;
}

// The colour changes at a1: the caller goes on with the other colour.
template <uint32_t Colour>
KVB_ALWAYS_INLINE int32_t kvbVertical(KvbCoder* coder, KvbRowState* s, int32_t mode) {
    const uint32_t b1Index = kvbFindB1Index<Colour>(coder->refChanges, s);
    const int32_t b1 = kvbMin(coder->refChanges[b1Index], coder->width);
    const int32_t a1 = b1 + kvbModeVertical0 - mode;
    if (a1 > coder->width || a1 <= s->a0) return kvbErrRead;
    if (Colour != 0 && !kvbAddRun(s, s->a0 < 0 ? 0 : s->a0, a1)) return kvbErrRead;
    s->a0 = a1;
    return kvbOk;
}

// The horizontal mode, fewer than one mode in ten, with its run lengths: each
// code path calls its own copy out of line (kvbHorizontalGeneric,
// kvbHorizontalFast), on copies of the loop's state, so that it takes no
// registers from the vertical and pass modes.
template <KvbPath path, uint32_t Colour>
KVB_ALWAYS_INLINE int32_t kvbHorizontal(KvbCoder* coder, KvbDecoderState& d, KvbRowState* s) {
    int32_t len1 = 0;
    int32_t len2 = 0;
    if (const int32_t r = kvbDecodeRunLength<path>(coder, d, kvbRunModel(coder, Colour), &len1);
        r != kvbOk) {
        return r;
    }
    if (const int32_t r = kvbDecodeRunLength<path>(coder, d, kvbRunModel(coder, Colour ^ 1), &len2);
        r != kvbOk) {
        return r;
    }
    const int32_t width = coder->width;
    const int32_t x = s->a0 < 0 ? 0 : s->a0;
    len1 = kvbMin(len1, width - x);
    const int32_t t = x + len1;
    len2 = kvbMin(len2, width - t);
    const bool added = Colour != 0 ? kvbAddRun(s, x, t) : kvbAddRun(s, t, t + len2);
    if (!added || t + len2 <= s->a0) return kvbErrRead;
    s->a0 = t + len2;
    return kvbOk;
}

// Writes the run lengths of a complete list; false when they do not fit.
// Rows no wider than the longest run-row length need no splitting, and a
// list of w entries gives w - 1 lengths, so one check covers the row. Every
// entry after the head is a0 or a1 of a mode, which the modes keep within
// [0, width], and the list rises: so each length is the difference of two
// neighbours as it stands.
KVB_ALWAYS_INLINE bool kvbWriteRunRow(const int32_t* list, uint32_t entries, int32_t width,
                                      RunRow* runRow) {
    const uint32_t capacity =
        static_cast<uint32_t>(kvbRunRowCapacity(static_cast<uint32_t>(width)));
    uint16_t* out = runRow->runLengths;
    if (static_cast<uint32_t>(width) <= kvbMaxRunRowLength && entries <= capacity) {
        out[0] = static_cast<uint16_t>(entries > 1 ? list[1] : width);
        for (uint32_t i = 2; i < entries; ++i) {
            assert(list[i - 1] >= 0 && list[i - 1] <= list[i] && list[i] <= width);
            out[i - 1] = static_cast<uint16_t>(list[i] - list[i - 1]);
        }
        if (entries > 1) out[entries - 1] = static_cast<uint16_t>(width - list[entries - 1]);
        runRow->runCount = entries;
        return true;
    }
    uint32_t n = 0;
    auto put = [&](int32_t length) {
        uint32_t rest = static_cast<uint32_t>(length);
        while (rest > kvbMaxRunRowLength) {
            if (n + 2 > capacity) return false;
            out[n++] = static_cast<uint16_t>(kvbMaxRunRowLength);
            out[n++] = 0;
            rest -= kvbMaxRunRowLength;
        }
        if (n + 1 > capacity) return false;
        out[n++] = static_cast<uint16_t>(rest);
        return true;
    };
    if (!put(kvbMin(list[1], width))) return false;
    for (uint32_t i = 1; list[i] < kvbChangeTail; ++i) {
        if (!put(kvbMin(list[i + 1], width) - list[i])) return false;
    }
    runRow->runCount = n;
    return true;
}

}  // namespace

uint32_t kvbChangeListCapacity(uint32_t width) {
    const uint64_t widest = 2 * ((static_cast<uint64_t>(width) + 1) / 2) + 1 + kvbTailSentinels;
    return widest > kvbMinChangeCapacity ? static_cast<uint32_t>(widest) : kvbMinChangeCapacity;
}

void kvbStartModeLinks(const KvbCoder* coder, KvbModeLinks* links) {
    for (int32_t c = 0; c < kvbModeContexts; ++c) {
        const KvbModel& model = coder->modeModels[c];
        for (int32_t rank = 1; rank <= kvbModeSymbols; ++rank) {
            const int32_t next = kvbContexts.movedUp[c] + model.rankToSym[rank];
            links->cumFreq[c][rank] = coder->modeModels[next].cumFreq;
        }
        links->cumFreq[c][0] = nullptr;
    }
}

namespace {

// A mode symbol, from the counts that the last one linked to; the model
// then counts it, and its links change places with its ranks. The context
// moves on from here too.
template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbDecodeMode(KvbCoder* coder, KvbDecoderState& d, KvbModeLinks* links,
                                        int32_t* modeOut) {
    KvbModel* model = kvbModeModel(coder, d);
    int32_t rank = 0;
    if (const int32_t r = kvbDecodeRank<path, true>(coder, d, model, d.modeCumFreq, &rank);
        r != kvbOk)
        return r;
    const int32_t mode = model->rankToSym[rank];
    kvbTraceDecoded(coder, model, mode);
    const uint32_t** contextLinks = links->cumFreq[d.context];
    d.modeCumFreq = contextLinks[rank];
    kvbCountModeFlat(model, rank, contextLinks);
    kvbPushMode(d, mode);
    *modeOut = mode;
    return kvbOk;
}

// The horizontal mode of each colour, out of line (see kvbHorizontal).
struct KvbHorizontalSteps {
    int32_t (*colour0)(KvbCoder* coder, KvbDecoderState& d, KvbRowState* s);
    int32_t (*colour1)(KvbCoder* coder, KvbDecoderState& d, KvbRowState* s);
};

// The modes from a0 while the pixels there have the colour Colour: up to the
// vertical mode that changes it, or until a0 reaches the row's end.
template <KvbPath path, uint32_t Colour>
KVB_ALWAYS_INLINE int32_t kvbDecodeColour(KvbCoder* coder, KvbDecoderState& d, KvbRowState* s,
                                          int32_t width, KvbModeLinks* links,
                                          KvbHorizontalSteps horizontal) {
    for (;;) {
        int32_t mode = 0;
        if (const int32_t r = kvbDecodeMode<path>(coder, d, links, &mode); r != kvbOk) return r;
        if (mode != kvbModePass && mode != kvbModeHorizontal)
            return kvbVertical<Colour>(coder, s, mode);
        int32_t result;
        if (mode == kvbModePass) {
            result = kvbPass<Colour>(coder, s);
        } else {
            KvbDecoderState held = d;
            KvbRowState row = *s;
            result = (Colour == 0 ? horizontal.colour0 : horizontal.colour1)(coder, held, &row);
            d = held;
            *s = row;
        }
        if (result != kvbOk) return result;
        if (s->a0 >= width) return kvbOk;
    }
}

// A row starts in colour 0 and takes at least one mode; then the colours
// take turns at every vertical mode until a0 reaches the width. The loop
// runs at the pace of one symbol's coding step (rank, bound, width,
// doublings, next rank), and of the way from a rank to the next model's
// counts, which the links shorten to one load; the modes' geometry runs
// beside them. Decoding the modes ahead into a queue, in a loop of their
// own, was measured a fifth slower: the two then take their times one after
// the other.
template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbDecodeRowWith(KvbCoder* coder, KvbDecoderState& d, RunRow* runRow,
                                           KvbModeLinks* links, KvbHorizontalSteps horizontal) {
    KvbRowState s;
    s.list = coder->curChanges;
    s.list[0] = kvbChangeHead;
    s.w = 1;
    s.limit = coder->changeCapacity - kvbTailSentinels;
    s.a0 = -1;
    s.r = 1;
    const int32_t width = coder->width;
    do {
        if (const int32_t r = kvbDecodeColour<path, 0>(coder, d, &s, width, links, horizontal);
            r != kvbOk)
            return r;
        if (s.a0 >= width) break;
        if (const int32_t r = kvbDecodeColour<path, 1>(coder, d, &s, width, links, horizontal);
            r != kvbOk)
            return r;
    } while (s.a0 < width);
    for (uint32_t i = 0; i < kvbTailSentinels; ++i) s.list[s.w + i] = kvbChangeTail;
    if (!kvbWriteRunRow(s.list, s.w, width, runRow)) return kvbErrRead;
    coder->curChanges = coder->refChanges;
    coder->refChanges = s.list;
    return kvbOk;
}

// The coder's registers stay in locals while the row is decoded.
template <KvbPath path>
KVB_ALWAYS_INLINE int32_t kvbDecodeRowBody(KvbCoder* coder, RunRow* runRow, KvbModeLinks* links,
                                           KvbHorizontalSteps horizontal) {
    KvbDecoderState d = kvbLoadDecoder(coder);
    const int32_t result = kvbDecodeRowWith<path>(coder, d, runRow, links, horizontal);
    kvbStoreDecoder(coder, d);
    return result;
}

}  // namespace

int32_t kvbDecodeRowLinked(KvbCoder* coder, RunRow* runRow, KvbModeLinks* links) {
    return kvbSelectRowCoders().decode(coder, runRow, links);
}

int32_t kvbDecodeRow(KvbCoder* coder, RunRow* runRow) {
    KvbModeLinks links;
    kvbStartModeLinks(coder, &links);
    return kvbDecodeRowLinked(coder, runRow, &links);
}

// ---- Code paths --------------------------------------------------------------
//
// The row coders are compiled twice from the same code: for any x86-64 CPU,
// and for CPUs with LZCNT, BMI1 and BMI2 (count leading zeros, shifts by a
// register without the flags, and-not), which shorten the coder's step. Each
// code path is one record (KvbPathSteps) of the functions that carry its
// target: its two row coders and the three steps they call out of line, the
// encoder's change lister and emitter of a horizontal mode's runs and the
// decoder's horizontal mode. Every function of a row coder's step is inlined
// into these (KVB_ALWAYS_INLINE), and so compiled for the path's CPU; what
// stays out of line runs once per buffer or row at most (refills, writes,
// halving a model) or once in many symbols (the encoder's settling of held
// bits). The steps carry their path as a template argument (KvbPath), so that
// the fast copies count a symbol's doublings from LZCNT's count of a width
// less 1, which is exact for 0 as well (kvbDoublings), and update the
// 104-symbol models in blocks of eight lanes (kvbCountRunLanes), without the
// loops whose length follows the rank. Both give the same bytes, reads and
// calls; a load or save picks one when it starts. A compiler that targets the
// three features already (-march=haswell and later) has the fast path chosen
// without asking the CPU.
namespace {

#if KVB_TWO_PATHS
#define KVB_FAST_PATH __attribute__((target("lzcnt,bmi,bmi2")))
#endif

template <KvbPath path>
struct KvbPathSteps;

// The record of one path, written once for both: `target` is the attribute
// that compiles every function of it for the path's CPU.
#define KVB_DEFINE_PATH_STEPS(pathName, target)                                                 \
    template <>                                                                                 \
    struct KvbPathSteps<pathName> {                                                             \
        target static void listChanges(KvbChanges* c) { kvbListChanges(c); }                    \
        target KVB_NEVER_INLINE static KvbRunsCoded emitRuns(KvbCoder* coder,                   \
                                                             KvbEncoderOutput* output,          \
                                                             KvbRunsCoded registers,            \
                                                             uint32_t colour, int32_t first,    \
                                                             int32_t second) {                  \
            return kvbEmitRuns<pathName>(coder, output, registers, colour, first, second);      \
        }                                                                                       \
        template <uint32_t Colour>                                                              \
        target KVB_NEVER_INLINE static int32_t horizontal(KvbCoder* coder, KvbDecoderState& d,  \
                                                          KvbRowState* s) {                     \
            return kvbHorizontal<pathName, Colour>(coder, d, s);                                \
        }                                                                                       \
        target static int32_t decodeRow(KvbCoder* coder, RunRow* runRow, KvbModeLinks* links) { \
            return kvbDecodeRowBody<pathName>(coder, runRow, links,                             \
                                              {&horizontal<0>, &horizontal<1>});                \
        }                                                                                       \
        target static int32_t encodeRow(KvbCoder* coder, const uint8_t* row,                    \
                                        KvbEncoderLists* lists) {                               \
            return kvbEncodeRowBody<pathName>(coder, row, lists, &listChanges, &emitRuns);      \
        }                                                                                       \
        static KvbRowCoders rowCoders() {                                                       \
            return {&decodeRow, &encodeRow, pathName == KvbPath::fast};                         \
        }                                                                                       \
    }

KVB_DEFINE_PATH_STEPS(KvbPath::generic, );
#if KVB_TWO_PATHS
KVB_DEFINE_PATH_STEPS(KvbPath::fast, KVB_FAST_PATH);
#endif
#undef KVB_DEFINE_PATH_STEPS

#if KVB_TWO_PATHS
// KVB_GENERIC set to anything but 0 or empty keeps to the generic path, so
// that tests can run both on a CPU that has the instructions.
bool kvbGenericForced() {
    const char* value = std::getenv("KVB_GENERIC");
    return value != nullptr && value[0] != 0 && !(value[0] == '0' && value[1] == 0);
}
#endif

}  // namespace

#if KVB_TWO_PATHS && defined(__LZCNT__) && defined(__BMI__) && defined(__BMI2__)
namespace {

// The compiler targets the features: the whole unit may use them already.
constexpr bool kvbCpuHasFastPath() {
    return true;
}

}  // namespace
#elif KVB_TWO_PATHS
namespace {

// LZCNT is bit 5 of ECX in the extended features (leaf 0x80000001); not every
// compiler names it for __builtin_cpu_supports. A CPU without it would run
// the instruction as another one and get other results, so it is asked.
bool kvbCpuHasLzcnt() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
}

// Asked once in the process: cpuid can cost microseconds in a virtual machine.
bool kvbCpuHasFastPath() {
    static const bool has = [] {
        __builtin_cpu_init();
        return kvbCpuHasLzcnt() && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return has;
}

}  // namespace
#endif

KvbRowCoders kvbSelectRowCoders() {
#if KVB_TWO_PATHS
    if (!kvbGenericForced() && kvbCpuHasFastPath()) return KvbPathSteps<KvbPath::fast>::rowCoders();
#endif
    return KvbPathSteps<KvbPath::generic>::rowCoders();
}
