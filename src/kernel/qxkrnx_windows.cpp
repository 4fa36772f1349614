// SPDX-License-Identifier: Apache-2.0
// The file services of the project's stand-in kernel library on Windows
// (Qxkrnx.dll): files through the C run-time's _wopen/_read/_write/_lseeki64/
// _close. Memory, the palette and the module-load answer are
// qxkrnx_common.cpp's, shared with the POSIX kernel (qxkrnx_posix.cpp).
// windows/qxkrnx.def exports the services by ordinal only.
//
// Handles are the run-time's file descriptors widened to 64 bits, so -1, the
// failure value, is never a valid handle.
//
// Opening. The filter passes the run-time's own numbering (qx/kernel.h; the
// static_asserts below hold it to the run-time's headers):
//   flags 0x000 (read only)           -> _O_RDONLY; the permission is ignored,
//       as _wopen ignores it without _O_CREAT.
//   flags 0x102 (create, read-write)  -> _O_CREAT | _O_RDWR | _O_TRUNC: a save
//       over a larger file leaves no stale bytes behind its stream. The
//       permission must hold write permission 0x080 and nothing beyond read
//       0x100 and write 0x080; a Windows file is always readable.
//   anything else                     -> -1 (EINVAL), as on Linux.
// Every open adds _O_BINARY, since text mode would alter the bytes, and
// _O_NOINHERIT. The name is UTF-8 and is converted to UTF-16 for _wopen; a
// name that is not valid UTF-8 fails with -1 (EILSEQ).
//
// Counts. A byte count above INT32_MAX is clamped to INT32_MAX. Reads and
// writes loop over partial transfers: a short read means end of file or an
// error after some bytes were delivered; krnFileRead returns 0 at end of file
// and -1 on an error before any byte.
//
// Threads. There is no global mutable state; one handle must not be used by
// two threads at once.

#define QX_KERNEL_BUILD 1

#include <qx/kernel.h>

#include "qxkrnx_common.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

static_assert(krnOpenReadOnly == _O_RDONLY, "the filter's read mode is the run-time's");
static_assert(krnOpenCreateReadWrite == (_O_CREAT | _O_RDWR),
              "the filter's create mode is the run-time's");
static_assert(krnPermissionRead == _S_IREAD && krnPermissionWrite == _S_IWRITE,
              "the filter's permissions are the run-time's");
static_assert(krnSeekFromStart == SEEK_SET && krnSeekFromCurrent == SEEK_CUR,
              "the filter's seek origins are the run-time's");

constexpr int kEveryOpen = _O_BINARY | _O_NOINHERIT;

bool isKnownOpenMode(int32_t flags, int32_t permission) {
    if (flags == krnOpenReadOnly) return true;
    return flags == krnOpenCreateReadWrite && (permission & krnPermissionWrite) != 0 &&
           (permission & ~(krnPermissionRead | krnPermissionWrite)) == 0;
}

int runtimeFlags(int32_t flags) {
    const bool creates = (flags & _O_CREAT) != 0;
    return flags | kEveryOpen | (creates ? _O_TRUNC : 0);
}

// UTF-8 to UTF-16; false (errno set) for a name that is not valid UTF-8.
bool wideFromUtf8(const char* name, std::wstring& wide) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (units <= 0) {
        errno = EILSEQ;
        return false;
    }
    try {
        wide.assign(static_cast<size_t>(units), L'\0');
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide.data(), units);
    wide.resize(static_cast<size_t>(units - 1));  // drop the converted terminator
    return true;
}

// The descriptor of a handle, or -1 (EBADF) for a value no open returned.
int descriptorOf(int64_t handle) {
    if (handle < 0 || handle > INT_MAX) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(handle);
}

}  // namespace

extern "C" {

QX_KERNEL_API int64_t krnFileOpen(const char* fileName, int32_t flags, int32_t permission,
                                  uint64_t openParam) {
    (void)openParam;
    if (fileName == nullptr || !isKnownOpenMode(flags, permission)) {
        errno = EINVAL;
        return -1;
    }
    std::wstring wideName;
    if (!wideFromUtf8(fileName, wideName)) return -1;
    const int permissionMode = (flags & _O_CREAT) != 0 ? permission : 0;
    return _wopen(wideName.c_str(), runtimeFlags(flags), permissionMode);
}

QX_KERNEL_API int32_t krnFileClose(int64_t handle) {
    const int fd = descriptorOf(handle);
    if (fd < 0) return -1;
    return _close(fd) == 0 ? 0 : -1;
}

QX_KERNEL_API int32_t krnFileRead(int64_t handle, void* buffer, uint32_t count) {
    const int fd = descriptorOf(handle);
    if (fd < 0) return -1;
    if (int32_t early = 0; !qxkrnx::startTransfer(buffer, count, &early)) return early;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const int got = _read(fd, out + done, count - done);
        if (got == 0) break;  // end of file
        if (got < 0) {
            if (done == 0) return -1;
            break;  // deliver what was read; the error shows on the next call
        }
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

QX_KERNEL_API int32_t krnFileWrite(int64_t handle, const void* buffer, uint32_t count) {
    const int fd = descriptorOf(handle);
    if (fd < 0) return -1;
    if (int32_t early = 0; !qxkrnx::startTransfer(buffer, count, &early)) return early;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const int put = _write(fd, in + done, count - done);
        if (put < 0) {
            if (done == 0) return -1;
            break;
        }
        if (put == 0) break;  // no progress: report the short count
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(done);
}

QX_KERNEL_API int64_t krnFileSeek(int64_t handle, int64_t offset, int32_t origin) {
    const int fd = descriptorOf(handle);
    if (fd < 0) return -1;
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    return _lseeki64(fd, offset, origin);
}

}  // extern "C"
