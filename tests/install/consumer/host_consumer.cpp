// SPDX-License-Identifier: Apache-2.0
// A C++ program on the installed host library (kvb/host.h) and the C
// interface (kvb.h, which C++ includes as well): both read a known-answer
// file, and the C++ library writes it again byte for byte.
//
//   host_consumer FILE.kvb WIDTH HEIGHT
#include <kvb.h>
#include <kvb/host.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: host_consumer FILE.kvb WIDTH HEIGHT\n");
        return 2;
    }
    const uint32_t width = std::strtoul(argv[2], nullptr, 10);
    const uint32_t height = std::strtoul(argv[3], nullptr, 10);
    try {
        const kvb::host::Module module{KVB_MODULE_PATH};
        const kvb::host::PackedImage image = module.loadImage(argv[1]);
        if (image.header.width != width || image.header.height != height) {
            std::fprintf(stderr, "host_consumer: %u x %u, not %u x %u\n", image.header.width,
                         image.header.height, width, height);
            return 1;
        }
        kvb::host::MemoryFile copy;
        module.save(copy.path(), image);
        std::ifstream in(argv[1], std::ios::binary);
        const std::vector<uint8_t> original{std::istreambuf_iterator<char>(in), {}};
        if (copy.bytes() != original) {
            std::fprintf(stderr, "host_consumer: the saved file differs from %s\n", argv[1]);
            return 1;
        }
    } catch (const kvb::host::Error& error) {
        std::fprintf(stderr, "host_consumer: %s\n", error.what());
        return 1;
    }
    kvb_decoder* decoder = nullptr;
    kvb_info info{};
    if (kvb_decoder_open_file(argv[1], &decoder) != KVB_OK ||
        kvb_decoder_info(decoder, &info) != KVB_OK || info.width != width) {
        std::fprintf(stderr, "host_consumer: the C interface failed: %s\n", kvb_last_error());
        return 1;
    }
    kvb_decoder_free(decoder);
    std::printf("host_consumer: passed (libkvb %s)\n", kvb_version());
    return 0;
}
