// SPDX-License-Identifier: Apache-2.0
// The text fields of a source's pages (a TIFF's DocumentName, DateTime ...),
// which a KVB file has no place for: encode -o FOLDER writes them beside the
// pages, in FOLDER/NAME.json for the source NAME, and decode finds them there
// again for a page it writes to TIFF.
//
//   {"source": "scan.tif",
//    "pages": [{"page": 1, "file": "scan-1.kvb", "text": {"DateTime": "..."}}, ...]}
//
// A value (or name) that is not UTF-8 is written as {"bytes": "HEX"}.
#pragma once

#include <kvb/images.h>

#include <optional>
#include <string>
#include <vector>

namespace kvb::tool {

using images::PageText;

struct PageTextEntry {
    uint32_t page = 0;
    std::string file;  // the KVB file's name, without its folder
    PageText text;
};

// The text file of a source whose single-page output would be singleOutput
// (FOLDER/NAME.kvb): FOLDER/NAME.json.
std::string pageTextFileFor(const std::string& singleOutput);

// Writes the file, complete or not at all; throws host::Error.
void writePageTexts(const std::string& path, const std::string& source,
                    const std::vector<PageTextEntry>& pages);

// The text fields kept for kvbFile (FOLDER/NAME.kvb or FOLDER/NAME-N.kvb) in
// FOLDER/NAME.json; nullopt when there is no such file or it has no entry
// for kvbFile. Throws host::Error for a text file that cannot be read.
std::optional<PageText> keptPageText(const std::string& kvbFile);

}  // namespace kvb::tool
