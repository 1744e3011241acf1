// Remote changes: the poll loop, the poll cycle, and the pause and resume of a device restriction.
//
// A cycle keeps the account it started for: its client, its store work and its signals all go to
// that account, whatever is selected while it waits. Cycles of one controller run one after
// another, so no deferred deletion is sent twice and no overwrite is kept twice.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveApplication.h"
#include "VelmoraDrive/ReconcilingChangeSource.h"

namespace FP = Platform::FileProvider;
using namespace std::chrono_literals;
using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::Completion;
using Platform::Async::fromCallback;
using Platform::Async::offload;
using Platform::Async::Task;

// Tasks waiting for a cycle to end; released all at once.
struct DriveController::CycleWaiters {
    std::vector<Completion<void>> waiting;
    bool ended = false;

    Task<> wait() {
        co_await fromCallback<void>([&](Completion<void> done) { waiting.push_back(done); });
    }
    void release() {
        auto all = std::exchange(waiting, {});
        for (auto& done : all) done();
    }
};

// The one cycle that serves every call made while another cycle ran.
struct DriveController::FollowUpCycle {
    bool periodic = true;
    bool fromLoop = true;
    CycleWaiters served;
};

struct DriveController::RequestWatch {
    int waiting = 0;  // requests out now
    std::uint64_t sent = 0;
    // Since when the service has been left without answering them: the oldest one went out then, or
    // the last of them was answered then.
    std::optional<Platform::TimePoint> silentSince;
    TaskHandle watcher;
};

namespace {

std::optional<DriveAPIError> apiError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DriveAPIError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// The text of a failure of this machine's database (busy at the start of the run, or refusing a
// batch); none for any other failure.
std::optional<std::string> storeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DriveSyncStoreUnavailable& e) {
        return std::string(e.what());
    } catch (const DriveSyncApplyFailed& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

std::string fullResyncMessage(const std::optional<DriveSyncEngine::FullResyncReason>& reason, const std::string& kind) {
    if (reason == DriveSyncEngine::FullResyncReason::sourceSwitched)
        return "差分取得の方式を " + kind + " にした（初回 / 切替）: 全再列挙を要求";
    if (reason == DriveSyncEngine::FullResyncReason::cursorRejected)
        return "サーバーが差分取得のカーソルを受け付けなかった: カーソルを取り直して全再列挙を要求";
    return "差分で表現できない変更（件数超過）: 全再列挙を要求";
}

}  // namespace

// MARK: The loop

void DriveController::startPolling() {
    if (pollTask) return;
    isPolling = true;
    DriveLog::log(Level::info, "差分ポーリングを開始（15 秒間隔）");
    signalContainers(DriveSharedState::currentAccount(), {std::nullopt});
    pollTask = Platform::Async::spawn(executor(), pollLoop(weak_from_this()));
}

void DriveController::stopPolling() {
    pollTask.cancel();
    pollTask = {};
    loopCycleTask_.cancel();
    loopCycleTask_ = {};
    isPolling = false;
}

Task<> DriveController::pollLoop(std::weak_ptr<DriveController> weak) {
    if (auto self = weak.lock()) co_await self->runCycleTask(false, true);
    while (!co_await Platform::Async::isCancelled()) {
        // A sleep ended by a cancel still lets one more cycle run.
        (void)co_await Platform::Async::sleepFor(pollInterval);
        if (auto self = weak.lock()) co_await self->runCycleTask(true, true);
    }
}

Task<> DriveController::pollOnce(bool periodic) { return runCycleTask(periodic, false); }

Task<> DriveController::runCycleTask(bool periodic, bool fromLoop) {
    // Keeps the controller while its cycle runs.
    std::shared_ptr<DriveController> self = shared_from_this();
    if (!cycleEnd_) cycleEnd_ = std::make_shared<CycleWaiters>();
    if (cycleRunning_) {
        if (auto joined = followUp_) {
            joined->periodic = joined->periodic && periodic;
            joined->fromLoop = joined->fromLoop && fromLoop;
            co_await joined->served.wait();
            co_return;
        }
        auto mine = std::make_shared<FollowUpCycle>();
        mine->periodic = periodic;
        mine->fromLoop = fromLoop;
        followUp_ = mine;
        while (cycleRunning_) {
            std::shared_ptr<CycleWaiters> end = cycleEnd_;
            co_await end->wait();
        }
        if (followUp_ == mine) followUp_ = nullptr;
        periodic = mine->periodic;
        fromLoop = mine->fromLoop;
        co_await runCycleTask(periodic, fromLoop);
        mine->served.release();
        co_return;
    }

    cycleRunning_ = true;
    ++cyclesStarted_;
    // Its own task, so that a stop of the loop reaches the cycle in flight, and only that one.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    std::shared_ptr<CycleWaiters> finished = std::make_shared<CycleWaiters>();
    TaskHandle handle = Platform::Async::spawn(executor(), [self, periodic, account, finished]() -> Task<> {
        try {
            co_await self->runCycle(periodic, account);
        } catch (...) {
            // A cycle handles its own failures; what is left here is a cancellation.
        }
        finished->ended = true;
        finished->release();
    });
    if (fromLoop) loopCycleTask_ = handle;
    while (!finished->ended) co_await finished->wait();
    // What the cycle listed and read is freed by now: what the heap kept of it goes back while the
    // loop waits for the next cycle, or the process keeps the largest cycle's peak for good.
    if (parts_.releaseFreedMemory) executor().runInBackground(parts_.releaseFreedMemory, [] {});
    if (fromLoop && loopCycleTask_ && loopCycleTask_.isDone()) loopCycleTask_ = {};
    cycleRunning_ = false;
    std::shared_ptr<CycleWaiters> end = std::exchange(cycleEnd_, std::make_shared<CycleWaiters>());
    end->release();
}

// MARK: One cycle

Task<> DriveController::runCycle(bool periodic, std::optional<DriveSharedState::Account> account) {
    // A sign-out, or another account signed in, while the cycle waited: what is left of it would
    // act on the controller of another session.
    auto superseded = [&] { return isTearingDown || DriveSharedState::currentAccount() != account; };
    // 1. Log retention, once on the first call of a day, whoever makes it.
    std::optional<std::vector<std::string>> purged = co_await offload([&] { return DriveLog::rollDayIfNeeded(now()); });
    if (purged && !purged->empty()) DriveLog::logRetention(static_cast<std::int64_t>(purged->size()));

    // 2. A sign-out in progress.
    if (isTearingDown) co_return;
    // The drive's process did not answer the activation's add in time, or its reconnection failed:
    // tried again, so the drive does not stay disconnected for the whole session.
    if (isDriveDisconnected.get()) reconnectDrive();

    // 3. A session the extension found refused.
    bool expired = co_await offload([&] {
        AccountScope scope(account);
        auto stored = DriveSharedState::loadSession();
        return stored && DriveSharedState::isAuthExpired(*stored);
    });
    if (expired) {
        DriveLog::log(Level::info, "認証エラー: 拡張がセッション失効を検知");
        co_await handleSessionInvalid();
        co_return;
    }

    // 4. This cycle's client, on the transport of the cycles before.
    std::shared_ptr<Platform::Http::Session> transport = cycleTransport_;
    std::shared_ptr<DriveAPIClient> client = co_await offload([&] {
        AccountScope scope(account);
        try {
            if (!transport) transport = DriveSharedState::makeClientSession();
        } catch (...) {
            transport = nullptr;  // the client makes one of its own
        }
        return std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient(transport));
    });
    if (transport) cycleTransport_ = transport;
    if (!client || superseded()) co_return;
    if (co_await Platform::Async::isCancelled()) co_return;

    // 5. The recorded restriction; without one, the deferred deletions old enough to go.
    std::optional<DriveSharedState::DeviceRestriction> record = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::loadDeviceRestriction();
    });
    if (!record) {
        std::set<std::optional<std::string>> restored = co_await offload([&](std::stop_token stop) {
            AccountScope scope(account);
            return DriveSharedState::commitPendingDeletes(*client, pendingDeleteDelay, stop);
        });
        if (!restored.empty()) signalContainers(account, restored);
    } else if (deviceRestriction.get() != record->status) {
        co_await applyDeviceRestriction(record->status);
    }
    if (superseded()) co_return;
    if (co_await Platform::Async::isCancelled()) co_return;

    // 6. The gate, for the loop's periodic cycles only.
    bool defer = false;
    if (periodic) defer = co_await shouldDeferFetch(record.has_value());
    if (superseded()) co_return;
    if (defer) {
        co_await checkServiceAnswers();
        if (superseded()) co_return;
        co_await postPendingNotifications();
        co_await refreshSyncItems();
        co_return;
    }

    // 7. Fetch and apply.
    const std::uint64_t sentBefore = requestsSent();
    std::optional<DriveSyncEngine::Outcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await fetchRemoteChanges(client, account, requestObserver());
    } catch (...) {
        failure = std::current_exception();
    }
    // A stopped cycle ends as if it had not fetched: a cancelled request says nothing of the service.
    if (co_await Platform::Async::isCancelled()) co_return;
    if (superseded()) co_return;

    if (outcome) {
        // The observer's news comes before the fetch's end: it was posted first.
        co_await handleOutcome(*outcome, account, record.has_value(), requestsSent() > sentBefore);
    } else {
        co_await handleFetchFailure(failure);
    }
    co_await postPendingNotifications();
    co_await refreshSyncItems();
}

Task<> DriveController::handleOutcome(const DriveSyncEngine::Outcome& outcome,
                                      std::optional<DriveSharedState::Account> account, bool restricted,
                                      bool answered) {
    lastStoreFailure_.reset();
    if (answered) isOnline = true;
    lastSyncAt = now();
    if (restricted) co_await deviceRestrictionLifted();
    if (outcome.didFullResync) {
        DriveLog::log(Level::info, fullResyncMessage(outcome.reason, ReconcilingChangeSource::defaultKind));
        if (outcome.reason == DriveSyncEngine::FullResyncReason::tooManyChanges) {
            std::string title = "差分取得を中止しました。";
            std::string body = "サーバー側で更新されたノードが多すぎるため、差分の取得を中止しました。"
                               "再同期をしてドライブの状態を最新にしてください。";
            co_await notify(title, body);
        }
        restartTreeSync("全再列挙");
        signalContainers(account, {std::nullopt});
    } else if (outcome.changeCount + outcome.deletionCount >= 1) {
        std::string line = "変更検知: 更新 " + std::to_string(outcome.changeCount) + " / 削除 " +
                           std::to_string(outcome.deletionCount);
        if (outcome.skippedCount >= 1) line += "（見送り " + std::to_string(outcome.skippedCount) + "）";
        DriveLog::log(Level::info, line);
        signalContainers(account, outcome.affectedContainers);
    }
    co_await refreshTokensIfNeeded();
}

Task<> DriveController::handleFetchFailure(std::exception_ptr failure) {
    auto error = apiError(failure);
    if (error && error->kind() == DriveAPIError::Case::deviceRestricted && error->deviceStatus()) {
        co_await applyDeviceRestriction(*error->deviceStatus());
    } else if (error && error->kind() == DriveAPIError::Case::notLoggedIn) {
        DriveLog::log(Level::info, "認証エラー: セッションが無効になりました");
        co_await handleSessionInvalid();
    } else if (auto text = storeFailure(failure)) {
        // The service may well have answered: a busy or refusing database is not being offline, and
        // the cycle did not sync (lastSyncAt stays). Logged once for as long as the failure lasts.
        if (lastStoreFailure_ != *text) {
            DriveLog::log(Level::info, "ポーリング失敗（データベースを使えません）: " + DriveLog::escapedForLog(*text));
        }
        lastStoreFailure_ = *text;
    } else {
        if (isOnline.get()) {
            DriveLog::log(Level::info,
                          "ポーリング失敗: " + DriveLog::escapedForLog(DriveApplication::failureText(failure)));
        }
        isOnline = false;
    }
}

Task<> DriveController::checkServiceAnswers() {
    std::function<void(bool)> waiting = requestObserver();
    std::exception_ptr failure = co_await offload([&](std::stop_token stop) {
        std::exception_ptr failed;
        waiting(true);
        try {
            if (!DriveAPIClient::healthCheck(DriveAPIClient::configuredAPIKey(), stop))
                failed = std::make_exception_ptr(DriveAPIError::invalidResponse());
        } catch (...) {
            failed = std::current_exception();
        }
        waiting(false);
        return failed;
    });
    // A check stopped on the way says nothing of the service.
    if (co_await Platform::Async::isCancelled()) co_return;
    if (failure) co_await handleFetchFailure(failure);
}

// MARK: Whether the service answers

void DriveController::requestWaiting(bool waiting, Platform::TimePoint at) {
    if (!requestWatch_) requestWatch_ = std::make_shared<RequestWatch>();
    RequestWatch& watch = *requestWatch_;
    if (waiting) {
        ++watch.sent;
        if (watch.waiting++ == 0) watch.silentSince = at;
    } else if (watch.waiting > 0) {
        --watch.waiting;
        watch.silentSince = watch.waiting > 0 ? std::optional<Platform::TimePoint>(at) : std::nullopt;
    }
    if (watch.waiting == 0) {
        watch.watcher.cancel();
        watch.watcher = {};
    } else if (watch.watcher.isDone()) {
        watch.watcher = Platform::Async::spawn(executor(), watchRequests(weak_from_this(), requestWatch_));
    }
}

std::uint64_t DriveController::requestsSent() const { return requestWatch_ ? requestWatch_->sent : 0; }

std::function<void(bool)> DriveController::requestObserver() {
    std::weak_ptr<DriveController> weak = weak_from_this();
    Platform::Async::MainExecutor* where = &executor();
    std::shared_ptr<Platform::Clock> clock = parts_.clock;
    return [weak, where, clock](bool waiting) {
        const Platform::TimePoint at = clock->now();
        where->post([weak, waiting, at] {
            if (auto self = weak.lock()) self->requestWaiting(waiting, at);
        });
    };
}

Task<> DriveController::watchRequests(std::weak_ptr<DriveController> weak, std::shared_ptr<RequestWatch> watch) {
    for (;;) {
        Platform::Duration left{};
        {
            auto self = weak.lock();
            if (!self || watch->waiting == 0 || !watch->silentSince) co_return;
            const Platform::TimePoint due = *watch->silentSince + serviceSilenceLimit;
            const Platform::TimePoint at = self->now();
            if (at >= due) {
                self->serviceFellSilent();
                co_return;
            }
            left = due - at;
        }
        if (!co_await Platform::Async::sleepFor(left)) co_return;
    }
}

void DriveController::serviceFellSilent() {
    if (!session.get() || isTearingDown) return;
    if (isOnline.get()) {
        DriveLog::log(Level::info, "ポーリング失敗: サーバーが " + std::to_string(serviceSilenceLimit.count()) +
                                       " 秒応答しません");
    }
    isOnline = false;
}

Task<DriveSyncEngine::Outcome> DriveController::fetchRemoteChanges(std::shared_ptr<DriveAPIClient> client,
                                                                   std::optional<DriveSharedState::Account> account,
                                                                   std::function<void(bool waiting)> waiting) {
    auto source = std::make_shared<ReconcilingChangeSource>(client, changeSourceMargin,
                                                            ReconcilingChangeSource::defaultKind, account);
    source->setRequestObserver(std::move(waiting));
    DriveSyncEngine engine(source, account);
    // Holds the controller weakly and the cycle's client strongly.
    std::weak_ptr<DriveController> weak = weak_from_this();
    DriveSyncEngine::BeforeApplying keepLocalVersions =
        [weak, client, account](const DriveChangeBatch& batch) -> Task<std::set<std::string>> {
        auto self = weak.lock();
        if (!self) co_return std::set<std::string>{};
        std::set<std::string> kept = co_await self->preserveOverwrittenLocalVersions(batch, client, account);
        co_return kept;
    };
    DriveSyncEngine::Outcome outcome = co_await engine.run(keepLocalVersions);
    co_return outcome;
}

// MARK: Device restriction

Task<> DriveController::applyDeviceRestriction(DriveDeviceStatus status) {
    isOnline = true;
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    bool changed = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::recordDeviceRestriction(status, true);
    });
    if (changed) DriveLog::log(Level::info, "デバイス制限で同期を一時停止（" + rawValue(status) + "）");
    deviceRestriction = status;
    co_await postPendingNotifications();
}

Task<> DriveController::deviceRestrictionLifted() {
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    bool existed = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::clearDeviceRestriction(true);
    });
    deviceRestriction = std::nullopt;
    isReloginForDevice = false;
    if (!existed) co_return;
    DriveLog::log(Level::info, "デバイス制限が解除されたため同期を再開");
    if (auto manager = domainManager(account)) {
        manager->signalErrorResolved(FP::Error::fileProvider(FP::Error::Code::serverUnreachable),
                                     [](std::exception_ptr) {});
    }
    signalContainers(account, {std::nullopt});
    bool synced = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::isFullTreeSynced();
    });
    if (!synced) startTreeSync("デバイス制限の解除");
    co_await postPendingNotifications();
    // The extra cycle holds the controller and is not stored: nothing cancels it.
    std::shared_ptr<DriveController> self = shared_from_this();
    Platform::Async::spawn(executor(), [self]() -> Task<> { co_await self->pollOnce(false); });
}
