// The poll loop and its cycle on the manual clock against the emulator and the host: the loop's
// timing, coalesced cycles, a stop that reaches the cycle in flight, deferred deletions, the signal
// order, and the device restriction's pause and resume.
#include "ControllerFixture.h"
#include "RecordingManager.h"

#include "Shared/DriveSharedStateExtensionStore.h"

namespace ControllerTest {
namespace {

// fetches() searches for the same text without the asterisk, so the two have to be changed
// together.
const char* const updatedPath = "nodes/updated-with-limit*";

// SetUp leaves a signed-in controller with a registered domain and a stored tree, but no loop
// running. A test then either starts single cycles with pollOnce(), which it controls step by
// step, or the loop with startPolling(), whose timing follows the test's clock.
class PollLoopTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        // The tests refer to these nodes by id: new files go into "docs", "r" is renamed and
        // "gone" is deleted.
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children",
                           {{{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r"}},
                            {{"type", "file"}, {"name", "gone.txt"}, {"id", "gone"}, {"content", "g"}}}}}}}});
        signIn();
        registerDomain();
        recording = std::make_shared<RecordingManager>(host);
        // Has to be set before makeController(), or the controller would be built with another
        // manager and no signal would be recorded.
        managerOverride = recording;
        syncTree();
        // The tree is stored already. Marking it complete keeps the controller from listing it all
        // again, which would add requests and signals to those the tests count.
        DriveSharedState::setFullTreeSynced(true);
        makeController();
        ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    }

    // Counts every fetch since the test began, including those that failed, so tests compare
    // running totals.
    std::size_t fetches() {
        auto all = service->requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
            return r.path.find("nodes/updated-with-limit") != std::string::npos;
        }));
    }
    // The deletion the extension defers when the user deletes a file.
    void deleteLocally(const std::string& nodeId) {
        // The node comes from the local store and only a pending record is written; the service
        // hears of the deletion from a later cycle.
        auto node = stored(nodeId);
        ASSERT_TRUE(node);
        ASSERT_TRUE(DriveSharedState::recordPendingDelete(*node));
    }
    // Counts requests, not successes: a deletion the service refused is included.
    std::size_t deletions() { return service->requests("nodes/delete").size(); }

    std::shared_ptr<RecordingManager> recording;
};

TEST_F(PollLoopTest, TheLoopPollsAtOnceThenFifteenSecondsAfterEachCycleEndsAndCoalescesRefreshes) {
    controller->startPolling();
    // A second start while the loop runs must not begin a second loop, which would show as two
    // cycles here.
    controller->startPolling();
    ASSERT_TRUE(runUntil([&] { return controller->cyclesStarted() == 1 && fetches() == 1; }));
    EXPECT_EQ(elapsed(), 0s) << "the first cycle runs at once";

    // The second cycle's fetch takes 4 s; two refreshes asked meanwhile share one cycle after it.
    service->addFault(updatedPath, heldAt("slow"));
    // The clock is not advanced by hand: runUntil moves it to what is due next, which is why 15 s
    // have passed below.
    ASSERT_TRUE(runUntil([&] { return controller->cyclesStarted() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return service->heldRequests("slow") == 1; }));
    EXPECT_EQ(elapsed(), 15s);
    int refreshed = 0;
    // The refreshes are spawned because both have to wait for the held cycle. Its fetch began
    // before they were asked for, so it cannot serve them, but one later cycle can serve both.
    for (int i = 0; i < 2; ++i)
        spawn(*loop, [&]() -> Task<> {
            co_await controller->pollOnce(false);
            ++refreshed;
        });
    clock->advance(4s);
    service->release("slow");
    ASSERT_TRUE(runUntil([&] { return refreshed == 2; }));
    EXPECT_EQ(controller->cyclesStarted(), 3) << "both refreshes were served by one more cycle";
    EXPECT_EQ(fetches(), 3u);

    // The loop's next cycle comes 15 s after the end of the one before.
    const TimePoint lastEnd = clock->now();
    ASSERT_TRUE(runUntil([&] { return controller->cyclesStarted() == 4; }));
    EXPECT_EQ(clock->now() - lastEnd, 15s);
    // The pause is counted from the end of a cycle, not its start: 15 s to the second cycle, 4 s
    // of held fetch, then 15 s more make 34 s.
    EXPECT_EQ(since(clock->now()), 34s);

    // Stopped during its sleep, the loop still runs one more cycle, then ends.
    pass(1s);
    controller->stopPolling();
    EXPECT_FALSE(controller->isPolling.get());
    // Two minutes would have room for several more cycles, so a count of five, one above the four
    // before, shows that the loop has really ended.
    pass(2min);
    EXPECT_EQ(controller->cyclesStarted(), 5);
}

TEST_F(PollLoopTest, StoppingTheLoopEndsTheCycleInFlightWithoutCallingTheServiceUnreachable) {
    controller->startPolling();
    ASSERT_TRUE(runUntil([&] { return controller->cyclesStarted() == 1 && fetches() == 1; }));
    service->addFault(updatedPath, heldAt("slow"));
    ASSERT_TRUE(runUntil([&] { return controller->cyclesStarted() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return service->heldRequests("slow") == 1; }));
    // Taken while the second cycle hangs, so it is the time of the first cycle's success, which
    // the abandoned one must not change.
    const auto lastSync = controller->lastSyncAt.get();

    controller->stopPolling();
    // The request is still held at this point, so nothing but the stop can have ended it.
    ASSERT_TRUE(waitUntil([&] { return loop->inFlight() == 0; })) << "the fetch in flight was abandoned";
    pass(2min);
    service->release("slow");
    // Unlike a stop during the sleep, a stop during a cycle is followed by no further one.
    EXPECT_EQ(controller->cyclesStarted(), 2);
    // An abandoned fetch says nothing about the service, so it is neither logged as a failure nor
    // shown as being offline.
    EXPECT_TRUE(controller->isOnline.get());
    EXPECT_EQ(controller->lastSyncAt.get(), lastSync);
    EXPECT_FALSE(logged("ポーリング失敗"));
}

TEST_F(PollLoopTest, DeferredDeletionsGoOutOnceSevenSecondsOldAndNotWhileRestricted) {
    deleteLocally("gone");
    // At 6 s the deletion is one second too young. The 2 s added below make it 8 s old, so from
    // then on only the restriction can hold it back.
    clock->advance(6s);
    run(controller->pollOnce(false));
    EXPECT_EQ(deletions(), 0u);

    DriveSharedState::recordDeviceRestriction(DriveDeviceStatus::pending, false);
    controller->deviceRestriction = DriveDeviceStatus::pending;
    clock->advance(2s);
    // The fetch has to fail here, because a cycle that succeeds lifts the restriction and would
    // send the deletion after all.
    service->addFault(updatedPath, answering(500));
    run(controller->pollOnce(false));
    EXPECT_EQ(deletions(), 0u) << "a restricted cycle sends none";

    // Only the stored record is cleared; the controller's own value was not reset by the test, and
    // the deletion still goes out in the next cycle.
    DriveSharedState::clearDeviceRestriction(false);
    recording->clearSignals();
    run(controller->pollOnce(false));
    ASSERT_EQ(deletions(), 1u);
    EXPECT_FALSE(service->node("gone"));
    EXPECT_TRUE(recording->signals().empty()) << "a deletion the service took signals nothing";
}

TEST_F(PollLoopTest, ChangedContainersAreSignalledBeforeTheWorkingSet) {
    // This cycle takes in what the set-up left over, so that the new file is the only change in
    // the next one.
    run(controller->pollOnce(false));
    recording->clearSignals();
    service->withDrive([&](Emulator::Drive& drive) { drive.add("docs", "file", "new.txt", "n"); });
    run(controller->pollOnce(false));
    // The whole list is compared, so the order counts and so does the absence of a signal for any
    // container that did not change.
    EXPECT_EQ(recording->signals(), (std::vector<std::string>{"signal docs", "signal working-set"}));
    EXPECT_TRUE(logged("変更検知: 更新 1 / 削除 0"));

    recording->clearSignals();
    run(controller->pollOnce(false));
    EXPECT_TRUE(recording->signals().empty()) << "nothing changed, nothing signalled";

    controller->startPolling();
    // The loop has had no chance to run since startPolling(), so these two signals come from the
    // call itself and not from its first cycle.
    EXPECT_EQ(recording->signals(), (std::vector<std::string>{"signal root-container", "signal working-set"}));
}

TEST_F(PollLoopTest, ARefusedDevicePausesWithItsNoticeAndTheNextSuccessResumesWithOneExtraCycle) {
    run(controller->pollOnce(false));
    deleteLocally("gone");
    // The deletion is past its 7 s before the device is refused, so its age cannot be what holds
    // it back.
    clock->advance(8s);
    service->rejectDevice(device, std::nullopt);

    for (int i = 0; i < 2; ++i) run(controller->pollOnce(false));
    EXPECT_EQ(controller->deviceRestriction.get(), DriveDeviceStatus::rejected);
    EXPECT_TRUE(controller->isOnline.get());
    auto record = DriveSharedState::loadDeviceRestriction();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, DriveDeviceStatus::rejected);
    auto paused = std::count_if(notificationCenter->posted.begin(), notificationCenter->posted.end(),
                                [](const auto& n) { return n.title == "同期を一時停止しています: デバイス認証が必要です"; });
    EXPECT_EQ(paused, 1) << "the same status pauses once";
    EXPECT_TRUE(loggedExactly("デバイス制限で同期を一時停止（rejected）"));
    EXPECT_TRUE(service->node("gone")) << "the refused device deleted nothing";
    const std::size_t refusedDeletions = deletions();
    // The first cycle may send the deletion before it learns of the refusal; the second already
    // knows. Hence at most one, and not exactly none.
    EXPECT_LE(refusedDeletions, 1u) << "the restricted cycle sends none";

    service->approveDevice(device);
    recording->clearSignals();
    const auto before = controller->cyclesStarted();
    run(controller->pollOnce(false));
    // At once is told by the test's clock; the wall clock only bounds how long the service may take.
    const TimePoint lifted = clock->now();
    // Two cycles for one call: the first succeeds and lifts the restriction, and the second is
    // started by the lift, since the first had begun as a restricted one and held the deletion
    // back.
    ASSERT_TRUE(runUntil([&] { return controller->cyclesStarted() == before + 2 && !service->node("gone"); }, 1min));
    EXPECT_LT(clock->now() - lifted, 1s) << "the lift runs one extra cycle at once, which sends the held deletion";
    EXPECT_FALSE(controller->deviceRestriction.get());
    EXPECT_FALSE(DriveSharedState::loadDeviceRestriction());
    ASSERT_FALSE(notificationCenter->posted.empty());
    auto resumed = std::count_if(notificationCenter->posted.begin(), notificationCenter->posted.end(),
                                 [](const auto& n) { return n.title == "同期を再開しました"; });
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(logged("デバイス制限が解除されたため同期を再開"));
    auto signals = recording->signals();
    ASSERT_GE(signals.size(), 3u);
    // Only the first three are compared, because the extra cycle may add signals of its own. The
    // error has to be resolved before the containers are signalled.
    EXPECT_EQ(std::vector<std::string>(signals.begin(), signals.begin() + 3),
              (std::vector<std::string>{"resolved -1004", "signal root-container", "signal working-set"}));
    EXPECT_FALSE(controller->isTreeSyncing.get()) << "a completed tree is not listed again";
}

// The controller was built before the record was written, so it meets the record during the cycle,
// together with a different answer from the service. Only the answer is announced.
TEST_F(PollLoopTest, ARestrictionTheExtensionRecordedIsShownWithItsNoticeAndNotAnnouncedAgain) {
    // What the extension leaves when the service refuses the device during one of its operations.
    DriveSharedState::recordDeviceRestriction(DriveDeviceStatus::pending, true);
    service->stopDevice(device);
    run(controller->pollOnce(false));
    EXPECT_EQ(controller->deviceRestriction.get(), DriveDeviceStatus::stopped) << "the service's answer replaces it";
    EXPECT_TRUE(loggedExactly("デバイス制限で同期を一時停止（stopped）"));
    EXPECT_FALSE(loggedExactly("デバイス制限で同期を一時停止（pending）")) << "the extension's record is not announced again";
    EXPECT_TRUE(controller->isOnline.get());
}

TEST_F(PollLoopTest, ACycleKeepsTheAccountItStartedFor) {
    run(controller->pollOnce(false));
    std::string added;
    // Added before the fetch is held, so the answer released later carries this change and there
    // is something that could land in the wrong store.
    service->withDrive([&](Emulator::Drive& drive) { added = drive.add("docs", "file", "late.txt", "l"); });
    service->addFault(updatedPath, heldAt("slow"));
    bool done = false;
    spawn(*loop, [&]() -> Task<> {
        co_await controller->pollOnce(false);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return service->heldRequests("slow") == 1; }));
    const auto lastSync = controller->lastSyncAt.get();

    // Another account is selected while the fetch waits.
    const Account other{"acme", "jiro", 8};
    DriveSharedState::setActiveAccount(other);
    service->release("slow");
    ASSERT_TRUE(waitUntil([&] { return done; }));

    EXPECT_EQ(controller->lastSyncAt.get(), lastSync) << "the cycle of the former account changes nothing shown";
    // The store opened here is that of the account now active, which is the new one.
    EXPECT_TRUE(DriveSharedState::openMetadataStore().allNodes().empty()) << "nothing went into the new account's store";
    // While this object lives, stored() reads the former account's store; without it the check
    // would look in the new one.
    DriveSharedState::AccountScope former(driveAccount);
    EXPECT_TRUE(stored(added)) << "the change went into the store of the account the cycle started for";
}

TEST_F(PollLoopTest, AFailedFetchGoesOfflineAndLogsOnce) {
    run(controller->pollOnce(false));
    ASSERT_TRUE(controller->isOnline.get()) << "the service answered";
    // One fault for each of the three cycles. They are then used up, so the fourth cycle is
    // answered and goes back online.
    for (int i = 0; i < 3; ++i) service->addFault(updatedPath, answering(503));
    for (int i = 0; i < 3; ++i) run(controller->pollOnce(false));
    EXPECT_FALSE(controller->isOnline.get());
    auto entries = journal.entries();
    // Three failures give one line: the failure is logged when it begins, not again for each
    // cycle.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) { return e.message.starts_with("ポーリング失敗: "); }),
              1);
    run(controller->pollOnce(false));
    EXPECT_TRUE(controller->isOnline.get());
}

// Offline once the service leaves a request of the cycle unanswered for one poll interval, long
// before the request's own time-out; online again with the answer.
TEST_F(PollLoopTest, AFetchTheServiceLeavesUnansweredForAPollIntervalGoesOfflineUntilItIsAnswered) {
    run(controller->pollOnce(false));
    ASSERT_TRUE(controller->isOnline.get());
    service->addFault(updatedPath, heldAt("silent"));
    bool done = false;
    spawn(*loop, [&]() -> Task<> {
        co_await controller->pollOnce(false);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return service->heldRequests("silent") == 1; }));
    // The steps add up: after 14 s the drive is still online, and one second later, at 15 s, it is
    // offline while the same request still waits. The expected value comes from the step itself.
    for (auto step : {14s, 1s}) {
        clock->advance(step);
        loop->runUntil([] { return false; }, 10ms);
        EXPECT_EQ(controller->isOnline.get(), step == 14s) << "after " << step.count() << " s more";
    }
    EXPECT_TRUE(loggedExactly("ポーリング失敗: サーバーが 15 秒応答しません"));
    service->release("silent");
    // The late answer is still used: the same cycle completes and brings the drive online, with no
    // new request needed.
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(controller->isOnline.get());
}

// A cycle that only starts the change feed anew asks the service nothing: with the service gone,
// it leaves the drive offline; the next cycle that the service answers brings it online.
TEST_F(PollLoopTest, ACycleThatAsksTheServiceNothingDoesNotMakeItLookOnline) {
    // The stored state names another way of fetching changes than the controller uses, so the next
    // cycle only resets the feed and asks for a new listing.
    DriveSharedState::saveSyncState(DriveSharedState::SyncState{"updated", std::string("2025-01-31T09:15:02.123Z")});
    // The service must return on the same port, as the controller keeps the address it was built
    // with.
    const std::uint16_t port = service->port();
    service->stop();
    run(controller->pollOnce(false));
    EXPECT_TRUE(logged("差分取得の方式を updated-with-limit にした（初回 / 切替）: 全再列挙を要求"));
    EXPECT_FALSE(controller->isOnline.get());
    service->start(port);
    run(controller->pollOnce(false));
    EXPECT_TRUE(controller->isOnline.get());
}

TEST_F(PollLoopTest, ADatabaseThatCannotBeReadAtTheStartOfACycleIsNotBeingOffline) {
    // Busy past its time-out or damaged: the run cannot read where it stands, and fails.
    // A file put in its place, without the old one's log (the connections kept open stay on theirs).
    const fs::path file = DriveSharedState::metadataStoreFile();
    writeFile(file.string() + ".damaged", std::string(4096, 'x'));
    fs::rename(file.string() + ".damaged", file);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
    // Set by hand because no cycle has run yet; a value of false would not show whether the
    // failing cycle left it alone.
    controller->isOnline = true;  // the service answered before

    run(controller->pollOnce(false));

    EXPECT_TRUE(controller->isOnline.get());
    EXPECT_FALSE(controller->lastSyncAt.get());
    // The two messages differ right after the first word: the colon in this one keeps it from
    // matching the database message checked below.
    EXPECT_FALSE(logged("ポーリング失敗: "));
    EXPECT_TRUE(logged("ポーリング失敗（データベースを使えません）: "));
}

TEST_F(PollLoopTest, ABatchTheDatabaseRefusesIsAFailedCycleThatKeepsItsCursorAndSaysSo) {
    service->withDrive([](Emulator::Drive& drive) { drive.rename("r", "r2.txt"); });
    // Read before the failure, so that it can be shown unchanged afterwards. A cursor moved past a
    // batch that was not stored would lose the rename for good.
    const auto cursor = DriveSharedState::loadSyncState();
    // A change may be written as an insert or as an update, so both are refused. The trigger
    // aborts the statement with the text that the log line must carry.
    for (const char* when : {"INSERT", "UPDATE"}) {
        store().exec(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                     " ON nodes BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }
    controller->isOnline = false;  // what the window shows is left as it was, whichever it is

    // Each cycle fetches the same batch and fails on it again, yet the journal gets one line for
    // all three.
    for (int i = 0; i < 3; ++i) run(controller->pollOnce(false));

    EXPECT_FALSE(controller->lastSyncAt.get()) << "nothing was synced";
    EXPECT_FALSE(controller->isOnline.get());
    EXPECT_EQ(DriveSharedState::loadSyncState(), cursor);
    EXPECT_EQ(stored("r")->name, "r.txt");
    auto entries = journal.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) {
                                return e.message.starts_with("ポーリング失敗（データベースを使えません）: ") &&
                                       e.message.find("database or disk is full") != std::string::npos;
                            }),
              1);
    // A change that was fetched but not stored must not be reported as detected.
    EXPECT_FALSE(logged("変更検知: "));

    // Once the database takes writes again, the same changes are fetched and applied.
    for (const char* when : {"INSERT", "UPDATE"}) store().exec(std::string("DROP TRIGGER refuse_") + when);
    run(controller->pollOnce(false));
    EXPECT_EQ(stored("r")->name, "r2.txt");
    EXPECT_TRUE(controller->lastSyncAt.get());
    EXPECT_TRUE(controller->isOnline.get());
}

}  // namespace
}  // namespace ControllerTest
