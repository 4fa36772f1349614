// SPDX-License-Identifier: Apache-2.0
// An input named on the command line: a file, or "-" for standard input. Its
// format comes from its first bytes, never from its name. Pipes, standard
// input and other streams that cannot seek are read as they come where the
// format allows (PBM, PNG) and copied to a scratch file where it does not
// (TIFF, which seeks, and KVB, which the module opens by name).
#pragma once

#include <kvb/images.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvb::tool {

// The tool speaks in the image library's names (formats, readers, writers, scratch files).
using namespace kvb::images;

class InputFile {
public:
    // Opens the file and reads its first bytes; throws host::Error.
    explicit InputFile(const std::string& name);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // How messages name it: the name given, or "standard input".
    const std::string& shown() const { return shown_; }
    // By its first bytes; nullopt when they match no format.
    std::optional<Format> format() const { return format_; }
    // Throws unless the file is of a format that is read as an image (PBM, PNG, TIFF).
    Format requireImage() const;

    // Its pages. Again after a first call, from the first page: the file is
    // then copied to a scratch file first if it cannot seek.
    std::unique_ptr<ImageFile> openImages(const ReadOptions& options);
    // A name by which the module can open it (a scratch copy for a stream);
    // throws unless it is a KVB file long enough to hold its header.
    std::string kvbPath();
    // Copies a stream to a scratch file, so that openImages() can start again.
    void makeSeekable();
    // A descriptor of the file from its start, for a reader that seeks (PDF);
    // the caller closes it.
    int seekableDescriptor();
    // The message of a failure naming modulePath() rewritten to name the input.
    std::string renamed(const std::string& message) const;

private:
    std::unique_ptr<ImageFile> openReaders(const ReadOptions& options);
    std::FILE* rewound();

    std::string name_;
    std::string shown_;
    std::FILE* stream_ = nullptr;  // ours to close, unless it is stdin
    bool seekable_ = false;
    bool readOnce_ = false;  // a non-seekable stream that a reader has started on
    std::vector<uint8_t> head_;
    std::optional<Format> format_;
    uint64_t size_ = 0;  // of a regular file
    int scratch_ = -1;
    std::string modulePath_;
};

// What follows the message of a size beyond the limit: how to lift it.
std::string limitHint();

}  // namespace kvb::tool
