#pragma once
// Message digests (OpenSSL libcrypto).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Platform::Digest {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// The same over bytes that come in pieces (a file read a buffer at a time).
class Sha256 {
public:
    Sha256();  // throws std::runtime_error when the digest is unavailable
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything given so far; the object takes nothing after it.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace Platform::Digest
