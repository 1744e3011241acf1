// The banner poster and the application opener as they run outside the tests' recording fakes.
#include "Platform/Applications.h"
#include "Platform/Notifications.h"
#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class DesktopStandInTest : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus = address;
        // Never the user's own desktop: without an address the private runtime folder has no bus.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (savedBus) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus->c_str(), 1);
        IsolatedTest::TearDown();
    }
    std::optional<std::string> savedBus;
};

TEST_F(DesktopStandInTest, ABannerWithoutASessionBusFailsOnceWithAReason) {
    Platform::Notifications::DesktopPoster poster;
    int calls = 0;
    std::optional<std::string> failure;
    poster.add({"auth-expired", "題", "本文", true, std::nullopt}, [&](std::optional<std::string> error) {
        ++calls;
        failure = error;
    });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->empty());
}

TEST_F(DesktopStandInTest, AnApplicationBundleIsStartedDetachedFromItsProgram) {
    fs::path bundle = root / "opt" / "VelmoraDrive.app";
    EXPECT_EQ(Platform::Applications::executableOfBundle(bundle), bundle / "Contents" / "bin" / "VelmoraDrive");
    Platform::Applications::SpawnOpener opener;
    std::optional<std::string> missing;
    opener.openApplication(bundle, true, [&](std::optional<std::string> error) { missing = error; });
    ASSERT_TRUE(missing);

    fs::path marker = root / "started";
    writeFile(bundle / "Contents" / "bin" / "VelmoraDrive", "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" + marker.string() + "'\n");
    fs::permissions(bundle / "Contents" / "bin" / "VelmoraDrive", fs::perms::owner_all);
    std::optional<std::string> error = std::string("unset");
    opener.openApplication(bundle, true, [&](std::optional<std::string> e) { error = e; });
    EXPECT_EQ(error, std::nullopt);
    // The program runs on its own; wait for it to leave its mark.
    for (int i = 0; i < 1000 && readFile(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string mark = readFile(marker);
    ASSERT_FALSE(mark.empty());
    // It leads a session of its own.
    std::istringstream in(mark);
    long pid = 0, sid = 0;
    in >> pid >> sid;
    EXPECT_EQ(pid, sid);
}

}  // namespace
