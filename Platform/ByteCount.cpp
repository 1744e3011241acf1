/*
 * Turns a byte count into display text: fileStyle() splits off the sign, magnitudeText() picks the
 * unit and rounds, and trimmed() drops the zeros that rounding leaves.
 */
#include "Platform/ByteCount.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace Platform::ByteCount {

namespace {

std::string trimmed(std::string text) {
    // Without a decimal point the zeros are significant: "100" would shrink to "1".
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string magnitudeText(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " バイト";
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1000.0;
    // Move up a unit when rounding at this unit's precision would show 1000.
    auto decimals = [](std::size_t u) { return u == 0 ? 0 : (u == 1 ? 1 : 2); };
    // 999,500 bytes are 999.5 KB, which would round to 1000, so the loop moves on to 0.9995 MB,
    // shown as "1 MB".
    while (unit + 1 < units.size()) {
        double scale = std::pow(10.0, decimals(unit));
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals(unit), value);
    return trimmed(buffer) + " " + units[unit];
}

}  // namespace

std::string fileStyle(std::int64_t bytes) {
    // For INT64_MIN, adding one before negating gives 2^63 - 1, and the last one is added back
    // unsigned.
    if (bytes < 0) {
        // The magnitude of INT64_MIN does not fit a signed count.
        std::uint64_t magnitude = static_cast<std::uint64_t>(-(bytes + 1)) + 1;
        return "-" + magnitudeText(magnitude);
    }
    return magnitudeText(static_cast<std::uint64_t>(bytes));
}

}  // namespace Platform::ByteCount
