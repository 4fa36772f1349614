// SPDX-License-Identifier: Apache-2.0
// A kernel for tests: the krn* services over in-memory files, with accounting
// and fault injection. Linking this library into a test executable provides
// the kernel services the filter calls; the filter's own unit never changes.
//
// Every service call is recorded as an Event in call order. Faults are armed
// by the ordinal of the call of that kind, counted from 1 after reset().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkernel {

enum class Call { Alloc, Free, Open, Close, Read, Write, Seek, Palette, ModuleLoad };

struct Event {
    Call call;
    int64_t file = 0;             // Open (result), Close, Read, Write, Seek
    uint64_t count = 0;           // Alloc: element count; Read/Write: bytes asked; Seek: offset
    uint32_t size = 0;            // Alloc: element size; Seek: origin
    int64_t result = 0;           // Read/Write/Open/Seek result
    const void* block = nullptr;  // Alloc result, Free argument, Palette bitmap
    uint32_t line = 0;            // Alloc/Free source line
    std::u16string tag;           // Alloc/Free source file
    int32_t flags = 0;            // Open
    int32_t permission = 0;       // Open
    uint64_t openParam = 0;       // Open
    std::string name;             // Open: the file name
    std::vector<uint8_t> data;    // Palette: the 8 bytes of the colour table
    int32_t paletteParam = 0;     // Palette
};

// Forget every event, every fault and every file; live blocks are forgotten
// too (call leakedBlocks() first).
void reset();

// In-memory files. An open for reading of a name that was never put fails (-1).
void putFile(std::string_view name, std::vector<uint8_t> bytes);
std::optional<std::vector<uint8_t>> fileBytes(std::string_view name);

// Faults. n counts calls of that kind from 1; 0 disarms.
void failAllocation(int n);              // the n-th krnMemAlloc returns null
void failOpen(int n);                    // the n-th krnFileOpen returns -1
void shortWrite(int n, int32_t result);  // the n-th krnFileWrite stores nothing and returns result
// The n-th krnFileRead reads nothing and returns result: 0 or -1 as a kernel
// does, or what a faulty one might (-2, more than the count asked).
void failRead(int n, int32_t result);
void limitRead(uint32_t maxBytes);  // every read delivers at most this many bytes (0: no limit)
void limitLiveBytes(
    uint64_t maxBytes);  // allocations beyond this many live bytes fail (0: no limit)

// Open modes, as the stand-in kernel takes them: flags 0 opens an existing file
// for reading (permission ignored); flags 0x102 with permission 0x80 (or 0x180)
// creates or truncates the file and opens it for reading and writing; any other
// combination, and a null name, fails with -1. Handles are never 0 or -1.
// New blocks are filled with 0xA5 (contents are not to be relied on).
//
// Every function here and every krn* service takes one mutex, so the kernel is
// safe to call from several threads. events() returns the kernel's own list:
// read it only while no other thread is calling the kernel.

// Accounting.
const std::vector<Event>& events();
std::vector<Event> eventsOf(Call call);
int callCount(Call call);
size_t liveBlockCount();  // blocks allocated and not yet released
uint64_t liveBytes();
uint64_t peakLiveBytes();
size_t openFileCount();  // handles opened and not yet closed
int badFrees();          // releases of blocks that were not live

// The blocks allocated and not yet released, in allocation order, with the
// tag of their allocation (what reset() would forget).
struct Block {
    const void* block = nullptr;
    uint64_t bytes = 0;  // count x size as asked (0 for a 0-byte block)
    uint32_t line = 0;
    std::u16string tag;
};
std::vector<Block> leakedBlocks();

// Calls of krnFileClose/Read/Write/Seek with a handle that is not open
// (never opened, already closed, or -1); each such call fails with -1.
int badHandles();

// The value krnModuleLoad returns, and the arguments of its last call.
void setModuleLoadResult(int32_t result);
struct ModuleLoadCall {
    void* address;
    void* arg2;
    void* arg3;
    void* arg4;
};
std::optional<ModuleLoadCall> lastModuleLoad();

}  // namespace testkernel
