// SPDX-License-Identifier: Apache-2.0
// Unnamed files: scratch files in the temporary folder ($TMPDIR), gone when
// closed or when the process dies, whatever kills it; the same kind of file
// holds an output until it is complete (the tool's output files).
#pragma once

#include <filesystem>
#include <string>

namespace kvb::images {

// An unnamed file (O_TMPFILE) in folder, open for reading and writing with
// mode (less the umask); -1 with errno where it cannot be made there.
int openUnnamedFile(const std::filesystem::path& folder, unsigned mode);

// A scratch file: unnamed where the file system allows it, else a unique
// name, removed at once. A descriptor open for reading and writing; throws
// host::Error naming purpose.
int openScratchFile(const std::string& purpose);

// A name by which the file behind fd, named or not, can be opened again
// while fd is open (the module opens its files by name): /proc/self/fd/N.
std::string descriptorPath(int fd);

}  // namespace kvb::images
