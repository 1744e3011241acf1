/*
 * Fills 16 bytes with the time and random data, stamps version and variant bits over the random
 * part, then prints them as hex.
 */
#include "Shared/UUIDv7.h"

#include "Platform/Clock.h"
#include "Platform/Files.h"

#include <array>
#include <cstdint>

std::string makeUUIDv7String() {
    double seconds = Platform::toUnixSeconds(Platform::clock().now());
    // A clock before 1970 has no place in the 48-bit field; it counts as the epoch.
    std::uint64_t millis = seconds > 0 ? static_cast<std::uint64_t>(seconds * 1000.0) : 0;

    std::array<unsigned char, 16> bytes{};
    // Highest byte first, so that ids of later milliseconds sort later as text.
    for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
    std::string random = Platform::Files::randomBytes(10);
    for (std::size_t i = 0; i < 10; ++i) bytes[6 + i] = static_cast<unsigned char>(random[i]);
    // Fixed marks replace six random bits: 0xFF turns into 0x7F here and into 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x70);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}
