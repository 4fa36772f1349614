// An output that appears under its name only when it is complete: written to
// a temporary file in the same folder, renamed over the target by commit(),
// removed if the object dies uncommitted.
#pragma once

#include <cstdio>
#include <filesystem>

namespace kvb::tool {

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files of
// every live OutputFile before the process ends as the signal says.
void removeOutputsOnSignals();

class OutputFile {
public:
    explicit OutputFile(std::filesystem::path target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporary() const { return temporary_; }

    // The temporary file as a buffered stream, opened on first use.
    std::FILE* stream();
    // Hands the descriptor to someone who will close it (libtiff).
    int releaseDescriptor();
    // Closes our descriptor, for a writer that opens the temporary by name.
    void closeDescriptor();
    // Flushes, closes and renames; throws Error naming the target.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
    int slot_ = -1;  // in the list that the signal handler removes
};

}  // namespace kvb::tool
