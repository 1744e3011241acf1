/*
 * Writes a time point as UTC text and reads such text back by fixed character positions, with no
 * locale involved. Reading checks the shape first, then the ranges, then the zone, and gives
 * nothing at the first mismatch.
 */
#include "Shared/ISO8601Date.h"

#include <chrono>
#include <cstdio>

namespace ISO8601Date {

namespace {

using namespace std::chrono;

// Exactly `width` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t width, int& out) {
    // Checked first, so the loop cannot read past the end. After a failure the output may hold a
    // partial number and must not be used.
    if (at + width > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string string(Platform::TimePoint date) {
    const auto secs = floor<seconds>(date.time_since_epoch());
    // floor rounds down before 1970 too: second -1 falls on day -1 with 86399 seconds left, giving
    // 1969-12-31T23:59:59Z. Truncation would leave a negative time of day.
    const auto dayCount = floor<days>(secs);
    const year_month_day ymd{sys_days(dayCount)};
    const hh_mm_ss<seconds> time{secs - dayCount};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Platform::TimePoint> date(std::string_view text) {
    int y, mo, d, h, mi, s;
    // 19 characters of date and time plus at least one of zone make 20, so every index used here
    // exists.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Catches what the digits alone allow, such as month 13 or 2023-02-29.
    if (!ymd.ok()) return std::nullopt;
    seconds offset{0};
    std::string_view zone = text.substr(19);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = hours(oh) + minutes(om);
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 09:00:00+09:00 becomes 00:00:00Z.
    const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
    return Platform::TimePoint(duration_cast<Platform::TimePoint::duration>((local - offset).time_since_epoch()));
}

}  // namespace ISO8601Date
