// SPDX-License-Identifier: Apache-2.0
// A counting krnFileRead in front of the kernel's, for hosts that measure how
// many bytes the module reads (kvb verify).
//
// The module resolves its krn* references when it is loaded, against the
// process: the executable's own exported definitions come first, then the
// kernel library it links. An executable that links these objects (and
// exports krnFileRead, which the CMake target arranges) therefore puts this
// function between the module and libQxkrnx.so. It forwards every call to the
// next definition in lookup order, the kernel's, and adds what the read
// delivered to the ReadMeter of the calling thread, if one is alive. The module
// makes every read on its caller's thread, so parallel loads count apart.
#include "meter_hook.h"

#include <kvb/host.h>
#include <qx/kernel.h>

#include <cerrno>

#include <dlfcn.h>

namespace {

using ReadFunction = int32_t (*)(int64_t, void*, uint32_t);

ReadFunction kernelRead() {
    static const auto next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "krnFileRead"));
    return next;
}

}  // namespace

extern "C" QX_KERNEL_API int32_t krnFileRead(int64_t file, void* buffer, uint32_t count) {
    const ReadFunction next = kernelRead();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    kvb::host::ReadMeter* const meter = kvb::host::ReadMeter::current();
    const int32_t got = next(file, buffer, meter ? meter->allowed(count) : count);
    if (got > 0 && meter) meter->add(static_cast<uint64_t>(got));
    return got;
}

namespace {

[[maybe_unused]] const bool registered =
    (kvb::host::detail::registerMeteredRead(reinterpret_cast<void*>(&krnFileRead)), true);

}  // namespace
