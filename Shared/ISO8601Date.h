#pragma once
// The internet date-time form of ISO 8601 that the crash files and reports use: whole seconds,
// "yyyy-MM-dd'T'HH:mm:ss'Z'" when written.
#include "Platform/Clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace ISO8601Date {

// The time in UTC with whole seconds (a fraction is dropped) and "Z", e.g. 2026-12-15T00:41:07Z.
std::string string(Platform::TimePoint date);
// "yyyy-MM-ddTHH:mm:ss" followed by "Z" or an offset "+HH:MM" / "-HH:MM", nothing else: a text with
// a fraction of a second, without a zone or with an impossible date gives nothing.
std::optional<Platform::TimePoint> date(std::string_view text);

}  // namespace ISO8601Date
