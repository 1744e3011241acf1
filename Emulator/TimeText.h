#pragma once
// The service's time texts: UTC with milliseconds and a "Z", e.g. 2026-05-01T03:04:05.678Z.
#include "Platform/Clock.h"

#include <optional>
#include <string>

namespace Emulator::TimeText {

std::string format(Platform::TimePoint t);
// Reads "yyyy-MM-ddTHH:mm:ss", an optional fraction of up to 9 digits and an optional "Z".
std::optional<Platform::TimePoint> parse(const std::string& text);

}  // namespace Emulator::TimeText
