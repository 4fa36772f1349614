// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the image readers (PBM, PNG, TIFF, PDF) feeding a save
// through the host library, as `kvb encode` does, with the pixel limit set.
//
//   [0]      bits 0-1 threshold (none, 0, 128, 256), bits 2-3 page (every
//            page, or only page 1, 2 or 3), bit 4 PDF only: render the pages
//            that are not one bi-level image (at kRenderDpi)
//   [1-]     the file
//
// The format comes from the file's first bytes, as the tool finds it. PBM and
// PNG are read from memory, TIFF and PDF from an unnamed file in memory
// (memfd). Every page (at most kMaxPages) goes through Module::save into an
// unnamed file in memory, which must then describe the page's size. A host::Error is the
// answer to a bad file; anything else (a crash, a sanitizer report, a leak,
// another exception, a descriptor left open, memory beyond what the limit
// allows) is a finding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <kvb/images.h>
#include <kvb/pdf.h>

namespace {

using namespace kvb;

// 4 Mpixels: a packed page of 512 KB, and a save that stays quick.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;
constexpr int kMaxPages = 8;
constexpr int kThresholds[4] = {-1, 0, 128, 256};
// Low, so that a rendered page stays small and quick (a letter page: 153 x 198).
constexpr uint32_t kRenderDpi = 18;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "kvb fuzz: %s\n", what.c_str());
    std::abort();
}

const host::Module& module() {
    static const host::Module loaded{KVB_FUZZ_MODULE_PATH};
    return loaded;
}

int memoryFile(const char* name, const uint8_t* data, size_t size) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create failed");
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write the memory file");
        done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// The lowest free descriptor: a reader that leaves one open moves it on.
int lowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open /dev/null");
    ::close(fd);
    return fd;
}

class ReaderSource final : public host::RowSource {
public:
    explicit ReaderSource(images::ImageReader& reader) : reader_(reader) {}
    void fillRow(uint32_t, std::span<uint8_t> packed) override { reader_.readRow(packed); }

private:
    images::ImageReader& reader_;
};

// The save of one page; the file it wrote must describe the page.
void savePage(images::ImageReader& reader, int output) {
    const host::ImageHeader& header = reader.header();
    const uint64_t counted = std::max<uint64_t>(header.width, 1);  // as the limit counts a row
    if (header.width > host::maxWidth ||
        (header.height != 0 && counted > kMaxPixels / header.height)) {
        fail("a reader handed out a page beyond the limits: " + std::to_string(header.width) +
             " x " + std::to_string(header.height));
    }
    if (::ftruncate(output, 0) != 0) fail("cannot empty the output");
    const std::string path = "/proc/self/fd/" + std::to_string(output);
    host::SaveOptions options;
    options.maxPixels = kMaxPixels;
    ReaderSource source(reader);
    module().save(path, header, source, options);
    const std::optional<host::FileDescription> saved = module().describe(path);
    if (!saved || saved->image.width != header.width || saved->image.height != header.height) {
        fail("the saved file does not describe the page");
    }
}

void readAndSave(std::span<const uint8_t> file, const images::ReadOptions& options, int output) {
    const std::optional<images::Format> format =
        images::formatOfBytes(file.subspan(0, std::min(file.size(), images::formatHeadBytes)));
    // The stream outlives the pages read from it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(nullptr, std::fclose);
    std::unique_ptr<images::ImageFile> images;
    if (format == images::Format::Tiff) {
        images = images::openTiffFile(memoryFile("input.tif", file.data(), file.size()),
                                      "input.tif", options);
    } else if (format == images::Format::Pdf) {
        images = images::openPdfFile(memoryFile("input.pdf", file.data(), file.size()), "input.pdf",
                                     options);
    } else {
        // fmemopen of no bytes fails; an empty stream reads as an empty file.
        stream.reset(file.empty()
                         ? std::fopen("/dev/null", "rb")
                         : ::fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb"));
        if (!stream) fail("cannot open the input in memory");
        images = format == images::Format::Png
                     ? images::openPngFile(stream.get(), "input.png", options)
                     : images::openPbmFile(stream.get(), "input.pbm", options);
    }
    for (int page = 1; page <= kMaxPages && images->nextPage(); ++page) {
        if (options.page && static_cast<uint32_t>(page) != *options.page) continue;
        savePage(images->page(), output);
        if (options.page) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    images::ReadOptions options;
    options.maxPixels = kMaxPixels;
    if (const int threshold = kThresholds[selector & 3]; threshold >= 0)
        options.threshold = threshold;
    if (const uint32_t page = (selector >> 2) & 3; page != 0) options.page = page;
    if (selector & 0x10) options.renderDpi = kRenderDpi;

    static const int output = ::memfd_create("output.kvb", MFD_CLOEXEC);
    if (output < 0) fail("memfd_create failed");
    const int freeBefore = lowestFreeDescriptor();
    try {
        readAndSave({data + 1, size - 1}, options, output);
    } catch (const host::Error&) {
        // a file the tool refuses, with a message
    } catch (const std::bad_alloc&) {
        fail("out of memory within the pixel limit");
    } catch (const std::exception& error) {
        fail(std::string("an exception other than host::Error: ") + error.what());
    }
    if (lowestFreeDescriptor() != freeBefore) fail("a descriptor was left open");
    return 0;
}
