// SPDX-License-Identifier: Apache-2.0
// The numbers of the KVB format: result codes, the two header forms and the
// limits on the image, in one place for the filter unit and for its hosts.
//
// Every value is written once; values that follow from others are derived,
// and static_asserts tie together those that cannot be. Nothing here needs
// more than <cstdint>, so any consumer may include it.
#ifndef KVB_FORMAT_H
#define KVB_FORMAT_H

#include <cstdint>

// ---- Result codes ----------------------------------------------------------
// Every entry and every internal operation returns one of these; a host
// callback's own result other than kvbOk passes through unchanged.
inline constexpr int32_t kvbOk = 1;
inline constexpr int32_t kvbNotKvb = 0;  // fltInfo only
inline constexpr int32_t kvbErrNoMemory = -1;
inline constexpr int32_t kvbErrShortWrite = -5;
inline constexpr int32_t kvbErrRead = -7;  // failed read, or a stream no encoder writes
inline constexpr int32_t kvbErrNoFileName = -8;
inline constexpr int32_t kvbErrOpenRead = -10;
inline constexpr int32_t kvbErrOpenWrite = -14;
inline constexpr int32_t kvbErrBitsPerPixel = -27;

// The format's number in the host's file-description record.
inline constexpr uint32_t kvbFormatId = 26;

// ---- Limits ----------------------------------------------------------------
// The largest value of a 16-bit field: of the short header's sizes and of a
// run-row's run lengths.
inline constexpr uint32_t kvbMax16Bit = 0xFFFF;
// Widths and heights above this need the long header.
inline constexpr uint32_t kvbMaxShortSize = kvbMax16Bit;
// Load and save refuse rows this wide or wider: every position of a row then
// stays below the change lists' tail sentinel, which takes this value, and
// sums of run lengths capped at it cannot overflow.
inline constexpr uint32_t kvbWidthLimit = 0x10000000;
// The widest image that can be loaded and saved.
inline constexpr uint32_t kvbMaxWidth = kvbWidthLimit - 1;

static_assert(kvbMaxShortSize < kvbMaxWidth);
static_assert(kvbWidthLimit <= INT32_MAX / 2, "a position plus a run length stays in int32_t");

// ---- File header -----------------------------------------------------------
// A short header (16-bit sizes) or a long one (32-bit sizes), told apart by
// the magic; all fields little-endian and packed. The coded stream follows.
inline constexpr uint32_t kvbMagicSize = 4;
inline constexpr uint8_t kvbShortMagic[kvbMagicSize] = {'Q', 'X', 'R', 'I'};
inline constexpr uint8_t kvbLongMagic[kvbMagicSize] = {'Q', 'X', 'R', 'i'};
inline constexpr uint32_t kvbShortHeaderSize = 28;
inline constexpr uint32_t kvbLongHeaderSize = 44;

// The long header's length field counts the bytes after the magic; a writer
// stores this value, and the stream begins 4 bytes after the length read.
inline constexpr uint32_t kvbLongLengthOffset = kvbMagicSize;
inline constexpr uint32_t kvbLongHeaderLength = kvbLongHeaderSize - kvbMagicSize;

// Byte offsets of the fields in each form.
struct KvbHeaderLayout {
    uint32_t rowOrder, bitsPerPixel, width, height, xResolution, yResolution;
    uint32_t colourCount, colour0, colour1;
};
inline constexpr KvbHeaderLayout kvbShortLayout = {4, 8, 10, 12, 14, 16, 18, 20, 24};
inline constexpr KvbHeaderLayout kvbLongLayout = {8, 12, 14, 18, 22, 26, 34, 36, 40};

// Each colour: three colour bytes in the host's entry order, then a reserved
// byte (written 0, read as 0). The header holds two.
inline constexpr uint32_t kvbColourEntrySize = 4;
inline constexpr uint32_t kvbColourBytes = 3;
inline constexpr uint32_t kvbColourCount = 2;

// The row-order code: written 0x01 for the host's row order 1 and 0x41 for
// any other; a first byte with its upper four bits 0 reads as 1, else as 4.
inline constexpr uint32_t kvbRowOrderTopFirst = 1;
inline constexpr uint32_t kvbRowOrderOther = 4;
inline constexpr uint8_t kvbRowOrderCodeTopFirst = 0x01;
inline constexpr uint8_t kvbRowOrderCodeOther = 0x41;

// The info query reads the fields before the colour count: one read for the
// short form, a second for what the long form adds.
inline constexpr uint32_t kvbInfoShortRead = kvbShortLayout.colourCount;
inline constexpr uint32_t kvbInfoLongRead = kvbLongLayout.colourCount - kvbInfoShortRead;

// Fields follow one another without gaps: 32-bit row-order code and 16-bit
// bits per pixel in both forms, then the sizes and resolutions (16-bit in the
// short form, 32-bit in the long one, which adds 4 reserved bytes), the
// 16-bit colour count and the two colours, which end the header.
constexpr bool kvbIsPacked(const KvbHeaderLayout& at, uint32_t start, uint32_t sizeBytes,
                           uint32_t reserved, uint32_t headerSize) {
    return at.rowOrder == start && at.bitsPerPixel == at.rowOrder + 4 &&
           at.width == at.bitsPerPixel + 2 && at.height == at.width + sizeBytes &&
           at.xResolution == at.height + sizeBytes &&
           at.yResolution == at.xResolution + sizeBytes &&
           at.colourCount == at.yResolution + sizeBytes + reserved &&
           at.colour0 == at.colourCount + 2 && at.colour1 == at.colour0 + kvbColourEntrySize &&
           at.colour1 + kvbColourEntrySize == headerSize;
}
static_assert(kvbIsPacked(kvbShortLayout, kvbMagicSize, 2, 0, kvbShortHeaderSize));
static_assert(kvbIsPacked(kvbLongLayout, kvbLongLengthOffset + 4, 4, 4, kvbLongHeaderSize));
static_assert(kvbColourBytes < kvbColourEntrySize);
static_assert(kvbInfoShortRead <= kvbShortHeaderSize &&
              kvbInfoShortRead + kvbInfoLongRead <= kvbLongHeaderSize);

#endif  // KVB_FORMAT_H
