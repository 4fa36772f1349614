// SPDX-License-Identifier: Apache-2.0
// The established bi-level codecs that KVB is measured against, in memory:
// CCITT Group 4 through libtiff (one strip) and sequential JBIG1 through
// JBIG-KIT. Each encode returns the coded bytes; each decode fills packed
// rows in the page's layout. Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "page.h"

namespace bench {

struct G4Coded {
    std::vector<uint8_t> tiff;  // the whole in-memory TIFF file
    uint64_t dataBytes = 0;     // its Group 4 strip alone
};

G4Coded g4Encode(const Page& page);
void g4Decode(const G4Coded& coded, const Page& page, std::vector<uint8_t>& bits);

std::vector<uint8_t> jbigEncode(const Page& page);
void jbigDecode(std::span<const uint8_t> coded, const Page& page, std::vector<uint8_t>& bits);

}  // namespace bench
