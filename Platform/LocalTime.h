#pragma once
// Calendar texts in the user's local time zone, independent of the process locale.
#include "Platform/Clock.h"

#include <optional>
#include <string>

namespace Platform::LocalTime {

std::string timestamp(TimePoint t);  // "yyyy-MM-dd HH:mm:ss.SSS"
std::string day(TimePoint t);        // "yyyy-MM-dd"
// The texts the windows show, the same whatever the process locale says: the time of day
// "H:mm:ss" ("9:05:07") and the numeric date with the short time "yyyy/M/d H:mm" ("2025/3/4 9:05").
std::string timeOfDay(TimePoint t);
std::string numericDateTime(TimePoint t);

// The calendar fields of a point in time in the local time zone (month and day from 1).
struct Components {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<Components> components(TimePoint t);
// The same wall-clock time `days` calendar days later (negative: earlier); DST-aware.
std::optional<TimePoint> addingDays(TimePoint t, int days);
// Re-reads TZ (tests change it before their first use of local time).
void reloadTimeZone();

}  // namespace Platform::LocalTime
