// Full tree sync: one complete listing of the drive, merged into the account's database. Once it has
// completed, full_tree_synced is "1" and the extension lists folders from the database. At most one
// run is current; a restart cancels it and starts another, and the generation number keeps a
// cancelled run from clearing the state of the run that replaced it.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveApplication.h"

#include <pthread.h>
#include <sched.h>

using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

// The calling thread runs as a batch job while this lives: the write of a whole tree must not take
// the processor from anything interactive. Both policies are open to any process, so the thread
// goes back to the normal one afterwards.
class BackgroundPriority {
public:
    BackgroundPriority() {
        sched_param param{};
        lowered_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
    }
    ~BackgroundPriority() {
        if (!lowered_) return;
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    BackgroundPriority(const BackgroundPriority&) = delete;
    BackgroundPriority& operator=(const BackgroundPriority&) = delete;

private:
    bool lowered_ = false;
};

// Merges the listing and marks the tree synced in one transaction, so the mark never stands for a
// tree that was rolled back. Answers the database's message when nothing was stored.
std::optional<std::string> writeTree(const std::vector<DriveNode>& tree, std::int64_t anchor) {
    try {
        auto store = DriveSharedState::openMetadataStore();
        auto transaction = store.transaction();
        DriveSharedState::mergeFullTree(tree, store, anchor);
        store.setMeta("full_tree_synced", "1");
        transaction.commit();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::optional<DriveDeviceStatus> restrictionOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DriveAPIError& e) {
        if (e.kind() == DriveAPIError::Case::deviceRestricted) return e.deviceStatus();
    } catch (...) {
    }
    return std::nullopt;
}

const char* const failureLead = "全ツリー同期に失敗（フォルダ表示は都度取得で継続）: ";

}  // namespace

void DriveController::startTreeSync(const std::string& reason) { startTreeSync(reason, false); }

void DriveController::startTreeSync(const std::string& reason, bool clearSyncedMark) {
    if (treeSyncTask) return;
    // The run keeps the account and its client from here on, whatever is selected later.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    std::shared_ptr<DriveAPIClient> client = DriveSharedState::makeAPIClient();
    if (!client) return;
    DriveLog::log(Level::info, "全ツリー同期を開始（" + reason + "）");
    const std::int64_t generation = ++treeSyncGeneration;
    treeSyncTask = Platform::Async::spawn(
        executor(), runTreeSync(weak_from_this(), std::move(client), reason, generation, account, clearSyncedMark));
    isTreeSyncing = true;
}

void DriveController::restartTreeSync(const std::string& reason) {
    treeSyncTask.cancel();
    treeSyncTask = {};
    isTreeSyncing = false;
    startTreeSync(reason, true);
    if (treeSyncTask) return;
    // No run could start: the mark goes all the same, so folders are listed from the service.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    Platform::Async::spawn(executor(), [account]() -> Task<> {
        co_await offload([&] {
            AccountScope scope(account);
            DriveSharedState::setFullTreeSynced(false);
        });
    });
}

Task<> DriveController::runTreeSync(std::weak_ptr<DriveController> weak, std::shared_ptr<DriveAPIClient> client,
                                    std::string reason, std::int64_t generation,
                                    std::optional<DriveSharedState::Account> account, bool clearSyncedMark) {
    // A restart clears the mark before anything else of the new run, so the write that sets it
    // again always comes later.
    if (clearSyncedMark) {
        co_await offload([&] {
            AccountScope scope(account);
            DriveSharedState::setFullTreeSynced(false);
        });
    }
    const std::int64_t anchor = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::currentAnchor();
    });

    // The listing, tens of thousands of nodes parsed on threads of their own, goes back to the system
    // once it is freed, on the worker that freed it: or every run leaves the heap at the listing's peak.
    std::function<void()> releaseFreedMemory = [] {};
    if (auto self = weak.lock(); self && self->parts_.releaseFreedMemory) releaseFreedMemory = self->parts_.releaseFreedMemory;

    std::vector<DriveNode> tree;
    std::exception_ptr failure;
    try {
        tree = co_await offload([&](std::stop_token stop) {
            try {
                return client->fetchFullTree(stop);
            } catch (...) {
                releaseFreedMemory();  // what was parsed before the failure
                throw;
            }
        });
        co_await Platform::Async::checkCancellation();
    } catch (...) {
        failure = std::current_exception();
    }

    std::optional<bool> succeeded;
    if (!failure) {
        // Not tied to the run's cancellation: a write that has begun completes.
        const std::size_t count = tree.size();
        std::optional<std::string> writeFailure = co_await offload([&] {
            BackgroundPriority background;
            AccountScope scope(account);
            auto written = writeTree(tree, anchor);
            std::vector<DriveNode>().swap(tree);
            releaseFreedMemory();
            return written;
        });
        if (writeFailure) {
            DriveLog::log(Level::info, failureLead + DriveLog::escapedForLog(*writeFailure));
            succeeded = false;
        } else {
            DriveLog::log(Level::info,
                          "全ツリー同期が完了: " + std::to_string(count) + " 件（以降のフォルダ表示はキャッシュから即時）");
            if (auto self = weak.lock()) self->signalContainers(account, {std::nullopt});
            succeeded = true;
        }
    } else if (co_await Platform::Async::isCancelled()) {
        DriveLog::log(Level::info, "全ツリー同期を取り消しました（" + reason + "）");
    } else if (auto status = restrictionOf(failure)) {
        DriveLog::log(Level::info, "全ツリー同期がデバイス制限で拒否されました（解除後に再実行）");
        if (auto self = weak.lock()) co_await self->applyDeviceRestriction(*status);
        succeeded = false;
    } else {
        DriveLog::log(Level::info, failureLead + DriveLog::escapedForLog(DriveApplication::failureText(failure)));
        succeeded = false;
    }
    if (succeeded) {
        if (auto self = weak.lock()) co_await self->announceResyncResult(*succeeded);
    }

    auto self = weak.lock();
    if (!self) co_return;
    if (self->treeSyncGeneration == generation) {
        self->treeSyncTask = {};
        self->isTreeSyncing = false;
    } else {
        DriveLog::logStaleTreeSyncEnded();
    }
}

Task<> DriveController::announceResyncResult(bool success) {
    if (!announcesResyncCompletion) co_return;
    announcesResyncCompletion = false;
    std::string title = "Drive の再同期";
    std::string body = success ? "ドライブの再同期が完了しました。"
                               : "ドライブの再同期に失敗しました。接続を確認してから、もう一度お試しください。";
    co_await notify(title, body);
}
