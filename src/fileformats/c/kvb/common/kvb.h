// SPDX-License-Identifier: Apache-2.0
// Internal declarations of the KVB filter unit (kvb.cpp).
//
// The host sees only the four entries; everything else here is for the unit
// itself and for the tests that drive its pieces one at a time. The format's
// numbers (result codes, header layout, limits) are in kvb_format.h, which
// the host library shares.
#ifndef KVB_INTERNAL_H
#define KVB_INTERNAL_H

#include <cstdint>

#include "kvb_format.h"
#include "qx/filter.h"
#include "qx/kernel.h"

// ---- File header -----------------------------------------------------------
// The header's numbers are in kvb_format.h.

// Writes the header for the bitmap and the colour block of a save into out
// (room for kvbLongHeaderSize bytes); returns its size, 28 or 44.
uint32_t kvbBuildHeader(const FilterBitmap* bitmap, const uint8_t* colourBlock, uint8_t* out);

// ---- Entropy coding --------------------------------------------------------
constexpr int32_t kvbModeSymbols = 9;
constexpr int32_t kvbRunSymbols = 104;
constexpr int32_t kvbModeContexts = kvbModeSymbols * kvbModeSymbols;  // the two modes before
constexpr uint32_t kvbMaxTotal = 0x7FFF;

// Adaptive frequency model, ranks sorted by falling count.
struct KvbModel {
    int32_t symbolCount;
    int32_t* symToRank;
    int32_t* rankToSym;
    uint32_t* freq;
    uint32_t* cumFreq;
};

// Codec state of one load or one save.
struct KvbCoder {
    int64_t file;
    uint32_t ioCapacity;
    uint8_t* refRow;  // the row above (save): the block the save driver lends
    int32_t* refChanges;
    int32_t* curChanges;
    uint8_t* ioBuffer;
    uint32_t ioPos;
    uint32_t ioValid;
    int32_t width;
    int32_t bytesPerRow;
    KvbModel modeModels[kvbModeContexts];
    KvbModel zeroRunModel;
    KvbModel oneRunModel;
    int32_t prevMode;
    int32_t prevMode2;
    uint32_t low;
    uint32_t high;
    uint32_t value;
    int32_t pendingBits;
    uint8_t bitByte;
    uint8_t bitMask;
    uint32_t changeCapacity;  // entries of refChanges and curChanges (load)
};

int32_t kvbModelInit(KvbModel* model, int32_t symbolCount);
void kvbModelUpdate(KvbModel* model, int32_t rank);
void kvbModelFree(KvbModel* model);

int32_t kvbCoderCreate(KvbCoder** coderOut, int64_t file, int32_t width, uint32_t ioCapacity);
void kvbCoderDestroy(KvbCoder* coder);

int32_t kvbDecoderStart(KvbCoder* coder);
int32_t kvbDecodeSymbol(KvbCoder* coder, KvbModel* model, int32_t* symbolOut);

// The encoder needs a bit position: a save sets bitMask to 0x80 before the
// first symbol, so that the stream's first bit is the top bit of its first
// byte.
int32_t kvbPutBit(KvbCoder* coder, int32_t bit);
int32_t kvbEncodeSymbol(KvbCoder* coder, KvbModel* model, int32_t symbol);
// Codes the symbols, each in its model, with the registers held through them
// as through a row.
int32_t kvbEncodeSymbols(KvbCoder* coder, KvbModel* const* models, const int32_t* symbols,
                         uint32_t count);
int32_t kvbEncoderFinish(KvbCoder* coder);

#if defined(KVB_SYMBOL_TRACE)
// Test seam: called with every symbol coded in either direction, after it
// was coded and before its model changes. The test build defines it. It
// observes and changes nothing: the coder's registers and buffer stay where
// the coder keeps them through a row, so they are those of the last store,
// not of this symbol; the traced unit codes exactly as the untraced one.
void kvbTraceSymbol(const KvbCoder* coder, const KvbModel* model, int32_t symbol);
#endif

// ---- Row coding ------------------------------------------------------------
constexpr int32_t kvbModeHorizontal = 0;
constexpr int32_t kvbModeVertical0 = 4;
constexpr int32_t kvbModePass = 8;
constexpr int32_t kvbChangeHead = static_cast<int32_t>(0xF0000000u);
constexpr int32_t kvbChangeTail =
    static_cast<int32_t>(kvbWidthLimit);  // above every position of a row
// A change list is its head sentinel, the row's changes and this many tail
// sentinels, so that the two entries after any change can be read.
constexpr uint32_t kvbTailSentinels = 3;
constexpr uint32_t kvbMinChangeCapacity = 0x8000;

// The change lists a save lends the row encoder, so that each row's changes
// are listed once: as the row, into the list after the reference one, and
// then kept as the next row's reference list. They live in the save's row
// loop, on the stack: no block holds them. A list takes up to
// kvbListedChanges changes; a row with more, and the row after it, are coded
// from changes listed a chunk at a time, as without the lists. The size
// keeps the two lists at 32 KB, for hosts that save on threads with small
// stacks, and a fax or text row (a few hundred changes) far inside it.
constexpr int32_t kvbListEntries = 4096;
constexpr int32_t kvbWordChanges = 64;  // one 64-pixel word adds up to 64
constexpr int32_t kvbListedChanges = kvbListEntries - kvbWordChanges;
static_assert(kvbWordChanges >= static_cast<int32_t>(kvbTailSentinels));
struct KvbEncoderLists {
    uint32_t ref;    // entries[ref] lists the reference row
    bool refListed;  // ... when all its changes fitted
    int32_t entries[2][kvbListEntries];
};

// Lists for a save's first row, whose reference row is all 0.
void kvbStartEncoderLists(KvbEncoderLists* lists, int32_t width);

// Codes one row; lists are those of the save, or null (the changes are then
// listed a chunk at a time). kvbEncodeRow codes without lists.
int32_t kvbEncodeRowListed(KvbCoder* coder, const uint8_t* row, KvbEncoderLists* lists);
int32_t kvbEncodeRow(KvbCoder* coder, const uint8_t* row);

// For every mode context and rank, the counts (cumFreq) of the mode model
// that the context's symbol of that rank leads to. The row decoder takes the
// next mode symbol's counts from it one load after the rank, where the mode,
// the next context and the model would each wait for the one before. A load
// keeps the links on its stack through all its rows (6.5 KB), and the
// decoder keeps them in step as the ranks change.
struct KvbModeLinks {
    const uint32_t* cumFreq[kvbModeContexts][kvbModeSymbols + 1];  // ranks 1 .. 9
};

// Links for the coder's mode models as they stand.
void kvbStartModeLinks(const KvbCoder* coder, KvbModeLinks* links);

// Decodes one row with the load's links; kvbDecodeRow makes the links anew
// for its row, so that it may follow any other use of the models.
int32_t kvbDecodeRowLinked(KvbCoder* coder, RunRow* runRow, KvbModeLinks* links);
int32_t kvbDecodeRow(KvbCoder* coder, RunRow* runRow);

// Entries each change list needs so that every row of the width fits.
uint32_t kvbChangeListCapacity(uint32_t width);

// Run lengths a run-row buffer holds for a row of the width: one per change
// of the row, plus the first and the last run.
constexpr uint64_t kvbRunRowCapacity(uint32_t width) {
    return static_cast<uint64_t>(width) + 2;
}

// The row coders of one code path: kvbEncodeRow and kvbDecodeRow compiled
// either for any x86-64 CPU or for CPUs with LZCNT, BMI1 and BMI2; both give
// the same results. A load or a save selects once, when it starts: the
// second path where the CPU has the instructions, unless the environment
// variable KVB_GENERIC is set (and not 0). kvbEncodeRow, kvbEncodeRowListed,
// kvbDecodeRow and kvbDecodeRowLinked select on every call.
using KvbRowDecoder = int32_t (*)(KvbCoder* coder, RunRow* runRow, KvbModeLinks* links);
using KvbRowEncoder = int32_t (*)(KvbCoder* coder, const uint8_t* row, KvbEncoderLists* lists);
struct KvbRowCoders {
    KvbRowDecoder decode;
    KvbRowEncoder encode;
    bool cpuSpecific;  // the path for LZCNT, BMI1 and BMI2
};
KvbRowCoders kvbSelectRowCoders();

// ---- Entries ---------------------------------------------------------------
extern "C" {
QX_FILTER_EXPORT int32_t fltInfo(void* infoRequest);
QX_FILTER_EXPORT int32_t fltLoad(void* loadRequest, void* unused1, void* unused2,
                                 uint64_t openParam);
QX_FILTER_EXPORT int32_t fltSave(void* saveRequest, void* unused1, void* unused2,
                                 uint64_t openParam);
QX_FILTER_EXPORT int32_t VARN_Load(void* self, void* arg2, void* arg3, void* arg4);
}

#endif  // KVB_INTERNAL_H
