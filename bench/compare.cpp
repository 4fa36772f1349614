// SPDX-License-Identifier: Apache-2.0
// kvb_bench: KVB against Group 4 (libtiff) and JBIG1 (JBIG-KIT), side by side.
//
//   kvb_bench [--runs N] [--module PATH] [--dir DIR] PAGE|FOLDER...
//       For every PBM page: KVB save and load of a packed image through the
//       host library, which drives the module's entries (files in DIR,
//       /dev/shm by default; a load includes the host's fill of packed pixels
//       from the run-length rows straight into an image kept from load to
//       load, as the other decoders keep theirs), Group 4 encode and decode
//       of one strip in memory, and sequential JBIG1 encode and decode in
//       memory. The six operations run interleaved, page after page, N times
//       (default 9) after one warm-up run that also checks every decoder's
//       pixels; the medians are printed as a table and as "result ..."
//       lines. The "total" row adds up the pages found in the FOLDERs; a
//       PAGE named on its own is reported on its own row after it (the total
//       covers every page when no folder is given).
//   kvb_bench --callgrind [--module PATH] [--dir DIR] PAGE|FOLDER...
//       Under valgrind --tool=callgrind --instr-atstart=no: one KVB save and
//       one load per page, each dumped on its own ("kvb-save PAGE",
//       "kvb-load PAGE"), and a "symbols ..." line per page with the number
//       of coded symbols and whether the page counts in the total;
//       scripts/bench turns them into instructions per symbol.
//   kvb_bench --memory [--module PATH] [--dir DIR]
//       Saves and loads a 20000 x 30000 page row by row, without a bitmap, and
//       prints the process's peak memory before and after.
//   kvb_bench --against OTHER.so [--runs N] [--module PATH] [--dir DIR] PAGE|FOLDER...
//       KVB save and load through the module and through OTHER (another build
//       of it), interleaved as in the table, medians of N runs (default 15):
//       the per-page and total milliseconds of both and their ratios, for
//       measuring a change to the codec. Both must write the same bytes.
#include <sys/resource.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kvb/host.h>

#include "page.h"
#include "reference_codecs.h"
#include "symbol_count.h"

namespace {

using bench::Page;

struct Options {
    int runs = 9;
    std::string module;
    std::string dir = "/dev/shm";
    bool callgrind = false;
    bool memory = false;
    std::string against;
    std::vector<std::string> inputs;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "kvb_bench: %s\n"
                 "usage: kvb_bench [--runs N] [--module PATH] [--dir DIR] PAGE|FOLDER...\n"
                 "       kvb_bench --callgrind [--module PATH] [--dir DIR] PAGE|FOLDER...\n"
                 "       kvb_bench --memory [--module PATH] [--dir DIR]\n"
                 "       kvb_bench --against OTHER.so [--runs N] [--module PATH] [--dir DIR] "
                 "PAGE|FOLDER...\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    bool explicitRuns = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--runs") {
            explicitRuns = true;
            o.runs = std::atoi(value().c_str());
            if (o.runs < 1) usage("--runs needs a count of 1 or more");
        } else if (a == "--module") {
            o.module = value();
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--callgrind") {
            o.callgrind = true;
        } else if (a == "--memory") {
            o.memory = true;
        } else if (a == "--against") {
            o.against = value();
        } else if (a.starts_with("--")) {
            usage(("unknown option " + a).c_str());
        } else {
            o.inputs.push_back(a);
        }
    }
    if (o.module.empty()) o.module = kvb::host::Module::defaultPath().string();
    if (!o.against.empty() && !explicitRuns) o.runs = 15;
    if (!o.memory && o.inputs.empty()) usage("no page given");
    return o;
}

bool isPageFile(const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    return name.ends_with(".pbm") || name.ends_with(".pbm.gz");
}

// The pages of the inputs; inTotal[i] says whether page i came from a folder.
std::vector<Page> readPages(const std::vector<std::string>& inputs,
                            std::vector<bool>* inTotal = nullptr) {
    std::vector<std::pair<std::string, bool>> files;
    for (const std::string& input : inputs) {
        if (std::filesystem::is_directory(input)) {
            std::vector<std::string> found;
            for (const auto& e : std::filesystem::directory_iterator(input)) {
                if (e.is_regular_file() && isPageFile(e.path())) found.push_back(e.path().string());
            }
            std::sort(found.begin(), found.end());
            for (const std::string& f : found) files.emplace_back(f, true);
        } else {
            files.emplace_back(input, false);
        }
    }
    if (files.empty()) throw std::runtime_error("no PBM page found in the given folders");
    const bool anyFolder =
        std::any_of(files.begin(), files.end(), [](const auto& f) { return f.second; });
    std::vector<Page> pages;
    for (const auto& [f, fromFolder] : files) {
        pages.push_back(bench::readPbm(f));
        if (inTotal) inTotal->push_back(fromFolder || !anyFolder);
    }
    return pages;
}

std::string scratchFile(const Options& o, const std::string& what) {
    return o.dir + "/kvb-bench-" + std::to_string(getpid()) + "-" + what + ".kvb";
}

// ---- The six operations of one page -------------------------------------------

enum Op { KvbSave, KvbLoad, G4Encode, G4Decode, JbigEncode, JbigDecode, OpCount };

using kvb::host::Module;
using kvb::host::PackedImage;

PackedImage packedImage(const Page& page) {
    PackedImage image;
    image.header.width = page.width;
    image.header.height = page.height;
    image.header.xResolution = 200;
    image.header.yResolution = 200;
    image.bits = page.bits;
    return image;
}

uint64_t fileSize(const std::string& file) {
    return std::filesystem::file_size(file);
}

struct PageWork {
    const Page* page;
    PackedImage image;
    std::string file;
    uint64_t kvbBytes = 0;
    bench::G4Coded g4;
    std::vector<uint8_t> jbig;
    PackedImage loaded;            // KVB loads into it, as the other decoders into decoded:
    std::vector<uint8_t> decoded;  // the buffer stays, nothing is cleared before a load
    std::vector<double> ms[OpCount];
};

void runOp(const Module& kvb, PageWork& w, Op op) {
    switch (op) {
        case KvbSave: kvb.save(w.file, w.image); break;
        case KvbLoad: kvb.loadImage(w.file, w.loaded); break;
        case G4Encode: w.g4 = bench::g4Encode(*w.page); break;
        case G4Decode: bench::g4Decode(w.g4, *w.page, w.decoded); break;
        case JbigEncode: w.jbig = bench::jbigEncode(*w.page); break;
        case JbigDecode: bench::jbigDecode(w.jbig, *w.page, w.decoded); break;
        case OpCount: break;
    }
}

void checkDecoded(const PageWork& w, const std::vector<uint8_t>& decoded, const char* codec) {
    if (!bench::samePixels(*w.page, decoded)) {
        throw std::runtime_error(w.page->name + ": " + codec +
                                 " decoded other pixels than the page's");
    }
}

double timeOp(const Module& kvb, PageWork& w, Op op) {
    const auto start = std::chrono::steady_clock::now();
    runOp(kvb, w, op);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return std::to_string(std::thread::hardware_concurrency()) + " x " + model;
}

// ---- The table ------------------------------------------------------------------

struct Row {
    std::string name;
    double megapixels = 0;
    uint64_t bytes[3] = {};  // KVB, G4, JBIG1
    double ms[OpCount] = {};
};

void printResultLines(const Row& r) {
    static const char* codecs[3] = {"kvb", "g4", "jbig1"};
    for (int c = 0; c < 3; ++c) {
        for (int dir = 0; dir < 2; ++dir) {
            const double ms = r.ms[c * 2 + dir];
            std::printf("result page=%s codec=%s op=%s bytes=%llu ms=%.4f mpps=%.2f\n",
                        r.name.c_str(), codecs[c], dir == 0 ? "encode" : "decode",
                        static_cast<unsigned long long>(r.bytes[c]), ms, r.megapixels / (ms / 1e3));
        }
    }
    std::printf(
        "ratio page=%s size_kvb_g4=%.4f size_kvb_jbig1=%.4f encode_kvb_g4=%.4f "
        "decode_kvb_g4=%.4f encode_kvb_jbig1=%.4f decode_kvb_jbig1=%.4f\n",
        r.name.c_str(), double(r.bytes[0]) / r.bytes[1], double(r.bytes[0]) / r.bytes[2],
        r.ms[KvbSave] / r.ms[G4Encode], r.ms[KvbLoad] / r.ms[G4Decode],
        r.ms[KvbSave] / r.ms[JbigEncode], r.ms[KvbLoad] / r.ms[JbigDecode]);
}

void printTable(const std::vector<Row>& rows, const Options& o) {
    std::printf("KVB vs Group 4 (libtiff) vs JBIG1 (JBIG-KIT); median of %d interleaved runs\n",
                o.runs);
    std::printf("machine: %s; KVB files in %s\n\n", machine().c_str(), o.dir.c_str());
    std::printf("%-8s %6s | %8s %8s %8s %6s %6s | %-22s %-8s %6s %6s | %-22s %-8s %6s %6s\n",
                "page", "MP", "KVB B", "G4 B", "JBIG1 B", "K/G4", "K/JB", "encode ms KVB  G4",
                "JBIG1", "K/G4", "K/JB", "decode ms KVB  G4", "JBIG1", "K/G4", "K/JB");
    for (const Row& r : rows) {
        std::printf(
            "%-8s %6.2f | %8llu %8llu %8llu %6.3f %6.3f | %10.3f %10.3f %8.2f %6.3f %6.3f | %10.3f "
            "%10.3f %8.2f %6.3f %6.3f\n",
            r.name.c_str(), r.megapixels, static_cast<unsigned long long>(r.bytes[0]),
            static_cast<unsigned long long>(r.bytes[1]),
            static_cast<unsigned long long>(r.bytes[2]), double(r.bytes[0]) / r.bytes[1],
            double(r.bytes[0]) / r.bytes[2], r.ms[KvbSave], r.ms[G4Encode], r.ms[JbigEncode],
            r.ms[KvbSave] / r.ms[G4Encode], r.ms[KvbSave] / r.ms[JbigEncode], r.ms[KvbLoad],
            r.ms[G4Decode], r.ms[JbigDecode], r.ms[KvbLoad] / r.ms[G4Decode],
            r.ms[KvbLoad] / r.ms[JbigDecode]);
    }
    const auto totalRow =
        std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == "total"; });
    const Row& t = *totalRow;
    std::printf(
        "\nmegapixels per second (total): encode KVB %.1f, G4 %.1f, JBIG1 %.1f; "
        "decode KVB %.1f, G4 %.1f, JBIG1 %.1f\n\n",
        t.megapixels / (t.ms[KvbSave] / 1e3), t.megapixels / (t.ms[G4Encode] / 1e3),
        t.megapixels / (t.ms[JbigEncode] / 1e3), t.megapixels / (t.ms[KvbLoad] / 1e3),
        t.megapixels / (t.ms[G4Decode] / 1e3), t.megapixels / (t.ms[JbigDecode] / 1e3));
    for (const Row& r : rows) printResultLines(r);
}

int compare(const Options& o) {
    std::vector<bool> inTotal;
    const std::vector<Page> pages = readPages(o.inputs, &inTotal);
    const Module kvb(o.module);
    std::vector<PageWork> work(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        work[i].page = &pages[i];
        work[i].image = packedImage(pages[i]);
        work[i].file = scratchFile(o, pages[i].name);
    }
    // Warm-up, and every decoder must give back the page.
    for (PageWork& w : work) {
        for (int op = 0; op < OpCount; ++op) {
            runOp(kvb, w, static_cast<Op>(op));
            if (op == KvbSave) w.kvbBytes = fileSize(w.file);
            if (op == KvbLoad) checkDecoded(w, w.loaded.bits, "KVB");
            if (op == G4Decode) checkDecoded(w, w.decoded, "Group 4");
            if (op == JbigDecode) checkDecoded(w, w.decoded, "JBIG1");
        }
    }
    for (int run = 0; run < o.runs; ++run) {
        for (PageWork& w : work) {
            for (int op = 0; op < OpCount; ++op)
                w.ms[op].push_back(timeOp(kvb, w, static_cast<Op>(op)));
        }
    }
    std::vector<Row> rows;
    std::vector<Row> alone;
    Row total{"total"};
    for (size_t i = 0; i < work.size(); ++i) {
        PageWork& w = work[i];
        Row r{w.page->name, w.page->megapixels(), {w.kvbBytes, w.g4.dataBytes, w.jbig.size()}};
        for (int op = 0; op < OpCount; ++op) r.ms[op] = median(w.ms[op]);
        std::filesystem::remove(w.file);
        if (!inTotal[i]) {
            alone.push_back(r);
            continue;
        }
        total.megapixels += r.megapixels;
        for (int c = 0; c < 3; ++c) total.bytes[c] += r.bytes[c];
        for (int op = 0; op < OpCount; ++op) total.ms[op] += r.ms[op];
        rows.push_back(r);
    }
    rows.push_back(total);
    rows.insert(rows.end(), alone.begin(), alone.end());
    printTable(rows, o);
    return 0;
}

// ---- against another build of the module ------------------------------------------

std::vector<uint8_t> fileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Save and load with both modules, the four operations interleaved page after
// page so that a busy moment of the machine strikes both alike.
int against(const Options& o) {
    std::vector<bool> inTotal;
    const std::vector<Page> pages = readPages(o.inputs, &inTotal);
    const Module modules[2] = {Module(o.module), Module(o.against)};
    struct Work {
        PackedImage image;
        std::string file[2];
        PackedImage loaded;
        std::vector<double> ms[2][2];  // [module][save, load]
    };
    std::vector<Work> work(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        Work& w = work[i];
        w.image = packedImage(pages[i]);
        for (int m = 0; m < 2; ++m) {
            w.file[m] = scratchFile(o, pages[i].name + (m == 0 ? "-a" : "-b"));
            modules[m].save(w.file[m], w.image);
            modules[m].loadImage(w.file[m], w.loaded);
            if (!bench::samePixels(pages[i], w.loaded.bits))
                throw std::runtime_error(pages[i].name + ": decoded other pixels than the page's");
        }
        if (fileBytes(w.file[0]) != fileBytes(w.file[1]))
            throw std::runtime_error(pages[i].name + ": the two modules wrote different bytes");
    }
    auto timed = [](auto&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    for (int run = 0; run < o.runs; ++run) {
        for (Work& w : work) {
            for (int k = 0; k < 2; ++k) {
                // Alternate which module goes first from run to run.
                const int m = (run + k) % 2;
                w.ms[m][0].push_back(timed([&] { modules[m].save(w.file[m], w.image); }));
                w.ms[m][1].push_back(timed([&] { modules[m].loadImage(w.file[m], w.loaded); }));
            }
        }
    }
    std::printf("%s against %s; median of %d interleaved runs\nmachine: %s\n\n", o.module.c_str(),
                o.against.c_str(), o.runs, machine().c_str());
    std::printf("%-10s %10s %10s %8s %10s %10s %8s\n", "page", "save ms", "other", "ratio",
                "load ms", "other", "ratio");
    double total[2][2] = {};
    double alone[2][2] = {};
    auto line = [](const std::string& name, const double(&ms)[2][2]) {
        std::printf("%-10s %10.3f %10.3f %8.4f %10.3f %10.3f %8.4f\n", name.c_str(), ms[0][0],
                    ms[1][0], ms[0][0] / ms[1][0], ms[0][1], ms[1][1], ms[0][1] / ms[1][1]);
    };
    for (size_t i = 0; i < work.size(); ++i) {
        double ms[2][2];
        for (int m = 0; m < 2; ++m) {
            for (int op = 0; op < 2; ++op) {
                ms[m][op] = median(work[i].ms[m][op]);
                (inTotal[i] ? total : alone)[m][op] += ms[m][op];
            }
            std::filesystem::remove(work[i].file[m]);
        }
        line(pages[i].name, ms);
    }
    line("total", total);
    std::printf("against page=total save_ratio=%.4f load_ratio=%.4f\n", total[0][0] / total[1][0],
                total[0][1] / total[1][1]);
    return 0;
}

// ---- callgrind ---------------------------------------------------------------------

int callgrind(const Options& o) {
    std::vector<bool> inTotal;
    const std::vector<Page> pages = readPages(o.inputs, &inTotal);
    const Module kvb(o.module);
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string file = scratchFile(o, pages[i].name);
        std::printf("symbols page=%s count=%llu total=%d\n", pages[i].name.c_str(),
                    static_cast<unsigned long long>(bench::countKvbSymbols(pages[i], file)),
                    inTotal[i] ? 1 : 0);
    }
    std::fflush(stdout);
    PackedImage decoded;  // kept from load to load, as in the side-by-side table
    CALLGRIND_START_INSTRUMENTATION;
    for (const Page& page : pages) {
        const std::string file = scratchFile(o, page.name);
        const PackedImage image = packedImage(page);
        // Named, not temporaries: the client request takes the pointer in a
        // statement of its own, after which a temporary would be gone.
        const std::string saveDump = "kvb-save " + page.name;
        const std::string loadDump = "kvb-load " + page.name;
        CALLGRIND_ZERO_STATS;
        kvb.save(file, image);
        CALLGRIND_DUMP_STATS_AT(saveDump.c_str());
        kvb.loadImage(file, decoded);
        CALLGRIND_DUMP_STATS_AT(loadDump.c_str());
        if (!bench::samePixels(page, decoded.bits)) {
            throw std::runtime_error(page.name + ": KVB decoded other pixels than the page's");
        }
        std::filesystem::remove(file);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    if (!RUNNING_ON_VALGRIND)
        std::fprintf(stderr, "kvb_bench: --callgrind counts only under valgrind\n");
    return 0;
}

// ---- memory ----------------------------------------------------------------------------

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A page of strokes, different on every row, made as the rows are asked for.
class Strokes final : public kvb::host::RowSource {
public:
    void fillRow(uint32_t index, std::span<uint8_t> packed) override {
        for (size_t i = 0; i < packed.size(); ++i) {
            const uint32_t cell = static_cast<uint32_t>(i) / 3 + index / 11;
            packed[i] = (cell % 7 == 0) ? static_cast<uint8_t>(0x3C >> (index % 3)) : 0;
        }
    }
};

// Takes the rows and keeps none.
class Counter final : public kvb::host::RowSink {
public:
    void row(uint32_t, std::span<const uint8_t> packed) override {
        ++rows;
        inked += packed[0] != 0 ? 1 : 0;
    }
    uint64_t rows = 0;
    uint64_t inked = 0;
};

int memory(const Options& o) {
    kvb::host::ImageHeader header;
    header.width = 20000;
    header.height = 30000;
    const Module kvb(o.module);
    const std::string file = scratchFile(o, "memory");
    const long baseline = peakKiB();
    Strokes strokes;
    kvb.save(file, header, strokes);
    const long afterSave = peakKiB();
    Counter counter;
    kvb.load(file, counter);
    const long afterLoad = peakKiB();
    const uint64_t bytes = fileSize(file);
    std::filesystem::remove(file);
    std::printf(
        "memory page=%ux%u file_bytes=%llu rows=%llu peak_kib_baseline=%ld peak_kib_after_save=%ld "
        "peak_kib_after_load=%ld growth_kib=%ld\n",
        header.width, header.height, static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(counter.rows), baseline, afterSave, afterLoad,
        afterLoad - baseline);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    try {
        if (o.memory) return memory(o);
        if (o.callgrind) return callgrind(o);
        if (!o.against.empty()) return against(o);
        return compare(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvb_bench: %s\n", e.what());
        return 1;
    }
}
