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
// (kept in a memory file for the module), as image servers load them.
//
// The image is one band of grey (VIPS_INTERPRETATION_B_W) when both colours
// are grey, three bands of sRGB otherwise.
#include <vips/vips.h>

#include "../common/loader.h"

#include <algorithm>
#include <condition_variable>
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

const char* suffixes[] = {".kvb", nullptr};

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

// libvips opens every module in its modules folder and calls this.
G_MODULE_EXPORT const gchar* g_module_check_init(GModule*) {
    vips_foreign_load_kvb_get_type();
    vips_foreign_load_kvb_buffer_get_type();
    return nullptr;
}

}  // extern "C"
