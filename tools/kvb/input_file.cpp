// SPDX-License-Identifier: Apache-2.0
// A stream that cannot seek gives up its first bytes to the format test; a
// cookie stream (fopencookie) hands them out again before the rest.
#include "input_file.h"

#include <kvb/pdf.h>
#include <kvb/scratch.h>

#include <kvb/host.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace kvb::tool {

namespace {

// The readers' refusals of a size beyond the limit, with the option that lifts it.
class LimitHintingFile final : public ImageFile {
public:
    explicit LimitHintingFile(std::unique_ptr<ImageFile> file) : file_(std::move(file)) {}
    // Reading on to a page can be what reveals its size, so the limit can be hit here as well as
    // in page(). The hint is added once: what leaves is a plain host::Error, no longer a
    // SizeLimitError.
    bool nextPage() override {
        try {
            return file_->nextPage();
        } catch (const host::SizeLimitError& error) {
            throw host::Error(error.what() + limitHint());
        }
    }
    ImageReader& page() override {
        try {
            return file_->page();
        } catch (const host::SizeLimitError& error) {
            throw host::Error(error.what() + limitHint());
        }
    }
    std::optional<uint32_t> pageCount() const override { return file_->pageCount(); }

private:
    std::unique_ptr<ImageFile> file_;
};

using host::Error;

// One MiB, used both as the stdio buffer of a replayed stream and as the block size of the copy to
// a scratch file.
constexpr size_t copyBufferSize = size_t{1} << 20;
constexpr uint64_t shortHeaderSize = 28;
constexpr uint64_t longHeaderSize = 44;

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The bytes already read, then the rest of the stream.
struct Replay {
    // A copy of InputFile::head_, so the format test and kvbPath() keep their own bytes while a
    // reader consumes these.
    std::vector<uint8_t> head;
    size_t at = 0;
    std::FILE* rest;  // closed with the replay, unless it is stdin
};

// Serves the head and the stream in separate calls, so a read may return less than was asked. With
// 8 bytes in the head and requests of 5, the calls give 5, then 3, and only then bytes from rest.
ssize_t replayRead(void* cookie, char* buffer, size_t size) {
    auto* replay = static_cast<Replay*>(cookie);
    if (replay->at < replay->head.size()) {
        const size_t n = std::min(size, replay->head.size() - replay->at);
        std::memcpy(buffer, replay->head.data() + replay->at, n);
        replay->at += n;
        return static_cast<ssize_t>(n);
    }
    const size_t got = std::fread(buffer, 1, size, replay->rest);
    // Bytes that arrived before an error are still delivered. Only a call that got nothing returns
    // -1 for a failure, or 0 for the end.
    if (got == 0 && std::ferror(replay->rest)) return -1;
    return static_cast<ssize_t>(got);
}

// Runs when the cookie stream is closed, which is how closing stream_ after rewound() also closes
// the original file and frees the replay.
int replayClose(void* cookie) {
    auto* replay = static_cast<Replay*>(cookie);
    if (replay->rest != stdin) std::fclose(replay->rest);
    delete replay;
    return 0;
}

}  // namespace

InputFile::InputFile(const std::string& name)
    : name_(name), shown_(name == "-" ? "standard input" : name) {
    if (name_ == "-") {
        stream_ = stdin;
    } else {
        struct stat status {};
        if (::stat(name_.c_str(), &status) != 0)
            throw Error(shown_ + ": cannot open: " + systemReason(errno));
        // On Linux a directory can be opened for reading and fails only at the first read, so it
        // is refused by name here.
        if (S_ISDIR(status.st_mode)) throw Error(shown_ + ": is a directory");
        stream_ = std::fopen(name_.c_str(), "rb");
        if (!stream_) throw Error(shown_ + ": cannot open: " + systemReason(errno));
        // Asks about the open file rather than the name. Only a regular file counts as seekable; a
        // pipe or device given by name is treated as a stream, and so is standard input, even when
        // redirected from a file.
        if (::fstat(::fileno(stream_), &status) == 0 && S_ISREG(status.st_mode)) {
            seekable_ = true;
            size_ = static_cast<uint64_t>(status.st_size);
        }
    }
    head_.resize(formatHeadBytes);
    // Shrinks the head to what was really read. A file shorter than formatHeadBytes is no error,
    // and an empty one leaves head_ empty, which requireImage() and kvbPath() report.
    head_.resize(std::fread(head_.data(), 1, head_.size(), stream_));
    if (std::ferror(stream_)) {
        // No destructor runs after a constructor throws: the file is closed here.
        const int error = errno;
        if (stream_ != stdin) std::fclose(stream_);
        throw Error(shown_ + ": cannot read: " + systemReason(error));
    }
    format_ = formatOfBytes(head_);
}

InputFile::~InputFile() {
    if (stream_ && stream_ != stdin) std::fclose(stream_);
    // The scratch descriptor is separate from stream_, which reads the copy through a duplicate,
    // so both are closed.
    if (scratch_ >= 0) ::close(scratch_);
}

Format InputFile::requireImage() const {
    if (head_.empty()) throw Error(shown_ + ": is empty");
    if (!format_)
        throw Error(shown_ +
                    ": not a PBM, PNG, TIFF or PDF file (its first bytes are none of theirs)");
    if (*format_ == Format::Kvb)
        throw Error(shown_ + ": is a KVB file already; encode reads PBM, PNG, TIFF or PDF");
    return *format_;
}

// Gives a reader the input from its first byte. A seekable file can be rewound any number of
// times; a stream only once, because its bytes are gone after that. To read a stream's pages
// twice, makeSeekable() must come before the first openImages().
std::FILE* InputFile::rewound() {
    if (seekable_) {
        if (std::fseek(stream_, 0, SEEK_SET) != 0)
            throw Error(shown_ + ": cannot read: " + systemReason(errno));
        return stream_;
    }
    if (readOnce_) throw Error(shown_ + ": cannot be read twice");
    readOnce_ = true;
    auto* replay = new Replay{head_, 0, stream_};
    // No write or seek function is given, so the replay can only be read forward. Once this
    // succeeds the cookie owns the original stream, and stream_ is pointed at the replay so that
    // it is closed through it.
    std::FILE* replayed = ::fopencookie(replay, "rb", {replayRead, nullptr, nullptr, replayClose});
    if (!replayed) {
        delete replay;
        throw Error(shown_ + ": cannot read: " + systemReason(errno));
    }
    // The buffer has to be set before the first read.
    std::setvbuf(replayed, nullptr, _IOFBF, copyBufferSize);
    stream_ = replayed;
    return stream_;
}

void InputFile::makeSeekable() {
    if (seekable_) return;
    if (readOnce_) throw Error(shown_ + ": cannot be read twice");
    scratch_ = openScratchFile(shown_);
    std::vector<uint8_t> buffer(copyBufferSize);
    // Writes everything or throws: a short write continues from where it stopped and an
    // interrupted one is tried again. It also adds up size_, which for a stream is not known
    // before.
    auto put = [&](const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const ssize_t wrote = ::write(scratch_, bytes, count);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0)
                throw Error(shown_ +
                            ": cannot copy it to a temporary file: " + systemReason(errno));
            bytes += wrote;
            count -= static_cast<size_t>(wrote);
            size_ += static_cast<uint64_t>(wrote);
        }
    };
    // The head has already left the stream, so it goes first; without it the copy would lack its
    // beginning.
    put(head_.data(), head_.size());
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), stream_)) > 0)
        put(buffer.data(), got);
    if (std::ferror(stream_)) throw Error(shown_ + ": cannot read: " + systemReason(errno));
    // The duplicate shares its file offset with scratch_, which stands at the end after the
    // writes. Whoever reads next must seek to the start, as rewound() and seekableDescriptor() do.
    const int fd = ::dup(scratch_);
    std::FILE* copy = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!copy) {
        if (fd >= 0) ::close(fd);
        throw Error(shown_ + ": cannot read its temporary copy: " + systemReason(errno));
    }
    // The old stream is let go only once the copy can be read; until then a failure leaves it to
    // the destructor.
    if (stream_ != stdin) std::fclose(stream_);
    stream_ = copy;
    seekable_ = true;
}

std::string limitHint() {
    return " (--max-pixels N raises the limit, --max-pixels 0 lifts it)";
}

std::unique_ptr<ImageFile> InputFile::openImages(const ReadOptions& options) {
    try {
        // The wrapper guards the pages read later. It does not exist yet while openReaders() runs,
        // so a limit hit on opening is caught here.
        return std::make_unique<LimitHintingFile>(openReaders(options));
    } catch (const host::SizeLimitError& error) {
        throw Error(error.what() + limitHint());
    }
}

std::unique_ptr<ImageFile> InputFile::openReaders(const ReadOptions& options) {
    switch (requireImage()) {
        case Format::Pbm: return openPbmFile(rewound(), shown_, options);
        case Format::Png: return openPngFile(rewound(), shown_, options);
        case Format::Tiff: {
            makeSeekable();
            // A duplicate, so closing it leaves stream_ open. The offset is shared with stream_
            // and has moved past the head, hence the seek to 0.
            const int fd = ::dup(::fileno(stream_));
            if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
                if (fd >= 0) ::close(fd);
                throw Error(shown_ + ": cannot read: " + systemReason(errno));
            }
            return openTiffFile(fd, shown_, options);
        }
        case Format::Pdf: return openPdfFile(seekableDescriptor(), shown_, options);
        // requireImage() has already thrown for KVB; the case is here to complete the switch.
        case Format::Kvb: break;
    }
    throw Error(shown_ + ": is a KVB file");
}

int InputFile::seekableDescriptor() {
    makeSeekable();
    const int fd = ::dup(::fileno(stream_));
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) ::close(fd);
        throw Error(shown_ + ": cannot read: " + systemReason(errno));
    }
    return fd;
}

std::string InputFile::kvbPath() {
    if (head_.empty()) throw Error(shown_ + ": is empty");
    if (format_ != Format::Kvb) {
        throw Error(shown_ + ": not a KVB file (" +
                    (format_ ? "it is a " + std::string(nameOf(*format_)) + " file"
                             : "no QXRI or QXRi header") +
                    ")");
    }
    if (modulePath_.empty()) {
        makeSeekable();
        // A copied stream has no name of its own, so the module gets a path to the scratch
        // descriptor, valid while this object keeps it open. The path is kept for later calls and
        // for renamed().
        modulePath_ = scratch_ >= 0 ? descriptorPath(scratch_) : name_;
    }
    // The fourth byte tells the two headers apart. A file of 30 bytes passes as QXRI, which needs
    // 28, and is refused as QXRi, which needs 44.
    const bool isLong = head_[3] == 'i';
    const uint64_t headerSize = isLong ? longHeaderSize : shortHeaderSize;
    if (size_ < headerSize) {
        throw Error(shown_ + ": too short to be a KVB file (" + std::to_string(size_) +
                    " bytes; its " + (isLong ? "long" : "short") + " header alone takes " +
                    std::to_string(headerSize) + ")");
    }
    return modulePath_;
}

// Replaces the path only at the start of the message: "/proc/self/fd/5: bad" becomes "standard
// input: bad" when that is the module path. Before kvbPath() has set a path, messages pass
// unchanged.
std::string InputFile::renamed(const std::string& message) const {
    if (modulePath_.empty() || modulePath_ == shown_ || !message.starts_with(modulePath_))
        return message;
    return shown_ + message.substr(modulePath_.size());
}

}  // namespace kvb::tool
