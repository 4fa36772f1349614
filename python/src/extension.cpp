// SPDX-License-Identifier: Apache-2.0
// kvb._kvb: the extension under the Python package. It drives the filter
// module kvb.so through the host library (kvb/host.h) and nothing else, and
// turns its rows into numpy arrays and back.
//
// Reads: describe() first (not a KVB file, a size beyond the caller's limit),
// then one buffer of height rows, allocated and filled with the GIL released;
// the array that Python gets owns that buffer (no copy after decoding). Rows
// arrive as run lengths and are filled straight into the buffer, as packed
// bits (most significant bit first) or as one bool per pixel.
// Streams: a RowReader decodes on a thread of its own into blocks of rows and
// hands each block over as an array (at most two blocks wait); a RowWriter
// runs a save on a thread of its own whose RowSource waits for the blocks that
// write() hands over. Neither thread touches Python objects.
// Errors: the host library's exceptions cross the GIL as they are and become
// the package's exception classes (kvb._errors) in one translator.
#include <kvb/host.h>

#include "migrate.h"

#include <kvb/images.h>
#include <kvb/pdf.h>
#include <kvb/scratch.h>
#include <kvb/sha256.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace py = pybind11;
namespace fs = std::filesystem;
namespace host = kvb::host;

#ifndef KVB_VERSION
#define KVB_VERSION "0"
#endif
#ifndef KVB_MODULE_FROM_PACKAGE
#define KVB_MODULE_FROM_PACKAGE "../../lib/kvb.so"
#endif

namespace {

// ---- The module --------------------------------------------------------------

fs::path extensionFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&extensionFolder), &info) == 0 || !info.dli_fname) return {};
    std::error_code error;
    const fs::path self = fs::canonical(info.dli_fname, error);
    return (error ? fs::path(info.dli_fname) : self).parent_path();
}

// KVB_MODULE when set; else the build tree's lib/kvb.so, then the installed one.
fs::path modulePath() {
    if (const char* configured = std::getenv("KVB_MODULE"); configured && *configured)
        return configured;
    const fs::path folder = extensionFolder();
    const fs::path candidates[] = {folder / "../../lib/kvb.so", folder / KVB_MODULE_FROM_PACKAGE};
    std::error_code error;
    for (const fs::path& candidate : candidates) {
        if (fs::exists(candidate, error)) return candidate.lexically_normal();
    }
    return candidates[1].lexically_normal();
}

// The counting krnFileRead linked in here (kvbhost_read_meter) measures
// streams only where the module binds to it. Python loads an extension with
// its symbols local, so the extension makes them global before it loads the
// module (the handle is kept: the extension stays loaded anyway).
void shareReadMeter() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&shareReadMeter), &info) != 0 && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

std::unique_ptr<host::Module> loadedModule;

const host::Module& module() {
    return *loadedModule;
}

// ---- Errors ------------------------------------------------------------------

// Errors found here rather than by the host library, typed as they reach Python.
struct NotKvb : host::Error {
    using host::Error::Error;
};
struct Damaged : host::Error {
    using host::Error::Error;
};
struct Cancelled {};  // a stream abandoned by its reader or writer

py::object errorClass(const char* name) {
    return py::module_::import("kvb._errors").attr(name);
}

[[noreturn]] void raisePython(const py::object& type, const py::object& instance) {
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raiseKvb(const char* name, const std::string& message,
                           std::optional<int32_t> code, std::optional<uint32_t> row) {
    const py::object type = errorClass(name);
    py::object meaning =
        code ? py::object(py::str(host::resultMeaning(*code))) : py::object(py::none());
    raisePython(type, type(message, code, meaning, row));
}

[[noreturn]] void raiseOs(int error, const std::string& message) {
    const py::object type = py::module_::import("builtins").attr("OSError");
    raisePython(type, error ? type(error, message) : type(message));
}

[[noreturn]] void translate(std::exception_ptr failure) {
    if (!failure) throw std::logic_error("translate: no exception");
    try {
        std::rethrow_exception(failure);
    } catch (const host::LoadError& e) {
        switch (e.result()) {
            case host::resultFailedRead:
            case host::resultHostStopped:
                raiseKvb("DamagedError", e.what(), e.result(), e.rowsDelivered());
            case host::resultOpenReadFailed: raiseOs(0, e.what());
            default: raiseKvb("KvbError", e.what(), e.result(), e.rowsDelivered());
        }
    } catch (const host::SaveError& e) {
        switch (e.result()) {
            case host::resultOpenWriteFailed:
            case host::resultShortWrite: raiseOs(e.systemError(), e.what());
            default: raiseKvb("KvbError", e.what(), e.result(), e.rowsWritten());
        }
    } catch (const NotKvb& e) {
        raiseKvb("NotKvbError", e.what(), std::nullopt, std::nullopt);
    } catch (const Damaged& e) {
        raiseKvb("DamagedError", e.what(), std::nullopt, std::nullopt);
    } catch (const host::SizeLimitError& e) {
        raiseKvb("TooLargeError", e.what(), std::nullopt, std::nullopt);
    } catch (const host::Error& e) {
        raiseKvb("KvbError", e.what(), std::nullopt, std::nullopt);
    }
    throw std::logic_error("translate: no exception");
}

// ---- Rows ----------------------------------------------------------------------

// How the rows of one image are laid out in Python: packed bytes or one bool
// per pixel, and whether the file's colours say bit 1 is the lighter one, so
// that the bits are turned over to read 1 = black.
struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    bool packed = false;
    bool invert = false;

    size_t rowBytes() const { return packed ? host::bytesPerRow(width) : width; }
};

void clearPadding(std::span<uint8_t> row, uint32_t width) {
    if (width % 8 != 0 && !row.empty()) row.back() &= static_cast<uint8_t>(0xFF00 >> (width % 8));
}

// The eight bool bytes (0 or 1) of each packed byte, most significant bit
// first, as they lie in memory.
constexpr std::array<uint64_t, 256> boolBytes = [] {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        uint8_t bytes[8];
        for (unsigned i = 0; i < 8; ++i) bytes[i] = (b >> (7 - i)) & 1;
        uint64_t word = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
            word |= static_cast<uint64_t>(bytes[i]) << shift;
        }
        table[b] = word;
    }
    return table;
}();

// Fills one row of the layout from its runs. A bool row is filled as packed
// bits first (whole words), then spread eight pixels at a time: cheaper than
// a store per run on rows of many short runs. scratch holds bytesPerRow bytes.
void fillRow(const Layout& layout, std::span<const uint16_t> runs, uint8_t* row,
             std::span<uint8_t> scratch) {
    const size_t packedBytes = host::bytesPerRow(layout.width);
    const std::span<uint8_t> bits =
        layout.packed ? std::span<uint8_t>{row, packedBytes} : scratch.first(packedBytes);
    host::fillRowFromRuns(runs, bits);
    if (layout.invert) {
        for (uint8_t& b : bits) b = static_cast<uint8_t>(~b);
        clearPadding(bits, layout.width);
    }
    if (layout.packed) return;
    const size_t whole = layout.width / 8;
    for (size_t i = 0; i < whole; ++i) std::memcpy(row + 8 * i, &boolBytes[bits[i]], 8);
    if (const size_t rest = layout.width % 8; rest != 0)
        std::memcpy(row + 8 * whole, &boolBytes[bits[whole]], rest);
}

// Packs one row of one byte per pixel (each 0 or 1) into bytesPerRow bytes.
void packRow(const uint8_t* pixels, uint32_t width, uint8_t* packed) {
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t eight;
        std::memcpy(&eight, pixels + x, sizeof eight);
        if constexpr (std::endian::native == std::endian::little) {
            *packed++ = static_cast<uint8_t>((eight * 0x8040201008040201ull) >> 56);
        } else {
            *packed++ = static_cast<uint8_t>((eight * 0x0102040810204080ull) >> 56);
        }
    }
    if (x < width) {
        uint8_t last = 0;
        for (uint32_t bit = 0; x < width; ++x, ++bit)
            last |= static_cast<uint8_t>((pixels[x] & 1) << (7 - bit));
        *packed = last;
    }
}

// The host library's limit from Python's: None (or 0) for none.
uint64_t pixelLimit(std::optional<uint64_t> maxPixels) {
    return maxPixels.value_or(0);
}

// Whether the file starts with one of the two magics, so that a header the
// module refused is a cut or damaged one rather than another format's.
bool startsWithMagic(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[kvbMagicSize] = {};
    if (!in.read(magic, sizeof magic)) return false;
    return std::memcmp(magic, kvbShortMagic, kvbMagicSize) == 0 ||
           std::memcmp(magic, kvbLongMagic, kvbMagicSize) == 0;
}

host::FileDescription describeKvb(const fs::path& file, std::optional<uint64_t> maxPixels) {
    std::optional<host::FileDescription> d = module().describe(file);
    if (!d && startsWithMagic(file))
        throw Damaged(file.string() + ": the KVB header is cut or damaged");
    if (!d) throw NotKvb(file.string() + ": not a KVB file (no QXRI or QXRi header)");
    if (d->bitsPerPixel != 1) {
        throw Damaged(file.string() + ": the header says " + std::to_string(d->bitsPerPixel) +
                      " bits per pixel; KVB images have 1");
    }
    if (d->image.width > host::maxWidth) {
        throw Damaged(file.string() + ": width " + std::to_string(d->image.width) + " is beyond " +
                      std::to_string(host::maxWidth) + ", the widest image a KVB file holds");
    }
    host::checkPixelLimit(file.string(), d->image.width, d->image.height, pixelLimit(maxPixels));
    return *d;
}

Layout layoutOf(const host::ImageHeader& image, bool packed) {
    return Layout{image.width, image.height, packed, !host::oneIsDark(image.palette)};
}

// A block of rows that an array will own. Its bytes are reported to
// tracemalloc (in numpy's domain, as numpy reports its own arrays), so that
// Python's memory tools see decoded pixels; the calls take the GIL themselves
// and only while tracemalloc traces, so every thread that may wait for a
// block's owner waits without the GIL.
constexpr unsigned int tracedDomain = 389047;

// The two tracemalloc entries, found in the interpreter at import (the 3.11
// header declares them without C linkage for C++).
struct TraceEntries {
    int (*track)(unsigned int, uintptr_t, size_t) = nullptr;
    int (*untrack)(unsigned int, uintptr_t) = nullptr;
};
TraceEntries traceEntries;

void findTraceEntries() {
    traceEntries.track = reinterpret_cast<int (*)(unsigned int, uintptr_t, size_t)>(
        dlsym(RTLD_DEFAULT, "PyTraceMalloc_Track"));
    traceEntries.untrack = reinterpret_cast<int (*)(unsigned int, uintptr_t)>(
        dlsym(RTLD_DEFAULT, "PyTraceMalloc_Untrack"));
    if (!traceEntries.track || !traceEntries.untrack) traceEntries = {};
}

struct BlockBytes {
    void operator()(uint8_t* bytes) const {
        if (traceEntries.untrack)
            traceEntries.untrack(tracedDomain, reinterpret_cast<uintptr_t>(bytes));
        delete[] bytes;
    }
};

struct Block {
    std::unique_ptr<uint8_t[], BlockBytes> bytes;
    uint32_t rows = 0;
};

py::array arrayOf(Block block, const Layout& layout) {
    uint8_t* data = block.bytes.release();
    py::capsule owner(data, [](void* p) { BlockBytes{}(static_cast<uint8_t*>(p)); });
    const py::dtype type = layout.packed ? py::dtype::of<uint8_t>() : py::dtype::of<bool>();
    const auto rowBytes = static_cast<py::ssize_t>(layout.rowBytes());
    return py::array(type, {static_cast<py::ssize_t>(block.rows), rowBytes},
                     {rowBytes, py::ssize_t{1}}, data, owner);
}

Block allocate(const Layout& layout, uint32_t rows) {
    const size_t rowBytes = layout.rowBytes();
    if (rows != 0 && rowBytes > SIZE_MAX / rows) throw std::bad_alloc();
    const size_t size = std::max<size_t>(1, rowBytes * rows);
    Block block{std::unique_ptr<uint8_t[], BlockBytes>(new uint8_t[size]), rows};
    if (traceEntries.track)
        traceEntries.track(tracedDomain, reinterpret_cast<uintptr_t>(block.bytes.get()), size);
    return block;
}

// The load sees the file a second time: one that changed size since it was
// described is refused before its first row, so rows always fit the buffers.
void checkUnchanged(const host::ImageHeader& loaded, const Layout& layout) {
    if (loaded.width != layout.width || loaded.height != layout.height) {
        throw Damaged("the file changed while it was read: " + std::to_string(loaded.width) +
                      " x " + std::to_string(loaded.height) + ", not " +
                      std::to_string(layout.width) + " x " + std::to_string(layout.height));
    }
}

class BlockSink final : public host::RunSink {
public:
    BlockSink(const Layout& layout, uint8_t* bytes)
        : layout_(layout),
          bytes_(bytes),
          scratch_(layout.packed ? 0 : host::bytesPerRow(layout.width)) {}
    void begin(const host::ImageHeader& header) override { checkUnchanged(header, layout_); }
    void runs(uint32_t index, std::span<const uint16_t> runs) override {
        fillRow(layout_, runs, bytes_ + static_cast<size_t>(index) * layout_.rowBytes(), scratch_);
    }

private:
    const Layout& layout_;
    uint8_t* bytes_;
    std::vector<uint8_t> scratch_;
};

template <class Call>
auto withoutGil(Call&& call) {
    std::exception_ptr failure;
    {
        py::gil_scoped_release release;
        try {
            if constexpr (std::is_void_v<decltype(call())>) {
                call();
                return;
            } else {
                return call();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    translate(failure);
}

// Waits for a worker thread; where this thread holds the GIL, without it while
// it waits.
void joinWorker(std::thread& worker) {
    if (!worker.joinable()) return;
    if (PyGILState_Check()) {
        py::gil_scoped_release release;
        worker.join();
    } else {
        worker.join();
    }
}

// ---- Describe, read and write ----------------------------------------------------

py::dict describe(const fs::path& file) {
    const host::FileDescription d = withoutGil([&] { return describeKvb(file, std::nullopt); });
    const auto rgb = [](const host::Colour& c) { return py::make_tuple(c.red, c.green, c.blue); };
    py::dict fields;
    fields["width"] = d.image.width;
    fields["height"] = d.image.height;
    fields["xres"] = d.image.xResolution;
    fields["yres"] = d.image.yResolution;
    fields["row_order"] = d.image.rowOrder;
    fields["header_form"] = d.form == host::HeaderForm::Long ? "long" : "short";
    fields["colours"] = py::make_tuple(rgb(d.image.palette[0]), rgb(d.image.palette[1]));
    return fields;
}

// A load that measures where the stream ends, where the module's reads are
// metered (shareReadMeter); else a plain one that measures nothing.
std::optional<host::MeasuredLoad> loadMeasuring(const fs::path& file, host::RunSink& sink,
                                                const host::LoadOptions& options) {
    if (!host::ReadMeter::available()) {
        module().loadRuns(file, sink, options);
        return std::nullopt;
    }
    return module().loadRunsMeasured(file, sink, options);
}

// A whole image, measuring the stream: (array, trailing bytes, stream end),
// the last two None where nothing could be measured.
py::tuple readMeasured(const fs::path& file, bool packed, std::optional<uint64_t> maxPixels) {
    Layout layout;
    std::optional<host::MeasuredLoad> measured;
    Block block = withoutGil([&] {
        const host::FileDescription d = describeKvb(file, maxPixels);
        layout = layoutOf(d.image, packed);
        Block filled = allocate(layout, layout.height);
        BlockSink sink{layout, filled.bytes.get()};
        host::LoadOptions options;
        options.maxPixels = pixelLimit(maxPixels);
        measured = loadMeasuring(file, sink, options);
        return filled;
    });
    const auto field = [&](uint64_t host::MeasuredLoad::*member) {
        return measured ? py::object(py::int_((*measured).*member)) : py::object(py::none());
    };
    return py::make_tuple(arrayOf(std::move(block), layout),
                          field(&host::MeasuredLoad::trailingBytes),
                          field(&host::MeasuredLoad::streamEnd));
}

// Rows of a C-contiguous 2-D array: packed bytes (any padding bits) or one
// byte per pixel, 0 or 1.
struct SourceRows {
    const uint8_t* data = nullptr;
    size_t rowBytes = 0;
    bool packed = false;
    uint32_t width = 0;

    void fill(uint32_t row, std::span<uint8_t> packedRow) const {
        const uint8_t* at = data + static_cast<size_t>(row) * rowBytes;
        if (packed) {
            std::memcpy(packedRow.data(), at, packedRow.size());
        } else {
            packRow(at, width, packedRow.data());
        }
    }
};

SourceRows sourceRows(const py::array& array, bool packed, uint32_t width) {
    if (array.ndim() != 2 || !(array.flags() & py::array::c_style) || array.itemsize() != 1) {
        throw py::type_error("rows must be a C-contiguous 2-D array of one byte per element");
    }
    const auto columns = static_cast<size_t>(array.shape(1));
    if (columns != (packed ? host::bytesPerRow(width) : width)) {
        throw py::value_error("rows have " + std::to_string(columns) + " columns; width " +
                              std::to_string(width) +
                              (packed ? " packed needs " + std::to_string(host::bytesPerRow(width))
                                      : " needs " + std::to_string(width)));
    }
    return SourceRows{static_cast<const uint8_t*>(array.data()), columns, packed, width};
}

host::ImageHeader headerFor(uint32_t width, uint32_t height, uint32_t xres, uint32_t yres,
                            uint32_t rowOrder) {
    if (width > host::maxWidth) {
        throw py::value_error("width " + std::to_string(width) + " is beyond " +
                              std::to_string(host::maxWidth) +
                              ", the widest image a KVB file holds");
    }
    host::ImageHeader header;
    header.width = width;
    header.height = height;
    header.xResolution = xres;
    header.yResolution = yres;
    header.rowOrder = rowOrder;
    return header;
}

class ArraySource final : public host::RowSource {
public:
    explicit ArraySource(const SourceRows& rows) : rows_(rows) {}
    void fillRow(uint32_t index, std::span<uint8_t> packed) override { rows_.fill(index, packed); }

private:
    const SourceRows& rows_;
};

void writeImage(const fs::path& file, const py::array& array, bool packed, uint32_t width,
                uint32_t xres, uint32_t yres, uint32_t rowOrder) {
    if (array.ndim() != 2) throw py::type_error("rows must be a 2-D array");
    if (array.shape(0) > UINT32_MAX) throw py::value_error("more rows than a KVB file holds");
    const host::ImageHeader header =
        headerFor(width, static_cast<uint32_t>(array.shape(0)), xres, yres, rowOrder);
    const SourceRows rows = sourceRows(array, packed, width);
    withoutGil([&] {
        ArraySource source{rows};
        module().save(file, header, source);
    });
}

// ---- Streams -------------------------------------------------------------------

// Decodes a file on a thread of its own into blocks of blockRows rows.
class RowReader {
public:
    RowReader(const fs::path& file, bool packed, uint32_t blockRows,
              std::optional<uint64_t> maxPixels) {
        const host::FileDescription d = withoutGil([&] { return describeKvb(file, maxPixels); });
        options_.maxPixels = pixelLimit(maxPixels);
        layout_ = layoutOf(d.image, packed);
        scratch_.resize(packed ? 0 : host::bytesPerRow(layout_.width));
        blockRows_ =
            std::max<uint32_t>(1, std::min(blockRows, std::max<uint32_t>(1, layout_.height)));
        worker_ = std::thread([this, file] { run(file); });
    }
    ~RowReader() { stop(); }

    uint32_t width() const { return layout_.width; }
    uint32_t height() const { return layout_.height; }
    // After the last block: the bytes after the end of the stream, and where it ends.
    std::optional<uint64_t> trailingBytes() {
        std::lock_guard lock{mutex_};
        return trailingBytes_;
    }
    std::optional<uint64_t> streamEnd() {
        std::lock_guard lock{mutex_};
        return streamEnd_;
    }

    // The next block, or None after the last.
    py::object next() {
        std::optional<Block> block;
        std::exception_ptr failure;
        {
            py::gil_scoped_release release;
            std::unique_lock lock{mutex_};
            changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
            if (!ready_.empty()) {
                block = std::move(ready_.front());
                ready_.pop_front();
                changed_.notify_all();
            } else {
                failure = std::exchange(failure_, nullptr);
            }
        }
        if (block) return arrayOf(std::move(*block), layout_);
        if (failure) translate(failure);
        return py::none();
    }

    void stop() {
        {
            std::lock_guard lock{mutex_};
            cancelled_ = true;
        }
        changed_.notify_all();
        joinWorker(worker_);
    }

private:
    class Sink final : public host::RunSink {
    public:
        explicit Sink(RowReader& reader) : reader_(reader) {}
        void begin(const host::ImageHeader& header) override {
            checkUnchanged(header, reader_.layout_);
        }
        void runs(uint32_t index, std::span<const uint16_t> runs) override {
            reader_.deliver(index, runs);
        }

    private:
        RowReader& reader_;
    };

    void deliver(uint32_t index, std::span<const uint16_t> runs) {
        if (!filling_.bytes) {
            const uint32_t rows = std::min(blockRows_, layout_.height - index);
            filling_ = allocate(layout_, rows);
            filled_ = 0;
        }
        fillRow(layout_, runs,
                filling_.bytes.get() + static_cast<size_t>(filled_) * layout_.rowBytes(), scratch_);
        if (++filled_ < filling_.rows) return;
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [&] { return ready_.size() < maxWaiting || cancelled_; });
        if (cancelled_) throw Cancelled{};
        ready_.push_back(std::move(filling_));
        filling_ = Block{};
        changed_.notify_all();
    }

    void run(const fs::path& file) {
        std::exception_ptr failure;
        try {
            Sink sink{*this};
            const std::optional<host::MeasuredLoad> measured = loadMeasuring(file, sink, options_);
            std::lock_guard lock{mutex_};
            if (measured) {
                trailingBytes_ = measured->trailingBytes;
                streamEnd_ = measured->streamEnd;
            }
        } catch (const Cancelled&) {
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock{mutex_};
        failure_ = failure;
        finished_ = true;
        changed_.notify_all();
    }

    static constexpr size_t maxWaiting = 2;

    Layout layout_;
    host::LoadOptions options_;
    uint32_t blockRows_ = 1;
    Block filling_;  // the worker's, with the two below
    uint32_t filled_ = 0;
    std::vector<uint8_t> scratch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> ready_;
    bool finished_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
    std::optional<uint64_t> trailingBytes_;
    std::optional<uint64_t> streamEnd_;
    std::thread worker_;
};

// Encodes rows handed over block by block, on a thread of its own that runs
// the save; write() returns once the thread has taken every row of its block.
class RowWriter {
public:
    RowWriter(const fs::path& file, uint32_t width, uint32_t height, uint32_t xres, uint32_t yres,
              uint32_t rowOrder)
        : header_(headerFor(width, height, xres, yres, rowOrder)) {
        worker_ = std::thread([this, file] { run(file); });
    }
    ~RowWriter() { stop(); }

    // Rows handed over by write(); only the calling thread changes it.
    uint32_t rowsWritten() const { return rowsHanded_; }

    void write(const py::array& array, bool packed) {
        const SourceRows rows = sourceRows(array, packed, header_.width);
        const auto count = static_cast<uint64_t>(array.shape(0));
        if (count > header_.height - rowsHanded_) {
            throw py::value_error("the block of " + std::to_string(count) +
                                  " rows goes past the height " + std::to_string(header_.height) +
                                  " (" + std::to_string(rowsHanded_) + " rows written)");
        }
        std::exception_ptr failure;
        {
            py::gil_scoped_release release;
            std::unique_lock lock{mutex_};
            if (block_) throw std::runtime_error("a kvb.Writer written from two threads at once");
            block_ = &rows;
            blockRows_ = static_cast<uint32_t>(count);
            blockTaken_ = 0;
            changed_.notify_all();
            changed_.wait(lock, [&] { return blockTaken_ == blockRows_ || finished_; });
            block_ = nullptr;
            rowsHanded_ += blockTaken_;
            failure = failure_;
        }
        if (failure) translate(failure);
    }

    // Waits for the save to end; throws what it failed with.
    void finish() {
        if (rowsHanded_ != header_.height) {
            throw py::value_error("closed after " + std::to_string(rowsHanded_) + " of " +
                                  std::to_string(header_.height) + " rows");
        }
        {
            py::gil_scoped_release release;
            worker_.join();
        }
        if (failure_) translate(std::exchange(failure_, nullptr));
    }

    void stop() {
        {
            std::lock_guard lock{mutex_};
            cancelled_ = true;
        }
        changed_.notify_all();
        joinWorker(worker_);
    }

private:
    class Source final : public host::RowSource {
    public:
        explicit Source(RowWriter& writer) : writer_(writer) {}
        void fillRow(uint32_t index, std::span<uint8_t> packed) override {
            writer_.take(index, packed);
        }

    private:
        RowWriter& writer_;
    };

    void take(uint32_t /*index*/, std::span<uint8_t> packed) {
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [&] { return (block_ && blockTaken_ < blockRows_) || cancelled_; });
        if (cancelled_) throw Cancelled{};
        block_->fill(blockTaken_, packed);
        if (++blockTaken_ == blockRows_) changed_.notify_all();
    }

    void run(const fs::path& file) {
        std::exception_ptr failure;
        try {
            Source source{*this};
            module().save(file, header_, source);
        } catch (const Cancelled&) {
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock{mutex_};
        failure_ = failure;
        finished_ = true;
        changed_.notify_all();
    }

    host::ImageHeader header_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const SourceRows* block_ = nullptr;
    uint32_t blockRows_ = 0;
    uint32_t blockTaken_ = 0;
    uint32_t rowsHanded_ = 0;
    bool finished_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

// ---- Source pages and pixel hashes ------------------------------------------------

// The SHA-256 (hex) of packed rows, 1 = black, padding 0: what `kvb hash` prints.
std::string hashOfRows(const uint8_t* rows, size_t size) {
    kvb::images::Sha256 sha;
    sha.update({rows, size});
    return kvb::images::Sha256::hex(sha.finish());
}

// The pages of an image file held in memory (PBM/PNM, PNG, TIFF, told by its
// first bytes), read through the tool's readers: packed rows, 1 = black,
// padding 0, and their hash, with the GIL released. The bytes are copied once
// into an unnamed memory file that the readers see as a file of their own.
class PageSource {
public:
    PageSource(const py::bytes& data, std::string name, uint64_t maxPixels)
        : bytes_(data), name_(std::move(name)) {
        options_.maxPixels = maxPixels;
    }
    ~PageSource() {
        file_.reset();
        if (stream_) std::fclose(stream_);
    }

    // Page number (from 1): {width, height, xres, yres, packed, hash}. A page
    // whose rows do not decode raises DamagedError; one the readers do not
    // take (no such page, not bi-level, another format) KvbError.
    // The number of pages, where the file says it without being read through
    // (TIFF, PDF); None for the others.
    std::optional<uint32_t> pageCount() {
        char* at = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes_.ptr(), &at, &size) != 0) throw py::error_already_set();
        return withoutGil([&] {
            if (!file_) open({at, static_cast<size_t>(size)});
            return file_->pageCount();
        });
    }

    py::dict page(uint32_t number) {
        Layout layout;
        kvb::host::ImageHeader header;
        std::string digest;
        char* at = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes_.ptr(), &at, &size) != 0) throw py::error_already_set();
        const std::string_view data{at, static_cast<size_t>(size)};
        Block block = withoutGil([&] {
            if (number == 0) throw host::Error(name_ + ": no page 0; pages count from 1");
            if (!file_ || number <= index_) open(data);
            while (index_ < number) {
                if (!file_->nextPage())
                    throw host::Error(name_ + ": no page " + std::to_string(number));
                ++index_;
            }
            kvb::images::ImageReader& reader = file_->page();
            header = reader.header();
            layout = Layout{header.width, header.height, true, false};
            Block filled = allocate(layout, layout.height);
            const size_t rowBytes = layout.rowBytes();
            try {
                for (uint32_t row = 0; row < layout.height; ++row)
                    reader.readRow(
                        {filled.bytes.get() + static_cast<size_t>(row) * rowBytes, rowBytes});
            } catch (const host::Error& e) {
                // The page was taken and its rows do not decode: damaged, not unsupported.
                throw Damaged(e.what());
            }
            digest = hashOfRows(filled.bytes.get(), rowBytes * layout.height);
            return filled;
        });
        py::dict found;
        found["width"] = header.width;
        found["height"] = header.height;
        found["xres"] = header.xResolution;
        found["yres"] = header.yResolution;
        found["packed"] = arrayOf(std::move(block), layout);
        found["hash"] = digest;
        return found;
    }

private:
    void open(std::string_view data) {
        file_.reset();
        if (stream_) std::fclose(std::exchange(stream_, nullptr));
        index_ = 0;
        const auto head =
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                     std::min(data.size(), kvb::images::formatHeadBytes));
        const std::optional<kvb::images::Format> format = kvb::images::formatOfBytes(head);
        if (!format || *format == kvb::images::Format::Kvb)
            throw host::Error(name_ + ": not a PBM, PNG, TIFF or PDF file");
        const int fd = memfd_create("kvb-page-source", MFD_CLOEXEC);
        if (fd < 0)
            throw host::Error(name_ + ": cannot make a memory file: " + std::strerror(errno));
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = errno;
                ::close(fd);
                throw host::Error(name_ + ": cannot fill a memory file: " + std::strerror(error));
            }
            done += static_cast<size_t>(n);
        }
        ::lseek(fd, 0, SEEK_SET);
        if (*format == kvb::images::Format::Tiff) {
            file_ = kvb::images::openTiffFile(fd, name_, options_);
            return;
        }
        if (*format == kvb::images::Format::Pdf) {
            file_ = kvb::images::openPdfFile(fd, name_, options_);
            return;
        }
        stream_ = ::fdopen(fd, "rb");
        if (!stream_) {
            ::close(fd);
            throw host::Error(name_ + ": cannot open a memory file");
        }
        file_ = *format == kvb::images::Format::Png
                    ? kvb::images::openPngFile(stream_, name_, options_)
                    : kvb::images::openPbmFile(stream_, name_, options_);
    }

    py::bytes bytes_;  // read without the GIL, never changed
    std::string name_;
    kvb::images::ReadOptions options_;
    std::FILE* stream_ = nullptr;
    std::unique_ptr<kvb::images::ImageFile> file_;
    uint32_t index_ = 0;  // the page the file is at (0: none yet)
};

// A PDF of Group 4 pages, as `kvb decode --pages` writes it, from packed
// pages (1 = black): [(packed, width, xres, yres), ...]. For kvb.migrate's
// restore; the file is built in a scratch file and handed back whole.
py::bytes pdfBytes(const py::list& pages, const std::string& title, const std::string& creator) {
    struct Page {
        const uint8_t* rows;
        host::ImageHeader header;
    };
    std::vector<py::array_t<uint8_t, py::array::c_style | py::array::forcecast>> arrays;
    std::vector<Page> list;
    for (const py::handle item : pages) {
        const auto t = item.cast<py::tuple>();
        if (t.size() != 4) throw py::value_error("a page is (packed, width, xres, yres)");
        auto packed = t[0].cast<py::array_t<uint8_t, py::array::c_style | py::array::forcecast>>();
        host::ImageHeader header;
        header.width = t[1].cast<uint32_t>();
        header.xResolution = t[2].cast<uint32_t>();
        header.yResolution = t[3].cast<uint32_t>();
        if (packed.ndim() != 2 ||
            static_cast<size_t>(packed.shape(1)) != host::bytesPerRow(header.width))
            throw py::value_error("a packed page must be (height, ceil(width / 8)) bytes");
        header.height = static_cast<uint32_t>(packed.shape(0));
        list.push_back({packed.data(), header});
        arrays.push_back(std::move(packed));
    }
    const std::string data = withoutGil([&] {
        const int fd = kvb::images::openScratchFile("a PDF");
        std::FILE* file = ::fdopen(fd, "w+b");
        if (!file) {
            ::close(fd);
            throw host::Error("cannot open a scratch file for a PDF");
        }
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
        const auto writer = kvb::images::openPdfWriter(file, title + ".pdf", {title, creator});
        for (const Page& page : list) {
            writer->begin(page.header);
            const size_t stride = host::bytesPerRow(page.header.width);
            for (uint32_t y = 0; y < page.header.height; ++y)
                writer->writeRow({page.rows + static_cast<size_t>(y) * stride, stride});
        }
        writer->finish();
        std::string bytes;
        std::rewind(file);
        char chunk[1 << 16];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            bytes.append(chunk, got);
        if (std::ferror(file)) throw host::Error("cannot read back the PDF from its scratch file");
        return bytes;
    });
    return py::bytes(data);
}

// Decodes a KVB file and hashes its normalised rows one at a time, without
// holding the image: (width, height, hash).
class HashSink final : public host::RunSink {
public:
    explicit HashSink(const Layout& layout)
        : layout_(layout), row_(host::bytesPerRow(layout.width)) {}
    void begin(const host::ImageHeader& header) override { checkUnchanged(header, layout_); }
    void runs(uint32_t /*index*/, std::span<const uint16_t> runs) override {
        fillRow(layout_, runs, row_.data(), {});
        sha_.update(row_);
    }
    std::string finish() { return kvb::images::Sha256::hex(sha_.finish()); }

private:
    const Layout& layout_;
    std::vector<uint8_t> row_;
    kvb::images::Sha256 sha_;
};

py::tuple hashKvb(const fs::path& file, std::optional<uint64_t> maxPixels) {
    Layout layout;
    const std::string digest = withoutGil([&] {
        const host::FileDescription d = describeKvb(file, maxPixels);
        layout = layoutOf(d.image, true);
        HashSink sink{layout};
        host::LoadOptions options;
        options.maxPixels = pixelLimit(maxPixels);
        module().loadRuns(file, sink, options);
        return sink.finish();
    });
    return py::make_tuple(layout.width, layout.height, digest);
}

// ---- The host library's rules for arguments ----------------------------------------

// A Python int as the host library's rules take it: beyond 64 bits, the
// nearest 64-bit value, which every rule refuses as a Python int would be.
int64_t wholeNumber(const py::int_& value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

uint64_t parseMaxPixels(const std::string& text, const std::string& name) {
    try {
        return host::parseMaxPixels(text);
    } catch (const host::Error& e) {
        throw py::value_error(name + " " + e.what());
    }
}

// ValueError naming the argument when a header field cannot be stored as given.
void checkHeaderFields(uint32_t width, uint32_t height, const py::int_& xres, const py::int_& yres,
                       const py::int_& rowOrder, const std::array<std::string, 3>& names) {
    const py::int_* resolutions[] = {&xres, &yres};
    for (size_t i = 0; i < 2; ++i) {
        if (auto problem = host::resolutionProblem(wholeNumber(*resolutions[i]), width, height))
            throw py::value_error(names[i] + " " +
                                  py::str(py::handle(*resolutions[i])).cast<std::string>() + " " +
                                  *problem);
    }
    if (auto problem = host::rowOrderProblem(wholeNumber(rowOrder)))
        throw py::value_error(names[2] + " " + py::str(py::handle(rowOrder)).cast<std::string>() +
                              " " + *problem);
}

// The bytes of a file whose header (at least) path holds that a load can
// read: the header and the most its stream can take. Raises as a read does
// for a header that is not KVB or declares more than maxPixels.
uint64_t bytesNeeded(const fs::path& file, std::optional<uint64_t> maxPixels) {
    const host::FileDescription d = withoutGil([&] { return describeKvb(file, maxPixels); });
    const uint64_t stream = host::mostStreamBytes(d.image.width, d.image.height);
    return stream > UINT64_MAX - d.streamStart ? UINT64_MAX : d.streamStart + stream;
}

// ---- Files in memory -------------------------------------------------------------
// ---- Files in memory -------------------------------------------------------------

void appendBuffer(host::MemoryFile& file, const py::buffer& data) {
    const py::buffer_info info = data.request();
    const auto* bytes = static_cast<const uint8_t*>(info.ptr);
    const auto size = static_cast<size_t>(info.size * info.itemsize);
    withoutGil([&] { file.append({bytes, size}); });
}

py::bytes readBytes(const host::MemoryFile& file, uint64_t offset, std::optional<uint64_t> count) {
    const uint64_t size = file.size();
    const uint64_t from = std::min(offset, size);
    const uint64_t n = std::min(count.value_or(size - from), size - from);
    py::bytes out{nullptr, static_cast<size_t>(n)};
    char* at = PyBytes_AsString(out.ptr());
    const size_t got = withoutGil([&] {
        return file.readAt(from, {reinterpret_cast<uint8_t*>(at), n});
    });
    if (got != n) throw py::value_error("the file in memory changed while it was read");
    return out;
}

}  // namespace

PYBIND11_MODULE(_kvb, m) {
    m.doc() = "The KVB host library for Python; use the kvb package, not this module.";
    findTraceEntries();
    shareReadMeter();
    try {
        loadedModule = std::make_unique<host::Module>(modulePath());
    } catch (const host::Error& e) {
        throw py::import_error(std::string(e.what()) + " (set KVB_MODULE to the path of kvb.so)");
    }
    m.attr("module_path") = module().path().string();
    m.attr("version") = KVB_VERSION;
    m.attr("describe_bytes") = host::describeBytes;
    m.attr("max_width") = host::maxWidth;
    // Whether reads measure where streams end (they say when bytes follow).
    m.attr("measures_streams") = host::ReadMeter::available();

    m.def("describe", &describe, py::arg("path"));
    m.def("read_measured", &readMeasured, py::arg("path"), py::arg("packed"),
          py::arg("max_pixels"));
    m.def("parse_max_pixels", &parseMaxPixels, py::arg("text"), py::arg("name"));
    m.def("check_header_fields", &checkHeaderFields, py::arg("width"), py::arg("height"),
          py::arg("xres"), py::arg("yres"), py::arg("row_order"), py::arg("names"));
    m.def("bytes_needed", &bytesNeeded, py::arg("path"), py::arg("max_pixels"));
    m.def(
        "check_pixel_limit",
        [](const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels) {
            withoutGil([&] { host::checkPixelLimit(name, width, height, maxPixels); });
        },
        py::arg("name"), py::arg("width"), py::arg("height"), py::arg("max_pixels"));
    m.def("trailing_detail", &host::trailingBytesDetail, py::arg("trailing_bytes"),
          py::arg("stream_end"));
    m.def("write", &writeImage, py::arg("path"), py::arg("array"), py::arg("packed"),
          py::arg("width"), py::arg("xres"), py::arg("yres"), py::arg("row_order"));

    // The host library's own whole-image load, for benchmarks against read().
    m.def(
        "host_load_image",
        [](const fs::path& file) {
            return withoutGil([&] { return module().loadImage(file).bits.size(); });
        },
        py::arg("path"));

    // For kvb.migrate: source pages through the tool's readers, and the
    // pixel hash of a KVB file (both private to the package).
    py::class_<PageSource>(m, "PageSource")
        .def(py::init<const py::bytes&, std::string, uint64_t>(), py::arg("data"), py::arg("name"),
             py::arg("max_pixels"))
        .def("page", &PageSource::page, py::arg("number"))
        .def("page_count", &PageSource::pageCount);
    m.def("pdf_bytes", &pdfBytes, py::arg("pages"), py::arg("title"), py::arg("creator"));
    m.def("hash_kvb", &hashKvb, py::arg("path"), py::arg("max_pixels"));
    kvb::migrate::addMigrate(m, &module);

    py::class_<RowReader>(m, "RowReader")
        .def(py::init<const fs::path&, bool, uint32_t, std::optional<uint64_t>>(), py::arg("path"),
             py::arg("packed"), py::arg("block_rows"), py::arg("max_pixels"))
        .def_property_readonly("width", &RowReader::width)
        .def_property_readonly("height", &RowReader::height)
        .def_property_readonly("trailing_bytes", &RowReader::trailingBytes)
        .def_property_readonly("stream_end", &RowReader::streamEnd)
        .def("next", &RowReader::next)
        .def("close", &RowReader::stop);

    py::class_<RowWriter>(m, "RowWriter")
        .def(py::init<const fs::path&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>(),
             py::arg("path"), py::arg("width"), py::arg("height"), py::arg("xres"), py::arg("yres"),
             py::arg("row_order"))
        .def_property_readonly("rows_written", &RowWriter::rowsWritten)
        .def("write", &RowWriter::write, py::arg("array"), py::arg("packed"))
        .def("finish", &RowWriter::finish)
        .def("abort", &RowWriter::stop);

    py::class_<host::MemoryFile>(m, "MemoryFile")
        .def(py::init(
            [] { return withoutGil([] { return std::make_unique<host::MemoryFile>(); }); }))
        .def_property_readonly("path", [](const host::MemoryFile& f) { return f.path().string(); })
        .def_property_readonly("size", [](const host::MemoryFile& f) { return f.size(); })
        .def("append", &appendBuffer, py::arg("data"))
        .def("read", &readBytes, py::arg("offset") = 0, py::arg("count") = py::none());
}
