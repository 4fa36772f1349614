// The filter as a host meets it: build/lib/kvb.so loaded at run time, its
// entries found by name, the stand-in kernel libQxkrnx.so underneath, and
// real files in a folder of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qx/filter.h>
#include <qx/kernel.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "host_fixtures.h"

namespace kvbtest {
namespace {

namespace fs = std::filesystem;

// Cases of a table print as their names.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// ---- The module and its surroundings ----------------------------------------

class FilterModule {
public:
    FilterModule() : handle_(dlopen(KVB_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            error_ = dlerror();
            return;
        }
        info = entry<FltInfoEntry>("fltInfo");
        load = entry<FltLoadEntry>("fltLoad");
        save = entry<FltSaveEntry>("fltSave");
    }
    ~FilterModule() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    bool ready() const { return info && load && save; }
    const std::string& error() const { return error_; }

    FltInfoEntry info = nullptr;
    FltLoadEntry load = nullptr;
    FltSaveEntry save = nullptr;

private:
    template <typename Entry>
    Entry entry(const char* name) {
        void* address = dlsym(handle_, name);
        if (address == nullptr) error_ += std::string("no entry ") + name + "; ";
        return reinterpret_cast<Entry>(address);
    }

    void* handle_;
    std::string error_;
};

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kvb-module-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    bool ready() const { return !path_.empty(); }

private:
    fs::path path_;
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes gunzip(const std::string& path) {
    Bytes out;
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) return out;
    uint8_t chunk[1 << 16];
    for (int n; (n = gzread(in, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
    gzclose(in);
    return out;
}

// A raw PBM (P4): "P4", width and height in ASCII between blanks or comments,
// one blank, then the rows packed most significant bit first, 1 for entry 1.
std::optional<Image> parsePbm(const Bytes& pbm) {
    size_t at = 2;
    auto skipBlanks = [&] {
        while (at < pbm.size() && (std::isspace(pbm[at]) || pbm[at] == '#')) {
            if (pbm[at] == '#')
                while (at < pbm.size() && pbm[at] != '\n') ++at;
            else
                ++at;
        }
    };
    auto number = [&] {
        skipBlanks();
        uint64_t value = 0;
        while (at < pbm.size() && std::isdigit(pbm[at])) value = value * 10 + (pbm[at++] - '0');
        return static_cast<uint32_t>(value);
    };
    if (pbm.size() < 2 || pbm[0] != 'P' || pbm[1] != '4') return std::nullopt;
    Image image;
    image.width = number();
    image.height = number();
    ++at;
    const size_t stride = bytesPerRow(image.width);
    if (pbm.size() - at != stride * image.height) return std::nullopt;
    for (uint32_t y = 0; y < image.height; ++y, at += stride) {
        Bytes row(pbm.begin() + static_cast<std::ptrdiff_t>(at), pbm.begin() + static_cast<std::ptrdiff_t>(at + stride));
        if (image.width % 8 != 0) row.back() &= static_cast<uint8_t>(0xFF << (8 - image.width % 8));
        image.rows.push_back(std::move(row));
    }
    return image;
}

// ---- A host on top of the module --------------------------------------------

struct Loaded {
    int32_t infoResult = 0;
    int32_t loadResult = 0;
    FilterFileInfo info{};
    FilterBitmap bitmap{};
    std::vector<Bytes> rows;
    bool malformedRunRow = false;
};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.ready()) << KVB_MODULE_PATH << ": " << module_.error();
        ASSERT_TRUE(folder_.ready());
    }

    int32_t save(const Image& image, const std::string& path, const SaveShape& shape = {}) {
        SaveHost host(image, path, shape);
        host.garbagePadding = true;
        return module_.save(&host.request, nullptr, nullptr, 0);
    }

    // As a host loads: asks fltInfo on its own handle, sizes the bitmap from the answer, loads.
    Loaded load(const std::string& path, uint32_t readBufferSize = 4096) {
        Loaded out;
        const int64_t file = krnFileOpen(path.c_str(), krnOpenReadOnly, krnPermissionRead, 0);
        if (file == -1) return out;
        InfoRequest query{};
        query.file = file;
        query.fileInfo = &out.info;
        out.infoResult = module_.info(&query);
        krnFileClose(file);
        if (out.infoResult != 1) return out;

        LoadHost host(path, out.info.width, out.info.height, readBufferSize);
        host.fileInfo = out.info;
        out.loadResult = module_.load(&host.request, nullptr, nullptr, 0);
        out.bitmap = host.bitmap;
        out.rows = std::move(host.rows);
        out.malformedRunRow = host.malformedRunRow;
        return out;
    }

    FilterModule module_;
    TempFolder folder_;
};

// ---- Round trips -------------------------------------------------------------

struct Shape {
    const char* name;
    uint32_t width, height;
    std::function<Image(uint32_t w, uint32_t h)> make;
    bool longHeader;
    uint32_t readBufferSize = 4096;
};

Image noise(uint32_t w, uint32_t h) { return noiseImage(w, h, uint64_t{w} * 7919 + h); }
Image sparse(uint32_t w, uint32_t h) { return noiseImage(w, h, w + h, 20); }
Image dense(uint32_t w, uint32_t h) { return noiseImage(w, h, w ^ h, 980); }
Image alternating(uint32_t w, uint32_t h) { return alternatingImage(w, h); }
Image stripes(uint32_t w, uint32_t h) {
    return makeImage(w, h, [](uint32_t x, uint32_t y) { return (x + y / 3) % 6 < 3; });
}
// Rows of 0 bits, of 1 bits, and runs longer than the 65535 a run row holds in one length.
Image longRuns(uint32_t w, uint32_t h) {
    return makeImage(w, h, [w](uint32_t x, uint32_t y) {
        switch (y % 4) {
            case 0: return false;
            case 1: return true;
            case 2: return x >= 10 && x < 10 + 131071;
            default: return x % 70001 == 0 || x + 1 == w;
        }
    });
}

class ModuleRoundTrip : public ModuleTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(ModuleRoundTrip, LoadsBackEveryRowOfWhatItSaved) {
    const Shape& s = GetParam();
    const Image image = s.make(s.width, s.height);
    const std::string path = folder_.file(std::string(s.name) + ".kvb");
    SaveShape shape;
    shape.xResolution = 400;
    shape.yResolution = 100;
    shape.colours = colourBlockOf({1, 2, 3, 4}, {5, 6, 7, 8});
    ASSERT_EQ(save(image, path, shape), 1);

    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), 28u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), s.longHeader ? "QXRi" : "QXRI");

    const Loaded loaded = load(path, s.readBufferSize);
    ASSERT_EQ(loaded.infoResult, 1);
    EXPECT_EQ(loaded.info.width, s.width);
    EXPECT_EQ(loaded.info.height, s.height);
    EXPECT_EQ(loaded.info.bitsPerPixel, 1u);
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_FALSE(loaded.malformedRunRow);
    EXPECT_TRUE(loaded.rows == image.rows) << "rows differ";
    EXPECT_EQ(loaded.bitmap.xResolution, 400u);
    EXPECT_EQ(loaded.bitmap.yResolution, 100u);
    EXPECT_EQ(Bytes(loaded.bitmap.colourTable, loaded.bitmap.colourTable + 8), (Bytes{1, 2, 3, 0, 5, 6, 7, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ModuleRoundTrip,
    ::testing::Values(Shape{"OnePixel", 1, 1, noise, false}, Shape{"NarrowAndTall", 7, 300, noise, false, 1},
                      Shape{"OneByteWide", 8, 8, alternating, false}, Shape{"OnePastAByte", 9, 5, noise, false},
                      Shape{"Sparse", 61, 40, sparse, false}, Shape{"Dense", 64, 100, dense, false, 3},
                      Shape{"Stripes", 100, 50, stripes, false}, Shape{"NoWidth", 0, 4, noise, false},
                      Shape{"NoRows", 17, 0, noise, false}, Shape{"WidestShortHeader", 65535, 2, sparse, false},
                      Shape{"WiderThanShortHeader", 65536, 2, sparse, true},
                      Shape{"TallerThanShortHeader", 3, 70000, noise, true, 65536},
                      Shape{"MoreRunsThanTheSmallestList", 40001, 3, alternating, false},
                      Shape{"RunsLongerThanARunLength", 200000, 8, longRuns, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, SaveOverALongerFileLeavesExactlyTheNewFile) {
    const Image image = noiseImage(33, 20, 5);
    const std::string fresh = folder_.file("fresh.kvb");
    const std::string reused = folder_.file("reused.kvb");
    ASSERT_EQ(save(image, fresh), 1);
    writeFile(reused, Bytes(200000, 0xEE));
    ASSERT_EQ(save(image, reused), 1);
    EXPECT_EQ(readFile(reused), readFile(fresh));
    const Loaded loaded = load(reused);
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_EQ(loaded.rows, image.rows);
}

// ---- Known-answer files ------------------------------------------------------

// The header values each known-answer file was written with.
struct KnownFile {
    const char* name;
    const char* image;  // relative to the corpus folder
    uint32_t width, height, xResolution, yResolution;
    uint32_t rowOrder, rowOrderLoaded;
};

class KnownAnswer : public ModuleTest, public ::testing::WithParamInterface<KnownFile> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fs::is_directory(fs::path(KVB_CORPUS_DIR) / "kvb")) << "no corpus at " << KVB_CORPUS_DIR;
    }
    static std::string corpus(const std::string& relative) { return (fs::path(KVB_CORPUS_DIR) / relative).string(); }
    static std::string knownFile() { return corpus(std::string("kvb/") + GetParam().name + ".kvb"); }
    static Image knownImage() {
        std::optional<Image> image = parsePbm(gunzip(corpus(GetParam().image)));
        EXPECT_TRUE(image.has_value()) << GetParam().image;
        return image.value_or(Image{});
    }
};

TEST_P(KnownAnswer, SavingTheImageWritesTheKnownFileByteForByte) {
    const KnownFile& k = GetParam();
    const Image image = knownImage();
    ASSERT_EQ(image.width, k.width);
    ASSERT_EQ(image.height, k.height);
    SaveShape shape;
    shape.xResolution = k.xResolution;
    shape.yResolution = k.yResolution;
    shape.rowOrder = k.rowOrder;
    shape.colours = colourBlockOf({0xFF, 0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x00, 0x00});
    const std::string path = folder_.file(std::string(k.name) + ".kvb");
    ASSERT_EQ(save(image, path, shape), 1);
    const Bytes expected = readFile(knownFile());
    const Bytes actual = readFile(path);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "first difference at byte "
                                    << std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin();
}

TEST_P(KnownAnswer, LoadingTheKnownFileGivesTheImagesRows) {
    const KnownFile& k = GetParam();
    const Loaded loaded = load(knownFile());
    ASSERT_EQ(loaded.infoResult, 1);
    EXPECT_EQ(loaded.info.width, k.width);
    EXPECT_EQ(loaded.info.height, k.height);
    EXPECT_EQ(loaded.info.bitsPerPixel, 1u);
    EXPECT_EQ(loaded.info.xResolution, k.xResolution);
    EXPECT_EQ(loaded.info.yResolution, k.yResolution);
    EXPECT_EQ(loaded.info.rowOrder, k.rowOrderLoaded);
    EXPECT_EQ(loaded.info.formatId, 26u);
    EXPECT_EQ(std::u16string(loaded.info.formatName), u"VARN Proprietary");
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_FALSE(loaded.malformedRunRow);
    const Image image = knownImage();
    ASSERT_EQ(loaded.rows.size(), image.rows.size());
    for (size_t y = 0; y < image.rows.size(); ++y) ASSERT_EQ(loaded.rows[y], image.rows[y]) << "row " << y;
    EXPECT_EQ(Bytes(loaded.bitmap.colourTable, loaded.bitmap.colourTable + 8), (Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
    EXPECT_EQ(loaded.bitmap.rowOrder, k.rowOrderLoaded);
}

INSTANTIATE_TEST_SUITE_P(Corpus, KnownAnswer,
                         ::testing::Values(KnownFile{"ccitt1", "ccitt/ccitt1.pbm.gz", 1728, 2376, 200, 196, 1, 1},
                                           KnownFile{"ccitt5", "ccitt/ccitt5.pbm.gz", 1728, 2376, 200, 196, 1, 1},
                                           KnownFile{"edges", "kvb/edges.pbm.gz", 65, 300, 300, 300, 2, 4},
                                           KnownFile{"wide", "kvb/wide.pbm.gz", 70000, 24, 600, 600, 1, 1},
                                           KnownFile{"busy", "kvb/busy.pbm.gz", 40001, 6, 600, 600, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvbtest
