#pragma once
// DriveAPIDate: the time texts and drive time stamps the service speaks. Everything is UTC and
// formatted by hand, so neither the user's locale nor the time zone can change a text.
#include "Platform/Clock.h"

#include <cstdint>
#include <optional>
#include <string>

namespace DriveAPIDate {

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", e.g. 2024-05-01T03:04:05.678Z.
std::string string(Platform::TimePoint date);
// "yyyy-MM-dd'T'HH:mm:ss.SSSSSSS" without a zone; the precision is the millisecond, so the last
// four digits are always 0000 (2024-05-01T03:04:05.6780000).
std::string preciseString(Platform::TimePoint date);
// Any time text of the service: an RFC 3339 date-time (with or without a fraction, "Z" or an
// offset), else "yyyy-MM-ddTHH:mm:ss" read as UTC with an optional fraction and trailing "Z".
// Nothing for no text, an unreadable text, or an instant outside the clock's range.
std::optional<Platform::TimePoint> date(const std::optional<std::string>& text);
// 100-nanosecond ticks since 0001-01-01 00:00 UTC, computed in double precision as the service's
// other clients do (so the last digits follow the double's rounding).
std::int64_t driveTicks(Platform::TimePoint date);

}  // namespace DriveAPIDate
