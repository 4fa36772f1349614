// SPDX-License-Identifier: Apache-2.0
/* KVB, the C interface: read and write KVB bi-level images (C99).
 *
 *   kvb_decoder *decoder;
 *   int status = kvb_decoder_open_file("page.kvb", &decoder);
 *   if (status != KVB_OK) { fprintf(stderr, "%s\n", kvb_last_error()); ... }
 *   kvb_info info;
 *   kvb_decoder_info(decoder, &info);
 *   size_t stride = kvb_row_bytes(info.width), size = stride * info.height;
 *   uint8_t *pixels = malloc(size);
 *   status = kvb_decode(decoder, pixels, size, stride, KVB_DECODE_BLACK_IS_ONE);
 *   kvb_decoder_free(decoder);
 *
 * Pixels are packed rows: 1 bit a pixel, most significant bit first, padding
 * bits 0 on decoding and ignored on encoding. Bit value v shows info.colours[v];
 * KVB_DECODE_BLACK_IS_ONE turns the bits over where needed so that 1 is the
 * darker colour.
 *
 * Every function that can fail returns KVB_OK (0) or a negative kvb_status;
 * kvb_strerror() gives the status in words, kvb_last_error() what the last
 * failed call on the calling thread found (file, row, reason). Nothing throws
 * or aborts across this interface.
 *
 * The library loads the format's filter module (kvb.so, beside libkvb.so, or
 * the file that KVB_MODULE names) on first use. Every function may be called
 * from several threads at once; one decoder is for one thread at a time.
 */
#ifndef KVB_H
#define KVB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KVB_API __attribute__((visibility("default")))
#else
#define KVB_API
#endif

typedef enum kvb_status {
    KVB_OK = 0,
    KVB_ERR_ARGUMENT = -1,  /* a null pointer, a buffer too small, a width beyond KVB_MAX_WIDTH */
    KVB_ERR_NOT_KVB = -2,   /* the bytes do not start with a KVB header */
    KVB_ERR_IO = -3,        /* a file cannot be opened, read or written */
    KVB_ERR_DAMAGED = -4,   /* a damaged or cut header or stream */
    KVB_ERR_TOO_LARGE = -5, /* width x height beyond the pixel limit */
    KVB_ERR_NO_MEMORY = -6,
    KVB_ERR_STOPPED = -7, /* a row callback returned nonzero */
    KVB_ERR_MODULE = -8,  /* the filter module cannot be loaded */
    KVB_ERR_INTERNAL = -9
} kvb_status;

/* The widest image a KVB file holds. */
#define KVB_MAX_WIDTH 0x0FFFFFFFu
/* The default pixel limit of decoding and encoding (2^33 pixels, a 99213 x
 * 70157 drawing); 0 lifts the limit. A row of width 0 counts as 1 pixel. */
#define KVB_DEFAULT_MAX_PIXELS ((uint64_t)1 << 33)

/* Decoding flags. */
#define KVB_DECODE_BLACK_IS_ONE 1u /* bit 1 = the darker colour, whatever the file's order */

typedef struct kvb_colour {
    uint8_t red, green, blue;
} kvb_colour;

typedef struct kvb_info {
    uint32_t width;
    uint32_t height;
    uint32_t x_resolution; /* dots per inch, 0 when not known */
    uint32_t y_resolution;
    uint32_t row_order;    /* 1, or 4 for any other order */
    kvb_colour colours[2]; /* what bit values 0 and 1 show */
    /* Read from a file only (ignored by the encoders): */
    int long_header;        /* 1 for the long header form */
    uint64_t stream_offset; /* where the coded stream starts */
    uint64_t file_size;
} kvb_info;

/* The library's version, "MAJOR.MINOR.PATCH". */
KVB_API const char* kvb_version(void);
/* The status in words ("damaged or cut data", ...); never null. */
KVB_API const char* kvb_strerror(int status);
/* What the last failed call on this thread found (a successful call leaves it
 * as it was); "" when none failed. Valid until the next failed call on this
 * thread. */
KVB_API const char* kvb_last_error(void);

/* Bytes of one packed row: (width + 7) / 8. */
KVB_API size_t kvb_row_bytes(uint32_t width);
/* An image description for the encoders: the size given, resolutions 0, row
 * order 1, colour 0 white and colour 1 black. */
KVB_API void kvb_info_init(kvb_info* info, uint32_t width, uint32_t height);

/* ---- Decoding ---------------------------------------------------------- */

typedef struct kvb_decoder kvb_decoder;

/* Opens a KVB file, or the size bytes at data (copied: the caller's buffer
 * may go once the call returns), and reads its header. */
KVB_API int kvb_decoder_open_file(const char* path, kvb_decoder** decoder);
KVB_API int kvb_decoder_open_memory(const void* data, size_t size, kvb_decoder** decoder);
KVB_API void kvb_decoder_free(kvb_decoder* decoder); /* null is fine */

/* Images of more pixels are refused before any row is decoded
 * (default KVB_DEFAULT_MAX_PIXELS; 0: no limit). */
KVB_API int kvb_decoder_set_max_pixels(kvb_decoder* decoder, uint64_t max_pixels);
KVB_API int kvb_decoder_info(const kvb_decoder* decoder, kvb_info* info);

/* Decodes every row into out: row y at out + y * stride, stride at least
 * kvb_row_bytes(width), size at least stride * height. Bytes between rows are
 * left as they were. On failure the rows decoded so far are in out. */
KVB_API int kvb_decode(kvb_decoder* decoder, void* out, size_t size, size_t stride, unsigned flags);

/* Called for each row, top first; row is valid during the call. Return 0 to
 * go on, anything else to stop the decode with KVB_ERR_STOPPED. */
typedef int (*kvb_row_callback)(void* user, uint32_t y, const uint8_t* row, size_t row_bytes);
/* Decodes row by row, holding one row in memory. */
KVB_API int kvb_decode_rows(kvb_decoder* decoder, kvb_row_callback callback, void* user,
                            unsigned flags);

/* ---- Encoding ---------------------------------------------------------- */

/* Encodes info->height packed rows from rows (row y at rows + y * stride,
 * stride at least kvb_row_bytes(width)) into a file. The file is written
 * under a temporary name beside it and renamed into place when complete: a
 * failed encode leaves an existing file as it was. */
KVB_API int kvb_encode_file(const char* path, const kvb_info* info, const void* rows, size_t stride,
                            uint64_t max_pixels);
/* The same into memory: *out (free it with kvb_free) holds *out_size bytes. */
KVB_API int kvb_encode_memory(const kvb_info* info, const void* rows, size_t stride,
                              uint64_t max_pixels, void** out, size_t* out_size);

/* Fills row y (row_bytes bytes; padding bits may hold anything). Return 0 to
 * go on, anything else to stop the encode with KVB_ERR_STOPPED. */
typedef int (*kvb_row_source)(void* user, uint32_t y, uint8_t* row, size_t row_bytes);
/* The same, asking source for one row at a time. */
KVB_API int kvb_encode_file_rows(const char* path, const kvb_info* info, kvb_row_source source,
                                 void* user, uint64_t max_pixels);
KVB_API int kvb_encode_memory_rows(const kvb_info* info, kvb_row_source source, void* user,
                                   uint64_t max_pixels, void** out, size_t* out_size);

KVB_API void kvb_free(void* memory);

#ifdef __cplusplus
}
#endif

#endif /* KVB_H */
