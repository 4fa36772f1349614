// SPDX-License-Identifier: Apache-2.0
// The GDK-Pixbuf loader module: KVB files in every GTK and GNOME image
// viewer and in file-manager thumbnails, read and written through the filter
// module by the host library.
//
// Loading fills an 8-bit RGB pixbuf of the file's two colours a row at a time
// as the module decodes: the pixbuf is the only buffer the size of the image.
// A whole-file load opens the file by its descriptor; an incremental load
// (GdkPixbufLoader) gathers the bytes in a memory file, reports the size as
// soon as the header has arrived and decodes when the last bytes are in; for
// a smaller size asked for (thumbnails), it averages blocks of pixels into a
// pixbuf of that size as the rows go by, never holding the whole page. A
// pixbuf reaches the application only once every row has decoded, so a cut
// or damaged file gives an error naming the row, never a part of a picture.
//
// Saving thresholds each pixel (alpha over white) at the middle grey as the
// tool does; the options "threshold", "x-dpi" and "y-dpi" change that.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "../common/loader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kvb;
namespace fs = std::filesystem;

// ---- Errors ------------------------------------------------------------------

// A failure with the GDK-Pixbuf code it is reported under.
struct PixbufFailure {
    GdkPixbufError code;
    std::string message;
};

PixbufFailure failureOf(const std::exception& e, const std::string& file) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return {GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory to load the image"};
    return {GDK_PIXBUF_ERROR_FAILED, loaders::reasonOf(e, file)};
}

void setError(GError** error, const PixbufFailure& failure) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, failure.code, failure.message.c_str());
}

// Runs body, turning every exception into a GError; returns fallback then.
template <typename Body, typename Result>
Result guarded(GError** error, const std::string& file, Result fallback, Body&& body) {
    try {
        return body();
    } catch (const PixbufFailure& failure) {
        setError(error, failure);
    } catch (const std::exception& e) {
        setError(error, failureOf(e, file));
    } catch (...) {
        setError(error, {GDK_PIXBUF_ERROR_FAILED, "an unexpected failure"});
    }
    return fallback;
}

struct PixbufRef {
    GdkPixbuf* pixbuf = nullptr;
    ~PixbufRef() {
        if (pixbuf) g_object_unref(pixbuf);
    }
    GdkPixbuf* release() { return std::exchange(pixbuf, nullptr); }
};

// ---- Loading -----------------------------------------------------------------

// An RGB pixbuf of the given size, or the reason why there is none.
GdkPixbuf* newPixbuf(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0)
        throw PixbufFailure{GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the image has no pixels (" +
                                                                std::to_string(width) + " x " +
                                                                std::to_string(height) + ")"};
    if (height > INT_MAX)
        throw PixbufFailure{GDK_PIXBUF_ERROR_FAILED, "the image is " + std::to_string(height) +
                                                         " rows high, more than a pixbuf holds"};
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width),
                                       static_cast<int>(height));
    if (!pixbuf)
        throw PixbufFailure{GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory for a " + std::to_string(width) + " x " +
                                std::to_string(height) + " image"};
    return pixbuf;
}

void setResolution(GdkPixbuf* pixbuf, const char* key, uint64_t dpi) {
    if (dpi != 0) gdk_pixbuf_set_option(pixbuf, key, std::to_string(dpi).c_str());
}

// Allocates the pixbuf when the header arrives and fills it row by row.
class PixbufSink : public host::RowSink {
public:
    void begin(const host::ImageHeader& header) override {
        width_ = header.width;
        image_.pixbuf = newPixbuf(header.width, header.height);
        pixels_ = gdk_pixbuf_get_pixels(image_.pixbuf);
        stride_ = static_cast<size_t>(gdk_pixbuf_get_rowstride(image_.pixbuf));
        expander_.emplace(header.palette, 3);
        setResolution(image_.pixbuf, "x-dpi", header.xResolution);
        setResolution(image_.pixbuf, "y-dpi", header.yResolution);
    }

    void row(uint32_t index, std::span<const uint8_t> packed) override {
        expander_->expand(packed, width_, pixels_ + index * stride_);
    }

    GdkPixbuf* release() { return image_.release(); }

private:
    PixbufRef image_;
    uint8_t* pixels_ = nullptr;
    size_t stride_ = 0;
    uint32_t width_ = 0;
    std::optional<loaders::ColourExpander> expander_;
};

// For a smaller size asked for (a thumbnail, a preview): each pixel of the
// pixbuf the mean of the block of the image that it covers, counted as the
// rows stream by, so that only the small pixbuf is ever held.
class ScaledSink : public host::RowSink {
public:
    ScaledSink(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    void begin(const host::ImageHeader& header) override {
        header_ = header;
        image_.pixbuf = newPixbuf(width_, height_);
        column_.resize(header.width);
        area_.assign(width_, 0);
        for (uint32_t x = 0, out = 0; x < header.width; ++x) {
            while (blockStart(out + 1, width_, header.width) <= x) ++out;
            column_[x] = out;
            ++area_[out];
        }
        ones_.assign(width_, 0);
        setResolution(image_.pixbuf, "x-dpi", uint64_t{header.xResolution} * width_ / header.width);
        setResolution(image_.pixbuf, "y-dpi",
                      uint64_t{header.yResolution} * height_ / header.height);
    }

    void row(uint32_t y, std::span<const uint8_t> packed) override {
        for (uint32_t x = 0; x < header_.width; ++x) ones_[column_[x]] += loaders::bitOf(packed, x);
        if (y + 1 == blockStart(outRow_ + 1, height_, header_.height)) emitRow(y + 1);
    }

    GdkPixbuf* release() { return image_.release(); }

private:
    // The first image row (or column) of block i of count over size.
    static uint32_t blockStart(uint32_t i, uint32_t count, uint32_t size) {
        return static_cast<uint32_t>(uint64_t{i} * size / count);
    }

    void emitRow(uint32_t end) {
        const uint64_t rows = end - blockStart(outRow_, height_, header_.height);
        uint8_t* out = gdk_pixbuf_get_pixels(image_.pixbuf) +
                       static_cast<size_t>(outRow_) * gdk_pixbuf_get_rowstride(image_.pixbuf);
        const host::Colour& zero = header_.palette[0];
        const host::Colour& one = header_.palette[1];
        for (uint32_t x = 0; x < width_; ++x) {
            const uint64_t n = rows * area_[x], k = ones_[x];
            auto mix = [&](uint8_t a, uint8_t b) {
                return static_cast<uint8_t>((a * (n - k) + b * k + n / 2) / n);
            };
            *out++ = mix(zero.red, one.red);
            *out++ = mix(zero.green, one.green);
            *out++ = mix(zero.blue, one.blue);
        }
        std::fill(ones_.begin(), ones_.end(), 0);
        ++outRow_;
    }

    uint32_t width_, height_;
    host::ImageHeader header_;
    PixbufRef image_;
    std::vector<uint32_t> column_;  // the pixbuf column of each image column
    std::vector<uint64_t> area_;    // image columns in each pixbuf column
    std::vector<uint64_t> ones_;    // 1 bits so far in each pixbuf column of this row
    uint32_t outRow_ = 0;
};

template <typename Sink>
GdkPixbuf* decode(const fs::path& file, const host::FileDescription& description, Sink& sink) {
    try {
        loaders::module().load(file, sink);
    } catch (const host::LoadError& e) {
        throw PixbufFailure{GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            host::loadFailureText(e, description.image.height)};
    }
    return sink.release();
}

GdkPixbuf* decode(const fs::path& file, const host::FileDescription& description) {
    PixbufSink sink;
    return decode(file, description, sink);
}

host::FileDescription requireKvb(const std::optional<host::FileDescription>& description) {
    if (!description) throw PixbufFailure{GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "not a KVB file"};
    return *description;
}

GdkPixbuf* loadWhole(FILE* f, GError** error) {
    const int fd = fileno(f);
    struct stat status {};
    std::optional<host::MemoryFile> copy;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return guarded(error, path, static_cast<GdkPixbuf*>(nullptr), [&] {
        if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            // A pipe or the like: the module needs a file it can open.
            copy.emplace();
            uint8_t chunk[65536];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
                copy->append({chunk, n});
            path = copy->path().string();
        }
        return decode(path, requireKvb(loaders::module().describe(path)));
    });
}

// An incremental load: the bytes so far, in a memory file.
struct Incremental {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer userData;
    host::MemoryFile file;
    std::optional<host::FileDescription> description;
    bool wanted = true;                // false when the caller asked for the size only
    std::optional<ScaledSink> scaled;  // when the caller asked for a smaller size

    std::string path() const { return file.path().string(); }

    // Once the header is in: refuses what cannot be loaded, then tells the size.
    void describe() {
        description = loaders::module().describe(file.path());
        requireKvb(description);
        const host::ImageHeader& image = description->image;
        host::checkPixelLimit(path(), image.width, image.height, host::defaultMaxPixels);
        if (!sizeFunc) return;
        int width = static_cast<int>(std::min<uint32_t>(image.width, INT_MAX));
        int height = static_cast<int>(std::min<uint32_t>(image.height, INT_MAX));
        sizeFunc(&width, &height, userData);
        wanted = width > 0 && height > 0;
        if (wanted && static_cast<uint32_t>(width) < image.width &&
            static_cast<uint32_t>(height) < image.height)
            scaled.emplace(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    }

    void finish() {
        if (!description) describe();
        if (!wanted) return;
        PixbufRef image{scaled ? decode(file.path(), *description, *scaled)
                               : decode(file.path(), *description)};
        if (preparedFunc) preparedFunc(image.pixbuf, nullptr, userData);
        if (updatedFunc)
            updatedFunc(image.pixbuf, 0, 0, gdk_pixbuf_get_width(image.pixbuf),
                        gdk_pixbuf_get_height(image.pixbuf), userData);
    }
};

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    return guarded(error, {}, static_cast<gpointer>(nullptr), [&]() -> gpointer {
        return new Incremental{sizeFunc, preparedFunc, updatedFunc, userData, {}, {}, true, {}};
    });
}

gboolean loadIncrement(gpointer context, const guchar* bytes, guint size, GError** error) {
    auto* load = static_cast<Incremental*>(context);
    return guarded(error, load->path(), FALSE, [&] {
        load->file.append({bytes, size});
        if (!load->description && load->file.size() >= host::describeBytes) load->describe();
        return TRUE;
    });
}

gboolean stopLoad(gpointer context, GError** error) {
    std::unique_ptr<Incremental> load{static_cast<Incremental*>(context)};
    return guarded(error, load->path(), FALSE, [&] {
        load->finish();
        return TRUE;
    });
}

// ---- Saving ------------------------------------------------------------------

struct SaveSettings {
    int threshold = images::middleGrey;
    uint32_t xResolution = 0;
    uint32_t yResolution = 0;
};

uint32_t parseNumber(const char* key, const char* text, uint32_t most) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (!*text || *end || errno != 0 || value > most || text[0] == '-')
        throw PixbufFailure{GDK_PIXBUF_ERROR_BAD_OPTION, std::string("the option ") + key +
                                                             " must be a whole number from 0 to " +
                                                             std::to_string(most) + ", not '" +
                                                             text + "'"};
    return static_cast<uint32_t>(value);
}

uint32_t resolutionOption(GdkPixbuf* pixbuf, const char* key) {
    const char* text = gdk_pixbuf_get_option(pixbuf, key);
    try {
        return text ? parseNumber(key, text, UINT32_MAX) : 0;
    } catch (const PixbufFailure&) {
        return 0;
    }
}

SaveSettings settingsOf(GdkPixbuf* pixbuf, char** keys, char** values) {
    SaveSettings settings;
    // A pixbuf loaded from a file keeps its resolution when saved again
    // (when another loader left one that is not a whole number, none).
    settings.xResolution = resolutionOption(pixbuf, "x-dpi");
    settings.yResolution = resolutionOption(pixbuf, "y-dpi");
    for (size_t i = 0; keys && keys[i]; ++i) {
        const std::string key = keys[i];
        if (key == "threshold") {
            settings.threshold = static_cast<int>(parseNumber(keys[i], values[i], 256));
        } else if (key == "x-dpi") {
            settings.xResolution = parseNumber(keys[i], values[i], UINT32_MAX);
        } else if (key == "y-dpi") {
            settings.yResolution = parseNumber(keys[i], values[i], UINT32_MAX);
        } else {
            throw PixbufFailure{GDK_PIXBUF_ERROR_BAD_OPTION,
                                "KVB has no option '" + key + "' (only threshold, x-dpi, y-dpi)"};
        }
    }
    return settings;
}

class PixbufSource : public host::RowSource {
public:
    PixbufSource(GdkPixbuf* pixbuf, int threshold)
        : pixels_(gdk_pixbuf_read_pixels(pixbuf)),
          stride_(static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf))),
          channels_(static_cast<unsigned>(gdk_pixbuf_get_n_channels(pixbuf))),
          width_(static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf))),
          threshold_(threshold) {}

    void fillRow(uint32_t index, std::span<uint8_t> packed) override {
        loaders::packThresholded(pixels_ + index * stride_, channels_, width_, packed, threshold_);
    }

private:
    const uint8_t* pixels_;
    size_t stride_;
    unsigned channels_;
    uint32_t width_;
    int threshold_;
};

// Writes the pixbuf through the module into a memory file, then hands the
// bytes to write in pieces.
template <typename Write>
void savePixbuf(GdkPixbuf* pixbuf, char** keys, char** values, Write&& write) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        throw PixbufFailure{GDK_PIXBUF_ERROR_FAILED, "only 8-bit RGB pixbufs can be saved as KVB"};
    const SaveSettings settings = settingsOf(pixbuf, keys, values);
    host::ImageHeader header;
    header.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    header.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    header.xResolution = settings.xResolution;
    header.yResolution = settings.yResolution;
    host::MemoryFile file;
    PixbufSource source{pixbuf, settings.threshold};
    loaders::module().save(file.path(), header, source);
    if (!loaders::copyOut(file, [&](const uint8_t* bytes, size_t n) {
            write(bytes, n);
            return true;
        }))
        throw host::Error("cannot read back the saved file");
}

gboolean saveToFile(FILE* f, GdkPixbuf* pixbuf, char** keys, char** values, GError** error) {
    return guarded(error, {}, FALSE, [&] {
        savePixbuf(pixbuf, keys, values, [&](const uint8_t* bytes, size_t n) {
            if (std::fwrite(bytes, 1, n, f) != n)
                throw host::Error(std::string("cannot write the file: ") + std::strerror(errno));
        });
        return TRUE;
    });
}

gboolean saveToCallback(GdkPixbufSaveFunc saveFunc, gpointer userData, GdkPixbuf* pixbuf,
                        char** keys, char** values, GError** error) {
    return guarded(error, {}, FALSE, [&] {
        savePixbuf(pixbuf, keys, values, [&](const uint8_t* bytes, size_t n) {
            GError* failure = nullptr;
            if (!saveFunc(reinterpret_cast<const gchar*>(bytes), n, &failure, userData)) {
                const std::string message = failure ? failure->message : "the writer refused";
                g_clear_error(&failure);
                throw host::Error(message);
            }
        });
        return TRUE;
    });
}

gboolean isSaveOptionSupported(const gchar* key) {
    return g_strcmp0(key, "threshold") == 0 || g_strcmp0(key, "x-dpi") == 0 ||
           g_strcmp0(key, "y-dpi") == 0;
}

}  // namespace

// ---- The module's entries ------------------------------------------------------

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = loadWhole;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
    module->save = saveToFile;
    module->save_to_callback = saveToCallback;
    module->is_save_option_supported = isSaveOptionSupported;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("QXRI"), nullptr, 100},
        {const_cast<char*>("QXRi"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/x-kvb", nullptr};
    static const gchar* extensions[] = {"kvb", nullptr};
    info->name = const_cast<gchar*>("kvb");
    info->signature = signature;
    info->description = const_cast<gchar*>("KVB bi-level image");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("other");
}

}  // extern "C"
