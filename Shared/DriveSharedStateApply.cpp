#include "Shared/DriveSharedStateApply.h"

#include "Shared/DriveListingCheck.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/DriveTreeCheck.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <unordered_set>

namespace DriveSharedState {

namespace {

const char* const updatedByOtherTitle = "他のユーザーがファイルを更新しました。";
const char* const updatedByOtherBody =
    "は、別のユーザーにより更新されました。開いていた場合、書類は更新後の内容に切り替わることがあります。";
const char* const deletedByOtherTitle = "他のユーザーがファイルを削除しました。";
const char* const deletedByOtherBody =
    "は、別のユーザーにより削除されました。開いていた場合、アプリによっては書類が閉じられます。"
    "削除前の内容は Web 版のゴミ箱から元に戻せます。";

// Reads stored versions of single nodes through one statement compiled once per merge. An incoming
// node whose encoding equals the stored bytes is equal without decoding, which keeps a full tree
// replace of an unchanged drive cheap.
class StoredVersions {
public:
    explicit StoredVersions(DriveMetadataStore& store) : lookup_(store.prepare("SELECT json FROM nodes WHERE node_id = ?")) {}

    struct Found {
        bool equal = false;                // the stored version equals the incoming node
        std::optional<DriveNode> stored;   // nothing when absent or not decodable
        std::optional<std::string> json;   // the incoming node encoded, when it was compared
    };

    Found compare(const DriveNode& incoming) {
        Found found;
        auto bytes = storedBytes(incoming.nodeId);
        if (!bytes) return found;
        found.json = incoming.encode();
        if (*found.json == *bytes) {
            found.equal = true;
            return found;
        }
        found.stored = decode(*bytes);
        found.equal = found.stored && *found.stored == incoming;
        return found;
    }

private:
    std::optional<std::string> storedBytes(const std::string& nodeId) {
        lookup_.reset();
        lookup_.bind(1, nodeId);
        std::optional<std::string> bytes;
        while (lookup_.step()) {
            if (lookup_.isNull(0)) continue;
            std::string_view blob = lookup_.blob(0);
            if (!blob.empty()) bytes = std::string(blob);
        }
        return bytes;
    }
    static std::optional<DriveNode> decode(const std::string& bytes) {
        try {
            return DriveNode::decode(bytes);
        } catch (...) {
            return std::nullopt;  // a row that does not decode counts as not stored
        }
    }

    DriveMetadataStore::Statement lookup_;
};

// A write: the node's row and its journal row naming the new parent and the parent of the version it
// replaced (nothing when none was stored).
void writeNode(DriveMetadataStore& store, const DriveNode& node, const std::optional<DriveNode>& stored,
               const std::optional<std::string>& json = std::nullopt) {
    if (json) {
        store.upsertNode(node, *json);
    } else {
        store.upsertNode(node);
    }
    store.appendJournal(node.nodeId, node.parentNodeId, stored ? stored->parentNodeId : std::nullopt, false);
}

// A removal of one row and its deletion journal row naming the parent it had.
void removeNode(DriveMetadataStore& store, const std::string& nodeId, const std::optional<std::string>& parentNodeId) {
    store.deleteNode(nodeId);
    store.appendJournal(nodeId, parentNodeId, std::nullopt, true);
}

double unixSeconds(Platform::TimePoint t) { return Platform::toUnixSeconds(t); }

// Runs the merge in one transaction; the failure that kept it from committing, none when it did.
template <typename Merge>
std::exception_ptr inTransaction(Merge&& merge) {
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        merge(store);
        transaction.commit();
        return nullptr;
    } catch (...) {
        return std::current_exception();  // the transaction's destructor has rolled back whatever was written
    }
}

std::string describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

bool contentDiffers(const DriveNode& stored, const DriveNode& incoming) {
    if (stored.hash && incoming.hash) return *stored.hash != *incoming.hash;
    if (stored.hash || incoming.hash) return true;
    return stored.size != incoming.size;
}

// MARK: Placement

namespace {

// Placement of one list, without copying the nodes it leaves as they are (most of a full tree: only
// the direct children of the base folders move, and only nodes that carry a stale former parent
// are cleared).
class Placement {
public:
    Placement(const std::vector<DriveNode>& nodes, DriveMetadataStore& store) {
        bool anyInTopLevelFolder = std::any_of(nodes.begin(), nodes.end(), [](const DriveNode& node) {
            return node.nodeType != NodeType::base && node.isInTopLevelFolder();
        });
        if (!anyInTopLevelFolder) return;
        for (const auto& node : nodes) {
            if (node.nodeType == NodeType::base) candidates_.push_back(node);
        }
        for (auto& stored : store.children(std::nullopt)) candidates_.push_back(std::move(stored));
    }

    // The placed node: the input itself when placement changes nothing, else a copy kept here.
    const DriveNode& operator()(const DriveNode& node) {
        if (node.nodeType == NodeType::base) return node.parentNodeId ? changed_.emplace_back(node.promotedToBaseParent(candidates_)) : node;
        if (!node.isInTopLevelFolder() && !node.promotedFromParentNodeId) return node;
        return changed_.emplace_back(node.promotedToBaseParent(candidates_));
    }

private:
    std::vector<DriveNode> candidates_;
    std::deque<DriveNode> changed_;  // stable addresses for the references handed out
};

// The placed list as references into the input and the placement's copies.
std::vector<std::reference_wrapper<const DriveNode>> placedList(const std::vector<DriveNode>& nodes,
                                                                Placement& placement) {
    std::vector<std::reference_wrapper<const DriveNode>> placed;
    placed.reserve(nodes.size());
    for (const auto& node : nodes) placed.push_back(std::cref(placement(node)));
    return placed;
}

}  // namespace

std::vector<DriveNode> placeNodes(const std::vector<DriveNode>& nodes, DriveMetadataStore& store) {
    if (nodes.empty()) return nodes;
    Placement placement(nodes, store);
    std::vector<DriveNode> placed;
    placed.reserve(nodes.size());
    for (const auto& node : nodes) placed.push_back(placement(node));
    return placed;
}

void placeNodesInPlace(std::vector<DriveNode>& nodes, DriveMetadataStore& store) {
    if (nodes.empty()) return;
    Placement placement(nodes, store);
    for (auto& node : nodes) {
        const DriveNode& placed = placement(node);
        if (&placed != &node) node = placed;
    }
}

// MARK: Full tree

void mergeFullTree(const std::vector<DriveNode>& tree, DriveMetadataStore& store,
                   const std::optional<std::int64_t>& anchor) {
    Placement placement(tree, store);
    auto placed = placedList(tree, placement);
    auto changed = changedNodeIds(store, anchor);
    auto pending = store.pendingDeleteIds();
    std::unordered_set<std::string_view> treeIds;
    treeIds.reserve(placed.size());
    for (const DriveNode& node : placed) treeIds.insert(node.nodeId);

    // Removal pass: every stored node the tree lacks goes by itself (descendants have rows of their
    // own), unless it changed here after the listing was requested. Rows whose JSON does not decode
    // are not seen.
    std::vector<std::pair<std::string, std::optional<std::string>>> removals;
    {
        auto all = store.prepare("SELECT node_id, json FROM nodes");
        while (all.step()) {
            std::string id = all.text(0);
            if (treeIds.contains(std::string_view(id)) || changed.contains(id)) continue;
            if (auto node = DriveMetadataStore::decodeNode(all, 1)) removals.emplace_back(id, node->parentNodeId);
        }
    }
    // The drive as listed must be a tree before any of it replaces what is stored.
    DriveTreeCheck::Change change;
    for (const DriveNode& node : placed) {
        if (!changed.contains(node.nodeId) && !pending.contains(node.nodeId)) change.written.push_back(std::cref(node));
    }
    for (const auto& removal : removals) change.removed.insert(removal.first);
    DriveTreeCheck::check(store, change, pending);

    for (const auto& [id, parent] : removals) removeNode(store, id, parent);

    StoredVersions versions(store);
    for (const DriveNode& node : placed) {
        if (changed.contains(node.nodeId) || pending.contains(node.nodeId)) continue;
        auto found = versions.compare(node);
        if (found.equal) continue;
        writeNode(store, node, found.stored, found.json);
    }
    store.trimJournal();
}

bool replaceTree(const std::vector<DriveNode>& tree, const std::optional<std::int64_t>& anchor) {
    return !inTransaction([&](DriveMetadataStore& store) { mergeFullTree(tree, store, anchor); });
}

// MARK: Folder listing

namespace {

// What a listing is of: one folder's children, the drive's top level, or nodes to write wherever they say.
enum class Listed { folder, topLevel, nodesOnly };

// A listing holds what lies in the folder asked for (the folder itself may come along); the top level
// holds the base folders and the nodes without a parent. Anything else is another folder's, and
// taking it would empty this one.
void checkFitsListed(const std::vector<std::reference_wrapper<const DriveNode>>& placed, Listed listed,
                     const std::optional<std::string>& folder) {
    for (const DriveNode& node : placed) {
        const bool fits = listed == Listed::folder
                              ? node.nodeId == *folder || node.parentNodeId == folder
                              : node.nodeType == NodeType::base || !node.parentNodeId;
        if (fits) continue;
        const std::string where = listed == Listed::folder ? "フォルダ " + DriveLog::escapedForLog(*folder) : std::string("最上位");
        DriveListingCheck::refuse(where + " の一覧に、その下にないノード " + DriveLog::escapedForLog(node.nodeId) + "（親 " +
                                  (node.parentNodeId ? DriveLog::escapedForLog(*node.parentNodeId) : std::string("なし")) + "）");
    }
}

void mergeListing(const std::vector<DriveNode>& children, DriveMetadataStore& store, Listed listed,
                  const std::optional<std::string>& parentNodeId) {
    Placement placement(children, store);
    auto placed = placedList(children, placement);
    if (listed != Listed::nodesOnly) checkFitsListed(placed, listed, parentNodeId);
    std::vector<DriveNode> removals;
    if (listed == Listed::folder) {
        std::unordered_set<std::string_view> ids;
        for (const DriveNode& node : placed) ids.insert(node.nodeId);
        for (const auto& child : store.children(parentNodeId)) {
            if (ids.contains(std::string_view(child.nodeId))) continue;
            for (auto& gone : store.subtree(child.nodeId)) removals.push_back(std::move(gone));
        }
    }
    // A node deleted here stays gone here until its deletion is sent (or refused, which restores
    // it): the service still lists it meanwhile, and written back it would show again, take what is
    // written into it, and outlive its own deletion here.
    const auto pending = store.pendingDeleteIds();
    auto deletedHere = [&](const DriveNode& node) {
        return pending.contains(node.nodeId) || (node.parentNodeId && pending.contains(*node.parentNodeId));
    };
    DriveTreeCheck::Change change;
    change.anyParent = listed == Listed::nodesOnly;
    for (const DriveNode& node : placed) {
        if (!deletedHere(node)) change.written.push_back(std::cref(node));
    }
    for (const auto& gone : removals) change.removed.insert(gone.nodeId);
    // The folder listed may not be stored yet (listed before its own folder was): its children lie there.
    auto places = pending;
    if (listed == Listed::folder) places.insert(*parentNodeId);
    DriveTreeCheck::check(store, change, places);

    for (const auto& gone : removals) removeNode(store, gone.nodeId, gone.parentNodeId);
    StoredVersions versions(store);
    for (const DriveNode& node : change.written) {
        auto found = versions.compare(node);
        if (found.equal) continue;
        writeNode(store, node, found.stored, found.json);
    }
    store.trimJournal();
}

}  // namespace

void mergeFolderListing(const std::vector<DriveNode>& children, DriveMetadataStore& store,
                        const std::optional<std::string>& parentNodeId) {
    mergeListing(children, store, parentNodeId ? Listed::folder : Listed::nodesOnly, parentNodeId);
}

bool applyFolderListing(const std::vector<DriveNode>& children, const std::optional<std::string>& parentNodeId) {
    return !inTransaction([&](DriveMetadataStore& store) { mergeFolderListing(children, store, parentNodeId); });
}

bool applyListedFolder(const std::vector<DriveNode>& children, const std::optional<std::string>& folder) {
    std::exception_ptr failure = inTransaction([&](DriveMetadataStore& store) {
        mergeListing(children, store, folder ? Listed::folder : Listed::topLevel, folder);
    });
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const DriveListingCheck::Refused&) {
        throw;
    } catch (...) {
        return false;
    }
    return true;
}

bool restoreRefusedDeletion(const std::string& nodeId, const std::vector<DriveNode>& restored) {
    return !inTransaction([&](DriveMetadataStore& store) {
        store.removePendingDelete(nodeId);
        mergeFolderListing(restored, store, std::nullopt);
    });
}

// MARK: Remote changes

namespace {

// What a batch does to the tree: the subtrees its deletions remove, the deletions held back (with the
// node changed here that holds each back), and the nodes it writes, as placed.
struct BatchPlan {
    std::vector<std::vector<DriveNode>> removals;
    std::vector<std::string> heldBackBy;
    std::vector<std::reference_wrapper<const DriveNode>> placed;
    DriveTreeCheck::Change change;
};

BatchPlan planRemoteChanges(DriveMetadataStore& store, const DriveChangeBatch& batch, const std::set<std::string>& changed,
                            const std::set<std::string>& pending, Placement& placement) {
    BatchPlan plan;
    plan.placed = placedList(batch.changes, placement);
    // Where the batch puts each node it writes: a node moved out of a folder the same batch deletes
    // (and what it holds) leaves with nothing of it deleted. One whose write waits (changed or being
    // deleted here) is not written, and holds back the folder's deletion as any change here does.
    std::map<std::string, std::optional<std::string>> placedParents;
    for (const DriveNode& node : plan.placed) {
        if (!pending.contains(node.nodeId) && !changed.contains(node.nodeId)) placedParents[node.nodeId] = node.parentNodeId;
    }
    for (const auto& id : batch.deletions) {
        // Applied one after another: what an earlier deletion removed is not stored for a later one.
        auto subtree = store.subtree(id);
        std::erase_if(subtree, [&](const DriveNode& node) { return plan.change.removed.contains(node.nodeId); });
        // The subtree lists every folder before what it holds.
        std::set<std::string> movedOut;
        std::set<std::string> inSubtree;
        for (const auto& node : subtree) inSubtree.insert(node.nodeId);
        for (const auto& node : subtree) {
            auto placedAt = placedParents.find(node.nodeId);
            const bool leaves = node.nodeId != id && placedAt != placedParents.end() &&
                                !(placedAt->second && inSubtree.contains(*placedAt->second));
            if (leaves || (node.parentNodeId && movedOut.contains(*node.parentNodeId) && placedAt == placedParents.end())) {
                movedOut.insert(node.nodeId);
            }
        }
        std::erase_if(subtree, [&](const DriveNode& node) { return movedOut.contains(node.nodeId); });
        if (subtree.empty()) continue;
        // A folder holding anything changed here after the batch was taken stays whole.
        auto touched = std::find_if(subtree.begin(), subtree.end(),
                                    [&](const DriveNode& node) { return changed.contains(node.nodeId); });
        if (touched != subtree.end()) {
            plan.heldBackBy.push_back(touched->nodeId);
            continue;
        }
        for (const auto& node : subtree) plan.change.removed.insert(node.nodeId);
        plan.removals.push_back(std::move(subtree));
    }
    for (const DriveNode& node : plan.placed) {
        if (!pending.contains(node.nodeId) && !changed.contains(node.nodeId)) plan.change.written.push_back(std::cref(node));
    }
    return plan;
}

}  // namespace

void checkRemoteChanges(const DriveChangeBatch& batch) {
    try {
        auto store = openMetadataStore();
        auto changed = changedNodeIds(store, batch.baseAnchor);
        auto pending = store.pendingDeleteIds();
        Placement placement(batch.changes, store);
        auto plan = planRemoteChanges(store, batch, changed, pending, placement);
        DriveTreeCheck::check(store, plan.change, pending);
    } catch (const DriveListingCheck::Refused&) {
        throw;
    } catch (...) {
        // The store could not be read: applying the batch meets the same and says so.
    }
}

RemoteChangesResult mergeRemoteChanges(DriveMetadataStore& store, Platform::TimePoint now,
                                       const DriveChangeBatch& batch, const std::set<std::string>& conflictCopiedIds,
                                       std::vector<Notice>& notices) {
    RemoteChangesResult result;
    auto recentlyUsed = store.recentlyUsedIds(unixSeconds(now) - recentUseWindowSeconds);
    auto changed = changedNodeIds(store, batch.baseAnchor);
    auto pending = store.pendingDeleteIds();
    Placement placement(batch.changes, store);
    auto plan = planRemoteChanges(store, batch, changed, pending, placement);
    // The batch is checked whole against the tree before any of it is written.
    DriveTreeCheck::check(store, plan.change, pending);

    for (const auto& id : plan.heldBackBy) {
        DriveLog::logDiffDeleteSkipped(id);
        ++result.skipped;
    }
    for (const auto& subtree : plan.removals) {
        ++result.deleted;
        for (const auto& node : subtree) {
            if (node.nodeType == NodeType::file && recentlyUsed.contains(node.nodeId)) {
                notices.push_back({deletedByOtherTitle, node.name + deletedByOtherBody});
            }
            removeNode(store, node.nodeId, node.parentNodeId);
            result.changedParentIds.insert(node.parentNodeId);
        }
    }

    StoredVersions versions(store);
    for (const DriveNode& node : plan.placed) {
        if (pending.contains(node.nodeId)) {
            ++result.skipped;
            continue;
        }
        if (changed.contains(node.nodeId)) {
            DriveLog::logDiffApplySkipped(node.nodeId);
            ++result.skipped;
            continue;
        }
        auto found = versions.compare(node);
        if (found.equal) continue;
        const auto& stored = found.stored;
        // This computer's own save whose answer was lost or is late is no other user's update.
        if (node.nodeType == NodeType::file && recentlyUsed.contains(node.nodeId) &&
            !conflictCopiedIds.contains(node.nodeId) && stored && contentDiffers(*stored, node) && !store.holdsOwnSending(node)) {
            notices.push_back({updatedByOtherTitle, node.name + updatedByOtherBody});
        }
        writeNode(store, node, stored, found.json);
        ++result.applied;
        result.changedParentIds.insert(node.parentNodeId);
        if (stored && stored->parentNodeId && stored->parentNodeId != node.parentNodeId) {
            result.changedParentIds.insert(stored->parentNodeId);
        }
    }
    store.trimJournal();
    return result;
}

RemoteChangesResult applyRemoteChanges(const DriveChangeBatch& batch, Platform::TimePoint now,
                                       const std::set<std::string>& conflictCopiedIds) {
    std::vector<Notice> notices;
    RemoteChangesResult result;
    std::exception_ptr failure = inTransaction(
        [&](DriveMetadataStore& store) { result = mergeRemoteChanges(store, now, batch, conflictCopiedIds, notices); });
    // A rolled-back batch changed nothing, so its notices would speak of things that did not happen.
    if (failure) {
        RemoteChangesResult rolledBack;
        rolledBack.failure = describeFailure(failure);
        return rolledBack;
    }
    result.committed = true;
    for (const auto& notice : notices) queueNotification(notice.title, notice.body);
    return result;
}

// MARK: Own versions about to be overwritten

std::vector<DriveNode> overwrittenOwnVersions(const DriveChangeBatch& batch, Platform::TimePoint now) {
    std::optional<DriveMetadataStore> store;
    try {
        store.emplace(openMetadataStore());
    } catch (...) {
        return {};
    }
    auto orEmpty = [](auto read) -> decltype(read()) {
        try {
            return read();
        } catch (...) {
            return {};
        }
    };
    auto recentlyUsed = orEmpty([&] { return store->recentlyUsedIds(unixSeconds(now) - recentUseWindowSeconds); });
    if (recentlyUsed.empty()) return {};
    auto changed = orEmpty([&] { return changedNodeIds(*store, batch.baseAnchor); });
    auto pending = orEmpty([&] { return store->pendingDeleteIds(); });
    auto localTimes = orEmpty([&] { return store->loadLocalTimes(); });

    std::vector<DriveNode> kept;
    for (const auto& node : batch.changes) {
        if (node.nodeType != NodeType::file || !recentlyUsed.contains(node.nodeId) || changed.contains(node.nodeId) ||
            pending.contains(node.nodeId)) {
            continue;
        }
        std::optional<DriveNode> stored;
        try {
            stored = store->node(node.nodeId);
        } catch (...) {
            continue;
        }
        if (!stored || !contentDiffers(*stored, node)) continue;
        // What replaces it is this device's own later save, whose answer was lost or is late.
        if (orEmpty([&] { return std::optional<bool>(store->holdsOwnSending(node)); }).value_or(false)) continue;
        // Only the version this device uploaded and still shows with its own local dates.
        auto times = localTimes.find(node.nodeId);
        if (times == localTimes.end() || !stored->serverTimestamp ||
            times->second.serverTimestamp != *stored->serverTimestamp) {
            continue;
        }
        kept.push_back(std::move(*stored));
    }
    return kept;
}

}  // namespace DriveSharedState
