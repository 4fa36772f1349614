// Console test host for kvb.dll on Windows.
//
// It loads the module the way the imaging host does (LoadLibrary, then the
// four entries by name), checks that the entries by ordinal are the same
// functions, and drives the main paths through the stand-in Qxkrnx.dll: the
// header of both forms, save/info/load round trips, callback results passed
// through, refused requests, files that cannot be opened, truncation on
// create, a UTF-8 file name, and the known-answer files byte for byte.
//
// Usage: kvb_windows_test WORKDIR [--known NAME PBM KVB XRES YRES SAVEORDER READORDER]...
//   WORKDIR    an existing, writable folder for the files the tests write
//   --known    a known-answer case: its image as a binary PBM (P4), the KVB
//              file that saving it must give byte for byte, the header values
//              to save it with and the row order that reading it must report
// Exit status: 0 when every check passed, 1 when one failed, 2 on a usage error.
#include <qx/filter.h>
#include <qx/kernel.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- Checks -----------------------------------------------------------------
int failedChecks = 0;
int failedTests = 0;

bool check(bool condition, std::string_view test, std::string_view what) {
    if (!condition) {
        ++failedChecks;
        std::printf("  FAIL %.*s: %.*s\n", static_cast<int>(test.size()), test.data(),
                    static_cast<int>(what.size()), what.data());
    }
    return condition;
}

bool checkEqual(int64_t actual, int64_t expected, std::string_view test, std::string_view what) {
    if (actual == expected) return true;
    char text[256];
    std::snprintf(text, sizeof text, "%.*s: got %lld, expected %lld", static_cast<int>(what.size()),
                  what.data(), static_cast<long long>(actual), static_cast<long long>(expected));
    return check(false, test, text);
}

void runTest(const std::string& name, const std::function<void(const std::string&)>& body) {
    const int before = failedChecks;
    body(name);
    const bool passed = failedChecks == before;
    if (!passed) ++failedTests;
    std::printf("%s %s\n", passed ? "ok  " : "FAIL", name.c_str());
    std::fflush(stdout);
}

// ---- Text and files -----------------------------------------------------------
std::string utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), bytes, nullptr, nullptr);
    return text;
}

std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
    return wide;
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
    FILE* file = _wfopen(wideFromUtf8(path).c_str(), L"rb");
    if (!file) return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return bytes;
}

bool writeFile(const std::string& path, std::span<const uint8_t> bytes) {
    FILE* file = _wfopen(wideFromUtf8(path).c_str(), L"wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

bool fileExists(const std::string& path) {
    return GetFileAttributesW(wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void removeFile(const std::string& path) {
    DeleteFileW(wideFromUtf8(path).c_str());
}

// ---- Images -----------------------------------------------------------------
// A bi-level image as packed rows: pixel x of a row is bit 7 - x % 8 of byte x / 8.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bits;

    Image() = default;
    Image(uint32_t w, uint32_t h) : width(w), height(h), bits(size_t{bytesPerRow()} * h) {}
    uint32_t bytesPerRow() const { return (width + 7) / 8; }
    uint8_t* row(uint32_t y) { return bits.data() + size_t{y} * bytesPerRow(); }
    const uint8_t* row(uint32_t y) const { return bits.data() + size_t{y} * bytesPerRow(); }
    bool pixel(uint32_t x, uint32_t y) const { return (row(y)[x / 8] >> (7 - x % 8)) & 1; }
    void set(uint32_t x, uint32_t y) { row(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
};

// Index of the first row whose pixels differ, or -1; bits past the width do not count.
int64_t firstDifferentRow(const Image& a, const Image& b) {
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) return y;
        }
    }
    return -1;
}

uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Noise of the given density in 1/256, from a fixed seed.
void addNoise(Image& image, uint32_t y, uint32_t density, uint32_t seed) {
    uint32_t state = seed + y * 7919u;
    for (uint32_t x = 0; x < image.width; ++x) {
        if ((nextRandom(state) & 0xFF) < density) image.set(x, y);
    }
}

void fillRun(Image& image, uint32_t y, uint32_t from, uint32_t to) {
    for (uint32_t x = from; x < to && x < image.width; ++x) image.set(x, y);
}

// Rows that exercise every mode: blank, solid, copies, shifts, stripes, noise.
Image mixedImage(uint32_t width, uint32_t height, uint32_t seed) {
    Image image(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        switch (y % 6) {
            case 0: break;
            case 1: fillRun(image, y, 0, width); break;
            case 2: addNoise(image, y, 40, seed); break;
            case 3:
                for (uint32_t x = 0; x < width; x += 6) fillRun(image, y, x, x + 3);
                break;
            case 4:
                for (uint32_t x = 1; x < width; x += 6) fillRun(image, y, x, x + 3);
                break;
            default: addNoise(image, y, 230, seed); break;
        }
    }
    return image;
}

// Binary PBM: "P4", width, height (comments allowed), one blank, packed rows, 1 = black.
std::optional<Image> readPbm(const std::string& path) {
    const auto bytes = readFile(path);
    if (!bytes || bytes->size() < 2 || (*bytes)[0] != 'P' || (*bytes)[1] != '4') return std::nullopt;
    size_t at = 2;
    auto skipBlanksAndComments = [&] {
        while (at < bytes->size()) {
            const char c = static_cast<char>((*bytes)[at]);
            if (c == '#') {
                while (at < bytes->size() && (*bytes)[at] != '\n') ++at;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at;
            } else {
                return;
            }
        }
    };
    auto number = [&]() -> std::optional<uint32_t> {
        skipBlanksAndComments();
        uint64_t value = 0;
        const size_t start = at;
        while (at < bytes->size() && (*bytes)[at] >= '0' && (*bytes)[at] <= '9' && value <= UINT32_MAX) {
            value = value * 10 + ((*bytes)[at++] - '0');
        }
        if (at == start || value > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(value);
    };
    const auto width = number();
    const auto height = number();
    if (!width || !height || at >= bytes->size()) return std::nullopt;
    ++at;  // the one blank before the raster
    Image image(*width, *height);
    if (bytes->size() - at < image.bits.size()) return std::nullopt;
    std::memcpy(image.bits.data(), bytes->data() + at, image.bits.size());
    return image;
}

// ---- The module -------------------------------------------------------------
struct Entries {
    FltInfoEntry info = nullptr;
    FltLoadEntry load = nullptr;
    FltSaveEntry save = nullptr;
    FltModuleEntry moduleLoad = nullptr;
};

class Module {
public:
    explicit Module(const wchar_t* name) : handle_(LoadLibraryW(name)) {}
    ~Module() {
        if (handle_) FreeLibrary(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE handle() const { return handle_; }

private:
    HMODULE handle_;
};

using AnyFunction = void (*)();

AnyFunction byName(HMODULE module, const char* name) {
    return reinterpret_cast<AnyFunction>(GetProcAddress(module, name));
}

AnyFunction byOrdinal(HMODULE module, WORD ordinal) {
    return reinterpret_cast<AnyFunction>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

Entries entriesByName(HMODULE module) {
    Entries entries;
    entries.info = reinterpret_cast<FltInfoEntry>(byName(module, "fltInfo"));
    entries.load = reinterpret_cast<FltLoadEntry>(byName(module, "fltLoad"));
    entries.save = reinterpret_cast<FltSaveEntry>(byName(module, "fltSave"));
    entries.moduleLoad = reinterpret_cast<FltModuleEntry>(byName(module, "VARN_Load"));
    return entries;
}

// ---- Host records and callbacks -------------------------------------------------
constexpr uint64_t kOpenParam = 0x0123456789ABCDEFull;
constexpr uint32_t kReadBufferDefault = 65536;

struct Colours {
    std::array<uint8_t, 4> entry0;
    std::array<uint8_t, 4> entry1;
};

// What the known-answer files hold: white for 0 bits, black for 1 bits.
constexpr Colours kWhiteBlack{{0xFF, 0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x00, 0x00}};

struct SaveSettings {
    uint32_t xResolution = 300;
    uint32_t yResolution = 300;
    uint32_t rowOrder = 1;
    Colours colours = kWhiteBlack;
};

struct SaveJob {
    const Image* image = nullptr;
    SaveSettings settings;
    std::vector<uint8_t> rowBuffer;
    std::array<uint8_t, 16> colourBlock{};
    int32_t prepareResult = 1;
    int64_t failRow = -1;          // the row whose callback fails, or -1
    int32_t failResult = 1;
    uint32_t rowsAsked = 0;
    bool rowsInOrder = true;
    bool contextPassed = true;
    int finishCalls = 0;
};

int32_t prepareSave(FilterBitmap* /*bitmap*/, uint64_t* saveContext, uint32_t /*bitsPerPixel*/,
                    uint32_t* /*flags*/, uint8_t** rowBuffer, uint32_t /*one*/, uint64_t userData,
                    uint64_t /*userData2*/, uint8_t** colourBlock) {
    auto* job = reinterpret_cast<SaveJob*>(userData);
    // The context carries the job to the finish callback, which has no user data.
    *saveContext = reinterpret_cast<uint64_t>(job);
    *rowBuffer = job->rowBuffer.data();
    *colourBlock = job->colourBlock.data();
    return job->prepareResult;
}

int32_t saveRow(FilterBitmap* /*bitmap*/, uint64_t saveContext, uint8_t* rowBuffer, uint32_t rowIndex,
                uint32_t /*one*/, uint32_t /*flags*/, uint64_t userData, uint64_t /*userData2*/,
                uint8_t* /*colourBlock*/) {
    auto* job = reinterpret_cast<SaveJob*>(userData);
    if (rowIndex != job->rowsAsked) job->rowsInOrder = false;
    if (saveContext != userData) job->contextPassed = false;
    ++job->rowsAsked;
    if (static_cast<int64_t>(rowIndex) == job->failRow) return job->failResult;
    std::memcpy(rowBuffer, job->image->row(rowIndex), job->image->bytesPerRow());
    return 1;
}

int32_t finishSave(FilterBitmap* /*bitmap*/, uint64_t* saveContext, uint32_t* /*flags*/,
                   uint8_t** /*rowBuffer*/, uint8_t** /*colourBlock*/) {
    ++reinterpret_cast<SaveJob*>(*saveContext)->finishCalls;
    return 1;
}

FilterBitmap bitmapFor(uint32_t width, uint32_t height) {
    FilterBitmap bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    return bitmap;
}

int32_t save(const Entries& entries, const std::string& path, SaveJob& job, uint32_t bitsPerPixel = 1) {
    FilterBitmap bitmap = bitmapFor(job.image->width, job.image->height);
    bitmap.xResolution = job.settings.xResolution;
    bitmap.yResolution = job.settings.yResolution;
    bitmap.rowOrder = job.settings.rowOrder;

    job.rowBuffer.assign(job.image->bytesPerRow() + 1, 0);
    job.colourBlock.fill(0xEE);
    std::memcpy(job.colourBlock.data() + 8, job.settings.colours.entry0.data(), 4);
    std::memcpy(job.colourBlock.data() + 12, job.settings.colours.entry1.data(), 4);

    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = bitsPerPixel;
    request.userData = reinterpret_cast<uint64_t>(&job);
    request.prepareCallback = prepareSave;
    request.finishCallback = finishSave;
    request.rowCallback = saveRow;
    return entries.save(&request, nullptr, nullptr, kOpenParam);
}

struct LoadJob {
    Image image;
    int64_t failRow = -1;
    int32_t failResult = 1;
    uint32_t rowsDelivered = 0;
    bool rowsWellFormed = true;   // odd run counts whose lengths add up to the width
    bool rowsInOrder = true;
};

// Builds the packed row from the run lengths: 0-runs and 1-runs alternate, 0 first.
bool unpackRunRow(const RunRow* runRow, Image& image, uint32_t y) {
    const uint32_t count = runRow->runCount;
    if (count % 2 == 0) return false;
    uint64_t x = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = runRow->runLengths[i];
        if (x + length > image.width) return false;
        if (i % 2 == 1) fillRun(image, y, static_cast<uint32_t>(x), static_cast<uint32_t>(x + length));
        x += length;
    }
    return x == image.width;
}

int32_t loadRow(FilterFileInfo* /*fileInfo*/, FilterBitmap* /*bitmap*/, RunRow* runRow, uint32_t /*rowFlags*/,
                uint32_t rowIndex, uint32_t /*one*/, uint64_t userData) {
    auto* job = reinterpret_cast<LoadJob*>(userData);
    if (rowIndex != job->rowsDelivered) job->rowsInOrder = false;
    ++job->rowsDelivered;
    if (static_cast<int64_t>(rowIndex) == job->failRow) return job->failResult;
    if (rowIndex >= job->image.height || !unpackRunRow(runRow, job->image, rowIndex)) {
        job->rowsWellFormed = false;
    }
    return 1;
}

struct InfoResult {
    int32_t result = 0;
    FilterFileInfo info{};
};

// Opens the file through the kernel, as the host does before it asks the module.
InfoResult queryInfo(const Entries& entries, const std::string& path) {
    InfoResult out;
    const int64_t file = krnFileOpen(path.c_str(), krnOpenReadOnly, krnPermissionRead, 0);
    if (file == -1) return out;
    InfoRequest request{};
    request.file = file;
    request.fileInfo = &out.info;
    out.result = entries.info(&request);
    krnFileClose(file);
    return out;
}

struct LoadResult {
    int32_t result = 0;
    FilterBitmap bitmap{};
};

LoadResult load(const Entries& entries, const char* path, FilterFileInfo& info, LoadJob& job,
                uint32_t readBufferSize = kReadBufferDefault) {
    LoadResult out;
    out.bitmap = bitmapFor(info.width, info.height);
    out.bitmap.paletteParam = 0x2468;
    job.image = Image(info.width, info.height);
    LoadRequest request{};
    request.fileName = path;
    request.bitmap = &out.bitmap;
    request.rowCallback = loadRow;
    request.userData = reinterpret_cast<uint64_t>(&job);
    request.readBufferSize = readBufferSize;
    request.fileInfo = &info;
    out.result = entries.load(&request, nullptr, nullptr, kOpenParam);
    return out;
}

std::string formatName(const FilterFileInfo& info) {
    std::string name;
    for (char16_t unit : info.formatName) {
        if (unit == 0) break;
        name.push_back(static_cast<char>(unit));
    }
    return name;
}

std::array<uint8_t, 8> expectedPalette(const Colours& colours) {
    return {colours.entry0[0], colours.entry0[1], colours.entry0[2], 0,
            colours.entry1[0], colours.entry1[1], colours.entry1[2], 0};
}

// ---- Tests --------------------------------------------------------------------
struct Context {
    Entries entries;
    HMODULE module = nullptr;
    std::string workDir;   // UTF-8, ends with a separator
    std::string path(std::string_view name) const { return workDir + std::string(name); }
};

void testEntriesByOrdinalAreTheNamedOnes(const Context& c, const std::string& t) {
    constexpr std::array<const char*, 4> names{"fltInfo", "fltLoad", "fltSave", "VARN_Load"};
    for (size_t i = 0; i < names.size(); ++i) {
        const WORD ordinal = static_cast<WORD>(i + 1);
        const AnyFunction named = byName(c.module, names[i]);
        check(named != nullptr, t, std::string(names[i]) + " not found by name");
        check(named == byOrdinal(c.module, ordinal), t,
              std::string(names[i]) + " differs from ordinal " + std::to_string(ordinal));
    }
    check(byOrdinal(c.module, 5) == nullptr, t, "an export with ordinal 5");
    for (const char* internal : {"kvbCoderCreate", "kvbEncodeRow", "kvbDecodeRow", "krnMemAlloc"}) {
        check(byName(c.module, internal) == nullptr, t, std::string("exports ") + internal);
    }
}

void testModuleLoadForwardsTheKernelResult(const Context& c, const std::string& t) {
    int dummy = 0;
    checkEqual(c.entries.moduleLoad(&dummy, &dummy, nullptr, nullptr), 1, t, "VARN_Load");
    checkEqual(c.entries.moduleLoad(nullptr, nullptr, nullptr, nullptr), 1, t, "VARN_Load without a self");
}

// The two header forms, byte for byte as the format defines them.
struct HeaderCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> header;
};

void testWritesBothHeaderForms(const Context& c, const std::string& t) {
    const std::vector<HeaderCase> cases{
        {"37x9", 37, 9,
         {'Q', 'X', 'R', 'I', 0x01, 0, 0, 0, 0x01, 0, 0x25, 0, 0x09, 0, 0x2C, 0x01, 0xC8, 0, 0x02, 0,
          0x10, 0x11, 0x12, 0, 0x20, 0x21, 0x22, 0}},
        {"70000x3", 70000, 3,
         {'Q', 'X', 'R', 'i', 0x28, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0x70, 0x11, 0x01, 0, 0x03, 0, 0, 0,
          0x2C, 0x01, 0, 0, 0xC8, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x10, 0x11, 0x12, 0, 0x20, 0x21, 0x22, 0}},
    };
    for (const HeaderCase& hc : cases) {
        const Image image = mixedImage(hc.width, hc.height, 11);
        SaveJob job;
        job.image = &image;
        // Non-zero fourth bytes in the host's entries must be written as 0.
        job.settings = {300, 200, 1, {{0x10, 0x11, 0x12, 0x99}, {0x20, 0x21, 0x22, 0x77}}};
        const std::string path = c.path(std::string("header-") + hc.name + ".kvb");
        if (!checkEqual(save(c.entries, path, job), 1, t, std::string(hc.name) + " save")) continue;
        const auto bytes = readFile(path);
        check(bytes && bytes->size() > hc.header.size() &&
                  std::equal(hc.header.begin(), hc.header.end(), bytes->begin()),
              t, std::string(hc.name) + " header bytes");
    }
}

void testEmptyImageIsHeaderAndThreeStreamBytes(const Context& c, const std::string& t) {
    const Image image(12, 0);
    SaveJob job;
    job.image = &image;
    const std::string path = c.path("empty.kvb");
    checkEqual(save(c.entries, path, job), 1, t, "save");
    checkEqual(job.rowsAsked, 0, t, "rows asked");
    const auto bytes = readFile(path);
    const std::vector<uint8_t> stream{0x40, 0x00, 0x00};
    check(bytes && bytes->size() == 28 + stream.size() &&
              std::equal(stream.begin(), stream.end(), bytes->begin() + 28),
          t, "file is the 28-byte header and 40 00 00");
}

struct RoundTripCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t rowOrder;
    uint32_t rowOrderRead;
    uint32_t readBufferSize;
    Colours colours;
};

void roundTrip(const Context& c, const std::string& t, const RoundTripCase& rc, const Image& image) {
    const std::string label = rc.name;
    const std::string path = c.path("roundtrip-" + label + ".kvb");
    SaveJob job;
    job.image = &image;
    job.settings = {rc.width + 1, rc.height + 2, rc.rowOrder, rc.colours};
    if (!checkEqual(save(c.entries, path, job), 1, t, label + " save")) return;
    checkEqual(job.rowsAsked, rc.height, t, label + " rows asked");
    check(job.rowsInOrder && job.contextPassed, t, label + " row calls in order with the context");
    checkEqual(job.finishCalls, 1, t, label + " finish calls");

    InfoResult info = queryInfo(c.entries, path);
    if (!checkEqual(info.result, 1, t, label + " info")) return;
    checkEqual(info.info.formatId, 26, t, label + " formatId");
    checkEqual(info.info.width, rc.width, t, label + " width");
    checkEqual(info.info.height, rc.height, t, label + " height");
    checkEqual(info.info.bitsPerPixel, 1, t, label + " bitsPerPixel");
    checkEqual(info.info.xResolution, rc.width + 1, t, label + " xResolution");
    checkEqual(info.info.yResolution, rc.height + 2, t, label + " yResolution");
    checkEqual(info.info.rowOrder, rc.rowOrderRead, t, label + " rowOrder");
    check(formatName(info.info) == "VARN Proprietary", t, label + " formatName");
    checkEqual(info.info.imageSize, uint64_t{(rc.width + 31) / 32 * 4} * rc.height, t, label + " imageSize");

    LoadJob loaded;
    const LoadResult result = load(c.entries, path.c_str(), info.info, loaded, rc.readBufferSize);
    if (!checkEqual(result.result, 1, t, label + " load")) return;
    checkEqual(loaded.rowsDelivered, rc.height, t, label + " rows delivered");
    check(loaded.rowsInOrder && loaded.rowsWellFormed, t, label + " run rows in order and well formed");
    checkEqual(firstDifferentRow(image, loaded.image), -1, t, label + " first row that differs");
    const auto palette = expectedPalette(rc.colours);
    check(std::memcmp(result.bitmap.colourTable, palette.data(), palette.size()) == 0, t,
          label + " palette in the bitmap's colour table");
    checkEqual(result.bitmap.xResolution, rc.width + 1, t, label + " bitmap xResolution");
    checkEqual(result.bitmap.yResolution, rc.height + 2, t, label + " bitmap yResolution");
    checkEqual(result.bitmap.rowOrder, rc.rowOrderRead, t, label + " bitmap rowOrder");
}

void testRoundTripsKeepEveryPixel(const Context& c, const std::string& t) {
    const Colours blueOnYellow{{0x00, 0xE0, 0xF0, 0x55}, {0x80, 0x10, 0x00, 0xAA}};
    const std::vector<RoundTripCase> cases{
        {"37x9", 37, 9, 1, 1, kReadBufferDefault, kWhiteBlack},
        {"70000x3-long-header", 70000, 3, 1, 1, kReadBufferDefault, blueOnYellow},
        {"1x1", 1, 1, 4, 4, 1, kWhiteBlack},
        {"65x300-row-order-2", 65, 300, 2, 4, 7, blueOnYellow},
        {"64x70000-tall", 64, 70000, 1, 1, 4096, kWhiteBlack},
    };
    for (const RoundTripCase& rc : cases) {
        Image image = mixedImage(rc.width, rc.height, rc.width * 31 + rc.height);
        // A run of 1 bits longer than 65535 crosses the run row's 16-bit lengths.
        if (rc.width > 65535) fillRun(image, 0, 10, rc.width - 3);
        roundTrip(c, t, rc, image);
    }
}

struct CallbackFailure {
    const char* name;
    int32_t prepareResult;
    int64_t failRow;
    int32_t failResult;
    uint32_t rowsAsked;
};

void testSaveCallbackResultsPassThrough(const Context& c, const std::string& t) {
    const std::vector<CallbackFailure> cases{
        {"row 1 returns 7", 1, 1, 7, 2},
        {"row 0 returns 0", 1, 0, 0, 1},
        {"prepare returns -3", -3, -1, 1, 0},
    };
    const Image image = mixedImage(40, 5, 3);
    for (const CallbackFailure& fc : cases) {
        SaveJob job;
        job.image = &image;
        job.prepareResult = fc.prepareResult;
        job.failRow = fc.failRow;
        job.failResult = fc.failResult;
        const int32_t expected = fc.prepareResult != 1 ? fc.prepareResult : fc.failResult;
        checkEqual(save(c.entries, c.path("failing-save.kvb"), job), expected, t, fc.name);
        checkEqual(job.rowsAsked, fc.rowsAsked, t, std::string(fc.name) + ": rows asked");
        checkEqual(job.finishCalls, 1, t, std::string(fc.name) + ": finish calls");
    }
}

void testLoadCallbackResultPassesThrough(const Context& c, const std::string& t) {
    const Image image = mixedImage(50, 8, 5);
    const std::string path = c.path("failing-load.kvb");
    SaveJob saved;
    saved.image = &image;
    if (!checkEqual(save(c.entries, path, saved), 1, t, "save")) return;
    InfoResult info = queryInfo(c.entries, path);
    for (const int32_t failResult : {0, -99, 2}) {
        LoadJob job;
        job.failRow = 3;
        job.failResult = failResult;
        checkEqual(load(c.entries, path.c_str(), info.info, job).result, failResult, t, "load result");
        checkEqual(job.rowsDelivered, 4, t, "rows delivered up to the failing one");
    }
}

void testRefusedRequestsOpenNothing(const Context& c, const std::string& t) {
    const Image image = mixedImage(8, 2, 1);
    SaveJob job;
    job.image = &image;
    const std::string path = c.path("two-bits-per-pixel.kvb");
    removeFile(path);
    checkEqual(save(c.entries, path, job, 2), -27, t, "save with 2 bits per pixel");
    checkEqual(job.finishCalls, 0, t, "finish calls after -27");
    check(!fileExists(path), t, "a file was created for -27");

    FilterFileInfo info{};
    LoadJob loaded;
    FilterBitmap bitmap = bitmapFor(8, 2);
    LoadRequest request{};
    request.bitmap = &bitmap;
    request.rowCallback = loadRow;
    request.userData = reinterpret_cast<uint64_t>(&loaded);
    request.readBufferSize = kReadBufferDefault;
    request.fileInfo = &info;
    checkEqual(c.entries.load(&request, nullptr, nullptr, kOpenParam), -8, t, "load without a file name");
}

void testMissingFilesFailToOpen(const Context& c, const std::string& t) {
    FilterFileInfo info{};
    info.width = 8;
    info.height = 2;
    LoadJob loaded;
    removeFile(c.path("no-such-file.kvb"));
    checkEqual(load(c.entries, c.path("no-such-file.kvb").c_str(), info, loaded).result, -10, t,
               "load of a missing file");
    checkEqual(loaded.rowsDelivered, 0, t, "rows delivered");

    const Image image = mixedImage(8, 2, 1);
    SaveJob job;
    job.image = &image;
    checkEqual(save(c.entries, c.path("no-such-folder\\out.kvb"), job), -14, t, "save into a missing folder");
    checkEqual(job.finishCalls, 0, t, "finish calls after -14");
}

void testInfoRejectsOtherFilesUntouched(const Context& c, const std::string& t) {
    const std::string path = c.path("not-kvb.bin");
    const std::vector<uint8_t> bytes{'Q', 'X', 'R', 'J', 1, 0, 0, 0, 1, 0, 8, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    if (!check(writeFile(path, bytes), t, "cannot write the fixture")) return;
    const InfoResult info = queryInfo(c.entries, path);
    checkEqual(info.result, 0, t, "info");
    const FilterFileInfo untouched{};
    check(std::memcmp(&info.info, &untouched, sizeof untouched) == 0, t, "FilterFileInfo changed");
}

void testSaveOverLargerFileLeavesNoStaleBytes(const Context& c, const std::string& t) {
    const Image image = mixedImage(37, 9, 2);
    SaveJob fresh;
    fresh.image = &image;
    const std::string freshPath = c.path("fresh.kvb");
    const std::string overPath = c.path("over-larger.kvb");
    if (!checkEqual(save(c.entries, freshPath, fresh), 1, t, "fresh save")) return;
    if (!check(writeFile(overPath, std::vector<uint8_t>(100000, 0xEE)), t, "cannot write the fixture")) return;
    SaveJob over;
    over.image = &image;
    checkEqual(save(c.entries, overPath, over), 1, t, "save over the larger file");
    const auto expected = readFile(freshPath);
    const auto actual = readFile(overPath);
    check(expected && actual && *expected == *actual, t, "file differs from a fresh save");
}

void testUtf8FileNamesReachTheFileSystem(const Context& c, const std::string& t) {
    const std::string name = "\xC3\x9C" "ber-\xE5\x90\x8D\xE5\x89\x8D-\xF0\x9F\x96\xBC.kvb";  // Über-名前-🖼.kvb
    const std::string path = c.path(name);
    const Image image = mixedImage(33, 7, 9);
    SaveJob job;
    job.image = &image;
    if (!checkEqual(save(c.entries, path, job), 1, t, "save")) return;
    check(fileExists(path), t, "no file under the UTF-16 name");
    InfoResult info = queryInfo(c.entries, path);
    if (!checkEqual(info.result, 1, t, "info")) return;
    LoadJob loaded;
    checkEqual(load(c.entries, path.c_str(), info.info, loaded).result, 1, t, "load");
    checkEqual(firstDifferentRow(image, loaded.image), -1, t, "first row that differs");

    // Bytes that are not UTF-8 name no file.
    SaveJob bad;
    bad.image = &image;
    checkEqual(save(c.entries, c.path("bad-\xFF\xFE.kvb"), bad), -14, t, "save under a name that is not UTF-8");
}

struct KnownAnswer {
    std::string name;
    std::string pbmPath;
    std::string kvbPath;
    uint32_t xResolution;
    uint32_t yResolution;
    uint32_t rowOrder;
    uint32_t rowOrderRead;
};

void testKnownAnswer(const Context& c, const std::string& t, const KnownAnswer& ka) {
    const auto image = readPbm(ka.pbmPath);
    const auto expected = readFile(ka.kvbPath);
    if (!check(image.has_value(), t, "cannot read " + ka.pbmPath) ||
        !check(expected.has_value(), t, "cannot read " + ka.kvbPath)) {
        return;
    }

    SaveJob job;
    job.image = &*image;
    job.settings = {ka.xResolution, ka.yResolution, ka.rowOrder, kWhiteBlack};
    const std::string path = c.path("known-" + ka.name + ".kvb");
    if (checkEqual(save(c.entries, path, job), 1, t, "save")) {
        const auto written = readFile(path);
        check(written && *written == *expected, t, "saved file differs from " + ka.kvbPath);
    }

    InfoResult info = queryInfo(c.entries, ka.kvbPath);
    if (!checkEqual(info.result, 1, t, "info")) return;
    checkEqual(info.info.width, image->width, t, "width");
    checkEqual(info.info.height, image->height, t, "height");
    checkEqual(info.info.xResolution, ka.xResolution, t, "xResolution");
    checkEqual(info.info.yResolution, ka.yResolution, t, "yResolution");
    checkEqual(info.info.rowOrder, ka.rowOrderRead, t, "rowOrder");
    LoadJob loaded;
    const LoadResult result = load(c.entries, ka.kvbPath.c_str(), info.info, loaded);
    checkEqual(result.result, 1, t, "load");
    check(loaded.rowsWellFormed, t, "run rows well formed");
    checkEqual(firstDifferentRow(*image, loaded.image), -1, t, "first row that differs from the PBM");
    const auto palette = expectedPalette(kWhiteBlack);
    check(std::memcmp(result.bitmap.colourTable, palette.data(), palette.size()) == 0, t, "palette");
}

// ---- Command line -------------------------------------------------------------
std::optional<uint32_t> parseNumber(const std::wstring& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    uint32_t value = 0;
    for (wchar_t ch : text) {
        if (ch < L'0' || ch > L'9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(ch - L'0');
    }
    return value;
}

struct Arguments {
    std::string workDir;
    std::vector<KnownAnswer> knownAnswers;
};

std::optional<Arguments> parseArguments(int argc, wchar_t** argv) {
    if (argc < 2) return std::nullopt;
    Arguments args;
    args.workDir = utf8FromWide(argv[1]);
    if (args.workDir.back() != '\\' && args.workDir.back() != '/') args.workDir += '\\';
    for (int i = 2; i < argc;) {
        if (std::wcscmp(argv[i], L"--known") != 0 || argc - i < 8) return std::nullopt;
        KnownAnswer ka;
        ka.name = utf8FromWide(argv[i + 1]);
        ka.pbmPath = utf8FromWide(argv[i + 2]);
        ka.kvbPath = utf8FromWide(argv[i + 3]);
        const auto xRes = parseNumber(argv[i + 4]);
        const auto yRes = parseNumber(argv[i + 5]);
        const auto order = parseNumber(argv[i + 6]);
        const auto orderRead = parseNumber(argv[i + 7]);
        if (!xRes || !yRes || !order || !orderRead) return std::nullopt;
        ka.xResolution = *xRes;
        ka.yResolution = *yRes;
        ka.rowOrder = *order;
        ka.rowOrderRead = *orderRead;
        args.knownAnswers.push_back(ka);
        i += 8;
    }
    return args;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const auto args = parseArguments(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: kvb_windows_test WORKDIR [--known NAME PBM KVB XRES YRES SAVEORDER READORDER]...\n");
        return 2;
    }
    Module module(L"kvb.dll");
    if (!module.handle()) {
        std::printf("FAIL loading kvb.dll: error %lu\n", GetLastError());
        return 1;
    }
    Context c;
    c.module = module.handle();
    c.entries = entriesByName(c.module);
    c.workDir = args->workDir;
    if (!c.entries.info || !c.entries.load || !c.entries.save || !c.entries.moduleLoad) {
        std::printf("FAIL kvb.dll lacks one of its four entries\n");
        return 1;
    }
    auto with = [&c](void (*test)(const Context&, const std::string&)) {
        return [&c, test](const std::string& name) { test(c, name); };
    };

    runTest("EntriesByOrdinalAreTheNamedOnes", with(testEntriesByOrdinalAreTheNamedOnes));
    runTest("ModuleLoadForwardsTheKernelResult", with(testModuleLoadForwardsTheKernelResult));
    runTest("WritesBothHeaderForms", with(testWritesBothHeaderForms));
    runTest("EmptyImageIsHeaderAndThreeStreamBytes", with(testEmptyImageIsHeaderAndThreeStreamBytes));
    runTest("RoundTripsKeepEveryPixel", with(testRoundTripsKeepEveryPixel));
    runTest("SaveCallbackResultsPassThrough", with(testSaveCallbackResultsPassThrough));
    runTest("LoadCallbackResultPassesThrough", with(testLoadCallbackResultPassesThrough));
    runTest("RefusedRequestsOpenNothing", with(testRefusedRequestsOpenNothing));
    runTest("MissingFilesFailToOpen", with(testMissingFilesFailToOpen));
    runTest("InfoRejectsOtherFilesUntouched", with(testInfoRejectsOtherFilesUntouched));
    runTest("SaveOverLargerFileLeavesNoStaleBytes", with(testSaveOverLargerFileLeavesNoStaleBytes));
    runTest("Utf8FileNamesReachTheFileSystem", with(testUtf8FileNamesReachTheFileSystem));
    for (const KnownAnswer& ka : args->knownAnswers) {
        runTest("KnownAnswerBothWays/" + ka.name, [&](const std::string& name) { testKnownAnswer(c, name, ka); });
    }

    std::printf("%d test(s) failed\n", failedTests);
    return failedTests == 0 ? 0 : 1;
}
