// The application end to end, with the drive mounted by the real VelmoraDriveFP against the emulator,
// on the private bus and keyring of with-keyring.sh: the VelmoraDrive program quitting on SIGTERM
// and starting again, and DriveApp put together in this process as the program's main() does, its
// window offscreen, signing in through the form and uninstalling an installed copy.
#include "tests/MountEndToEnd/MountEndToEndFixture.h"

#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Platform/FileProvider/ManagerConnection.h"
#include "Platform/PlatformWords.h"
#include "Platform/Process.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/App/DriveAppServices.h"
#include "VelmoraDrive/AppLocationCheck.h"
#include "tests/support/PrivateBus.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <set>

namespace MountEndToEnd {
namespace {

class ProgramEndToEndTest : public MountEndToEndTest {
protected:
    ProgramEndToEndTest() { signInAtSetUp = false; }
    void SetUp() override {
        MountEndToEndTest::SetUp();
        // The programs keep their own time; the emulator keeps the test's clock for its tokens.
        Platform::setClock(nullptr);
        // They run where they were built.
        Platform::Defaults::standard()->set("AllowRunOutsideApplications", true);
    }
    void TearDown() override {
        app.reset();
        Platform::FileProvider::setManagerFactory(nullptr);
        for (pid_t pid : programs) {
            ::kill(pid, SIGKILL);
            Platform::Process::wait(pid);
        }
        MountEndToEndTest::TearDown();
    }

    // What an earlier run that signed in leaves: the session with "autoLogin" on, and the account's
    // domain registered with the manager.
    void signedInBefore() {
        signIn();
        DriveSettings::defaults().set(DriveSettings::Key::autoLogin, true);
        DomainRegistrations::put(manager->configuration().locations, domain);
    }
    bool mounted() { return MountPoint::stateOf(drive) == MountPoint::State::mounted; }

    // What the service holds at the path; none while nothing is there.
    std::optional<std::string> contentsAt(const std::string& path) {
        auto id = service->idForPath(path);
        if (!id) return std::nullopt;
        return service->withDrive([&](Emulator::Drive& d) { return d.content(*id); });
    }

    // MARK: The program as a process

    pid_t startProgram() {
        auto pid = Platform::Process::spawn(VELMORA_APP, {});
        EXPECT_TRUE(pid) << "cannot start " << VELMORA_APP;
        if (pid) programs.push_back(*pid);
        return pid.value_or(-1);
    }
    // Sends the signal and waits for the program to end; its exit status, -1 when it
    // did not exit normally or in time.
    int stopProgram(pid_t pid, int signal) {
        ::kill(pid, signal);
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        programs.erase(std::remove(programs.begin(), programs.end(), pid), programs.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Everything the programs have written to their log files.
    static std::string logText() {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(DriveLog::logsDirectory(), ec)) text += readFile(entry.path());
        return text;
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

    // MARK: The program in this process

    // DriveApp as DriveApp::main puts it together, with the manager of this test's drives.
    void startApp() {
        std::shared_ptr<FP::Manager> shared = manager;
        Platform::FileProvider::setManagerFactory([shared] { return shared; });
        auto services = std::make_shared<DriveAppServices>();
        DriveApp::Options options;
        options.services = services;
        options.fileProviderManager = manager;
        options.handleSignals = false;
        app = std::make_unique<DriveApp>(options);
        services->attach(*app);
        app->launch();
    }
    // Runs the Qt loop until the condition holds, for at most 60 s.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }
    // The text of the window's label of that name ("" while there is none).
    std::string labelText(const char* name) {
        auto* label = app->window().widget()->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text().toStdString() : std::string();
    }
    // waitFor, noting every text the status row shows until the condition holds.
    bool waitNoting(std::set<std::string>& seen, const std::function<bool()>& condition) {
        return waitFor([&] {
            seen.insert(labelText("statusText"));
            return condition();
        });
    }
    // The application's manager starts an ended process again, here after a short wait; the
    // watching manager goes with the application, so the test's end stops the process for good.
    void watchWithRestart() {
        ManagerClientConfiguration configuration = manager->configuration();
        configuration.restartDelays = {std::chrono::seconds(2)};
        configuration.watchInterval = std::chrono::milliseconds(50);
        manager = SocketManager::make(configuration);
    }
    void stopWatching() {
        app.reset();
        Platform::FileProvider::setManagerFactory(nullptr);
        ManagerClientConfiguration configuration = manager->configuration();
        configuration.restartDelays.clear();
        manager = SocketManager::make(configuration);
    }
    template <typename T>
    T* shown(const char* name) {
        T* widget = app->window().widget()->findChild<T*>(QString::fromLatin1(name));
        return widget && widget->isVisible() ? widget : nullptr;
    }
    // The alert the application shows with that message, answered with the button of that title.
    static bool answerAlert(const std::string& message, const std::string& button) {
        QPushButton* pressed = nullptr;
        bool found = waitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(top);
                if (!box || !box->isVisible() || box->text().toStdString() != message) continue;
                for (QAbstractButton* candidate : box->buttons()) {
                    if (candidate->text().toStdString() == button) pressed = qobject_cast<QPushButton*>(candidate);
                }
                return pressed != nullptr;
            }
            return false;
        });
        if (!found) return false;
        pressed->click();
        return true;
    }

    // MARK: Desktop sessions

    // A desktop session of its own: a private session bus with the user's keyring, which ends (with
    // its keyring daemon) as a logout ends it, while the user's processes may live on. Every session
    // of the test unlocks the same keyring, as every login of a user does, unless it names another.
    struct DesktopSession {
        pid_t script = -1;
        fs::path addressFile;
        std::string address;
    };
    DesktopSession startDesktopSession(const std::string& name, const std::string& keyring = "keyring") {
        DesktopSession session;
        session.addressFile = root / (name + ".bus");
        auto pid = Platform::Process::spawn(VELMORA_WITH_KEYRING,
                                            {"--serve", session.addressFile.string(), (root / keyring).string()});
        EXPECT_TRUE(pid) << "cannot start " << VELMORA_WITH_KEYRING;
        if (!pid) return session;
        session.script = *pid;
        EXPECT_TRUE(eventually([&] { return fs::exists(session.addressFile); })) << "the session bus did not start";
        session.address = readFile(session.addressFile);
        return session;
    }
    void endDesktopSession(DesktopSession& session) {
        fs::remove(session.addressFile);
        if (session.script > 0) {
            EXPECT_EQ(Platform::Process::wait(session.script), 0);
        }
        session.script = -1;
    }

    std::vector<pid_t> programs;
    std::unique_ptr<DriveApp> app;
};

TEST_F(ProgramEndToEndTest, TheProgramQuitsOnSigtermDisconnectingTheDriveAndTheNextStartReconnectsIt) {
    signedInBefore();
    pid_t first = startProgram();
    // The launch signs back in and the drive mounts.
    ASSERT_TRUE(eventually([&] { return mounted(); })) << "the drive did not mount";
    ASSERT_TRUE(eventually([&] { return lines(run({"ls", (drive / "マイフォルダ").string()}).output).size() == 1; }));
    ASSERT_EQ(lines(run({"ls", (drive / "共有フォルダ").string()}).output).size(), 3u);
    EXPECT_TRUE(fs::exists(DriveCrashReporter::runMarkerURL()));

    // SIGTERM is a quit: the domain is disconnected and the run ends cleanly.
    EXPECT_EQ(stopProgram(first, SIGTERM), 0);
    EXPECT_FALSE(fs::exists(DriveCrashReporter::runMarkerURL()));
    EXPECT_EQ(count(logText(), "ドライブを切断中にしました（次回起動時に再接続）"), 1) << logText();
    // Disconnected, the drive keeps what it holds and fetches nothing; an edit waits. A read it cannot
    // serve says the drive is disconnected, not that the mount is dead (ENOTCONN), and the log says why.
    const fs::path unread = drive / "共有フォルダ" / "a b.txt";
    auto refused = VelmoraTest::runProgram({"cat", unread.string()}, VelmoraTest::Output::standardOutputAndError);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find(std::strerror(ENOLINK)), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find(std::strerror(ENOTCONN)), std::string::npos) << refused.output;
    EXPECT_EQ(count(logText(), "mount: the drive is disconnected, contents not here cannot be read (ENOLINK) and changes wait "
                               "for the reconnection: Velmora Drive が終了しているため、同期を停止しています。アプリを起動すると再開します。"),
              1)
        << logText();
    writeFile(root / "later.txt", "written while the program was quit");
    EXPECT_EQ(run({"cp", (root / "later.txt").string(), (drive / "マイフォルダ" / "later.txt").string()}).status, 0);
    EXPECT_FALSE(service->idForPath("/マイフォルダ/later.txt"));

    // The next start reconnects: the file is fetched and the edit sent.
    pid_t second = startProgram();
    EXPECT_TRUE(eventually([&] { return readFile(unread) == "alpha"; }));
    EXPECT_TRUE(eventually([&] { return service->idForPath("/マイフォルダ/later.txt").has_value(); }));
    EXPECT_EQ(stopProgram(second, SIGTERM), 0);

    // Both runs signed in; neither counted as a crash.
    const std::string log = logText();
    EXPECT_EQ(count(log, "自動ログイン: taro"), 2) << log;
    EXPECT_EQ(count(log, "ドライブを切断中にしました（次回起動時に再接続）"), 2) << log;
    EXPECT_EQ(count(log, "crash: 前回の起動が異常終了しています"), 0) << log;
}

TEST_F(ProgramEndToEndTest, AfterALogoutTheNextStartKeepsTheDriveProcessSoProgramsWorkingInTheDriveGoOnAndWhatTheyWriteIsSent) {
    signedInBefore();
    auto stored = DriveSharedState::loadSession();
    ASSERT_TRUE(stored);
    // The first run is on a desktop session whose keyring holds the session.
    DesktopSession earlier = startDesktopSession("earlier");
    ASSERT_FALSE(earlier.address.empty());
    pid_t first = -1;
    {
        ProgramsOnBus onEarlierBus(earlier.address);
        ASSERT_EQ(runHelper({"credentials-save", stored->accessToken, stored->refreshToken, device}), 0);
        first = startProgram();
    }
    ASSERT_TRUE(eventually([&] { return mounted(); })) << "the drive did not mount";
    ASSERT_TRUE(eventually([&] { return lines(run({"ls", (drive / "マイフォルダ").string()}).output).size() == 1; }));
    ASSERT_EQ(run({"cat", (drive / "共有フォルダ" / "a b.txt").string()}).output, "alpha");
    ASSERT_EQ(run({"cat", (drive / "共有フォルダ" / "docs" / "deep.txt").string()}).output, "deep contents");
    auto provider = hello();
    ASSERT_TRUE(provider);
    const pid_t left = provider->at("pid").get<pid_t>();

    // A writer holding a file open, a shell working in a drive folder and a reader holding a file open,
    // each going on once the user is back.
    const fs::path back = root / "back";
    const std::string untilBack = "while [ ! -e '" + back.string() + "' ]; do sleep 0.01; done\n";
    const std::string writer = "exec 3>\"$1/マイフォルダ/notes.txt\" || exit 1\n"
                               "printf first >&3 || exit 2\n"
                               ": > \"$2.ready\"\n" + untilBack +
                               "printf ' second' >&3 || exit 3\n"
                               "exec 3>&-\n";
    const std::string shell = "cd \"$1/共有フォルダ/docs\" || exit 1\n"
                              ": > \"$2.ready\"\n" + untilBack +
                              "[ \"$(pwd)\" = \"$1/共有フォルダ/docs\" ] || exit 2\n"
                              "ls > \"$2.listing\" || exit 3\n"
                              "printf made > made.txt || exit 4\n"
                              "[ \"$(cat deep.txt)\" = 'deep contents' ] || exit 5\n";
    const std::string reader = "exec 3<\"$1/共有フォルダ/a b.txt\" || exit 1\n"
                               ": > \"$2.ready\"\n" + untilBack +
                               "[ \"$(cat <&3)\" = alpha ] || exit 2\n";
    std::vector<std::pair<std::string, pid_t>> working;
    for (const auto& [name, script] : {std::pair{"writer", writer}, std::pair{"shell", shell}, std::pair{"reader", reader}}) {
        auto pid = Platform::Process::spawn("/bin/sh", {"-c", script, "sh", drive.string(), (root / name).string()});
        ASSERT_TRUE(pid);
        working.emplace_back(name, *pid);
        ASSERT_TRUE(eventually([&] { return fs::exists(root / (std::string(name) + ".ready")); })) << name;
    }
    EXPECT_EQ(stopProgram(first, SIGTERM), 0);

    // The user logs out: that session's bus and keyring daemon end; the drive's process stays, mounted.
    endDesktopSession(earlier);
    auto after = hello();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("pid").get<pid_t>(), left);
    EXPECT_TRUE(mounted());

    // Logged in again, the program starts on the new session, whose keyring is the same, and adds the
    // drive: the process is kept and reads the session through the new bus.
    DesktopSession later = startDesktopSession("later");
    pid_t second = -1;
    {
        ProgramsOnBus onLaterBus(later.address);
        second = startProgram();
    }
    const std::string added = Platform::PlatformWords::adapt("Finder に「Velmora」を登録しました");
    ASSERT_TRUE(eventually([&] { return count(logText(), added) == 2; })) << logText();
    ASSERT_TRUE(eventually([&] { return mounted(); }));
    writeFile(back, "");
    for (const auto& [name, pid] : working) EXPECT_EQ(Platform::Process::wait(pid), 0) << "the " << name;
    EXPECT_EQ(readFile(root / "shell.listing"), "deep.txt\n");
    writeFile(root / "after.txt", "written after logging in again");
    EXPECT_EQ(run({"cp", (root / "after.txt").string(), (drive / "マイフォルダ" / "after.txt").string()}).status, 0);
    EXPECT_TRUE(eventually([&] { return contentsAt("/マイフォルダ/notes.txt") == "first second"; })) << logText();
    EXPECT_TRUE(eventually([&] { return contentsAt("/共有フォルダ/docs/made.txt") == "made"; })) << logText();
    EXPECT_TRUE(eventually([&] { return contentsAt("/マイフォルダ/after.txt") == "written after logging in again"; }));
    auto serving = hello();
    ASSERT_TRUE(serving);
    EXPECT_EQ(serving->at("pid").get<pid_t>(), left);
    auto asked = ask({{"call", "credentials"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->value("status", -1), Platform::Keychain::success);
    EXPECT_EQ(stopProgram(second, SIGTERM), 0);
    endDesktopSession(later);
    const std::string log = logText();
    EXPECT_EQ(count(log, "自動ログイン: taro"), 2) << log;
    EXPECT_EQ(count(log, "mount: the running drive's process was handed this session's bus"), 1) << log;
    EXPECT_EQ(count(log, "it is ended and started again"), 0) << log;
}

TEST_F(ProgramEndToEndTest, SigningInThroughTheFormMountsTheDriveAndSigningOutUnmountsItKeepingTheDevice) {
    storeDevice();
    startApp();
    // Signed out, the window shows the login form: the account typed in and "ログイン" pressed.
    ASSERT_TRUE(waitFor([&] { return shown<QLineEdit>("company") != nullptr; }));
    QTest::keyClicks(shown<QLineEdit>("company"), "acme");
    QTest::keyClicks(shown<QLineEdit>("loginId"), "taro");
    QTest::keyClicks(shown<QLineEdit>("password"), "p@ss-word");
    ASSERT_TRUE(waitFor([&] { return shown<QPushButton>("login") && shown<QPushButton>("login")->isEnabled(); }));
    shown<QPushButton>("login")->click();

    // The domain is registered and the drive mounts, listing what the service holds.
    ASSERT_TRUE(waitFor([&] { return mounted(); })) << "the drive did not mount";
    auto top = lines(run({"ls", drive.string()}).output);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"マイフォルダ", "共有フォルダ"}));
    EXPECT_EQ(run({"cat", (drive / "共有フォルダ" / "a b.txt").string()}).output, "alpha");
    ASSERT_TRUE(waitFor([&] { return labelText("finderState") == "表示中"; }));
    auto session = DriveSharedState::loadSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->loginId, "taro");
    EXPECT_TRUE(shown<QLineEdit>("password") == nullptr);

    // Signing out through the account panel and its confirmation.
    shown<QPushButton>("logout")->click();
    ASSERT_TRUE(waitFor([&] { return app->window().widget()->findChild<QMessageBox*>("logoutConfirmation") != nullptr; }));
    app->window().widget()->findChild<QMessageBox*>("logoutConfirmation")->findChild<QPushButton*>("confirmLogout")->click();
    ASSERT_TRUE(waitFor([&] { return !mounted() && !hello() && !app->controller().session.get(); }));
    EXPECT_FALSE(fs::exists(drive));
    EXPECT_FALSE(DriveSharedState::loadSession());
    auto kept = DriveSharedState::loadDeviceCredential();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->deviceToken, device);
    EXPECT_EQ(service->requests("drive/auth/logout").size(), 1u);
    EXPECT_TRUE(waitFor([&] { return shown<QLineEdit>("company") != nullptr; }));

    // No secret reached a log line of either program.
    const std::string log = logText();
    ASSERT_NE(count(log, "mount: the drive is mounted"), 0) << log;
    for (const std::string& secret : {std::string("p@ss-word"), device, session->accessToken, session->refreshToken}) {
        EXPECT_EQ(count(log, secret), 0) << secret;
    }
}

TEST_F(ProgramEndToEndTest, AKilledDriveProcessIsStartedAgainAndTheWindowShowsItDownMeanwhile) {
    watchWithRestart();
    signedInBefore();
    startApp();
    ASSERT_TRUE(waitFor([&] { return mounted(); })) << "the drive did not mount";
    auto finderState = [&] { return labelText("finderState"); };
    auto statusText = [&] { return labelText("statusText"); };
    // The domain was registered before: the row reads 表示中 before the process answers.
    ASSERT_TRUE(waitFor([&] { return finderState() == "表示中" && statusText() == "同期中" && hello(); }));
    auto first = hello();
    ASSERT_TRUE(first);
    const pid_t killed = first->at("pid").get<pid_t>();

    ::kill(killed, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return finderState() == "停止中"; })) << finderState() << logText();
    EXPECT_EQ(statusText(), "ドライブ停止中");
    // Started again: the drive reads as before and the window follows.
    ASSERT_TRUE(waitFor([&] {
        auto answer = hello();
        return answer && answer->at("pid").get<pid_t>() != killed && mounted();
    }));
    EXPECT_EQ(run({"cat", (drive / "共有フォルダ" / "a b.txt").string()}).output, "alpha");
    ASSERT_TRUE(waitFor([&] { return finderState() == "表示中" && statusText() == "同期中"; }));
    const std::string log = logText();
    EXPECT_EQ(count(log, "mount: the drive's process has ended"), 1) << log;
    EXPECT_EQ(count(log, "mount: starting the drive's process again, attempt 1 of 1"), 1) << log;
    EXPECT_EQ(count(log, "ドライブのプロセスが終了しました: 再起動を待ちます"), 1) << log;

    stopWatching();
}

TEST_F(ProgramEndToEndTest, ADriveProcessThatCannotReadTheSessionShowsThatErrorInsteadOfSyncing) {
    watchWithRestart();
    signedInBefore();
    auto statusText = [&] { return labelText("statusText"); };
    // The application and the drive's process are on a session bus without the keyring, so the
    // application has no other bus to hand it; the application itself reads the session from this
    // test's keyring, which it reached first.
    VelmoraTest::PrivateBus withoutKeyring(root / "session-without-keyring");
    ProgramsOnBus unreadable(withoutKeyring.address());
    startApp();
    ASSERT_TRUE(waitFor([&] { return mounted() && hello(); })) << "the drive did not mount";
    ASSERT_TRUE(waitFor([&] { return statusText() == "認証情報を読めません"; })) << statusText() << logText();
    EXPECT_TRUE(app->controller().session.get());
    EXPECT_TRUE(app->controller().isDriveServing.get());
    const std::string log = logText();
    EXPECT_NE(count(log, "keychain: 読み出し失敗"), 0) << log;
    EXPECT_EQ(count(log, "ドライブのプロセスが認証情報を読めません: 同期できません"), 1) << log;

    stopWatching();
}

// Another program of the user hands the drive's process buses through which the session does not
// read: one with no keyring, and a plain session bus whose keyring (started on the first call, as a
// desktop's is) holds nothing, so the session would read as signed out there. Each is refused; the
// process reads on through the application's bus, the window never says it cannot, and after the
// next token change the drive's uploads go on as before.
TEST_F(ProgramEndToEndTest, BusesThroughWhichTheSessionDoesNotReadAreRefusedAndTheDriveSendsOnAfterATokenChange) {
    watchWithRestart();
    signedInBefore();
    startApp();
    auto statusText = [&] { return labelText("statusText"); };
    std::set<std::string> seen;
    auto watchUntil = [&](const std::function<bool()>& condition) { return waitNoting(seen, condition); };
    ASSERT_TRUE(watchUntil([&] { return mounted() && statusText() == "同期中" && hello(); })) << statusText() << logText();
    const std::string ownBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const pid_t serving = hello()->at("pid").get<pid_t>();

    VelmoraTest::PrivateBus withoutKeyring(root / "bus-without-keyring");
    VelmoraTest::PrivateBus plain(root / "plain-bus", std::nullopt, VelmoraTest::PrivateBus::Keyring::fresh);
    {
        // The plain bus's keyring answers, that it has no such item (started here, so the drive's
        // check does not wait for it to start).
        Platform::Keychain::SecretServiceBackend onPlain(plain.address(), std::chrono::seconds(60));
        std::string bytes;
        ASSERT_EQ(onPlain.copyMatching(DriveKeychain::baseQuery(DriveSharedState::sessionKeychainAccount()), bytes),
                  Platform::Keychain::itemNotFound);
    }
    const std::string sender = "handed by pid " + std::to_string(::getpid()) + " (uid " + std::to_string(::geteuid()) + ")";
    struct Case {
        std::string address;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"not-a-bus-address", "not one address of the unix transport"},
        {withoutKeyring.address(), "the session cannot be read through it (keychain status " + std::to_string(Platform::Keychain::notAvailable)},
        {plain.address(), "the session cannot be read through it (keychain status " + std::to_string(Platform::Keychain::itemNotFound)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto answer = ask({{"call", "useSessionBus"}, {"address", c.address}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->contains("error"));
        EXPECT_EQ(hello()->value("sessionBus", ""), ownBus);
        EXPECT_EQ(count(logText(), "mount: the session bus " + sender + " is refused (" + c.reason), 1) << logText();
    }
    EXPECT_EQ(ask({{"call", "credentials"}})->value("status", -1), Platform::Keychain::success);

    // The service renews the tokens: whichever program meets the refusal first renews them for both.
    service->expireAccessTokens();
    writeFile(root / "after.txt", "written after the token change");
    EXPECT_EQ(run({"cp", (root / "after.txt").string(), (drive / "マイフォルダ" / "after.txt").string()}).status, 0);
    EXPECT_TRUE(watchUntil([&] { return contentsAt("/マイフォルダ/after.txt") == "written after the token change"; })) << logText();
    ASSERT_TRUE(watchUntil([&] { return statusText() == "同期中"; })) << statusText();
    EXPECT_EQ(hello()->at("pid").get<pid_t>(), serving);
    EXPECT_EQ(hello()->value("sessionBus", ""), ownBus);

    // The window never said the drive cannot read the session, nor that a file failed.
    EXPECT_EQ(seen.count("認証情報を読めません"), 0u) << testing::PrintToString(seen);
    for (const auto& shown : seen) EXPECT_EQ(shown.rfind("同期エラー", 0), std::string::npos) << shown;
    const std::string log = logText();
    EXPECT_EQ(count(log, "ドライブのプロセスが認証情報を読めません"), 0) << log;
    EXPECT_EQ(count(log, "from now on"), 0) << log;
    stopWatching();
}

// The bus the drive's process reads through ends (another program's session it was handed, logged
// out) and the tokens change meanwhile: what the user writes cannot be sent for a while. The
// application hands its bus again, and what waited is sent without a restart of either program.
TEST_F(ProgramEndToEndTest, ADriveWhoseBusEndsSendsWhatWaitedOnceItIsHandedTheApplicationsAgain) {
    watchWithRestart();
    signedInBefore();
    auto stored = DriveSharedState::loadSession();
    ASSERT_TRUE(stored);
    // Another desktop session whose keyring holds the same session.
    DesktopSession other = startDesktopSession("other", "other-keyring");
    ASSERT_FALSE(other.address.empty());
    {
        ProgramsOnBus onOtherBus(other.address);
        ASSERT_EQ(runHelper({"credentials-save", stored->accessToken, stored->refreshToken, device}), 0);
    }
    startApp();
    auto statusText = [&] { return labelText("statusText"); };
    ASSERT_TRUE(waitFor([&] { return mounted() && statusText() == "同期中" && hello(); })) << statusText() << logText();
    const std::string ownBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const pid_t serving = hello()->at("pid").get<pid_t>();
    auto answer = ask({{"call", "useSessionBus"}, {"address", other.address}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->contains("error")) << answer->dump();

    // That session ends; the tokens change; a file is written.
    endDesktopSession(other);
    service->expireAccessTokens();
    writeFile(root / "waited.txt", "written while the bus was gone");
    EXPECT_EQ(run({"cp", (root / "waited.txt").string(), (drive / "マイフォルダ" / "waited.txt").string()}).status, 0);

    EXPECT_TRUE(waitFor([&] { return contentsAt("/マイフォルダ/waited.txt") == "written while the bus was gone"; })) << logText();
    EXPECT_TRUE(waitFor([&] {
        auto now = hello();
        return now && now->value("sessionBus", "") == ownBus && now->value("credentialsStatus", 0) == Platform::Keychain::success;
    }));
    EXPECT_TRUE(waitFor([&] { return statusText() == "同期中"; })) << statusText();
    EXPECT_EQ(hello()->at("pid").get<pid_t>(), serving);
    const std::string log = logText();
    EXPECT_EQ(count(log, "mount: the session is read through the session bus " + std::string("handed by pid ") +
                             std::to_string(::getpid()) + " (uid " + std::to_string(::geteuid()) + ") from now on: " + ownBus),
              1)
        << log;
    stopWatching();
}

// With the service stopped the window never says 同期中: not while the launch finds it gone, not while
// the drive is served without it; once it answers again the window follows within a poll interval,
// and when it stops during the session the window says so at the next poll.
TEST_F(ProgramEndToEndTest, WithTheServiceStoppedTheWindowSaysOfflineAndNeverSyncing) {
    signedInBefore();
    const std::uint16_t port = service->port();
    service->stop();
    startApp();
    auto statusText = [&] { return labelText("statusText"); };
    std::set<std::string> seen;
    auto watchUntil = [&](const std::function<bool()>& condition) { return waitNoting(seen, condition); };
    ASSERT_TRUE(watchUntil([&] { return mounted() && statusText() == "オフライン" && logText().find("サーバーに接続できません: ") != std::string::npos; }))
        << statusText() << logText();
    // A poll interval and more with the drive mounted and the service gone: the row stays offline.
    const auto until = std::chrono::steady_clock::now() + DriveController::pollInterval + std::chrono::seconds(2);
    ASSERT_TRUE(watchUntil([&] { return std::chrono::steady_clock::now() >= until; }));
    EXPECT_FALSE(seen.contains("同期中")) << "seen: " << testing::PrintToString(seen);
    EXPECT_EQ(statusText(), "オフライン");

    service->start(port);
    ASSERT_TRUE(watchUntil([&] { return statusText() == "同期中"; })) << statusText() << logText();
    service->stop();
    ASSERT_TRUE(waitFor([&] { return statusText() == "オフライン"; })) << statusText() << logText();
    service->start(port);
    app.reset();
}

TEST_F(ProgramEndToEndTest, AFileTheServiceKeepsRefusingShowsOnTheStatusUntilItIsGone) {
    signedInBefore();
    startApp();
    ASSERT_TRUE(waitFor([&] { return mounted(); })) << "the drive did not mount";
    auto statusText = [&] { return labelText("statusText"); };
    ASSERT_TRUE(waitFor([&] { return statusText() == "同期中"; })) << statusText();
    // The service refuses every upload of the file: it stays on this machine, and the status says so.
    Emulator::Fault refusal;
    refusal.status = 500;
    refusal.body = "{}";
    for (int i = 0; i < 200; ++i) service->addFault("nodes/commit*", refusal);
    const fs::path refused = drive / "マイフォルダ" / "refused.txt";
    writeFile(refused, "kept here");
    ASSERT_TRUE(waitFor([&] { return statusText() == "同期エラー 1 件"; })) << statusText() << logText();
    EXPECT_EQ(app->controller().failedSyncItemCount(), 1u);
    fs::remove(refused);
    EXPECT_TRUE(waitFor([&] { return statusText() == "同期中"; })) << statusText();
    app.reset();
}

TEST_F(ProgramEndToEndTest, UninstallingTheInstalledProgramLeavesOnlyTheUsersFilesTheEvacuatedCopiesAndTheTrash) {
    // The program as `cmake --install` lays it out, running from its bundle at the install location.
    const fs::path prefix = root / "opt";
    ASSERT_EQ(Platform::Process::run(VELMORA_CMAKE, {"--install", VELMORA_BINARY_DIR, "--prefix", prefix.string()}), 0);
    const fs::path bundle = prefix / "VelmoraDrive.app";
    Platform::Bundle::setMain(Platform::Bundle::resolve(bundle / "Contents" / "bin" / "VelmoraDrive", Platform::Bundle::main()));
    ASSERT_EQ(Platform::Bundle::main().bundlePath, bundle);
    Platform::Defaults::standard()->remove("AllowRunOutsideApplications");
    Platform::Defaults::standard()->set(AppLocationCheck::installLocationKey, prefix.string());
    ManagerClientConfiguration configuration = manager->configuration();
    configuration.executable = bundle / "Contents" / "bin" / "VelmoraDriveFP";
    manager = SocketManager::make(configuration);

    // Signed in and used: the user's own files, a conflict copy the extension could not send, the
    // program started with the desktop.
    signedInBefore();
    const fs::path documents = root / "home" / "Documents";
    writeFile(documents / "notes.txt", "the user's notes");
    writeFile(documents / "VelmoraDrive" / "plan.txt", "the user's plan");
    {
        DriveSharedState::AccountScope scope(accountRecord);
        writeFile(DriveSharedState::conflictBackupURL("plan.txt"), "the unsent plan");
    }
    startApp();
    ASSERT_TRUE(waitFor([&] { return mounted(); })) << "the drive did not mount";
    ASSERT_TRUE(waitFor([&] { return app->controller().session.get() && !app->controller().isBusy.get(); }));
    app->controller().setLaunchAtLogin(true);
    ASSERT_TRUE(fs::exists(root / "config" / "autostart" / "com.ostrane-storage.velmora.drive.desktop"));

    // The menu item, its confirmation and the summary.
    app->mainMenu().action(MainMenu::uninstallAction)->trigger();
    ASSERT_TRUE(answerAlert("Velmora Drive をアンインストールしますか？", "アンインストール"));
    ASSERT_TRUE(answerAlert("アンインストールを完了します", "OK"));
    ASSERT_TRUE(waitFor([&] { return app->application().hasTerminated(); }));
    app.reset();  // as main() ends

    // Signed out on the service; the drive's domain removed, so unmounted and its process ended.
    EXPECT_EQ(service->requests("drive/auth/logout").size(), 1u);
    EXPECT_FALSE(hello());
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(DriveSharedState::loadDeviceCredential());

    // Left in the sandbox, the runtime folder aside (the session's end clears it): the user's files
    // with the conflict copy beside them, and the Trash; empty standard folders at most.
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = fs::relative(it->path(), root).string();
        if (path == "runtime" || path == "data/Trash") it.disable_recursion_pending();
        else if (!it->is_directory()) files.insert(path);
    }
    EXPECT_EQ(files, (std::set<std::string>{"home/Documents/notes.txt", "home/Documents/VelmoraDrive/plan.txt",
                                            "home/Documents/VelmoraDrive/plan 2.txt"}));
    EXPECT_FALSE(fs::exists(root / "data" / DriveSharedState::appGroupIdentifier()));
    std::set<std::string> trashed;
    for (const auto& entry : fs::directory_iterator(root / "data" / "Trash" / "files")) trashed.insert(entry.path().filename().string());
    EXPECT_EQ(trashed, (std::set<std::string>{"VelmoraDrive.app", "com.ostrane-storage.velmora.drive.desktop",
                                              "com.ostrane-storage.velmora.drive.fpui.desktop", "ファイルを保護する",
                                              "ファイルの保護を解除する", "service.json"}));
    EXPECT_EQ(readFile(documents / "VelmoraDrive" / "plan 2.txt"), "the unsent plan");
}

}  // namespace
}  // namespace MountEndToEnd
