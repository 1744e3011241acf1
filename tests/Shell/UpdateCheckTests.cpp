// The update check wired into the application: DriveApp with DriveAppServices on the Qt loop, its
// alerts and workspace scripted, the release and its archive served by the emulator. The decisions
// and texts themselves are UpdateFlowTests'; these follow what the application does with them.
#include "Platform/Defaults.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/NotificationCenter.h"
#include "Platform/Desktop/Workspace.h"
#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/App/DriveAppServices.h"
#include "VelmoraDrive/AppLocationCheck.h"
#include "tests/Update/UpdateFixture.h"

#include <QAction>
#include <QPushButton>
#include <QTest>

namespace UpdateTest {
namespace {

// Alerts are answered by button index, 0 being the first button. The list of alerts keeps the
// answered ones, so a test's second alert is at index 1, while openAlerts counts those still
// waiting for an answer.
class UpdateCheckTest : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        installFolder = root / "opt";
        fs::create_directories(installFolder);
        // The defaults are written before the application is built, so it finds them from its
        // start.
        auto own = Platform::Defaults::standard();
        own->set(AppLocationCheck::installLocationKey, installFolder.string());
        own->set(AppLocationCheck::allowOutsideKey, true);  // the test program runs from the build tree

        services = std::make_shared<DriveAppServices>();
        DriveApp::Options options;
        options.services = services;
        options.useProcessManager = false;
        options.handleSignals = false;
        options.notificationCenter = std::make_shared<Platform::ScriptedNotificationCenter>();
        // The test keeps its own reference to the workspace and the alerts, to read opened URLs
        // and to press buttons from outside the application.
        options.workspace = workspace;
        options.alertPresenter = alerts;
        options.clock = clock;
        app = std::make_unique<DriveApp>(options);
        services->attach(*app);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the application, then the services attached to
        // it, then the emulator's fixture.
        app.reset();
        services.reset();
        UpdateFixture::TearDown();
    }

    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 30000); }
    // Everything posted to the main thread so far has run.
    void settle() {
        // The flag is posted behind the work already queued. Tests call this before checking that
        // something did not happen; otherwise such a check could pass merely because it came too
        // early.
        bool ran = false;
        app->executor().post([&ran] { ran = true; });
        ASSERT_TRUE(waitFor([&] { return ran; }));
    }
    // Waits for an exact number of open alerts. Alerts already answered do not count.
    bool waitForAlerts(std::size_t open) {
        return waitFor([&] { return alerts->openAlerts() == open; });
    }

    // Starts the check on its own, without the rest of the launch, and returns before it has
    // finished.
    void launchCheck() { Platform::Async::spawn(app->executor(), services->checkForUpdates(app->controller(), false)); }
    void menuCheck() { app->mainMenu().action(MainMenu::checkForUpdatesAction)->trigger(); }
    QAction* menuItem() { return app->mainMenu().action(MainMenu::checkForUpdatesAction); }
    bool isBusy() { return app->controller().isBusy.get(); }
    bool windowVisible() { return app->window().mainWindow().isVisible(); }
    // Termination is recorded in the application and does not end the process, so a test can go on
    // examining it afterwards.
    bool quit() { return app->application().hasTerminated(); }

    // Matches a complete line anywhere in the journal so far, so a line from an earlier check in
    // the same test counts too.
    bool logged(const std::string& line) {
        for (const auto& entry : journal.entries())
            if (entry.message == line) return true;
        return false;
    }
    // Counts requests for release files and leaves out the lookups of the release record, which go
    // to another path.
    std::size_t archiveRequests() {
        std::size_t count = 0;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/releases/")) ++count;
        return count;
    }
    // Marks the cancel button in the text, so one comparison covers titles, order and which button
    // cancels.
    std::vector<std::string> buttons(const Platform::Alert& alert) {
        std::vector<std::string> titles;
        for (const auto& button : alert.buttons) titles.push_back(button.title + (button.cancel ? " (cancel)" : ""));
        return titles;
    }

    // An address outside the emulator, for tests in which no download may start.
    const std::string elsewhere = "https://downloads.example.com/2.0/VelmoraDrive.tar.gz";
    fs::path installFolder;
    std::shared_ptr<Platform::ScriptedAlertPresenter> alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
    std::shared_ptr<Platform::ScriptedWorkspace> workspace = std::make_shared<Platform::ScriptedWorkspace>();
    std::shared_ptr<DriveAppServices> services;
    std::unique_ptr<DriveApp> app;
};

TEST_F(UpdateCheckTest, TheLaunchChecksLastAndShowsNothingWithoutARelease) {
    app->delegate().applicationDidFinishLaunching();
    // The check is the launch's last step, so once the launch has finished its outcome can be read
    // without further waiting.
    ASSERT_TRUE(waitFor([&] { return app->delegate().isLaunchFinished(); }));
    EXPECT_TRUE(alerts->alerts.empty());
    // With no release the fields that would come from one are logged as dashes.
    EXPECT_TRUE(logged("update: current=1.0.0 platform=- latest=- minimum=- → noUpdates"));
    ASSERT_EQ(service->requests("installers").size(), 1u);
    EXPECT_EQ(service->requests("installers")[0].query, "platform=linux");
    EXPECT_FALSE(quit());
}

TEST_F(UpdateCheckTest, TheUsersCheckAlwaysEndsInAnAlertInFrontOfTheWindowThatHidesAgain) {
    // No release, asked from the settings page: up to date.
    std::unique_ptr<QWidget> page(services->makeSettingsPage(nullptr));
    // The page was made without a parent, so the test's unique_ptr owns it and the button lives as
    // long as the page.
    auto* button = page->findChild<QPushButton*>(QStringLiteral("checkForUpdatesButton"));
    ASSERT_TRUE(button);
    // The window has to start hidden: showing it and hiding it again are then both the check's
    // doing.
    ASSERT_FALSE(windowVisible());
    button->click();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(alerts->alerts[0].messageText, "最新のバージョンです");
    EXPECT_EQ(alerts->alerts[0].informativeText, "Velmora Drive ver 1.0.0 は最新です。");
    EXPECT_TRUE(windowVisible());
    alerts->answer(0);
    ASSERT_TRUE(waitFor([&] { return !windowVisible(); }));

    // The service down, asked from the Help menu: the failure is said, not "up to date".
    service->stop();
    // The emulator is stopped, so the lookup itself fails. The user has to be told this, and not
    // that the version is current.
    menuCheck();
    ASSERT_TRUE(waitForAlerts(1));
    const Platform::Alert& failed = alerts->alerts[1];
    EXPECT_EQ(failed.messageText, "更新を確認できませんでした");
    EXPECT_FALSE(failed.informativeText.empty());
    EXPECT_EQ(buttons(failed), std::vector<std::string>{"OK (cancel)"});
    // The journal carries the same reason as the alert.
    EXPECT_TRUE(logged("update: 確認に失敗したため更新なしとして続行: " + failed.informativeText));
    EXPECT_TRUE(windowVisible());
    alerts->answer(0);
    EXPECT_TRUE(waitFor([&] { return !windowVisible(); }));
}

TEST_F(UpdateCheckTest, APreviousFailureIsShownByTheLaunchCheckWhileTheUsersCheckStillPrompts) {
    service->setRelease(releaseRecord("2.0", elsewhere));
    fs::path marker = DriveUpdater::appSupportDirectory() / DriveUpdater::failureMarkerName;
    writeFile(marker, "新しいアプリを配置できません\n");

    // The user's check comes first and has to leave the marker alone, so that the launch check
    // still finds it.
    menuCheck();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(alerts->alerts[0].messageText, "新しいバージョンがあります");
    EXPECT_TRUE(fs::exists(marker));
    alerts->answer(1);

    launchCheck();
    // Both counts are needed: one open alert alone would also describe the moment before the first
    // was answered.
    ASSERT_TRUE(waitFor([&] { return alerts->alerts.size() == 2 && alerts->openAlerts() == 1; }));
    const Platform::Alert& failure = alerts->alerts[1];
    EXPECT_EQ(failure.messageText, "更新を適用できませんでした");
    // The marker file ends in a newline, yet the closing bracket follows the reason directly: the
    // text is trimmed before it is shown.
    EXPECT_TRUE(failure.informativeText.starts_with("前回の更新を適用できませんでした（新しいアプリを配置できません）。"))
        << failure.informativeText;
    EXPECT_EQ(buttons(failure), (std::vector<std::string>{"ブラウザでダウンロード", "閉じる (cancel)"}));
    // The marker is gone while the alert is still open, so the same failure is not reported at the
    // next launch.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(logged("update: 前回の差し替えに失敗していました（新しいアプリを配置できません）"));
    alerts->answer(1);
    settle();
    EXPECT_TRUE(workspace->openedURLs.empty());
    EXPECT_FALSE(quit());
    // Release 2.0 was on offer during both checks. The user put off the first prompt, and the
    // launch check ended with the failure alert.
    EXPECT_EQ(archiveRequests(), 0u);
}

TEST_F(UpdateCheckTest, DecliningAnOptionalUpdateHidesTheWindowAgainAndDecliningAForcedOneQuits) {
    service->setRelease(releaseRecord("2.0", elsewhere));
    menuCheck();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(buttons(alerts->alerts[0]), (std::vector<std::string>{"今すぐ更新", "後で (cancel)"}));
    EXPECT_TRUE(windowVisible());
    // The second button puts the update off. The window was shown for the prompt alone, so it
    // hides again.
    alerts->answer(1);
    ASSERT_TRUE(waitFor([&] { return !windowVisible(); }));
    settle();
    EXPECT_TRUE(logged("update: 任意更新を見送り（ver 2.0）"));
    EXPECT_FALSE(quit());

    // The third argument is the lowest version still accepted. The running 1.0.0 is below 1.5, so
    // the update is forced and the second button quits; the first record named no minimum, which
    // left the update optional.
    service->setRelease(releaseRecord("2.0", elsewhere, "1.5"));
    menuCheck();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(alerts->alerts[1].messageText, "アプリの更新が必要です");
    EXPECT_EQ(buttons(alerts->alerts[1]), (std::vector<std::string>{"更新する", "終了 (cancel)"}));
    alerts->answer(1);
    ASSERT_TRUE(waitFor([&] { return quit(); }));
    EXPECT_TRUE(logged("update: 強制更新を見送り（ver 2.0）"));
    EXPECT_EQ(archiveRequests(), 0u);
}

TEST_F(UpdateCheckTest, AFailedForcedInstallOpensTheDownloadInTheBrowserAndThenQuits) {
    const std::string url = service->releaseURL("2.0/VelmoraDrive.tar.gz");  // nothing published there
    service->setRelease(releaseRecord("2.0", url, "1.5"));
    launchCheck();
    ASSERT_TRUE(waitForAlerts(1));
    alerts->answer(0);
    ASSERT_TRUE(waitFor([&] { return alerts->alerts.size() == 2 && alerts->openAlerts() == 1; }));

    // Built from the same error type the application uses, so the test follows a change in its
    // wording.
    const std::string refused = DriveAPIError::http(404, "").localizedDescription();
    const Platform::Alert& failure = alerts->alerts[1];
    EXPECT_EQ(failure.messageText, "更新を適用できませんでした");
    // The alert opens with the reason and a blank line, and closes with the warning that the
    // application will quit without the update.
    EXPECT_TRUE(failure.informativeText.starts_with(refused + "\n\n")) << failure.informativeText;
    EXPECT_TRUE(failure.informativeText.ends_with("\n\n更新しない場合、アプリを終了します。"));
    EXPECT_EQ(buttons(failure), (std::vector<std::string>{"ブラウザでダウンロード", "終了 (cancel)"}));
    EXPECT_TRUE(logged("update: 失敗 " + refused));
    EXPECT_TRUE(isBusy());  // until the failure alert is answered
    EXPECT_FALSE(quit());

    // The first button opens the download page's address in the browser; as the update is forced,
    // the application quits afterwards and is no longer busy.
    alerts->answer(0);
    ASSERT_TRUE(waitFor([&] { return quit(); }));
    EXPECT_EQ(workspace->openedURLs, std::vector<std::string>{url});
    EXPECT_FALSE(isBusy());
    // No version can be read at the install location: the failed attempt left no bundle there.
    EXPECT_EQ(DriveUpdater::bundleShortVersion(DriveUpdater::installLocation(installFolder)), std::nullopt);
}

// End to end in process: the emulator offers a newer signed release; accepting it holds the
// application busy while it installs, a second accepted prompt and an uninstall meanwhile do
// nothing, and the quit hands over to the installer, which starts the new copy.
TEST_F(UpdateCheckTest, AnAcceptedUpdateInstallsTheSignedReleaseWhileBusyAndQuits) {
    const fs::path location = DriveUpdater::installLocation(installFolder);
    // The installed copy and the new release each get a file of their own that shows the copy was
    // started, so the end of the test can tell which one ran.
    makeBundle(installFolder, "1.0.0", root / "old-started");
    auto archive = signedRelease("2.0", root / "new-started");
    service->releaseFiles().publish("2.0/VelmoraDrive.tar.gz", readFile(archive));
    service->setRelease(releaseRecord("2.0", service->releaseURL("2.0/VelmoraDrive.tar.gz")));
    Emulator::Fault held;
    // The archive request stays open until the test releases it by this name. That holds the
    // application in the middle of the install for the checks below.
    held.hold = "archive";
    service->addFault("releases/2.0/VelmoraDrive.tar.gz", held);
    // A separate process takes the application's place, because the installer waits for a process
    // to end and the test program cannot end itself.
    pid_t application = startStandIn();
    services->setInstallerWaitsFor(application);
    std::unique_ptr<QWidget> page(services->makeSettingsPage(nullptr));
    auto* button = page->findChild<QPushButton*>(QStringLiteral("checkForUpdatesButton"));
    ASSERT_TRUE(button);

    // Both prompts are opened before either is answered. An open prompt alone does not make the
    // application busy; accepting one does.
    launchCheck();
    menuCheck();
    ASSERT_TRUE(waitForAlerts(2));
    EXPECT_FALSE(isBusy());
    alerts->answer(0);
    ASSERT_TRUE(waitFor([&] { return service->heldRequests("archive") == 1; }));
    EXPECT_TRUE(isBusy());
    // The menu item and the button on the settings page both follow the busy state, through the
    // event loop.
    EXPECT_TRUE(waitFor([&] { return !menuItem()->isEnabled() && !button->isEnabled(); }));

    services->requestUninstall(app->controller());
    // Accepts the prompt still open. The install under way wins, and this one is logged as put
    // off.
    alerts->answer(0);
    ASSERT_TRUE(waitFor([&] { return logged("update: 他の処理の実行中のため更新を見送り（ver 2.0）"); }));
    settle();
    EXPECT_EQ(alerts->alerts.size(), 2u);  // neither the uninstall's confirmation nor another install
    EXPECT_EQ(archiveRequests(), 1u);
    EXPECT_TRUE(isBusy());
    EXPECT_FALSE(quit());

    service->release("archive");
    // The application quits once the archive is verified and handed to the installer, before the
    // new copy is in place.
    ASSERT_TRUE(waitFor([&] { return quit(); }));
    EXPECT_FALSE(isBusy());
    EXPECT_TRUE(waitFor([&] { return menuItem()->isEnabled() && button->isEnabled(); }));
    EXPECT_TRUE(logged("update: 署名と版を確認。差し替えて再起動します"));
    EXPECT_EQ(alerts->alerts.size(), 2u);

    // Ending the process the installer waits for is what lets it go on to replace the bundle.
    endStandIn(application);
    // The new copy starts after the replacement, so its file also tells that the bundle can now be
    // examined.
    ASSERT_TRUE(waitForFile(root / "new-started"));
    EXPECT_EQ(DriveUpdater::bundleShortVersion(location), "2.0");
    EXPECT_NO_THROW(DriveUpdater::verify(location, "2.0"));
    EXPECT_FALSE(fs::exists(root / "old-started"));
}

TEST_F(UpdateCheckTest, AnInstallLocationWithDotComponentsIsRefusedBeforeAnythingIsDownloaded) {
    // Names the existing folder by way of its parent. Joining paths does not normalize them, so
    // the two dots are still there when the setting is read.
    Platform::Defaults::standard()->set(AppLocationCheck::installLocationKey, (installFolder / ".." / "opt").string());
    service->setRelease(releaseRecord("2.0", service->releaseURL("2.0/VelmoraDrive.tar.gz")));
    menuCheck();
    ASSERT_TRUE(waitForAlerts(1));
    alerts->answer(0);
    ASSERT_TRUE(waitFor([&] { return alerts->alerts.size() == 2; }));
    // The expected text holds the path exactly as set, dots included.
    EXPECT_TRUE(alerts->alerts[1].informativeText.starts_with(
        DriveUpdater::UpdateError::install((installFolder / ".." / "opt" / "VelmoraDrive.app").string()).localizedDescription()))
        << alerts->alerts[1].informativeText;
    EXPECT_EQ(archiveRequests(), 0u);
    // The release named no minimum version, so closing the failure leaves the application running
    // and no longer busy.
    alerts->answer(1);
    settle();
    EXPECT_FALSE(isBusy());
    EXPECT_FALSE(quit());
}

}  // namespace
}  // namespace UpdateTest
