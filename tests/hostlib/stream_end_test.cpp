// loadRunsMeasured: a load that says whether bytes follow the end of the stream.
#include <kvb/host.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kvb::host;

class CountingSink final : public RunSink {
public:
    void runs(uint32_t, std::span<const uint16_t>) override { ++rows; }
    uint32_t rows = 0;
};

TEST(MeasuredLoad, CountsTheBytesAfterTheStreamAndDeliversEveryRow) {
    const Module module{KVB_MODULE_PATH};
    ImageHeader header;
    header.width = 50;
    header.height = 9;
    PackedImage image = PackedImage::blank(header);
    for (uint32_t y = 0; y < header.height; ++y) image.row(y)[y % 7] = 0x5A;
    MemoryFile saved;
    module.save(saved.path(), image);
    const std::vector<uint8_t> bytes = saved.bytes();

    for (const size_t extra : {size_t{0}, size_t{1}, bytes.size()}) {
        SCOPED_TRACE(std::to_string(extra) + " bytes appended");
        MemoryFile file{bytes};
        file.append(std::span<const uint8_t>(bytes).first(extra));
        CountingSink sink;
        const MeasuredLoad measured = module.loadRunsMeasured(file.path(), sink);
        EXPECT_EQ(sink.rows, header.height);
        EXPECT_EQ(measured.streamEnd, bytes.size());
        EXPECT_EQ(measured.trailingBytes, extra);
    }
}

}  // namespace
