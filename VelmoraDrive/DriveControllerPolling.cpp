// Remote changes: the poll loop and the fetch-and-apply step of a cycle.
//
// The cycle here is the core that turns the engine's outcome into signals, a restarted tree sync,
// the controller's state and notices. The housekeeping of a full cycle (log retention, the mark an
// extension leaves on an expired session, the recorded device restriction and the deferred
// deletions, the upload-aware gate, the sync-status list) joins it at the places marked below.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveApplication.h"
#include "VelmoraDrive/ReconcilingChangeSource.h"

using namespace std::chrono_literals;
using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::offload;
using Platform::Async::Task;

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

std::string fullResyncMessage(const std::optional<DriveSyncEngine::FullResyncReason>& reason, const std::string& kind) {
    if (reason == DriveSyncEngine::FullResyncReason::sourceSwitched)
        return "差分取得の方式を " + kind + " にした（初回 / 切替）: 全再列挙を要求";
    if (reason == DriveSyncEngine::FullResyncReason::cursorRejected)
        return "サーバーが差分取得のカーソルを受け付けなかった: カーソルを取り直して全再列挙を要求";
    return "差分で表現できない変更（件数超過）: 全再列挙を要求";
}

}  // namespace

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
    isPolling = false;
}

Task<> DriveController::pollLoop(std::weak_ptr<DriveController> weak) {
    if (auto self = weak.lock()) co_await self->pollOnce(false);
    while (!co_await Platform::Async::isCancelled()) {
        // A sleep ended by a cancel still lets one more cycle run.
        (void)co_await Platform::Async::sleepFor(15s);
        if (auto self = weak.lock()) co_await self->pollOnce(true);
    }
}

Task<> DriveController::pollOnce(bool periodic) {
    // Log retention, the expired-session mark and the device restriction record come here; the
    // upload-aware gate reads `periodic`.
    (void)periodic;
    if (isTearingDown) co_return;
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    std::shared_ptr<DriveAPIClient> client = co_await offload([&] {
        AccountScope scope(account);
        return std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient());
    });
    if (!client) co_return;

    std::optional<DriveSyncEngine::Outcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await fetchRemoteChanges(client, account);
    } catch (...) {
        failure = std::current_exception();
    }

    if (outcome) {
        isOnline = true;
        lastSyncAt = now();
        if (outcome->didFullResync) {
            DriveLog::log(Level::info, fullResyncMessage(outcome->reason, ReconcilingChangeSource::defaultKind));
            if (outcome->reason == DriveSyncEngine::FullResyncReason::tooManyChanges) {
                std::string title = "差分取得を中止しました。";
                std::string body = "サーバー側で更新されたノードが多すぎるため、差分の取得を中止しました。"
                                   "再同期をしてドライブの状態を最新にしてください。";
                co_await notify(title, body);
            }
            restartTreeSync("全再列挙");
            signalContainers(account, {std::nullopt});
        } else if (outcome->changeCount + outcome->deletionCount >= 1) {
            std::string line = "変更検知: 更新 " + std::to_string(outcome->changeCount) + " / 削除 " +
                               std::to_string(outcome->deletionCount);
            if (outcome->skippedCount >= 1) line += "（見送り " + std::to_string(outcome->skippedCount) + "）";
            DriveLog::log(Level::info, line);
            signalContainers(account, outcome->affectedContainers);
        }
        co_await refreshTokensIfNeeded();
    } else {
        auto error = apiError(failure);
        if (error && error->kind() == DriveAPIError::Case::deviceRestricted && error->deviceStatus()) {
            co_await applyDeviceRestriction(*error->deviceStatus());
        } else if (error && error->kind() == DriveAPIError::Case::notLoggedIn) {
            DriveLog::log(Level::info, "認証エラー: セッションが無効になりました");
            co_await handleSessionInvalid();
        } else {
            if (isOnline.get()) {
                DriveLog::log(Level::info, "ポーリング失敗: " +
                                               DriveLog::escapedForLog(DriveApplication::failureText(failure)));
            }
            isOnline = false;
        }
    }
    // The sync-status list is refreshed here too.
    co_await postPendingNotifications();
}

Task<DriveSyncEngine::Outcome> DriveController::fetchRemoteChanges(std::shared_ptr<DriveAPIClient> client,
                                                                   std::optional<DriveSharedState::Account> account) {
    auto source = std::make_shared<ReconcilingChangeSource>(client, changeSourceMargin,
                                                            ReconcilingChangeSource::defaultKind, account);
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
