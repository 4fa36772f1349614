// SPDX-License-Identifier: Apache-2.0
// Known answers: streams written by another implementation of the format,
// with the images they hold. Each stream decodes to exactly its image, and
// coding the image gives exactly the stream, on either code path of the row
// coders: the one the CPU selects and the generic one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "codec_support.h"
#include "test_kernel.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>
#endif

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

enum class Path { Selected, Generic };

// Sets KVB_GENERIC for the generic path while it lives, and puts back what it was.
class PathSwitch {
public:
    explicit PathSwitch(Path path) {
        if (const char* value = std::getenv("KVB_GENERIC")) saved_ = value;
        if (path == Path::Generic) setenv("KVB_GENERIC", "1", 1);
    }
    ~PathSwitch() {
        if (saved_) {
            setenv("KVB_GENERIC", saved_->c_str(), 1);
        } else {
            unsetenv("KVB_GENERIC");
        }
    }
    PathSwitch(const PathSwitch&) = delete;
    PathSwitch& operator=(const PathSwitch&) = delete;

private:
    std::optional<std::string> saved_;
};

class KnownAnswers : public ::testing::TestWithParam<std::tuple<KnownAnswer, Path>> {
protected:
    void SetUp() override {
        testkernel::reset();
        path_.emplace(std::get<1>(GetParam()));
        stream_ = streamOf(readFile(corpusPath(std::get<0>(GetParam()).kvb)));
        image_ = parsePbm(readGzipFile(corpusPath(std::get<0>(GetParam()).pbm)));
    }
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlockCount(), 0u);
        testkernel::reset();
        path_.reset();
    }
    std::optional<PathSwitch> path_;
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
    const auto [mine, theirs] =
        std::mismatch(encoded.begin(), encoded.end(), stream_.begin(), stream_.end());
    EXPECT_TRUE(mine == encoded.end() && theirs == stream_.end())
        << "first difference at byte " << (mine - encoded.begin()) << " of " << stream_.size()
        << " (encoded " << encoded.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, KnownAnswers,
    ::testing::Combine(
        ::testing::Values(KnownAnswer{"Ccitt1", "kvb/ccitt1.kvb", "ccitt/ccitt1.pbm.gz"},
                          KnownAnswer{"Ccitt5", "kvb/ccitt5.kvb", "ccitt/ccitt5.pbm.gz"},
                          KnownAnswer{"Edges", "kvb/edges.kvb", "kvb/edges.pbm.gz"},
                          KnownAnswer{"Wide", "kvb/wide.kvb", "kvb/wide.pbm.gz"},
                          KnownAnswer{"Busy", "kvb/busy.kvb", "kvb/busy.pbm.gz"}),
        ::testing::Values(Path::Selected, Path::Generic)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Path::Generic ? "Generic" : "Selected");
    });

// The switch that the CI stage of the generic path relies on: without it that
// stage would test the selected path twice.
TEST(CodePaths, KvbGenericForcesTheGenericPath) {
    const PathSwitch restore{Path::Selected};
    for (const char* value : {"1", "yes"}) {
        setenv("KVB_GENERIC", value, 1);
        EXPECT_FALSE(kvbSelectRowCoders().cpuSpecific) << "KVB_GENERIC=" << value;
    }
#if defined(__GNUC__) && defined(__x86_64__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool lzcnt =
        __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
    const bool hasAll = lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    const bool hasAll = false;
#endif
    for (const char* value : {"0", ""}) {
        setenv("KVB_GENERIC", value, 1);
        EXPECT_EQ(kvbSelectRowCoders().cpuSpecific, hasAll) << "KVB_GENERIC=" << value;
    }
    unsetenv("KVB_GENERIC");
    EXPECT_EQ(kvbSelectRowCoders().cpuSpecific, hasAll);
}

}  // namespace
