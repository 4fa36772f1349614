// SPDX-License-Identifier: Apache-2.0
// The Windows test host: what only the Windows build has, on top of the module
// suite (tests/module), which the same executable runs against kvb.dll and
// Qxkrnx.dll under Wine: the entries by ordinal are the named ones, and UTF-8
// file names reach the file system as their UTF-16 names.
#include <gtest/gtest.h>
#include <qx/filter.h>
#include <qx/kernel.h>

#include <windows.h>

#include <array>
#include <string>

#include "host_fixtures.h"
#include "module_host.h"

namespace kvbtest {
namespace {

using WindowsHost = ModuleTest;

TEST_F(WindowsHost, EntriesByOrdinalAreTheNamedOnesAndNothingElseIsExported) {
    constexpr std::array<const char*, 4> names{"fltInfo", "fltLoad", "fltSave", "VARN_Load"};
    for (unsigned i = 0; i < names.size(); ++i) {
        void* named = module_.entry(names[i]);
        ASSERT_NE(named, nullptr) << names[i];
        EXPECT_EQ(module_.entryByOrdinal(i + 1), named) << names[i] << " is not ordinal " << i + 1;
    }
    EXPECT_EQ(module_.entryByOrdinal(5), nullptr);
    for (const char* internal : {"kvbCoderCreate", "kvbEncodeRow", "kvbDecodeRow", "krnMemAlloc"}) {
        EXPECT_EQ(module_.entry(internal), nullptr) << "exports " << internal;
    }
}

TEST_F(WindowsHost, Utf8FileNamesReachTheFileSystemAsTheirUtf16Names) {
    // Über-名前-🖼.kvb, in UTF-8.
    const std::string name =
        "\xC3\x9C"
        "ber-\xE5\x90\x8D\xE5\x89\x8D-\xF0\x9F\x96\xBC.kvb";
    const std::string path = folder_.file(name);
    const Image image = noiseImage(33, 7, 9);
    ASSERT_EQ(save(image, path), 1);
    const std::wstring wide = pathFromUtf8(path).wstring();
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES)
        << "no file under the UTF-16 name";
    const Loaded loaded = load(path);
    ASSERT_EQ(loaded.infoResult, 1);
    ASSERT_EQ(loaded.loadResult, 1);
    EXPECT_EQ(loaded.rows, image.rows);

    // Bytes that are not UTF-8 name no file.
    SaveHost bad(image, folder_.file("bad-") + "\xFF\xFE.kvb");
    EXPECT_EQ(module_.save(&bad.request, nullptr, nullptr, 0), -14);
    EXPECT_TRUE(bad.finishes.empty());
}

}  // namespace
}  // namespace kvbtest
