#include "Shared/DriveSharedStatePendingDeletes.h"

#include "Shared/DriveAPIError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"

#include "Platform/Unicode.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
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

// Rows below another row's folder go before it, so that a folder's subtree is read only after every
// answer to a deletion below it (a refusal has restored its node by then), whatever order the rows
// were read in. Parents come from the rows and from what the folders' rows recorded below them.
void orderBelowFirst(std::vector<DriveNode>& rows, DriveMetadataStore& store) {
    std::map<std::string, std::optional<std::string>> parentOf;
    std::set<std::string> rowIds;
    for (const auto& row : rows) {
        parentOf[row.nodeId] = row.parentNodeId;
        rowIds.insert(row.nodeId);
    }
    for (const auto& row : rows) {
        if (!row.isContainer()) continue;
        try {
            if (auto known = store.pendingDeleteKnown(row.nodeId)) {
                for (const auto& below : *known) parentOf.emplace(below.nodeId, below.parentNodeId);
            }
        } catch (...) {
        }
    }
    std::map<std::string, std::size_t> depth;
    for (const auto& row : rows) {
        std::size_t rowsAbove = 0;
        std::set<std::string> seen{row.nodeId};
        for (auto at = row.parentNodeId; at && seen.insert(*at).second;) {
            if (rowIds.contains(*at)) ++rowsAbove;
            auto up = parentOf.find(*at);
            if (up == parentOf.end()) break;
            at = up->second;
        }
        depth[row.nodeId] = rowsAbove;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const DriveNode& a, const DriveNode& b) { return depth[a.nodeId] > depth[b.nodeId]; });
}

// Whether the service's node is one this device knew, in the version it knew. A folder is known by
// its id (every change inside moves its stamp; what is inside is judged node by node). A file is
// known at the same stamp, or with the same contents, name and place (a version that moving a
// folder above it gave it, which changed nothing of the file).
bool isKnown(const DriveNode& listed, const std::map<std::string, DriveNode>& known) {
    auto found = known.find(listed.nodeId);
    if (found == known.end()) return false;
    const DriveNode& knew = found->second;
    if (listed.isContainer() || knew.isContainer()) return listed.isContainer() && knew.isContainer();
    if (knew.serverTimestamp && knew.serverTimestamp == listed.serverTimestamp) return true;
    return knew.hash && listed.hash && Platform::Unicode::lowercased(*knew.hash) == Platform::Unicode::lowercased(*listed.hash) &&
           knew.size == listed.size && Platform::Unicode::canonicallyEqual(knew.name, listed.name) &&
           knew.parentNodeId == listed.parentNodeId;
}

bool isNotFound(const DriveAPIError& error) { return error.kind() == DriveAPIError::Case::http && error.status() == 404; }

// The file as its folder on the service lists it now, when only its stamp moved on since this device
// stored it and it is still the version this device knew (isKnown); nothing otherwise, or when it
// cannot be listed.
std::optional<DriveNode> listedAsKnown(const DriveNode& node, const DriveNodeService& service, std::stop_token stop) {
    if (!node.parentNodeId || !service.fetchChildren) return std::nullopt;
    try {
        const std::map<std::string, DriveNode> known{{node.nodeId, node}};
        for (auto& listed : service.fetchChildren(*node.parentNodeId, stop)) {
            if (listed.nodeId != node.nodeId) continue;
            if (listed.serverTimestamp == node.serverTimestamp || !isKnown(listed, known)) return std::nullopt;
            return listed;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// sendWhole: nothing unknown below, the folder goes as it is; restored: the known part went and the
// folder came back with the rest; handled: nothing more to do now (a failure is logged, the row stays).
enum class FolderCheck { sendWhole, restored, handled };

enum class RowOutcome { deleted, restored, left };

// A refused deletion undone here: the row's node (its own version, not one adopted for sending),
// with what the service now lists below a folder, is written back in the transaction that drops the
// row — while the row stands, the store takes back nothing of what was deleted here — and the user
// is told. False when that cannot be done now: the row stays for the next pass.
bool writeBack(const DriveNode& node, const Refusal& refusal, const std::optional<Notice>& notice,
               const DriveNodeService& service, std::stop_token stop, std::set<std::optional<std::string>>& changedParentIds) {
    std::vector<DriveNode> restored{node};
    if (node.isContainer()) {
        try {
            if (!service.fetchSubtree) throw std::logic_error("no subtree listing");
            auto below = service.fetchSubtree(node.nodeId, stop);
            restored.insert(restored.end(), below.begin(), below.end());
        } catch (...) {
            DriveLog::logPendingDeleteRestoreDeferred(static_cast<int>(refusal.status), node.name);
            return false;
        }
    }
    if (!restoreRefusedDeletion(node.nodeId, restored)) {
        DriveLog::logPendingDeleteRestoreNotStored(refusal.status, node.name);
        return false;
    }
    forgetDeleteAttempts(node.nodeId);
    if (notice) queueNotification(notice->title, notice->body);
    changedParentIds.insert(node.parentNodeId);
    DriveLog::logPendingDeleteRestored(refusal.status, refusal.isProtected, node.name,
                                       static_cast<std::int64_t>(restored.size()));
    return true;
}

// A folder's deletion never takes along what this device did not know. The service deletes a folder
// with whatever is in it when the request arrives and holds no folder to a version, so the check is
// made here, in this order, with nothing between the listing and the sending:
// 1. what this device knew is read: what the row recorded below the folder when the user deleted
//    it, and every deletion still recorded (a node deleted before its folder is known at that
//    version);
// 2. the subtree is listed on the service, after every answer to a deletion below the folder;
// 3. nothing unknown in it: the folder's own deletion is sent at once, as it always was;
// 4. otherwise only the known part is deleted — each file in the version listed, which the service
//    itself holds against the request (a file changed after the listing is refused and stays), and
//    each folder whose whole subtree is known — and the folder comes back here with what the service
//    then lists below it, with the notice of a deletion refused as outdated.
// What another computer adds in the time one request takes to travel after the listing (step 2 to
// 3) is the only thing no client can see; the service offers no deletion conditional on a folder's
// contents.
FolderCheck checkFolderAgainstKnown(const DriveNode& folder, const std::vector<DriveNode>& knownBelow,
                                    DriveMetadataStore& store, const DriveNodeService& service, std::stop_token stop,
                                    std::set<std::optional<std::string>>& changedParentIds) {
    std::map<std::string, DriveNode> known;
    for (const auto& node : knownBelow) known.emplace(node.nodeId, node);
    try {
        for (auto& node : store.pendingDeletes(std::numeric_limits<double>::max())) known.emplace(node.nodeId, std::move(node));
    } catch (const std::exception& error) {
        DriveLog::logPendingDeleteFailed(folder.name, error.what());
        return FolderCheck::handled;
    }
    std::vector<DriveNode> listed;
    try {
        if (!service.fetchSubtree) throw std::logic_error("no subtree listing");
        listed = service.fetchSubtree(folder.nodeId, stop);
    } catch (const DriveAPIError& error) {
        // Gone on the service already: its deletion is answered as done.
        if (isNotFound(error)) return FolderCheck::sendWhole;
        DriveLog::logPendingDeleteFailed(folder.name, error.what());
        return FolderCheck::handled;
    } catch (const std::exception& error) {
        DriveLog::logPendingDeleteFailed(folder.name, error.what());
        return FolderCheck::handled;
    }

    std::map<std::string, std::string> parentOf;
    for (const auto& node : listed) parentOf[node.nodeId] = node.parentNodeId.value_or("");
    // What is not known stays, and so does every folder between it and the deleted folder.
    std::set<std::string> kept;
    std::int64_t changedCount = 0;
    for (const auto& node : listed) {
        if (isKnown(node, known)) continue;
        ++changedCount;
        for (std::string at = node.nodeId; at != folder.nodeId && kept.insert(at).second;) {
            auto up = parentOf.find(at);
            if (up == parentOf.end()) break;
            at = up->second;
        }
    }
    if (changedCount == 0) return FolderCheck::sendWhole;

    DriveLog::logPendingDeleteKeptOthersWork(folder.name, changedCount);
    // The listing puts a folder before its contents: the topmost known nodes are deleted, each with
    // everything below it.
    for (const auto& node : listed) {
        if (stop.stop_requested()) break;
        if (kept.contains(node.nodeId)) continue;
        const std::string parent = node.parentNodeId.value_or("");
        if (parent != folder.nodeId && !kept.contains(parent)) continue;
        try {
            service.deleteNode(node, stop);
            DriveLog::logPendingDeleteConfirmed(node.name);
        } catch (const std::exception& error) {
            // Refused or not sent: it stays on the service, and the listing below brings it back.
            DriveLog::logPendingDeleteFailed(node.name, error.what());
        }
    }
    return writeBack(folder, Refusal{1, 0, false}, deleteRefusalNotice(1, folder, 0, false), service, stop, changedParentIds)
               ? FolderCheck::restored
               : FolderCheck::handled;
}

// Sends one row (its folder checked against what this device knew) and settles its outcome here.
RowOutcome commitRow(const DriveNode& node, DriveMetadataStore& store, const DriveNodeService& service, std::stop_token stop,
                     std::set<std::optional<std::string>>& changedParentIds) {
    if (node.isContainer()) {
        std::optional<std::vector<DriveNode>> knownBelow;
        try {
            knownBelow = store.pendingDeleteKnown(node.nodeId);
        } catch (const std::exception& error) {
            DriveLog::logPendingDeleteFailed(node.name, error.what());
            return RowOutcome::left;
        }
        // A row written without that knowledge (by an older version) is sent as it always was.
        if (knownBelow) {
            switch (checkFolderAgainstKnown(node, *knownBelow, store, service, stop, changedParentIds)) {
                case FolderCheck::sendWhole: break;
                case FolderCheck::restored: return RowOutcome::restored;
                case FolderCheck::handled: return RowOutcome::left;
            }
        }
    }
    // Below a folder this device just moved, the service holds a newer version of a file that
    // differs only through the move; deleting the stored one would be refused as outdated.
    DriveNode sending = node.isContainer() ? node : adoptVersionAfterOwnFolderMove(node, service, false, stop);

    std::optional<Refusal> refusal;
    try {
        try {
            service.deleteNode(sending, stop);
        } catch (const DriveAPIError& error) {
            // Refused as outdated, the file may still be the version the user deleted, only given a new
            // stamp by another computer's move of a folder above it: that version is deleted as listed.
            auto listed = node.isContainer() || error.kind() != DriveAPIError::Case::syncFailed || error.status() != 1
                              ? std::nullopt
                              : listedAsKnown(node, service, stop);
            if (!listed) throw;
            DriveLog::log(DriveLog::Level::info, "pendingDelete: 他端末のフォルダ移動で版だけ進んだファイルを、その版で削除 " + node.nodeId);
            service.deleteNode(*listed, stop);
        }
    } catch (const DriveAPIError& error) {
        if (error.kind() == DriveAPIError::Case::deletionProtected) {
            refusal = Refusal{1, 0, true};
        } else if (error.kind() == DriveAPIError::Case::syncFailed) {
            std::int64_t status = error.status();
            int attempt = status == 1 || status == 2 ? 0 : nextDeleteAttempt(node.nodeId);
            refusal = Refusal{status, attempt, false};
        } else {
            DriveLog::logPendingDeleteFailed(node.name, error.what());
            return RowOutcome::left;
        }
    } catch (const std::exception& error) {
        DriveLog::logPendingDeleteFailed(node.name, error.what());
        return RowOutcome::left;
    }

    if (!refusal) {
        try {
            store.removePendingDelete(node.nodeId);
        } catch (...) {
            // The row is sent again by the next pass.
        }
        forgetDeleteAttempts(node.nodeId);
        DriveLog::logPendingDeleteConfirmed(node.name);
        recordOwnChildChange(node.nodeId, "delete", std::vector<std::optional<std::string>>{}, std::nullopt);
        return RowOutcome::deleted;
    }

    auto notice = deleteRefusalNotice(refusal->status, node, refusal->attempt, refusal->isProtected);
    if (!notice) {
        DriveLog::logPendingDeleteRejected(static_cast<int>(refusal->status), refusal->attempt,
                                           pendingDeleteAttemptLimit, node.name);
        return RowOutcome::left;
    }
    return writeBack(node, *refusal, notice, service, stop, changedParentIds) ? RowOutcome::restored : RowOutcome::left;
}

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
    orderBelowFirst(rows, *store);

    for (const auto& node : rows) {
        if (stop.stop_requested()) break;
        commitRow(node, *store, service, stop, changedParentIds);
    }
    return changedParentIds;
}

void commitPendingDeletion(const DriveNode& node, const DriveNodeService& service, std::stop_token stop) {
    PassTurn turn(stop);
    if (!turn) return;
    std::set<std::optional<std::string>> changedParentIds;
    try {
        auto store = openMetadataStore();
        // A pass that ran meanwhile has settled it already.
        if (!store.pendingDeleteIds().contains(node.nodeId)) return;
        commitRow(node, store, service, stop, changedParentIds);
    } catch (...) {
        // The row stays for the next pass.
    }
}

}  // namespace DriveSharedState
