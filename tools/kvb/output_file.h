// SPDX-License-Identifier: Apache-2.0
// An output that appears under its name only when it is complete (scratch
// files that never appear at all, and the unnamed files both use: scratch.h).
//
// The file is written unnamed where the file system allows it (O_TMPFILE in
// the target's folder), so that nothing of it outlives the process however
// the process ends; commit() flushes it to the disk, gives it a name and
// renames it over the target, then makes the rename durable. Where unnamed
// files are not supported, a hidden temporary name beside the target stands
// in, removed when the object dies uncommitted or the process is stopped by
// a signal it can catch.
//
// A file being replaced keeps its mode (and its owner and group where the
// process may set them); a symbolic link as the target is followed, and the
// file it points to is replaced. A character device or a FIFO is written
// directly (there is nothing to replace).
#pragma once

#include <cstdio>
#include <filesystem>

namespace kvb::tool {

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the named temporary files
// of every live OutputFile before the process ends as the signal says.
void removeOutputsOnSignals();

// Whether path (its symbolic links followed) is a character device or a
// FIFO: an output written in place, which cannot seek.
bool isDeviceOrFifo(const std::filesystem::path& path);

class OutputFile {
public:
    explicit OutputFile(std::filesystem::path target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    // A name under which the unfinished file opens, for a writer that opens
    // it by name: /proc/self/fd/N for an unnamed file.
    const std::filesystem::path& temporary() const { return temporary_; }

    // The file as a buffered stream, opened on first use.
    std::FILE* stream();
    // A descriptor of the file for someone who will close it (libtiff).
    int releaseDescriptor();
    // Kept for writers that open the file by name: our descriptor stays open
    // (an unnamed file lives only as long as a descriptor does).
    void closeDescriptor() {}
    // Flushes, syncs, names and renames; throws Error naming the target.
    void commit();
    // A device or FIFO, written in place: no seeking, and no name for the module.
    bool direct() const { return direct_; }

private:
    void open();
    void discard();  // closes what is open and removes what is not committed
    void createUnnamed(const std::filesystem::path& folder, unsigned mode);
    void createNamed(const std::filesystem::path& folder, unsigned mode);
    void linkUnnamed();
    void closeStream();

    std::filesystem::path target_;
    std::filesystem::path destination_;  // target_ with its symbolic links followed
    std::filesystem::path temporary_;
    std::filesystem::path linked_;  // the name an unnamed file was given, before the rename
    int fd_ = -1;
    int folder_ = -1;  // descriptor of the destination's folder
    bool unnamed_ = false;
    bool direct_ = false;  // a device or FIFO, written in place
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
    int slot_ = -1;  // in the list that the signal handler removes
};

}  // namespace kvb::tool
