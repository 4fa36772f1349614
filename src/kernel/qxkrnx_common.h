// SPDX-License-Identifier: Apache-2.0
// What the POSIX and the Windows kernel share inside their file services (the
// services that need no platform are qxkrnx_common.cpp's).
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>

namespace qxkrnx {

// The most bytes one read or write moves: its count must fit the signed result.
inline constexpr uint32_t kMaxCount = INT32_MAX;

// The checks of a read or a write before any transfer: clamps count to
// kMaxCount; false, with the result to return in *early, when there is
// nothing to move (0) or no buffer to move it through (-1, errno EFAULT).
inline bool startTransfer(const void* buffer, uint32_t& count, int32_t* early) {
    if (count > kMaxCount) count = kMaxCount;
    if (count == 0) {
        *early = 0;
        return false;
    }
    if (buffer == nullptr) {
        errno = EFAULT;
        *early = -1;
        return false;
    }
    return true;
}

// The open record behind a handle, or null (errno EBADF) for a value that no
// open returned or whose file was closed: the record's magic must match.
template <typename Record>
Record* recordFromHandle(int64_t handle, uint64_t magic) {
    if (handle == 0 || handle == -1) {
        errno = EBADF;
        return nullptr;
    }
    auto* record = reinterpret_cast<Record*>(static_cast<uintptr_t>(handle));
    if (record->magic != magic) {
        errno = EBADF;
        return nullptr;
    }
    return record;
}

}  // namespace qxkrnx
