// The real installer script in a temporary tree: a process stands in for the old application,
// and the bundles' programs leave a marker file when the script starts them.
#include "tests/Update/UpdateFixture.h"

namespace UpdateTest {
namespace {

class InstallerScriptTest : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        location = DriveUpdater::installLocation(root / "opt");
        makeBundle(root / "opt", "1.0", root / "old-started");
        work = DriveUpdater::prepareWorkDirectory();
        newBundle = makeBundle(work / "extracted", "2.0", root / "new-started");
        marker = DriveUpdater::appSupportDirectory() / "update-failed.txt";
    }

    fs::path backup() const { return location.string() + ".previous"; }

    fs::path location, work, newBundle, marker;
};

TEST_F(InstallerScriptTest, TheSwapStartsTheNewBundleOnceTheOldApplicationHasEnded) {
    pid_t standIn = startStandIn();
    DriveUpdater::launchInstaller(newBundle, work, location, standIn);
    EXPECT_EQ(fs::status(work / "install.sh").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(root / "new-started"));  // still waiting for the old one
    endStandIn(standIn);

    ASSERT_TRUE(waitForFile(root / "new-started"));
    EXPECT_EQ(readFile(root / "new-started"), "2.0\n");
    EXPECT_EQ(DriveUpdater::bundleShortVersion(location), "2.0");
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(root / "old-started"));
    EXPECT_TRUE(fs::exists(work / "install.log"));
}

TEST_F(InstallerScriptTest, ACopyThatFailsRestoresAndStartsTheOldBundle) {
    writeFile(marker, "an old reason\n");
    pid_t standIn = startStandIn();
    DriveUpdater::launchInstaller(newBundle, work, location, standIn);
    fs::remove_all(newBundle);  // gone before the copy
    endStandIn(standIn);

    ASSERT_TRUE(waitForFile(root / "old-started"));
    EXPECT_EQ(readFile(root / "old-started"), "1.0\n");
    EXPECT_EQ(DriveUpdater::bundleShortVersion(location), "1.0");
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(readFile(marker), "新しいアプリを配置できません\n");
    EXPECT_EQ(DriveUpdater::takeFailureMarker(), "新しいアプリを配置できません");
}

// As another user (under setpriv when running as root), a file of the new bundle that cannot be
// read leaves a partial copy, which the script removes before it puts the old bundle back.
TEST_F(InstallerScriptTest, APartialCopyIsRemovedAndTheOldBundleRestored) {
    fs::permissions(root, static_cast<fs::perms>(0755));
    fs::path tree = root / "dropped";
    fs::path oldLocation = DriveUpdater::installLocation(tree / "opt");
    makeBundle(tree / "opt", "1.0", tree / "old-started");
    fs::path copy = makeBundle(tree / "new", "2.0", tree / "new-started");
    fs::path treeMarker = tree / "update-failed.txt";
    pid_t ended = startStandIn("exit 0");
    ::waitpid(ended, nullptr, 0);
    writeFile(tree / "install.sh", DriveUpdater::installScript(copy, oldLocation, ended, treeMarker));

    std::vector<std::string> command = {"/bin/sh", (tree / "install.sh").string()};
    if (runningAsRoot()) {
        for (const auto& entry : fs::recursive_directory_iterator(tree)) ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(tree.c_str(), nobody, nobody), 0);
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", (tree / "install.sh").string()};
    }
    writeFile(copy / "Contents" / "zz-secret", "not for others");  // owned by root when running as root
    fs::permissions(copy / "Contents" / "zz-secret", fs::perms::none);

    auto result = DriveUpdater::runProcess(command[0], {command.begin() + 1, command.end()});
    EXPECT_EQ(result.status, 1) << result.output;
    ASSERT_TRUE(waitForFile(tree / "old-started"));
    EXPECT_EQ(readFile(tree / "old-started"), "1.0\n");
    EXPECT_EQ(readFile(oldLocation / "Contents" / "Resources" / "readme.txt"), "Velmora Drive 1.0\n");
    EXPECT_FALSE(fs::exists(oldLocation / "Contents" / "zz-secret"));
    EXPECT_FALSE(fs::exists(oldLocation.string() + ".previous"));
    EXPECT_EQ(readFile(treeMarker), "新しいアプリを配置できません\n");
    EXPECT_FALSE(fs::exists(tree / "new-started"));
}

// Opt-in (CTest label "slow", VELMORA_SLOW_TESTS=ON): an old application that ignores the
// terminate signal is waited for 60 seconds, then terminated and killed.
class InstallerScriptSlowTest : public InstallerScriptTest {};

TEST_F(InstallerScriptSlowTest, AnOldApplicationThatDoesNotQuitIsTerminatedAfterSixtySeconds) {
    pid_t standIn = startStandIn("trap '' TERM; exec sleep 600");
    std::thread reaper([standIn] { ::waitpid(standIn, nullptr, 0); });
    DriveUpdater::launchInstaller(newBundle, work, location, standIn);
    bool started = waitForFile(root / "new-started", std::chrono::seconds(120));
    if (!started) ::kill(standIn, SIGKILL);
    reaper.join();
    ASSERT_TRUE(started);
    EXPECT_NE(readFile(work / "install.log").find("旧アプリが終了しないため終了させます"), std::string::npos);
    EXPECT_EQ(DriveUpdater::bundleShortVersion(location), "2.0");
    EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
}  // namespace UpdateTest
