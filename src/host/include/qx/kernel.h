// SPDX-License-Identifier: Apache-2.0
/* Services of the imaging kernel library (Qxkrnx) that filter modules import.
 *
 * The kernel exports them by ordinal (given beside each); on ELF platforms the
 * module resolves them by name against the kernel of the host process.
 */
#ifndef QX_KERNEL_H
#define QX_KERNEL_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(QX_KERNEL_BUILD)
#define QX_KERNEL_API __declspec(dllexport)
#else
#define QX_KERNEL_API __declspec(dllimport)
#endif
#else
#define QX_KERNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* krnFileOpen numbering, as the host's run-time library counts it. */
enum {
    krnOpenReadOnly = 0x000,
    krnOpenCreateReadWrite = 0x102,
    krnPermissionRead = 0x100,
    krnPermissionWrite = 0x080,
    krnSeekFromStart = 0,
    krnSeekFromCurrent = 1
};

/* krnFileRead reads up to count bytes into buffer and returns how many it
 * read: 1 to count, 0 at the end of the file, -1 on failure. A caller treats
 * every result below 1, and any above count, as a read that failed. */

QX_KERNEL_API void* krnMemAlloc(uint64_t count, uint32_t size, uint32_t line,
                                const char16_t* sourceFile);                           /* 135 */
QX_KERNEL_API void krnMemFree(void* block, uint32_t line, const char16_t* sourceFile); /* 137 */
QX_KERNEL_API int32_t krnFileClose(int64_t file);                                      /* 183 */
QX_KERNEL_API int64_t krnFileOpen(const char* fileName, int32_t flags, int32_t permission,
                                  uint64_t openParam);                                /* 184 */
QX_KERNEL_API int32_t krnFileRead(int64_t file, void* buffer, uint32_t count);        /* 185 */
QX_KERNEL_API int64_t krnFileSeek(int64_t file, int64_t offset, int32_t origin);      /* 187 */
QX_KERNEL_API int32_t krnFileWrite(int64_t file, const void* buffer, uint32_t count); /* 188 */
QX_KERNEL_API int32_t krnSetBitmapPalette(void* bitmap, const void* colourTable,
                                          int32_t paletteParam); /* 216 */
QX_KERNEL_API int32_t krnModuleLoad(void* addressInModule, void* arg2, void* arg3,
                                    void* arg4); /* 1402 */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QX_KERNEL_H */
