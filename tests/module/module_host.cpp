// SPDX-License-Identifier: Apache-2.0
#include "module_host.h"

#include <qx/kernel.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kvbtest {

namespace fs = std::filesystem;

// ---- The module -------------------------------------------------------------

const char* FilterModule::path() {
    return KVB_MODULE_PATH;
}

#if defined(_WIN32)
FilterModule::FilterModule() : handle_(LoadLibraryA(KVB_MODULE_PATH)) {
    if (handle_ == nullptr)
        error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
FilterModule::FilterModule() : handle_(dlopen(KVB_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) error_ = dlerror();
#endif
    if (handle_ == nullptr) return;
    info = reinterpret_cast<FltInfoEntry>(entry("fltInfo"));
    load = reinterpret_cast<FltLoadEntry>(entry("fltLoad"));
    save = reinterpret_cast<FltSaveEntry>(entry("fltSave"));
    moduleLoad = reinterpret_cast<FltModuleEntry>(entry("VARN_Load"));
    for (const char* name : {"fltInfo", "fltLoad", "fltSave", "VARN_Load"}) {
        if (entry(name) == nullptr) error_ += std::string("no entry ") + name + "; ";
    }
}

FilterModule::~FilterModule() {
#if defined(_WIN32)
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
#else
    if (handle_ != nullptr) dlclose(handle_);
#endif
}

void* FilterModule::entry(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

#if defined(_WIN32)
void* FilterModule::entryByOrdinal(unsigned ordinal) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_),
                                                  MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
}
#endif

// ---- Files --------------------------------------------------------------------

fs::path pathFromUtf8(const std::string& path) {
    return fs::path(std::u8string(path.begin(), path.end()));
}

std::string utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TempFolder::TempFolder() {
#if defined(_WIN32)
    // create_directory fails on a folder that exists: the name is then taken.
    for (unsigned attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() /
            ("kvb-module-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt));
        std::error_code error;
        if (fs::create_directory(candidate, error)) path_ = candidate;
    }
#else
    std::string pattern = (fs::temp_directory_path() / "kvb-module-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string TempFolder::file(const std::string& name) const {
    return utf8Of(path_ / pathFromUtf8(name));
}

Bytes readFile(const std::string& path) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes gunzip(const std::string& path) {
    Bytes out;
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) return out;
    std::vector<uint8_t> chunk(1 << 16);
    for (int n; (n = gzread(in, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0;) {
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    gzclose(in);
    return out;
}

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
        Bytes row(pbm.begin() + static_cast<std::ptrdiff_t>(at),
                  pbm.begin() + static_cast<std::ptrdiff_t>(at + stride));
        if (image.width % 8 != 0) row.back() &= static_cast<uint8_t>(0xFF << (8 - image.width % 8));
        image.rows.push_back(std::move(row));
    }
    return image;
}

fs::path corpusDir() {
    const char* fromEnvironment = std::getenv("KVB_CORPUS_DIR");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0')
        return pathFromUtf8(fromEnvironment);
    return pathFromUtf8(KVB_CORPUS_DIR);
}

// ---- A host on top of the module --------------------------------------------

void ModuleTest::SetUp() {
    ASSERT_TRUE(module_.ready()) << FilterModule::path() << ": " << module_.error();
    ASSERT_TRUE(folder_.ready());
}

int32_t ModuleTest::save(const Image& image, const std::string& path, const SaveShape& shape) {
    SaveHost host(image, path, shape);
    host.garbagePadding = true;
    return module_.save(&host.request, nullptr, nullptr, 0);
}

Loaded ModuleTest::load(const std::string& path, uint32_t readBufferSize) {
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

}  // namespace kvbtest
