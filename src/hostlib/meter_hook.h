// SPDX-License-Identifier: Apache-2.0
// Between the library and its read-meter objects: the counting krnFileRead
// registers itself here, so that ReadMeter::available() can tell whether it is
// the definition that the module binds to.
#pragma once

namespace kvb::host::detail {

void registerMeteredRead(void* function);

}  // namespace kvb::host::detail
