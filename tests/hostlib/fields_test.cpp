// SPDX-License-Identifier: Apache-2.0
// The host library's rules for the values users give: what a header records
// and what a pixel limit may be. Saves through the real module refuse
// resolutions that the module would store cut.
#include <kvb/host.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kvb::host;

// Whether a resolution fits depends on the size: a width or height above 65535 raises the limit
// from 65535 to 4294967295. So 70000 fails at 65535 x 65535 and fits at 65536 x 1 or 1 x 65536.
// The values are 64-bit, so that -1 and 4294967296 reach the check uncut.
TEST(HeaderFields, ResolutionsFitTheFieldsOfTheHeaderThatTheSizeGets) {
    const struct {
        int64_t value;
        uint32_t width, height;
        bool fits;
    } cases[] = {
        {0, 10, 10, true},
        {65535, 10, 10, true},
        {65536, 10, 10, false},
        {70000, 65535, 65535, false},
        {70000, 65536, 1, true},
        {70000, 1, 65536, true},
        {4294967295, 70000, 1, true},
        {4294967296, 70000, 1, false},
        {-1, 10, 10, false},
        {-1, 70000, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        // An empty result means that the value fits, hence the negation.
        EXPECT_EQ(!resolutionProblem(c.value, c.width, c.height), c.fits);
    }
    EXPECT_EQ(*resolutionProblem(70000, 10, 10),
              "is more than a KVB file holds: resolutions up to 65535 dpi, for an image of up "
              "to 65535 pixels each way");
    EXPECT_NE(resolutionProblem(-3, 10, 10)->find("is negative"), std::string::npos);
}

TEST(HeaderFields, RowOrderIsOneOrFour) {
    // 0x41 would pass as 1 if only its low four bits were tested, so the whole value has to count.
    for (const int64_t code : {-1, 0, 2, 3, 5, 0x41, 256})
        EXPECT_TRUE(rowOrderProblem(code)) << code;
    EXPECT_FALSE(rowOrderProblem(1));
    EXPECT_FALSE(rowOrderProblem(4));
}

TEST(HeaderFields, SaveRefusesResolutionsThatTheHeaderWouldStoreCut) {
    const Module module{KVB_MODULE_PATH};
    // The process id keeps test programs that run at the same time off each other's file.
    const fs::path file =
        fs::temp_directory_path() / ("fields-" + std::to_string(::getpid()) + ".kvb");
    ImageHeader fields;
    fields.width = 8;
    fields.height = 2;
    const struct {
        uint32_t xres, yres, rowOrder;
        const char* message;
    } cases[] = {
        {70000, 0, 1, "the horizontal resolution of 70000 dpi is more than a KVB file holds"},
        {0, 65536, 1, "the vertical resolution of 65536 dpi is more than a KVB file holds"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so only one resolution is too large at a time and
        // fields stays usable for the save below.
        ImageHeader header = fields;
        header.xResolution = c.xres;
        header.yResolution = c.yres;
        header.rowOrder = c.rowOrder;
        try {
            module.save(file, PackedImage::blank(header));
            ADD_FAILURE() << c.message << ": saved";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A refusal must come before the file is created, not leave a partial one behind.
        EXPECT_FALSE(fs::exists(file)) << "the module opened the file: " << c.message;
    }
    // The largest resolution that an 8 x 2 image can record must come back uncut.
    fields.xResolution = 65535;
    fields.rowOrder = 4;
    module.save(file, PackedImage::blank(fields));
    const FileDescription saved = *module.describe(file);
    EXPECT_EQ(saved.image.xResolution, 65535u);
    EXPECT_EQ(saved.image.rowOrder, 4u);
    fs::remove(file);
}

TEST(PixelLimit, ParsesWholeNumbersFromZeroToTheLargestAndNothingElse) {
    EXPECT_EQ(parseMaxPixels("0"), 0u);
    // Leading zeros do not make the number octal: the result is 123, not 83.
    EXPECT_EQ(parseMaxPixels("000123"), 123u);
    EXPECT_EQ(parseMaxPixels("18446744073709551615"), UINT64_MAX);
    // Signs and spaces are listed because the C library's number parsers accept them; strtoull
    // would turn -1 into the largest value. 18446744073709551616 is one more than fits.
    for (const char* text : {"", "-1", "-5", "+5", " 5", "5 ", "18446744073709551616",
                             "100000000000000000000000", "0x10", "1e3", "1.5"}) {
        try {
            parseMaxPixels(text);
            ADD_FAILURE() << "'" << text << "' taken";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("must be a whole number from 0 (no limit) to "
                                  "18446744073709551615, not '") +
                          text + "'");
        }
    }
}

}  // namespace

namespace {

TEST(StreamBound, HoldsTheStreamsOfDenseImagesAndSaturates) {
    const Module module{KVB_MODULE_PATH};
    const fs::path file =
        fs::temp_directory_path() / ("bound-" + std::to_string(::getpid()) + ".kvb");
    for (const uint32_t width : {0u, 1u, 7u, 300u}) {
        ImageHeader header;
        header.width = width;
        header.height = 40;
        PackedImage image = PackedImage::blank(header);
        uint32_t state = 12345;
        // The generator wraps modulo 2^32. Bits 16 to 23 are taken because the lowest bits of such
        // a generator repeat after short periods.
        for (uint8_t& byte : image.bits)
            byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
        // Clears the padding bits that the noise set in each row's last byte. Width 300 uses 4
        // bits of it: 0xFF00 >> 4 is 0x0FF0, cut to 0xF0. A width of 0 has no last byte, so the
        // stride ends the loop at once.
        for (uint32_t y = 0; y < header.height && image.stride() != 0; ++y)
            image.row(y).back() &= static_cast<uint8_t>(0xFF00 >> ((width - 1) % 8 + 1));
        module.save(file, image);
        const FileDescription d = *module.describe(file);
        EXPECT_LE(d.fileSize - d.streamStart, mostStreamBytes(width, header.height)) << width;
    }
    fs::remove(file);
    // A product too large for 64 bits must give the largest value, since a wrapped one would be a
    // bound that is too small.
    EXPECT_EQ(mostStreamBytes(UINT64_MAX, 1), UINT64_MAX);
    EXPECT_EQ(mostStreamBytes(kvbMaxWidth, UINT32_MAX), UINT64_MAX);
    // The cast comes first so that the whole product is computed in 64 bits.
    EXPECT_EQ(mostStreamBytes(kvbMaxWidth, 1 << 20),
              (uint64_t{kvbMaxWidth} + 2) * 16 * (1 << 20) + 64);
    // Without rows the width must not matter.
    EXPECT_EQ(mostStreamBytes(0, 0), mostStreamBytes(5, 0));
}

}  // namespace
