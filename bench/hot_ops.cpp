// SPDX-License-Identifier: Apache-2.0
// kvb_hot_ops: Google Benchmark of the coder's inner loops, for work on them.
//
//   kvb_hot_ops [--page=PATH.pbm[.gz]] [benchmark flags]
//
// Symbol coding runs over a symbol sequence shaped like a scanned page's (mode
// symbols in their contexts, vertical 0 the most frequent, run lengths after
// each horizontal mode); row coding runs over the page's rows
// (a generated page of strokes when none is given). The kernel is an
// in-memory one, so only the coder is measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvb.h"
#include "page.h"

namespace {

using bench::Page;

// Holds the one page the row benchmarks share. main assigns it before any benchmark runs, and the
// reference stays valid for the whole program because the page is a static.
Page& thePage() {
    static Page page;
    return page;
}

// The fixed seed makes the same page on every run, so timings can be compared. Gaps are 4 to 63
// pixels wide and strokes 1 to 6.
Page generatedPage() {
    Page page;
    page.name = "strokes";
    page.width = 1728;
    page.height = 2376;
    page.bits.assign(page.bytesPerRow() * page.height, 0);
    std::mt19937 rng(7);
    for (uint32_t y = 0; y < page.height; ++y) {
        uint8_t* row = page.bits.data() + page.bytesPerRow() * y;
        // The gap may carry x past the width. From x = 1700 a gap of 40 gives 1740, the ink loop's
        // own check then writes nothing and the row ends.
        for (uint32_t x = 0; x < page.width;) {
            const uint32_t gap = 4 + rng() % 60;
            const uint32_t ink = 1 + rng() % 6;
            x += gap;
            // The leftmost pixel is a byte's top bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
            for (uint32_t k = 0; k < ink && x < page.width; ++k, ++x) row[x / 8] |= 0x80 >> (x % 8);
        }
        // About three rows in four are replaced by the row above, so the page has the vertical
        // likeness that row coding works with. Row 0 has none above and keeps its strokes.
        if (y > 0 && rng() % 4 != 0) std::memcpy(row, row - page.bytesPerRow(), page.bytesPerRow());
    }
    return page;
}

struct ModelSymbol {
    int32_t model;  // 0..80 mode contexts, 81 zero runs, 82 one runs
    int32_t symbol;
};

// Draws modes by weight: 4 comes up 60 times in 108, 0 only 8 times. The result can be a little
// longer than count, because a mode 0 drawn last still gets its runs.
std::vector<ModelSymbol> pageLikeSymbols(size_t count) {
    std::mt19937 rng(11);
    std::discrete_distribution<int32_t> mode({8, 3, 3, 12, 60, 12, 3, 3, 4});
    std::geometric_distribution<int32_t> zeroRun(0.02);
    std::geometric_distribution<int32_t> oneRun(0.15);
    std::vector<ModelSymbol> out;
    int32_t prev = 4;
    int32_t prev2 = 4;
    // Splits a length into symbols of one model and ends with a symbol of 0 to 63, even when that
    // is 0. A length of 2700 gives 103 (2560 taken off, 140 left), 65 (128 taken off) and 12.
    // Below 2624, length / 64 is at most 40, so the second step never goes above 103.
    auto run = [&](int32_t model, int32_t length) {
        while (length >= 2624) {
            out.push_back({model, 103});
            length -= 2560;
        }
        if (length >= 64) {
            out.push_back({model, 63 + length / 64});
            length %= 64;
        }
        out.push_back({model, length});
    };
    while (out.size() < count) {
        const int32_t m = mode(rng);
        // The last two modes pick the context. Both stay within 0 to 8, so the index stays within
        // 0 to 80; the first symbol has 4 * 9 + 4 = 40.
        out.push_back({prev2 * 9 + prev, m});
        prev2 = prev;
        prev = m;
        if (m == 0) {
            run(81, zeroRun(rng));
            run(82, oneRun(rng));
        }
    }
    return out;
}

// Built once and then shared, so encoder and decoder walk the very same sequence.
const std::vector<ModelSymbol>& symbols() {
    static const std::vector<ModelSymbol> s = pageLikeSymbols(200000);
    return s;
}

// Any index other than 81 and 82 goes straight into modeModels, so it must be 0 to 80.
KvbModel* modelOf(KvbCoder* coder, int32_t index) {
    if (index == 81) return &coder->zeroRunModel;
    if (index == 82) return &coder->oneRunModel;
    return &coder->modeModels[index];
}

int64_t openWrite(const char* name) {
    return krnFileOpen(name, krnOpenCreateReadWrite, krnPermissionWrite, 0);
}

int64_t openRead(const char* name) {
    return krnFileOpen(name, krnOpenReadOnly, krnPermissionRead, 0);
}

// Codes the whole sequence into a new file. No row is coded here, so the width given to the coder
// is just 1.
void encodeSymbols(const char* name) {
    const int64_t file = openWrite(name);
    KvbCoder* coder = nullptr;
    kvbCoderCreate(&coder, file, 1, 0x8000);
    // The encoder's starting bit is set by hand before the first symbol; decoding calls
    // kvbDecoderStart instead.
    coder->bitMask = 0x80;
    for (const ModelSymbol& s : symbols())
        kvbEncodeSymbol(coder, modelOf(coder, s.model), s.symbol);
    kvbEncoderFinish(coder);
    kvbCoderDestroy(coder);
    krnFileClose(file);
}

// Items are symbols, so the reported rate is symbols per second. Opening the file and creating the
// coder are part of each timed pass.
void BM_EncodeSymbols(benchmark::State& state) {
    for (auto _ : state) encodeSymbols("symbols.bin");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * symbols().size()));
}
BENCHMARK(BM_EncodeSymbols)->Unit(benchmark::kMicrosecond);

// The file is written once, outside the timed loop; each pass reads it from the start with a new
// coder.
void BM_DecodeSymbols(benchmark::State& state) {
    encodeSymbols("symbols.bin");
    int64_t sum = 0;
    for (auto _ : state) {
        const int64_t file = openRead("symbols.bin");
        KvbCoder* coder = nullptr;
        kvbCoderCreate(&coder, file, 1, 0x8000);
        kvbDecoderStart(coder);
        // The model comes from the known sequence, not from what was decoded, which leaves out the
        // row logic. The order must match the encoder's symbol for symbol.
        for (const ModelSymbol& s : symbols()) {
            int32_t symbol = 0;
            kvbDecodeSymbol(coder, modelOf(coder, s.model), &symbol);
            sum += symbol;
        }
        kvbCoderDestroy(coder);
        krnFileClose(file);
    }
    // Uses the sum, so the compiler can't drop the decoded values as dead.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * symbols().size()));
}
BENCHMARK(BM_DecodeSymbols)->Unit(benchmark::kMicrosecond);

void encodePage(const Page& page, const char* name) {
    const int64_t file = openWrite(name);
    KvbCoder* coder = nullptr;
    kvbCoderCreate(&coder, file, static_cast<int32_t>(page.width), 0x8000);
    // An all-white row stands above the first one. The coder only borrows this buffer, so it has
    // to live until the coder is destroyed.
    std::vector<uint8_t> refRow(page.bytesPerRow() + 1, 0);
    coder->refRow = refRow.data();
    coder->bitMask = 0x80;
    for (uint32_t y = 0; y < page.height; ++y) kvbEncodeRow(coder, page.row(y).data());
    kvbEncoderFinish(coder);
    kvbCoderDestroy(coder);
    krnFileClose(file);
}

void BM_EncodeRows(benchmark::State& state) {
    const Page& page = thePage();
    for (auto _ : state) encodePage(page, "page.kvb");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * page.height));
    state.SetLabel(page.name + ", items are rows");
}
BENCHMARK(BM_EncodeRows)->Unit(benchmark::kMicrosecond);

// The change lists and the run row are allocated once, outside the timing, and lent to each pass's
// new coder.
void BM_DecodeRows(benchmark::State& state) {
    const Page& page = thePage();
    encodePage(page, "page.kvb");
    const uint32_t lists = kvbChangeListCapacity(page.width);
    std::vector<int32_t> refChanges(lists), curChanges(lists);
    std::vector<uint8_t> runRowBlock((page.width + 4) * 2);
    RunRow* runRow = reinterpret_cast<RunRow*>(runRowBlock.data());
    for (auto _ : state) {
        const int64_t file = openRead("page.kvb");
        KvbCoder* coder = nullptr;
        kvbCoderCreate(&coder, file, static_cast<int32_t>(page.width), 0x8000);
        coder->refChanges = refChanges.data();
        coder->curChanges = curChanges.data();
        coder->changeCapacity = lists;
        // The lists still hold what the last pass left, so the reference is reset to a row without
        // changes: the head, then three tails. This comes before the first row is decoded.
        coder->refChanges[0] = kvbChangeHead;
        coder->refChanges[1] = coder->refChanges[2] = coder->refChanges[3] = kvbChangeTail;
        kvbDecoderStart(coder);
        // Set up once per pass, after the decoder has started, then handed from row to row.
        KvbModeLinks links;
        kvbStartModeLinks(coder, &links);
        for (uint32_t y = 0; y < page.height; ++y) kvbDecodeRowLinked(coder, runRow, &links);
        kvbCoderDestroy(coder);
        krnFileClose(file);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * page.height));
    state.SetLabel(page.name + ", items are rows");
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    std::string pagePath;
    for (int i = 0; i < argc; ++i) {
        // Our own flag is kept out of rest, since the library would report it as unrecognized and
        // main would return 2. Index 0, the program name, is passed on as the library expects.
        if (std::strncmp(argv[i], "--page=", 7) == 0) {
            pagePath = argv[i] + 7;
        } else {
            rest.push_back(argv[i]);
        }
    }
    try {
        // The page is read or generated here, so this cost is in no measurement and a bad path
        // ends with a message.
        thePage() = pagePath.empty() ? generatedPage() : bench::readPbm(pagePath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvb_hot_ops: %s\n", e.what());
        return 1;
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
