// SPDX-License-Identifier: Apache-2.0
// Files in memory: a memfd reached through /proc/self/fd, so that the module
// opens, reads and writes it with the kernel's ordinary file services. Where
// the system has no memfd (or no /proc), an unlinked-on-close temporary file
// in the temporary folder takes its place.
#include <kvb/host.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvb::host {

namespace fs = std::filesystem;

namespace {

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The module opens files by path, so a descriptor is useful only if /proc/self/fd leads back to
// it. access() tests that for reading and writing, and a descriptor that fails the test is closed
// again. A result of -1 sends the constructor to the temporary file.
int openMemfd(fs::path& path) {
#ifdef MFD_CLOEXEC
    const int fd = memfd_create("kvb", MFD_CLOEXEC);
    if (fd < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(fd);
    if (::access(path.c_str(), R_OK | W_OK) == 0) return fd;
    ::close(fd);
#endif
    (void)path;
    return -1;
}

}  // namespace

MemoryFile::MemoryFile() {
    fd_ = openMemfd(path_);
    if (fd_ >= 0) return;
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error) folder = "/tmp";
    // mkostemp() replaces the X's inside this very string, so it must be writable, and afterwards
    // it holds the real path.
    std::string name = (folder / "kvb-memory-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw Error("cannot create a file in memory or in " + folder.string() + ": " +
                    systemReason(errno));
    path_ = name;
    unlinkOnClose_ = true;
}

// Delegating completes the object before append() runs, so if append() throws, the destructor
// still closes and unlinks the file.
MemoryFile::MemoryFile(std::span<const uint8_t> bytes) : MemoryFile() {
    append(bytes);
}

MemoryFile::~MemoryFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (unlinkOnClose_) ::unlink(path_.c_str());
}

// The source is left with -1 and no unlink duty, so only one object ever closes and removes the
// file.
MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      unlinkOnClose_(std::exchange(other.unlinkOnClose_, false)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
    if (this != &other) {
        // The old file moves into gone, which closes it at the end of this block, after the new
        // one has been taken over.
        MemoryFile gone{std::move(*this)};
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        unlinkOnClose_ = std::exchange(other.unlinkOnClose_, false);
    }
    return *this;
}

void MemoryFile::append(std::span<const uint8_t> bytes) {
    // The end is measured once and then advanced by what each pwrite() took: if 600 of 1000 bytes
    // go in, the next call writes 400 at at + 600. A write of 0 bytes sets no errno, so it is
    // reported as ENOSPC.
    uint64_t at = size();
    while (!bytes.empty()) {
        const ssize_t put = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0)
            throw Error("cannot store " + std::to_string(bytes.size()) +
                        " bytes in memory: " + systemReason(put < 0 ? errno : ENOSPC));
        at += static_cast<uint64_t>(put);
        bytes = bytes.subspan(static_cast<size_t>(put));
    }
}

uint64_t MemoryFile::size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0)
        throw Error("cannot measure a file in memory: " + systemReason(errno));
    return static_cast<uint64_t>(status.st_size);
}

// Returns less than the buffer's size only at the end of the file; an offset at or past the end
// gives 0.
size_t MemoryFile::readAt(uint64_t offset, std::span<uint8_t> buffer) const {
    size_t have = 0;
    while (have < buffer.size()) {
        const ssize_t got = ::pread(fd_, buffer.data() + have, buffer.size() - have,
                                    static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error("cannot read a file in memory: " + systemReason(errno));
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    return have;
}

std::vector<uint8_t> MemoryFile::bytes() const {
    std::vector<uint8_t> all(static_cast<size_t>(size()));
    // Cuts the vector to what was really read, should the file have shrunk since size().
    all.resize(readAt(0, all));
    return all;
}

}  // namespace kvb::host
