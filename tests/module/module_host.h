// SPDX-License-Identifier: Apache-2.0
// A host of the filter module as the imaging host meets it: the module loaded
// at run time (kvb.so through dlopen, kvb.dll through LoadLibrary), its
// entries found by name, the stand-in kernel underneath, and real files in a
// folder of their own. The module suite (module_test.cpp) runs on both
// platforms on top of it; windows/test_host.cpp adds what only Windows has.
#pragma once

#include <qx/filter.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixtures.h"

namespace kvbtest {

class FilterModule {
public:
    FilterModule();
    ~FilterModule();
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    bool ready() const { return info && load && save && moduleLoad; }
    const std::string& error() const { return error_; }
    // Where the module was loaded from, for messages.
    static const char* path();

    // The export of that name, or null.
    void* entry(const char* name) const;
#if defined(_WIN32)
    // The export of that ordinal, or null.
    void* entryByOrdinal(unsigned ordinal) const;
#endif

    FltInfoEntry info = nullptr;
    FltLoadEntry load = nullptr;
    FltSaveEntry save = nullptr;
    FltModuleEntry moduleLoad = nullptr;

private:
    void* handle_;
    std::string error_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The path of a file in the folder, as UTF-8 (what the kernel takes).
    std::string file(const std::string& name) const;
    bool ready() const { return !path_.empty(); }

private:
    std::filesystem::path path_;
};

// UTF-8 paths, as the kernel takes them, to and from the file system's own.
std::filesystem::path pathFromUtf8(const std::string& path);
std::string utf8Of(const std::filesystem::path& path);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
Bytes gunzip(const std::string& path);
// A raw PBM (P4): "P4", width and height in ASCII between blanks or comments,
// one blank, then the rows packed most significant bit first, 1 for entry 1.
std::optional<Image> parsePbm(const Bytes& pbm);

// The folder of the known-answer files and the CCITT pages: KVB_CORPUS_DIR
// from the environment when set, else the tree's tests/data as built in.
std::filesystem::path corpusDir();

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
    void SetUp() override;

    int32_t save(const Image& image, const std::string& path, const SaveShape& shape = {});
    // As a host loads: asks fltInfo on its own handle, sizes the bitmap from the answer, loads.
    Loaded load(const std::string& path, uint32_t readBufferSize = 4096);

    FilterModule module_;
    TempFolder folder_;
};

}  // namespace kvbtest
