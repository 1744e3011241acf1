// The upload-aware gate and the sync status list, from the host's pending items and the progress
// rows in the real store, on the manual clock.
#include "ControllerFixture.h"
#include "RecordingManager.h"

namespace ControllerTest {
namespace {

using Progress = DriveMetadataStore::UploadProgress;
using SyncItem = DriveController::SyncItem;

class SyncStatusTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children", {{{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r"}}}}}}}});
        signIn();
        registerDomain();
        recording = std::make_shared<RecordingManager>(host);
        managerOverride = recording;
        syncTree();
        makeController();
        ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    }

    // Files the host holds back: the extension refuses their creation for now.
    std::vector<std::string> holdBack(const std::vector<std::string>& names) {
        extension->failNext(HostTest::ScriptedExtension::Call::create, FP::makeError(FP::Error::Code::cannotSynchronize),
                            static_cast<int>(names.size()));
        for (const auto& name : names) view()->writeFile("/" + name, "x");
        std::vector<std::string> ids;
        for (const auto& item : run(controller->pendingItems())) ids.push_back(item.itemIdentifier.rawValue());
        EXPECT_EQ(ids.size(), names.size());
        return ids;
    }
    std::string pendingId(const std::string& name) {
        for (const auto& item : run(controller->pendingItems()))
            if (item.filename == name) return item.itemIdentifier.rawValue();
        ADD_FAILURE() << name;
        return "";
    }
    void row(const std::string& key, const std::string& name, Progress::Status status, std::string kind = "create",
             std::optional<std::string> error = std::nullopt) {
        Progress p;
        p.itemKey = key;
        p.name = name;
        p.parentName = "Docs";
        p.kind = std::move(kind);
        p.status = status;
        p.bytesSent = status == Progress::Status::done ? 10 : 4;
        p.bytesTotal = 10;
        p.error = std::move(error);
        store().upsertUploadProgress(p);
    }
    std::vector<std::pair<std::string, std::size_t>> shown() {
        std::vector<std::pair<std::string, std::size_t>> list;
        for (const auto& item : controller->syncItems.get()) list.emplace_back(item.name, item.state.index());
        return list;
    }
    bool hasRow(const std::string& key) {
        for (const auto& r : store().listUploadProgress(600))
            if (r.itemKey == key) return true;
        return false;
    }

    // How many cycles put their fetch off.
    std::size_t deferrals() {
        auto entries = journal.entries();
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.message.starts_with("差分取得を見送り: ");
        }));
    }

    std::shared_ptr<RecordingManager> recording;
};

constexpr std::size_t uploading = 0, failed = 1, waiting = 2, done = 3;

TEST_F(SyncStatusTest, TheGateSkipsOnlyWhileUploadsAreActiveOnlineUnrestrictedAndTheLastFetchIsRecent) {
    struct Case {
        const char* name;
        bool pending;
        bool online;
        bool restricted;
        std::optional<int> lastFetchAge;
        bool skip;
    };
    const Case cases[] = {
        {"nothing pending", false, true, false, 10, false},
        {"restricted", true, true, true, 10, false},
        {"offline", true, false, false, 10, false},
        {"no fetch yet", true, true, false, std::nullopt, false},
        {"fetched 299 s ago", true, true, false, 299, true},
        {"fetched 301 s ago", true, true, false, 301, false},
    };
    auto ids = holdBack({"a.txt"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pending items listed as failed do not count as waiting.
        if (!c.pending) row(ids[0], "a.txt", Progress::Status::failed);
        controller->isOnline = c.online;
        controller->lastSyncAt = c.lastFetchAge ? std::optional<TimePoint>(clock->now() - std::chrono::seconds(*c.lastFetchAge))
                                                : std::nullopt;
        EXPECT_EQ(run(controller->shouldDeferFetch(c.restricted)), c.skip);
        store().deleteUploadProgress(ids[0]);
    }
    EXPECT_TRUE(logged("差分取得を見送り: 送信待ち・送信中 1 件・最後の上りの完了 -"));
    EXPECT_TRUE(logged("送信中ですが、前回の取得から 301 秒経ったので差分取得を行います（送信待ち・送信中 1 件）"));
}

// While files are being sent the gate puts the fetch off, yet each such cycle asks the service
// whether it answers: an outage shows as offline within one poll interval, a refused connection at
// once, and the next answer brings the drive back.
TEST_F(SyncStatusTest, AnOutageWhileFilesAreSentShowsOfflineWithinOnePollInterval) {
    // A file waiting to be sent for the whole test: the extension keeps answering "not now".
    extension->failNext(HostTest::ScriptedExtension::Call::create, FP::makeError(FP::Error::Code::cannotSynchronize), 1000);
    view()->writeFile("/big.bin", "x");
    ASSERT_EQ(run(controller->pendingItems()).size(), 1u);
    const std::uint16_t port = service->port();
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "silent");
        const auto fetchedBefore = controller->lastSyncAt.get();
        controller->startPolling();
        ASSERT_TRUE(runUntil([&] { return controller->isOnline.get() && controller->lastSyncAt.get() != fetchedBefore; }));
        if (refused) {
            service->stop();
        } else {
            service->addFault("healthcheck", heldAt("outage"));
        }
        const TimePoint from = clock->now();
        const auto deferredBefore = deferrals();
        if (refused) {
            ASSERT_TRUE(runUntil([&] { return !controller->isOnline.get(); }));
            EXPECT_EQ(clock->now() - from, 15s) << "the next cycle's check is refused at once";
        } else {
            // The next cycle puts its fetch off and asks the service, which keeps the request.
            ASSERT_TRUE(runUntil([&] { return deferrals() == deferredBefore + 1; }));
            ASSERT_TRUE(waitUntil([&] { return service->heldRequests("outage") == 1; }));
            EXPECT_EQ(clock->now() - from, 15s);
            clock->advance(14s);
            loop->runUntil([] { return false; }, 10ms);
            EXPECT_TRUE(controller->isOnline.get());
            clock->advance(1s);
            ASSERT_TRUE(waitUntil([&] { return !controller->isOnline.get(); }));
        }
        EXPECT_EQ(deferrals(), deferredBefore + 1);
        if (refused) service->start(port);
        else service->release("outage");
        ASSERT_TRUE(runUntil([&] { return controller->isOnline.get(); }, 60s));
        controller->stopPolling();
        ASSERT_TRUE(runUntil([&] { return loop->inFlight() == 0; }, 30s));
    }
}

// The manager tells the application when the drive's process serves with its drive not mounted:
// what is put in the drive's folder then reaches nothing, and the controller says so until the drive
// is mounted again. Another account's drive changes nothing.
TEST_F(SyncStatusTest, ADriveReportedNotMountedIsNotMountedForTheControllerUntilItIsMountedAgain) {
    using State = FP::Manager::DomainServing;
    const std::string mine = domain().identifier;
    const std::string other = DriveController::makeDomain(Account{"acme", "hanako", 8}).identifier;
    const std::string notMountedLine = "ドライブがマウントされていません: フォルダに置いたものは同期されません";
    const std::string mountedLine = "ドライブが再びマウントされています";
    auto times = [&](const std::string& line) {
        auto entries = journal.entries();
        return std::count_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == line; });
    };
    struct Step {
        std::string domain;
        State state;
        bool mounted;
        // How often each line has been logged by then: once per change.
        long notMountedLines, mountedLines;
    };
    const Step steps[] = {
        {mine, State::notMounted, false, 1, 0}, {other, State::serving, false, 1, 0}, {mine, State::notMounted, false, 1, 0},
        {mine, State::serving, true, 1, 1},     {other, State::notMounted, true, 1, 1},
    };
    ASSERT_TRUE(controller->isDriveMounted.get());
    for (const Step& step : steps) {
        SCOPED_TRACE((step.domain == mine ? "mine " : "other ") + std::to_string(static_cast<int>(step.state)));
        recording->tellServing(step.domain, step.state);
        loop->runUntil([] { return false; }, 10ms);
        EXPECT_EQ(controller->isDriveMounted.get(), step.mounted);
        EXPECT_TRUE(controller->isDriveServing.get());
        EXPECT_EQ(times(notMountedLine), step.notMountedLines);
        EXPECT_EQ(times(mountedLine), step.mountedLines);
    }
}

TEST_F(SyncStatusTest, ARecentOwnCompletionCountsAsActiveAndStaleUploadRowsArePruned) {
    store().recordSyncDone("r", "update", clock->now());
    row("stale", "stale.txt", Progress::Status::uploading);
    clock->advance(9s);
    controller->isOnline = true;  // the service answered the fetch of a minute ago
    controller->lastSyncAt = clock->now() - 60s;
    EXPECT_TRUE(run(controller->shouldDeferFetch(false)));
    EXPECT_TRUE(logged("差分取得を見送り: 送信待ち・送信中 0 件・最後の上りの完了 9 秒前"));
    EXPECT_TRUE(hasRow("stale"));

    clock->advance(601s);
    controller->lastSyncAt = clock->now();
    EXPECT_FALSE(run(controller->shouldDeferFetch(false)));
    EXPECT_FALSE(hasRow("stale")) << "an uploading row not written for 600 s goes";
}

TEST_F(SyncStatusTest, TheListShowsUploadingFailedWaitingAndDoneInOrder) {
    auto ids = holdBack({"file10.txt", "file2.txt", "B.txt", "a.txt", "sent.txt"});
    row(pendingId("file10.txt"), "file10.txt", Progress::Status::uploading);
    row(pendingId("file2.txt"), "file2.txt", Progress::Status::uploading);
    row(pendingId("sent.txt"), "sent.txt", Progress::Status::done);
    row(pendingId("a.txt"), "a.txt", Progress::Status::failed, "create", std::string("容量不足"));
    // A failure whose item still exists locally, one whose item is gone, and a finished upload.
    row(pendingId("B.txt"), "B.txt", Progress::Status::failed, "createFolder");
    row("vanished", "vanished.txt", Progress::Status::failed);
    row("finished", "finished.txt", Progress::Status::done);

    run(controller->refreshSyncItems());
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::size_t>>{{"file2.txt", uploading},
                                                                         {"file10.txt", uploading},
                                                                         {"sent.txt", uploading},
                                                                         {"a.txt", failed},
                                                                         {"B.txt", failed},
                                                                         {"finished.txt", done}}));
    const auto& items = controller->syncItems.get();
    EXPECT_EQ(items[2].state, (SyncItem::State{SyncItem::Uploading{10, 10}})) << "a done row while still pending";
    EXPECT_EQ(items[3].state, (SyncItem::State{SyncItem::Failed{"容量不足"}}));
    EXPECT_EQ(items[4].state, (SyncItem::State{SyncItem::Failed{"失敗"}}));
    EXPECT_EQ(items[0].parentName, "Docs");
    EXPECT_FALSE(hasRow("vanished"));
    EXPECT_TRUE(logged("同期状況: 対象が無くなった失敗の記録を消去 "));

    // Forgetting the failures shows the pending ones as waiting.
    controller->clearFailedItems();
    ASSERT_TRUE(runUntil([&] { return controller->syncStateCounts().failed == 0; }));
    EXPECT_EQ(controller->syncStateCounts().waiting, 2);

    // Asked to resend, the host sends everything: each entry is done for 5 s and then leaves.
    for (const auto& key : {pendingId("file10.txt"), pendingId("file2.txt"), pendingId("sent.txt")})
        store().deleteUploadProgress(key);
    controller->retryFailedItems();
    settleHost();
    ASSERT_TRUE(run(controller->pendingItems()).empty());
    run(controller->refreshSyncItems());
    EXPECT_EQ(controller->syncStateCounts().done, static_cast<std::int64_t>(ids.size()) + 1);
    clock->advance(3s);
    run(controller->refreshSyncItems());
    EXPECT_EQ(controller->syncStateCounts().done, static_cast<std::int64_t>(ids.size()) + 1);
    clock->advance(3s);
    run(controller->refreshSyncItems());
    EXPECT_TRUE(controller->syncItems.get().empty());
}

// A file in a new folder whose creation failed cannot be sent before the folder is: it shows as
// failed with that reason, not as waiting, and counts as nothing waiting for the gate.
TEST_F(SyncStatusTest, AnItemWaitingBehindAFailureShowsAsFailedWithItsReasonAndDoesNotHoldTheFetch) {
    extension->failNext(HostTest::ScriptedExtension::Call::create, FP::makeError(FP::Error::Code::cannotSynchronize));
    view()->makeDirectory("/新規");
    view()->writeFile("/新規/inside.txt", "x");
    settleHost();
    row(pendingId("新規"), "新規", Progress::Status::failed, "createFolder", std::string("容量不足"));

    run(controller->refreshSyncItems());
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::size_t>>{{"inside.txt", failed}, {"新規", failed}}));
    EXPECT_EQ(controller->syncItems.get()[0].state, (SyncItem::State{SyncItem::Failed{"「新規」を送信できないため待機中"}}));

    controller->isOnline = true;
    controller->lastSyncAt = clock->now() - 10s;
    EXPECT_FALSE(run(controller->shouldDeferFetch(false)));
    EXPECT_EQ(run(controller->pendingItems()).size(), 2u) << "both are still unsent";
}

TEST_F(SyncStatusTest, ACreationRemovedHereBeforeItWasSentLeavesTheListWithoutShowingDone) {
    holdBack({"gone.txt", "kept.txt"});
    run(controller->refreshSyncItems());
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::size_t>>{{"gone.txt", waiting}, {"kept.txt", waiting}}));

    // One is deleted before it was ever sent; the other is then sent.
    view()->removeFile("/gone.txt");
    controller->retryFailedItems();
    settleHost();
    ASSERT_TRUE(run(controller->pendingItems()).empty());
    run(controller->refreshSyncItems());
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::size_t>>{{"kept.txt", done}}));
}

TEST_F(SyncStatusTest, ARefreshThatEndsAfterANewerOneLeavesTheNewerList) {
    // A file that went up and whose update then failed: the refresh asks the drive where it is.
    view()->writeFile("/f.txt", "x");
    settleHost();
    auto sent = extension->childNamed("", "f.txt");
    ASSERT_TRUE(sent);
    row(sent->id, "f.txt", Progress::Status::failed, "update", std::string("容量不足"));
    run(controller->refreshSyncItems());
    ASSERT_EQ(controller->syncStateCounts().failed, 1);
    recording->holdLocations(true);
    bool olderEnded = false;
    spawn(*loop, [&]() -> Task<> {
        co_await controller->refreshSyncItems();
        olderEnded = true;
    });
    // The older refresh has read the failure and waits for the drive's answer.
    ASSERT_TRUE(waitUntil([&] { return recording->heldLocations() == 1; }));

    // The failures are forgotten and a newer refresh lists nothing.
    recording->holdLocations(false);
    store().deleteUploadProgress(sent->id);
    run(controller->refreshSyncItems());
    EXPECT_TRUE(controller->syncItems.get().empty());

    // The older one ends last: its list, with the forgotten failure, is not shown.
    recording->releaseLocations();
    ASSERT_TRUE(waitUntil([&] { return olderEnded; }));
    EXPECT_TRUE(controller->syncItems.get().empty());
    EXPECT_EQ(controller->syncStateCounts().failed, 0);
}

TEST_F(SyncStatusTest, RetryAsksTheSystemToResendAndCountsOwnCompletionsOfTheSession) {
    store().recordSyncDone("r", "update", clock->now());
    controller->retryFailedItems();
    EXPECT_EQ(recording->signals(), (std::vector<std::string>{"resolved -2005", "resolved -1004"}));
    EXPECT_EQ(controller->syncRetryRequestedAt.get(), clock->now());
    EXPECT_TRUE(logged("同期状況: 失敗した項目の再送を依頼"));
    ASSERT_TRUE(runUntil([&] { return controller->syncCompletedCount.get() == 1; }));

    // Idle for more than a minute: a new session counts only what completes from then on.
    clock->advance(61s);
    run(controller->refreshSyncItems());
    EXPECT_EQ(controller->syncCompletedCount.get(), 0);
}

}  // namespace
}  // namespace ControllerTest
