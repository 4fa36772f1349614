// SPDX-License-Identifier: Apache-2.0
// The host side of the filter interface: loading the module, filling the
// records, and the callbacks through which rows travel.
//
// Load: describe() opens the file with the kernel and asks fltInfo; load()
// then calls fltLoad with that same FilterFileInfo and a bitmap sized from it.
// Each row arrives at onLoadRow as a RunRow, is checked against the width and
// handed to a RunSink; for a RowSink, RowFiller fills one packed row buffer
// from the runs first. Save: fltSave
// calls onSavePrepare once (row buffer and colour block), onSaveRow once per
// row (the RowSource fills the row buffer) and onSaveFinish at the end.
//
// No exception may cross the module: a callback catches whatever the sink or
// source throws, keeps it, and returns resultHostStopped; the module then
// releases everything and returns that result, and the exception is rethrown.
#include "meter_hook.h"

#include <kvb/host.h>
#include <qx/filter.h>
#include <qx/kernel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <dlfcn.h>

#ifndef KVB_MODULE_FROM_BIN
// A build may define this path for its own layout. defaultPath() joins it to the program's folder
// with operator/, so an absolute path replaces that folder instead of extending it. With the value
// here, both of its candidates name the same file.
#define KVB_MODULE_FROM_BIN "../lib/kvb.so"
#endif

namespace kvb::host {

namespace fs = std::filesystem;

namespace detail {

// The pointers lead into the loaded library and are valid only while the Module's handle is open.
// The Module constructor sets all three or throws, so the callers use them without a null check.
struct ModuleEntries {
    FltInfoEntry info = nullptr;
    FltLoadEntry load = nullptr;
    FltSaveEntry save = nullptr;
};

}  // namespace detail

namespace {

using detail::ModuleEntries;

// ---- Header fields the info query does not report ---------------------------
// The header's layout is the format's (kvb_format.h).

Colour colourAt(const uint8_t* entry) {
    return Colour{entry[0], entry[1], entry[2]};
}

// Least significant byte first, whatever the machine's own order: the bytes 78 56 34 12 give
// 0x12345678. Each byte is widened before its shift, because a top byte of 0x80 or more shifted by
// 24 would not fit an int.
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A file opened for reading through the kernel, as a host opens one for fltInfo.
class KernelFile {
public:
    explicit KernelFile(const fs::path& path)
        : handle_(krnFileOpen(path.c_str(), krnOpenReadOnly, krnPermissionRead, 0)) {}
    ~KernelFile() {
        if (isOpen()) krnFileClose(handle_);
    }
    // A copy would close the same handle a second time.
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;

    bool isOpen() const { return handle_ != -1; }
    int64_t handle() const { return handle_; }

    // Repeats short reads until count bytes are there. A read error ends the loop just as the end
    // of the file does, so callers see only a smaller count and must compare it with what they
    // need.
    size_t readUpTo(uint8_t* buffer, size_t count) const {
        size_t have = 0;
        while (have < count) {
            const int32_t got =
                krnFileRead(handle_, buffer + have, static_cast<uint32_t>(count - have));
            if (got <= 0) break;
            have += static_cast<size_t>(got);
        }
        return have;
    }

private:
    int64_t handle_;
};

// The header form, the colours and where the stream starts: bytes the
// module's info query does not look at, read by the host from the header.
void readHeaderExtras(const KernelFile& file, FileDescription& description) {
    // Zeroed, so that fields beyond the end of a short file read as 0 instead of stray memory.
    uint8_t header[kvbLongHeaderSize] = {};
    // The info query has already used this handle, so its position may be anywhere.
    krnFileSeek(file.handle(), 0, krnSeekFromStart);
    const size_t have = file.readUpTo(header, sizeof header);
    const bool isLong =
        have >= kvbMagicSize && std::memcmp(header, kvbLongMagic, kvbMagicSize) == 0;
    description.form = isLong ? HeaderForm::Long : HeaderForm::Short;
    // The long form's length field, right after the magic, counts the bytes after the magic.
    const uint32_t length = std::max(load32(header + kvbLongLengthOffset), kvbLongHeaderLength);
    // A length field below kvbLongHeaderLength has been raised to it, so the stream never starts
    // inside the fixed header. The sum is made in 64 bits, as a length near the 32-bit maximum
    // would wrap.
    description.streamStart =
        isLong ? kvbMagicSize + static_cast<uint64_t>(length) : kvbShortHeaderSize;
    const KvbHeaderLayout& at = isLong ? kvbLongLayout : kvbShortLayout;
    // The palette is taken only if the file reaches the end of the colour1 field; otherwise the
    // description keeps its default colours.
    if (have >= at.colour1 + kvbColourBytes) {
        description.image.palette = {colourAt(header + at.colour0), colourAt(header + at.colour1)};
    }
}

// What fltInfo said, kept for the fltLoad that must receive the same record.
struct Probe {
    FileDescription description;
    FilterFileInfo info{};
};

// Trouble with the file itself throws, while a refusal by the module gives nullopt. That lets
// describe() answer that a file is not KVB without an exception, and requireKvb() turn the same
// answer into an error.
std::optional<Probe> probeFile(const ModuleEntries& entries, const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error) throw Error(file.string() + ": cannot open: " + error.message());
    if (fs::is_directory(status)) throw Error(file.string() + ": is a directory");
    // Asked before the open, since opening a FIFO for reading would block until a writer came.
    // status() follows symbolic links, so a path under /proc/self/fd is judged by the file it
    // leads to.
    if (!fs::is_regular_file(status)) throw Error(file.string() + ": not a regular file");

    KernelFile handle{file};
    if (!handle.isOpen()) throw Error(file.string() + ": cannot open: " + systemReason(errno));
    Probe probe;
    InfoRequest request{};
    request.file = handle.handle();
    request.fileInfo = &probe.info;
    if (entries.info(&request) != resultOk) return std::nullopt;

    FileDescription& d = probe.description;
    d.image.width = probe.info.width;
    d.image.height = probe.info.height;
    d.image.xResolution = probe.info.xResolution;
    d.image.yResolution = probe.info.yResolution;
    d.image.rowOrder = probe.info.rowOrder;
    d.bitsPerPixel = probe.info.bitsPerPixel;
    d.imageSize = probe.info.imageSize;
    d.fileSize = fs::file_size(file, error);
    readHeaderExtras(handle, d);
    return probe;
}

// The gate before every load: each public load method and verify() reach the decoder only through
// here. The checks need just the header, so an image that is too wide or too large is refused
// before any row is decoded.
Probe requireKvb(const ModuleEntries& entries, const fs::path& file, uint64_t maxPixels) {
    std::optional<Probe> probe = probeFile(entries, file);
    if (!probe) throw Error(file.string() + ": not a KVB file (no QXRI or QXRi header)");
    const FileDescription& d = probe->description;
    if (d.bitsPerPixel != 1) {
        throw Error(file.string() + ": the header says " + std::to_string(d.bitsPerPixel) +
                    " bits per pixel; KVB images have 1");
    }
    if (d.image.width > maxWidth) {
        throw Error(file.string() + ": width " + std::to_string(d.image.width) + " is beyond " +
                    std::to_string(maxWidth) + ", the widest image the module decodes");
    }
    checkPixelLimit(file.string(), d.image.width, d.image.height, maxPixels);
    return *std::move(probe);
}

ImageHeader headerOf(const FilterBitmap& bitmap) {
    ImageHeader header;
    header.width = bitmap.width;
    header.height = bitmap.height;
    header.xResolution = bitmap.xResolution;
    header.yResolution = bitmap.yResolution;
    header.rowOrder = bitmap.rowOrder;
    // Entries are kvbColourEntrySize apart, but only the first three bytes of each are used.
    header.palette = {colourAt(bitmap.colourTable),
                      colourAt(bitmap.colourTable + kvbColourEntrySize)};
    return header;
}

// The row number counts from 0, so the last row of ten is shown as "row 9 of 10".
std::string rowOf(uint32_t row, uint32_t height) {
    return "row " + std::to_string(row) + " of " + std::to_string(height);
}

// ---- Load ------------------------------------------------------------------

struct LoadContext {
    // Lives on the stack of runLoad() and reaches onLoadRow() as an integer in userData, so it is
    // valid only during that one fltLoad call.
    LoadContext(RunSink& sink, uint32_t width) : sink(sink), width(width) {}

    RunSink& sink;
    uint32_t width;
    // Rows the sink has accepted, which is also the index of the next row expected and, after a
    // failure, of the row that failed.
    uint32_t rowsDelivered = 0;
    bool begun = false;
    std::string rejection;         // why the library refused a row
    std::exception_ptr exception;  // what the sink threw
};

// Keeps the reason on the host's side, because the module can carry back only the result code;
// loadFailure() joins the two again.
int32_t rejectRow(LoadContext& context, std::string why) {
    context.rejection = std::move(why);
    return resultHostStopped;
}

// Checks come in the order that makes each next step valid: the index, then the count, and only
// then the lengths themselves. A sink therefore sees rows in order from 0, each with runs that add
// up to exactly the width.
int32_t onLoadRow(FilterFileInfo* /*fileInfo*/, FilterBitmap* bitmap, RunRow* runRow,
                  uint32_t /*rowFlags*/, uint32_t rowIndex, uint32_t /*one*/, uint64_t userData) {
    auto& context = *reinterpret_cast<LoadContext*>(static_cast<uintptr_t>(userData));
    try {
        if (!context.begun) {
            // Set before the call, so begin() is not tried again even if it throws.
            context.begun = true;
            context.sink.begin(headerOf(*bitmap));
        }
        if (rowIndex != context.rowsDelivered) {
            return rejectRow(
                context, "the module delivered row " + std::to_string(rowIndex) + " out of order");
        }
        // The module's buffer holds the count and width + 2 lengths; a larger
        // count must not be read.
        const uint32_t count = runRow->runCount;
        // Compared in 64 bits, so that width + 2 cannot wrap. For a width of 10, a count of 12
        // passes and 13 is refused.
        if (count > static_cast<uint64_t>(context.width) + 2) {
            return rejectRow(context, "the row has " + std::to_string(count) +
                                          " run lengths, more than its width allows");
        }
        // The span looks straight into the module's record and nothing is copied, so a sink that
        // wants the runs after its call returns must copy them.
        const auto* lengths = reinterpret_cast<const uint16_t*>(
            reinterpret_cast<const uint8_t*>(runRow) + offsetof(RunRow, runLengths));
        const std::span<const uint16_t> runs{lengths, count};
        if (const uint64_t total = runTotal(runs); total != context.width) {
            return rejectRow(context, "the run lengths add up to " + std::to_string(total) +
                                          ", not the width " + std::to_string(context.width));
        }
        context.sink.runs(rowIndex, runs);
        // Counted only after the sink has returned, so a row whose sink threw does not count as
        // delivered.
        ++context.rowsDelivered;
        return resultOk;
    } catch (...) {
        context.exception = std::current_exception();
        return resultHostStopped;
    }
}

std::string loadFailure(int32_t result, const LoadContext& context, uint32_t height) {
    const std::string where = rowOf(context.rowsDelivered, height);
    switch (result) {
        // An exception from the sink has been rethrown before this text is built, so what remains
        // here is a row refused through rejectRow().
        case resultHostStopped: return where + ": " + context.rejection;
        case resultFailedRead:
            return resultText(result) + " at " + where + ": the stream ends early or is damaged";
        case resultOpenReadFailed: return "cannot open for reading: " + resultText(result);
        default: return resultText(result) + " at " + where;
    }
}

// fltLoad with the record fltInfo filled; meter, when given, counts the bytes
// of every kernel read during the call.
void runLoad(const ModuleEntries& entries, const fs::path& file, Probe& probe, RunSink& sink,
             uint32_t readBufferSize, uint64_t* bytesRead, uint64_t readSinglyFrom = UINT64_MAX) {
    // A reference into probe, so the assignment to probe.description.image near the end changes it
    // too; the failure text uses it before that.
    const ImageHeader& image = probe.description.image;
    LoadContext context{sink, image.width};
    FilterBitmap bitmap{};
    bitmap.width = image.width;
    bitmap.height = image.height;

    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = &onLoadRow;
    request.userData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&context));
    // A buffer size of 0 in the options becomes 1. A size of 1 is also how the measuring callers
    // keep the decoder from reading ahead.
    request.readBufferSize = std::max<uint32_t>(1, readBufferSize);
    request.fileInfo = &probe.info;

    int32_t result;
    // The meter lives only around the call, so no other read of this thread is counted. The count
    // is stored before anything below can throw, because verify() needs it after catching a
    // LoadError.
    if (bytesRead) {
        ReadMeter meter;
        meter.readSinglyFrom(readSinglyFrom);
        result = entries.load(&request, nullptr, nullptr, 0);
        *bytesRead = meter.bytes();
    } else {
        result = entries.load(&request, nullptr, nullptr, 0);
    }
    // Comes before the result check: the module reports resultHostStopped in this case too, and
    // the caller should get the sink's own exception, not a LoadError with an empty reason.
    if (context.exception) std::rethrow_exception(context.exception);
    if (result != resultOk) {
        throw LoadError(file.string(), loadFailure(result, context, image.height), result,
                        context.rowsDelivered);
    }
    // The caller's description now holds the header from the bitmap record as it stands after the
    // load, in place of what the info query gave.
    probe.description.image = headerOf(bitmap);
    // An image without rows never reaches onLoadRow(), so begin() is called here; each successful
    // load thus calls it exactly once.
    if (!context.begun) sink.begin(probe.description.image);
}

// Packed rows for a RowSink, filled from the runs.
class RowFiller final : public RunSink {
public:
    // The buffer has at least one byte so that it has an address, while row_ keeps the true
    // length, 0 for a width of 0.
    RowFiller(RowSink& rows, uint32_t width)
        : rows_(rows),
          buffer_(std::max<size_t>(1, bytesPerRow(width))),
          row_(buffer_.data(), bytesPerRow(width)) {}
    void begin(const ImageHeader& header) override { rows_.begin(header); }
    // Every row is unpacked into the same buffer, so the sink must copy what it wants to keep
    // beyond its row() call.
    void runs(uint32_t index, std::span<const uint16_t> runs) override {
        fillRowFromRuns(runs, row_);
        rows_.row(index, row_);
    }

private:
    RowSink& rows_;
    // Must stay declared before row_, which takes its address during construction.
    std::vector<uint8_t> buffer_;
    std::span<uint8_t> row_;
};

// The rows of a whole image, each filled in place from the runs.
class ImageFiller final : public RunSink {
public:
    explicit ImageFiller(PackedImage& image) : image_(image) {}
    void begin(const ImageHeader& header) override {
        const uint64_t size = static_cast<uint64_t>(bytesPerRow(header.width)) * header.height;
        // Storage of the right size is used again without clearing, which spares an allocation
        // when many images of one size are loaded. If the load then fails, the rows not yet
        // reached keep their former contents.
        if (image_.bits.size() != size) image_ = PackedImage::blank(header);
        image_.header = header;
    }
    void runs(uint32_t index, std::span<const uint16_t> runs) override {
        // onLoadRow() checks the order of the rows but not their number, so this is what keeps an
        // extra row from being written past the image.
        if (index >= image_.header.height)
            throw Error("the module delivered a row below the image's last");
        fillRowFromRuns(runs, image_.row(index));
    }

private:
    PackedImage& image_;
};

// ---- Save ------------------------------------------------------------------

constexpr size_t colourBlockSize = 16;
// Where the two palette entries start in the colour block. save() writes blue, green and red from
// each: bytes 8 to 10 for colour 0 and 12 to 14 for colour 1. The other bytes stay 0.
constexpr size_t colourBlockEntries[2] = {8, 12};

struct SaveContext {
    SaveContext(RowSource& source, uint32_t width)
        : source(source),
          row(std::max<size_t>(1, bytesPerRow(width))),
          rowBytes(bytesPerRow(width)) {}

    RowSource& source;
    std::vector<uint8_t> row;  // never empty: the module needs an address
    // The true packed length, which may be 0 although row holds one byte; onSaveRow() gives the
    // source a span of this length.
    size_t rowBytes;
    std::array<uint8_t, colourBlockSize> colourBlock{};
    uint32_t rowsDone = 0;
    std::exception_ptr exception;
};

// Lends the module the row buffer and colour block of the SaveContext. Both belong to save() and
// outlive the fltSave call, so onSaveFinish() has nothing to release.
int32_t onSavePrepare(FilterBitmap* /*bitmap*/, uint64_t* saveContext, uint32_t /*bitsPerPixel*/,
                      uint32_t* /*flags*/, uint8_t** rowBuffer, uint32_t /*one*/, uint64_t userData,
                      uint64_t /*userData2*/, uint8_t** colourBlock) {
    auto& context = *reinterpret_cast<SaveContext*>(static_cast<uintptr_t>(userData));
    *saveContext = 0;
    *rowBuffer = context.row.data();
    *colourBlock = context.colourBlock.data();
    return resultOk;
}

int32_t onSaveRow(FilterBitmap* /*bitmap*/, uint64_t /*saveContext*/, uint8_t* rowBuffer,
                  uint32_t rowIndex, uint32_t /*one*/, uint32_t /*flags*/, uint64_t userData,
                  uint64_t /*userData2*/, uint8_t* /*colourBlock*/) {
    auto& context = *reinterpret_cast<SaveContext*>(static_cast<uintptr_t>(userData));
    try {
        context.source.fillRow(rowIndex, std::span<uint8_t>{rowBuffer, context.rowBytes});
        // Counts rows the source has filled, not rows written: when the source throws, the count
        // is the index of the row it failed on.
        ++context.rowsDone;
        return resultOk;
    } catch (...) {
        context.exception = std::current_exception();
        return resultHostStopped;
    }
}

int32_t onSaveFinish(FilterBitmap* /*bitmap*/, uint64_t* /*saveContext*/, uint32_t* /*flags*/,
                     uint8_t** /*rowBuffer*/, uint8_t** /*colourBlock*/) {
    return resultOk;
}

// error is the errno that save() captured right after the call; it is used only when the file
// could not be created, where it tells the reason better than the module's code.
std::string saveFailure(int32_t result, int error, const SaveContext& context, uint32_t height) {
    switch (result) {
        case resultOpenWriteFailed:
            return "cannot create: " + systemReason(error) + " (" + resultText(result) + ")";
        case resultShortWrite:
            return resultText(result) + " at " + rowOf(context.rowsDone, height) +
                   ": the disk may be full";
        default: return resultText(result) + " at " + rowOf(context.rowsDone, height);
    }
}

class ImageSource final : public RowSource {
public:
    explicit ImageSource(const PackedImage& image) : image_(image) {}
    void fillRow(uint32_t index, std::span<uint8_t> packed) override {
        const auto row = image_.row(index);
        // The copy is not limited by packed, so a row of the image must not be longer than the
        // span. save() keeps the two in step by taking the width from the same image's header.
        std::copy(row.begin(), row.end(), packed.begin());
    }

private:
    const PackedImage& image_;
};

// ---- Read metering ---------------------------------------------------------

std::atomic<void*> meteredRead{nullptr};
// One meter per thread, so a load on one thread does not count the reads of another. It points to
// the innermost living meter, and each meter remembers the one before it.
thread_local ReadMeter* currentMeter = nullptr;

}  // namespace

// ---- Public entries ---------------------------------------------------------

std::string resultText(int32_t result) {
    switch (result) {
        case resultOk: return "success (1)";
        case resultNoMemory: return "out of memory (-1)";
        case resultShortWrite: return "short write (-5)";
        case resultFailedRead: return "failed read (-7)";
        case resultNoFileName: return "no file name (-8)";
        case resultOpenReadFailed: return "open for reading failed (-10)";
        case resultOpenWriteFailed: return "open for writing failed (-14)";
        case resultBitsPerPixel: return "bits per pixel other than 1 (-27)";
        case resultHostStopped: return "stopped by the host";
        default: return "result " + std::to_string(result);
    }
}

// Drops the number in brackets: "failed read (-7)" becomes "failed read". Texts that do not end in
// a bracket, such as "stopped by the host" or "result 5", stay whole.
std::string resultMeaning(int32_t result) {
    std::string text = resultText(result);
    if (const size_t open = text.rfind(" ("); open != std::string::npos && text.back() == ')')
        text.resize(open);
    return text;
}

SizeLimitError::SizeLimitError(const std::string& file, uint64_t width, uint64_t height,
                               uint64_t limit)
    : Error(file + ": the image is " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels" + (width == 0 ? " (a row of width 0 counts as 1 pixel)" : "") +
            ", more than the limit of " + std::to_string(limit) + " pixels"),
      width_(width),
      height_(height),
      limit_(limit) {}

void checkPixelLimit(const std::string& file, uint64_t width, uint64_t height, uint64_t maxPixels) {
    // A row costs work even without pixels: one of width 0 counts as 1 pixel.
    const uint64_t counted = std::max<uint64_t>(width, 1);
    // Dividing the limit avoids a product that could overflow. With a limit of 100 and a height of
    // 30, 100 / 30 is 3: a width of 3 passes with 90 pixels and a width of 4 is refused with 120.
    // A limit of 0 means none, and the test for height 0 also prevents a division by zero.
    if (maxPixels != 0 && height != 0 && counted > maxPixels / height)
        throw SizeLimitError(file, width, height, maxPixels);
}

Module::Module(const fs::path& path) : path_(path) {
    // RTLD_NOW makes a missing symbol fail here, where it can be reported, and not in the middle
    // of a later call. RTLD_LOCAL keeps the module's names out of the lookup for libraries loaded
    // afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = dlerror();
        throw Error("cannot load the filter module " + path.string() + ": " +
                    (reason ? reason : "unknown reason"));
    }
    auto* entries = new detail::ModuleEntries;
    entries->info = reinterpret_cast<FltInfoEntry>(dlsym(handle_, "fltInfo"));
    entries->load = reinterpret_cast<FltLoadEntry>(dlsym(handle_, "fltLoad"));
    entries->save = reinterpret_cast<FltSaveEntry>(dlsym(handle_, "fltSave"));
    // A constructor that throws gets no destructor call, so the entries and the handle are
    // released by hand before the error.
    if (!entries->info || !entries->load || !entries->save) {
        delete entries;
        dlclose(handle_);
        throw Error(path.string() +
                    " is not a filter module: it lacks fltInfo, fltLoad or fltSave");
    }
    entries_ = entries;
}

Module::~Module() {
    delete entries_;
    // A moved-from Module has no handle, and dlclose() must not be given null.
    if (handle_) dlclose(handle_);
}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entries_(std::exchange(other.entries_, nullptr)) {}

// Releases the module held so far before taking over the other. The source ends with null entries,
// which the load and save methods dereference, so it may only be destroyed or assigned to.
Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        delete entries_;
        if (handle_) dlclose(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        entries_ = std::exchange(other.entries_, nullptr);
    }
    return *this;
}

// A KVB_MODULE that is set and not empty wins and is returned without looking whether the file
// exists. Otherwise the path follows from the program's own place: /opt/x/bin/tool leads to
// /opt/x/lib/kvb.so.
fs::path Module::defaultPath() {
    if (const char* configured = std::getenv("KVB_MODULE"); configured && *configured)
        return configured;
    std::error_code error;
    const fs::path bin = fs::read_symlink("/proc/self/exe", error).parent_path();
    // A name without a slash, for which dlopen() searches the system's library folders.
    if (error) return "kvb.so";
    // The build tree keeps bin/ and lib/ side by side; an installed tree may
    // use another library folder.
    const fs::path candidates[] = {bin / "../lib/kvb.so", bin / KVB_MODULE_FROM_BIN};
    for (const fs::path& candidate : candidates) {
        if (fs::exists(candidate, error)) return candidate.lexically_normal();
    }
    // With no candidate present, the first is returned all the same, so that the error from the
    // Module constructor names a definite path.
    return candidates[0].lexically_normal();
}

namespace {

// For loads run only for their side results: onLoadRow() still checks every row, and the meter
// still counts the bytes.
class DiscardSink final : public RunSink {
public:
    void runs(uint32_t, std::span<const uint16_t>) override {}
};

// requireKvb() for a load that measures its stream: the host must meter the
// kernel's reads.
Probe requireMeasurableKvb(const ModuleEntries& entries, const fs::path& file, uint64_t maxPixels) {
    // Asked before the file is touched, as a count from a read function that the module does not
    // use would say nothing about the stream.
    if (!ReadMeter::available()) {
        throw Error("cannot measure the stream of " + file.string() +
                    ": this program does not meter the kernel's reads");
    }
    return requireKvb(entries, file, maxPixels);
}

// runLoad(), measuring where the coded stream ends.
MeasuredLoad runMeasuredLoad(const ModuleEntries& entries, const fs::path& file, Probe& probe,
                             RunSink& sink, const LoadOptions& options) {
    MeasuredLoad measured;
    // The reads cover the header, then exactly the stream: the decoder stops
    // reading where the encoder's last byte is. Single-byte reads over the
    // file's last bytes find that point where a sound file's stream ends.
    const FileDescription& d = probe.description;
    // Taken from the header's form, not from streamStart, because the meter counts bytes read and
    // not positions; a long header may place the stream further on than the bytes read from it.
    const uint64_t headerRead = d.form == HeaderForm::Long ? kvbLongHeaderSize : kvbShortHeaderSize;
    const uint64_t streamInFile = d.fileSize > d.streamStart ? d.fileSize - d.streamStart : 0;
    constexpr uint64_t singlyRead = 4096;
    // For a stream of 10000 bytes, the last 4096 are read singly, from headerRead + 5904 on. A
    // stream of 4096 bytes or fewer is read singly from its start.
    const uint64_t singlyFrom = headerRead + (streamInFile - std::min(streamInFile, singlyRead));
    uint64_t bytesRead = 0;
    runLoad(entries, file, probe, sink, options.readBufferSize, &bytesRead, singlyFrom);
    measured.description = probe.description;
    // Only a count beyond singlyFrom proves that the end was met by single-byte reads. Otherwise
    // the file is decoded again with a buffer of 1 into a DiscardSink, so the caller's sink gets
    // its rows only once. If singlyFrom equals headerRead, the whole stream was already read
    // singly and no second pass is needed.
    if (bytesRead <= singlyFrom && singlyFrom > headerRead) {
        // The stream ended before the last bytes, somewhere in the last large read.
        Probe again = requireKvb(entries, file, options.maxPixels);
        DiscardSink discard;
        runLoad(entries, file, again, discard, 1, &bytesRead);
    }
    const uint64_t streamBytes = bytesRead > headerRead ? bytesRead - headerRead : 0;
    // With a stream starting at 200 and 700 bytes read after the header, the end is 900; a file of
    // 1000 bytes then has 100 trailing bytes.
    measured.streamEnd = d.streamStart + streamBytes;
    measured.trailingBytes = d.fileSize > measured.streamEnd ? d.fileSize - measured.streamEnd : 0;
    return measured;
}

}  // namespace

MeasuredLoad Module::loadRunsMeasured(const fs::path& file, RunSink& sink,
                                      const LoadOptions& options) const {
    Probe probe = requireMeasurableKvb(*entries_, file, options.maxPixels);
    return runMeasuredLoad(*entries_, file, probe, sink, options);
}

// Does not apply the limits of requireKvb(), so an image that load() would refuse can still be
// described.
std::optional<FileDescription> Module::describe(const fs::path& file) const {
    std::optional<Probe> probe = probeFile(*entries_, file);
    if (!probe) return std::nullopt;
    return probe->description;
}

FileDescription Module::load(const fs::path& file, RowSink& sink,
                             const LoadOptions& options) const {
    Probe probe = requireKvb(*entries_, file, options.maxPixels);
    RowFiller filler{sink, probe.description.image.width};
    runLoad(*entries_, file, probe, filler, options.readBufferSize, nullptr);
    return probe.description;
}

MeasuredLoad Module::loadMeasured(const fs::path& file, RowSink& sink,
                                  const LoadOptions& options) const {
    Probe probe = requireMeasurableKvb(*entries_, file, options.maxPixels);
    RowFiller filler{sink, probe.description.image.width};
    return runMeasuredLoad(*entries_, file, probe, filler, options);
}

FileDescription Module::loadRuns(const fs::path& file, RunSink& sink,
                                 const LoadOptions& options) const {
    Probe probe = requireKvb(*entries_, file, options.maxPixels);
    runLoad(*entries_, file, probe, sink, options.readBufferSize, nullptr);
    return probe.description;
}

PackedImage Module::loadImage(const fs::path& file, const LoadOptions& options) const {
    PackedImage image;
    loadImage(file, image, options);
    return image;
}

// The caller's image is filled in place, so its storage can serve from one load to the next.
FileDescription Module::loadImage(const fs::path& file, PackedImage& image,
                                  const LoadOptions& options) const {
    ImageFiller filler{image};
    return loadRuns(file, filler, options);
}

void Module::save(const fs::path& file, const ImageHeader& header, RowSource& source,
                  const SaveOptions& options) const {
    // All checks on the header come before the module is called, so a refused image leaves an
    // existing file of that name untouched.
    if (header.width > maxWidth) {
        throw Error(file.string() + ": width " + std::to_string(header.width) + " is beyond " +
                    std::to_string(maxWidth) + ", the widest image a KVB file can hold");
    }
    checkPixelLimit(file.string(), header.width, header.height, options.maxPixels);
    checkResolutions(file.string(), header);
    SaveContext context{source, header.width};
    // The colours reach the module through this block, which onSavePrepare() hands over; the
    // colour table of the bitmap record below is left zero.
    for (size_t i = 0; i < 2; ++i) {
        context.colourBlock[colourBlockEntries[i]] = header.palette[i].blue;
        context.colourBlock[colourBlockEntries[i] + 1] = header.palette[i].green;
        context.colourBlock[colourBlockEntries[i] + 2] = header.palette[i].red;
    }
    FilterBitmap bitmap{};
    bitmap.width = header.width;
    bitmap.height = header.height;
    bitmap.rowOrder = header.rowOrder;
    bitmap.xResolution = header.xResolution;
    bitmap.yResolution = header.yResolution;

    SaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = 1;
    request.userData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&context));
    request.prepareCallback = &onSavePrepare;
    request.rowCallback = &onSaveRow;
    request.finishCallback = &onSaveFinish;

    // Cleared so that an older error cannot pass for this call's, and copied straight after it,
    // before other library calls can change it.
    errno = 0;
    const int32_t result = entries_->save(&request, nullptr, nullptr, 0);
    const int error = errno;
    // As in runLoad(), the source's own exception goes before the result code that its stop
    // produced.
    if (context.exception) std::rethrow_exception(context.exception);
    if (result != resultOk) {
        throw SaveError(file.string(), saveFailure(result, error, context, header.height), result,
                        context.rowsDone, error);
    }
}

void Module::save(const fs::path& file, const PackedImage& image,
                  const SaveOptions& options) const {
    ImageSource source{image};
    save(file, image.header, source, options);
}

StreamCheck Module::verify(const fs::path& file, const LoadOptions& options) const {
    if (!ReadMeter::available()) {
        throw Error("cannot measure the stream of " + file.string() +
                    ": this program does not meter the kernel's reads");
    }
    Probe probe = requireKvb(*entries_, file, options.maxPixels);
    StreamCheck check;
    check.description = probe.description;
    const FileDescription& d = probe.description;
    const uint32_t height = d.image.height;
    check.streamBytesInFile = d.fileSize > d.streamStart ? d.fileSize - d.streamStart : 0;
    const uint64_t headerRead = d.form == HeaderForm::Long ? kvbLongHeaderSize : kvbShortHeaderSize;

    DiscardSink sink;
    uint64_t bytesRead = 0;
    std::optional<LoadError> failure;
    try {
        // A read buffer of 1 makes the count exactly what the decoder consumed, which all the
        // verdicts below rest on.
        runLoad(*entries_, file, probe, sink, 1, &bytesRead);
        check.rowsDecoded = height;
    } catch (const LoadError& error) {
        // Only a failed read or a refused row says something about the file's contents. Other
        // results, such as lack of memory, are no verdict and go on to the caller.
        if (error.result() != resultFailedRead && error.result() != resultHostStopped) throw;
        failure = error;
        check.rowsDecoded = error.rowsDelivered();
    }
    check.streamBytesRead = bytesRead > headerRead ? bytesRead - headerRead : 0;

    if (failure) {
        // A cut header comes first, since no stream byte was read then. After that, a failed read
        // with the whole stream consumed means Cut: 500 of 500 bytes. A failure after 320 of 500
        // means Damaged, and so does a refused row even at the last byte.
        if (bytesRead < headerRead) {
            check.verdict = Verdict::Cut;
            check.detail = "the header is cut: the file has " + std::to_string(d.fileSize) +
                           " of its " + std::to_string(headerRead) + " bytes";
        } else if (failure->result() == resultFailedRead &&
                   check.streamBytesRead >= check.streamBytesInFile) {
            check.verdict = Verdict::Cut;
            check.detail = "the file ends inside " + rowOf(check.rowsDecoded, height) + ", after " +
                           std::to_string(check.streamBytesInFile) + " bytes of stream";
        } else {
            check.verdict = Verdict::Damaged;
            const std::string at = "stream byte " + std::to_string(check.streamBytesRead) + " of " +
                                   std::to_string(check.streamBytesInFile);
            // The decoder notices damage some symbols after it: never vouch
            // for the rows before the refused one.
            check.detail =
                (failure->result() == resultHostStopped
                     ? failure->reason() + " (at " + at + ")"
                     : rowOf(check.rowsDecoded, height) + " refused by the decoder at " + at) +
                "; the rows before it decoded, but the damage may have begun in one of them";
        }
    } else if (check.streamBytesRead < check.streamBytesInFile) {
        // Every row decoded, yet bytes are left: 480 read of 500 leaves 20. When nothing is left
        // over, the verdict keeps its initial value.
        check.verdict = Verdict::TrailingBytes;
        check.detail = trailingBytesDetail(check.streamBytesInFile - check.streamBytesRead,
                                           d.streamStart + check.streamBytesRead);
    }
    return check;
}

// ---- ReadMeter --------------------------------------------------------------

void detail::registerMeteredRead(void* function) {
    // The atomic is constant-initialized, so a registration during the start-up of another source
    // file finds it ready and is not overwritten later.
    meteredRead.store(function);
}

ReadMeter::ReadMeter() : previous_(currentMeter) {
    currentMeter = this;
}

ReadMeter::~ReadMeter() {
    // Meters must end in the reverse order of their creation and on the thread that made them, or
    // this would restore the wrong one.
    currentMeter = previous_;
}

ReadMeter* ReadMeter::current() {
    return currentMeter;
}

bool ReadMeter::available() {
    void* const counting = meteredRead.load();
    // Having a counting function is not enough: the global lookup must also find that one first,
    // or the module's reads would go to another krnFileRead and not be counted.
    return counting != nullptr && dlsym(RTLD_DEFAULT, "krnFileRead") == counting;
}

}  // namespace kvb::host
