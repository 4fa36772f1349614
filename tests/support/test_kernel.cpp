// SPDX-License-Identifier: Apache-2.0
// The test kernel: the nine krn* services over in-memory files, with an event
// log, fault injection and block accounting (test_kernel.h).
#include "test_kernel.h"

#include <qx/filter.h>
#include <qx/kernel.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace testkernel {
namespace {

// A non-zero fill makes a read of memory nobody wrote yet show up as 0xA5 bytes, where zeroed
// memory could pass for a valid empty value.
constexpr uint8_t kFillPattern = 0xA5;
constexpr int64_t kFirstHandle = 0x7E570001;  // handles count up from here
// Read and write return an int32_t, so one transfer is clamped to 2147483647 bytes; a larger count
// would turn negative in the cast and look like an error.
constexpr uint32_t kMaxCount = INT32_MAX;

// What is known of one allocation, keyed by its address in State::blocks. The sequence number is
// kept because a map sorted by address loses the order of allocation.
struct LiveBlock {
    uint64_t sequence;
    uint64_t bytes;
    uint32_t line;
    std::u16string tag;
};

// A handle names its file instead of pointing at the bytes. Two handles on one name therefore
// share the contents but keep separate positions, and a truncation through one is seen by the
// other.
struct OpenFile {
    std::string name;
    uint64_t position = 0;
    bool writable = false;
};

// Everything the mutex guards. A service locks it, fills in an Event, consults the fault settings
// here and appends the event before it returns. The mutex is not recursive, so code that already
// holds it must not call the public functions below.
struct State {
    std::mutex mutex;
    std::vector<Event> events;
    // The transparent comparison std::less<> lets fileBytes() search with a string_view without
    // building a string first.
    std::map<std::string, std::vector<uint8_t>, std::less<>> files;
    std::map<int64_t, OpenFile> open;
    int64_t nextHandle = kFirstHandle;

    // Owns the memory: a block stays here from krnMemAlloc until krnMemFree or clear() hands it to
    // free().
    std::map<const void*, LiveBlock> blocks;
    uint64_t nextSequence = 0;
    uint64_t liveBytes = 0;
    uint64_t peakLiveBytes = 0;
    int badFrees = 0;
    int badHandles = 0;

    // Each service adds one before it compares, so the first call is number 1 and a setting of 0
    // matches no call. Calls that fail are counted too.
    int allocCalls = 0, openCalls = 0, readCalls = 0, writeCalls = 0;
    int failAllocationAt = 0, failOpenAt = 0, shortWriteAt = 0, failReadAt = 0;
    int32_t shortWriteResult = 0, failReadResult = 0;
    uint32_t readLimit = 0;
    uint64_t liveByteLimit = 0;

    int32_t moduleLoadResult = 1;
    std::optional<ModuleLoadCall> lastModuleLoad;

    // The caller holds the mutex. Fields are reset one by one because a mutex cannot be assigned,
    // so a field added to State needs its line here or its value carries over into the next test.
    void clear() {
        // Must come before blocks.clear(), since the keys are the record of what to free. A
        // pointer kept across a reset dangles, and releasing it later counts as a bad free.
        for (auto& [block, info] : blocks) std::free(const_cast<void*>(block));
        events.clear();
        files.clear();
        open.clear();
        nextHandle = kFirstHandle;
        blocks.clear();
        nextSequence = 0;
        liveBytes = peakLiveBytes = 0;
        badFrees = badHandles = 0;
        allocCalls = openCalls = readCalls = writeCalls = 0;
        failAllocationAt = failOpenAt = shortWriteAt = failReadAt = 0;
        shortWriteResult = failReadResult = 0;
        readLimit = 0;
        liveByteLimit = 0;
        moduleLoadResult = 1;
        lastModuleLoad.reset();
    }
};

// Never destroyed, so that a service called late in the process still finds it.
State& state() {
    // A local static is built at the first call, under the language's own lock, so it is ready
    // even when a service runs during static initialisation.
    static State* s = new State;
    return *s;
}

// Copies the text, so an event does not depend on the caller's string staying alive. Null gives an
// empty tag.
std::u16string tagOf(const char16_t* sourceFile) {
    return sourceFile != nullptr ? std::u16string(sourceFile) : std::u16string();
}

// Event::call has no default value, unlike the other fields, so events are made here, where it is
// set at once.
Event makeEvent(Call call) {
    Event e;
    e.call = call;
    return e;
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.clear();
}

void putFile(std::string_view name, std::vector<uint8_t> bytes) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces the contents if the name exists. A handle already open on it reads the new bytes
    // from its old position, because handles look the file up by name.
    s.files[std::string(name)] = std::move(bytes);
}

std::optional<std::vector<uint8_t>> fileBytes(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.files.find(name);
    // Nullopt means there is no such file; an empty vector means a file of 0 bytes.
    if (it == s.files.end()) return std::nullopt;
    return it->second;
}

void failAllocation(int n) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The number is counted from reset(), not from this call. After three allocations, 4 hits the
    // next one and 2 never fires.
    s.failAllocationAt = n;
}

void failOpen(int n) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failOpenAt = n;
}

void shortWrite(int n, int32_t result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.shortWriteAt = n;
    s.shortWriteResult = result;
}

void failRead(int n, int32_t result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failReadAt = n;
    s.failReadResult = result;
}

void limitRead(uint32_t maxBytes) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.readLimit = maxBytes;
}

void limitLiveBytes(uint64_t maxBytes) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.liveByteLimit = maxBytes;
}

const std::vector<Event>& events() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The list object lives as long as the process, so the reference survives reset(), but a later
    // service call may move the elements inside it.
    return s.events;
}

std::vector<Event> eventsOf(Call call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Event> out;
    for (const Event& e : s.events)
        if (e.call == call) out.push_back(e);
    return out;
}

int callCount(Call call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(std::count_if(s.events.begin(), s.events.end(),
                                          [call](const Event& e) { return e.call == call; }));
}

size_t liveBlockCount() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.blocks.size();
}

uint64_t liveBytes() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.liveBytes;
}

uint64_t peakLiveBytes() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.peakLiveBytes;
}

size_t openFileCount() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.open.size();
}

int badFrees() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.badFrees;
}

std::vector<Block> leakedBlocks() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Pairs each block with its sequence number, since the map yields them by address. The numbers
    // are unique, so the sort has no ties to settle.
    std::vector<std::pair<uint64_t, Block>> ordered;
    for (const auto& [block, info] : s.blocks)
        ordered.push_back({info.sequence, Block{block, info.bytes, info.line, info.tag}});
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Block> out;
    for (auto& [sequence, block] : ordered) out.push_back(std::move(block));
    return out;
}

int badHandles() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.badHandles;
}

void setModuleLoadResult(int32_t result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.moduleLoadResult = result;
}

std::optional<ModuleLoadCall> lastModuleLoad() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Empty until krnModuleLoad has been called after a reset().
    return s.lastModuleLoad;
}

}  // namespace testkernel

using testkernel::Call;
using testkernel::Event;
using testkernel::makeEvent;
using testkernel::state;
using testkernel::State;

extern "C" {

// A refused request is still counted and recorded, with a null block and result 0, and leaves the
// totals alone. With a limit of 1000 and 900 bytes live, 10 x 20 bytes would make 1100 and gives
// null.
QX_KERNEL_API void* krnMemAlloc(uint64_t count, uint32_t size, uint32_t line,
                                const char16_t* sourceFile) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Alloc);
    e.count = count;
    e.size = size;
    e.line = line;
    e.tag = testkernel::tagOf(sourceFile);

    const int n = ++s.allocCalls;
    uint64_t bytes = 0;
    void* block = nullptr;
    // Without the check, 2^61 elements of 16 bytes would wrap to 0 and yield a tiny block for a
    // huge request.
    const bool overflow = __builtin_mul_overflow(count, static_cast<uint64_t>(size), &bytes) ||
                          bytes > static_cast<uint64_t>(PTRDIFF_MAX);
    // Overflow is tested first so that a wrapped product is not added up. Reaching the limit
    // exactly is allowed.
    const bool overLimit =
        s.liveByteLimit != 0 && (overflow || s.liveBytes + bytes > s.liveByteLimit);
    if (n != s.failAllocationAt && !overflow && !overLimit) {
        // malloc(0) may return null, which would look like a failure, so an empty request takes
        // one real byte while the accounts keep 0.
        block = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
        if (block != nullptr) {
            std::memset(block, testkernel::kFillPattern,
                        bytes == 0 ? 1 : static_cast<size_t>(bytes));
            s.blocks[block] = testkernel::LiveBlock{s.nextSequence++, bytes, line, e.tag};
            s.liveBytes += bytes;
            s.peakLiveBytes = std::max(s.peakLiveBytes, s.liveBytes);
        }
    }
    e.block = block;
    e.result = block != nullptr ? 1 : 0;
    s.events.push_back(std::move(e));
    return block;
}

QX_KERNEL_API void krnMemFree(void* block, uint32_t line, const char16_t* sourceFile) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Free);
    e.block = block;
    e.line = line;
    e.tag = testkernel::tagOf(sourceFile);
    // Recorded before the pointer is judged, so null and bad releases appear in the event list as
    // well.
    s.events.push_back(std::move(e));
    if (block == nullptr) return;  // a recorded no-op
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) {
        ++s.badFrees;  // not live: counted, never passed to free()
        return;
    }
    // Takes off the size noted at allocation, and has to read it before erase() invalidates the
    // iterator.
    s.liveBytes -= it->second.bytes;
    s.blocks.erase(it);
    std::free(block);
}

QX_KERNEL_API int64_t krnFileOpen(const char* fileName, int32_t flags, int32_t permission,
                                  uint64_t openParam) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Open);
    e.flags = flags;
    e.permission = permission;
    e.openParam = openParam;
    if (fileName != nullptr) e.name = fileName;

    const int n = ++s.openCalls;
    int64_t result = -1;
    const bool readOnly = flags == krnOpenReadOnly;
    // Creating needs the write bit and tolerates no bit besides read and write.
    const bool create = flags == krnOpenCreateReadWrite && (permission & krnPermissionWrite) != 0 &&
                        (permission & ~(krnPermissionRead | krnPermissionWrite)) == 0;
    if (fileName != nullptr && n != s.failOpenAt && (readOnly || create)) {
        // Sits inside the check above, so an open that is refused or made to fail leaves an
        // existing file untouched.
        if (create) s.files[e.name].clear();  // create or truncate
        // After a create the entry is there. For a read-only open this test keeps a missing name
        // from being added as an empty file.
        if (s.files.count(e.name) != 0) {
            // Numbers are not handed out again before a reset, so a closed handle stays invalid
            // instead of reaching a newer file.
            result = s.nextHandle++;
            s.open[result] = testkernel::OpenFile{e.name, 0, create};
        }
    }
    e.file = result;
    e.result = result;
    s.events.push_back(std::move(e));
    return result;
}

QX_KERNEL_API int32_t krnFileClose(int64_t file) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Close);
    e.file = file;
    if (s.open.erase(file) != 0) {
        e.result = 0;
    } else {
        ++s.badHandles;
        e.result = -1;
    }
    s.events.push_back(e);
    return static_cast<int32_t>(e.result);
}

QX_KERNEL_API int32_t krnFileRead(int64_t file, void* buffer, uint32_t count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Read);
    e.file = file;
    e.count = count;

    const int n = ++s.readCalls;
    int32_t result;
    auto it = s.open.find(file);
    // An armed failure comes before the handle check: the position stays, and a bad handle is not
    // counted on that call.
    if (n == s.failReadAt) {
        result = s.failReadResult;
    } else if (it == s.open.end()) {
        ++s.badHandles;
        result = -1;
    } else {
        // The smallest bound wins. Asking for 100 bytes with a limit of 64 at position 120 of a
        // 150-byte file wants 64, finds 30 and delivers 30; the next read returns 0.
        uint32_t wanted = std::min(count, testkernel::kMaxCount);
        if (s.readLimit != 0) wanted = std::min(wanted, s.readLimit);
        const std::vector<uint8_t>& bytes = s.files[it->second.name];
        uint64_t& position = it->second.position;
        // A seek may leave the position beyond the end, where the subtraction would wrap to a huge
        // number.
        const uint64_t available = position < bytes.size() ? bytes.size() - position : 0;
        const size_t delivered = static_cast<size_t>(std::min<uint64_t>(wanted, available));
        // A null buffer is an error only when there are bytes to deliver; at the end of the file
        // the call returns 0.
        if (delivered != 0 && buffer == nullptr) {
            result = -1;
        } else {
            if (delivered != 0) std::memcpy(buffer, bytes.data() + position, delivered);
            position += delivered;
            result = static_cast<int32_t>(delivered);
        }
    }
    e.result = result;
    s.events.push_back(e);
    return result;
}

QX_KERNEL_API int32_t krnFileWrite(int64_t file, const void* buffer, uint32_t count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Write);
    e.file = file;
    e.count = count;

    const int n = ++s.writeCalls;
    int32_t result;
    auto it = s.open.find(file);
    // As in krnFileRead, the armed result comes before any check of the handle or the buffer.
    if (n == s.shortWriteAt) {
        result = s.shortWriteResult;
    } else if (it == s.open.end()) {
        ++s.badHandles;
        // Writing to a handle opened for reading also fails with -1 but is not counted as a bad
        // handle, because the handle is open.
        result = -1;
    } else if (!it->second.writable || (count != 0 && buffer == nullptr)) {
        result = -1;
    } else {
        const uint32_t wanted = std::min(count, testkernel::kMaxCount);
        std::vector<uint8_t>& bytes = s.files[it->second.name];
        uint64_t& position = it->second.position;
        if (wanted != 0) {
            // A write beyond the end fills the gap with zeros: 4 bytes at position 20 of a 10-byte
            // file make 24 bytes, with bytes 10 to 19 zero.
            if (bytes.size() < position + wanted)
                bytes.resize(static_cast<size_t>(position + wanted), 0);
            std::memcpy(bytes.data() + position, buffer, wanted);
            position += wanted;
        }
        result = static_cast<int32_t>(wanted);
    }
    e.result = result;
    s.events.push_back(e);
    return result;
}

QX_KERNEL_API int64_t krnFileSeek(int64_t file, int64_t offset, int32_t origin) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Seek);
    e.file = file;
    // A negative offset is stored as its 64-bit two's complement; cast the count back to int64_t
    // to read it.
    e.count = static_cast<uint64_t>(offset);
    e.size = static_cast<uint32_t>(origin);

    int64_t result = -1;
    auto it = s.open.find(file);
    if (it == s.open.end()) {
        ++s.badHandles;
    } else {
        // Stays -1 for an origin other than 0, 1 or 2, which makes the seek fail.
        int64_t base = -1;
        if (origin == 0) base = 0;
        if (origin == 1) base = static_cast<int64_t>(it->second.position);
        if (origin == 2) base = static_cast<int64_t>(s.files[it->second.name].size());
        int64_t target = -1;
        // With 100 bytes and origin 2, an offset of -30 gives 70, while -101 lands before the
        // start and fails with the position unchanged. A target past the end is accepted.
        if (base >= 0 && !__builtin_add_overflow(base, offset, &target) && target >= 0) {
            it->second.position = static_cast<uint64_t>(target);
            result = target;
        }
    }
    e.result = result;
    s.events.push_back(e);
    return result;
}

QX_KERNEL_API int32_t krnSetBitmapPalette(void* bitmap, const void* colourTable,
                                          int32_t paletteParam) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::Palette);
    e.block = bitmap;
    e.paletteParam = paletteParam;
    int32_t result = 0;
    if (colourTable != nullptr) {
        const auto* table = static_cast<const uint8_t*>(colourTable);
        // Copied even when the bitmap is null, so a test can inspect the table of a call that
        // returned 0.
        e.data.assign(table, table + sizeof(FilterBitmap::colourTable));
    }
    if (bitmap != nullptr && colourTable != nullptr) {
        // The bitmap arrives untyped, so the table's place is computed from the structure's
        // layout; no other byte of it is written.
        std::memcpy(static_cast<uint8_t*>(bitmap) + offsetof(FilterBitmap, colourTable),
                    colourTable, sizeof(FilterBitmap::colourTable));
        result = 1;
    }
    e.result = result;
    s.events.push_back(std::move(e));
    return result;
}

QX_KERNEL_API int32_t krnModuleLoad(void* addressInModule, void* arg2, void* arg3, void* arg4) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Event e = makeEvent(Call::ModuleLoad);
    e.block = addressInModule;
    e.result = s.moduleLoadResult;
    // The pointers are stored for comparison and not followed here, so a test may pass arbitrary
    // addresses.
    s.lastModuleLoad = testkernel::ModuleLoadCall{addressInModule, arg2, arg3, arg4};
    s.events.push_back(e);
    return s.moduleLoadResult;
}

}  // extern "C"
