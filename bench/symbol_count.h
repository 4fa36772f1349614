// SPDX-License-Identifier: Apache-2.0
// The number of symbols that the KVB coder codes for a page, counted through
// the filter unit's trace seam (a statically linked, traced copy of the unit).
#pragma once

#include <cstdint>
#include <string>

#include "page.h"

namespace bench {

uint64_t countKvbSymbols(const Page& page, const std::string& scratchFile);

}  // namespace bench
