// SPDX-License-Identifier: Apache-2.0
// loadRunsMeasured: a load that says whether bytes follow the end of the stream.
#include <kvb/host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace kvb::host;

// Checks a measured load on files whose stream is followed by further bytes. Each round saves an
// image of noise, takes the saved bytes as the true stream length, appends a known number of bytes
// to a copy and loads it. The sink counts callbacks, so its total must equal the image height,
// while the returned measurement must split the file exactly into stream and remainder.
class CountingSink final : public RunSink {
public:
    void runs(uint32_t, std::span<const uint16_t>) override { ++rows; }
    uint32_t rows = 0;
};

TEST(MeasuredLoad, CountsTheBytesAfterTheStreamAndDeliversEveryRow) {
    const Module module{KVB_MODULE_PATH};
    // A stream shorter than the bytes read singly at the end, and one longer.
    for (const uint32_t height : {9u, 900u}) {
        ImageHeader header;
        header.width = 500;
        header.height = height;
        PackedImage image = PackedImage::blank(header);
        // Seeding with the height gives the same noise on each run, and taking bits 16 to 23
        // avoids the short-period low bits of such a generator.
        uint32_t state = height;
        for (uint8_t& byte : image.bits)
            byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
        MemoryFile saved;
        module.save(saved.path(), image);
        const std::vector<uint8_t> bytes = saved.bytes();

        std::vector<uint8_t> tail(bytes);
        tail.insert(tail.end(), bytes.begin(), bytes.end());
        // The tail is two copies of the stream, so a loader that kept decoding past the end would
        // meet plausible data there.
        for (const size_t extra : {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, tail.size()}) {
            SCOPED_TRACE(std::to_string(bytes.size()) + " bytes and " + std::to_string(extra) +
                         " appended");
            MemoryFile file{bytes};
            // Appends in pieces of at most one tail. With a 1000-byte tail and 4097 extra bytes,
            // four whole pieces are followed by 97 bytes.
            for (size_t added = 0; added < extra; added += tail.size())
                file.append(
                    std::span<const uint8_t>(tail).first(std::min(tail.size(), extra - added)));
            // The read size changes how far a read may run past the stream's end, which must not
            // alter the three results.
            for (const uint32_t readSize : {1u, 100u, 32768u}) {
                CountingSink sink;
                LoadOptions options;
                options.readBufferSize = readSize;
                const MeasuredLoad measured = module.loadRunsMeasured(file.path(), sink, options);
                EXPECT_EQ(sink.rows, header.height);
                EXPECT_EQ(measured.streamEnd, bytes.size());
                EXPECT_EQ(measured.trailingBytes, extra);
            }
        }
    }
}

}  // namespace
