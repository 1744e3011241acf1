/*
 * Checks how instants become text, ticks and identifiers, and how the service's time texts become
 * instants again. Formatting and parsing run through tables whose expected instants are built by
 * one UTC helper, so the local time zone cannot shift both sides alike. The identifier test moves
 * the fixture's clock instead, because identifiers take their leading digits from it.
 */
#include "Shared/DriveAPIDate.h"
#include "Shared/UUIDv7.h"
#include "tests/support/TestEnvironment.h"

#include <regex>
#include <set>

using namespace std::chrono;

namespace {

// An instant given in UTC, independent of the test's own time zone (Asia/Tokyo).
Platform::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    // sys_days counts days from 1970-01-01 in UTC and the other parts are added as plain
    // durations, so no time-zone rule takes part.
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

class DriveAPIDateTest : public VelmoraTest::IsolatedTest {};

TEST_F(DriveAPIDateTest, FormatsInUTCToTheMillisecond) {
    // The precise form has seven fraction digits and no Z, but it still carries milliseconds only:
    // its last four digits are zeros.
    struct Case {
        Platform::TimePoint date;
        std::string text;
        std::string precise;
    };
    // Flooring shows most clearly before 1970: one microsecond before the epoch is 23:59:59.999 of
    // the previous day, where cutting toward zero would give the epoch itself.
    const std::vector<Case> cases = {
        {utc(2024, 5, 1, 3, 4, 5, 678), "2024-05-01T03:04:05.678Z", "2024-05-01T03:04:05.6780000"},
        // Below the millisecond the calendar floors, it does not round.
        {utc(2024, 5, 1, 3, 4, 5, 678) + microseconds(999), "2024-05-01T03:04:05.678Z", "2024-05-01T03:04:05.6780000"},
        {utc(2024, 2, 29, 23, 59, 59, 999), "2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.9990000"},
        {Platform::TimePoint{}, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.0000000"},
        {Platform::TimePoint{} - microseconds(1), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.9990000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DriveAPIDate::string(c.date), c.text);
        EXPECT_EQ(DriveAPIDate::preciseString(c.date), c.precise);
    }
}

TEST_F(DriveAPIDateTest, ParsesEveryTimeTextOfTheService) {
    // The instant behind most rows. 12:04:05+09:00 loses nine hours and 22:04:05-05:00 on 30 April
    // gains five, and both arrive at 03:04:05 UTC on 1 May.
    const auto base = utc(2024, 5, 1, 3, 4, 5);
    // Fields need their full width and the T between date and time, and values are range-checked:
    // 30 February, hour 24 and an offset of 24 hours give no date. In .5+0900 the offset has no
    // colon, so the whole tail is unreadable and neither the half second nor the nine hours is
    // applied.
    const std::vector<std::pair<std::optional<std::string>, std::optional<Platform::TimePoint>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"2024-05-01T03:04:05Z", base},
        {"2024-05-01T03:04:05.500Z", base + milliseconds(500)},
        {"2024-05-01T03:04:05.123456789Z", base + nanoseconds(123456789)},
        {"2024-05-01T12:04:05+09:00", base},
        {"2024-04-30T22:04:05.25-05:00", base + milliseconds(250)},
        // Without a zone the text is read as UTC, with or without a fraction.
        {"2024-05-01T03:04:05", base},
        {"2024-05-01T03:04:05.25", base + milliseconds(250)},
        {"2024-05-01T03:04:05.6780000", base + milliseconds(678)},
        // An unreadable fraction counts as none.
        {"2024-05-01T03:04:05.x1", base},
        {"2024-05-01T03:04:05.5+0900", base},
        {"2024-05-01 03:04:05", std::nullopt},
        {"2024-05-01T03:04:05ZZ", std::nullopt},
        {"2024-05-01T03:04", std::nullopt},
        {"2024-5-1T3:04:05Z", std::nullopt},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T03:04:05+24:00", std::nullopt},
        {"yesterday", std::nullopt},
        // Outside the clock's range (year 1, say): no date rather than a wrapped instant.
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"0001-01-01T00:00:00", std::nullopt},
        {"9999-12-31T23:59:59.9999999Z", std::nullopt},
        {"2024-05-01T03:04:05.5e300", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(DriveAPIDate::date(text), expected) << text.value_or("(none)");
    }
    // One millionth has no exact binary form, so the result may be off by a nanosecond.
    const auto close = DriveAPIDate::date("2024-05-01T03:04:05.000001");
    ASSERT_TRUE(close);
    EXPECT_LE(abs(*close - (base + microseconds(1))), nanoseconds(1));
}

TEST_F(DriveAPIDateTest, DriveTicksCountFromYearOneInDoublePrecision) {
    // A tick is 100 nanoseconds. The last check of this test, one second before the epoch, is
    // therefore 10,000,000 lower than this one.
    EXPECT_EQ(DriveAPIDate::driveTicks(Platform::TimePoint{}), 621355968000000000);
    EXPECT_EQ(DriveAPIDate::driveTicks(utc(2024, 5, 1, 3, 4, 5)), 638501294450000000);
    // At this size a double is exact to 128 ticks, so the milliseconds land within that.
    const std::int64_t withMillis = DriveAPIDate::driveTicks(utc(2024, 5, 1, 3, 4, 5, 678));
    // The value lies between 2^59 and 2^60, where neighbouring doubles are 2^7 = 128 apart. The
    // 678 ms add 6,780,000 ticks, which need not fall on such a step.
    EXPECT_LE(std::llabs(withMillis - 638501294456780000), 128);
    EXPECT_EQ(DriveAPIDate::driveTicks(utc(1969, 12, 31, 23, 59, 59)), 621355967990000000);
}

TEST_F(DriveAPIDateTest, UUIDv7CarriesTheClocksMillisecondsAndTheVersionBits) {
    // The value fills all 48 bits of the timestamp, so each of the twelve leading hex digits is
    // checked.
    clock->set(Platform::TimePoint(milliseconds(0x0123456789AB)));
    // The third group must start with the version digit 7 and the fourth with 8, 9, a or b, the
    // variant bits. Upper-case digits do not match.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    // The clock stands still here, so the identifiers can differ only in the digits after the
    // timestamp.
    for (int i = 0; i < 200; ++i) {
        const std::string id = makeUUIDv7String();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(id.substr(0, 13), "01234567-89ab") << id;  // same millisecond, same first 12 digits
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);

    clock->advance(milliseconds(1));
    EXPECT_EQ(makeUUIDv7String().substr(0, 13), "01234567-89ac");
    // A clock before 1970 gives a timestamp of zero, not a negative number wrapped into 48 bits.
    clock->set(Platform::TimePoint{} - seconds(5));
    EXPECT_EQ(makeUUIDv7String().substr(0, 13), "00000000-0000");
}

}  // namespace
