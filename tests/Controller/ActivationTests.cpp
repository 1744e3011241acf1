// The controller's entry into syncing and the least forms of its session operations, end to end:
// the emulator, the host and the loops on the manual clock.
#include "ControllerFixture.h"
#include "RecordingManager.h"

namespace ControllerTest {
namespace {

// The host's manager, for a drive whose process took longer to start than the add waited: the add
// registers the domain and answers that the process did not answer in time; the process has no
// manager until the test has it serve, and the watch tells the application so.
class LateDriveManager final : public FP::Manager {
public:
    explicit LateDriveManager(std::shared_ptr<FP::Manager> host) : host_(std::move(host)) {}
    void serve() {
        DomainServingHandler handler;
        {
            std::lock_guard lock(mutex_);
            serving_ = true;
            handler = handler_;
        }
        if (handler) handler(DriveController::makeDomain(DriveSharedState::currentAccount()).identifier, DomainServing::serving);
    }

    void addDomain(const FP::Domain& d, FP::ErrorCompletion c) override {
        host_->addDomain(d, [c = std::move(c)](std::exception_ptr error) {
            c(error ? error : FP::Error("VelmoraFileProviderHostErrorDomain", 2, "ドライブのプロセスが時間内に応答しませんでした。").pointer());
        });
    }
    void removeDomain(const FP::Domain& d, FP::ErrorCompletion c) override { host_->removeDomain(d, std::move(c)); }
    void removeDomain(const FP::Domain& d, FP::DomainRemovalMode mode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> c) override {
        host_->removeDomain(d, mode, std::move(c));
    }
    void getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> c) override { host_->getDomains(std::move(c)); }
    std::shared_ptr<FP::DomainManager> managerForDomain(const FP::Domain& d) override {
        std::lock_guard lock(mutex_);
        return serving_ ? host_->managerForDomain(d) : nullptr;
    }
    void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> c) override {
        host_->getIdentifierForUserVisibleFile(url, std::move(c));
    }
    void setDomainServingHandler(DomainServingHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    std::shared_ptr<FP::Manager> host_;
    std::mutex mutex_;
    bool serving_ = false;
    DomainServingHandler handler_;
};

class ActivationTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children", {{{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r"}}}}}}}});
        signIn();
    }
};

TEST_F(ActivationTest, ActivationRegistersTheDomainSyncsTheTreeAndPollsForChanges) {
    makeController();
    run(controller->activateDrive());
    EXPECT_TRUE(controller->isPolling.get());

    ASSERT_TRUE(runUntil([&] {
        return controller->isDomainRegistered.get() && !controller->isTreeSyncing.get() &&
               DriveSharedState::isFullTreeSynced();
    }));
    EXPECT_TRUE(stored("r"));
    EXPECT_TRUE(logged("差分ポーリングを開始（15 秒間隔）"));
    // The first cycle found no stored feed: it started one and asked for the whole tree again.
    EXPECT_TRUE(logged("差分取得の方式を updated-with-limit にした（初回 / 切替）: 全再列挙を要求"));
    EXPECT_TRUE(logged("全ツリー同期を開始（全再列挙）"));

    std::string added;
    service->withDrive([&](Emulator::Drive& drive) { added = drive.add("docs", "file", "new.txt", "n"); });
    const TimePoint changedAt = clock->now();
    ASSERT_TRUE(runUntil([&] { return logged("変更検知: "); }));
    EXPECT_TRUE(stored(added));
    EXPECT_LE(clock->now() - changedAt, 15s);
    EXPECT_TRUE(logged("変更検知: 更新 1 / 削除 0"));
    EXPECT_TRUE(controller->lastSyncAt.get());
    EXPECT_TRUE(controller->isOnline.get());

    controller->stopPolling();
    EXPECT_FALSE(controller->isPolling.get());
    EXPECT_FALSE(controller->pollTask);
}

TEST_F(ActivationTest, ARefusedSessionSignsOutLocallyAndTellsTheUser) {
    registerDomain();
    auto window = std::make_shared<Platform::ScriptedMainWindow>();
    Platform::ScriptedApplication application;
    adjustParts = [&](DriveController::Parts& parts) {
        parts.mainWindow = window;
        parts.application = &application;
    };
    makeController();
    syncTree();
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    service->expireAccessTokens();
    service->expireRefreshTokens();

    run(controller->pollOnce(false));

    EXPECT_FALSE(controller->session.get());
    EXPECT_TRUE(controller->authExpired.get());
    EXPECT_EQ(controller->selectedSection.get(), DriveController::Section::login);
    EXPECT_FALSE(controller->isDomainRegistered.get());
    EXPECT_TRUE(controller->healthTask);
    EXPECT_FALSE(controller->isTearingDown);
    EXPECT_FALSE(DriveSharedState::loadSession());
    EXPECT_TRUE(DriveSharedState::loadDeviceCredential()) << "the device credential stays";
    EXPECT_TRUE(service->requests("drive/auth/logout").empty()) << "the service is not told";
    ASSERT_FALSE(notificationCenter->posted.empty());
    EXPECT_EQ(notificationCenter->posted.back().title, "認証エラーが発生しました。");
    EXPECT_EQ(notificationCenter->posted.back().categoryIdentifier, "auth-expired");
    ASSERT_EQ(controller->notifications->size(), 1u) << "the rotation's queued notice is the one shown";
    EXPECT_TRUE(controller->notifications->front().posted);
    // The user is asked to come back, and the application and its window are brought forward.
    EXPECT_EQ(application.attentionRequests, 1);
    EXPECT_EQ(application.activations, 1);
    EXPECT_TRUE(window->visible);

    // A second report after the sign-out is only logged.
    run(controller->handleSessionInvalid());
    EXPECT_TRUE(logged("認証エラー: ログアウト処理中・ログアウト後のため無視"));
    EXPECT_EQ(application.attentionRequests, 1);
}

TEST_F(ActivationTest, ARefusalTheLoopFindsStillChecksForUnsentFilesBeforeTheDomainGoes) {
    registerDomain();
    makeController();
    syncTree();
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    service->expireAccessTokens();
    service->expireRefreshTokens();

    controller->startPolling();
    ASSERT_TRUE(runUntil([&] { return controller->authExpired.get(); }));

    EXPECT_FALSE(controller->session.get());
    EXPECT_FALSE(controller->isDomainRegistered.get());
    // The sign-out stopped the loop whose cycle found the refusal; its unsent check still ran.
    EXPECT_FALSE(logged("（時間切れ）"));
    EXPECT_TRUE(logged("（保留 0 件・手元のファイル "));
}

TEST_F(ActivationTest, LogLinesNameTheFileManagerInThisDesktopsWords) {
    registerDomain();
    makeController();
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));

    run(controller->handleAddDomainResult(nullptr, domain()));
    run(controller->openInFinder());

    EXPECT_TRUE(loggedExactly("ファイルマネージャに「Velmora」を登録しました"));
    EXPECT_TRUE(logged("ファイルマネージャで開きました: "));
    EXPECT_EQ(workspace->reveals.size(), 1u);
    for (const auto& entry : journal.entries()) EXPECT_EQ(entry.message.find("Finder"), std::string::npos) << entry.message;
}

// What the sign-in page shows when the drive cannot be registered: the error's own description,
// never its domain and code, which only the detail line of the log carries.
TEST_F(ActivationTest, AFailedRegistrationShowsTheErrorsDescription) {
    makeController();
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string shown, detail;
    };
    const std::vector<Case> cases{
        {"server unreachable", FP::makeError(FP::Error::Code::serverUnreachable), "サーバーに接続できません。",
         "domain=FileProviderErrorDomain code=-1004 サーバーに接続できません。"},
        {"a description of its own", FP::Error("VelmoraFileProviderHostErrorDomain", 1, "ディスクがいっぱいです。").pointer(),
         "ディスクがいっぱいです。", "domain=VelmoraFileProviderHostErrorDomain code=1 ディスクがいっぱいです。"},
        {"not the framework's", std::make_exception_ptr(std::runtime_error("disk full")), "disk full", "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(controller->handleAddDomainResult(c.error, domain()));
        EXPECT_EQ(controller->errorMessage.get(), "ドメイン登録に失敗: " + c.shown);
        EXPECT_TRUE(logged("ドメイン登録エラー詳細: " + c.detail)) << c.detail;
    }
}

// The add's bound ran out while the drive's process was still starting (taking in a folder full of
// files, a loaded machine): the drive is not left disconnected for the session, and it never reads as
// connected before it is.
TEST_F(ActivationTest, ADriveWhoseProcessAnsweredTheAddTooLateIsReconnectedOnceItServes) {
    // The last quit disconnected the drive.
    registerDomain();
    std::promise<std::exception_ptr> disconnected;
    host->managerForDomain(domain())->disconnect("quit", FP::DisconnectionOptions::temporary,
                                                 [&](std::exception_ptr e) { disconnected.set_value(e); });
    ASSERT_FALSE(disconnected.get_future().get());
    auto stateOnTheHost = [&] {
        auto domains = nlohmann::json::parse(readFile(root / "data" / "host" / "domains.json"));
        return domains.at(0).value("state", "");
    };
    ASSERT_EQ(stateOnTheHost(), "disconnected");
    auto late = std::make_shared<LateDriveManager>(host);
    managerOverride = late;
    makeController();

    run(controller->activateDrive());
    ASSERT_TRUE(runUntil([&] { return controller->errorMessage.get().has_value(); }));
    EXPECT_EQ(controller->errorMessage.get(), "ドメイン登録に失敗: ドライブのプロセスが時間内に応答しませんでした。");
    // Poll cycles go by while the process does not answer: the drive stays as the quit left it, and says so.
    const TimePoint failedAt = clock->now();
    ASSERT_TRUE(runUntil([&] { return clock->now() - failedAt >= 1min; }));
    EXPECT_TRUE(controller->isDriveDisconnected.get());
    EXPECT_EQ(stateOnTheHost(), "disconnected");

    // It serves at last: the watch tells the application, which lifts the quit's disconnection.
    late->serve();
    ASSERT_TRUE(runUntil([&] { return !controller->isDriveDisconnected.get(); }));
    EXPECT_EQ(stateOnTheHost(), "active");
    EXPECT_FALSE(controller->errorMessage.get());
    EXPECT_TRUE(logged("ドライブを再接続しました"));

    // The quit disconnects it again, and says so until the next activation reconnects it.
    run(controller->disconnectForQuit(5));
    EXPECT_TRUE(controller->isDriveDisconnected.get());
    EXPECT_EQ(stateOnTheHost(), "disconnected");
}

// Another program of the user disconnects the drive while the application syncs: from the watch's
// report the window says it is disconnected, and the next poll cycle connects it again (only the
// quit's own disconnection lasts, until the next launch). A program that keeps disconnecting it is
// answered once a cycle, never at once.
TEST_F(ActivationTest, ADriveAnotherProgramDisconnectsShowsDisconnectedUntilTheNextPollCycleConnectsItAgain) {
    registerDomain();
    auto recording = std::make_shared<RecordingManager>(host);
    managerOverride = recording;
    makeController();
    run(controller->activateDrive());
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get() && !controller->isDriveDisconnected.get(); }));
    auto stateOnTheHost = [&] {
        auto domains = nlohmann::json::parse(readFile(root / "data" / "host" / "domains.json"));
        return domains.at(0).value("state", "");
    };
    const std::string line = "ドライブが切断されました: 次の同期で再接続します";
    for (int time = 1; time <= 2; ++time) {
        SCOPED_TRACE(time);
        std::promise<std::exception_ptr> disconnected;
        host->managerForDomain(domain())->disconnect("another program", FP::DisconnectionOptions::temporary,
                                                     [&](std::exception_ptr e) { disconnected.set_value(e); });
        ASSERT_FALSE(disconnected.get_future().get());
        recording->tellServing(domain().identifier, FP::Manager::DomainServing::disconnected);
        const TimePoint toldAt = clock->now();
        loop->runUntil([] { return false; }, 10ms);
        EXPECT_TRUE(controller->isDriveDisconnected.get());
        EXPECT_EQ(stateOnTheHost(), "disconnected");
        const auto entries = journal.entries();
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == line; }), time);

        // The next cycle reconnects it: not before, and no later than a poll interval.
        ASSERT_TRUE(runUntil([&] { return !controller->isDriveDisconnected.get(); }));
        EXPECT_EQ(stateOnTheHost(), "active");
        EXPECT_GT(clock->now(), toldAt);
        EXPECT_LE(clock->now() - toldAt, DriveController::pollInterval);
        recording->tellServing(domain().identifier, FP::Manager::DomainServing::serving);
        loop->runUntil([] { return false; }, 10ms);
        EXPECT_FALSE(controller->isDriveDisconnected.get());
    }
}

TEST_F(ActivationTest, PendingItemsAreTheHostsHeldBackItems) {
    registerDomain();
    makeController();
    EXPECT_TRUE(run(controller->pendingItems()).empty()) << "nothing to ask before the registration is known";
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));

    extension->failNext(HostTest::ScriptedExtension::Call::create,
                        FP::makeError(FP::Error::Code::cannotSynchronize), 10);
    view()->writeFile("/held.txt", "x");

    auto items = run(controller->pendingItems());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].filename, "held.txt");
}

TEST_F(ActivationTest, TokensAreRenewedOnlyOnceTheyAreTwelveHoursOld) {
    struct Case {
        Duration age;
        std::size_t refreshes;
    };
    for (const Case& c : {Case{43199s, 0}, Case{43200s, 1}}) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.age).count()));
        service->clearRequests();
        signIn(clock->now() - c.age);
        makeController();
        run(controller->refreshTokensIfNeeded());
        EXPECT_EQ(service->requests("drive/auth/refresh").size(), c.refreshes);
        if (c.refreshes) {
            ASSERT_TRUE(controller->session.get()->refreshedAt);
            EXPECT_LT(std::chrono::abs(*controller->session.get()->refreshedAt - clock->now()), 1ms);
            EXPECT_TRUE(logged("トークンを先回りで更新しました"));
        }
    }
}

}  // namespace
}  // namespace ControllerTest
