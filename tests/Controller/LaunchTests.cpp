// The launch and the quit: the location check, the disk-space threshold, the launch sequence's
// outcomes against the emulator, the delegate's quit decision, and what a click on a banner does.
#include "ControllerFixture.h"
#include "HoldingManager.h"
#include "Platform/Defaults.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveSettings.h"
#include "VelmoraDrive/AppDelegate.h"

namespace ControllerTest {
namespace {

using AppLocationCheck::Result;

// Each row is judged as a path, not as text, and no file needs to exist. The third argument is the
// install location, so the machine's own folders play no part.
TEST(AppLocationCheckTest, ALaunchIsAcceptedOnlyInsideTheInstallLocation) {
    struct Case {
        std::string path;
        // When set, this waives the location rule: the first and second Downloads rows have the
        // same path, and only the one with true is ok.
        bool allow;
        Result result;
    };
    // The row that starts with "~" names the install location only while HOME is /home/u, so this
    // must come before the first evaluate().
    setenv("HOME", "/home/u", 1);
    const fs::path location = "/home/u/.local/opt";
    // The near misses matter most. "optional" begins with the letters of "opt" but is another
    // folder; "opt/../VelmoraDrive.app" resolves to /home/u/.local/VelmoraDrive.app, which is
    // outside; and the location itself does not count as inside itself. A translocated path is
    // also outside, yet it gets its own result because the alert text differs.
    const std::vector<Case> cases{
        {"/home/u/.local/opt/VelmoraDrive.app", false, Result::ok},
        {"/home/u/.local/opt/Tools/VelmoraDrive.app", false, Result::ok},
        {"~/.local/opt/VelmoraDrive.app", false, Result::ok},
        {"/home/u/.local/opt/./VelmoraDrive.app/", false, Result::ok},
        {"/home/u/.local/optional/VelmoraDrive.app", false, Result::outsideApplications},
        {"/home/u/.local/opt/../VelmoraDrive.app", false, Result::outsideApplications},
        {"/home/u/.local/opt", false, Result::outsideApplications},
        {"/home/u/Downloads/VelmoraDrive.app", false, Result::outsideApplications},
        {"/tmp/AppTranslocation/X/VelmoraDrive.app", false, Result::translocated},
        {"/home/u/Downloads/VelmoraDrive.app", true, Result::ok},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppLocationCheck::evaluate(c.path, c.allow, location), c.result) << c.path << " " << c.allow;
    }
}

TEST(AppLocationCheckTest, TheAlertTextNamesTheReasonTheMoveAnyDuplicateAndThePathAsGiven) {
    // An accepted launch has no text at all, even when the duplicate flag is true.
    EXPECT_EQ(AppLocationCheck::message(Result::ok, "/x", true), "");
    // The path keeps its "..", so the person sees what was really launched. With the duplicate
    // flag false, the paragraph about an existing copy is left out.
    EXPECT_EQ(AppLocationCheck::message(Result::outsideApplications, "/home/u/../u/VelmoraDrive.app", false),
              "Velmora Drive はインストール先のフォルダ以外の場所からは起動できません。\n\n"
              "ファイルマネージャで VelmoraDrive をインストール先のフォルダへ移動してから、もう一度起動してください。\n\n"
              "現在の場所: /home/u/../u/VelmoraDrive.app");
    // The duplicate flag adds its paragraph between the instruction to move the app and the path,
    // whichever reason comes first.
    EXPECT_EQ(AppLocationCheck::message(Result::translocated, "/t", true),
              "ダウンロードした場所から直接起動されています。この状態ではファイルマネージャとの連携が動作しません。\n\n"
              "ファイルマネージャで VelmoraDrive をインストール先のフォルダへ移動してから、もう一度起動してください。\n\n"
              "インストール先のフォルダには既に VelmoraDrive があります。新しいものに置き換える場合は、古いほうを上書きしてください"
              "（2 つ同時に置くと正しく動作しません）。\n\n"
              "現在の場所: /t");
}

TEST(DiskSpaceTest, TheThresholdIsTheSettingInMebibytesOrFiveGibibytesAndNoneWhenItDoesNotFit) {
    // Zero and negative settings both mean the default: 5 * 1024 * 1024 * 1024 = 5368709120 bytes.
    EXPECT_EQ(DriveController::diskSpaceThreshold(0), 5368709120);
    EXPECT_EQ(DriveController::diskSpaceThreshold(-5), 5368709120);
    // One mebibyte is a shift by 20 bits: 100 << 20 = 104857600.
    EXPECT_EQ(DriveController::diskSpaceThreshold(100), 104857600);
    // This is the largest setting that still fits: (2^43 - 1) * 2^20 = 2^63 - 2^20, just below the
    // limit of a signed 64-bit integer. One more would give 2^63, which has no value there, so the
    // answer is nullopt and not a wrapped number.
    EXPECT_EQ(DriveController::diskSpaceThreshold((std::int64_t{1} << 43) - 1), ((std::int64_t{1} << 43) - 1) << 20);
    EXPECT_EQ(DriveController::diskSpaceThreshold(std::int64_t{1} << 43), std::nullopt);
}

// Tests first put the stored state in place with signIn(), registerDomain() and autoLogin(), then
// build the controller, which finds that state when it starts. launch() does the building and the
// run in one step; tests that act in the middle of a launch call makeController() and spawn the
// sequence themselves.
class LaunchTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        ownDefaults = Platform::Defaults::suite("VelmoraDriveOwn");
        ASSERT_TRUE(ownDefaults);
        // By the rule tested above, 1 stands for 1 << 20 = 1048576 bytes, where zero would ask for
        // five gibibytes.
        ownDefaults->set("DiskSpaceThresholdMB", 1);
        holding = std::make_shared<HoldingManager>(host);
        // The hook captures this and reads the members when it runs, not now. A test that replaces
        // application between two controllers therefore hands the new one to the second
        // controller.
        adjustParts = [this](DriveController::Parts& parts) {
            parts.ownDefaults = ownDefaults;
            parts.fileProviderManager = holding;
            parts.mainWindow = window;
            parts.application = application.get();
        };
    }
    void TearDown() override {
        // The delegate was given raw pointers and shares the controller, so it goes before the
        // base fixture takes down what they rest on.
        delegate.reset();
        ControllerFixture::TearDown();
    }
    // This goes to the shared suite, not to ownDefaults. Call it before the launch, which decides
    // by it what becomes of the stored session.
    void autoLogin(bool on) { DriveSettings::sharedSuite()->set(DriveSettings::Key::autoLogin, on); }
    // Runs the sequence to its end before returning. Whatever its outcome, the busy state must be
    // over by then, or the window would stay blocked.
    void launch() {
        makeController();
        run(controller->performLaunchSequence());
        EXPECT_FALSE(controller->isBusy.get());
    }
    // Returns the titles in the order they were posted, counted from the start of the test or from
    // the last time the list was cleared.
    std::vector<std::string> banners() {
        std::vector<std::string> titles;
        for (auto& r : notificationCenter->posted) titles.push_back(r.title);
        return titles;
    }

    std::shared_ptr<Platform::Defaults> ownDefaults;
    std::shared_ptr<HoldingManager> holding;
    std::shared_ptr<Platform::ScriptedMainWindow> window = std::make_shared<Platform::ScriptedMainWindow>();
    // The controller and the delegate hold this by raw pointer, so both must be gone before it is
    // replaced.
    std::unique_ptr<Platform::ScriptedApplication> application = std::make_unique<Platform::ScriptedApplication>();
    // Declared last, so it is destroyed before the application and the window it points to.
    std::unique_ptr<AppDelegate> delegate;
};

// With nobody signed in there is nothing to poll for: the sequence leaves the poll loop off and
// starts the health task instead.
TEST_F(LaunchTest, WithoutASessionTheHealthLoopRuns) {
    launch();
    EXPECT_FALSE(controller->session.get());
    EXPECT_TRUE(controller->healthTask);
    EXPECT_FALSE(controller->isPolling.get());
}

// autoLogin is not set here, so this also shows that an unset value counts as off.
TEST_F(LaunchTest, WithAutoLoginOffTheStoredSessionIsSignedOutAndItsRegisteredDomainRemoved) {
    signIn();
    registerDomain();
    launch();
    EXPECT_TRUE(logged("自動ログインが無効のため、前回のセッションを破棄しました"));
    EXPECT_FALSE(controller->session.get());
    EXPECT_FALSE(controller->isDomainRegistered.get());
    // The stored copy has to go as well as the one in memory, since a controller made later would
    // take the session up again from there.
    EXPECT_FALSE(DriveSharedState::loadSession());
    // The launch looks at domains more than once, but the domain is removed a single time.
    EXPECT_EQ(holding->removals.size(), 1u);
}

// The launch starts without a session and is then stopped at a listing while a login completes. A
// session and a domain found after the wait belong to the new sign-in, so the clean-up meant for a
// former session must leave them alone.
TEST_F(LaunchTest, ASignInMadeWhileTheLaunchWaitsIsNeitherSignedOutNorItsDomainRemoved) {
    DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device}, DriveSharedState::deviceKeychainAccount,
                                           DriveSharedState::legacyDeviceFile());
    holding->holdListing = 2;  // the stale domains' listing, after the old domain's
    makeController();
    bool launched = false;
    // Spawned rather than run, because run() would wait for the end of a sequence that is being
    // held. The task writes to a local by reference, so the test waits for launched before it
    // returns.
    spawn(*loop, [&]() -> Task<> {
        co_await controller->performLaunchSequence();
        launched = true;
    });
    // heldListing is empty until the held listing is asked for, so a value here means that the
    // launch has stopped at exactly that point.
    ASSERT_TRUE(runUntil([&] { return bool(holding->heldListing); }));
    // The person signs in through the form meanwhile; "autoLogin" stays off.
    run(controller->login("acme", "taro", "p@ss-word"));
    // The session is set while the login is still completing, so the session alone would not show
    // that the login is over.
    ASSERT_TRUE(runUntil([&] { return controller->session.get() && !controller->isCompletingLogin; }));
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    // Calling the kept answer lets the launch go on, now with a session and a domain that were not
    // there when it began.
    holding->heldListing();
    ASSERT_TRUE(runUntil([&] { return launched; }));

    EXPECT_FALSE(logged("自動ログインが無効のため、前回のセッションを破棄しました"));
    EXPECT_TRUE(holding->removals.empty());
    EXPECT_TRUE(controller->session.get());
    EXPECT_TRUE(DriveSharedState::loadSession());
    EXPECT_TRUE(controller->isDomainRegistered.get());
    // A sign-out that failed halfway could still have reached the service, so the absence of any
    // logout request is checked too.
    EXPECT_TRUE(service->requests("drive/auth/logout").empty());
    EXPECT_FALSE(controller->isBusy.get());
}

TEST_F(LaunchTest, ARenewedSessionSignsBackInAndActivatesTheDrive) {
    signIn();
    autoLogin(true);
    launch();
    ASSERT_TRUE(controller->session.get());
    // A token different from the one signIn() stored proves that the session was renewed and not
    // just loaded again. The next check makes sure the new token was also saved, as the old one
    // may no longer serve at the next launch.
    EXPECT_NE(controller->session.get()->accessToken, tokens.accessToken);
    EXPECT_EQ(controller->session.get()->accessToken, DriveSharedState::loadSession()->accessToken);
    EXPECT_TRUE(logged("自動ログイン: taro"));
    EXPECT_TRUE(controller->isPolling.get());
    EXPECT_TRUE(controller->isOnline.get());
    // The test registers no domain itself, so the launch adds it. That may finish after the
    // sequence has returned, hence the wait.
    EXPECT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
}

// Renewal works in both rounds and only the health check fails. Being offline must not cost the
// session, and the poll loop has to run, since its cycles are what bring the drive back online.
TEST_F(LaunchTest, AnUnreachableOrUnhealthyServiceLeavesTheDriveActivatedOffline) {
    Emulator::Fault dropped;
    dropped.dropConnection = true;
    for (const Emulator::Fault& fault : {answer(500), dropped}) {
        signIn();
        autoLogin(true);
        SCOPED_TRACE(fault.dropConnection ? "dropped" : "500");
        // A dropped connection is tried once more by the transport.
        for (int i = 0; i < 3; ++i) service->addFault("healthcheck", fault);
        launch();
        EXPECT_FALSE(controller->isOnline.get());
        EXPECT_TRUE(controller->session.get());
        EXPECT_TRUE(controller->isPolling.get());
        // One banner in all, even when the transport tried twice.
        EXPECT_EQ(banners(), std::vector<std::string>{"サーバーに接続できません。"});
        EXPECT_TRUE(logged("サーバーに接続できません: "));
        // Each round must end as it began: the loop is stopped before its controller goes, and
        // banners and unused faults are dropped so that the second round does not count those of
        // the first.
        controller->stopPolling();
        controller.reset();
        notificationCenter->posted.clear();
        service->clearFaults();
    }
}

// Signed in, nothing has been heard from the service yet: the drive is not shown as syncing while
// the launch waits for the health check, however long it waits.
TEST_F(LaunchTest, UntilTheServiceAnswersTheLaunchTheSignedInControllerIsOffline) {
    signIn();
    autoLogin(true);
    service->addFault("healthcheck", heldAt("check"));
    makeController();
    // The constructor alone restores the stored session, so being signed in says nothing about
    // being online.
    EXPECT_TRUE(controller->session.get());
    EXPECT_FALSE(controller->isOnline.get());
    bool launched = false;
    spawn(*loop, [&]() -> Task<> {
        co_await controller->performLaunchSequence();
        launched = true;
    });
    // The request has reached the service and is held there. waitUntil is used here since the
    // test's clock should stand still until the test moves it.
    ASSERT_TRUE(waitUntil([&] { return service->heldRequests("check") == 1; }));
    clock->advance(59s);
    // The condition is never true, so this simply gives the loop 10 ms to run whatever the advance
    // made due.
    loop->runUntil([] { return false; }, 10ms);
    EXPECT_FALSE(controller->isOnline.get());
    service->release("check");
    ASSERT_TRUE(waitUntil([&] { return launched; }));
    EXPECT_TRUE(controller->isOnline.get());
    EXPECT_TRUE(logged("自動ログイン: taro"));
    controller->stopPolling();
}

// A 401 with this code means that the refresh token is spent. No retry can help, so the session is
// dropped and the window is turned to the login section.
TEST_F(LaunchTest, ARefusedRenewalEndsTheSession) {
    signIn();
    autoLogin(true);
    service->addFault("drive/auth/refresh", answer(401, errorBody("INVALID_REFRESH_TOKEN")));
    launch();
    EXPECT_TRUE(logged("自動ログインに失敗（トークン失効）"));
    EXPECT_FALSE(controller->session.get());
    EXPECT_TRUE(controller->authExpired.get());
    EXPECT_EQ(controller->selectedSection.get(), DriveController::Section::login);
}

// The same request refused with 403 and a device code concerns the device, not the person's
// session. The session is kept, and polling goes on because a later cycle is how the controller
// learns that the restriction was lifted.
TEST_F(LaunchTest, ARenewalRefusedForTheDeviceKeepsTheSessionAndPausesSyncing) {
    signIn();
    autoLogin(true);
    service->addFault("drive/auth/refresh", answer(403, errorBody("DEVICE_APPROVAL_PENDING")));
    launch();
    EXPECT_TRUE(logged("自動ログイン: デバイス制限で拒否（pending）。同期を一時停止して続行"));
    EXPECT_TRUE(controller->session.get());
    EXPECT_EQ(controller->deviceRestriction.get(), DriveDeviceStatus::pending);
    EXPECT_EQ(banners().size(), 1u);
    EXPECT_TRUE(controller->isPolling.get());
}

// Each case runs a full launch and a quit. The reply is seen from outside: after terminateLater
// the application is still waiting, after terminateNow it is not.
TEST_F(LaunchTest, TheQuitDecisionDependsOnTheLaunchTheUninstallTheSessionAndTheDomain) {
    struct Case {
        std::string name;
        bool rejected, uninstalling, signedIn, registered;
        Platform::TerminateReply reply;
        bool markerRemoved;
    };
    using Platform::TerminateReply;
    // The first two rows are signed in and registered just like the last, so they show that a
    // rejected launch and an uninstall are looked at first. The other rows each lack one of the
    // two conditions for disconnecting. The marker stays in the first two cases and is removed in
    // the rest.
    const std::vector<Case> cases{
        {"a rejected launch", true, false, true, true, TerminateReply::terminateNow, false},
        {"an uninstall", false, true, true, true, TerminateReply::terminateNow, false},
        {"signed out", false, false, false, true, TerminateReply::terminateNow, true},
        {"no registered domain", false, false, true, false, TerminateReply::terminateNow, true},
        {"signed in and registered", false, false, true, true, TerminateReply::terminateLater, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn) signIn();
        if (c.registered) registerDomain();
        // A signed-in case needs automatic login on, or the launch would discard the session
        // before the quit is asked for.
        autoLogin(c.signedIn);
        holding->holdDisconnect = true;  // the disconnection never answers
        makeController();
        // The controller learns the domain's state from the host after it is built, so the case
        // starts only once the two agree.
        ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get() == c.registered; }));
        // A marker of an earlier run: a rejected launch neither reads nor writes it.
        DriveCrashReporter::writeRunMarker(clock->now() - 1h);
        const std::string before = readFile(DriveCrashReporter::runMarkerURL());
        auto alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
        AppDelegate::Parts parts;
        parts.controller = controller;
        parts.application = application.get();
        parts.mainWindow = window.get();
        parts.alerts = alerts.get();
        // The injected check makes the result independent of where the test binary lies. It refers
        // to c, which is still alive when the delegate is reset at the end of the round.
        parts.locationCheck = [&] {
            return AppLocationCheck::Current{c.rejected ? Result::outsideApplications : Result::ok, "/x/VelmoraDrive.app", false};
        };
        delegate = std::make_unique<AppDelegate>(parts);
        application->setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        if (c.rejected) {
            ASSERT_EQ(alerts->alerts.size(), 1u);
            EXPECT_EQ(alerts->alerts[0].messageText, "インストール先のフォルダから起動してください");
            EXPECT_EQ(readFile(DriveCrashReporter::runMarkerURL()), before);
            // Here the test never calls terminate(): answering the alert is what makes the
            // application quit.
            EXPECT_TRUE(alerts->answer(0));  // "終了"
        } else {
            ASSERT_TRUE(runUntil([&] { return delegate->isLaunchFinished(); }));
            // The launch signed back in and added the domain again; the case may want it unregistered.
            if (c.signedIn) {
                ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
            }
            // Set only after the launch has finished, so that the sequence runs as usual and the
            // quit alone sees these values.
            controller->isUninstalling = c.uninstalling;
            controller->isDomainRegistered = c.registered;
            application->terminate();
        }
        const TimePoint asked = clock->now();
        // Only the last row waits. Its disconnection is held for ever, so just the time limit can
        // end the wait, and the log line below shows that it did.
        EXPECT_EQ(application->isAwaitingTerminateReply(), c.reply == TerminateReply::terminateLater);
        // Within 5 s of the test's clock; the wall clock only bounds how long the other threads may take.
        ASSERT_TRUE(runUntil([&] { return application->hasTerminated(); }, 1min));
        EXPECT_LE(clock->now() - asked, 5s);
        EXPECT_EQ(fs::exists(DriveCrashReporter::runMarkerURL()), !c.markerRemoved);
        if (c.reply == TerminateReply::terminateLater) {
            EXPECT_TRUE(logged("切断に失敗またはタイムアウト: そのまま終了します"));
        }

        // The application points to the delegate, and the delegate and controller point to the
        // application, so the link is cut first and the application is replaced last. A new one is
        // needed because the old one has already terminated.
        application->setDelegate(nullptr);
        controller->stopPolling();
        delegate.reset();
        controller.reset();
        application = std::make_unique<Platform::ScriptedApplication>();
        holding->removalAnswer.reset();
        // The host and the shared state outlast a round. A domain left by the signed-out case
        // would make the next case, which expects none, fail at its first wait.
        for (const auto& d : {domain()}) host->removeDomain(d, [](std::exception_ptr) {});
        DriveSharedState::signOutCleanup();
    }
}

// A known category leads to its own section; an unknown one and a missing one both fall back to
// the notifications.
TEST_F(LaunchTest, AClickOnABannerOpensTheWindowOnItsSection) {
    makeController();
    struct Case {
        std::optional<std::string> category;
        DriveController::Section section;
    };
    for (const auto& c : std::vector<Case>{{"auth-expired", DriveController::Section::login},
                                           {"other", DriveController::Section::notifications},
                                           {std::nullopt, DriveController::Section::notifications}}) {
        // No case expects settings, and the window starts hidden, so each round proves that the
        // click changed both.
        controller->selectedSection = DriveController::Section::settings;
        window->visible = false;
        Platform::NotificationResponse response;
        response.categoryIdentifier = c.category;
        run(controller->handleNotificationResponse(response));
        EXPECT_EQ(controller->selectedSection.get(), c.section);
        EXPECT_TRUE(window->visible);
    }
    // One activation for each of the three clicks: showing the window does not by itself bring the
    // application to the front.
    EXPECT_EQ(application->activations, 3);
}

TEST_F(LaunchTest, AlertsTurnedOffReadAsDeniedAndOnlyAChangeIsLogged) {
    using Status = Platform::NotificationAuthorizationStatus;
    using Alert = Platform::NotificationAlertSetting;
    makeController();
    // Permission without alerts is of no use for banners, so the pair authorized and disabled is
    // shown as denied. The log keeps both raw numbers beside the verdict.
    controller->refreshNotificationAuthorization({Status::authorized, Alert::disabled});
    EXPECT_EQ(controller->notificationAuthorization.get(), Status::denied);
    EXPECT_TRUE(logged("通知許可状態: 2 alert=1 → 未許可"));
    const std::size_t lines = journal.entries().size();
    // The raw pair is different now but still comes out as denied. The comparison is made on the
    // result, so no line is added.
    controller->refreshNotificationAuthorization({Status::denied, Alert::enabled});
    EXPECT_EQ(journal.entries().size(), lines);
    controller->refreshNotificationAuthorization({Status::authorized, Alert::enabled});
    EXPECT_EQ(controller->notificationAuthorization.get(), Status::authorized);
    EXPECT_TRUE(logged("通知許可状態: 2 alert=2 → 許可"));
}

}  // namespace
}  // namespace ControllerTest
