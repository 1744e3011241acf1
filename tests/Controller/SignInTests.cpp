// Signing in by password, two-factor code, device application and single sign-on; completing a
// sign-in and switching accounts; the user's sign-out. Against the emulator's sign-in side, the
// in-process host and the in-memory keychain, on the manual clock.
#include "Platform/Unicode.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/Controller/ControllerFixture.h"

#include <thread>

namespace ControllerTest {
namespace {

namespace Steps = DriveControllerTypes;

// Most tests follow one pattern: prepare accounts and the device, make the controller, call it,
// then compare its observable values with the requests the emulator saw and with what was stored.
class SignInTest : public ControllerFixture {
protected:
    // Stands for a device token assigned by an earlier application. A sign-in sends the credential
    // stored at that time, so call this before the login that should carry it.
    void storeDevice(const std::string& token) {
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{token},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }
    std::optional<std::string> storedDevice() {
        auto credential = DriveSharedState::loadDeviceCredential();
        return credential ? std::optional<std::string>(credential->deviceToken) : std::nullopt;
    }
    // Returns when login() does. A successful sign-in goes on with its completion after that, so
    // follow with waitUntilSignedIn before checking the session.
    void login(const std::string& company, const std::string& loginId, const std::string& password) {
        run(controller->login(company, loginId, password));
    }
    // The completion a success started has ended.
    void waitUntilSignedIn() {
        // A session alone is not enough, as the completion may still have steps to run. A failed
        // assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(runUntil([&] { return controller->session.get() && !controller->isCompletingLogin; }));
    }
    template <typename Step>
    const Step* step() {
        // Null when another step is showing. The pointer leads into the current value of authStep,
        // so copy what you need before a call that changes the step.
        return std::get_if<Step>(&controller->authStep.get());
    }
    Platform::Defaults& settings() { return DriveSettings::defaults(); }
    // Runs the loop for a while of the manual clock (work in flight at its end is not waited for).
    void runFor(Duration duration) { (void)runUntil([] { return false; }, duration); }
    // Waits on the wall clock, only for the emulator's threads, until a request waits at the gate.
    void waitForHeld(const std::string& gate) {
        // At most 4000 waits of 5 ms, about 20 seconds. The loop does not run meanwhile, so the
        // controller must have sent its request before this is called.
        for (int i = 0; i < 4000 && service->heldRequests(gate) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(service->heldRequests(gate), 1u);
    }
    // Asks the host itself and not the controller's isDomainRegistered, so a test can tell a real
    // removal from a changed flag.
    bool domainRegistered(const Account& account) {
        std::promise<std::vector<FP::Domain>> listed;
        // The reference to the local promise holds because get() below blocks until the host has
        // answered. The error is not looked at; the list is taken as it comes.
        host->getDomains([&](std::vector<FP::Domain> domains, std::exception_ptr) { listed.set_value(domains); });
        auto domains = listed.get_future().get();
        return std::any_of(domains.begin(), domains.end(), [&](const FP::Domain& d) {
            return d.identifier == DriveController::makeDomain(account).identifier;
        });
    }
};

TEST_F(SignInTest, InputThatCannotBeSentAndTheServicesRefusalsShowTheirTexts) {
    // Each special account gets a company of its own, so the company typed in a case picks the
    // service's answer.
    auto twoFactorSetUp = account(20);
    twoFactorSetUp.company = "setup";
    twoFactorSetUp.twoFactorSetupRequired = true;
    addAccount(twoFactorSetUp);
    auto firstTime = account(21);
    firstTime.company = "fresh";
    firstTime.firstTimeLogin = true;
    addAccount(firstTime);
    makeController();

    const std::string invalid = "入力内容に使用できない文字が含まれています。";
    struct Case {
        std::string company, loginId, password, text;
        // Whether the input should reach the service. Refusals made on this side must cost no
        // request.
        bool sent;
    };
    // The first six rows break a rule for the input and are stopped before sending: a hyphen at
    // either end, 64 characters where a host label may have 63, a space in the login ID or the
    // password, a character outside ASCII. The last four are well formed and get the service's
    // refusal.
    const std::vector<Case> cases{
        {"-acme", "taro", "p@ss-word", invalid, false},
        {"acme-", "taro", "p@ss-word", invalid, false},
        {std::string(64, 'a'), "taro", "p@ss-word", invalid, false},
        {"acme", "ta ro", "p@ss-word", invalid, false},
        {"acme", "taro", "p@ss word", invalid, false},
        {"acme", "taro", "p@ss\xEF\xBC\xA1", invalid, false},  // a full-width Ａ
        {"nowhere", "taro", "p@ss-word", "会社ドメインまたはログインIDが見つかりません。入力内容をご確認ください。", true},
        {"setup", "taro", "p@ss-word",
         "法人設定により、二要素認証の設定が必須となりました。Web版でログインし、二要素認証の設定を行ってください。", true},
        {"fresh", "taro", "p@ss-word",
         "このアカウントはまだ初期登録が完了していません。Web版で初期登録を済ませた後、再度ログインしてください。", true},
        {"acme", "taro", "wrong-password", "ログインに失敗しました", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.company + " / " + c.loginId + " / " + c.password);
        // Cleared for each case, so the count below is 0 or 1 and not a running sum.
        service->clearRequests();
        login(c.company, c.loginId, c.password);
        EXPECT_EQ(controller->errorMessage.get(), c.text);
        EXPECT_EQ(service->requests("drive/auth/login").size(), c.sent ? 1u : 0u);
        EXPECT_FALSE(controller->isBusy.get());
        EXPECT_FALSE(controller->session.get());
    }
}

TEST_F(SignInTest, AFirstPasswordSignInStoresTheSessionAndActivatesTheDrive) {
    // With the approved device stored, the password alone is enough; without it the service would
    // ask for a device application.
    storeDevice(device);
    settings().set(DriveSettings::Key::keepLoginInfo, true);
    makeController();
    // The health loop runs while signed out; the check further down shows that the sign-in ends
    // it.
    ASSERT_TRUE(controller->healthTask);

    // Spawned and not run to its end, so the test can step in while the completion is under way.
    spawn(*loop, controller->login("acme", "taro", "p@ss-word"));
    ASSERT_TRUE(runUntil([&] { return controller->isCompletingLogin; }));
    EXPECT_TRUE(controller->isBusy.get()) << "busy until the completion ends";
    // A second success while the completion runs starts nothing.
    DriveLoginResponse other;
    // A different user on purpose: if this second result were taken, the checks for taro and 7
    // below would fail.
    other.userId = 8;
    other.loginId = "hanako";
    other.userAccessToken = "a";
    other.refreshToken = "r";
    // Given straight to the handler, as a late answer would be. It must be dropped and leave the
    // running completion alone.
    controller->handleLoginOutcome(DriveLoginOutcome{DriveLoginOutcome::Success{other}}, "acme", "hanako");
    EXPECT_TRUE(logged("ログイン: 完了処理中のため、重ねて届いたログイン結果を破棄"));
    waitUntilSignedIn();

    EXPECT_FALSE(controller->isBusy.get());
    EXPECT_EQ(controller->session.get()->loginId, "taro");
    EXPECT_EQ(controller->session.get()->userId, 7);
    // The account is kept in three ways: as the current one, in its folder's account.json and as
    // the active one. Later sign-ins compare against it to notice a switch.
    EXPECT_EQ(DriveSharedState::currentAccount(), driveAccount);
    EXPECT_TRUE(fs::exists(DriveSharedState::accountDirectory(driveAccount) / "account.json"));
    EXPECT_EQ(DriveSharedState::loadActiveAccount(), driveAccount);
    auto stored = DriveKeychain::read("production/" + DriveSharedState::accountKey(driveAccount) + "/session");
    EXPECT_TRUE(stored) << "the session lies under the account's key";
    EXPECT_EQ(DriveSharedState::loadSession()->accessToken, controller->session.get()->accessToken);
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::loginType), "basic");
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::company), "acme");
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::loginId), "taro");
    EXPECT_FALSE(controller->healthTask) << "the health loop ends at sign-in";
    EXPECT_FALSE(controller->authExpired.get());
    EXPECT_TRUE(logged("ログイン成功: taro"));
    // The drive is registered after the sign-in has completed, so this needs a wait of its own.
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    EXPECT_TRUE(controller->isPolling.get());
    EXPECT_EQ(service->requests("drive/auth/login").front().header("X-Device-Token"), device);
}

TEST_F(SignInTest, ASessionTheKeychainDoesNotTakeEndsTheSignInWithoutActivatingTheDrive) {
    // A locked keyring whose unlock prompt was cancelled takes nothing.
    storeDevice(device);
    makeController();
    // A save may add a new item or update an old one, so both operations have to fail.
    keychain->setFailure(Platform::Keychain::MemoryBackend::Operation::add, Platform::Keychain::userCanceled);
    keychain->setFailure(Platform::Keychain::MemoryBackend::Operation::update, Platform::Keychain::userCanceled);
    login("acme", "taro", "p@ss-word");
    // The failure comes in the completion, after login() has returned, so wait for the text and
    // for the end of the busy state.
    ASSERT_TRUE(runUntil([&] { return controller->errorMessage.get().has_value() && !controller->isBusy.get(); }));

    EXPECT_EQ(controller->errorMessage.get(), std::string(DriveController::sessionNotStoredText));
    EXPECT_FALSE(controller->session.get());
    EXPECT_FALSE(controller->isCompletingLogin);
    EXPECT_FALSE(controller->isPolling.get());
    EXPECT_TRUE(logged("ログイン: セッションをキーリングに保存できないため中止: taro"));
    EXPECT_FALSE(logged("ログイン成功: taro"));
    // Gives a registration that was wrongly started half a minute of the manual clock to show
    // itself.
    runFor(std::chrono::seconds(30));
    EXPECT_FALSE(domainRegistered(driveAccount)) << "no drive is mounted for a sign-in that did not happen";

    // Once the keychain takes it, the same sign-in works.
    keychain->setFailure(Platform::Keychain::MemoryBackend::Operation::add, std::nullopt);
    keychain->setFailure(Platform::Keychain::MemoryBackend::Operation::update, std::nullopt);
    // No new controller is made: the failed attempt must have left this one ready for another
    // sign-in.
    login("acme", "taro", "p@ss-word");
    waitUntilSignedIn();
    EXPECT_TRUE(DriveSharedState::loadSession());
}

TEST_F(SignInTest, TwoFactorKeepsItsStepOnAWrongCodeAndSignsInWithTheFirstRequestsAccount) {
    auto spec = account(9);
    spec.loginId = "jiro";
    spec.totpCode = "246810";
    spec.recoveryCodes = {"abcd-efgh-ijkl-mnop-qr"};
    // Keeps the device check out of the way, so that the two-factor step is the only thing between
    // the password and the session.
    spec.requiresDeviceApproval = false;
    service->addAccount(spec);
    makeController();
    // Runs the same path with each kind of code. Every round begins with a password login and must
    // end signed out for the next one to start.
    for (bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "recovery code" : "authenticator code");
        login("acme", "jiro", "p@ss-word");
        ASSERT_TRUE(step<Steps::TwoFactorStep>());

        run(controller->submitTwoFactor("111111", recovery));
        EXPECT_TRUE(step<Steps::TwoFactorStep>()) << "a wrong code keeps the step";
        EXPECT_EQ(controller->errorMessage.get(), "ログインに失敗しました");

        // No new password request comes between the wrong code and the right one, so the step's
        // token must survive the refusal.
        run(controller->submitTwoFactor(recovery ? "abcd-efgh-ijkl-mnop-qr" : "246810", recovery));
        waitUntilSignedIn();
        // submitTwoFactor is given neither company nor login ID; both must have been kept from the
        // password request.
        EXPECT_EQ(controller->session.get()->domain, "acme");
        EXPECT_EQ(controller->session.get()->loginId, "jiro");
        EXPECT_TRUE(std::holds_alternative<Steps::NoStep>(controller->authStep.get()));
        EXPECT_FALSE(controller->errorMessage.get()) << "the new request clears the old text";
        run(controller->performLogout(false, false));
    }
}

TEST_F(SignInTest, AnUnregisteredDeviceAppliesAndTheNewTokenGoesWithTheNextSignIn) {
    makeController();
    // No device is stored, so a correct password ends in the application step and not in a
    // session.
    login("acme", "taro", "p@ss-word");
    auto* application = step<Steps::DeviceApplicationStep>();
    ASSERT_TRUE(application);
    // False for a first application; the rejection test below reaches the same step with true.
    EXPECT_FALSE(application->reapply);
    EXPECT_TRUE(logged("ログイン: 非承認端末（not_registered）"));

    // A message the service cannot take keeps the step with the service's text.
    run(controller->submitDeviceApplication("承認お願いします \xF0\x9F\x99\x8F"));
    EXPECT_TRUE(step<Steps::DeviceApplicationStep>());
    EXPECT_EQ(controller->errorMessage.get(),
              "申請に失敗しました。メッセージに絵文字など使用できない文字が含まれていないかご確認ください。");

    // The fixture's approved device is not this one; the refused application token was not spent.
    run(controller->submitDeviceApplication("承認お願いします"));
    // The same step accepts a second message, so the refusal above must not have used it up. Once
    // the application is sent, the step ends.
    EXPECT_TRUE(std::holds_alternative<Steps::NoStep>(controller->authStep.get()));
    // The token the service assigned at the application. It has to be stored, or the next sign-in
    // would look like an unknown device again.
    auto assigned = storedDevice();
    ASSERT_TRUE(assigned) << "stored before the notice";
    ASSERT_TRUE(controller->deviceNotice.get());
    EXPECT_EQ(controller->deviceNotice.get()->title, "デバイスの申請完了");
    EXPECT_FALSE(controller->deviceRestriction.get()) << "signed out: only the notice";
    EXPECT_FALSE(DriveSharedState::loadDeviceRestriction());
    EXPECT_TRUE(logged("デバイス制限解除申請を送信しました"));

    service->clearRequests();
    login("acme", "taro", "p@ss-word");
    ASSERT_EQ(service->requests("drive/auth/login").size(), 1u);
    // The service now knows the device and answers pending where it answered not_registered
    // before.
    EXPECT_EQ(service->requests("drive/auth/login").front().header("X-Device-Token"), assigned);
    EXPECT_TRUE(logged("ログイン: 非承認端末（pending）"));
    EXPECT_FALSE(controller->session.get());
}

TEST_F(SignInTest, ARejectionShowsItsReasonAndReapplyTurnsTheStepIntoAnApplication) {
    std::string rejected = service->registerDevice(7, Emulator::DeviceState::pending);
    // The spaces and the line break around the reason are there to show where trimming happens.
    service->rejectDevice(rejected, "  部署外の端末です\n");
    storeDevice(rejected);
    makeController();
    login("acme", "taro", "p@ss-word");
    auto* denial = step<Steps::DeviceRejectedStep>();
    ASSERT_TRUE(denial);
    // The step keeps the reason exactly as sent; only rejectionMessage trims it for display.
    EXPECT_EQ(denial->reason, "  部署外の端末です\n");
    EXPECT_EQ(DriveDeviceDenial::rejectionMessage(denial->reason),
              "デバイスの申請は、オーナーによって却下されました。\n内容をご確認の上、必要に応じて再申請を行うか、"
              "オーナーにお問い合わせください。\n\n却下理由\n部署外の端末です");

    // An old text is planted to show that moving on to the application clears it.
    controller->errorMessage = std::string("old");
    controller->beginDeviceApplication();
    auto* application = step<Steps::DeviceApplicationStep>();
    ASSERT_TRUE(application);
    EXPECT_TRUE(application->reapply);
    EXPECT_FALSE(controller->errorMessage.get());
}

TEST_F(SignInTest, ARestrictedSignedInDeviceRecordsTheRestrictionAndAnApprovalLiftsIt) {
    std::string pending = service->registerDevice(7, Emulator::DeviceState::pending);
    // Signed in first and restricted afterwards: the user holds a working session while the stored
    // device is still pending.
    signIn();
    storeDevice(pending);
    auto window = std::make_shared<Platform::ScriptedMainWindow>();
    Platform::ScriptedApplication application;
    // Set before makeController, so the controller is built with the scripted window and
    // application.
    adjustParts = [&](DriveController::Parts& parts) {
        parts.mainWindow = window;
        parts.application = &application;
    };
    makeController();
    // Kept to show that neither the device refusal nor the other account's attempt changes the
    // held session.
    const auto before = controller->session.get();

    controller->beginRelogin();
    EXPECT_TRUE(controller->isReloginForDevice.get());
    EXPECT_EQ(controller->selectedSection.get(), DriveController::Section::login);
    // Brought forward as the window's own menu item does it: the application first, then the window.
    EXPECT_EQ(application.activations, 1);
    EXPECT_TRUE(window->visible);
    login("acme", "taro", "p@ss-word");
    ASSERT_TRUE(runUntil([&] { return controller->deviceRestriction.get().has_value(); }));
    EXPECT_EQ(controller->deviceRestriction.get(), DriveDeviceStatus::pending);
    ASSERT_TRUE(controller->deviceNotice.get());
    EXPECT_EQ(controller->deviceNotice.get()->title, "デバイスの申請完了");
    // The request for a new login has had its answer, so it is over although the device is still
    // restricted.
    EXPECT_FALSE(controller->isReloginForDevice.get());
    EXPECT_TRUE(DriveSharedState::loadDeviceRestriction());
    EXPECT_EQ(store().notifications(false).size(), 1u) << "one queued row for the pause";
    EXPECT_EQ(controller->session.get(), before);

    // Another account of the same company is refused and the held session stays.
    auto other = account(8);
    other.loginId = "hanako";
    // Without a device check this account's login would succeed at the service, so the refusal can
    // only come from comparing it with the held account.
    other.requiresDeviceApproval = false;
    service->addAccount(other);
    login("acme", "hanako", "p@ss-word");
    EXPECT_EQ(controller->errorMessage.get(),
              "ログイン中のアカウント（taro）と別のユーザーではログインできません。先にログアウトしてください。");
    EXPECT_EQ(controller->session.get(), before);

    // The stored token stays the same; only its state at the service changes, and the next login
    // with it passes.
    service->approveDevice(pending);
    controller->beginRelogin();
    login("acme", "taro", "p@ss-word");
    ASSERT_TRUE(runUntil([&] { return !controller->deviceRestriction.get().has_value(); }));
    // The new login replaces the pair, and the held and the stored session must agree on it.
    EXPECT_NE(controller->session.get()->accessToken, before->accessToken);
    EXPECT_EQ(DriveSharedState::loadSession()->accessToken, controller->session.get()->accessToken);
    EXPECT_FALSE(controller->isReloginForDevice.get());
    EXPECT_FALSE(DriveSharedState::loadDeviceRestriction());
    EXPECT_TRUE(logged("再ログイン成功（デバイス承認済み）: taro"));
}

// MARK: Single sign-on

TEST_F(SignInTest, SingleSignOnOpensTheCompanysPageAndSignsInWhenTheServiceCompletes) {
    storeDevice(device);
    makeController();
    // Mixed case on purpose: the company goes into the host name and into the session as typed.
    controller->startSSOLogin("AcMe");
    auto* waiting = step<Steps::SSOWaitingStep>();
    ASSERT_TRUE(waiting);
    const std::string sessionId = waiting->sessionId;
    EXPECT_EQ(sessionId.size(), 36u);
    // Lowercasing changes nothing, so the ID is already in lower case.
    EXPECT_EQ(Platform::Unicode::lowercased(sessionId), sessionId);
    ASSERT_EQ(workspace->openedURLs.size(), 1u);
    EXPECT_EQ(workspace->openedURLs[0], "https://AcMe.sso.velmora.test/saml/login?sessionId=" + sessionId);

    // Two polls have gone out before the service completes, so the wait must carry on past an
    // unfinished answer.
    ASSERT_TRUE(runUntil([&] { return service->requests("drive/auth/sso").size() == 2; }));
    service->completeSSO(sessionId, 7);
    waitUntilSignedIn();
    EXPECT_EQ(controller->session.get()->domain, "AcMe");
    // The password sign-in stores "basic" here.
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::loginType), "sso");
    EXPECT_FALSE(controller->errorMessage.get());

    // Single sign-on refuses a company that is not one host label.
    run(controller->performLogout(false, false));
    // The underscore is what makes this name invalid. It is refused at once, without entering the
    // waiting step.
    controller->startSSOLogin("ac_me");
    EXPECT_EQ(controller->errorMessage.get(), "専用ドメインは半角英数字とハイフンで入力してください。");
    EXPECT_TRUE(std::holds_alternative<Steps::NoStep>(controller->authStep.get()));
}

TEST_F(SignInTest, SingleSignOnEndsWithItsTextOnTimeOutFailureOrError) {
    makeController();
    struct Case {
        std::string name;
        // Runs just after the start with the new session ID, before the first poll goes out.
        std::function<void(const std::string&)> script;
        std::size_t polls;
        std::string text;
    };
    // Without an answer the wait gives up after 60 polls; a reported failure or a server error
    // ends it at the first.
    const std::vector<Case> cases{
        {"processing", [](const std::string&) {}, 60, "SSO ログインがタイムアウトしました。"},
        {"failed", [&](const std::string& id) { service->failSSO(id); }, 1, "SSO ログインに失敗しました。"},
        {"500", [&](const std::string&) { service->addFault("drive/auth/sso", answer(500)); }, 1, "ログインに失敗しました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        const TimePoint started = clock->now();
        controller->startSSOLogin("acme");
        c.script(step<Steps::SSOWaitingStep>()->sessionId);
        // Each start must clear the text of the case before, or this wait would end at once with
        // no poll made. Ten minutes leave room for the longest case, which takes three.
        ASSERT_TRUE(runUntil([&] { return controller->errorMessage.get().has_value(); }, 10min));
        EXPECT_EQ(controller->errorMessage.get(), c.text);
        EXPECT_EQ(service->requests("drive/auth/sso").size(), c.polls);
        EXPECT_TRUE(std::holds_alternative<Steps::NoStep>(controller->authStep.get()));
        // One poll every three seconds, the first one three seconds after the start: 60 polls take
        // 180 seconds, a single one takes 3.
        EXPECT_EQ(std::chrono::round<std::chrono::seconds>(clock->now() - started),
                  std::chrono::seconds(3 * c.polls));
    }
}

TEST_F(SignInTest, ACancelledWaitNeverSignsInAndShowsOnlyTheCancelText) {
    makeController();
    // Cancelled while sleeping.
    controller->startSSOLogin("acme");
    // One poll has been answered and the controller is sleeping until the next.
    ASSERT_TRUE(runUntil([&] { return service->requests("drive/auth/sso").size() == 1; }));
    controller->cancelLogin();
    EXPECT_EQ(controller->infoMessage.get(), "ログインをキャンセルしました");
    EXPECT_TRUE(logged("SSO ログインをキャンセル"));
    // Ten poll intervals: a wait still alive would have added requests.
    runFor(30s);
    EXPECT_EQ(service->requests("drive/auth/sso").size(), 1u);

    // Cancelled while a poll is on the network, which the service then completes.
    storeDevice(device);
    // The gate keeps the poll unanswered, so that the cancel falls between the request and its
    // answer.
    Emulator::Fault held;
    held.hold = "sso";
    service->addFault("drive/auth/sso", held);
    controller->startSSOLogin("acme");
    const std::string sessionId = step<Steps::SSOWaitingStep>()->sessionId;
    // Lets the first poll become due; waitForHeld then waits in real time for the emulator's
    // thread to take it.
    runFor(3s);
    waitForHeld("sso");
    controller->cancelLogin();
    // The order matters: cancel, complete, then release. The held poll thus brings back a success
    // that arrives after the cancel and has to be ignored.
    service->completeSSO(sessionId, 7);
    service->release("sso");
    runFor(30s);
    EXPECT_FALSE(controller->session.get());
    EXPECT_FALSE(controller->errorMessage.get());
    EXPECT_EQ(controller->infoMessage.get(), "ログインをキャンセルしました");

    // A second start replaces the first wait: one poller.
    service->clearRequests();
    controller->startSSOLogin("acme");
    controller->startSSOLogin("acme");
    const std::string second = step<Steps::SSOWaitingStep>()->sessionId;
    runFor(10s);
    auto polls = service->requests("drive/auth/sso");
    // Ten seconds hold polls at 3, 6 and 9 seconds. Had the first wait lived on, there would be
    // six.
    EXPECT_EQ(polls.size(), 3u);
    // The count alone would not show which wait survived; the session ID in each body does.
    for (const auto& poll : polls) EXPECT_NE(poll.body->find(second), std::string::npos);
}

// MARK: Account switch and sign-out

TEST_F(SignInTest, AnotherAccountsSignInRemovesThePreviousDomainAndKeepsItsFolder) {
    auto other = account(8);
    other.loginId = "hanako";
    // Lets the second account sign in whatever device is stored, so the test is about the switch
    // alone.
    other.requiresDeviceApproval = false;
    service->addAccount(other);
    storeDevice(device);
    makeController();
    login("acme", "taro", "p@ss-word");
    waitUntilSignedIn();
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    // Worked out while this account is in use and kept, to look into the folder after the switch.
    const fs::path previousFolder = DriveSharedState::accountDirectory(driveAccount);
    run(controller->logout());
    EXPECT_FALSE(domainRegistered(driveAccount));

    // Signing in again with the account that signed out last removes nothing.
    login("acme", "taro", "p@ss-word");
    waitUntilSignedIn();
    // The account that signed out last is still known, so the same account coming back is no
    // switch.
    EXPECT_FALSE(logged("アカウント切替"));
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    run(controller->performLogout(false, false));
    registerDomain();  // as a sign-out whose removal did not happen would leave it

    login("acme", "hanako", "p@ss-word");
    waitUntilSignedIn();
    EXPECT_TRUE(logged("アカウント切替: taro → hanako（前のメタデータは保持）"));
    // The switch has to remove the leftover domain itself, as no sign-out did so.
    EXPECT_FALSE(domainRegistered(driveAccount));
    EXPECT_TRUE(fs::exists(previousFolder / "metadata.sqlite")) << "the previous account's data stays";
    Account hanako{"acme", "hanako", 8};
    EXPECT_EQ(DriveSharedState::loadActiveAccount(), hanako);
    // The new account's drive is registered after its sign-in has completed, so it is waited for.
    ASSERT_TRUE(runUntil([&] { return domainRegistered(hanako); }));
}

TEST_F(SignInTest, AccountsAreTheSameByUserIdOrElseByLoginId) {
    struct Case {
        Account a, b;
        bool same;
    };
    // With a user ID on both sides, the IDs decide: taro and taro-2 with 7 are the same, taro with
    // 7 and with 8 are not. If one is missing, the login ID decides, as in the first two rows. The
    // company must match in either case, capitals included: acme and Acme differ.
    for (const Case& c : {Case{{"acme", "taro", 7}, {"acme", "taro", std::nullopt}, true},
                          Case{{"acme", "taro", std::nullopt}, {"acme", "hanako", 7}, false},
                          Case{{"acme", "taro", 7}, {"acme", "taro-2", 7}, true},
                          Case{{"acme", "taro", 7}, {"acme", "taro", 8}, false},
                          Case{{"acme", "taro", 7}, {"Acme", "taro", 7}, false}}) {
        EXPECT_EQ(DriveController::isSameAccount(c.a, c.b), c.same) << c.a.loginId << " / " << c.b.loginId;
    }
}

TEST_F(SignInTest, SignOutSendsTheDeferredDeletionsTellsTheServiceAndKeepsWhatItMust) {
    service->seed({{"drive",
                    {{{"type", "base"},
                      {"name", "Docs"},
                      {"id", "docs"},
                      {"children", {{{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r"}}}}}}}});
    signIn();
    registerDomain();
    settings().set(DriveSettings::Key::keepLoginInfo, true);
    settings().set(DriveSettings::Key::company, "acme");
    settings().set(DriveSettings::Key::loginId, "taro");
    makeController();
    syncTree();
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    const std::string doomed = "r";
    {
        // A scope of its own, so this store is gone before the sign-out works on the same data.
        auto db = store();
        auto node = db.node(doomed);
        ASSERT_TRUE(node);
        db.recordPendingDelete(*node, 0);
    }
    // Gives the sign-out a restriction to remove, in the controller and on disk.
    DriveSharedState::recordDeviceRestriction(DriveDeviceStatus::pending, false);
    const fs::path accountFolder = DriveSharedState::accountDirectory(driveAccount);
    ASSERT_TRUE(fs::exists(accountFolder / "device-restriction.json"));

    run(controller->requestLogout());
    // Zero is a value of its own here; no prompt at all is the empty state checked further down.
    EXPECT_EQ(controller->logoutPrompt.get(), 0) << "the confirmation shows even with nothing pending";
    controller->startTreeSync("test");
    ASSERT_TRUE(controller->isTreeSyncing.get());
    // Spawned so that the state in the middle of the teardown can be checked.
    spawn(*loop, controller->logout());
    ASSERT_TRUE(runUntil([&] { return controller->isTearingDown; }));
    EXPECT_FALSE(controller->isTreeSyncing.get()) << "a running tree sync stops at once";
    EXPECT_FALSE(controller->treeSyncTask);
    EXPECT_FALSE(controller->logoutPrompt.get());
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy.get() && !controller->session.get(); }));

    auto all = service->requests();
    // Finds the first request whose path ends this way, or the end if there is none; hence the two
    // assertions before the results are used.
    auto position = [&](const std::string& path) {
        return std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.path.ends_with(path); });
    };
    ASSERT_NE(position("nodes/delete"), all.end());
    ASSERT_NE(position("drive/auth/logout"), all.end());
    // The deletions need the session, so they must go out before the service is told to end it.
    EXPECT_LT(position("nodes/delete")->sequence, position("drive/auth/logout")->sequence);
    // The logout request still carries the session's own access token.
    EXPECT_EQ(position("drive/auth/logout")->header("Authorization"), "Bearer " + tokens.accessToken);
    EXPECT_FALSE(domainRegistered(driveAccount));

    // The session goes, while the device token, the active account and its metadata stay. A later
    // sign-in thus needs no new device application and is recognised as the same account.
    EXPECT_FALSE(DriveSharedState::loadSession());
    EXPECT_EQ(storedDevice(), device);
    EXPECT_EQ(DriveSharedState::loadActiveAccount(), driveAccount);
    EXPECT_TRUE(fs::exists(accountFolder / "account.json"));
    EXPECT_TRUE(fs::exists(accountFolder / "metadata.sqlite"));
    // A restriction belongs to the session that met it and must not greet the next sign-in.
    EXPECT_FALSE(fs::exists(accountFolder / "device-restriction.json"));
    EXPECT_FALSE(controller->deviceRestriction.get());
    // Kept because keepLoginInfo is on; the next test leaves it unset and finds both gone.
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::company), "acme");
    EXPECT_EQ(settings().stringValue(DriveSettings::Key::loginId), "taro");
    EXPECT_TRUE(controller->healthTask);
    EXPECT_TRUE(logged("ログアウトしました"));
    ASSERT_FALSE(notificationCenter->posted.empty());
    EXPECT_EQ(notificationCenter->posted.back().title, "ログアウトしました");

    // Signed out: only the prompt is cleared.
    controller->logoutPrompt = 3;
    run(controller->logout());
    EXPECT_FALSE(controller->logoutPrompt.get());
}

TEST_F(SignInTest, SignOutOfAnExpiredSessionMakesNoRequestAndForgetsTheLoginInfo) {
    signIn();
    settings().set(DriveSettings::Key::company, "acme");
    settings().set(DriveSettings::Key::loginId, "taro");
    // Marked before the controller is made, so the controller starts with a session already known
    // to be expired.
    DriveSharedState::markAuthExpired(*DriveSharedState::loadSession());
    makeController();
    // Drops what the start may have sent, so that only the sign-out is judged.
    service->clearRequests();
    run(controller->logout());
    // The service would no longer take these tokens, so the sign-out is purely local.
    EXPECT_TRUE(service->requests("drive/auth/logout").empty());
    EXPECT_FALSE(DriveSharedState::loadSession());
    EXPECT_FALSE(fs::exists(DriveSharedState::accountDirectory(driveAccount) / "auth-expired.json"));
    EXPECT_FALSE(settings().stringValue(DriveSettings::Key::company));
    EXPECT_FALSE(settings().stringValue(DriveSettings::Key::loginId));
}

TEST_F(SignInTest, NoSecretReachesALogLineOrANotification) {
    auto spec = account(9);
    spec.loginId = "jiro";
    spec.totpCode = "246810";
    spec.requiresDeviceApproval = false;
    service->addAccount(spec);
    // With verbose logging on, the log holds more lines in which a secret could appear.
    settings().set(DriveSettings::Key::verboseLogging, true);
    makeController();
    // Each secret is added as soon as it exists, since the step or session that holds it is
    // replaced by the next call.
    std::vector<std::string> secrets{"p@ss-word", "246810"};

    login("acme", "jiro", "p@ss-word");
    ASSERT_TRUE(step<Steps::TwoFactorStep>());
    secrets.push_back(step<Steps::TwoFactorStep>()->totpToken);
    run(controller->submitTwoFactor("246810", false));
    waitUntilSignedIn();
    secrets.push_back(controller->session.get()->accessToken);
    secrets.push_back(controller->session.get()->refreshToken);
    run(controller->logout());

    login("acme", "taro", "p@ss-word");
    ASSERT_TRUE(step<Steps::DeviceApplicationStep>());
    secrets.push_back(step<Steps::DeviceApplicationStep>()->applicationToken);
    // An empty message is accepted too; the device token read next comes from this application.
    run(controller->submitDeviceApplication(""));
    secrets.push_back(*storedDevice());
    // Approved here so that the single sign-on below can end in a session.
    service->approveDevice(*storedDevice());

    controller->startSSOLogin("acme");
    secrets.push_back(step<Steps::SSOWaitingStep>()->sessionId);
    // Uses the session ID just added, so nothing may be pushed between these two lines.
    service->completeSSO(secrets.back(), 7);
    waitUntilSignedIn();
    secrets.push_back(controller->session.get()->accessToken);
    run(controller->logout());

    // Collects journal, log files and notification rows into one text, so each secret needs a
    // single search.
    std::string everything;
    for (const auto& entry : journal.entries()) everything += entry.message + "\n";
    for (const auto& file : DriveLog::files()) everything += readFile(file.url);
    // The notification rows read next belong to this account.
    DriveSharedState::setCurrentAccount(driveAccount);
    for (const auto& row : store().notifications(false)) everything += row.title + row.body;
    // Guards against an empty result: if nothing had been read, every search below would pass.
    ASSERT_NE(everything.find("ログイン成功: taro"), std::string::npos) << "the log was read";
    for (const auto& secret : secrets) {
        // An empty string is found in any text, so a secret that was never filled in would fail
        // the search for the wrong reason.
        ASSERT_FALSE(secret.empty());
        // The message gives only the length, so a failing run does not print the secret itself.
        EXPECT_EQ(everything.find(secret), std::string::npos) << "a secret of " << secret.size() << " characters";
    }
}

}  // namespace
}  // namespace ControllerTest
