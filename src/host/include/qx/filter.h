// SPDX-License-Identifier: Apache-2.0
/* Host records and callbacks of the file-format filter interface.
 *
 * These are the host's own declarations, shipped to filter writers: the
 * records a host hands to a filter, packed and little-endian, with every
 * field at the byte offset the interface fixes. Bytes the filter does not
 * use are kept as reserved host fields so the records have the host's size.
 */
#ifndef QX_FILTER_H
#define QX_FILTER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QX_FILTER_EXPORT __declspec(dllexport)
#else
#define QX_FILTER_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* Description of a file, filled by the info entry and read by the load entry. */
typedef struct FilterFileInfo {
    uint8_t hostReserved0[0x004];
    uint32_t formatId; /* 0x004 */
    uint8_t hostReserved1[0x408 - 0x008];
    uint32_t width;        /* 0x408 */
    uint32_t height;       /* 0x40C */
    uint32_t bitsPerPixel; /* 0x410 */
    uint8_t hostReserved2[0x41C - 0x414];
    uint64_t imageSize;      /* 0x41C */
    char16_t formatName[20]; /* 0x424 */
    uint32_t rowOrder;       /* 0x44C */
    int32_t hostField450;    /* 0x450 */
    int32_t hostField454;    /* 0x454 */
    uint8_t hostReserved3[0x45C - 0x458];
    uint32_t xResolution; /* 0x45C */
    uint32_t yResolution; /* 0x460 */
    uint32_t flags;       /* 0x464 */
    uint8_t hostReserved4[0x480 - 0x468];
} FilterFileInfo;

/* The host's bitmap being loaded or saved. The filter never touches pixels. */
typedef struct FilterBitmap {
    uint8_t hostReserved0[0x14];
    uint32_t width;  /* 0x14 */
    uint32_t height; /* 0x18 */
    uint8_t hostReserved1[0x34 - 0x1C];
    int32_t paletteParam; /* 0x34 */
    uint8_t hostReserved2[0x40 - 0x38];
    uint32_t rowOrder; /* 0x40 */
    uint8_t hostReserved3[0x64 - 0x44];
    uint32_t xResolution;   /* 0x64 */
    uint32_t yResolution;   /* 0x68 */
    uint8_t colourTable[8]; /* 0x6C: two 4-byte entries, kept by the kernel */
    uint8_t hostReserved4[0x80 - 0x74];
} FilterBitmap;

/* One decoded row as run lengths, alternating 0-runs and 1-runs, 0-run first. */
typedef struct RunRow {
    uint32_t runCount;      /* 0x0 */
    uint16_t runLengths[1]; /* 0x4: runCount entries */
} RunRow;

typedef struct InfoRequest {
    uint8_t hostReserved0[0x0C];
    int64_t file;             /* 0x0C */
    FilterFileInfo* fileInfo; /* 0x14 */
} InfoRequest;

typedef int32_t (*LoadRowCallback)(FilterFileInfo* fileInfo, FilterBitmap* bitmap, RunRow* runRow,
                                   uint32_t rowFlags, uint32_t rowIndex, uint32_t one,
                                   uint64_t userData);

typedef struct LoadRequest {
    const char* fileName; /* 0x00 */
    FilterBitmap* bitmap; /* 0x08 */
    uint8_t hostReserved0[0x14 - 0x10];
    LoadRowCallback rowCallback; /* 0x14 */
    uint64_t userData;           /* 0x1C */
    uint32_t readBufferSize;     /* 0x24 */
    uint8_t hostReserved1[0x48 - 0x28];
    FilterFileInfo* fileInfo; /* 0x48 */
} LoadRequest;

typedef int32_t (*SavePrepareCallback)(FilterBitmap* bitmap, uint64_t* saveContext,
                                       uint32_t bitsPerPixel, uint32_t* flags, uint8_t** rowBuffer,
                                       uint32_t one, uint64_t userData, uint64_t userData2,
                                       uint8_t** colourBlock);
typedef int32_t (*SaveRowCallback)(FilterBitmap* bitmap, uint64_t saveContext, uint8_t* rowBuffer,
                                   uint32_t rowIndex, uint32_t one, uint32_t flags,
                                   uint64_t userData, uint64_t userData2, uint8_t* colourBlock);
typedef int32_t (*SaveFinishCallback)(FilterBitmap* bitmap, uint64_t* saveContext, uint32_t* flags,
                                      uint8_t** rowBuffer, uint8_t** colourBlock);

typedef struct SaveRequest {
    const char* fileName;  /* 0x000 */
    FilterBitmap* bitmap;  /* 0x008 */
    uint32_t bitsPerPixel; /* 0x010 */
    uint8_t hostReserved0[0x018 - 0x014];
    uint32_t flags;     /* 0x018 */
    uint64_t userData;  /* 0x01C */
    uint64_t userData2; /* 0x024 */
    uint8_t hostReserved1[0x3A8 - 0x02C];
    SavePrepareCallback prepareCallback; /* 0x3A8 */
    SaveFinishCallback finishCallback;   /* 0x3B0 */
    SaveRowCallback rowCallback;         /* 0x3B8 */
} SaveRequest;

#pragma pack(pop)

/* The four entries of a filter module (export ordinals 1 to 4). */
typedef int32_t (*FltInfoEntry)(void* infoRequest);
typedef int32_t (*FltLoadEntry)(void* loadRequest, void* unused1, void* unused2,
                                uint64_t openParam);
typedef int32_t (*FltSaveEntry)(void* saveRequest, void* unused1, void* unused2,
                                uint64_t openParam);
typedef int32_t (*FltModuleEntry)(void* self, void* arg2, void* arg3, void* arg4);

#ifdef __cplusplus
} /* extern "C" */

#define QX_CHECK_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " must be at " #offset)

QX_CHECK_OFFSET(FilterFileInfo, formatId, 0x004);
QX_CHECK_OFFSET(FilterFileInfo, width, 0x408);
QX_CHECK_OFFSET(FilterFileInfo, height, 0x40C);
QX_CHECK_OFFSET(FilterFileInfo, bitsPerPixel, 0x410);
QX_CHECK_OFFSET(FilterFileInfo, imageSize, 0x41C);
QX_CHECK_OFFSET(FilterFileInfo, formatName, 0x424);
QX_CHECK_OFFSET(FilterFileInfo, rowOrder, 0x44C);
QX_CHECK_OFFSET(FilterFileInfo, hostField450, 0x450);
QX_CHECK_OFFSET(FilterFileInfo, hostField454, 0x454);
QX_CHECK_OFFSET(FilterFileInfo, xResolution, 0x45C);
QX_CHECK_OFFSET(FilterFileInfo, yResolution, 0x460);
QX_CHECK_OFFSET(FilterFileInfo, flags, 0x464);

QX_CHECK_OFFSET(FilterBitmap, width, 0x14);
QX_CHECK_OFFSET(FilterBitmap, height, 0x18);
QX_CHECK_OFFSET(FilterBitmap, paletteParam, 0x34);
QX_CHECK_OFFSET(FilterBitmap, rowOrder, 0x40);
QX_CHECK_OFFSET(FilterBitmap, xResolution, 0x64);
QX_CHECK_OFFSET(FilterBitmap, yResolution, 0x68);
QX_CHECK_OFFSET(FilterBitmap, colourTable, 0x6C);

QX_CHECK_OFFSET(RunRow, runCount, 0x0);
QX_CHECK_OFFSET(RunRow, runLengths, 0x4);

QX_CHECK_OFFSET(InfoRequest, file, 0x0C);
QX_CHECK_OFFSET(InfoRequest, fileInfo, 0x14);

QX_CHECK_OFFSET(LoadRequest, fileName, 0x00);
QX_CHECK_OFFSET(LoadRequest, bitmap, 0x08);
QX_CHECK_OFFSET(LoadRequest, rowCallback, 0x14);
QX_CHECK_OFFSET(LoadRequest, userData, 0x1C);
QX_CHECK_OFFSET(LoadRequest, readBufferSize, 0x24);
QX_CHECK_OFFSET(LoadRequest, fileInfo, 0x48);

QX_CHECK_OFFSET(SaveRequest, fileName, 0x000);
QX_CHECK_OFFSET(SaveRequest, bitmap, 0x008);
QX_CHECK_OFFSET(SaveRequest, bitsPerPixel, 0x010);
QX_CHECK_OFFSET(SaveRequest, flags, 0x018);
QX_CHECK_OFFSET(SaveRequest, userData, 0x01C);
QX_CHECK_OFFSET(SaveRequest, userData2, 0x024);
QX_CHECK_OFFSET(SaveRequest, prepareCallback, 0x3A8);
QX_CHECK_OFFSET(SaveRequest, finishCallback, 0x3B0);
QX_CHECK_OFFSET(SaveRequest, rowCallback, 0x3B8);

static_assert(sizeof(void*) == 8, "host records hold 8-byte pointers");

#undef QX_CHECK_OFFSET
#endif

#endif /* QX_FILTER_H */
