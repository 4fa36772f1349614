// Known answers: streams written by another implementation of the format,
// with the images they hold. Each stream decodes to exactly its image, and
// coding the image gives exactly the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codec_support.h"
#include "test_kernel.h"

namespace {

using namespace codec;
using testkernel::Call;

struct KnownAnswer {
    const char* name;
    const char* kvb;
    const char* pbm;
};

// The stream that follows the header, of either form.
Bytes streamOf(const Bytes& file) {
    if (file.size() >= 4 && std::memcmp(file.data(), "QXRI", 4) == 0) {
        return Bytes(file.begin() + kvbShortHeaderSize, file.end());
    }
    if (file.size() >= 4 && std::memcmp(file.data(), "QXRi", 4) == 0) {
        return Bytes(file.begin() + kvbLongHeaderSize, file.end());
    }
    throw std::runtime_error("not a KVB file");
}

class KnownAnswers : public ::testing::TestWithParam<KnownAnswer> {
protected:
    void SetUp() override {
        testkernel::reset();
        stream_ = streamOf(readFile(corpusPath(GetParam().kvb)));
        image_ = parsePbm(readGzipFile(corpusPath(GetParam().pbm)));
    }
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        testkernel::reset();
    }
    Bytes stream_;
    Image image_;
};

TEST_P(KnownAnswers, StreamDecodesToExactlyItsImage) {
    const int32_t height = static_cast<int32_t>(image_.rows.size());
    const DecodedImage decoded = decodeImage(image_.width, height, stream_);
    ASSERT_EQ(decoded.result, kvbOk);
    ASSERT_EQ(decoded.rows.size(), image_.rows.size());
    for (size_t y = 0; y < image_.rows.size(); ++y) {
        ASSERT_TRUE(samePixels(decoded.rows[y], image_.rows[y], image_.width)) << "row " << y;
    }
    // The stream ends where the last row's code ends.
    uint64_t delivered = 0;
    for (const auto& read : testkernel::eventsOf(Call::Read)) {
        ASSERT_GT(read.result, 0);
        delivered += static_cast<uint64_t>(read.result);
    }
    EXPECT_EQ(delivered, stream_.size());
}

TEST_P(KnownAnswers, ImageEncodesToExactlyItsStream) {
    const Bytes encoded = encodeImage(image_);
    const auto [mine, theirs] = std::mismatch(encoded.begin(), encoded.end(), stream_.begin(), stream_.end());
    EXPECT_TRUE(mine == encoded.end() && theirs == stream_.end())
        << "first difference at byte " << (mine - encoded.begin()) << " of " << stream_.size()
        << " (encoded " << encoded.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, KnownAnswers,
    ::testing::Values(KnownAnswer{"Ccitt1", "kvb/ccitt1.kvb", "ccitt/ccitt1.pbm.gz"},
                      KnownAnswer{"Ccitt5", "kvb/ccitt5.kvb", "ccitt/ccitt5.pbm.gz"},
                      KnownAnswer{"Edges", "kvb/edges.kvb", "kvb/edges.pbm.gz"},
                      KnownAnswer{"Wide", "kvb/wide.kvb", "kvb/wide.pbm.gz"},
                      KnownAnswer{"Busy", "kvb/busy.kvb", "kvb/busy.pbm.gz"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
