// SPDX-License-Identifier: Apache-2.0
// The file services of the project's stand-in kernel library Qxkrnx on POSIX
// systems (libQxkrnx.so): files through POSIX open/read/write/lseek/close.
// Memory, the palette and the module-load answer are qxkrnx_common.cpp's,
// shared with the Windows kernel (qxkrnx_windows.cpp).
//
// Handles. A file handle is the address of a heap record (KrnFile) holding
// the descriptor and a read buffer, as an int64. malloc never returns an
// address that reads as -1 or 0, so -1 (the failure value) is never a valid
// handle. The record carries a magic value, checked on every call and cleared
// on close, to reject 0, -1 and obvious misuse; a handle that was closed must
// not be used again (as with any descriptor).
//
// Buffering. A decoder may read one byte per call, so reads go through a
// per-handle read-ahead buffer of 64 KiB, allocated on the first read that
// needs it. The record keeps the descriptor's own offset (fdPos) and a window
// [begin, end) of buffered bytes that lie just before fdPos, so the logical
// position is fdPos - (end - begin). A read is served from the window and
// refills it with one read(2) at a time; a request at least as large as the
// buffer, once the window is empty, goes straight into the caller's memory.
// A seek whose target lies inside the window only moves `begin`; any other
// seek discards the window and calls lseek. A write first moves the
// descriptor back to the logical position if read-ahead bytes are pending,
// discards the window and writes unbuffered (the filter writes 32 KiB blocks).
// Positions and bytes are therefore exactly those of unbuffered POSIX I/O.
//
// Opening. The filter passes the Windows run-time numbering:
//   flags 0x000 (read only)            -> O_RDONLY | O_CLOEXEC. The permission
//       is ignored, as Windows' _open ignores pmode without _O_CREAT; the
//       filter passes 0x100.
//   flags 0x102 (create, read-write)   -> O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
//       mode 0666 before the umask. The permission must hold write permission
//       0x080 and nothing beyond read 0x100 and write 0x080 (the filter
//       passes 0x080; 0x180 means the same on Windows).
//   anything else                      -> -1 (errno EINVAL): this kernel does not
//       guess at other modes. A null file name also fails with -1. openParam is
//       not used.
//
// Counts. A byte count above INT32_MAX is clamped to INT32_MAX, so the result
// always fits the signed 32-bit count. Reads and writes retry on EINTR and
// loop over partial transfers: a short read means end of file or an error that
// struck after some bytes were delivered (that error shows on the next call);
// krnFileRead returns 0 at end of file and -1 on an error before any byte.
//
// Threads. There is no global mutable state: calls on different handles may
// run concurrently; one handle must not be used by two threads at once.

#define QX_KERNEL_BUILD 1

#include <qx/kernel.h>

#include "qxkrnx_common.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

namespace {

using FileOffset = off_t;
using IoResult = ssize_t;
constexpr int kOpenRead = O_RDONLY | O_CLOEXEC;
constexpr int kOpenCreate = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;
inline int sysOpen(const char* name, int flags, mode_t mode) {
    return ::open(name, flags, mode);
}
inline IoResult sysRead(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
inline IoResult sysWrite(int fd, const void* buffer, size_t count) {
    return ::write(fd, buffer, count);
}
inline FileOffset sysSeek(int fd, FileOffset offset, int whence) {
    return ::lseek(fd, offset, whence);
}
inline int sysClose(int fd) {
    return ::close(fd);
}
static_assert(sizeof(off_t) == 8, "the kernel needs 64-bit file offsets");

constexpr uint64_t kFileMagic = 0x51584B524E46494CULL;  // "QXKRNFIL"
constexpr size_t kReadBufferSize = 64 * 1024;

// Windows run-time numbering (qx/kernel.h).
constexpr int32_t kFlagsReadOnly = krnOpenReadOnly;
constexpr int32_t kFlagsCreateReadWrite = krnOpenCreateReadWrite;
constexpr int32_t kPermissionRead = krnPermissionRead;
constexpr int32_t kPermissionWrite = krnPermissionWrite;

struct KrnFile {
    uint64_t magic;
    int fd;
    bool writable;
    int64_t fdPos;    // the descriptor's offset, as far as this record moved it
    uint8_t* buffer;  // read-ahead buffer, kReadBufferSize bytes, or null
    size_t begin;     // next unread byte of the window
    size_t end;       // end of the window; the byte at `end` would be at fdPos
};

KrnFile* fileFromHandle(int64_t handle) {
    return qxkrnx::recordFromHandle<KrnFile>(handle, kFileMagic);
}

int64_t logicalPosition(const KrnFile& file) {
    return file.fdPos - static_cast<int64_t>(file.end - file.begin);
}

void discardWindow(KrnFile& file) {
    file.begin = 0;
    file.end = 0;
}

// One read(2), retried on EINTR. Moves fdPos by what it delivered.
IoResult readOnce(KrnFile& file, void* buffer, size_t count) {
    IoResult got;
    do {
        got = sysRead(file.fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got > 0) file.fdPos += got;
    return got;
}

// Makes the descriptor's offset the logical position and empties the window.
bool reconcile(KrnFile& file) {
    if (file.begin != file.end) {
        const int64_t position = logicalPosition(file);
        if (sysSeek(file.fd, static_cast<FileOffset>(position), SEEK_SET) < 0) return false;
        file.fdPos = position;
    }
    discardWindow(file);
    return true;
}

}  // namespace

extern "C" {

QX_KERNEL_API int64_t krnFileOpen(const char* fileName, int32_t flags, int32_t permission,
                                  uint64_t openParam) {
    (void)openParam;
    if (fileName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int posixFlags;
    bool writable;
    if (flags == kFlagsReadOnly) {
        posixFlags = kOpenRead;
        writable = false;
    } else if (flags == kFlagsCreateReadWrite && (permission & kPermissionWrite) != 0 &&
               (permission & ~(kPermissionRead | kPermissionWrite)) == 0) {
        posixFlags = kOpenCreate;
        writable = true;
    } else {
        errno = EINVAL;
        return -1;
    }

    auto* file = static_cast<KrnFile*>(std::malloc(sizeof(KrnFile)));
    if (file == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int fd;
    do {
        fd = sysOpen(fileName, posixFlags, kCreateMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int saved = errno;
        std::free(file);
        errno = saved;
        return -1;
    }
    file->magic = kFileMagic;
    file->fd = fd;
    file->writable = writable;
    file->fdPos = 0;
    file->buffer = nullptr;
    file->begin = 0;
    file->end = 0;
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(file));
}

QX_KERNEL_API int32_t krnFileClose(int64_t handle) {
    KrnFile* file = fileFromHandle(handle);
    if (file == nullptr) return -1;
    file->magic = 0;
    // No retry on EINTR: on Linux the descriptor is released either way.
    const int closed = sysClose(file->fd);
    const int saved = errno;
    std::free(file->buffer);
    std::free(file);
    errno = saved;
    return closed == 0 ? 0 : -1;
}

QX_KERNEL_API int32_t krnFileRead(int64_t handle, void* buffer, uint32_t count) {
    KrnFile* file = fileFromHandle(handle);
    if (file == nullptr) return -1;
    if (int32_t early = 0; !qxkrnx::startTransfer(buffer, count, &early)) return early;

    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const size_t wanted = count - done;
        if (file->begin < file->end) {
            const size_t available = file->end - file->begin;
            const size_t n = available < wanted ? available : wanted;
            std::memcpy(out + done, file->buffer + file->begin, n);
            file->begin += n;
            done += n;
            continue;
        }
        // The window is used up: forget it, since the descriptor moves on now.
        discardWindow(*file);
        if (file->buffer == nullptr && wanted < kReadBufferSize) {
            file->buffer = static_cast<uint8_t*>(std::malloc(kReadBufferSize));
        }
        IoResult got;
        if (wanted >= kReadBufferSize || file->buffer == nullptr) {
            got = readOnce(*file, out + done, wanted);  // straight into the caller's memory
            if (got > 0) done += static_cast<size_t>(got);
        } else {
            got = readOnce(*file, file->buffer, kReadBufferSize);
            if (got > 0) file->end = static_cast<size_t>(got);
        }
        if (got == 0) break;  // end of file
        if (got < 0) {
            if (done == 0) return -1;
            break;  // deliver what was read; the error shows on the next call
        }
    }
    return static_cast<int32_t>(done);
}

QX_KERNEL_API int32_t krnFileWrite(int64_t handle, const void* buffer, uint32_t count) {
    KrnFile* file = fileFromHandle(handle);
    if (file == nullptr) return -1;
    if (!file->writable) {
        errno = EBADF;
        return -1;
    }
    if (int32_t early = 0; !qxkrnx::startTransfer(buffer, count, &early)) return early;
    if (!reconcile(*file)) return -1;

    const auto* in = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const IoResult put = sysWrite(file->fd, in + done, count - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return -1;
            break;
        }
        if (put == 0) break;  // no progress: report the short count
        done += static_cast<size_t>(put);
        file->fdPos += put;
    }
    return static_cast<int32_t>(done);
}

QX_KERNEL_API int64_t krnFileSeek(int64_t handle, int64_t offset, int32_t origin) {
    KrnFile* file = fileFromHandle(handle);
    if (file == nullptr) return -1;

    if (origin == 2) {
        const FileOffset position = sysSeek(file->fd, static_cast<FileOffset>(offset), SEEK_END);
        if (position < 0) return -1;  // the descriptor did not move: the window stays valid
        file->fdPos = position;
        discardWindow(*file);
        return position;
    }

    int64_t target;
    if (origin == 0) {
        target = offset;
    } else if (origin == 1) {
        if (__builtin_add_overflow(logicalPosition(*file), offset, &target)) {
            errno = EOVERFLOW;
            return -1;
        }
    } else {
        errno = EINVAL;
        return -1;
    }
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }

    // Inside the buffered window (or at its end): move within it, no system call.
    const int64_t windowStart = file->fdPos - static_cast<int64_t>(file->end);
    if (file->end != 0 && target >= windowStart && target <= file->fdPos) {
        file->begin = static_cast<size_t>(target - windowStart);
        return target;
    }
    const FileOffset position = sysSeek(file->fd, static_cast<FileOffset>(target), SEEK_SET);
    if (position < 0) return -1;
    file->fdPos = position;
    discardWindow(*file);
    return position;
}

}  // extern "C"
