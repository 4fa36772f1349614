// SHA-256 (FIPS 180-4), fed incrementally.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kvb::tool {

// Computes a SHA-256 digest piece by piece: the members carry the hash state between update()
// calls, and finish() returns the 32 bytes that hex() takes.
class Sha256 {
public:
    Sha256();
    void update(std::span<const uint8_t> bytes);
    std::array<uint8_t, 32> finish();
    static std::string hex(const std::array<uint8_t, 32>& digest);

private:
    void compress(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> block_{};
    size_t used_ = 0;
    uint64_t length_ = 0;  // bytes
};

}  // namespace kvb::tool
