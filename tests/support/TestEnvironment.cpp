/*
 * Sets up and takes down the isolated world of a test, and gives tests small helpers for time,
 * files and the helper program. SetUp first points the process's environment into a fresh folder,
 * then resets the settings and shared state held process-wide, and last installs the clock,
 * journal sink and keychain that the fixture keeps, so that a test can steer or read them.
 * TearDown undoes those hooks before deleting the folder. The time zone has to be set before the
 * clock, whose start is given in local time.
 */
#include "tests/support/TestEnvironment.h"

#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/LocalTime.h"
#include "Platform/Process.h"
#include "Shared/BuildConfig.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace VelmoraTest {

// An identity other than "fp" and "fpui" gets the plain id without a suffix; the last argument is
// the same for all three.
void installIdentity(const std::string& identity) {
    std::string id = "com.ostrane-storage.velmora.drive";
    if (identity == "fp") id += ".fp";
    else if (identity == "fpui") id += ".fpui";
    Platform::Bundle::setMain(
        Platform::Bundle::make(id, "1.0.0", "1", "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
    DriveLog::resetForTesting();
}

void IsolatedTest::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    for (const char* d : {"home", "data", "config", "runtime"}) fs::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setTimeZone("Asia/Tokyo");

    installIdentity("app");
    DriveSharedState::resetAppGroupIdentifierForTesting();
    DriveSharedState::resetRetiredBaseDirectoryForTesting();
    DriveSharedState::setStateDirectory(std::nullopt);
    DriveSharedState::setCurrentAccount(std::nullopt);
    Platform::Files::setStagingDirectory(std::nullopt);
    DriveSettings::resetForTesting();
    setProductionBuildForTesting(true);

    // With Tokyo nine hours ahead, this is 00:41:07.123 UTC on the same day.
    clock = std::make_shared<Platform::ManualClock>(localTime(2026, 12, 15, 9, 41, 7, 123));
    Platform::setClock(clock);
    Platform::UnifiedLog::setSink(journal.sink());
    keychain = std::make_shared<Platform::Keychain::MemoryBackend>();
    Platform::Keychain::setBackend(keychain);
}

void IsolatedTest::TearDown() {
    DriveSharedState::setStateDirectory(std::nullopt);
    DriveSharedState::setCurrentAccount(std::nullopt);
    Platform::Files::setStagingDirectory(std::nullopt);
    // The journal is a member of the fixture, so its sink is withdrawn here, before the fixture is
    // destroyed.
    Platform::UnifiedLog::setSink(nullptr);
    Platform::Keychain::setBackend(nullptr);
    Platform::setClock(nullptr);
    setProductionBuildForTesting(true);
    std::error_code ec;
    // A test may have taken rights away from the root folder; without them its contents could not
    // be removed. Errors here and below go to ec and do not fail the test.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

void IsolatedTest::setTimeZone(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    Platform::LocalTime::reloadTimeZone();
}

Platform::TimePoint IsolatedTest::localTime(int year, int month, int day, int hour, int minute, int second,
                                            int millisecond) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide from the zone's rules whether summer time applies.
    tm.tm_isdst = -1;
    std::time_t t = mktime(&tm);
    return Platform::TimePoint(std::chrono::seconds(t)) + std::chrono::milliseconds(millisecond);
}

std::string IsolatedTest::helperPath() { return VELMORA_TEST_HELPER; }

int IsolatedTest::runHelper(const std::vector<std::string>& arguments) {
    return Platform::Process::run(helperPath(), arguments);
}

// A file that cannot be opened reads as an empty string, just as an empty one does.
std::string IsolatedTest::readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders and replaces what the file held before.
void IsolatedTest::writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

}  // namespace VelmoraTest
