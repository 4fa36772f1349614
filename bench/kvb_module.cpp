/*
 * Loads the KVB module as a shared object, looks up its info, load and save entries, and moves
 * pages through them with row callbacks. Both kinds of save go through saveWith and both kinds of
 * load through loadWith; they differ in the row callback and in the job it works on. Jobs travel
 * as integers in the request's user data and live on the caller's stack, so they are good only
 * until the entry returns. Failures are thrown as exceptions that name the file or module.
 */
#include "kvb_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "qx/kernel.h"
#include "run_fill.h"

namespace bench {
namespace {

constexpr uint32_t kRowOrderTopFirst = 1;
constexpr uint32_t kLoadReadBuffer = 0x8000;
// Success is 1, not 0, for the module's entries and for the callbacks alike; a row callback
// refuses a row with -1.
constexpr int32_t kOk = 1;

// The cast is unchecked: Entry has to match the real signature of the named function. path serves
// the error message only.
template <typename Entry>
Entry entry(void* handle, const char* name, const std::string& path) {
    void* address = dlsym(handle, name);
    if (!address) throw std::runtime_error(path + ": no entry " + name);
    return reinterpret_cast<Entry>(address);
}

// Colour 0 white, colour 1 black, at the colour block's entries 8 and 12.
uint8_t colourBlock[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};

// Reaches prepareRows through userData; the row callbacks get the job through userData2.
struct SaveContext {
    uint8_t* rowBuffer;
    void* job;
};

// Lends the module the caller's row buffer and the static colours; ownership of neither passes
// over.
int32_t prepareRows(FilterBitmap*, uint64_t*, uint32_t, uint32_t*, uint8_t** rowBuffer, uint32_t,
                    uint64_t userData, uint64_t, uint8_t** colours) {
    *rowBuffer = reinterpret_cast<SaveContext*>(userData)->rowBuffer;
    *colours = colourBlock;
    return kOk;
}

// userData2 is the job: the page.
int32_t givePageRow(FilterBitmap*, uint64_t, uint8_t* rowBuffer, uint32_t rowIndex, uint32_t, uint32_t,
                    uint64_t, uint64_t job, uint8_t*) {
    const auto row = reinterpret_cast<const Page*>(job)->row(rowIndex);
    std::memcpy(rowBuffer, row.data(), row.size());
    return kOk;
}

// userData2 is the bitmap: a page of strokes, different on every row.
int32_t giveGeneratedRow(FilterBitmap*, uint64_t, uint8_t* rowBuffer, uint32_t rowIndex, uint32_t, uint32_t,
                         uint64_t, uint64_t job, uint8_t*) {
    const uint32_t width = reinterpret_cast<const FilterBitmap*>(job)->width;
    const size_t bytes = (width + 7) / 8;
    for (size_t i = 0; i < bytes; ++i) {
        // Inks 3 bytes out of every 21. In row 0 these are bytes 0 to 2 and 21 to 23; from row 11
        // on cell is one higher, so bytes 18 to 20 are inked and the strokes step left. The shift
        // by rowIndex % 3 turns 0x3C into 0x1E and 0x0F, so inked bytes change from row to row.
        const uint32_t cell = static_cast<uint32_t>(i) / 3 + rowIndex / 11;
        rowBuffer[i] = (cell % 7 == 0) ? static_cast<uint8_t>(0x3C >> (rowIndex % 3)) : 0;
    }
    return kOk;
}

// Nothing to release: the row buffer belongs to the function that started the save.
int32_t finishRows(FilterBitmap*, uint64_t*, uint32_t*, uint8_t**, uint8_t**) {
    return kOk;
}

struct LoadJob {
    uint8_t* bits;
    size_t bytesPerRow;
    uint32_t height;
};

struct CountJob {
    uint32_t width;
    uint64_t rows;
};

// Checks a row without keeping its pixels: the runs must add up to the width exactly. For 20000
// pixels, runs of 12000 and 8000 pass. Only rows that pass are counted.
int32_t countRow(FilterFileInfo*, FilterBitmap*, RunRow* runRow, uint32_t, uint32_t, uint32_t,
                 uint64_t userData) {
    auto* job = reinterpret_cast<CountJob*>(userData);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < runRow->runCount; ++i) sum += runRow->runLengths[i];
    if (sum != job->width) return -1;
    ++job->rows;
    return kOk;
}

int32_t takeRow(FilterFileInfo*, FilterBitmap*, RunRow* runRow, uint32_t, uint32_t rowIndex, uint32_t,
                uint64_t userData) {
    const auto* job = reinterpret_cast<const LoadJob*>(userData);
    // Checked before the row's address is used, since bits has room for height rows and no more.
    if (rowIndex >= job->height) return -1;
    fillRunRow(runRow, job->bits + job->bytesPerRow * rowIndex, job->bytesPerRow);
    return kOk;
}

// Describes the page only. No pixels are attached; they come row by row from the callback.
FilterBitmap saveBitmap(uint32_t width, uint32_t height) {
    FilterBitmap bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rowOrder = kRowOrderTopFirst;
    bitmap.xResolution = 200;
    bitmap.yResolution = 200;
    return bitmap;
}

}  // namespace

std::string defaultModulePath() {
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "kvb.so";
    std::string path(exe, static_cast<size_t>(n));
    // /opt/kvb/bin/kvb_bench becomes /opt/kvb/bin, then /opt/kvb/, and at last
    // /opt/kvb/lib/kvb.so.
    path.erase(path.find_last_of('/'));        // .../bin
    path.erase(path.find_last_of('/') + 1);    // .../
    return path + "lib/kvb.so";
}

KvbModule::KvbModule(const std::string& path) {
    // RTLD_NOW resolves the module's symbols here, so an unresolved one fails at loading and not
    // in the middle of a measurement.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error("cannot load the KVB module: " + std::string(dlerror()));
    info_ = entry<FltInfoEntry>(handle_, "fltInfo", path);
    load_ = entry<FltLoadEntry>(handle_, "fltLoad", path);
    save_ = entry<FltSaveEntry>(handle_, "fltSave", path);
}

// The three entry pointers are dead once the module is closed.
KvbModule::~KvbModule() {
    if (handle_) dlclose(handle_);
}

// The context and request are locals, which is enough because they are needed only during the
// save_ call. The size returned is read back from the file system.
uint64_t KvbModule::saveWith(FilterBitmap* bitmap, const std::string& file, SaveRowCallback giveRow,
                             void* job, uint8_t* rowBuffer) const {
    SaveContext context{rowBuffer, job};
    SaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = bitmap;
    request.bitsPerPixel = 1;
    request.userData = reinterpret_cast<uint64_t>(&context);
    request.userData2 = reinterpret_cast<uint64_t>(job);
    request.prepareCallback = prepareRows;
    request.rowCallback = giveRow;
    request.finishCallback = finishRows;
    if (const int32_t r = save_(&request, nullptr, nullptr, 0); r != kOk) {
        throw std::runtime_error(file + ": KVB save failed with result " + std::to_string(r));
    }
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(file, error);
    if (error) throw std::runtime_error(file + ": cannot read the saved file's size: " + error.message());
    return size;
}

// Asks the info entry for the dimensions first, through an open handle, then has the load entry
// open the file again by name.
void KvbModule::loadWith(const std::string& file, uint32_t width, uint32_t height, LoadRowCallback takeRow,
                         void* job) const {
    FilterFileInfo info{};
    const int64_t handle = krnFileOpen(file.c_str(), krnOpenReadOnly, krnPermissionRead, 0);
    if (handle == -1) throw std::runtime_error(file + ": cannot open");
    InfoRequest infoRequest{};
    infoRequest.file = handle;
    infoRequest.fileInfo = &info;
    const int32_t known = info_(&infoRequest);
    // Closed before the result is looked at, so the throw below leaves no handle open.
    krnFileClose(handle);
    // The caller's buffer is sized for the expected page, so a file of other dimensions must not
    // reach takeRow.
    if (known != kOk || info.width != width || info.height != height) {
        throw std::runtime_error(file + ": not the KVB file of the page");
    }
    FilterBitmap bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    request.userData = reinterpret_cast<uint64_t>(job);
    request.readBufferSize = kLoadReadBuffer;
    request.fileInfo = &info;
    if (const int32_t r = load_(&request, nullptr, nullptr, 0); r != kOk) {
        throw std::runtime_error(file + ": KVB load failed with result " + std::to_string(r));
    }
}

uint64_t KvbModule::save(const Page& page, const std::string& file) const {
    std::vector<uint8_t> rowBuffer(page.bytesPerRow() + 8);
    FilterBitmap bitmap = saveBitmap(page.width, page.height);
    // The const_cast only fits the page into a void pointer; givePageRow turns it back into a
    // const Page.
    return saveWith(&bitmap, file, givePageRow, const_cast<Page*>(&page), rowBuffer.data());
}

void KvbModule::load(const std::string& file, const Page& page, std::vector<uint8_t>& bits) const {
    // With a buffer already of this size, nothing is allocated or cleared, so repeated loads
    // measure decoding alone. Old pixels stay until their row is filled.
    bits.resize(page.bits.size());
    LoadJob job{bits.data(), page.bytesPerRow(), page.height};
    loadWith(file, page.width, page.height, takeRow, &job);
}

uint64_t KvbModule::saveGenerated(uint32_t width, uint32_t height, const std::string& file) const {
    std::vector<uint8_t> rowBuffer((width + 7) / 8 + 8);
    FilterBitmap bitmap = saveBitmap(width, height);
    // The bitmap is also the job, as giveGeneratedRow takes its width from it. Only one row is
    // held in memory: 2500 + 8 bytes for a width of 20000.
    return saveWith(&bitmap, file, giveGeneratedRow, &bitmap, rowBuffer.data());
}

uint64_t KvbModule::loadCounting(const std::string& file, uint32_t width, uint32_t height) const {
    CountJob job{width, 0};
    loadWith(file, width, height, countRow, &job);
    return job.rows;
}

}  // namespace bench
