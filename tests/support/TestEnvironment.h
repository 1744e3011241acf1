#pragma once
// An isolated world for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and TZ point
// into a fresh temporary directory (child processes inherit them), the process clock is a manual
// clock, the journal is a recording sink and the keychain an empty in-memory one (so no test
// reaches the user's real keyring by accident).
#include "Platform/Clock.h"
#include "Platform/Keychain.h"
#include "Platform/UnifiedLog.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace VelmoraTest {

// "app", "fp" or "fpui": which program's bundle information the test process carries.
void installIdentity(const std::string& identity);

class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A local time in the test's time zone (TZ=Asia/Tokyo unless the test changes it).
    static Platform::TimePoint localTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0,
                                         int millisecond = 0);
    void setTimeZone(const std::string& tz);
    // Runs the test helper program with arguments; answers its exit status.
    int runHelper(const std::vector<std::string>& arguments);
    static std::string helperPath();
    static std::string readFile(const std::filesystem::path& p);
    static void writeFile(const std::filesystem::path& p, const std::string& content);

    std::filesystem::path root;
    std::shared_ptr<Platform::ManualClock> clock;
    Platform::UnifiedLog::RecordingSink journal;
    std::shared_ptr<Platform::Keychain::MemoryBackend> keychain;
};

}  // namespace VelmoraTest
