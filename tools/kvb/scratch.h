// Scratch files: unnamed temporary files in the temporary folder ($TMPDIR),
// gone when closed or when the process dies, whatever kills it.
#pragma once

#include <string>

namespace kvb::tool {

// A descriptor open for reading and writing; throws host::Error naming purpose.
int openScratchFile(const std::string& purpose);

// A name by which the scratch file behind fd can be opened again while it is
// open (the module opens its files by name).
std::string scratchPath(int fd);

}  // namespace kvb::tool
