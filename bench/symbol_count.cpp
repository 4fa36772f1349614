// SPDX-License-Identifier: Apache-2.0
#include "symbol_count.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "kvb.h"

namespace {

// Counts symbols by running a complete save of the page through fltSave. The filter gets its
// buffers from prepare and its rows from giveRow, while kvbTraceSymbol adds one to this counter
// per call. The counter is shared by the whole process, so two counts must not run at the same
// time.
uint64_t tracedSymbols = 0;

struct CountJob {
    const bench::Page* page;
    std::vector<uint8_t> rowBuffer;
    uint8_t colourBlock[16] = {};
};

// Both buffers belong to the job, so finish has nothing to release.
int32_t prepare(FilterBitmap*, uint64_t*, uint32_t, uint32_t*, uint8_t** rowBuffer, uint32_t,
                uint64_t userData, uint64_t, uint8_t** colourBlock) {
    auto* job = reinterpret_cast<CountJob*>(userData);
    *rowBuffer = job->rowBuffer.data();
    *colourBlock = job->colourBlock;
    return kvbOk;
}

int32_t giveRow(FilterBitmap*, uint64_t, uint8_t* rowBuffer, uint32_t rowIndex, uint32_t, uint32_t,
                uint64_t userData, uint64_t, uint8_t*) {
    const auto* job = reinterpret_cast<const CountJob*>(userData);
    const auto row = job->page->row(rowIndex);
    std::memcpy(rowBuffer, row.data(), row.size());
    return kvbOk;
}

int32_t finish(FilterBitmap*, uint64_t*, uint32_t*, uint8_t**, uint8_t**) {
    return kvbOk;
}

}  // namespace

// Defined outside the unnamed namespace so that the filter unit can link to it.
void kvbTraceSymbol(const KvbCoder*, const KvbModel*, int32_t) {
    ++tracedSymbols;
}

namespace bench {

uint64_t countKvbSymbols(const Page& page, const std::string& scratchFile) {
    CountJob job{&page, std::vector<uint8_t>(page.bytesPerRow() + 8)};
    FilterBitmap bitmap{};
    bitmap.width = page.width;
    bitmap.height = page.height;
    bitmap.rowOrder = 1;
    SaveRequest request{};
    request.fileName = scratchFile.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = 1;
    // The job lives on this stack frame, so its address is valid only until fltSave returns.
    request.userData = reinterpret_cast<uint64_t>(&job);
    request.prepareCallback = prepare;
    request.rowCallback = giveRow;
    request.finishCallback = finish;
    // Cleared for each page, or the total would include earlier saves.
    tracedSymbols = 0;
    if (fltSave(&request, nullptr, nullptr, 0) != kvbOk) {
        throw std::runtime_error(scratchFile + ": counting the symbols failed");
    }
    return tracedSymbols;
}

}  // namespace bench
