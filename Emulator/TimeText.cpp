/*
 * Converts between time points and fixed-width UTC texts by way of whole seconds since the epoch
 * plus a millisecond part, keeping no state between calls.
 */
#include "Emulator/TimeText.h"

#include <cstdio>
#include <ctime>

namespace Emulator::TimeText {

std::string format(Platform::TimePoint t) {
    using namespace std::chrono;
    // Anything finer than a millisecond is dropped here, so parsing the text again gives the time
    // only to the millisecond.
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Rounds down before the epoch too, which keeps the fraction within 0 to 999: -1 ms gives
    // second -1 and fraction 999, where plain division would give 0 and -1.
    auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int fraction = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return text;
}

std::optional<Platform::TimePoint> parse(const std::string& text) {
    // yyyy-MM-ddTHH:mm:ss.SSSZ, position by position.
    static const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    // The shape check has left only digits at these positions, so stoi cannot throw and no number
    // is negative.
    auto number = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
        second = number(17, 2), millisecond = number(20, 3);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    std::time_t seconds = timegm(&tm);
    // timegm normalises 31 April to 1 May; such a day is not a date.
    std::tm back{};
    gmtime_r(&seconds, &back);
    // Comparing the day is enough: 30 February comes back as 1 or 2 March.
    if (back.tm_mday != day) return std::nullopt;
    return Platform::TimePoint(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millisecond);
}

}  // namespace Emulator::TimeText
