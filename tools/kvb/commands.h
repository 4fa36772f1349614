// SPDX-License-Identifier: Apache-2.0
// The subcommands of kvb. Each returns the exit status: 0 when every file
// succeeded, 1 when a file failed; a UsageError means status 2.
#pragma once

#include <kvb/images.h>

#include <kvb/host.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvb::tool {

// The tool speaks in the image library's names (formats, readers, writers, scratch files).
using namespace kvb::images;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

struct EncodeOptions {
    std::vector<std::string> files;  // IN OUT, or the inputs with outputFolder
    std::string outputFolder;
    unsigned threads = 1;
    std::optional<uint32_t> xResolution, yResolution, rowOrder;
    ReadOptions read;
    bool salvage = false;  // a page damaged part of the way keeps the rows before the damage
};

struct DecodeOptions {
    std::vector<std::string> files;
    std::string outputFolder;  // with pages: the one output file
    std::string format;        // pbm, png, tif, tiff or pdf; empty: by the output's name, else pbm
    bool pages = false;        // every input a page of one TIFF, PDF or PBM file
    std::string title;         // of a PDF; empty: the kept DocumentName or the first input's name
    unsigned threads = 1;
    bool salvage = false;
    bool strict = false;  // data after a file's stream is an error, not a warning
    uint64_t maxPixels = host::defaultMaxPixels;
};

struct VerifyOptions {
    std::vector<std::string> files;
    unsigned threads = 1;
    uint64_t maxPixels = host::defaultMaxPixels;
};

struct HashOptions {
    std::vector<std::string> files;
    unsigned threads = 1;
    ReadOptions read;
    bool strict = false;  // data after a KVB file's stream is an error, not a warning
};

int runInfo(const host::Module& module, const InfoOptions& options);
int runEncode(const host::Module& module, const EncodeOptions& options);
int runDecode(const host::Module& module, const DecodeOptions& options);
int runVerify(const host::Module& module, const VerifyOptions& options);
int runHash(const host::Module& module, const HashOptions& options);

}  // namespace kvb::tool
