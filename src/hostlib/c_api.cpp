// SPDX-License-Identifier: Apache-2.0
// The C interface (kvb.h) over the host library: every entry catches every
// exception and turns it into a status and a message kept per thread.
#include <kvb.h>
#include <kvb/host.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KVB_VERSION
// Fallback for a build that passes no KVB_VERSION of its own; kvb_version returns this text.
#define KVB_VERSION "0"
#endif

namespace fs = std::filesystem;
using namespace kvb::host;

// The state between opening and decoding: opening reads the header into description, and later
// calls work from that copy. Each decode loads from path again, so one decoder can decode more
// than once.
struct kvb_decoder {
    std::optional<MemoryFile> memory;  // the bytes of kvb_decoder_open_memory
    // The caller's file, or the path of memory when that is set, so describe and load need only
    // one way in. In the second case memory has to live as long as the path is used.
    fs::path path;
    FileDescription description;
    // Applied when rows are decoded, not when the file is opened, so a caller can open, read the
    // size and then set the limit.
    uint64_t maxPixels = defaultMaxPixels;
};

// The header's numbers for C are the host library's.
static_assert(KVB_MAX_WIDTH == maxWidth);
static_assert(KVB_DEFAULT_MAX_PIXELS == defaultMaxPixels);

namespace {

// Only failures write it: a successful call leaves the text of an earlier failure in place.
thread_local std::string lastError;

// A failure with its status, thrown inside the entries.
struct Failure {
    int status;
    std::string message;
};

// A row callback asked to stop.
struct Stopped {};

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Any result not listed counts as damaged data, because the filter has one code for both a failed
// read and a stream no encoder writes.
int statusOfLoad(int32_t result) {
    switch (result) {
        case resultNoMemory: return KVB_ERR_NO_MEMORY;
        case resultOpenReadFailed: return KVB_ERR_IO;
        default: return KVB_ERR_DAMAGED;
    }
}

// Unlike a load, a save has no input file to blame, so an unlisted result is reported as an
// internal error.
int statusOfSave(int32_t result) {
    switch (result) {
        case resultNoMemory: return KVB_ERR_NO_MEMORY;
        case resultOpenWriteFailed:
        case resultShortWrite: return KVB_ERR_IO;
        default: return KVB_ERR_INTERNAL;
    }
}

// Runs body, turning what it throws into a status; other is the status of a
// plain Error (what it means depends on the entry).
template <typename Body>
int guarded(int other, Body&& body) {
    // The first matching clause wins, so the specific types stand before Error, and bad_alloc
    // before std::exception, its base. In the other order, running out of memory would be reported
    // as KVB_ERR_INTERNAL.
    try {
        body();
        return KVB_OK;
    } catch (const Failure& failure) {
        lastError = failure.message;
        return failure.status;
    } catch (const Stopped&) {
        lastError = "stopped by the row callback";
        return KVB_ERR_STOPPED;
    } catch (const SizeLimitError& error) {
        lastError = error.what();
        return KVB_ERR_TOO_LARGE;
    } catch (const LoadError& error) {
        lastError = error.what();
        return statusOfLoad(error.result());
    } catch (const SaveError& error) {
        lastError = error.what();
        return statusOfSave(error.result());
    } catch (const Error& error) {
        lastError = error.what();
        return other;
    } catch (const std::bad_alloc&) {
        lastError = "out of memory";
        return KVB_ERR_NO_MEMORY;
    } catch (const std::exception& error) {
        lastError = error.what();
        return KVB_ERR_INTERNAL;
    } catch (...) {
        // A caller's callback may be C++ and throw a type of its own; without this clause it would
        // leave through the C interface.
        lastError = "an unknown failure";
        return KVB_ERR_INTERNAL;
    }
}

// Returns the status so that a check can report and leave in one statement. The argument checks
// run before guarded and throw nothing themselves.
int argumentError(const char* what) {
    lastError = what;
    return KVB_ERR_ARGUMENT;
}

// kvb.so beside this library, or the file KVB_MODULE names.
fs::path modulePath() {
    // An empty KVB_MODULE counts as unset.
    if (const char* configured = std::getenv("KVB_MODULE"); configured && *configured)
        return configured;
    // The address of a function defined here makes dladdr name the binary that contains this code,
    // wherever it is installed: /opt/x/lib/libhost.so gives /opt/x/lib/kvb.so.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&kvb_version), &self) && self.dli_fname)
        return fs::path(self.dli_fname).parent_path() / "kvb.so";
    return "kvb.so";
}

// The module, loaded on first use; a failure is kept and reported every time.
const Module& module() {
    struct Loaded {
        std::optional<Module> module;
        std::string failure;
    };
    // C++ runs this initialiser once, even when threads arrive together. The exception is caught
    // inside it because an initialiser that throws would be run again on the next call. A later
    // change of KVB_MODULE therefore has no effect in this process.
    static const Loaded loaded = [] {
        Loaded result;
        try {
            result.module.emplace(modulePath());
        } catch (const std::exception& error) {
            result.failure = error.what();
        }
        return result;
    }();
    // This throws, so module() must be called from inside guarded, as the decoding and encoding
    // functions do.
    if (!loaded.module) throw Failure{KVB_ERR_MODULE, loaded.failure};
    return *loaded.module;
}

kvb_colour colourOf(Colour c) {
    return {c.red, c.green, c.blue};
}

// Both conversions fill the result by position, and the two structs list their components in
// opposite orders: the C colour {0xFF, 0, 0} becomes {0, 0, 0xFF} here. Reordering the fields of
// either struct would swap red and blue without a compile error.
Colour colourOf(kvb_colour c) {
    return {c.blue, c.green, c.red};
}

// Takes over only what describes the image. long_header, stream_offset and file_size are results
// of opening a file, and an encode ignores them.
ImageHeader headerOf(const kvb_info& info) {
    ImageHeader header;
    header.width = info.width;
    header.height = info.height;
    header.xResolution = info.x_resolution;
    header.yResolution = info.y_resolution;
    header.rowOrder = info.row_order;
    header.palette = {colourOf(info.colours[0]), colourOf(info.colours[1])};
    return header;
}

void fillInfo(const FileDescription& d, kvb_info& info) {
    info = {};
    info.width = d.image.width;
    info.height = d.image.height;
    info.x_resolution = d.image.xResolution;
    info.y_resolution = d.image.yResolution;
    info.row_order = d.image.rowOrder;
    info.colours[0] = colourOf(d.image.palette[0]);
    info.colours[1] = colourOf(d.image.palette[1]);
    info.long_header = d.form == HeaderForm::Long;
    info.stream_offset = d.streamStart;
    info.file_size = d.fileSize;
}

// Needs decoder.path to be set. An empty result means the file is of another kind and gets its own
// status; other failures arrive as exceptions and are left to guarded.
void describeInto(kvb_decoder& decoder) {
    std::optional<FileDescription> description = module().describe(decoder.path);
    if (!description) throw Failure{KVB_ERR_NOT_KVB, decoder.path.string() + ": not a KVB file"};
    decoder.description = *description;
}

// Hands each row to a callback, turned over when asked so that 1 is black.
class CallbackSink final : public RowSink {
public:
    CallbackSink(kvb_row_callback callback, void* user, bool invert, uint32_t width)
        : callback_(callback),
          user_(user),
          invert_(invert),
          width_(width),
          row_(bytesPerRow(width)) {}
    // The bytes handed on are valid only during the callback: an inverted row sits in row_, which
    // the next row overwrites. row_ is allocated once, in the constructor, and holds
    // bytesPerRow(width) bytes, so packed must not be longer.
    void row(uint32_t index, std::span<const uint8_t> packed) override {
        const uint8_t* bytes = packed.data();
        if (invert_) {
            std::transform(packed.begin(), packed.end(), row_.begin(),
                           [](uint8_t b) { return static_cast<uint8_t>(~b); });
            // Inverting also turns the unused bits after the last pixel to 1, which would look
            // like black pixels past the edge. For width 10, 0xFF00 >> 2 is 0x3FC0, whose low byte
            // 0xC0 keeps the two pixels of the last byte. A width that is a multiple of 8 has no
            // such bits.
            if (width_ % 8 != 0) row_.back() &= static_cast<uint8_t>(0xFF00 >> (width_ % 8));
            bytes = row_.data();
        }
        if (callback_(user_, index, bytes, packed.size()) != 0) throw Stopped{};
    }

private:
    kvb_row_callback callback_;
    void* user_;
    bool invert_;
    uint32_t width_;
    std::vector<uint8_t> row_;
};

// Lives on the stack of kvb_decode and is passed as the callback's user pointer, which works
// because decoding ends before that function returns.
struct BufferTarget {
    uint8_t* out;
    size_t stride;
};

int copyRow(void* user, uint32_t y, const uint8_t* row, size_t rowBytes) {
    auto& target = *static_cast<BufferTarget*>(user);
    // The product is formed in size_t because stride is one. kvb_decode has already checked that
    // every row fits. Only rowBytes are written, so the caller's bytes between the row's end and
    // the stride stay as they were.
    std::memcpy(target.out + y * target.stride, row, rowBytes);
    return 0;
}

class CallbackSource final : public RowSource {
public:
    CallbackSource(kvb_row_source source, void* user) : source_(source), user_(user) {}
    void fillRow(uint32_t index, std::span<uint8_t> packed) override {
        // Stopped ends the save; guarded turns it into KVB_ERR_STOPPED, and no finished output is
        // handed over.
        if (source_(user_, index, packed.data(), packed.size()) != 0) throw Stopped{};
    }

private:
    kvb_row_source source_;
    void* user_;
};

struct BufferSource {
    const uint8_t* rows;
    size_t stride;
};

int readRow(void* user, uint32_t y, uint8_t* row, size_t rowBytes) {
    const auto& source = *static_cast<BufferSource*>(user);
    // No buffer size reaches this point, so the caller must provide enough rows. With a stride of
    // 16 and 10 bytes in a row, 3 rows need 2 x 16 + 10 = 42 bytes, as the last row is read only
    // to its end.
    std::memcpy(row, source.rows + y * source.stride, rowBytes);
    return 0;
}

// What every encoder needs before the host library is asked.
int checkEncode(const kvb_info* info, const void* source) {
    // The image's own rules (width, pixel limit) are the host library's, in save().
    if (!info || !source) return argumentError("a null image description or row source");
    return KVB_OK;
}

// A new file beside path, to rename into place. Created with mode 0666 for the
// process's umask to narrow, as a file the caller created would be (reading
// the umask would change it for every thread a moment).
class TemporaryBeside {
public:
    // The temporary name extends the target's own path, so both are in one directory and the
    // rename does not have to cross file systems, which rename cannot do.
    explicit TemporaryBeside(const fs::path& path) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
            std::string name = path.string() + suffix;
            // O_EXCL makes the call fail when the name is taken, so an existing file is never
            // opened or cut. The descriptor is closed at once: the call only reserves the name,
            // and the save opens it by path.
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                path_ = std::move(name);
                return;
            }
            // Only a taken name is worth another try; a missing directory or a lack of permission
            // would fail the same way 100 times.
            if (errno != EEXIST) break;
        }
        throw Failure{KVB_ERR_IO,
                      path.string() + ": cannot create a file beside it: " + systemReason(errno)};
    }
    ~TemporaryBeside() {
        // Removes the file on every way out that did not reach a successful rename, including an
        // exception during the save.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would own the same name, and the first of the two to be destroyed would delete the
    // other's file.
    TemporaryBeside(const TemporaryBeside&) = delete;
    TemporaryBeside& operator=(const TemporaryBeside&) = delete;
    const fs::path& path() const { return path_; }
    void renameTo(const fs::path& path) {
        if (::rename(path_.c_str(), path.c_str()) != 0)
            throw Failure{KVB_ERR_IO,
                          path.string() + ": cannot rename into place: " + systemReason(errno)};
        // An empty path tells the destructor that nothing is left to delete.
        path_.clear();
    }

private:
    fs::path path_;
};

int encodeToFile(const char* path, const kvb_info* info, kvb_row_source source, void* user,
                 uint64_t maxPixels) {
    if (!path) return argumentError("a null path");
    // The cast serves only the null test; the pointer is never called or read through as void*.
    if (const int status = checkEncode(info, reinterpret_cast<void*>(source)); status != KVB_OK)
        return status;
    return guarded(KVB_ERR_ARGUMENT, [&] {
        // Fetched before the temporary file is made, so a module that cannot be loaded creates
        // nothing on disk.
        const Module& m = module();
        TemporaryBeside temporary{path};
        CallbackSource rows{source, user};
        m.save(temporary.path(), headerOf(*info), rows, SaveOptions{.maxPixels = maxPixels});
        // Reached only after save returned without throwing. Until then a file already at path
        // keeps its old content, and the rename replaces it in one step.
        temporary.renameTo(path);
    });
}

int encodeToMemory(const kvb_info* info, kvb_row_source source, void* user, uint64_t maxPixels,
                   void** out, size_t* outSize) {
    if (!out || !outSize) return argumentError("a null output pointer");
    *out = nullptr;
    *outSize = 0;
    if (const int status = checkEncode(info, reinterpret_cast<void*>(source)); status != KVB_OK)
        return status;
    return guarded(KVB_ERR_ARGUMENT, [&] {
        const Module& m = module();
        // The save writes to a path, so encoding to memory goes through a MemoryFile and copies
        // its bytes out afterwards.
        MemoryFile file;
        CallbackSource rows{source, user};
        m.save(file.path(), headerOf(*info), rows, SaveOptions{.maxPixels = maxPixels});
        const std::vector<uint8_t> bytes = file.bytes();
        // malloc(0) may return null, which would be taken for a lack of memory, so at least one
        // byte is requested. malloc matches the free in kvb_free. The outputs are set only after
        // the copy is complete.
        void* copy = std::malloc(std::max<size_t>(1, bytes.size()));
        if (!copy) throw std::bad_alloc{};
        std::memcpy(copy, bytes.data(), bytes.size());
        *out = copy;
        *outSize = bytes.size();
    });
}

}  // namespace

extern "C" {

const char* kvb_version(void) {
    return KVB_VERSION;
}

// Fixed texts per status that need no freeing; kvb_last_error gives the details of a particular
// failure.
const char* kvb_strerror(int status) {
    switch (status) {
        case KVB_OK: return "success";
        case KVB_ERR_ARGUMENT: return "invalid argument";
        case KVB_ERR_NOT_KVB: return "not a KVB file";
        case KVB_ERR_IO: return "input or output failed";
        case KVB_ERR_DAMAGED: return "damaged or cut data";
        case KVB_ERR_TOO_LARGE: return "image beyond the pixel limit";
        case KVB_ERR_NO_MEMORY: return "out of memory";
        case KVB_ERR_STOPPED: return "stopped by the row callback";
        case KVB_ERR_MODULE: return "the filter module cannot be loaded";
        case KVB_ERR_INTERNAL: return "internal error";
        default: return "unknown status";
    }
}

const char* kvb_last_error(void) {
    // The pointer belongs to the calling thread's string and can become invalid at that thread's
    // next failure, so a caller that keeps the text must copy it.
    return lastError.c_str();
}

size_t kvb_row_bytes(uint32_t width) {
    return bytesPerRow(width);
}

void kvb_info_init(kvb_info* info, uint32_t width, uint32_t height) {
    if (!info) return;
    *info = {};
    info->width = width;
    info->height = height;
    // Row order 1 is the format's top-first code. With white as colour 0 and black as colour 1, a
    // 1 bit means black; the resolutions stay 0.
    info->row_order = 1;
    info->colours[0] = {0xFF, 0xFF, 0xFF};
    info->colours[1] = {0x00, 0x00, 0x00};
}

int kvb_decoder_open_file(const char* path, kvb_decoder** decoder) {
    if (!path || !decoder) return argumentError("a null path or decoder pointer");
    *decoder = nullptr;
    // Asked first so that a missing or unreachable path is reported with the system's own reason.
    if (struct stat status{}; ::stat(path, &status) != 0) {
        lastError = std::string(path) + ": " + systemReason(errno);
        return KVB_ERR_IO;
    }
    return guarded(KVB_ERR_IO, [&] {
        // The unique_ptr frees the decoder if describeInto throws; ownership passes to the caller
        // only in the last step.
        auto opened = std::make_unique<kvb_decoder>();
        opened->path = path;
        describeInto(*opened);
        *decoder = opened.release();
    });
}

int kvb_decoder_open_memory(const void* data, size_t size, kvb_decoder** decoder) {
    // A null buffer is accepted with size 0 and is then judged like any other content.
    if ((!data && size != 0) || !decoder) return argumentError("a null buffer or decoder pointer");
    *decoder = nullptr;
    return guarded(KVB_ERR_IO, [&] {
        auto opened = std::make_unique<kvb_decoder>();
        opened->memory.emplace(std::span<const uint8_t>{static_cast<const uint8_t*>(data), size});
        opened->path = opened->memory->path();
        describeInto(*opened);
        *decoder = opened.release();
    });
}

void kvb_decoder_free(kvb_decoder* decoder) {
    delete decoder;
}

int kvb_decoder_set_max_pixels(kvb_decoder* decoder, uint64_t max_pixels) {
    if (!decoder) return argumentError("a null decoder");
    decoder->maxPixels = max_pixels;
    return KVB_OK;
}

int kvb_decoder_info(const kvb_decoder* decoder, kvb_info* info) {
    if (!decoder || !info) return argumentError("a null decoder or description");
    fillInfo(decoder->description, *info);
    return KVB_OK;
}

int kvb_decode_rows(kvb_decoder* decoder, kvb_row_callback callback, void* user, unsigned flags) {
    if (!decoder || !callback) return argumentError("a null decoder or callback");
    return guarded(KVB_ERR_DAMAGED, [&] {
        const ImageHeader& image = decoder->description.image;
        // Rows are inverted only when the flag asks for it and colour 1 is not already the dark
        // one; otherwise the stored bits pass unchanged.
        const bool invert = (flags & KVB_DECODE_BLACK_IS_ONE) && !oneIsDark(image.palette);
        CallbackSink sink{callback, user, invert, image.width};
        module().load(decoder->path, sink, LoadOptions{.maxPixels = decoder->maxPixels});
    });
}

int kvb_decode(kvb_decoder* decoder, void* out, size_t size, size_t stride, unsigned flags) {
    if (!decoder || !out) return argumentError("a null decoder or buffer");
    const ImageHeader& image = decoder->description.image;
    const size_t rowBytes = bytesPerRow(image.width);
    if (stride < rowBytes) return argumentError("the stride is less than a row's bytes");
    // The division comes first so that stride * height cannot wrap around. Height 0 skips both
    // tests, which avoids dividing by zero. The full product is required: stride 16 and height 3
    // need 48 bytes, although the end of the last stride is not written.
    if (image.height != 0 && (stride > SIZE_MAX / image.height || size < stride * image.height))
        return argumentError("the buffer is smaller than stride x height");
    BufferTarget target{static_cast<uint8_t*>(out), stride};
    return kvb_decode_rows(decoder, &copyRow, &target, flags);
}

int kvb_encode_file(const char* path, const kvb_info* info, const void* rows, size_t stride,
                    uint64_t max_pixels) {
    // A null info only skips this test; checkEncode rejects it later.
    if (info && stride < bytesPerRow(info->width))
        return argumentError("the stride is less than a row's bytes");
    BufferSource source{static_cast<const uint8_t*>(rows), stride};
    // This has to be tested here: the source passed on is readRow, which is never null, so
    // checkEncode would not notice null rows and readRow would copy from them.
    if (!rows) return argumentError("null rows");
    return encodeToFile(path, info, &readRow, &source, max_pixels);
}

int kvb_encode_memory(const kvb_info* info, const void* rows, size_t stride, uint64_t max_pixels,
                      void** out, size_t* out_size) {
    if (info && stride < bytesPerRow(info->width))
        return argumentError("the stride is less than a row's bytes");
    if (!rows) return argumentError("null rows");
    BufferSource source{static_cast<const uint8_t*>(rows), stride};
    return encodeToMemory(info, &readRow, &source, max_pixels, out, out_size);
}

int kvb_encode_file_rows(const char* path, const kvb_info* info, kvb_row_source source, void* user,
                         uint64_t max_pixels) {
    return encodeToFile(path, info, source, user, max_pixels);
}

int kvb_encode_memory_rows(const kvb_info* info, kvb_row_source source, void* user,
                           uint64_t max_pixels, void** out, size_t* out_size) {
    return encodeToMemory(info, source, user, max_pixels, out, out_size);
}

void kvb_free(void* memory) {
    // Pairs with the malloc in encodeToMemory; a null pointer does nothing.
    std::free(memory);
}

}  // extern "C"
