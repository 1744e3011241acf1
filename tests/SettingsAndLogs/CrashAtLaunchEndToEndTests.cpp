// The application program itself, offscreen against the emulator: a run killed after it wrote its
// run marker is reported at the next start, with that day's logs.
#include "Platform/Defaults.h"
#include "Platform/LocalTime.h"
#include "Platform/Process.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveSettings.h"
#include "tests/SettingsAndLogs/LogsFixture.h"

#include <signal.h>
#include <sys/wait.h>

namespace LogsTest {
namespace {

class CrashAtLaunchEndToEndTest : public ClientTest::ClientFixture {
protected:
    void SetUp() override {
        retention.keepMultipartBodies = true;
        ClientFixture::SetUp();
        // The programs started later inherit this environment, so they need no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The program is a separate process that sees only stored settings, so these must be
        // written before it starts.
        Platform::Defaults::standard()->set("AllowRunOutsideApplications", true);
        DriveSettings::defaults().set(DriveSettings::Key::company, "acme");
        DriveSettings::defaults().set(DriveSettings::Key::loginId, "taro");
    }
    void TearDown() override {
        for (pid_t pid : running) stop(pid, SIGKILL);
        ClientFixture::TearDown();
    }
    pid_t start() {
        auto pid = Platform::Process::spawn(VELMORA_APP, {});
        EXPECT_TRUE(pid);
        running.push_back(pid.value_or(0));
        return pid.value_or(0);
    }
    void stop(pid_t pid, int signal) {
        // A failed start is recorded as 0, and kill with pid 0 would signal this test's own
        // process group.
        if (pid <= 0) return;
        ::kill(pid, signal);
        // Reaps the child, so the old run is really gone before the next one starts.
        Platform::Process::wait(pid);
        running.erase(std::remove(running.begin(), running.end(), pid), running.end());
    }
    // Waits for what another process brings about.
    static bool eventually(const std::function<bool()>& condition) {
        // 1200 tries 50 ms apart allow about 60 seconds, with one last check after the final
        // sleep.
        for (int i = 0; i < 1200; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }
    std::vector<pid_t> running;
};

TEST_F(CrashAtLaunchEndToEndTest, AKilledRunIsReportedWithItsDayAtTheNextStart) {
    DriveSettings::defaults().set(DriveSettings::Key::shareLogsOnCrash, true);
    pid_t first = start();
    // Killed before its marker exists, the first run would leave nothing for the next start to
    // find.
    ASSERT_TRUE(eventually([] { return fs::exists(DriveCrashReporter::runMarkerURL()); }));
    const std::string day = Platform::LocalTime::day(std::chrono::system_clock::now());
    // SIGKILL cannot be caught, so the program has no chance to tidy up as it would on a normal
    // exit.
    stop(first, SIGKILL);

    pid_t second = start();
    ASSERT_TRUE(eventually([&] {
        auto uploads = service->logUploads();
        // An upload can be listed before it is complete, so wait for the commit too.
        return !uploads.empty() && uploads.back().committed;
    }));
    // Lets the second run finish clearing its pending report before it is stopped.
    ASSERT_TRUE(eventually([] { return !fs::exists(DriveCrashReporter::pendingURL()); }));
    stop(second, SIGTERM);

    auto upload = service->logUploads().back();
    EXPECT_EQ(upload.domain, "acme");
    EXPECT_EQ(upload.loginId, "taro");
    ASSERT_TRUE(upload.file);
    EXPECT_EQ(Zip::unzipTest(*upload.file).status, 0);
    auto report = json::parse(Zip::readArchive(upload.bytes).at(0).data);
    // The space after the day makes the whole value match, not just its beginning.
    EXPECT_TRUE(report["Description"].get<std::string>().starts_with(
        "Automatic crash report: the previous run ended abnormally. day=" + day + " "));
    EXPECT_FALSE(report["LogFiles"].empty());
}

}  // namespace
}  // namespace LogsTest
