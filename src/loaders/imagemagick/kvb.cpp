// SPDX-License-Identifier: Apache-2.0
// The ImageMagick 6 coder module: `convert page.kvb page.png`, `convert
// scan.tif page.kvb`, `identify page.kvb` and every other ImageMagick tool,
// reading and writing through the filter module by the host library.
//
// Reading describes the file first (all that `identify` needs: a ping reads
// the header only), then decodes row by row straight into ImageMagick's pixel
// cache as a two-colour palette image: the cache is the only buffer the size
// of the image, and ImageMagick's own width, height and area limits apply
// before a row is decoded. A file that breaks gives no image, only an error
// naming the row.
//
// Writing thresholds each pixel (alpha over white) at the middle grey as the
// tool does (`-define kvb:threshold=N` changes that), with the image's
// resolution in dots per inch.
#include <magick/MagickCore.h>

#include "../common/loader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

// ImageMagick exports the blob entries that its own coders read and write
// with, but installs no header for them: their declarations, as in 6.9.
extern "C" {
MagickBooleanType OpenBlob(const ImageInfo*, Image*, int mode, ExceptionInfo*);
ssize_t ReadBlob(Image*, size_t, unsigned char*);
ssize_t WriteBlob(Image*, size_t, const unsigned char*);
int CloseBlob(Image*);  // 0 when the stream was flushed and closed
}

namespace {

constexpr int readBinaryBlobMode = 2;   // ImageMagick's ReadBinaryBlobMode
constexpr int writeBinaryBlobMode = 4;  // and WriteBinaryBlobMode

using namespace kvb;
namespace fs = std::filesystem;

// ---- Errors ------------------------------------------------------------------

struct MagickFailure {
    ExceptionType severity;
    std::string reason;
};

// A failure without a reason is one that ImageMagick has reported already.
void report(ExceptionInfo* exception, const char* file, const MagickFailure& failure) {
    if (failure.reason.empty()) return;
    ThrowMagickException(exception, GetMagickModule(), failure.severity, failure.reason.c_str(),
                         "`%s'", file);
}

MagickFailure failureOf(const std::exception& e, const fs::path& file) {
    const std::string path = file.string();
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return {ResourceLimitError, "not enough memory to load the image"};
    if (dynamic_cast<const host::SizeLimitError*>(&e))
        return {ResourceLimitError, loaders::reasonOf(e, path)};
    return {CoderError, loaders::reasonOf(e, path)};
}

// Runs body; an exception becomes an ImageMagick exception about file.
template <typename Body>
bool guarded(ExceptionInfo* exception, const char* file, const fs::path& path, Body&& body) {
    try {
        body();
        return true;
    } catch (const MagickFailure& failure) {
        report(exception, file, failure);
    } catch (const std::exception& e) {
        report(exception, file, failureOf(e, path));  // path as it is by now
    } catch (...) {
        report(exception, file, {CoderError, "an unexpected failure"});
    }
    return false;
}

struct ImageRef {
    Image* image;
    ~ImageRef() {
        if (image) DestroyImageList(image);
    }
};

// The file as the module can open it: the named file itself, or what the
// blob (standard input, memory) holds, copied into a memory file.
struct Source {
    std::optional<host::MemoryFile> copy;
    fs::path path;
};

Source sourceOf(const ImageInfo* info, Image* image, ExceptionInfo* exception) {
    Source source;
    struct stat status {};
    if (!info->blob && std::string(info->filename) != "-" && stat(info->filename, &status) == 0 &&
        S_ISREG(status.st_mode)) {
        source.path = info->filename;
        return source;
    }
    if (OpenBlob(info, image, readBinaryBlobMode, exception) == MagickFalse)
        throw MagickFailure{FileOpenError, ""};
    source.copy.emplace();
    std::vector<unsigned char> chunk(65536);
    for (ssize_t n; (n = ReadBlob(image, chunk.size(), chunk.data())) > 0;)
        source.copy->append({chunk.data(), static_cast<size_t>(n)});
    (void)CloseBlob(image);
    source.path = source.copy->path();
    return source;
}

Quantum quantumOf(uint8_t value) {
    return static_cast<Quantum>(std::lround(value * (static_cast<double>(QuantumRange) / 255.0)));
}

// ---- Reading -----------------------------------------------------------------

// Fills ImageMagick's pixel cache, a row at a time, with palette indexes.
class CacheSink : public host::RowSink {
public:
    CacheSink(Image* image, ExceptionInfo* exception) : image_(image), exception_(exception) {}

    void row(uint32_t y, std::span<const uint8_t> packed) override {
        PixelPacket* pixels = QueueAuthenticPixels(image_, 0, y, image_->columns, 1, exception_);
        IndexPacket* indexes = GetAuthenticIndexQueue(image_);
        if (!pixels || !indexes)
            throw MagickFailure{ResourceLimitError, "no pixel cache for a row"};
        for (size_t x = 0; x < image_->columns; ++x) {
            const bool one = loaders::bitOf(packed, static_cast<uint32_t>(x));
            SetPixelIndex(indexes + x, one ? 1 : 0);
            SetPixelRGBO(pixels + x, image_->colormap + (one ? 1 : 0));
        }
        if (SyncAuthenticPixels(image_, exception_) == MagickFalse)
            throw MagickFailure{ResourceLimitError, "cannot store row " + std::to_string(y + 1)};
    }

private:
    Image* image_;
    ExceptionInfo* exception_;
};

void describeImage(Image* image, const host::FileDescription& description) {
    const host::ImageHeader& header = description.image;
    image->columns = header.width;
    image->rows = header.height;
    image->depth = 1;
    image->x_resolution = header.xResolution;
    image->y_resolution = header.yResolution;
    image->units = PixelsPerInchResolution;
}

// The two colours as the image's palette, set without the pixel cache (which
// AcquireImageColormap would open): a ping then needs no pixels.
void setColours(Image* image, const host::Palette& palette) {
    image->colormap = static_cast<PixelPacket*>(AcquireQuantumMemory(2, sizeof *image->colormap));
    if (!image->colormap)
        throw MagickFailure{ResourceLimitError, "not enough memory for the colours"};
    image->colors = 2;
    image->storage_class = PseudoClass;
    for (size_t i = 0; i < 2; ++i) {
        image->colormap[i].red = quantumOf(palette[i].red);
        image->colormap[i].green = quantumOf(palette[i].green);
        image->colormap[i].blue = quantumOf(palette[i].blue);
        image->colormap[i].opacity = OpaqueOpacity;
    }
}

Image* readKvb(const ImageInfo* info, ExceptionInfo* exception) {
    ImageRef image{AcquireImage(info)};
    Source source;
    const bool read = guarded(exception, info->filename, source.path, [&] {
        source = sourceOf(info, image.image, exception);
        const fs::path& path = source.path;
        const host::Module& module = loaders::module();
        const std::optional<host::FileDescription> description = module.describe(path);
        if (!description) throw MagickFailure{CorruptImageError, "not a KVB file"};
        const host::ImageHeader& header = description->image;
        host::checkPixelLimit(path.string(), header.width, header.height, host::defaultMaxPixels);
        describeImage(image.image, *description);
        setColours(image.image, header.palette);
        if (info->ping) return;
        // ImageMagick's own limits (policy.xml, -limit) before any pixel.
        if (SetImageExtent(image.image, header.width, header.height) == MagickFalse) {
            InheritException(exception, &image.image->exception);
            throw MagickFailure{ResourceLimitError, ""};
        }
        CacheSink sink{image.image, exception};
        try {
            module.load(path, sink);
        } catch (const host::LoadError& e) {
            throw MagickFailure{CorruptImageError, host::loadFailureText(e, header.height)};
        }
    });
    if (!read) return nullptr;
    return std::exchange(image.image, nullptr);
}

// ---- Writing -----------------------------------------------------------------

uint32_t dotsPerInch(double resolution, ResolutionType units) {
    const double dpi = units == PixelsPerCentimeterResolution ? resolution * 2.54 : resolution;
    if (!(dpi > 0) || dpi > 4294967295.0) return 0;
    return static_cast<uint32_t>(std::lround(dpi));
}

int thresholdOf(const ImageInfo* info) {
    const char* text = GetImageOption(info, "kvb:threshold");
    if (!text) return images::middleGrey;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0 || value > 256)
        throw MagickFailure{OptionError, std::string("kvb:threshold must be a whole number from 0 "
                                                     "to 256, not '") +
                                             text + "'"};
    return static_cast<int>(value);
}

// Hands the module the image's rows, thresholded.
class CacheSource : public host::RowSource {
public:
    CacheSource(Image* image, int threshold, ExceptionInfo* exception)
        : image_(image), threshold_(threshold), exception_(exception), rgba_(4 * image->columns) {}

    void fillRow(uint32_t y, std::span<uint8_t> packed) override {
        const PixelPacket* p = GetVirtualPixels(image_, 0, y, image_->columns, 1, exception_);
        if (!p) throw MagickFailure{CorruptImageError, "cannot read row " + std::to_string(y + 1)};
        uint8_t* out = rgba_.data();
        for (size_t x = 0; x < image_->columns; ++x, ++p) {
            *out++ = ScaleQuantumToChar(GetPixelRed(p));
            *out++ = ScaleQuantumToChar(GetPixelGreen(p));
            *out++ = ScaleQuantumToChar(GetPixelBlue(p));
            *out++ = image_->matte ? 255 - ScaleQuantumToChar(GetPixelOpacity(p)) : 255;
        }
        loaders::packThresholded(rgba_.data(), 4, static_cast<uint32_t>(image_->columns), packed,
                                 threshold_);
    }

private:
    Image* image_;
    int threshold_;
    ExceptionInfo* exception_;
    std::vector<uint8_t> rgba_;
};

bool rgbCompatible(ColorspaceType colorspace) {
    return colorspace == sRGBColorspace || colorspace == RGBColorspace ||
           colorspace == GRAYColorspace || colorspace == TransparentColorspace;
}

// Hands what the module wrote to ImageMagick's blob: a file, standard
// output or memory.
void writeBlob(const ImageInfo* info, Image* image, const host::MemoryFile& file) {
    if (OpenBlob(info, image, writeBinaryBlobMode, &image->exception) == MagickFalse)
        throw MagickFailure{FileOpenError, ""};
    const bool complete = loaders::copyOut(file, [&](const uint8_t* bytes, size_t n) {
        return WriteBlob(image, n, bytes) == static_cast<ssize_t>(n);
    });
    if (CloseBlob(image) != 0 || !complete)
        throw MagickFailure{CoderError, std::string("cannot write: ") + std::strerror(errno)};
}

MagickBooleanType writeKvb(const ImageInfo* info, Image* image) {
    ExceptionInfo* exception = &image->exception;
    const bool written = guarded(exception, image->filename, {}, [&] {
        const int threshold = thresholdOf(info);
        if (image->columns > UINT32_MAX || image->rows > UINT32_MAX)
            throw MagickFailure{ImageError, "the image is too large for KVB"};
        if (!rgbCompatible(image->colorspace) &&
            TransformImageColorspace(image, sRGBColorspace) == MagickFalse)
            throw MagickFailure{ImageError, "cannot turn the image into RGB"};
        host::ImageHeader header;
        header.width = static_cast<uint32_t>(image->columns);
        header.height = static_cast<uint32_t>(image->rows);
        header.xResolution = dotsPerInch(image->x_resolution, image->units);
        header.yResolution = dotsPerInch(image->y_resolution, image->units);
        host::MemoryFile file;
        CacheSource source{image, threshold, exception};
        loaders::module().save(file.path(), header, source);

        writeBlob(info, image, file);
    });
    return written ? MagickTrue : MagickFalse;
}

MagickBooleanType isKvb(const unsigned char* magick, const size_t length) {
    if (length < kvbMagicSize) return MagickFalse;
    const bool shortForm = std::equal(magick, magick + kvbMagicSize, kvbShortMagic);
    const bool longForm = std::equal(magick, magick + kvbMagicSize, kvbLongMagic);
    return shortForm || longForm ? MagickTrue : MagickFalse;
}

}  // namespace

// ---- The module's entries ------------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) size_t RegisterKVBImage(void) {
    MagickInfo* entry = SetMagickInfo("KVB");
    entry->decoder = readKvb;
    entry->encoder = writeKvb;
    entry->magick = isKvb;
    entry->adjoin = MagickFalse;
    entry->seekable_stream = MagickTrue;
    entry->description = ConstantString("KVB bi-level image");
    entry->mime_type = ConstantString("image/x-kvb");
    entry->magick_module = ConstantString("KVB");
    (void)RegisterMagickInfo(entry);
    return MagickImageCoderSignature;
}

__attribute__((visibility("default"))) void UnregisterKVBImage(void) {
    (void)UnregisterMagickInfo("KVB");
}

}  // extern "C"
