/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts the digest, update
 * feeds it piece by piece, and hex finalizes it and spells out the bytes, so hex must come last.
 */
#include "Platform/Digest.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace Platform::Digest {

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // A throw here still frees the context, because context_ is already built and its destructor
    // runs.
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t size) {
    if (EVP_DigestUpdate(context_->md, bytes, size) != 1) throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "a", then "f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

}  // namespace Platform::Digest
