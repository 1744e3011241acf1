#pragma once
// The service's time texts: UTC with milliseconds and a "Z", e.g. 2026-05-01T03:04:05.678Z.
#include "Platform/Clock.h"

#include <optional>
#include <string>

namespace Emulator::TimeText {

std::string format(Platform::TimePoint t);
// Reads exactly the form `format` writes: "yyyy-MM-ddTHH:mm:ss.SSSZ", three fraction digits and
// the "Z". Anything else (no zone, other fraction lengths, an offset) is no time text.
std::optional<Platform::TimePoint> parse(const std::string& text);

}  // namespace Emulator::TimeText
