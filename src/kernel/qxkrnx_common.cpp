// SPDX-License-Identifier: Apache-2.0
// The services of the project's stand-in kernel library that do not depend on
// the platform, built into both kernels: libQxkrnx.so with the POSIX file
// services (qxkrnx_posix.cpp) and Qxkrnx.dll with the Windows ones
// (qxkrnx_windows.cpp). Memory comes from malloc/free, the palette is stored
// on the bitmap record, and the module-load service answers success. The
// checks both file services make of a read or a write are in qxkrnx_common.h.

#define QX_KERNEL_BUILD 1

#include <qx/filter.h>
#include <qx/kernel.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

QX_KERNEL_API void* krnMemAlloc(uint64_t count, uint32_t size, uint32_t line,
                                const char16_t* sourceFile) {
    (void)line;
    (void)sourceFile;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(size), &bytes) ||
        bytes > static_cast<uint64_t>(PTRDIFF_MAX)) {
        errno = ENOMEM;
        return nullptr;
    }
    // A block of 0 bytes is a valid, distinct, minimal block.
    return std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
}

QX_KERNEL_API void krnMemFree(void* block, uint32_t line, const char16_t* sourceFile) {
    (void)line;
    (void)sourceFile;
    std::free(block);
}

QX_KERNEL_API int32_t krnSetBitmapPalette(void* bitmap, const void* colourTable,
                                          int32_t paletteParam) {
    (void)paletteParam;
    if (bitmap == nullptr || colourTable == nullptr) return 0;
    std::memcpy(static_cast<uint8_t*>(bitmap) + offsetof(FilterBitmap, colourTable), colourTable,
                sizeof(FilterBitmap::colourTable));
    return 1;
}

QX_KERNEL_API int32_t krnModuleLoad(void* addressInModule, void* arg2, void* arg3, void* arg4) {
    (void)addressInModule;
    (void)arg2;
    (void)arg3;
    (void)arg4;
    return 1;
}

}  // extern "C"
