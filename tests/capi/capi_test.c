// SPDX-License-Identifier: Apache-2.0
/* The C interface from a C99 program: kvb.h compiles with -std=c99 -Wall
 * -Werror, and libkvb reads the known-answer file edges.kvb, writes it again
 * byte for byte and reports every failure by its status.
 *
 *   capi_test DATA_DIR SCRATCH_DIR    (DATA_DIR: tests/data/kvb)
 */
#include <kvb.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Runs a fixed sequence of library calls in main and counts the expectations that do not hold, so
// one failure does not hide later ones. The pixels decoded first serve as the reference for the
// second decode and as input to the encoder, and info read from the known file becomes the header
// for encoding. The sections therefore depend on their order: later ones reuse pixels, info and
// the decoder variable left by earlier ones. The counter decides the exit status at the end.
static int failures = 0;

// The condition is evaluated exactly once, so a library call can stand inside it, and the error
// text is fetched only after it has run. The do/while wrapper makes the macro a single statement.
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: %s failed (last error: %s)\n", __FILE__, __LINE__, #condition, \
                    kvb_last_error());                                                             \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* edges.kvb: 65 x 300, its PBM's bits: the count of 1 bits and their FNV-1a. */
enum { edgesWidth = 65, edgesHeight = 300, edgesOnes = 11685 };
static const uint32_t edgesHash = 0xb1294ceeu;

// XORs each byte in before multiplying, which is the FNV-1a order; the product wraps modulo 2^32
// in unsigned arithmetic. An empty input returns the starting value.
static uint32_t fnv1a(const uint8_t* bytes, size_t size) {
    uint32_t hash = 0x811c9dc5u;
    size_t i;
    for (i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x01000193u;
    return hash;
}

// Tests the low bit and shifts until nothing is left, so 0x00 costs no inner step. Padding bits
// count as well, so the expected total relies on the decoder leaving them 0.
static unsigned long ones(const uint8_t* bytes, size_t size) {
    unsigned long count = 0;
    size_t i;
    for (i = 0; i < size; ++i) {
        unsigned b = bytes[i];
        while (b) {
            count += b & 1u;
            b >>= 1;
        }
    }
    return count;
}

// Returns a malloc'd block that the caller frees, or NULL on failure. *size is written only on
// success, after the complete file has been read.
static uint8_t* readFile(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    uint8_t* bytes = NULL;
    long length;
    if (!file) return NULL;
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 &&
        fseek(file, 0, SEEK_SET) == 0) {
        // The extra byte keeps the request above zero: malloc(0) may return NULL, which would make
        // an empty file look like a failure.
        bytes = malloc((size_t)length + 1);
        if (bytes && fread(bytes, 1, (size_t)length, file) == (size_t)length) {
            *size = (size_t)length;
        } else {
            free(bytes);
            bytes = NULL;
        }
    }
    fclose(file);
    return bytes;
}

struct RowCount {
    // The number of rows accepted so far, which is also the row index expected next.
    uint32_t rows;
    // Compared after rows has been incremented, so 0 does not match and the count runs to the end,
    // while 10 stops on the tenth row.
    uint32_t stopAt;
};

// A nonzero return asks the library to stop. A row out of order or of the wrong size also returns
// 1, so it surfaces as KVB_ERR_STOPPED or a wrong count in the caller's check.
static int countRows(void* user, uint32_t y, const uint8_t* row, size_t rowBytes) {
    struct RowCount* count = user;
    (void)row;
    if (y != count->rows || rowBytes != kvb_row_bytes(edgesWidth)) return 1;
    ++count->rows;
    return count->rows == count->stopAt;
}

/* Stripes of rows of 0 and 1 bits; user, when not null, the row to stop at. */
static int stripes(void* user, uint32_t y, uint8_t* row, size_t rowBytes) {
    if (user && y == *(const uint32_t*)user) return 1;
    // Odd rows are filled with 0xFF including the bits past the width, which lets main check that
    // these come back as 0.
    memset(row, (y & 1) ? 0xFF : 0x00, rowBytes);
    return 0;
}

int main(int argc, char** argv) {
    char path[4096], scratch[4096];
    size_t fileSize = 0, stride = kvb_row_bytes(edgesWidth), size = stride * edgesHeight;
    uint8_t *file, *pixels, *again;
    kvb_decoder* decoder = NULL;
    kvb_info info;
    void* encoded = NULL;
    size_t encodedSize = 0;
    struct RowCount count = {0, 0};
    uint32_t stopRow = 2;

    // Setup problems exit with 2, which keeps them apart from failed checks, which exit with 1.
    if (argc != 3) {
        fprintf(stderr, "usage: capi_test DATA_DIR SCRATCH_DIR\n");
        return 2;
    }
    snprintf(path, sizeof path, "%s/edges.kvb", argv[1]);
    file = readFile(path, &fileSize);
    pixels = calloc(size, 1);
    again = calloc(size, 1);
    if (!file || !pixels || !again) {
        fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    CHECK(strlen(kvb_version()) >= 5);

    /* The known answer, from the file and from memory. */
    CHECK(kvb_decoder_open_file(path, &decoder) == KVB_OK);
    CHECK(kvb_decoder_info(decoder, &info) == KVB_OK);
    CHECK(info.width == edgesWidth && info.height == edgesHeight);
    CHECK(info.x_resolution == 300 && info.y_resolution == 300 && !info.long_header);
    CHECK(info.colours[0].red == 0xFF && info.colours[1].red == 0x00);
    CHECK(info.file_size == fileSize);
    CHECK(kvb_decode(decoder, pixels, size, stride, 0) == KVB_OK);
    CHECK(ones(pixels, size) == edgesOnes && fnv1a(pixels, size) == edgesHash);
    kvb_decoder_free(decoder);

    CHECK(kvb_decoder_open_memory(file, fileSize, &decoder) == KVB_OK);
    // Colour 1 is already black in this file, so asking for black as 1 must give the same bits as
    // the plain decode before it.
    CHECK(kvb_decode(decoder, again, size, stride, KVB_DECODE_BLACK_IS_ONE) == KVB_OK);
    CHECK(memcmp(pixels, again, size) == 0);
    CHECK(kvb_decode_rows(decoder, countRows, &count, 0) == KVB_OK && count.rows == edgesHeight);
    // The struct was used up by the full pass; without the reset, row 0 would not match rows and
    // the callback would stop at once.
    count.rows = 0;
    count.stopAt = 10;
    CHECK(kvb_decode_rows(decoder, countRows, &count, 0) == KVB_ERR_STOPPED && count.rows == 10);
    // The image has 65 * 300 = 19500 pixels, well above a limit of 1000.
    CHECK(kvb_decoder_set_max_pixels(decoder, 1000) == KVB_OK);
    CHECK(kvb_decode(decoder, again, size, stride, 0) == KVB_ERR_TOO_LARGE);
    CHECK(strstr(kvb_last_error(), "limit") != NULL);
    // The limit of 1000 is still set, so this status also shows that a bad buffer size or stride
    // is reported ahead of the pixel limit.
    CHECK(kvb_decode(decoder, again, size - 1, stride, 0) == KVB_ERR_ARGUMENT);
    CHECK(kvb_decode(decoder, again, size, stride - 1, 0) == KVB_ERR_ARGUMENT);
    kvb_decoder_free(decoder);

    /* Encoding gives the file back, byte for byte (the header as it was read). */
    info.row_order = 2;
    CHECK(kvb_encode_memory(&info, pixels, stride, KVB_DEFAULT_MAX_PIXELS, &encoded,
                            &encodedSize) == KVB_OK);
    CHECK(encodedSize == fileSize && memcmp(encoded, file, fileSize) == 0);
    kvb_free(encoded);
    CHECK(kvb_encode_memory(&info, pixels, stride, 1000, &encoded, &encodedSize) ==
          KVB_ERR_TOO_LARGE);
    // encoded still holds the pointer just freed, so finding NULL here proves that the failing
    // call itself reset both outputs.
    CHECK(encoded == NULL && encodedSize == 0);

    /* A file written row by row reads back; white on black reads 1 = black when asked. */
    snprintf(scratch, sizeof scratch, "%s/capi-stripes.kvb", argv[2]);
    kvb_info_init(&info, edgesWidth, 4);
    // Entry 1 has to be copied to entry 0 before its own components are overwritten with white.
    info.colours[0] = info.colours[1];
    info.colours[1].red = info.colours[1].green = info.colours[1].blue = 0xFF;
    CHECK(kvb_encode_file_rows(scratch, &info, stripes, NULL, KVB_DEFAULT_MAX_PIXELS) == KVB_OK);
    CHECK(kvb_decoder_open_file(scratch, &decoder) == KVB_OK);
    CHECK(kvb_decode(decoder, again, size, stride, KVB_DECODE_BLACK_IS_ONE) == KVB_OK);
    // Row 0 was written as 0 bits, which are black here, so it reads as 1 bits. The 65 pixels fill
    // eight bytes and one bit, so the last byte is 0x80 with its padding clear; row 1 is white and
    // reads 0.
    CHECK(again[0] == 0xFF && again[stride - 1] == 0x80 && again[stride] == 0x00);
    CHECK(kvb_decode(decoder, again, size, stride, 0) == KVB_OK);
    CHECK(again[0] == 0x00 && again[stride] == 0xFF && again[2 * stride - 1] == 0x80);
    kvb_decoder_free(decoder);
    /* An encode that fails leaves the file there as it was. */
    info.height = 9;
    // stripes supplies rows 0 and 1 and then stops at row 2. The last argument of 0 does not act
    // as a limit of zero pixels, or the status would be KVB_ERR_TOO_LARGE.
    CHECK(kvb_encode_file_rows(scratch, &info, stripes, &stopRow, 0) == KVB_ERR_STOPPED);
    CHECK(kvb_decoder_open_file(scratch, &decoder) == KVB_OK);
    // Height 4 comes from the earlier file. The call also refills info, which the failing encodes
    // below use again.
    CHECK(kvb_decoder_info(decoder, &info) == KVB_OK && info.height == 4);
    kvb_decoder_free(decoder);
    remove(scratch);

    /* Failures by their status. */
    CHECK(kvb_decoder_open_memory("P4 1 1\n", 7, &decoder) == KVB_ERR_NOT_KVB && decoder == NULL);
    // Half the file is enough to open it; the cut is noticed only when the pixels are decoded.
    CHECK(kvb_decoder_open_memory(file, fileSize / 2, &decoder) == KVB_OK);
    CHECK(kvb_decode(decoder, again, size, stride, 0) == KVB_ERR_DAMAGED);
    kvb_decoder_free(decoder);
    snprintf(scratch, sizeof scratch, "%s/no-such-folder/x.kvb", argv[2]);
    CHECK(kvb_decoder_open_file(scratch, &decoder) == KVB_ERR_IO);
    CHECK(strstr(kvb_last_error(), "no-such-folder") != NULL);
    CHECK(kvb_encode_file(scratch, &info, pixels, stride, 0) == KVB_ERR_IO);
    CHECK(kvb_decoder_open_file(NULL, &decoder) == KVB_ERR_ARGUMENT);
    info.width = KVB_MAX_WIDTH + 1u;
    CHECK(kvb_encode_memory(&info, pixels, kvb_row_bytes(info.width), 0, &encoded, &encodedSize) ==
          KVB_ERR_ARGUMENT);
    CHECK(strcmp(kvb_strerror(KVB_ERR_DAMAGED), "damaged or cut data") == 0);
    kvb_decoder_free(NULL);

    free(file);
    free(pixels);
    free(again);
    if (failures)
        fprintf(stderr, "capi_test: %d checks failed\n", failures);
    else
        printf("capi_test: passed (libkvb %s)\n", kvb_version());
    return failures != 0;
}
