// SPDX-License-Identifier: Apache-2.0
// O_TMPFILE where the file system has it; else a unique name, unlinked at once.
#include <kvb/scratch.h>

#include <kvb/host.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kvb::images {

// Opens temporary files without a lasting name, so their space is freed once the last descriptor
// closes. openUnnamedFile returns a negative value on failure, openScratchFile throws; the caller
// must close the descriptor.
int openUnnamedFile(const std::filesystem::path& folder, unsigned mode) {
    // Without O_EXCL, linkat can still give the file a name later.
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int openScratchFile(const std::string& purpose) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    int fd = openUnnamedFile(folder, 0600);
    if (fd < 0) {
        // mkostemp replaces the X's in place, so name then holds the real path that unlink needs.
        std::string name = (folder / "kvb-scratch-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
        throw host::Error("cannot create a temporary file in " + folder.string() + " for " +
                          purpose + ": " +
                          std::error_code(errno, std::generic_category()).message());
    }
    return fd;
}

// The path works only in this process, while fd stays open.
std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace kvb::images
