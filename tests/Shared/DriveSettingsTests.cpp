/*
 * Exercises the typed getters of DriveSettings against a defaults store that each test fills
 * through d(). Values are planted as raw JSON, so a test can store the wrong type and see which
 * default the getter gives back. The later tests follow data the other way: rememberLogin writes
 * or removes login fields, and a helper run changes the store while this process goes on reading
 * it. The build flag counts as input too, since it decides whether a stored verbose setting has
 * effect.
 */
#include "Shared/BuildConfig.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "tests/support/TestEnvironment.h"

#include <limits>

using nlohmann::json;
namespace Key = DriveSettings::Key;

namespace {

class DriveSettingsTest : public VelmoraTest::IsolatedTest {
protected:
    Platform::Defaults& d() { return DriveSettings::defaults(); }
};

TEST_F(DriveSettingsTest, AnEmptySuiteReadsAsTheDefaults) {
    EXPECT_TRUE(DriveSettings::notificationsEnabled());
    EXPECT_TRUE(DriveSettings::openWindowOnStartup());
    for (const char* key : {Key::keepLoginInfo, Key::autoLogin, Key::showDriveAtLogin, Key::shareLogsOnCrash}) {
        EXPECT_FALSE(d().boolValue(key)) << key;
    }
    EXPECT_EQ(DriveSettings::loginType(), DriveSettings::LoginType::basic);
    EXPECT_EQ(d().stringValue(Key::company).value_or(""), "");
    // The default is 102400 MB: 102400 * 1048576 = 107374182400 bytes.
    EXPECT_EQ(DriveSettings::maxUploadSizeBytes(), 107374182400);
    EXPECT_FALSE(DriveSettings::verboseLogging());
}

TEST_F(DriveSettingsTest, WronglyTypedValuesReadAsTheirDefaults) {
    struct Case {
        json stored;
        bool notifications;
    };
    // Only a JSON true or false counts as an answer. "NO" and 0 look like a refusal but have the
    // wrong type, so both flags stay at their default, true.
    for (const Case& c : {Case{"NO", true}, Case{0, true}, Case{json::array(), true}, Case{false, false}, Case{true, true}}) {
        d().set(Key::notificationsEnabled, c.stored);
        d().set(Key::openWindowOnStartup, c.stored);
        EXPECT_EQ(DriveSettings::notificationsEnabled(), c.notifications) << c.stored;
        EXPECT_EQ(DriveSettings::openWindowOnStartup(), c.notifications) << c.stored;
    }
    struct LoginCase {
        json stored;
        DriveSettings::LoginType expected;
    };
    // The match is case-sensitive: "SSO" is no known type and ends up as basic, just as the number
    // 42 does.
    for (const LoginCase& c : {LoginCase{"sso", DriveSettings::LoginType::sso}, LoginCase{"SSO", DriveSettings::LoginType::basic},
                               LoginCase{"basic", DriveSettings::LoginType::basic}, LoginCase{42, DriveSettings::LoginType::basic}}) {
        d().set(Key::loginType, c.stored);
        EXPECT_EQ(DriveSettings::loginType(), c.expected) << c.stored;
    }
    // The raw conversion reports an unknown name as nullopt; falling back to basic is left to
    // loginType().
    EXPECT_EQ(DriveSettings::loginTypeFromRaw("sso"), DriveSettings::LoginType::sso);
    EXPECT_EQ(DriveSettings::loginTypeFromRaw("SSO"), std::nullopt);
}

TEST_F(DriveSettingsTest, UploadLimit) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        json stored;
        std::int64_t bytes;
    };
    // Zero, negative and non-numeric values give the default, "2" is read as a number, and 1.5 is
    // cut to 1. The top case that fits is 8796093022207, or 2^43 - 1: times 2^20 it stays below
    // 2^63. One more would reach 2^63 and overflow, so the result is held at the maximum.
    for (const Case& c : {Case{0, 107374182400}, Case{-5, 107374182400}, Case{1, 1048576}, Case{"2", 2097152},
                          Case{1.5, 1048576}, Case{"big", 107374182400}, Case{8796093022207LL, 8796093022207LL * 1048576},
                          Case{8796093022208LL, max}, Case{max, max}, Case{1e30, max}}) {
        d().set(Key::maxUploadSizeMB, c.stored);
        EXPECT_EQ(DriveSettings::maxUploadSizeBytes(), c.bytes) << c.stored;
    }
}

TEST_F(DriveSettingsTest, RememberLoginKeepsOrRemovesTheFields) {
    d().set(Key::keepLoginInfo, true);
    DriveSettings::rememberLogin("acme", "taro");
    EXPECT_EQ(d().stringValue(Key::company), "acme");
    EXPECT_EQ(d().stringValue(Key::loginId), "taro");
    d().set(Key::keepLoginInfo, false);
    DriveSettings::rememberLogin("", "");
    // The keys must be gone, not left behind with empty text.
    EXPECT_EQ(d().object(Key::company), std::nullopt);
    EXPECT_EQ(d().object(Key::loginId), std::nullopt);
}

TEST_F(DriveSettingsTest, VerboseLoggingIsOffInTheDeliveredBuild) {
    d().set(Key::verboseLogging, true);
    EXPECT_FALSE(DriveSettings::verboseLogging());
    // The stored true is not written again: flipping the build flag alone brings it into effect.
    setProductionBuildForTesting(false);
    EXPECT_TRUE(DriveSettings::verboseLogging());
}

TEST_F(DriveSettingsTest, AValueWrittenByAnotherProcessIsReadAtOnce) {
    const std::string suite = DriveSharedState::appGroupIdentifier();
    // Reading before the helper writes matters: a value cached by this first read would make the
    // check after the write fail.
    EXPECT_TRUE(DriveSettings::notificationsEnabled());
    ASSERT_EQ(runHelper({"defaults-set", suite, Key::notificationsEnabled, "false"}), 0);
    EXPECT_FALSE(DriveSettings::notificationsEnabled());
    d().set(Key::company, "acme");
    ASSERT_EQ(runHelper({"defaults-get", suite, Key::company}), 0);
    // The suite lives where every program of the group finds it.
    EXPECT_TRUE(std::filesystem::exists(root / "config" / suite / "defaults.json"));
}

}  // namespace
