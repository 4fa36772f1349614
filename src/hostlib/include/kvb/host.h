// SPDX-License-Identifier: Apache-2.0
// The KVB host library: drives the filter module kvb.so through its four
// exported entries, the way an imaging host does, and offers plain C++ on top.
//
//   Module module{Module::defaultPath()};
//   PackedImage page = module.loadImage("page.kvb");     // whole image
//   module.save("copy.kvb", page);
//
// Streaming: load() hands a RowSink one packed row at a time (loadRuns() a
// RunSink the run lengths themselves) and save() asks a RowSource for one row
// at a time, so memory stays flat in the image height.
// The module delivers rows as run lengths; the library checks every row's runs
// against the width before it fills a packed row from them (whole-byte stores).
//
// Every failure is an Error whose message names the file, what went wrong (the
// module's result code in words) and, for a load, the row reached. An
// exception thrown by a RowSink or RowSource stops the call and propagates
// unchanged once the module has released everything.
//
// A Module is immutable after construction: its member functions may be called
// from several threads at once (the module keeps no state between calls).
#pragma once

#include "kvb_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvb::host {

namespace detail {
struct ModuleEntries;
}

// ---- Images ----------------------------------------------------------------

// A colour entry, with its bytes in the host's order: blue, green, red.
struct Colour {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};
inline constexpr Colour white{0xFF, 0xFF, 0xFF};
inline constexpr Colour black{0x00, 0x00, 0x00};

// The colours that bit values 0 and 1 show.
using Palette = std::array<Colour, 2>;
inline constexpr Palette whiteAndBlack{white, black};

// Perceived brightness, 0 (black) to 255000 (white).
constexpr uint32_t luminance(Colour c) {
    return 299u * c.red + 587u * c.green + 114u * c.blue;
}

// Whether bit 1 shows the darker colour, so that the bits read "1 = black" as
// they are. Two equally bright colours count as already in that order.
constexpr bool oneIsDark(const Palette& palette) {
    return luminance(palette[1]) <= luminance(palette[0]);
}

// Images wider than this cannot be loaded by the module; the library refuses
// to save them.
inline constexpr uint32_t maxWidth = kvbMaxWidth;

// Decompression-bomb limit: a few bytes of coded stream may declare (and,
// for white rows, even hold) terabytes of pixels. Loads and saves refuse an
// image whose declared width x height exceeds their maxPixels (a row of width
// 0 counting as 1 pixel: rows cost work too); the default admits a 99213 x
// 70157 drawing, and 0 lifts the limit.
inline constexpr uint64_t defaultMaxPixels = uint64_t{1} << 33;

// Bytes of one packed row: 1 bit per pixel, most significant bit first.
constexpr size_t bytesPerRow(uint32_t width) {
    return (static_cast<size_t>(width) + 7) / 8;
}

// Everything a KVB file records about its image besides the pixels.
struct ImageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t xResolution = 0;  // dots per inch; 0 when not known
    uint32_t yResolution = 0;
    uint32_t rowOrder = 1;  // the host's row-order code: 1, or 4 for any other
    Palette palette = whiteAndBlack;
};

// What a header can record besides the size. An image of up to maxShortSize
// pixels each way gets the short header, whose resolutions are 16-bit; a
// larger one the long header, with 32-bit resolutions. The row-order code is
// 1 (top row first) or 4 (any other order). The module stores a resolution
// beyond its field cut to the field's bits, so saves refuse one; it stores
// any row order other than 1 as 4, as a host's other orders are, so front
// ends that take the code from users refuse other values themselves
// (rowOrderProblem).
inline constexpr uint32_t maxShortSize = kvbMaxShortSize;
constexpr bool hasShortHeader(uint64_t width, uint64_t height) {
    return width <= maxShortSize && height <= maxShortSize;
}
// The largest resolution the header of a width x height image records.
constexpr uint32_t maxResolution(uint64_t width, uint64_t height) {
    return hasShortHeader(width, height) ? kvbMax16Bit : UINT32_MAX;
}
// Why value cannot be recorded as a resolution of a width x height image, or
// nothing when it can. The words follow the value's name and the value, as in
// "--xres 70000 is more than a KVB file holds: ...".
std::optional<std::string> resolutionProblem(int64_t value, uint64_t width, uint64_t height);
// The same for a row-order code.
std::optional<std::string> rowOrderProblem(int64_t value);
// Throws Error ("FILE: the horizontal resolution of 70000 dpi is more than
// ...") when header holds a resolution that its file cannot record.
void checkResolutions(const std::string& file, const ImageHeader& header);

// A whole 1-bit image: height rows of bytesPerRow(width) bytes, padding bits 0.
struct PackedImage {
    ImageHeader header;
    std::vector<uint8_t> bits;

    // An image of colour-0 pixels; throws Error when it cannot be held in memory.
    static PackedImage blank(const ImageHeader& header);

    size_t stride() const { return bytesPerRow(header.width); }
    std::span<uint8_t> row(uint32_t y) { return {bits.data() + y * stride(), stride()}; }
    std::span<const uint8_t> row(uint32_t y) const {
        return {bits.data() + y * stride(), stride()};
    }
};

// Sets row to the pixels of a run-length row: alternating runs of 0 and 1 bits,
// starting with 0 bits. The runs must cover exactly the row's width; padding
// bits end up 0; row need not be cleared first. Long runs are filled with
// whole-word stores.
void fillRowFromRuns(std::span<const uint16_t> runs, std::span<uint8_t> row);

// Sum of the run lengths, to check a row against its width before filling.
uint64_t runTotal(std::span<const uint16_t> runs);

// ---- Errors ----------------------------------------------------------------

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An image whose declared size is beyond the limit. Its message is "FILE: the
// image is W x H pixels, more than the limit of N pixels".
class SizeLimitError : public Error {
public:
    SizeLimitError(const std::string& file, uint64_t width, uint64_t height, uint64_t limit);
    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    uint64_t limit() const { return limit_; }

private:
    uint64_t width_, height_, limit_;
};

// Throws SizeLimitError when width x height exceeds maxPixels (0: no limit).
void checkPixelLimit(const std::string& file, uint64_t width, uint64_t height, uint64_t maxPixels);

// A pixel limit given as text (an option's value): a whole number in decimal
// digits from 0 (no limit) to 2^64 - 1, nothing else. Throws Error whose words
// follow the option's name: "must be a whole number from 0 (no limit) to
// 18446744073709551615, not '-5'".
uint64_t parseMaxPixels(std::string_view text);

// A load that the module or the library gave up on after rowsDelivered rows.
// Its message is "FILE: REASON".
class LoadError : public Error {
public:
    LoadError(const std::string& file, const std::string& reason, int32_t result,
              uint32_t rowsDelivered)
        : Error(file + ": " + reason),
          reason_(reason),
          result_(result),
          rowsDelivered_(rowsDelivered) {}
    const std::string& reason() const { return reason_; }
    int32_t result() const { return result_; }  // the module's result code
    uint32_t rowsDelivered() const { return rowsDelivered_; }

private:
    std::string reason_;
    int32_t result_;
    uint32_t rowsDelivered_;
};

// The module's result codes and what they mean.
inline constexpr int32_t resultOk = kvbOk;
inline constexpr int32_t resultNoMemory = kvbErrNoMemory;
inline constexpr int32_t resultShortWrite = kvbErrShortWrite;
inline constexpr int32_t resultFailedRead = kvbErrRead;
inline constexpr int32_t resultNoFileName = kvbErrNoFileName;
inline constexpr int32_t resultOpenReadFailed = kvbErrOpenRead;
inline constexpr int32_t resultOpenWriteFailed = kvbErrOpenWrite;
inline constexpr int32_t resultBitsPerPixel = kvbErrBitsPerPixel;
// What the library's callbacks return to stop a call: a row the library
// rejected, or a sink or source that threw.
inline constexpr int32_t resultHostStopped = 0x484F5354;

// A save that the module or the library gave up on after rowsWritten rows.
// Its message is "FILE: REASON".
class SaveError : public Error {
public:
    SaveError(const std::string& file, const std::string& reason, int32_t result,
              uint32_t rowsWritten, int systemError)
        : Error(file + ": " + reason),
          result_(result),
          rowsWritten_(rowsWritten),
          systemError_(systemError) {}
    int32_t result() const { return result_; }  // the module's result code
    uint32_t rowsWritten() const { return rowsWritten_; }
    int systemError() const { return systemError_; }  // errno after the module returned, or 0

private:
    int32_t result_;
    uint32_t rowsWritten_;
    int systemError_;
};

// A failed load in the words that users read (the tool, the loaders): the
// row and the reason, without the result code, e.g. "cannot decode row 7 of
// 20: the file ends early or its stream is damaged". height: the image's.
std::string loadFailureText(const LoadError& failure, uint32_t height);

// "failed read (-7)" and the like.
std::string resultText(int32_t result);
// "failed read" and the like: the words without the number.
std::string resultMeaning(int32_t result);

// ---- Streaming interfaces --------------------------------------------------

// Receives the rows of a load, top first. The span is valid during the call.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Before the first row (and for an image without rows, at the end), with
    // the resolutions, row order and colours as the module handed them over.
    virtual void begin(const ImageHeader& /*header*/) {}
    virtual void row(uint32_t index, std::span<const uint8_t> packed) = 0;
};

// Receives the rows of a load as the module delivers them: run lengths that
// alternate between 0 and 1 bits, starting with 0 bits, checked to add up to
// the width. The span is valid during the call.
class RunSink {
public:
    virtual ~RunSink() = default;
    virtual void begin(const ImageHeader& /*header*/) {}  // as RowSink::begin
    virtual void runs(uint32_t index, std::span<const uint16_t> runs) = 0;
};

// Supplies the rows of a save, top first: fills packed (bytesPerRow bytes; the
// padding bits may hold anything).
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual void fillRow(uint32_t index, std::span<uint8_t> packed) = 0;
};

// ---- Files -----------------------------------------------------------------

enum class HeaderForm { Short, Long };

struct FileDescription {
    ImageHeader image;  // colours read from the header
    uint32_t bitsPerPixel = 1;
    uint64_t imageSize = 0;  // as the module reports it: rows padded to 4 bytes
    HeaderForm form = HeaderForm::Short;
    uint64_t streamStart = 0;  // offset of the coded stream: the header's size
    uint64_t fileSize = 0;
};

struct LoadOptions {
    // The module's read size for the coded stream, at least 1.
    uint32_t readBufferSize = 32768;
    // A file whose header declares more pixels is refused before any row (0: no limit).
    uint64_t maxPixels = defaultMaxPixels;
};

struct SaveOptions {
    // An image of more pixels is refused before the file is opened (0: no limit).
    uint64_t maxPixels = defaultMaxPixels;
};

// What verify() found.
enum class Verdict {
    Sound,          // every row decoded, and the stream ends where the file ends
    Cut,            // the file ends before the last row's code
    Damaged,        // the module or the library refused a row: not an encoder's stream
    TrailingBytes,  // every row decoded, and bytes follow the end of the stream
};

struct StreamCheck {
    Verdict verdict = Verdict::Sound;
    FileDescription description;
    uint32_t rowsDecoded = 0;
    uint64_t streamBytesRead = 0;  // what the decoder fetched
    uint64_t streamBytesInFile = 0;
    std::string detail;  // why, when not sound
};

// What loadMeasured() and loadRunsMeasured() found: the file's description, where its coded
// stream ends (a file offset) and how many bytes of the file follow it.
struct MeasuredLoad {
    FileDescription description;
    uint64_t streamEnd = 0;
    uint64_t trailingBytes = 0;
};

// The most bytes that the coded stream of a width x height image can take, a
// bound with room to spare: a row costs at most width + 1 modes, each with at
// most two runs of a few symbols, and a symbol at most 17 bits, since every
// model total stays below 2^15. A host that copies a stream from a pipe
// needs no more than this after the header (saturates at UINT64_MAX).
uint64_t mostStreamBytes(uint64_t width, uint64_t height);

// How verify() and measured loads word bytes after the stream: "3 trailing
// bytes after the end of the stream at byte 120".
std::string trailingBytesDetail(uint64_t trailingBytes, uint64_t streamEnd);

// The most bytes of a file that describe() reads: the longer header form.
// A description of this many leading bytes is the description of the file.
inline constexpr uint32_t describeBytes = kvbLongHeaderSize;

// ---- Files in memory ---------------------------------------------------------

// A file that lives in memory (an anonymous memfd; a temporary file, unlinked
// when the object goes, where there is none), reachable through a path that
// the module can open for reading and for writing. It lets a host load from
// bytes and save to bytes through the module's own file entries. One object
// is for one thread at a time.
class MemoryFile {
public:
    // An empty file; throws Error when none can be created.
    MemoryFile();
    explicit MemoryFile(std::span<const uint8_t> bytes);
    ~MemoryFile();
    MemoryFile(MemoryFile&& other) noexcept;
    MemoryFile& operator=(MemoryFile&& other) noexcept;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // The path to hand to Module (describe, load, save): "/proc/self/fd/N"
    // for a memfd. Valid while the object lives.
    const std::filesystem::path& path() const { return path_; }

    // Adds bytes at the end; throws Error when they cannot be stored.
    void append(std::span<const uint8_t> bytes);
    // The size now (after a save: what the module wrote).
    uint64_t size() const;
    // Up to buffer.size() bytes from offset; returns how many were read.
    size_t readAt(uint64_t offset, std::span<uint8_t> buffer) const;
    std::vector<uint8_t> bytes() const;

private:
    int fd_ = -1;
    std::filesystem::path path_;
    bool unlinkOnClose_ = false;
};

// ---- The module ------------------------------------------------------------

class Module {
public:
    // Loads the module; throws Error naming the path and the loader's reason.
    explicit Module(const std::filesystem::path& path);
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // KVB_MODULE when set, else lib/kvb.so beside the executable's bin/ folder.
    static std::filesystem::path defaultPath();
    const std::filesystem::path& path() const { return path_; }

    // The description of a KVB file, or nullopt when it is not one. Throws
    // Error when the file cannot be opened or is not a regular file.
    std::optional<FileDescription> describe(const std::filesystem::path& file) const;

    // Decodes every row into sink. Throws Error when the file is not a KVB
    // file, SizeLimitError when it declares more than options.maxPixels,
    // LoadError when the module or the library gives up on a row.
    FileDescription load(const std::filesystem::path& file, RowSink& sink,
                         const LoadOptions& options = {}) const;
    // The same, with the rows as the module delivers them (no pixel fill).
    FileDescription loadRuns(const std::filesystem::path& file, RunSink& sink,
                             const LoadOptions& options = {}) const;
    PackedImage loadImage(const std::filesystem::path& file, const LoadOptions& options = {}) const;
    // The same into image, whose buffer is kept when it has the size already:
    // each row is filled in place from the runs, without a clear or a copy. On
    // an exception, image holds the header and the rows decoded so far.
    FileDescription loadImage(const std::filesystem::path& file, PackedImage& image,
                              const LoadOptions& options = {}) const;

    // Writes a KVB file with source's rows. Throws Error on failure (SaveError
    // when the module gave up, and SizeLimitError, before the file is opened,
    // for an image beyond options.maxPixels); the file then holds whatever
    // the module had written (write to a temporary name).
    void save(const std::filesystem::path& file, const ImageHeader& header, RowSource& source,
              const SaveOptions& options = {}) const;
    void save(const std::filesystem::path& file, const PackedImage& image,
              const SaveOptions& options = {}) const;

    // load(), measuring where the coded stream ends as loadRunsMeasured()
    // does: whether bytes follow it (two files joined, say), which load()
    // passes over without a word.
    MeasuredLoad loadMeasured(const std::filesystem::path& file, RowSink& sink,
                              const LoadOptions& options = {}) const;

    // Decodes every row with a read size of 1 byte and measures how much of
    // the stream the decoder fetched. Needs a host that meters kernel reads
    // (ReadMeter::available()); throws Error otherwise, or when the file
    // cannot be opened, is not a KVB file or declares more than
    // options.maxPixels (its readBufferSize is not used).
    StreamCheck verify(const std::filesystem::path& file, const LoadOptions& options = {}) const;

    // As loadRuns(), measuring the stream as verify() does, so that the result
    // says whether bytes follow the end of the stream: the last few
    // kilobytes of the file are read a byte at a time through a ReadMeter;
    // a stream that ends before them is measured again with reads of a byte.
    // Throws as loadRuns(), and Error when the host does not meter the
    // kernel's reads.
    MeasuredLoad loadRunsMeasured(const std::filesystem::path& file, RunSink& sink,
                                  const LoadOptions& options = {}) const;

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
    const detail::ModuleEntries* entries_ = nullptr;
};

// Counts the bytes that kernel reads deliver on this thread while it lives.
// It works in a process that links the library's read-meter objects (target
// kvbhost_read_meter), which put a counting krnFileRead in front of the
// kernel's; the module's reads resolve to it.
class ReadMeter {
public:
    ReadMeter();
    ~ReadMeter();
    ReadMeter(const ReadMeter&) = delete;
    ReadMeter& operator=(const ReadMeter&) = delete;

    uint64_t bytes() const { return bytes_; }
    void add(uint64_t count) { bytes_ += count; }
    // From `count` bytes on, reads deliver one byte each (a read that starts
    // before stops there), so that bytes() says exactly where the reader
    // stopped after that point while the reads before it stay large.
    void readSinglyFrom(uint64_t count) { singlyFrom_ = count; }
    // How much of a read of `wanted` bytes to let through now.
    uint32_t allowed(uint32_t wanted) const {
        if (bytes_ >= singlyFrom_) return wanted < 1 ? wanted : 1;
        const uint64_t before = singlyFrom_ - bytes_;
        return before < wanted ? static_cast<uint32_t>(before) : wanted;
    }

    // Whether the counting krnFileRead is the one that the module binds to.
    static bool available();
    // The meter active on the calling thread, or null.
    static ReadMeter* current();

private:
    uint64_t bytes_ = 0;
    uint64_t singlyFrom_ = UINT64_MAX;
    ReadMeter* previous_;
};

// ---- Names of pages ----------------------------------------------------------

// The file that page (from 1) of a document of pages goes to: STEM.EXT for the
// only page, else STEM-N.EXT with N padded with zeros to as many digits as
// pages has, so that the names sort in page order (doc-01 ... doc-12).
std::string pageFileName(std::string_view stem, std::string_view extension, uint32_t page,
                         uint32_t pages);

}  // namespace kvb::host
