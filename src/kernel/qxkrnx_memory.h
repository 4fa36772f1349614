// SPDX-License-Identifier: Apache-2.0
/* Memory files of the in-memory kernel (qxkrnx_memory.cpp).
 *
 * That kernel gives the services of qx/kernel.h over byte buffers instead of
 * a file system: krnFileOpen opens a memory file by its name. A host puts the
 * bytes of a file in before a load and takes the bytes of a saved file out
 * after a save. Names are NUL-terminated byte strings compared exactly.
 */
#ifndef QX_KERNEL_MEMORY_H
#define QX_KERNEL_MEMORY_H

#include <qx/kernel.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (or empties) the memory file `name` with `size` bytes and returns
 * them for the host to fill; null when there is no memory for it. */
QX_KERNEL_API uint8_t* qxMemFileCreate(const char* name, uint64_t size);

/* The bytes of the memory file `name` and their count; null (count 0) when no
 * such file exists. Valid until the file is written, emptied or removed. */
QX_KERNEL_API const uint8_t* qxMemFileData(const char* name, uint64_t* size);

/* Removes the memory file `name`; 1 when it existed, 0 otherwise. Handles
 * still open on it keep working on the removed bytes until they are closed. */
QX_KERNEL_API int32_t qxMemFileRemove(const char* name);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QX_KERNEL_MEMORY_H */
