// Temporary file beside the target, then rename: a failed conversion leaves
// nothing behind, and an old file of the same name stays until the new one is
// complete. An interrupted one too: each temporary name is also kept in a
// fixed table that a signal handler can walk with async-signal-safe calls only.
#include "output_file.h"

#include <kvb/host.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <array>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kvb::tool {

namespace {

namespace fs = std::filesystem;

std::string reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Created like any new file (mode 0666 less the umask), never over an existing one.
int createUnique(const fs::path& target, fs::path& temporary) {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                   std::to_string(random() % 1000000);
        temporary = folder / ("." + target.filename().string() + "." + suffix + ".part");
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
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

void removeOutputsOnSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal, removePendingAndDie);
}

OutputFile::OutputFile(fs::path target) : target_(std::move(target)) {
    fd_ = createUnique(target_, temporary_);
    if (fd_ < 0) throw host::Error(target_.string() + ": cannot create: " + reason(errno));
    slot_ = armSlot(temporary_);
}

OutputFile::~OutputFile() {
    if (stream_) std::fclose(stream_);
    else if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
    disarmSlot(slot_);
}

std::FILE* OutputFile::stream() {
    if (!stream_) {
        stream_ = ::fdopen(fd_, "wb");
        if (!stream_) throw host::Error(target_.string() + ": cannot write: " + reason(errno));
        fd_ = -1;
    }
    return stream_;
}

int OutputFile::releaseDescriptor() {
    return std::exchange(fd_, -1);
}

void OutputFile::closeDescriptor() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void OutputFile::commit() {
    if (stream_) {
        const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
        const int error = errno;
        const bool closeFailed = std::fclose(std::exchange(stream_, nullptr)) != 0;
        if (failed || closeFailed) throw host::Error(target_.string() + ": cannot write: " + reason(failed ? error : errno));
    } else if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
        throw host::Error(target_.string() + ": cannot write: " + reason(errno));
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw host::Error(target_.string() + ": cannot rename the finished file into place: " + reason(errno));
    }
    disarmSlot(std::exchange(slot_, -1));
    committed_ = true;
}

}  // namespace kvb::tool
