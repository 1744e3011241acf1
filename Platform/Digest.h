#pragma once
// Message digests (OpenSSL libcrypto).
#include <string>
#include <string_view>

namespace Platform::Digest {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace Platform::Digest
