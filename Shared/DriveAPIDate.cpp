/*
 * Converts between clock time points and the service's time texts and tick counts using plain
 * calendar arithmetic. On the way out, a time point is floored to milliseconds, split into a day
 * count and a time of day, and printed. On the way in, date() tries the strict form and then the
 * lenient one; both walk the text with a Reader through readDateTime and end in makeInstant, which
 * checks the range before building a time point. The functions share no mutable state.
 */
#include "Shared/DriveAPIDate.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace DriveAPIDate {

namespace {

using namespace std::chrono;

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // The year is counted from March so that a leap day falls at its very end; January and
    // February belong to the year before. 2024-02-29 is thus handled as a day of 2023.
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted first to round down. For
    // y = -1 this gives era -1 and yoe 399, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
    // March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
    // so 1970-01-01 comes out as 0.
    return era * 146097 + doe - 719468;
}

Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The divisions take the leap days out so that 365 divides evenly. The last term matters on an
    // era's final day: doe 146096 gives 145999 / 365 = 399, where leaving it out would give 146000
    // / 365 = 400, a year beyond the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to lie within 1 to 12.
int daysInMonth(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// "yyyy-MM-dd'T'HH:mm:ss." with the milliseconds, floored as a calendar reads them.
std::string formatToMilliseconds(Platform::TimePoint date) {
    // Flooring matters before 1970: one nanosecond before the epoch becomes -1 ms, then day -1
    // with 23:59:59.999 left over. Truncation would print it as 1970-01-01T00:00:00.000.
    const auto ms = floor<milliseconds>(date.time_since_epoch());
    const auto dayCount = floor<days>(ms);
    const auto inDay = ms - dayCount;
    const Civil c = civilFromDays(dayCount.count());
    const auto h = duration_cast<hours>(inDay);
    const auto mi = duration_cast<minutes>(inDay - h);
    const auto s = duration_cast<seconds>(inDay - h - mi);
    const auto f = inDay - h - mi - s;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<long long>(c.year),
                  c.month, c.day, static_cast<int>(h.count()), static_cast<int>(mi.count()),
                  static_cast<int>(s.count()), static_cast<int>(f.count()));
    return buffer;
}

// A small reader over one text; every step answers false when the text does not fit.
struct Reader {
    // A view, so the text must outlive the reader. The position never passes the end, and a step
    // that answers false leaves it where it was.
    std::string_view text;
    std::size_t at = 0;

    bool atEnd() const { return at == text.size(); }
    bool literal(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Takes exactly `width` ASCII digits, so "07" reads as 7 while a sign or a space is refused.
    // `out` is written on success alone.
    bool number(int width, int& out) {
        if (text.size() - at < static_cast<std::size_t>(width)) return false;
        int value = 0;
        for (int i = 0; i < width; ++i) {
            char c = text[at + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at += static_cast<std::size_t>(width);
        out = value;
        return true;
    }
};

// The seconds a clock time point can hold, with room for a fraction.
constexpr std::int64_t maxSeconds = duration_cast<seconds>(Platform::TimePoint::duration::max()).count() - 1;

// The range check comes first because the conversion after it does not look for overflow. The
// second held back in maxSeconds leaves room for nanos.
std::optional<Platform::TimePoint> makeInstant(std::int64_t unixSeconds, std::int64_t nanos) {
    if (unixSeconds > maxSeconds || unixSeconds < -maxSeconds) return std::nullopt;
    return Platform::TimePoint(duration_cast<Platform::TimePoint::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

// "yyyy-MM-dd'T'HH:mm:ss" as seconds since 1970, the date and time fields checked.
std::optional<std::int64_t> readDateTime(Reader& r) {
    int y, mo, d, h, mi, s;
    if (!(r.number(4, y) && r.literal('-') && r.number(2, mo) && r.literal('-') && r.number(2, d) && r.literal('T') &&
          r.number(2, h) && r.literal(':') && r.number(2, mi) && r.literal(':') && r.number(2, s))) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as an index. 2023-02-29, hour 24 and second
    // 60 are all refused here.
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    // For 2024-05-01T03:04:05 the day count is 19844, so the result is 19844 * 86400 + 11045 =
    // 1714532645.
    return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// RFC 3339: date, "T", time, an optional fraction, and "Z" or an offset ±HH:MM.
std::optional<Platform::TimePoint> parseInternetDateTime(std::string_view text) {
    Reader r{text};
    auto local = readDateTime(r);
    if (!local) return std::nullopt;
    std::int64_t nanos = 0;
    if (r.literal('.')) {
        int count = 0;
        while (!r.atEnd() && text[r.at] >= '0' && text[r.at] <= '9') {
            // Digits after the ninth are consumed but dropped, so the fraction is cut rather than
            // rounded and nanos stays below one billion.
            if (count < 9) nanos = nanos * 10 + (text[r.at] - '0');
            ++count;
            ++r.at;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten
        // eight times, giving 500000000.
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (!r.literal('Z')) {
        int sign = r.literal('+') ? 1 : r.literal('-') ? -1 : 0;
        int oh, om;
        if (sign == 0 || !(r.number(2, oh) && r.literal(':') && r.number(2, om)) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!r.atEnd()) return std::nullopt;
    // The offset says how far local time runs ahead of UTC, so it is subtracted: 12:00:00+09:00
    // becomes 03:00:00 UTC.
    return makeInstant(*local - offset, nanos);
}

// The lenient form some replies use: no zone (read as UTC), an optional trailing "Z", and a
// fraction read as a decimal number after "0.".
std::optional<Platform::TimePoint> parseFallback(std::string_view text) {
    // The "Z" goes before the dot is looked for; otherwise it would end up in the fraction and
    // make it unreadable.
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    double fraction = 0;
    std::string_view rest = text;
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
        rest = text.substr(0, dot);
        std::string number = "0." + std::string(text.substr(dot + 1));
        double value = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The number counts only if the whole remainder was consumed. Otherwise the fraction stays
        // 0 and the text is still read to the whole second.
        if (ec == std::errc() && end == number.data() + number.size()) fraction = value;
    }
    Reader r{rest};
    auto local = readDateTime(r);
    if (!local || !r.atEnd()) return std::nullopt;
    // An exponent can make the "fraction" large; it must still land inside the clock's range.
    if (!std::isfinite(fraction) || std::fabs(fraction) > static_cast<double>(maxSeconds)) return std::nullopt;
    const double whole = std::trunc(fraction);
    const auto wholeSeconds = static_cast<std::int64_t>(whole);
    // The limit is moved to the other side of the comparison so that the test itself cannot
    // overflow. With a fraction of "5e1", 0.5e1 adds 5 whole seconds to the time.
    if ((wholeSeconds > 0 && *local > maxSeconds - wholeSeconds) ||
        (wholeSeconds < 0 && *local < -maxSeconds - wholeSeconds)) {
        return std::nullopt;
    }
    return makeInstant(*local + wholeSeconds, static_cast<std::int64_t>((fraction - whole) * 1e9));
}

}  // namespace

std::string string(Platform::TimePoint date) { return formatToMilliseconds(date) + "Z"; }

std::string preciseString(Platform::TimePoint date) { return formatToMilliseconds(date) + "0000"; }

std::optional<Platform::TimePoint> date(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // A text such as 2024-05-01T03:04:05 fails here for want of a zone and is then read as UTC by
    // the fallback.
    if (auto d = parseInternetDateTime(*text)) return d;
    return parseFallback(*text);
}

std::int64_t driveTicks(Platform::TimePoint date) {
    // The constant is the 719162 days from 0001-01-01 to 1970-01-01, times 86400.
    const double seconds = Platform::toUnixSeconds(date) + 62135596800.0;
    // Present-day values are near 6.4e17, where neighbouring doubles lie 128 ticks apart. Integer
    // arithmetic would therefore give different last digits from this product.
    return static_cast<std::int64_t>(seconds * 10000000.0);
}

}  // namespace DriveAPIDate
