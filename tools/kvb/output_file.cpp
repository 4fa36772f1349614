// SPDX-License-Identifier: Apache-2.0
// Unnamed file in the destination's folder, then a name and a rename: a
// failed or killed conversion leaves nothing behind, and an old file of the
// same name stays until the new one is complete and on the disk.
//
// commit(): fsync the file, link it to a fresh hidden name (linkat through
// /proc/self/fd, since a name cannot be given over an existing one), rename
// that name over the destination, fsync the folder. Only between the link
// and the rename does the file have a name of its own; that name, and every
// temporary name of the fallback, is kept in a fixed table that a signal
// handler walks with async-signal-safe calls only.
#include "output_file.h"

#include <kvb/scratch.h>

#include <kvb/host.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvb::tool {

// The tool speaks in the image library's names (formats, readers, writers, scratch files).
using namespace kvb::images;

namespace {

namespace fs = std::filesystem;
using host::Error;

constexpr int maxLinkDepth = 40;
constexpr unsigned newFileMode = 0666;  // less the umask, as for any new file

std::string reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

fs::path folderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// The file that writing to path reaches: symbolic links followed, also a
// dangling one (its target is created).
fs::path followLinks(const fs::path& path) {
    fs::path at = path;
    for (int depth = 0; depth < maxLinkDepth; ++depth) {
        struct stat status;
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at;
        std::error_code error;
        const fs::path link = fs::read_symlink(at, error);
        if (error)
            throw Error(path.string() + ": cannot follow the symbolic link: " + error.message());
        at = link.is_absolute() ? link : folderOf(at) / link;
    }
    throw Error(path.string() + ": too many levels of symbolic links");
}

bool canOpenDescriptorPaths() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(random() % 1000000);
}

// The hidden name beside the destination; ".part" as the older versions
// named it, never the name of an existing file (O_EXCL, or linkat's EEXIST).
std::string hiddenName(const fs::path& destination) {
    return "." + destination.filename().string() + "." + uniqueSuffix() + ".part";
}

// ---- Removal on signals --------------------------------------------------------

enum SlotState : int { slotFree, slotFilling, slotArmed };

struct PendingSlot {
    std::atomic<int> state{slotFree};
    char path[PATH_MAX];
};

constexpr size_t pendingSlots = 64;  // more live outputs than this just go unguarded
std::array<PendingSlot, pendingSlots> pending;

int armSlot(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) return -1;
    for (size_t i = 0; i < pending.size(); ++i) {
        int expected = slotFree;
        if (pending[i].state.compare_exchange_strong(expected, slotFilling)) {
            std::memcpy(pending[i].path, text.c_str(), text.size() + 1);
            pending[i].state.store(slotArmed);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void disarmSlot(int slot) {
    if (slot >= 0) pending[static_cast<size_t>(slot)].state.store(slotFree);
}

extern "C" void removePendingAndDie(int signal) {
    for (PendingSlot& slot : pending) {
        if (slot.state.load() == slotArmed) ::unlink(slot.path);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

bool isDeviceOrFifo(const fs::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 &&
           (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode));
}

void removeOutputsOnSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        std::signal(signal, removePendingAndDie);
}

// A constructor that throws runs no destructor: what open() has made by
// then (the folder's descriptor, a named temporary file) is let go here.
OutputFile::OutputFile(fs::path target) : target_(std::move(target)) {
    try {
        open();
    } catch (...) {
        discard();
        throw;
    }
}

void OutputFile::open() {
    destination_ = followLinks(target_);
    unsigned mode = newFileMode;
    struct stat old;
    const bool replacing = ::stat(destination_.c_str(), &old) == 0;
    if (replacing) {
        if (S_ISDIR(old.st_mode)) throw Error(target_.string() + ": is a directory");
        if (S_ISCHR(old.st_mode) || S_ISFIFO(old.st_mode)) {
            fd_ = ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0)
                throw Error(target_.string() + ": cannot open for writing: " + reason(errno));
            temporary_ = destination_;
            direct_ = true;
            return;
        }
        if (!S_ISREG(old.st_mode))
            throw Error(target_.string() + ": exists and is not a regular file");
        mode = old.st_mode & 07777;
    }
    const fs::path folder = folderOf(destination_);
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) throw Error(target_.string() + ": cannot create: " + reason(errno));
    if (canOpenDescriptorPaths()) createUnnamed(folder, mode);
    if (fd_ < 0) createNamed(folder, mode);

    if (replacing) {
        // As cp -p would: the owner and group only where we may, the mode after
        // (a change of owner clears the set-user-ID bit).
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
        }
        if (::fchmod(fd_, mode) != 0)
            throw Error(target_.string() + ": cannot set the mode: " + reason(errno));
    }
}

void OutputFile::createUnnamed(const fs::path& folder, unsigned mode) {
    fd_ = openUnnamedFile(folder, mode);
    if (fd_ >= 0) {
        unnamed_ = true;
        temporary_ = descriptorPath(fd_);
        return;
    }
    // Not supported by this file system (or kernel): fall back to a name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw Error(target_.string() + ": cannot create: " + reason(errno));
    }
}

void OutputFile::createNamed(const fs::path& folder, unsigned mode) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = folder / hiddenName(destination_);
        fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EEXIST)
            throw Error(target_.string() + ": cannot create: " + reason(errno));
    }
    if (fd_ < 0) throw Error(target_.string() + ": cannot create: " + reason(EEXIST));
    slot_ = armSlot(temporary_);
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() {
    if (stream_) std::fclose(std::exchange(stream_, nullptr));
    // A named temporary file only where it was made (fd_): a name that was
    // tried and found taken belongs to someone else.
    if (!committed_ && !direct_ && !unnamed_ && fd_ >= 0) ::unlink(temporary_.c_str());
    if (!committed_ && !linked_.empty()) ::unlink(linked_.c_str());
    disarmSlot(std::exchange(slot_, -1));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

std::FILE* OutputFile::stream() {
    if (!stream_) {
        const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        stream_ = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        if (!stream_) {
            const int error = errno;
            if (copy >= 0) ::close(copy);
            throw Error(target_.string() + ": cannot write: " + reason(error));
        }
    }
    return stream_;
}

int OutputFile::releaseDescriptor() {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw Error(target_.string() + ": cannot write: " + reason(errno));
    return copy;
}

void OutputFile::closeStream() {
    if (!stream_) return;
    const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
    const int error = errno;
    const bool closeFailed = std::fclose(std::exchange(stream_, nullptr)) != 0;
    if (failed || closeFailed)
        throw Error(target_.string() + ": cannot write: " + reason(failed ? error : errno));
}

// A fresh hidden name for the unnamed file; linkat never replaces a file.
void OutputFile::linkUnnamed() {
    const fs::path folder = folderOf(destination_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = folder / hiddenName(destination_);
        // Armed before the name exists, so that a signal cannot leave it behind.
        const int slot = armSlot(name);
        if (::linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            linked_ = name;
            slot_ = slot;
            return;
        }
        const int error = errno;
        disarmSlot(slot);
        if (error != EEXIST)
            throw Error(target_.string() + ": cannot name the finished file: " + reason(error));
    }
    throw Error(target_.string() + ": cannot name the finished file: " + reason(EEXIST));
}

void OutputFile::commit() {
    closeStream();
    if (direct_) {
        committed_ = true;
        return;
    }
    if (::fsync(fd_) != 0) throw Error(target_.string() + ": cannot write: " + reason(errno));
    if (unnamed_) linkUnnamed();
    const fs::path& named = unnamed_ ? linked_ : temporary_;
    if (::rename(named.c_str(), destination_.c_str()) != 0) {
        throw Error(target_.string() +
                    ": cannot rename the finished file into place: " + reason(errno));
    }
    committed_ = true;
    disarmSlot(std::exchange(slot_, -1));
    // The rename is on the disk once the folder is; a file system that cannot
    // sync a folder (EINVAL) has nothing more to do.
    if (::fsync(folder_) != 0 && errno != EINVAL) {
        throw Error(target_.string() +
                    ": written, but the folder could not be synced: " + reason(errno));
    }
}

}  // namespace kvb::tool
