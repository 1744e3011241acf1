// The confirmation and the uninstall's steps, in the sandbox: scripted alerts, the sandbox's own
// Trash, the emulator for the sign-out, the in-process host for the domains.
#include "UninstallFixture.h"

#include "Emulator/Service.h"
#include "FileProviderHost/Host.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/FileProvider/Error.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "tests/FileProviderHost/ScriptedExtension.h"

namespace UninstallTest {
namespace {

namespace FP = Platform::FileProvider;
using Platform::Async::Completion;

// The text shown when nothing is pending. With unsent changes a further paragraph follows after a
// blank line, which the tests append themselves.
const std::string confirmationBase =
    "ログアウトし、このコンピュータに保存されている Velmora Drive の設定・ログイン情報・ファイルの一覧などの情報・ログを"
    "すべて削除してから、アプリをゴミ箱に入れて終了します。Velmora 上のファイルは削除されません。\n\n"
    "デバイス制限が有効な場合、入れ直した後にこのコンピュータのデバイスの申請と承認が必要になります。";
// Opens the closing alert in each outcome tested here; kept or unmovable files add paragraphs
// after it.
const std::string summaryFirstLine = "設定・ログイン情報・ログを削除し、アプリをゴミ箱に入れて終了します。";

class UninstallSequenceTest : public UninstallFixture {
protected:
    // A sandbox as a user's machine looks with the program installed, signed in and used.
    fs::path populate() {
        // Puts things the program owns beside neighbours it does not own, so that removing too
        // much shows up as clearly as removing too little.
        fs::path bundle = installBundle();
        // Reads the members as they are at this moment, so a derived fixture must put its own
        // service address in before calling populate.
        writeServiceConfiguration(serviceURL, serviceKey);
        writeFile(root / "data" / "applications" / "other.desktop", "[Desktop Entry]\n");
        setSettings();
        Platform::Defaults::standard()->set("windowFrame", "0 0 800 600");  // the program's own suite
        writeFile(root / "config" / "other.suite" / "defaults.json", "{}");
        // The extensions' own suites, as they write them: the file provider keeps its drive id.
        writeFile(root / "config" / (bundleIdentifier + ".fp") / "defaults.json", "{\"driveId\": \"d\"}");
        writeFile(root / "config" / (bundleIdentifier + ".fpui") / "defaults.json", "{\"driveId\": \"e\"}");
        // Its name begins with the ".fp" suite's full name, so a removal that matched by prefix
        // would take it too.
        writeFile(root / "config" / (bundleIdentifier + ".fpx") / "defaults.json", "{}");  // not one of ours
        DriveKeychain::save("session", "production/acme-7/session");
        DriveKeychain::save("device", "production/device");
        // Shares the group identifier with the program and differs by its service name, so
        // clearing the keychain by group alone would lose it. It is the one item expected to
        // remain after an uninstall.
        keychain->add(Platform::Keychain::Query{"org.other.program", std::string("device"), groupIdentifier}, "kept");
        loginItem = std::make_shared<Platform::AutostartLoginItem>(bundleIdentifier, "Velmora Drive",
                                                                   bundle / "Contents" / "bin" / "VelmoraDrive");
        // Registering makes the autostart entry that the full run later expects to be gone, while
        // other.desktop beside it stays.
        loginItem->registerItem();
        writeFile(root / "config" / "autostart" / "other.desktop", "[Desktop Entry]\n");
        writeFile(root / "cache" / bundleIdentifier / "thumbnails" / "t.png", "png");
        writeFile(root / "cache" / "sentinel", "s");
        writeFile(root / "data" / "VelmoraDrive" / "update" / "failure.json", "{}");
        writeFile(root / "data" / "sentinel", "s");
        // Keeps the group's folder from becoming empty. The full run therefore expects this file
        // to survive while the base folder goes; the test that skips populate expects the base
        // folder's parent to vanish too.
        writeFile(root / "data" / groupIdentifier / "sentinel", "s");
        writeFile(base / "production" / "app-running.json", "{}");
        writeFile(documents / "VelmoraDrive" / "plan.txt", "the user's plan");
        // Has the same name as the user's file in Documents, so moving it there must not
        // overwrite: the user's plan.txt stays and the copy arrives as "plan 2.txt".
        conflictCopy("plan.txt", "the unsent plan");
        return bundle;
    }
    static std::vector<Platform::AlertButton> okButton() { return {Platform::AlertButton{"OK", false, false}}; }
    static void expectButtons(const Platform::Alert& alert, const std::vector<Platform::AlertButton>& expected) {
        // The size is asserted first because the loop indexes the actual buttons by the expected
        // count. A mismatch ends this helper, not the test that called it.
        ASSERT_EQ(alert.buttons.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(alert.buttons[i].title, expected[i].title);
            EXPECT_EQ(alert.buttons[i].destructive, expected[i].destructive);
            EXPECT_EQ(alert.buttons[i].cancel, expected[i].cancel);
        }
    }

    // UninstallRunTest replaces this with its emulator's address in SetUp; the other tests keep
    // the default.
    std::string serviceURL = "http://127.0.0.1:9/api/v1/";
    // Written to service.json and also given to the emulator, so both sides hold the same key.
    std::string serviceKey = "uninstall-test-key-0123456789abcd";
    // Null until populate has run.
    std::shared_ptr<Platform::AutostartLoginItem> loginItem;
};

TEST_F(UninstallSequenceTest, WhileBusyTheConfirmationShowsNothing) {
    ControllerState state;
    state.busy = true;
    // Being signed in matters here: otherwise the pending count would stay at 0 even without the
    // busy check.
    state.signedIn = true;
    run(DriveUninstall::confirmUninstall(makeContext(state)));
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_EQ(state.pendingCountCalls, 0);
    EXPECT_FALSE(state.uninstalling);

    // A confirmation answered after another one's uninstall has begun does not start a second.
    state.busy = false;
    auto context = makeContext(state);
    // Raises busy while the confirmation is being brought up, as another uninstall starting
    // meanwhile would. The first check has passed by then, so one alert appears, and the busy
    // state has to be looked at again after the answer.
    context.hooks.showMainWindow = [&state] { state.busy = true; };
    // Answers are button positions: 0 is the uninstall button and 1 is cancel.
    alerts->scriptedAnswers = {0};
    run(DriveUninstall::confirmUninstall(context));
    EXPECT_EQ(alerts->alerts.size(), 1u);
    EXPECT_FALSE(state.uninstalling);
    EXPECT_EQ(state.terminations, 0);
}

TEST_F(UninstallSequenceTest, TheConfirmationCountsPendingItemsOnlyWhenSignedIn) {
    struct Case {
        bool signedIn;
        std::size_t pending;
        std::string text;
        int countCalls;
    };
    // The first case has 3 items pending but is signed out, so the count is not asked for and the
    // text stays plain. The second asks, gets 0 and adds nothing. The third asks, gets 3 and adds
    // the paragraph with that number.
    const Case cases[] = {
        {false, 3, confirmationBase, 0},
        {true, 0, confirmationBase, 1},
        {true, 3,
         confirmationBase + "\n\n未送信の変更が 3 件あります。該当ファイルは退避フォルダに保存され、ドライブからは削除されます。", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending);
        // A new presenter for each case keeps the recorded alerts at one; a shared one would add
        // up over the loop.
        alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
        alerts->scriptedAnswers = {1};  // キャンセル
        ControllerState state;
        state.signedIn = c.signedIn;
        state.pending = c.pending;
        run(DriveUninstall::confirmUninstall(makeContext(state)));
        ASSERT_EQ(alerts->alerts.size(), 1u);
        const auto& alert = alerts->alerts[0];
        EXPECT_EQ(alert.style, Platform::AlertStyle::warning);
        EXPECT_EQ(alert.messageText, "Velmora Drive をアンインストールしますか？");
        EXPECT_EQ(alert.informativeText, c.text);
        expectButtons(alert, {{"アンインストール", true, false}, {"キャンセル", false, true}});
        EXPECT_EQ(state.pendingCountCalls, c.countCalls);
        // One alert activates the application twice and brings the window forward once. The full
        // run shows two alerts and expects 4 and 2.
        EXPECT_EQ(state.activations, 2);
        EXPECT_EQ(state.windowFronts, 1);
        EXPECT_FALSE(state.uninstalling);
    }
}

TEST_F(UninstallSequenceTest, CancelLeavesEverythingAsItWas) {
    fs::path bundle = populate();
    // Taken after populate and over the whole sandbox, so a file added, changed or removed
    // anywhere below the root breaks the comparison.
    auto before = snapshot(root);
    // The keychain is compared by its item count, apart from the folder snapshot.
    std::size_t items = keychain->itemCount();
    ControllerState state;
    state.signedIn = true;
    state.pending = 2;
    auto context = makeContext(state);
    // The real login item and bundle are handed over so that an uninstall going ahead despite the
    // cancel would have something to remove and be noticed.
    context.parts.loginItem = loginItem;
    context.parts.bundle = bundle;
    alerts->scriptedAnswers = {1};
    run(DriveUninstall::confirmUninstall(context));
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(keychain->itemCount(), items);
    EXPECT_FALSE(state.uninstalling);
    EXPECT_EQ(state.signOuts, 0);
    EXPECT_EQ(state.terminations, 0);
    EXPECT_EQ(alerts->alerts.size(), 1u);
}

TEST_F(UninstallSequenceTest, CopiesThatCannotMoveKeepTheBaseFolderButNotTheCredentialsAndKeys) {
    fs::path bundle = populate();
    // The folder has to go before a plain file can take its name. With files standing at this path
    // and at the one in the home folder, neither can serve as a folder for the conflict copies.
    Platform::FileTree::removeTree(documents / "VelmoraDrive");
    writeFile(documents / "VelmoraDrive", "a file of the user's");
    writeFile(home / "VelmoraDrive の競合コピー", "another file of the user's");
    ControllerState state;
    auto context = makeContext(state);
    context.parts.bundle = bundle;
    // The first answer confirms the uninstall and the second closes the summary.
    alerts->scriptedAnswers = {0, 0};
    run(DriveUninstall::confirmUninstall(context));

    // No place received copies, so the count is 0 and the line also says that some could not be
    // moved.
    EXPECT_TRUE(logged("アンインストール: データを削除して終了します（競合コピーの退避 0 か所、移せなかった競合コピーあり）"));
    ASSERT_EQ(alerts->alerts.size(), 2u);
    EXPECT_EQ(alerts->alerts[1].informativeText,
              summaryFirstLine + "\n\n移せなかった競合コピーがあるため「" + base.string() +
                  "」を残しました。中の ConflictBackups フォルダからファイルを取り出した後、このフォルダを削除してください。");
    // The unsent copy is the only one there is, so the base folder must outlive the uninstall, and
    // the summary tells the user where to find it.
    EXPECT_EQ(readFile(base / "production" / "accounts" / "acme-7" / "ConflictBackups" / "plan.txt"), "the unsent plan");
    EXPECT_TRUE(exists(base / "production" / "app-running.json"));  // a reinstall then finds the run marker
    EXPECT_EQ(keychain->itemCount(), 1u);                             // the other program's item
    // Keeping the base folder must not hold back the rest: settings, update data and cache go as
    // in a full run.
    for (const char* key : DriveUninstall::settingsKeys) EXPECT_FALSE(DriveSettings::defaults().object(key)) << key;
    EXPECT_FALSE(exists(root / "data" / "VelmoraDrive"));
    EXPECT_FALSE(exists(root / "cache" / bundleIdentifier));
    EXPECT_EQ(state.terminations, 1);
}

TEST_F(UninstallSequenceTest, ABundleThatCannotGoToTheTrashIsSaidAfterTheSummaryAndTheDataGoesAllTheSame) {
    struct Case {
        std::string name;
        bool installed;
    };
    // Both cases end in the same alert by different ways: a program in a build tree is not offered
    // to the Trash at all, while an installed bundle is offered and refused.
    for (const auto& c : {Case{"run from a build tree", false}, Case{"the Trash refuses", true}}) {
        SCOPED_TRACE(c.name);
        alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
        alerts->scriptedAnswers = {0, 0, 0};
        // The first pass ends with the base folder given up, and that state outlives the pass, so
        // it is reset before data is put there again.
        DriveSharedState::resetRetiredBaseDirectoryForTesting();
        writeFile(base / "production" / "app-running.json", "{}");
        setSettings();
        // Leaves only keys that the uninstall removes, so the shared settings end up empty and
        // their folder is expected to disappear.
        DriveSettings::defaults().remove("otherKey");
        fs::path bundle = root / "build" / "VelmoraDrive";
        if (c.installed) {
            bundle = installBundle();
        } else {
            writeFile(bundle / "VelmoraDrive", "program");
        }
        auto workspace = std::make_shared<Platform::ScriptedWorkspace>();
        workspace->recycleError = "ゴミ箱に入れられませんでした";
        ControllerState state;
        auto context = makeContext(state);
        context.parts.workspace = workspace;
        if (c.installed) {
            // The running program's own bundle: the uninstall finds it without being told.
            auto running = Platform::Bundle::main();
            // Works on a copy of the main bundle and changes only its path, so the identity the
            // uninstall reads stays the same.
            running.bundlePath = bundle;
            Platform::Bundle::setMain(running);
        } else {
            context.parts.bundle = bundle;
        }
        run(DriveUninstall::confirmUninstall(context));

        // In order: the confirmation, the summary and the failure. The summary comes before the
        // attempt and so says nothing of the refusal.
        ASSERT_EQ(alerts->alerts.size(), 3u);
        EXPECT_EQ(alerts->alerts[1].messageText, "アンインストールを完了します");
        EXPECT_EQ(alerts->alerts[1].informativeText, summaryFirstLine);
        const auto& failure = alerts->alerts[2];
        EXPECT_EQ(failure.style, Platform::AlertStyle::warning);
        EXPECT_EQ(failure.messageText, "アプリをゴミ箱に入れられませんでした");
        EXPECT_EQ(failure.informativeText,
                  "インストール先のフォルダの VelmoraDrive をゴミ箱に入れてください（管理者が配置したアプリは、管理者の操作が必要なことがあります）。");
        expectButtons(failure, okButton());
        // The installed bundle was tried once; the build tree's folder was not tried.
        EXPECT_EQ(workspace->recycled.size(), c.installed ? 1u : 0u);
        EXPECT_TRUE(exists(bundle));
        EXPECT_TRUE(logged("アンインストール: データを削除して終了します（競合コピーの退避 0 か所）"));
        // There were no conflict copies in this test, so no folder for them may be made in the
        // user's Documents.
        EXPECT_FALSE(exists(documents / "VelmoraDrive"));
        EXPECT_FALSE(exists(base.parent_path()));  // the base folder, and the group's container with it
        for (const char* key : DriveUninstall::settingsKeys) EXPECT_FALSE(DriveSettings::defaults().object(key)) << key;
        EXPECT_FALSE(exists(root / "config" / groupIdentifier));  // the shared settings held nothing else
        EXPECT_EQ(state.terminations, 1);
    }
}

// Adds a running service emulator and an in-process file provider host, so that sign-out and
// domain removal really take place instead of only being counted.
class UninstallRunTest : public UninstallSequenceTest {
protected:
    void SetUp() override {
        UninstallSequenceTest::SetUp();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{serviceKey, clock, {}, true});
        service->start();
        // Must come before a test calls populate, which writes this address into service.json.
        serviceURL = service->baseURL();
        // Drops a configuration an earlier test may have loaded, so the next use reads the file
        // populate writes.
        DriveServiceConfiguration::resetSharedForTesting();

        extension = std::make_shared<HostTest::ScriptedExtension>(root / "scratch");
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "host";
        // Unsent files kept on a domain's removal appear below this folder, which is why the test
        // looks for them in the home folder.
        configuration.userVisibleDirectory = home;
        // Hands out the same extension whatever the domain, so a test can script a failure on it
        // without first finding the domain's own instance.
        configuration.extensionFactory = [this](const FP::Domain&, std::shared_ptr<FP::Manager>) { return extension; };
        configuration.retryCheckInterval = std::chrono::milliseconds(0);
        host = FileProviderHost::Host::make(configuration);
    }
    void TearDown() override {
        // The host goes first so it makes no new calls; then the extension finishes its
        // outstanding answers, and only after that does the service stop. The base comes last, as
        // these parts use its folders.
        host.reset();
        extension->waitForAnswers();
        service.reset();
        DriveServiceConfiguration::resetSharedForTesting();
        UninstallSequenceTest::TearDown();
    }
    std::vector<std::string> domainIdentifiers() {
        std::vector<std::string> out;
        // Relies on the host calling back before getDomains returns: `out` is captured by
        // reference and returned straight after.
        host->getDomains([&](std::vector<FP::Domain> domains, std::exception_ptr) {
            for (const auto& domain : domains) out.push_back(domain.identifier);
        });
        return out;
    }
    // The removal of one domain keeping its unsent files, as the controller's.
    std::function<Task<std::optional<fs::path>>(FP::Domain)> domainRemoval() {
        // The domain is taken by value so that it lives in the coroutine's frame while the removal
        // is pending.
        return [this](FP::Domain domain) -> Task<std::optional<fs::path>> {
            co_return co_await Platform::Async::fromCallback<std::optional<fs::path>>(
                [&](Completion<std::optional<fs::path>> done) {
                    // This mode makes the host set unsent files aside and answer with their place;
                    // the place is empty when there was nothing to keep.
                    host->removeDomain(domain, FP::DomainRemovalMode::preserveDirtyUserData,
                                       [done](std::optional<fs::path> place, std::exception_ptr) { done(place); });
                });
        };
    }

    std::unique_ptr<Emulator::Service> service;
    std::shared_ptr<HostTest::ScriptedExtension> extension;
    std::shared_ptr<FileProviderHost::Host> host;
};

// The program's delegate as it answers while uninstalling: quit at once; its last log line must not
// bring the base folder back.
struct UninstallingDelegate final : Platform::ApplicationDelegate {
    explicit UninstallingDelegate(ControllerState& state) : state(state) {}
    Platform::TerminateReply applicationShouldTerminate() override {
        // Quitting at once depends on markUninstalling having run; without it the reply would be
        // to wait.
        return state.uninstalling ? Platform::TerminateReply::terminateNow : Platform::TerminateReply::terminateLater;
    }
    // Logs after the data has been deleted, which is the moment when a log file could recreate the
    // base folder.
    void applicationWillTerminate() override { DriveLog::log(DriveLog::Level::info, "終了します"); }
    ControllerState& state;
};

TEST_F(UninstallRunTest, TheWholeRunSignedInLeavesOnlyTheUsersFilesAndTheTrash) {
    fs::path bundle = populate();
    Emulator::Account account;
    account.company = "acme";
    account.loginId = "taro";
    account.password = "p@ss-word";
    account.userId = 7;
    account.requiresDeviceApproval = false;
    service->addAccount(account);
    auto tokens = service->issueTokens(7);
    // Company and user id together give "acme-7", the name found in the conflict folder, the
    // keychain entry and the active domain's identifier.
    DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "taro", 7});
    DriveSharedState::saveSession(
        DriveSharedState::Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7, std::nullopt, std::nullopt});

    // The active domain carries an account suffix after a dot and the legacy one is the bare name.
    // The foreign one starts with the same letters but has no dot, so a plain prefix match would
    // wrongly remove it.
    const FP::Domain active{"VelmoraDrive.acme-7", "Velmora - taro"};
    const FP::Domain legacy{"VelmoraDrive", "Velmora"};
    const FP::Domain foreign{"VelmoraDriveX", "Velmora X"};
    for (const auto& domain : {active, legacy, foreign}) {
        std::exception_ptr error;
        host->addDomain(domain, [&](std::exception_ptr e) { error = e; });
        ASSERT_FALSE(error);
    }
    // Must be set before the write below: the next create fails as if the server could not be
    // reached, which leaves the file unsent and gives the removal something to preserve.
    extension->failNext(HostTest::ScriptedExtension::Call::create, FP::makeError(FP::Error::Code::serverUnreachable));
    host->fileSystem(active.identifier)->writeFile("/unsent.txt", "keep me");

    ControllerState state;
    state.signedIn = true;
    // Set by hand to match the one unsent file; the hook does not ask the host.
    state.pending = 1;
    Platform::ScriptedApplication application;
    UninstallingDelegate delegate(state);
    application.setDelegate(&delegate);

    auto context = makeContext(state);
    context.parts.fileProviderManager = host;
    context.parts.loginItem = loginItem;
    context.parts.bundle = bundle;
    auto removeDomain = domainRemoval();
    // The uninstall uses this for domains that the sign-out has not removed, here the legacy one.
    context.hooks.removeDomainPreservingUnsent = removeDomain;
    // The controller's sign-out: the service told, the session cleared, the active domain removed
    // keeping its unsent files, whose place the uninstall collects.
    context.hooks.signOut = [&state, removeDomain, active]() -> Task<> {
        ++state.signOuts;
        auto client = DriveSharedState::makeAPIClient();
        // The logout has to come before the cleanup, which clears the session it needs. It is a
        // blocking call, so it is moved off the loop.
        if (client) co_await Platform::Async::offload([&] { client->logout(); });
        DriveSharedState::signOutCleanup();
        std::optional<fs::path> place = co_await removeDomain(active);
        // The place is collected only during an uninstall. markUninstalling must therefore run
        // before the sign-out, and since it also empties the list, running it afterwards would
        // lose the place.
        if (place && state.uninstalling) state.preserved.push_back(*place);
        state.signedIn = false;
    };
    context.hooks.activateApplication = [&] {
        ++state.activations;
        application.activate();
    };
    context.hooks.terminate = [&] {
        ++state.terminations;
        application.terminate();
    };
    alerts->scriptedAnswers = {0, 0};
    run(DriveUninstall::confirmUninstall(context));

    // Signed out on the service; the program's domains gone, unsent files kept for the user.
    EXPECT_EQ(service->requests("drive/auth/logout").size(), 1u);
    // The two domains of the program are gone, and the one that merely resembles them is left.
    EXPECT_EQ(domainIdentifiers(), std::vector<std::string>{"VelmoraDriveX"});
    // The folder is the active domain's display name with the suffix for unsent files.
    fs::path preserved = home / "Velmora - taro (未送信)";
    EXPECT_EQ(readFile(preserved / "unsent.txt"), "keep me");
    EXPECT_FALSE(state.domainRegistered);
    EXPECT_EQ(state.healthCancels, 1);
    auto messages = this->messages();
    // Compares whole lines. The legacy domain's line is a prefix of the foreign one's, so the
    // substring search in logged() could not tell them apart.
    auto has = [&](const std::string& line) { return std::find(messages.begin(), messages.end(), line) != messages.end(); };
    EXPECT_TRUE(has("アンインストールを開始"));
    EXPECT_TRUE(has("ドライブ登録を削除: Velmora"));
    EXPECT_FALSE(has("ドライブ登録を削除: Velmora X"));
    EXPECT_TRUE(has("アンインストール: データを削除して終了します（競合コピーの退避 1 か所）"));

    // The alerts.
    ASSERT_EQ(alerts->alerts.size(), 2u);
    EXPECT_EQ(alerts->alerts[0].informativeText,
              confirmationBase + "\n\n未送信の変更が 1 件あります。該当ファイルは退避フォルダに保存され、ドライブからは削除されます。");
    const auto& summary = alerts->alerts[1];
    EXPECT_EQ(summary.messageText, "アンインストールを完了します");
    // Unsent changes and conflict copies have separate paragraphs because they were saved in
    // different places: one beside the drive in the home folder, the other in Documents.
    EXPECT_EQ(summary.informativeText, summaryFirstLine + "\n\n送信できなかった変更は「" + preserved.string() +
                                           "」に保存しました。\n\n送信できなかった競合コピーを「" +
                                           (documents / "VelmoraDrive").string() + "」に移しました。");
    expectButtons(summary, okButton());
    EXPECT_EQ(state.activations, 4);
    EXPECT_EQ(state.windowFronts, 2);

    // The conflict copy beside the user's file.
    EXPECT_EQ(readFile(documents / "VelmoraDrive" / "plan.txt"), "the user's plan");
    EXPECT_EQ(readFile(documents / "VelmoraDrive" / "plan 2.txt"), "the unsent plan");

    // Everything of the program's gone, the sentinel beside each untouched.
    EXPECT_FALSE(exists(root / "config" / "autostart" / (bundleIdentifier + ".desktop")));
    EXPECT_TRUE(exists(root / "config" / "autostart" / "other.desktop"));
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_TRUE(keychain->item("org.other.program", "device", groupIdentifier));
    for (const char* key : DriveUninstall::settingsKeys) EXPECT_FALSE(DriveSettings::defaults().object(key)) << key;
    EXPECT_EQ(DriveSettings::defaults().stringValue("otherKey"), "kept");
    EXPECT_FALSE(exists(root / "config" / bundleIdentifier));
    EXPECT_FALSE(exists(root / "config" / (bundleIdentifier + ".fp")));
    EXPECT_FALSE(exists(root / "config" / (bundleIdentifier + ".fpui")));
    EXPECT_TRUE(exists(root / "config" / (bundleIdentifier + ".fpx") / "defaults.json"));
    EXPECT_TRUE(exists(root / "config" / "other.suite" / "defaults.json"));
    EXPECT_FALSE(exists(root / "cache" / bundleIdentifier));
    EXPECT_TRUE(exists(root / "cache" / "sentinel"));
    EXPECT_FALSE(exists(root / "data" / "VelmoraDrive"));
    EXPECT_TRUE(exists(root / "data" / "sentinel"));
    EXPECT_FALSE(exists(base));
    EXPECT_TRUE(exists(root / "data" / groupIdentifier / "sentinel"));

    // The bundle, its launcher and the service configuration in the Trash.
    for (const std::string& name :
         std::vector<std::string>{"VelmoraDrive.app", bundleIdentifier + ".desktop", "service.json", "ca.pem"}) {
        // The Trash layout keeps an item under files and its origin under info as a .trashinfo of
        // the same name; an item without that record could not be restored.
        EXPECT_TRUE(exists(root / "data" / "Trash" / "files" / name)) << name;
        EXPECT_TRUE(exists(root / "data" / "Trash" / "info" / (name + ".trashinfo"))) << name;
    }
    EXPECT_FALSE(exists(bundle));
    EXPECT_FALSE(exists(root / "data" / "applications" / (bundleIdentifier + ".desktop")));
    EXPECT_TRUE(exists(root / "data" / "applications" / "other.desktop"));
    // Both files of the service configuration went to the Trash, so their emptied folder has to go
    // too.
    EXPECT_FALSE(exists(root / "config" / "VelmoraDrive"));

    // The quit, and nothing made again after it.
    EXPECT_EQ(state.terminations, 1);
    EXPECT_TRUE(application.hasTerminated());
    // Proves that the delegate logged during the quit, which gives the check after it its meaning:
    // the base folder is still absent although a line was written.
    EXPECT_TRUE(logged("終了します"));
    EXPECT_FALSE(exists(base));
}

}  // namespace
}  // namespace UninstallTest
