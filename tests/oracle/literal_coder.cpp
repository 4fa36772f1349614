// SPDX-License-Identifier: Apache-2.0
// The literal coder (see literal_coder.h): one bit, one division and one rank
// at a time, in the order the format defines, with nothing made fast.
#include "literal_coder.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "kvb_format.h"
#include "qx/kernel.h"

namespace oracle {
namespace {

// Codes one-bit-per-pixel rows losslessly in both directions. The save path turns each row into
// modes and run lengths relative to the previous row and feeds them through adaptive models into a
// binary arithmetic coder; the load path decodes the same symbols into lists of change positions
// and then run lengths. Both directions share LiteralCoder and must select, use and update models
// in the same order, or the interval arithmetic diverges. Saving needs literalCoderInit,
// literalPrepareSave, the rows, then literalEncoderFinish; loading needs literalCoderInit,
// literalPrepareLoad, literalDecoderStart, then the rows.
constexpr uint32_t maxTotal = 0x7FFF;
constexpr uint32_t coderTop = 0x20000;
constexpr uint32_t half = 0x10000;
constexpr uint32_t quarter = 0x8000;
constexpr uint32_t threeQuarters = 0x18000;
constexpr int32_t codeBits = 17;
constexpr int32_t errShortWrite = -5;
constexpr int32_t errRead = -7;
constexpr int32_t ok = 1;

void trace(LiteralCoder* coder, const LiteralModel* model, int32_t symbol) {
    if (coder->trace) coder->trace(coder->traceContext, literalModelIndex(*coder, model), symbol);
}

// Rounding up keeps every frequency at 1 or more (1 stays 1, 3 becomes 2), so no symbol loses its
// share of the interval. It also preserves the descending order by rank that literalModelUpdate
// relies on. The sums are rebuilt from the last rank upward because cumFreq[i] counts the ranks
// after i.
void modelHalve(LiteralModel* model) {
    uint32_t sum = 0;
    for (int32_t i = model->symbolCount; i >= 1; --i) {
        model->cumFreq[i] = sum;
        model->freq[i] = (model->freq[i] + 1) / 2;
        sum += model->freq[i];
    }
    model->cumFreq[0] = sum;
}

}  // namespace

// The two run models are separate members, so they are matched by address first; pointer
// subtraction is valid only for elements of modeModels.
int32_t literalModelIndex(const LiteralCoder& coder, const LiteralModel* model) {
    if (model == &coder.zeroRunModel) return 81;
    if (model == &coder.oneRunModel) return 82;
    return static_cast<int32_t>(model - coder.modeModels);
}

// ---- Adaptive frequency model ----------------------------------------------

void literalModelInit(LiteralModel* model, int32_t symbolCount) {
    // Ranks run from 1 to symbolCount, with slot 0 kept as a sentinel, hence n + 1 entries. Symbol
    // s starts at rank s + 1 with frequency 1, so a 9-symbol model has cumFreq[0] = 9, cumFreq[4]
    // = 5 and cumFreq[9] = 0.
    const size_t n = static_cast<size_t>(symbolCount);
    model->symbolCount = symbolCount;
    model->symToRank.assign(n, 0);
    model->rankToSym.assign(n + 1, 0);
    model->freq.assign(n + 1, 0);
    model->cumFreq.assign(n + 1, 0);
    model->cumFreq[symbolCount] = 0;
    for (int32_t r = symbolCount; r >= 1; --r) {
        model->symToRank[r - 1] = r;
        model->rankToSym[r] = r - 1;
        model->freq[r] = 1;
        model->cumFreq[r - 1] = model->freq[r] + model->cumFreq[r];
    }
    // A zero here differs from every real frequency, so the search for equal frequencies in
    // literalModelUpdate stops at rank 1.
    model->freq[0] = 0;
}

void literalModelUpdate(LiteralModel* model, int32_t rank) {
    assert(rank >= 1 && rank <= model->symbolCount);
    // The total never exceeds 0x7FFF. That keeps cumFreq * range within 32 bits, as 0x7FFF *
    // 0x20000 is 0xFFFE0000, and keeps the total below the smallest renormalized range, which is
    // above 0x8000, so each symbol gets a non-empty interval.
    if (model->cumFreq[0] >= maxTotal) modelHalve(model);
    // Move to the first rank of equal frequency, so that adding 1 there keeps the order descending
    // without a sort. In a fresh model, updating rank 5 goes to rank 1: symbols 4 and 0 swap
    // places and only rank 1 rises to 2.
    int32_t i = rank;
    while (model->freq[i] == model->freq[i - 1]) --i;
    if (i < rank) {
        const int32_t a = model->rankToSym[i];
        const int32_t b = model->rankToSym[rank];
        model->rankToSym[i] = b;
        model->rankToSym[rank] = a;
        model->symToRank[a] = rank;
        model->symToRank[b] = i;
    }
    model->freq[i] += 1;
    // Only the sums before rank i include its frequency; cumFreq[i] and later ones stay as they
    // are.
    for (int32_t j = i - 1; j >= 0; --j) model->cumFreq[j] += 1;
}

// ---- Codec state -----------------------------------------------------------

void literalCoderInit(LiteralCoder* coder, int64_t file, int32_t width, uint32_t ioCapacity) {
    *coder = LiteralCoder{};
    coder->file = file;
    coder->width = width;
    coder->ioCapacity = ioCapacity;
    coder->ioBuffer.assign(ioCapacity, 0);
    // Widened to 64 bits because width + 7 could overflow int32_t near its upper limit.
    coder->bytesPerRow = static_cast<int32_t>((static_cast<int64_t>(width) + 7) / 8);
    for (LiteralModel& model : coder->modeModels) literalModelInit(&model, 9);
    literalModelInit(&coder->oneRunModel, 104);
    literalModelInit(&coder->zeroRunModel, 104);
    coder->high = coderTop;
    coder->prevMode = 4;
    coder->prevMode2 = 4;
}

// ---- Arithmetic decoder ----------------------------------------------------

int32_t literalGetBit(LiteralCoder* coder) {
    coder->bitMask = static_cast<uint8_t>(coder->bitMask >> 1);
    if (coder->bitMask == 0) {
        if (coder->ioPos >= coder->ioValid) {
            const int32_t got = krnFileRead(coder->file, coder->ioBuffer.data(), coder->ioCapacity);
            coder->ioValid = static_cast<uint32_t>(got);
            if (got == 0 || got == -1) return errRead;
            coder->ioPos = 0;
        }
        coder->bitByte = coder->ioBuffer[coder->ioPos++];
        coder->bitMask = 0x80;
    }
    return (coder->bitByte & coder->bitMask) != 0 ? 1 : 0;
}

// Fills value with 17 bits, matching the interval's upper bound of 0x20000. Call it once before
// the first symbol; value must still be 0.
int32_t literalDecoderStart(LiteralCoder* coder) {
    for (int32_t i = 0; i < codeBits; ++i) {
        const int32_t bit = literalGetBit(coder);
        if (bit < 0) return bit;
        coder->value = 2 * coder->value + static_cast<uint32_t>(bit);
    }
    return ok;
}

int32_t literalDecodeSymbol(LiteralCoder* coder, LiteralModel* model, int32_t* symbolOut) {
    const uint32_t range = coder->high - coder->low;
    const uint32_t total = model->cumFreq[0];
    int32_t rank = 1;
    if (model->symbolCount > 1) {
        // Inverts the interval division to find where value falls on the frequency scale. In a
        // fresh mode model (total 9, range 131072), value 65536 gives 589832 / 131072 = 4. The
        // search then takes the smallest rank whose cumFreq is at most 4, which is rank 5, symbol
        // 4.
        const uint32_t target = ((coder->value - coder->low + 1) * total - 1) / range;
        int32_t lo = 1;
        int32_t hi = model->symbolCount;
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (model->cumFreq[mid] <= target) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        rank = lo;
    }
    // The old low is saved because both new bounds derive from it. High ranks lie at the bottom of
    // the interval: rank 5 of the fresh model gets 58254 to 72817.
    const uint32_t low = coder->low;
    coder->high = low + (model->cumFreq[rank - 1] * range) / total;
    coder->low = low + (model->cumFreq[rank] * range) / total;
    // Doubles the interval until it is wider than a quarter of the full scale. The same offset is
    // taken from value and both bounds, so value keeps its relative place. An interval wholly in
    // the lower half needs no offset and goes straight to the doubling.
    for (;;) {
        if (coder->low >= half) {
            coder->value -= half;
            coder->low -= half;
            coder->high -= half;
        } else if (coder->low >= quarter && coder->high <= threeQuarters) {
            coder->value -= quarter;
            coder->low -= quarter;
            coder->high -= quarter;
        } else if (coder->high > half) {
            break;
        }
        coder->low *= 2;
        coder->high *= 2;
        const int32_t bit = literalGetBit(coder);
        if (bit < 0) return bit;
        coder->value = 2 * coder->value + static_cast<uint32_t>(bit);
    }
    // Look up the symbol before the update, which may give this rank to another symbol.
    const int32_t symbol = model->rankToSym[rank];
    trace(coder, model, symbol);
    literalModelUpdate(model, rank);
    *symbolOut = symbol;
    return ok;
}

// ---- Arithmetic encoder ----------------------------------------------------
namespace {

// A full buffer is written only when another byte arrives, so with a capacity of 4 the fifth byte
// causes the write. The last buffer, even a full one, is therefore left for literalEncoderFinish.
int32_t storeByte(LiteralCoder* coder) {
    if (coder->ioPos >= coder->ioCapacity && coder->ioPos != 0) {
        if (krnFileWrite(coder->file, coder->ioBuffer.data(), coder->ioPos) !=
            static_cast<int32_t>(coder->ioPos)) {
            return errShortWrite;
        }
        coder->ioPos = 0;
    }
    coder->ioBuffer[coder->ioPos++] = coder->bitByte;
    coder->bitByte = 0;
    coder->bitMask = 0x80;
    return ok;
}

// Settles the bits held back while the interval straddled the middle: each is the opposite of the
// bit that resolves it. With pendingBits at 3, a 1 goes out as 1000.
int32_t putBitPlusFollow(LiteralCoder* coder, int32_t bit) {
    if (const int32_t r = literalPutBit(coder, bit); r != ok) return r;
    for (; coder->pendingBits > 0; --coder->pendingBits) {
        if (const int32_t r = literalPutBit(coder, !bit); r != ok) return r;
    }
    return ok;
}

}  // namespace

// bitMask must start at 0x80. A mask of 1 marks the last free bit, after which storeByte stores
// the byte and resets both bitByte and bitMask.
int32_t literalPutBit(LiteralCoder* coder, int32_t bit) {
    const uint8_t mask = coder->bitMask;
    if (bit != 0) coder->bitByte = static_cast<uint8_t>(coder->bitByte | mask);
    coder->bitMask = static_cast<uint8_t>(mask >> 1);
    if (mask >= 2) return ok;
    return storeByte(coder);
}

// Narrows the interval exactly as literalDecodeSymbol does, so both sides stay in step. symbol
// must be in 0 .. symbolCount - 1, as it indexes symToRank directly.
int32_t literalEncodeSymbol(LiteralCoder* coder, LiteralModel* model, int32_t symbol) {
    const int32_t rank = model->symToRank[symbol];
    const uint32_t range = coder->high - coder->low;
    const uint32_t total = model->cumFreq[0];
    const uint32_t low = coder->low;
    coder->high = low + (model->cumFreq[rank - 1] * range) / total;
    coder->low = low + (model->cumFreq[rank] * range) / total;
    for (;;) {
        if (coder->high <= half) {
            if (const int32_t r = putBitPlusFollow(coder, 0); r != ok) return r;
            coder->low *= 2;
            coder->high *= 2;
        } else if (coder->low >= half) {
            if (const int32_t r = putBitPlusFollow(coder, 1); r != ok) return r;
            coder->low = 2 * (coder->low - half);
            // The interval lies around the middle, so its next bit is still unknown; count it and
            // widen. Symbol 4 in a fresh mode model, 58254 to 72817, comes here three times and
            // ends at 7280 to 123784 with no bit written yet.
            coder->high = 2 * (coder->high - half);
        } else if (coder->low >= quarter && coder->high <= threeQuarters) {
            ++coder->pendingBits;
            coder->low = 2 * (coder->low - quarter);
            coder->high = 2 * (coder->high - quarter);
        } else {
            break;
        }
    }
    trace(coder, model, symbol);
    literalModelUpdate(model, rank);
    return ok;
}

int32_t literalEncoderFinish(LiteralCoder* coder) {
    constexpr int32_t finishZeros = 22;
    // The extra pending bit makes the closing pair 01 or 10, which names a quarter lying wholly
    // inside the final interval: the second if low is below quarter, otherwise the third.
    ++coder->pendingBits;
    if (const int32_t r = putBitPlusFollow(coder, coder->low >= quarter ? 1 : 0); r != ok) return r;
    // The decoder holds 17 bits at a time and so reads past the closing pair; these zeros supply
    // them. They also complete the byte holding the last meaningful bit, so whatever remains in
    // bitByte is zeros and can be dropped.
    for (int32_t i = 0; i < finishZeros; ++i) {
        if (const int32_t r = literalPutBit(coder, 0); r != ok) return r;
    }
    if (coder->ioPos != 0) {
        if (krnFileWrite(coder->file, coder->ioBuffer.data(), coder->ioPos) !=
            static_cast<int32_t>(coder->ioPos)) {
            return errShortWrite;
        }
        coder->ioPos = 0;
    }
    return ok;
}

// ---- Changing-element scanner ----------------------------------------------
namespace {

// Counts the leading bits, highest first, that equal colour: 0xE0 with colour 1 gives 3.
uint8_t topRun(uint32_t v, uint32_t colour) {
    uint8_t n = 0;
    while (n < 8 && ((v & (0x80u >> n)) != 0) == (colour != 0)) ++n;
    return n;
}

int32_t minOf(int32_t a, int32_t b) {
    return a < b ? a : b;
}

}  // namespace

// Returns the first position from start on whose pixel is not colour, or end if there is none; an
// empty range returns start. For bytes 00 3F, start 3, end 16 and colour 0, the first byte gives 5
// and the second 2, so the result is 10.
int32_t literalNextChange(const uint8_t* row, int32_t start, int32_t end, uint32_t colour) {
    int32_t remaining = end - start;
    const uint8_t* p = row + (start >> 3);
    const int32_t b = start & 7;
    int32_t count = 0;
    if (remaining > 0 && b != 0) {
        // The shift brings in zeros at the bottom that would pass for pixels of colour 0, so the
        // run is capped at the 8 - b real bits.
        const int32_t t = topRun(static_cast<uint8_t>(*p << b), colour);
        const int32_t n = minOf(minOf(t, 8 - b), remaining);
        if (b + n < 8) return start + n;
        count = n;
        remaining -= n;
        ++p;
    }
    while (remaining >= 8) {
        const int32_t t = topRun(*p, colour);
        count += t;
        remaining -= t;
        if (t < 8) return start + count;
        ++p;
    }
    // Return before touching *p, which may lie past the end of the row.
    if (remaining <= 0) return start + count;
    return start + count + minOf(topRun(*p, colour), remaining);
}

// ---- Mode and run-length alphabet ------------------------------------------
namespace {

// The last two modes choose one of 9 * 9 models; the starting pair 4, 4 gives index 40. The pair
// carries over from row to row, and pushMode may run only after the model has been chosen.
LiteralModel* modeModel(LiteralCoder* coder) {
    return &coder->modeModels[coder->prevMode2 * 9 + coder->prevMode];
}

void pushMode(LiteralCoder* coder, int32_t mode) {
    coder->prevMode2 = coder->prevMode;
    coder->prevMode = mode;
}

LiteralModel* runModel(LiteralCoder* coder, uint32_t colour) {
    return colour != 0 ? &coder->oneRunModel : &coder->zeroRunModel;
}

// Symbols below 64 are lengths in themselves and end a run; 64 to 103 stand for 64 to 2560 in
// steps of 64 and are followed by more.
int32_t runSymbolValue(int32_t symbol) {
    return symbol < 64 ? symbol : (symbol - 63) * 64;
}

// ---- Row encoder -----------------------------------------------------------

uint32_t pixel(const uint8_t* row, int32_t x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1u;
}

int32_t emitMode(LiteralCoder* coder, int32_t mode) {
    if (const int32_t r = literalEncodeSymbol(coder, modeModel(coder), mode); r != ok) return r;
    pushMode(coder, mode);
    return ok;
}

// The final symbol is always below 64, even if it is 0, because decodeRunLength stops on it. A
// length of 5000 becomes 103 (2560), 101 (2432) and 8. The loop bound is 2560 + 64, so what is
// left gives at most symbol 103 in the next step.
int32_t emitRun(LiteralCoder* coder, LiteralModel* model, int32_t length) {
    while (length >= 2624) {
        if (const int32_t r = literalEncodeSymbol(coder, model, 103); r != ok) return r;
        length -= 2560;
    }
    if (length >= 64) {
        if (const int32_t r = literalEncodeSymbol(coder, model, 63 + length / 64); r != ok)
            return r;
        length %= 64;
    }
    return literalEncodeSymbol(coder, model, length);
}

}  // namespace

void literalPrepareSave(LiteralCoder* coder) {
    coder->refRow.assign(static_cast<size_t>(coder->bytesPerRow), 0);
    coder->bitMask = 0x80;
}

int32_t literalEncodeRow(LiteralCoder* coder, const uint8_t* row) {
    const int32_t width = coder->width;
    const uint8_t* ref = coder->refRow.data();
    int32_t a0 = 0;
    // The pixel before the row counts as colour 0, so a row that begins with a 1 has its first
    // change at 0.
    int32_t a1 = literalNextChange(row, 0, width, 0);
    int32_t b1 = literalNextChange(ref, 0, width, 0);
    for (;;) {
        const int32_t b2 = b1 >= width ? width : literalNextChange(ref, b1, width, pixel(ref, b1));
        // The reference run ends before the current one does, so skip past it; a0 moves but the
        // colour stays.
        if (b2 < a1) {
            if (const int32_t r = emitMode(coder, 8); r != ok) return r;
            a0 = b2;
        } else if (b1 - a1 >= -3 && b1 - a1 <= 3) {
            // Modes 1 to 7 carry the offset between the two changes. With b1 = 20 and a1 = 18 the
            // mode is 6, and vertical gets back 20 + 4 - 6 = 18.
            if (const int32_t r = emitMode(coder, 4 + (b1 - a1)); r != ok) return r;
            a0 = a1;
        } else {
            const int32_t a2 =
                a1 == width ? width : literalNextChange(row, a1, width, pixel(row, a1));
            if (const int32_t r = emitMode(coder, 0); r != ok) return r;
            // Both are 0 only at the start of a row that begins with a 1. The first run is then an
            // empty one of colour 0, as the decoder expects, although pixel 0 is 1.
            const uint32_t colour = (a0 == 0 && a1 == 0) ? 0 : pixel(row, a0);
            if (const int32_t r = emitRun(coder, runModel(coder, colour), a1 - a0); r != ok)
                return r;
            if (const int32_t r = emitRun(coder, runModel(coder, 1 - colour), a2 - a1); r != ok) {
                return r;
            }
            a0 = a2;
        }
        if (a0 >= width) break;
        const uint32_t colour = pixel(row, a0);
        a1 = literalNextChange(row, a0, width, colour);
        // Skip reference pixels of the opposite colour first, then find the end of the next run of
        // this colour. b1 is thus a change away from colour and lies strictly right of a0, unless
        // both are cut off at width.
        const int32_t p = literalNextChange(ref, a0, width, 1 - colour);
        b1 = literalNextChange(ref, p, width, colour);
    }
    if (coder->bytesPerRow > 0)
        std::memcpy(coder->refRow.data(), row, static_cast<size_t>(coder->bytesPerRow));
    return ok;
}

// ---- Row decoder and run-length row ----------------------------------------
namespace {

// Negative and below even the starting a0 of -1, so findB1's leftward search stops at entry 0.
constexpr int32_t changeHead = static_cast<int32_t>(0xF0000000u);
// The format's width limit stands above every position and caps run sums.
constexpr int32_t changeTail = static_cast<int32_t>(kvbWidthLimit);
constexpr int32_t runSumCap = static_cast<int32_t>(kvbWidthLimit);

int32_t decodeRunLength(LiteralCoder* coder, LiteralModel* model, int32_t* lengthOut) {
    int32_t length = 0;
    int32_t symbol = 0;
    do {
        if (const int32_t r = literalDecodeSymbol(coder, model, &symbol); r != ok) return r;
        // Past the cap, symbols are still read to keep the stream in step but no longer added, so
        // the sum stays below the cap plus 2560.
        if (length < runSumCap) length += runSymbolValue(symbol);
    } while (symbol >= 64);
    *lengthOut = length;
    return ok;
}

// Progress through one row. list holds the head, then start and end pairs of the runs of 1 bits,
// so odd entries are starts and w stays odd. a0 is the position reached, colour the current
// colour, and r the index in the reference list where the next search begins.
struct RowState {
    int32_t* list;
    uint32_t w;
    uint32_t limit;
    int32_t a0;
    uint32_t colour;
    uint32_t r;
};

// Records the 1 bits from x up to y. A run that begins where the last one ended extends it, as
// after a pass inside a run: 10, 20 plus 20, 30 leaves 10, 30. It returns false when the list has
// no room for a new pair.
bool addRun(RowState* s, int32_t x, int32_t y) {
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

// Finds the first reference change right of a0, searching both ways from the last index since a
// vertical step can move back. Odd entries are changes to 1, which colour 0 needs, and colour 1
// needs even ones; on a mismatch the next entry fits. With 10, 20 in the list and a0 = 12, colour
// 1 gets 20 and colour 0 the tail.
uint32_t findB1(const int32_t* ref, RowState* s) {
    uint32_t d = s->r;
    if (ref[d] > s->a0) {
        while (ref[d - 1] > s->a0) --d;
    }
    while (ref[d] <= s->a0) ++d;
    const bool dIsStart = (d & 1) != 0;
    return (dIsStart == (s->colour == 0)) ? d : d + 1;
}

int32_t pass(LiteralCoder* coder, RowState* s) {
    const int32_t* ref = coder->refChanges.data();
    const uint32_t b2Index = findB1(ref, s) + 1;
    const int32_t b2 = minOf(ref[b2Index], coder->width);
    s->r = b2Index;
    // Each of the three mode handlers refuses a step that does not move a0 to the right, which
    // bounds the loop in literalDecodeRow.
    if (b2 <= s->a0) return errRead;
    if (s->colour != 0 && !addRun(s, s->a0 < 0 ? 0 : s->a0, b2)) return errRead;
    s->a0 = b2;
    return ok;
}

int32_t vertical(LiteralCoder* coder, RowState* s, int32_t mode) {
    const int32_t* ref = coder->refChanges.data();
    const uint32_t b1Index = findB1(ref, s);
    const int32_t b1 = minOf(ref[b1Index], coder->width);
    s->r = b1Index;
    const int32_t a1 = b1 + 4 - mode;
    if (a1 > coder->width || a1 <= s->a0) return errRead;
    if (s->colour != 0 && !addRun(s, s->a0 < 0 ? 0 : s->a0, a1)) return errRead;
    // The step ends at a change, so the colour flips here, unlike in pass and horizontal.
    s->colour ^= 1;
    s->a0 = a1;
    return ok;
}

int32_t horizontal(LiteralCoder* coder, RowState* s) {
    int32_t len1 = 0;
    int32_t len2 = 0;
    if (const int32_t r = decodeRunLength(coder, runModel(coder, s->colour), &len1); r != ok)
        return r;
    if (const int32_t r = decodeRunLength(coder, runModel(coder, s->colour ^ 1), &len2); r != ok) {
        return r;
    }
    const int32_t width = coder->width;
    const int32_t x = s->a0 < 0 ? 0 : s->a0;
    // Lengths reaching past the row are cut at width rather than refused.
    len1 = minOf(len1, width - x);
    const int32_t t = x + len1;
    len2 = minOf(len2, width - t);
    // Only the run of 1 bits is recorded: the first run if colour is 1, otherwise the second. From
    // a0 = 5 with colour 0, lengths 10 and 4 record 15 to 19.
    const bool added = s->colour != 0 ? addRun(s, x, t) : addRun(s, t, t + len2);
    if (!added || t + len2 <= s->a0) return errRead;
    s->a0 = t + len2;
    return ok;
}

// The run lengths from the w entries of the list, worked out apart from the
// unit's way: the runs are the gaps between the boundaries 0, list[1 .. w -
// 1] and width; a gap of d > 65535 pixels takes k = (d - 1) / 65535 pieces
// of 65535, each followed by an empty run of the other colour, and then d -
// 65535 k. The pieces are counted first and the row is refused, unwritten,
// when they pass its room of width + 2 lengths.
bool writeRunRow(const int32_t* list, uint32_t w, int32_t width, RunRow* runRow) {
    // Lengths alternate starting with colour 0, so a row that begins with a 1 has a first length
    // of 0. A gap of 70000 gives 65535, 0, 4465.
    std::vector<int64_t> boundaries = {0};
    for (uint32_t i = 1; i < w; ++i) boundaries.push_back(minOf(list[i], width));
    boundaries.push_back(width);
    constexpr int64_t longest = kvbMax16Bit;
    std::vector<uint16_t> lengths;
    for (size_t i = 1; i < boundaries.size(); ++i) {
        const int64_t gap = boundaries[i] - boundaries[i - 1];
        const int64_t full = gap > 0 ? (gap - 1) / longest : 0;
        for (int64_t k = 0; k < full; ++k) lengths.insert(lengths.end(), {kvbMax16Bit, 0});
        lengths.push_back(static_cast<uint16_t>(gap - full * longest));
    }
    if (lengths.size() > static_cast<uint64_t>(width) + 2) return false;
    std::copy(lengths.begin(), lengths.end(), runRow->runLengths);
    runRow->runCount = static_cast<uint32_t>(lengths.size());
    return true;
}

}  // namespace

// Needs changeCapacity of at least 4 for the head and three tails. With no changes between them,
// the first reference is a row of 0 bits.
void literalPrepareLoad(LiteralCoder* coder, uint32_t changeCapacity) {
    coder->changeCapacity = changeCapacity;
    coder->refChanges.assign(changeCapacity, 0);
    coder->curChanges.assign(changeCapacity, 0);
    coder->refChanges[0] = changeHead;
    coder->refChanges[1] = coder->refChanges[2] = coder->refChanges[3] = changeTail;
}

int32_t literalDecodeRow(LiteralCoder* coder, RunRow* runRow) {
    RowState s;
    s.list = coder->curChanges.data();
    s.list[0] = changeHead;
    s.w = 1;
    // Keeps three entries free for the tails written after the loop.
    s.limit = coder->changeCapacity - 3;
    // One left of the row, so that a change at position 0 still counts as being to the right.
    s.a0 = -1;
    s.colour = 0;
    s.r = 1;
    const int32_t width = coder->width;
    do {
        int32_t mode = 0;
        if (const int32_t r = literalDecodeSymbol(coder, modeModel(coder), &mode); r != ok)
            return r;
        pushMode(coder, mode);
        int32_t result;
        if (mode == 8) {
            result = pass(coder, &s);
        } else if (mode == 0) {
            result = horizontal(coder, &s);
        } else {
            result = vertical(coder, &s, mode);
        }
        if (result != ok) return result;
    } while (s.a0 < width);
    // findB1 can step one entry past the first tail, and pass reads one further, so three tails
    // are needed.
    s.list[s.w] = s.list[s.w + 1] = s.list[s.w + 2] = changeTail;
    if (!writeRunRow(s.list, s.w, width, runRow)) return errRead;
    // Only a row decoded in full becomes the reference for the next one; the old list is reused as
    // the work area.
    coder->curChanges.swap(coder->refChanges);
    return ok;
}

}  // namespace oracle
