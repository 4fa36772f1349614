// Temporary file beside the target, then rename: a failed conversion leaves
// nothing behind, and an old file of the same name stays until the new one is
// complete.
#include "output_file.h"

#include <kvb/host.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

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

}  // namespace

OutputFile::OutputFile(fs::path target) : target_(std::move(target)) {
    fd_ = createUnique(target_, temporary_);
    if (fd_ < 0) throw host::Error(target_.string() + ": cannot create: " + reason(errno));
}

OutputFile::~OutputFile() {
    if (stream_) std::fclose(stream_);
    else if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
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
    committed_ = true;
}

}  // namespace kvb::tool
