// SPDX-License-Identifier: Apache-2.0
// The libvips loader module: `vips copy page.kvb page.png`, `vipsthumbnail
// page.kvb` and every image server on libvips read KVB through the filter
// module by the host library.
//
// libvips pulls pixels region by region, top to bottom; the module pushes
// rows as it decodes a whole file in one call. A decoding thread joins the
// two: it runs the load and puts each row, as 8-bit pixels, into a ring of a
// few megabytes, waiting while the ring is full; libvips' generate function
// takes the rows out in order (vips_sequential keeps the requests in order).
// Memory stays bounded whatever the height. A row the module refuses ends
// the image there with an error naming the row. When libvips closes the
// image early, the thread is told to stop and unwinds through the host
// library, which releases everything the module held. Before all that, the
// header step decodes the file once without pixels, so that a file that
// breaks gives an error and no image at all.
//
// Two loaders: kvbload for a file and kvbload_buffer for bytes in memory
// (kept in a memory file for the module), as image servers load them; and
// kvbsave, which thresholds (alpha over white) at the middle grey as the tool
// does, pulling strips of rows through a region as the module asks for rows.
//
// The image is one band of grey (VIPS_INTERPRETATION_B_W) when both colours
// are grey, three bands of sRGB otherwise.
#include <vips/vips.h>

#include "../common/loader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvb;

constexpr size_t ringBytes = size_t{4} << 20;  // decoded rows waiting for libvips
constexpr uint32_t minimumRingRows = 16;
constexpr double millimetresPerInch = 25.4;

// What the loader reports of the file: the description and its pixel form.
struct Layout {
    host::FileDescription description;
    int bands = 1;
    uint8_t values[2][3] = {};  // the band values of colour 0 and colour 1
};

bool isGrey(const host::Colour& c) {
    return c.red == c.green && c.green == c.blue;
}

// Describes the file, refusing what the host library's limit refuses.
Layout layoutOf(const char* filename) {
    const std::optional<host::FileDescription> description = loaders::module().describe(filename);
    if (!description) throw host::Error("not a KVB file");
    const host::ImageHeader& header = description->image;
    try {
        host::checkPixelLimit(filename, header.width, header.height, host::defaultMaxPixels);
    } catch (const host::SizeLimitError& e) {
        throw host::Error(loaders::reasonOf(e, filename));
    }
    if (header.width > VIPS_MAX_COORD || header.height > VIPS_MAX_COORD || header.width == 0 ||
        header.height == 0)
        throw host::Error("libvips holds no image of " + std::to_string(header.width) + " x " +
                          std::to_string(header.height) + " pixels");
    Layout layout{*description};
    layout.bands = isGrey(header.palette[0]) && isGrey(header.palette[1]) ? 1 : 3;
    for (int i = 0; i < 2; ++i) {
        const host::Colour& c = header.palette[static_cast<size_t>(i)];
        layout.values[i][0] = c.red;
        layout.values[i][1] = c.green;
        layout.values[i][2] = c.blue;
    }
    return layout;
}

// Decodes every row once, without pixels: libvips turns an error in a region
// into a warning and a blank tile further down the pipeline (vipsthumbnail
// then writes a thumbnail of a cut file and succeeds), so a file that breaks
// is refused here, before the image exists.
class Discard : public host::RunSink {
    void runs(uint32_t, std::span<const uint16_t>) override {}
};

void checkStream(const char* filename, const Layout& layout) {
    Discard discard;
    try {
        loaders::module().loadRuns(filename, discard);
    } catch (const host::LoadError& e) {
        throw host::Error(host::loadFailureText(e, layout.description.image.height));
    }
}

void initFields(VipsImage* image, const Layout& layout) {
    const host::ImageHeader& header = layout.description.image;
    vips_image_init_fields(image, static_cast<int>(header.width), static_cast<int>(header.height),
                           layout.bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           layout.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                           header.xResolution / millimetresPerInch,
                           header.yResolution / millimetresPerInch);
}

// ---- The decoding thread and its ring of rows --------------------------------

struct Stopped : std::exception {};

class RowRing : public host::RowSink {
public:
    // keep: what must outlive the decoding (the memory file of a buffer load).
    RowRing(std::string filename, const Layout& layout, std::shared_ptr<const void> keep)
        : keep_(std::move(keep)),
          filename_(std::move(filename)),
          layout_(layout),
          rowBytes_(static_cast<size_t>(layout.description.image.width) * layout.bands),
          rows_(std::max<uint32_t>(
              minimumRingRows, static_cast<uint32_t>(ringBytes / std::max<size_t>(rowBytes_, 1)))),
          ring_(rowBytes_ * rows_) {
        thread_ = std::thread([this] { decode(); });
    }

    ~RowRing() override {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Copies row y into out (width x bands bytes); false with the reason when
    // the file broke before it.
    bool take(uint32_t y, uint8_t* out, std::string& failure) {
        std::unique_lock lock(mutex_);
        if (y < taken_) {
            failure = "row " + std::to_string(y + 1) + " was asked for again";
            return false;
        }
        changed_.wait(lock, [&] { return decoded_ > y || finished_; });
        if (decoded_ <= y) {
            failure = failure_.empty() ? "the file ended early" : failure_;
            return false;
        }
        std::memcpy(out, ring_.data() + (y % rows_) * rowBytes_, rowBytes_);
        taken_ = y + 1;
        lock.unlock();
        changed_.notify_all();
        return true;
    }

private:
    void row(uint32_t y, std::span<const uint8_t> packed) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return decoded_ - taken_ < rows_ || stopped_; });
        if (stopped_) throw Stopped{};
        lock.unlock();
        // Only this thread writes the free slot, and libvips reads only
        // decoded slots: the expansion needs no lock.
        expand(packed, ring_.data() + (y % rows_) * rowBytes_);
        lock.lock();
        decoded_ = y + 1;
        lock.unlock();
        changed_.notify_all();
    }

    void expand(std::span<const uint8_t> packed, uint8_t* out) const {
        const uint32_t width = layout_.description.image.width;
        const int bands = layout_.bands;
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(out + x * bands, layout_.values[loaders::bitOf(packed, x)], bands);
    }

    void decode() {
        std::string failure;
        try {
            loaders::module().load(filename_, *this);
        } catch (const Stopped&) {
        } catch (const host::LoadError& e) {
            failure = host::loadFailureText(e, layout_.description.image.height);
        } catch (const std::exception& e) {
            failure = loaders::reasonOf(e, filename_);
        } catch (...) {
            failure = "an unexpected failure";
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            failure_ = failure;
        }
        changed_.notify_all();
    }

    std::shared_ptr<const void> keep_;
    std::string filename_;
    Layout layout_;
    size_t rowBytes_;
    uint32_t rows_;
    std::vector<uint8_t> ring_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t decoded_ = 0;  // rows in the ring or taken
    uint32_t taken_ = 0;
    bool finished_ = false;
    bool stopped_ = false;
    std::string failure_;
    std::thread thread_;
};

int generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* ring = static_cast<RowRing*>(a);
    const VipsRect& r = region->valid;
    const int bands = region->im->Bands;
    std::vector<uint8_t> row(static_cast<size_t>(region->im->Xsize) * bands);
    for (int y = r.top; y < VIPS_RECT_BOTTOM(&r); ++y) {
        std::string failure;
        if (!ring->take(static_cast<uint32_t>(y), row.data(), failure)) {
            vips_error("kvbload", "%s", failure.c_str());
            return -1;
        }
        std::memcpy(VIPS_REGION_ADDR(region, r.left, y), row.data() + r.left * bands,
                    static_cast<size_t>(r.width) * bands);
    }
    return 0;
}

void closeRing(VipsImage*, RowRing* ring) {
    delete ring;
}

}  // namespace

// ---- The loader class ------------------------------------------------------------

extern "C" {

typedef struct _VipsForeignLoadKvb {
    VipsForeignLoad parent_object;
    char* filename;
} VipsForeignLoadKvb;

typedef VipsForeignLoadClass VipsForeignLoadKvbClass;

G_DEFINE_TYPE(VipsForeignLoadKvb, vips_foreign_load_kvb, VIPS_TYPE_FOREIGN_LOAD)

typedef struct _VipsForeignLoadKvbBuffer {
    VipsForeignLoad parent_object;
    VipsBlob* buf;
    std::shared_ptr<kvb::host::MemoryFile>* file;  // made by the first step that needs it
} VipsForeignLoadKvbBuffer;

typedef VipsForeignLoadClass VipsForeignLoadKvbBufferClass;

G_DEFINE_TYPE(VipsForeignLoadKvbBuffer, vips_foreign_load_kvb_buffer, VIPS_TYPE_FOREIGN_LOAD)

typedef struct _VipsForeignSaveKvb {
    VipsForeignSave parent_object;
    char* filename;
    int threshold;
} VipsForeignSaveKvb;

typedef VipsForeignSaveClass VipsForeignSaveKvbClass;

G_DEFINE_TYPE(VipsForeignSaveKvb, vips_foreign_save_kvb, VIPS_TYPE_FOREIGN_SAVE)

}  // extern "C"

namespace {

// Runs body; an exception becomes a libvips error and -1.
template <typename Body>
int guarded(Body&& body) {
    try {
        body();
        return 0;
    } catch (const host::Error& e) {
        vips_error("kvbload", "%s", e.what());
    } catch (const std::exception& e) {
        vips_error("kvbload", "%s", e.what());
    } catch (...) {
        vips_error("kvbload", "an unexpected failure");
    }
    return -1;
}

gboolean isKvb(const char* filename) {
    try {
        return loaders::module().describe(filename) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

VipsForeignFlags flagsOf(const char*) {
    return VIPS_FOREIGN_SEQUENTIAL;
}

VipsForeignFlags flags(VipsForeignLoad*) {
    return VIPS_FOREIGN_SEQUENTIAL;
}

int readHeader(VipsForeignLoad* load, const std::string& path) {
    const Layout layout = layoutOf(path.c_str());
    checkStream(path.c_str(), layout);
    initFields(load->out, layout);
    return 0;
}

int readPixels(VipsForeignLoad* load, const std::string& path, std::shared_ptr<const void> keep) {
    VipsImage** t = reinterpret_cast<VipsImage**>(vips_object_local_array(VIPS_OBJECT(load), 2));
    t[0] = vips_image_new();
    RowRing* ring = nullptr;
    if (guarded([&] {
            const Layout layout = layoutOf(path.c_str());
            initFields(t[0], layout);
            ring = new RowRing(path, layout, std::move(keep));
        }) != 0)
        return -1;
    g_signal_connect(t[0], "close", G_CALLBACK(closeRing), ring);
    if (vips_image_pipelinev(t[0], VIPS_DEMAND_STYLE_THINSTRIP, nullptr) ||
        vips_image_generate(t[0], nullptr, generate, nullptr, ring, nullptr) ||
        vips_sequential(t[0], &t[1], "tile_height", 16, nullptr) ||
        vips_image_write(t[1], load->real))
        return -1;
    return 0;
}

int header(VipsForeignLoad* load) {
    auto* kvb = reinterpret_cast<VipsForeignLoadKvb*>(load);
    return guarded([&] {
        readHeader(load, kvb->filename);
        VIPS_SETSTR(load->out->filename, kvb->filename);
    });
}

int loadPixels(VipsForeignLoad* load) {
    return readPixels(load, reinterpret_cast<VipsForeignLoadKvb*>(load)->filename, nullptr);
}

// A buffer load: the bytes in a memory file, made once and kept by the
// loader and by the decoding thread, whichever lets go last.
std::shared_ptr<host::MemoryFile> memoryOf(VipsForeignLoadKvbBuffer* kvb) {
    if (!kvb->file) {
        size_t length = 0;
        const void* data = vips_blob_get(kvb->buf, &length);
        kvb->file = new std::shared_ptr<host::MemoryFile>(std::make_shared<host::MemoryFile>(
            std::span<const uint8_t>(static_cast<const uint8_t*>(data), length)));
    }
    return *kvb->file;
}

int bufferHeader(VipsForeignLoad* load) {
    auto* kvb = reinterpret_cast<VipsForeignLoadKvbBuffer*>(load);
    return guarded([&] { readHeader(load, memoryOf(kvb)->path().string()); });
}

int bufferPixels(VipsForeignLoad* load) {
    auto* kvb = reinterpret_cast<VipsForeignLoadKvbBuffer*>(load);
    std::shared_ptr<host::MemoryFile> file;
    if (guarded([&] { file = memoryOf(kvb); }) != 0) return -1;
    return readPixels(load, file->path().string(), file);
}

gboolean isKvbBuffer(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return size >= kvbMagicSize && (std::equal(bytes, bytes + kvbMagicSize, kvbShortMagic) ||
                                    std::equal(bytes, bytes + kvbMagicSize, kvbLongMagic));
}

// ---- Saving ------------------------------------------------------------------

// Hands the module the rows of libvips' ready image (1 to 4 bands of 8 bits:
// grey, grey and alpha, RGB, RGBA), thresholded, a strip of rows at a time
// through a region: libvips computes the strip as it is asked for.
class RegionSource : public host::RowSource {
public:
    RegionSource(VipsImage* image, int threshold)
        : image_(image),
          region_(vips_region_new(image)),
          threshold_(threshold),
          rgba_(4 * static_cast<size_t>(image->Xsize)) {}
    ~RegionSource() override { g_object_unref(region_); }
    RegionSource(const RegionSource&) = delete;
    RegionSource& operator=(const RegionSource&) = delete;

    void fillRow(uint32_t y, std::span<uint8_t> packed) override {
        const int row = static_cast<int>(y);
        if (row >= VIPS_RECT_BOTTOM(&region_->valid) || row < region_->valid.top) {
            VipsRect strip{0, row, image_->Xsize, std::min(stripRows, image_->Ysize - row)};
            if (vips_region_prepare(region_, &strip))
                throw host::Error(
                    vips_error_buffer_copy_or("cannot compute row " + std::to_string(row + 1)));
        }
        const uint8_t* in = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region_, 0, row));
        const int bands = image_->Bands;
        uint8_t* out = rgba_.data();
        for (int x = 0; x < image_->Xsize; ++x, in += bands) {
            const bool colour = bands >= 3;
            *out++ = in[0];
            *out++ = colour ? in[1] : in[0];
            *out++ = colour ? in[2] : in[0];
            *out++ = bands == 2 || bands == 4 ? in[bands - 1] : 255;
        }
        loaders::packThresholded(rgba_.data(), 4, static_cast<uint32_t>(image_->Xsize), packed,
                                 threshold_);
    }

private:
    static constexpr int stripRows = 16;

    static std::string vips_error_buffer_copy_or(const std::string& fallback) {
        const char* text = vips_error_buffer();
        std::string message = text && *text ? text : fallback;
        vips_error_clear();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return message;
    }

    VipsImage* image_;
    VipsRegion* region_;
    int threshold_;
    std::vector<uint8_t> rgba_;
};

uint32_t dotsPerInch(double pixelsPerMillimetre) {
    const double dpi = pixelsPerMillimetre * millimetresPerInch;
    return dpi > 0 && dpi < 4294967295.0 ? static_cast<uint32_t>(std::lround(dpi)) : 0;
}

// Writes through the module into a memory file, then to the file named, so
// that a failed save leaves no part of a file behind.
void saveImage(VipsImage* ready, const char* filename, int threshold) {
    host::ImageHeader header;
    header.width = static_cast<uint32_t>(ready->Xsize);
    header.height = static_cast<uint32_t>(ready->Ysize);
    header.xResolution = dotsPerInch(ready->Xres);
    header.yResolution = dotsPerInch(ready->Yres);
    host::MemoryFile file;
    RegionSource source{ready, threshold};
    loaders::module().save(file.path(), header, source);
    std::unique_ptr<FILE, int (*)(FILE*)> out{std::fopen(filename, "wb"), std::fclose};
    if (!out)
        throw host::Error(std::string("cannot open ") + filename + ": " + std::strerror(errno));
    const bool written = loaders::copyOut(file, [&](const uint8_t* bytes, size_t n) {
        return std::fwrite(bytes, 1, n, out.get()) == n;
    });
    if (std::fclose(out.release()) != 0 || !written)
        throw host::Error(std::string("cannot write ") + filename + ": " + std::strerror(errno));
}

const char* suffixes[] = {".kvb", nullptr};

// Every band format is saved as 8 bits.
VipsBandFormat ucharFormats[VIPS_FORMAT_LAST] = {
    VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR,
    VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR};

}  // namespace

extern "C" {

static void vips_foreign_load_kvb_class_init(VipsForeignLoadKvbClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
    VipsForeignClass* foreign_class = VIPS_FOREIGN_CLASS(klass);
    VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);

    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;
    object_class->nickname = "kvbload";
    object_class->description = "load a KVB bi-level image";
    foreign_class->suffs = suffixes;
    load_class->is_a = isKvb;
    load_class->get_flags_filename = flagsOf;
    load_class->get_flags = flags;
    load_class->header = header;
    load_class->load = loadPixels;

    VIPS_ARG_STRING(klass, "filename", 1, "Filename", "Filename to load from",
                    VIPS_ARGUMENT_REQUIRED_INPUT, G_STRUCT_OFFSET(VipsForeignLoadKvb, filename),
                    nullptr);
}

static void vips_foreign_load_kvb_init(VipsForeignLoadKvb*) {}

static void vips_foreign_load_kvb_buffer_dispose(GObject* object) {
    auto* kvb = reinterpret_cast<VipsForeignLoadKvbBuffer*>(object);
    delete kvb->file;
    kvb->file = nullptr;
    G_OBJECT_CLASS(vips_foreign_load_kvb_buffer_parent_class)->dispose(object);
}

static void vips_foreign_load_kvb_buffer_class_init(VipsForeignLoadKvbBufferClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
    VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);

    gobject_class->dispose = vips_foreign_load_kvb_buffer_dispose;
    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;
    object_class->nickname = "kvbload_buffer";
    object_class->description = "load a KVB bi-level image from memory";
    load_class->is_a_buffer = isKvbBuffer;
    load_class->get_flags = flags;
    load_class->header = bufferHeader;
    load_class->load = bufferPixels;

    VIPS_ARG_BOXED(klass, "buffer", 1, "Buffer", "Buffer to load from",
                   VIPS_ARGUMENT_REQUIRED_INPUT, G_STRUCT_OFFSET(VipsForeignLoadKvbBuffer, buf),
                   VIPS_TYPE_BLOB);
}

static void vips_foreign_load_kvb_buffer_init(VipsForeignLoadKvbBuffer*) {}

static int vips_foreign_save_kvb_build(VipsObject* object) {
    if (VIPS_OBJECT_CLASS(vips_foreign_save_kvb_parent_class)->build(object)) return -1;
    auto* kvb = reinterpret_cast<VipsForeignSaveKvb*>(object);
    VipsImage* ready = reinterpret_cast<VipsForeignSave*>(object)->ready;
    return guarded([&] { saveImage(ready, kvb->filename, kvb->threshold); });
}

static void vips_foreign_save_kvb_class_init(VipsForeignSaveKvbClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
    VipsForeignClass* foreign_class = VIPS_FOREIGN_CLASS(klass);
    VipsForeignSaveClass* save_class = VIPS_FOREIGN_SAVE_CLASS(klass);

    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;
    object_class->nickname = "kvbsave";
    object_class->description = "save as a KVB bi-level image, thresholded as the tool does";
    object_class->build = vips_foreign_save_kvb_build;
    foreign_class->suffs = suffixes;
    save_class->saveable = VIPS_SAVEABLE_RGBA;
    save_class->format_table = ucharFormats;

    VIPS_ARG_STRING(klass, "filename", 1, "Filename", "Filename to save to",
                    VIPS_ARGUMENT_REQUIRED_INPUT, G_STRUCT_OFFSET(VipsForeignSaveKvb, filename),
                    nullptr);
    VIPS_ARG_INT(klass, "threshold", 20, "Threshold", "Grey levels below this become black",
                 VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignSaveKvb, threshold), 0,
                 256, kvb::images::middleGrey);
}

static void vips_foreign_save_kvb_init(VipsForeignSaveKvb* kvb) {
    kvb->threshold = kvb::images::middleGrey;
}

// libvips opens every module in its modules folder and calls this.
G_MODULE_EXPORT const gchar* g_module_check_init(GModule*) {
    vips_foreign_load_kvb_get_type();
    vips_foreign_load_kvb_buffer_get_type();
    vips_foreign_save_kvb_get_type();
    return nullptr;
}

}  // extern "C"
