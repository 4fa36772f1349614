// SPDX-License-Identifier: Apache-2.0
// The in-memory kernel: the file services of qx/kernel.h over byte buffers,
// for hosts without a file system (the WebAssembly build). Files are named
// memory files (qxkrnx_memory.h) that the host fills before a load and reads
// after a save. Memory, the palette and the module-load answer are those of
// every kernel (qxkrnx_common.cpp), built in beside this file.
//
// Files. A memory file holds its bytes in one malloc'd block that grows
// geometrically on writes. A handle is the address of a heap record
// (KrnMemHandle) with the file, the position and whether it may write, as an
// int64; the record carries a magic value, checked on every call and cleared
// on close, to reject 0, -1 and obvious misuse; a handle that was closed must
// not be used again (as with any descriptor). The file counts its open
// handles, so that removing a file while a handle is open leaves the handle
// working until it is closed.
//
// Opening and positions follow the POSIX kernel: flags 0 opens an existing
// file read only (the permission is ignored); flags 0x102 with write
// permission creates or empties the file for reading and writing; anything
// else fails with -1. A seek may go past the end: reads there return 0 and a
// write there fills the gap with zero bytes, as lseek and write do. Counts
// above INT32_MAX are clamped to INT32_MAX (qxkrnx_common.h).
//
// Threads. The list of files is global and unguarded: one thread at a time.

#define QX_KERNEL_BUILD 1

#include "qxkrnx_memory.h"
#include "qxkrnx_common.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kHandleMagic = 0x51584D454D46494CULL;  // "QXMEMFIL"
constexpr size_t kMinCapacity = 4096;

struct MemFile {
    MemFile* next;
    char* name;
    uint8_t* data;
    size_t size;
    size_t capacity;
    uint32_t openHandles;
    bool removed;  // no longer in the list; freed when the last handle closes
};

struct KrnMemHandle {
    uint64_t magic;
    MemFile* file;
    uint64_t position;
    bool writable;
};

MemFile* files = nullptr;

MemFile* findFile(const char* name) {
    for (MemFile* file = files; file != nullptr; file = file->next) {
        if (std::strcmp(file->name, name) == 0) return file;
    }
    return nullptr;
}

void destroyFile(MemFile* file) {
    std::free(file->data);
    std::free(file->name);
    std::free(file);
}

MemFile* addFile(const char* name) {
    auto* file = static_cast<MemFile*>(std::calloc(1, sizeof(MemFile)));
    const size_t length = std::strlen(name);
    char* copy = file ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
    if (copy == nullptr) {
        std::free(file);
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(copy, name, length + 1);
    file->name = copy;
    file->next = files;
    files = file;
    return file;
}

// Room for `size` bytes; bytes beyond the old size are zero.
bool reserve(MemFile& file, size_t size) {
    if (size <= file.capacity) return true;
    size_t capacity = file.capacity < kMinCapacity ? kMinCapacity : file.capacity;
    while (capacity < size) capacity = capacity > SIZE_MAX / 2 ? size : capacity * 2;
    auto* data = static_cast<uint8_t*>(std::realloc(file.data, capacity));
    if (data == nullptr) {
        errno = ENOMEM;
        return false;
    }
    std::memset(data + file.capacity, 0, capacity - file.capacity);
    file.data = data;
    file.capacity = capacity;
    return true;
}

// Empties the file, keeping its block; the zero-fill invariant is restored.
void truncate(MemFile& file) {
    if (file.data != nullptr) std::memset(file.data, 0, file.size);
    file.size = 0;
}

KrnMemHandle* handleFrom(int64_t handle) {
    return qxkrnx::recordFromHandle<KrnMemHandle>(handle, kHandleMagic);
}

}  // namespace

extern "C" {

QX_KERNEL_API uint8_t* qxMemFileCreate(const char* name, uint64_t size) {
    if (name == nullptr || size > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
    MemFile* file = findFile(name);
    if (file == nullptr && (file = addFile(name)) == nullptr) return nullptr;
    truncate(*file);
    // A file of 0 bytes still gets a block, so that the host has an address to fill.
    if (!reserve(*file, size == 0 ? 1 : static_cast<size_t>(size))) return nullptr;
    file->size = static_cast<size_t>(size);
    return file->data;
}

QX_KERNEL_API const uint8_t* qxMemFileData(const char* name, uint64_t* size) {
    const MemFile* file = name ? findFile(name) : nullptr;
    if (size) *size = file ? file->size : 0;
    return file ? file->data : nullptr;
}

QX_KERNEL_API int32_t qxMemFileRemove(const char* name) {
    if (name == nullptr) return 0;
    for (MemFile** link = &files; *link != nullptr; link = &(*link)->next) {
        MemFile* file = *link;
        if (std::strcmp(file->name, name) != 0) continue;
        *link = file->next;
        if (file->openHandles == 0) {
            destroyFile(file);
        } else {
            file->removed = true;
        }
        return 1;
    }
    return 0;
}

QX_KERNEL_API int64_t krnFileOpen(const char* fileName, int32_t flags, int32_t permission,
                                  uint64_t openParam) {
    (void)openParam;
    if (fileName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    bool writable;
    if (flags == krnOpenReadOnly) {
        writable = false;
    } else if (flags == krnOpenCreateReadWrite && (permission & krnPermissionWrite) != 0 &&
               (permission & ~(krnPermissionRead | krnPermissionWrite)) == 0) {
        writable = true;
    } else {
        errno = EINVAL;
        return -1;
    }
    auto* handle = static_cast<KrnMemHandle*>(std::malloc(sizeof(KrnMemHandle)));
    if (handle == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    MemFile* file = findFile(fileName);
    if (file == nullptr && writable) file = addFile(fileName);
    if (file == nullptr) {
        if (!writable) errno = ENOENT;
        std::free(handle);
        return -1;
    }
    if (writable) truncate(*file);
    ++file->openHandles;
    *handle = KrnMemHandle{kHandleMagic, file, 0, writable};
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle));
}

QX_KERNEL_API int32_t krnFileClose(int64_t handle) {
    KrnMemHandle* record = handleFrom(handle);
    if (record == nullptr) return -1;
    MemFile* file = record->file;
    record->magic = 0;
    std::free(record);
    if (--file->openHandles == 0 && file->removed) destroyFile(file);
    return 0;
}

QX_KERNEL_API int32_t krnFileRead(int64_t handle, void* buffer, uint32_t count) {
    KrnMemHandle* record = handleFrom(handle);
    if (record == nullptr) return -1;
    if (int32_t early = 0; !qxkrnx::startTransfer(buffer, count, &early)) return early;
    const MemFile& file = *record->file;
    if (record->position >= file.size) return 0;
    const uint64_t available = file.size - record->position;
    const size_t n = static_cast<size_t>(available < count ? available : count);
    std::memcpy(buffer, file.data + record->position, n);
    record->position += n;
    return static_cast<int32_t>(n);
}

QX_KERNEL_API int32_t krnFileWrite(int64_t handle, const void* buffer, uint32_t count) {
    KrnMemHandle* record = handleFrom(handle);
    if (record == nullptr) return -1;
    if (!record->writable) {
        errno = EBADF;
        return -1;
    }
    if (int32_t early = 0; !qxkrnx::startTransfer(buffer, count, &early)) return early;
    MemFile& file = *record->file;
    uint64_t end = 0;
    if (__builtin_add_overflow(record->position, static_cast<uint64_t>(count), &end) ||
        end > static_cast<uint64_t>(PTRDIFF_MAX) || !reserve(file, static_cast<size_t>(end))) {
        errno = ENOSPC;
        return -1;
    }
    std::memcpy(file.data + record->position, buffer, count);
    record->position = end;
    if (end > file.size) file.size = static_cast<size_t>(end);
    return static_cast<int32_t>(count);
}

QX_KERNEL_API int64_t krnFileSeek(int64_t handle, int64_t offset, int32_t origin) {
    KrnMemHandle* record = handleFrom(handle);
    if (record == nullptr) return -1;
    int64_t base;
    if (origin == krnSeekFromStart) {
        base = 0;
    } else if (origin == krnSeekFromCurrent) {
        base = static_cast<int64_t>(record->position);
    } else if (origin == 2) {
        base = static_cast<int64_t>(record->file->size);
    } else {
        errno = EINVAL;
        return -1;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) {
        errno = EOVERFLOW;
        return -1;
    }
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    record->position = static_cast<uint64_t>(target);
    return target;
}

}  // extern "C"
