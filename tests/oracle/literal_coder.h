// SPDX-License-Identifier: Apache-2.0
// The literal coder: the adaptive model, the bit-at-a-time arithmetic decoder
// and encoder, the scanner and the row coders exactly as the format defines
// them step by step, kept as the oracle that the fast filter unit is compared
// against. It has records of its own, so the unit may change its layout, and
// it reads and writes through the same kernel services (krnFileRead and
// krnFileWrite), so the calls of both can be compared one by one.
#pragma once

#include <cstdint>
#include <vector>

#include "qx/filter.h"

namespace oracle {

struct LiteralModel {
    int32_t symbolCount = 0;
    std::vector<int32_t> symToRank;
    std::vector<int32_t> rankToSym;
    std::vector<uint32_t> freq;
    std::vector<uint32_t> cumFreq;
};

struct LiteralCoder;

// Called with every symbol coded in either direction, after the interval step
// and before the model update, like the unit's trace seam.
using LiteralTrace = void (*)(void* context, int32_t modelIndex, int32_t symbol);

struct LiteralCoder {
    int64_t file = 0;
    uint32_t ioCapacity = 0;
    std::vector<uint8_t> ioBuffer;
    uint32_t ioPos = 0;
    uint32_t ioValid = 0;
    int32_t width = 0;
    int32_t bytesPerRow = 0;
    LiteralModel modeModels[81];
    LiteralModel zeroRunModel;
    LiteralModel oneRunModel;
    int32_t prevMode = 4;
    int32_t prevMode2 = 4;
    uint32_t low = 0;
    uint32_t high = 0x20000;
    uint32_t value = 0;
    int32_t pendingBits = 0;
    uint8_t bitByte = 0;
    uint8_t bitMask = 0;
    // Row data of the two directions.
    std::vector<uint8_t> refRow;      // save: the reference row, bytesPerRow bytes
    std::vector<int32_t> refChanges;  // load: change lists, changeCapacity entries each
    std::vector<int32_t> curChanges;
    uint32_t changeCapacity = 0;
    LiteralTrace trace = nullptr;
    void* traceContext = nullptr;
};

// Index of a model in the coder: 0..80 mode models, 81 zero runs, 82 one runs.
int32_t literalModelIndex(const LiteralCoder& coder, const LiteralModel* model);

void literalModelInit(LiteralModel* model, int32_t symbolCount);
void literalModelUpdate(LiteralModel* model, int32_t rank);

// A coder as creation leaves it: fresh models, registers at their start.
void literalCoderInit(LiteralCoder* coder, int64_t file, int32_t width, uint32_t ioCapacity);

int32_t literalGetBit(LiteralCoder* coder);
int32_t literalDecoderStart(LiteralCoder* coder);
int32_t literalDecodeSymbol(LiteralCoder* coder, LiteralModel* model, int32_t* symbolOut);

int32_t literalPutBit(LiteralCoder* coder, int32_t bit);
int32_t literalEncodeSymbol(LiteralCoder* coder, LiteralModel* model, int32_t symbol);
int32_t literalEncoderFinish(LiteralCoder* coder);

int32_t literalNextChange(const uint8_t* row, int32_t start, int32_t end, uint32_t colour);

// Save side: the reference row starts all 0 and bitMask at 0x80.
void literalPrepareSave(LiteralCoder* coder);
int32_t literalEncodeRow(LiteralCoder* coder, const uint8_t* row);

// Load side: lists sized as the load driver sizes them, the first reference
// a row of 0 bits. runRow has room for (width + 4) * 2 bytes.
void literalPrepareLoad(LiteralCoder* coder, uint32_t changeCapacity);
int32_t literalDecodeRow(LiteralCoder* coder, RunRow* runRow);

}  // namespace oracle
