#include "Shared/DriveSharedStatePendingDeletes.h"

#include "Shared/DriveAPIError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace DriveSharedState {

namespace {

// Refusal counts of this process, held only around each single update.
std::mutex pendingDeleteAttemptsLock;
std::map<std::string, int>& pendingDeleteAttempts() {
    static std::map<std::string, int> attempts;
    return attempts;
}

// One pass at a time per process. Two passes sending the same row at once (the poll cycle's and the
// sign-out's) could see the second answer restore locally a node that is gone on the service, with
// a false notice; the later pass waits and then reads the rows that are still left.
class PassTurn {
public:
    explicit PassTurn(std::stop_token stop) {
        std::unique_lock lock(mutex());
        if (!changed().wait(lock, stop, [] { return !running(); })) return;
        running() = true;
        held_ = true;
    }
    ~PassTurn() {
        if (!held_) return;
        {
            std::lock_guard lock(mutex());
            running() = false;
        }
        changed().notify_all();
    }
    PassTurn(const PassTurn&) = delete;
    PassTurn& operator=(const PassTurn&) = delete;
    explicit operator bool() const { return held_; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable_any& changed() {
        static std::condition_variable_any c;
        return c;
    }
    static bool& running() {
        static bool r = false;
        return r;
    }
    bool held_ = false;
};

struct Refusal {
    std::int64_t status = 0;
    int attempt = 0;
    bool isProtected = false;
};

}  // namespace

int nextDeleteAttempt(const std::string& nodeId) {
    std::lock_guard lock(pendingDeleteAttemptsLock);
    return ++pendingDeleteAttempts()[nodeId];
}

void forgetDeleteAttempts(const std::string& nodeId) {
    std::lock_guard lock(pendingDeleteAttemptsLock);
    pendingDeleteAttempts().erase(nodeId);
}

std::optional<Notice> deleteRefusalNotice(std::int64_t status, const DriveNode& node, int attempt, bool isProtected) {
    const bool container = node.isContainer();
    if (status == 2) return Notice{"操作が拒否されました", node.name + "は、権限がないため操作が拒否されました。"};
    if (isProtected) {
        if (container) {
            return Notice{"フォルダを削除できません",
                          node.name + "には、他のユーザーが保護しているファイルが含まれているため削除できません。"};
        }
        return Notice{"ファイルを削除できません", node.name + "は、他のユーザーが保護しているため削除できません。"};
    }
    if (status == 1) {
        return Notice{container ? "フォルダを削除できません" : "ファイルを削除できません",
                      node.name + "は、すでに別のユーザーにより更新されているため削除できません。"};
    }
    if (attempt >= pendingDeleteAttemptLimit) {
        return Notice{"削除が拒否されました。",
                      node.name +
                          "は、削除できないフォルダまたはファイルが含まれるため、削除を取り消しました。最新の情報に更新してください。"};
    }
    return std::nullopt;
}

std::set<std::optional<std::string>> commitPendingDeletes(DriveAPIClient& client, double delaySeconds,
                                                          std::stop_token stop) {
    return commitPendingDeletes(DriveNodeService::of(client), delaySeconds, std::move(stop));
}

std::set<std::optional<std::string>> commitPendingDeletes(const DriveNodeService& service, double delaySeconds,
                                                          std::stop_token stop) {
    PassTurn turn(stop);
    if (!turn) return {};
    std::set<std::optional<std::string>> changedParentIds;
    std::optional<DriveMetadataStore> store;
    std::vector<DriveNode> rows;
    try {
        store.emplace(openMetadataStore());
        rows = store->pendingDeletes(Platform::toUnixSeconds(Platform::clock().now()) - delaySeconds);
    } catch (...) {
        return {};
    }
    auto removeRow = [&](const std::string& nodeId) {
        try {
            store->removePendingDelete(nodeId);
        } catch (...) {
            // The row is sent again by the next pass.
        }
    };

    for (const auto& node : rows) {
        if (stop.stop_requested()) break;
        // Below a folder this device just moved, the service holds a newer version of a file that
        // differs only through the move; deleting the stored one would be refused as outdated.
        DriveNode sending = node.isContainer() ? node : adoptVersionAfterOwnFolderMove(node, service, false, stop);

        std::optional<Refusal> refusal;
        try {
            service.deleteNode(sending, stop);
        } catch (const DriveAPIError& error) {
            if (error.kind() == DriveAPIError::Case::deletionProtected) {
                refusal = Refusal{1, 0, true};
            } else if (error.kind() == DriveAPIError::Case::syncFailed) {
                std::int64_t status = error.status();
                int attempt = status == 1 || status == 2 ? 0 : nextDeleteAttempt(node.nodeId);
                refusal = Refusal{status, attempt, false};
            } else {
                DriveLog::logPendingDeleteFailed(node.name, error.what());
                continue;
            }
        } catch (const std::exception& error) {
            DriveLog::logPendingDeleteFailed(node.name, error.what());
            continue;
        }

        if (!refusal) {
            removeRow(node.nodeId);
            forgetDeleteAttempts(node.nodeId);
            DriveLog::logPendingDeleteConfirmed(node.name);
            recordOwnChildChange(node.nodeId, "delete", std::vector<std::optional<std::string>>{}, std::nullopt);
            continue;
        }

        auto notice = deleteRefusalNotice(refusal->status, node, refusal->attempt, refusal->isProtected);
        if (!notice) {
            DriveLog::logPendingDeleteRejected(static_cast<int>(refusal->status), refusal->attempt,
                                               pendingDeleteAttemptLimit, node.name);
            continue;
        }
        // The row's own version, not the one adopted for sending, followed by what the service now
        // lists below a container.
        std::vector<DriveNode> restored{node};
        if (node.isContainer()) {
            try {
                if (!service.fetchSubtree) throw std::logic_error("no subtree listing");
                auto below = service.fetchSubtree(node.nodeId, stop);
                restored.insert(restored.end(), below.begin(), below.end());
            } catch (...) {
                DriveLog::logPendingDeleteRestoreDeferred(static_cast<int>(refusal->status), node.name);
                continue;
            }
        }
        if (!restoreRefusedDeletion(node.nodeId, restored)) {
            DriveLog::logPendingDeleteRestoreNotStored(refusal->status, node.name);
            continue;
        }
        forgetDeleteAttempts(node.nodeId);
        queueNotification(notice->title, notice->body);
        changedParentIds.insert(node.parentNodeId);
        DriveLog::logPendingDeleteRestored(refusal->status, refusal->isProtected, node.name,
                                           static_cast<std::int64_t>(restored.size()));
    }
    return changedParentIds;
}

}  // namespace DriveSharedState
