/*
 * Converts points in time to local calendar fields through one shared helper and formats the
 * fields as text or moves them by whole days. A conversion that fails gives a zero-filled text
 * from the formatters and nullopt from the others. The zone data is loaded once, before the first
 * conversion.
 */
#include "Platform/LocalTime.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace Platform::LocalTime {

namespace {
std::once_flag tzOnce;

// Flooring keeps millis within 0 to 999 before the epoch too: -1 ms gives second -1 and 999 ms,
// where truncation would give second 0 and -1 ms. The explicit tzset is needed because localtime_r
// need not read TZ itself.
bool localParts(TimePoint t, std::tm& out, long& millis) {
    std::call_once(tzOnce, [] { tzset(); });
    auto sinceEpoch = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    millis = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    return localtime_r(&tt, &out) != nullptr;
}
}  // namespace

std::string timestamp(TimePoint t) {
    std::tm tm{};
    long millis = 0;
    if (!localParts(t, tm, millis)) return "0000-00-00 00:00:00.000";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

std::string day(TimePoint t) {
    std::tm tm{};
    long millis = 0;
    if (!localParts(t, tm, millis)) return "0000-00-00";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string timeOfDay(TimePoint t) {
    std::tm tm{};
    long millis = 0;
    if (!localParts(t, tm, millis)) return "0:00:00";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string numericDateTime(TimePoint t) {
    std::tm tm{};
    long millis = 0;
    if (!localParts(t, tm, millis)) return "0/0/0 0:00";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    return buf;
}

std::optional<Components> components(TimePoint t) {
    std::tm tm{};
    long millis = 0;
    if (!localParts(t, tm, millis)) return std::nullopt;
    return Components{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<TimePoint> addingDays(TimePoint t, int days) {
    std::tm tm{};
    long millis = 0;
    if (!localParts(t, tm, millis)) return std::nullopt;
    // mktime works in whole seconds, so the fraction is set aside here and added back at the end.
    auto sub = t.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
    // The day may leave the month's range; mktime normalises it, so January 32 becomes February 1.
    tm.tm_mday += days;
    tm.tm_isdst = -1;  // let the calendar decide, so a DST change keeps the wall-clock time
    std::time_t result = mktime(&tm);
    if (result == static_cast<std::time_t>(-1)) return std::nullopt;
    return TimePoint(std::chrono::seconds(result)) + sub;
}

// Bypasses tzOnce, so it takes effect even after the first conversion.
void reloadTimeZone() { tzset(); }

}  // namespace Platform::LocalTime
