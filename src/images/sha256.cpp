// SPDX-License-Identifier: Apache-2.0
// Through libcrypto's EVP interface.
#include <kvb/sha256.h>

#include <kvb/host.h>

#include <openssl/evp.h>

namespace kvb::images {

namespace {

// Computes a SHA-256 digest piece by piece: the constructor readies a context, update feeds it,
// and finish yields 32 bytes that hex can turn into text. Any libcrypto failure becomes a
// host::Error. finish ends the computation, so no update may follow it.
void require(int succeeded) {
    if (succeeded != 1) throw host::Error("SHA-256: libcrypto failed");
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw host::Error("SHA-256: out of memory");
    if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here.
        EVP_MD_CTX_free(context_);
        throw host::Error("SHA-256: libcrypto failed");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) require(EVP_DigestUpdate(context_, bytes.data(), bytes.size()));
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_, digest.data(), &length));
    return digest;
}

std::string Sha256::hex(const std::array<uint8_t, 32>& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        // High four bits first: 0xA3 becomes "a3", and a digest 64 characters.
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}  // namespace kvb::images
