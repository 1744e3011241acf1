/*
 * Gives each bookkeeping operation a short-lived database connection and turns store failures into
 * plain results. Most writes go through inOneTransaction, and its boolean decides what may be
 * believed: a value captured inside the body counts only when the commit succeeded.
 * deleteSubtreeWithJournal differs in working on the caller's store and letting errors through, so
 * that the caller's transaction fails as a whole. The path helpers at the end use no database and
 * only prepare folders in the account's directory.
 */
#include "Shared/DriveSharedStateExtensionStore.h"

#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateStore.h"

#include <limits>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {

// Marks are written in the same unit, Unix seconds, that consumeResaved passes for its lower
// limit, so the two can be compared directly.
double nowSeconds() { return Platform::toUnixSeconds(Platform::clock().now()); }

// One store method between BEGIN IMMEDIATE and COMMIT on a connection of its own; true when it
// committed. Failures (opening included) roll back and are swallowed without a log line.
template <typename Body>
bool inOneTransaction(Body&& body) {
    try {
        // The store is declared before the transaction, so it is destroyed after it: the rollback
        // in the transaction's destructor still has an open connection to work on.
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        body(store);
        transaction.commit();
        return true;
    } catch (...) {
        return false;  // the transaction's destructor has rolled back
    }
}

fs::path bookkeepingFolder(const char* name) {
    fs::path folder = currentAccountDirectory() / name;
    std::error_code ec;
    // The mode is set only when the folder was missing, and separately, because create_directories
    // applies default permissions. An existing folder keeps its mode, and a failed creation still
    // yields the path.
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    return folder;
}

}  // namespace

std::optional<DriveNode> childNamed(const std::string& name, const std::optional<std::string>& parentNodeId) {
    try {
        // A single read needs no transaction. The store method takes the parent first, the reverse
        // of this function's order.
        return openMetadataStore().childNamed(parentNodeId, name);
    } catch (...) {
    }
    return std::nullopt;
}

void upsertUploadProgress(const DriveMetadataStore::UploadProgress& row) {
    inOneTransaction([&](DriveMetadataStore& store) { store.upsertUploadProgress(row); });
}

void markResaved(const std::string& nodeId) {
    inOneTransaction([&](DriveMetadataStore& store) { store.markResaved(nodeId, nowSeconds()); });
}

bool consumeResaved(const std::string& nodeId, Platform::TimePoint since) {
    bool consumed = false;
    bool committed = inOneTransaction(
        [&](DriveMetadataStore& store) { consumed = store.consumeResaved(nodeId, Platform::toUnixSeconds(since)); });
    // After a failed commit the mark is still in the table although `consumed` may be true.
    // Answering false then keeps the result in line with what is stored.
    return committed && consumed;
}

void forgetResaved(const std::string& nodeId) {
    inOneTransaction([&](DriveMetadataStore& store) {
        // Minus infinity as the lower limit lets a mark of whatever age qualify. The result is
        // dropped, since a missing mark is just as good here.
        store.consumeResaved(nodeId, -std::numeric_limits<double>::infinity());
    });
}

void markRecentlyUsed(const std::string& nodeId, Platform::TimePoint time) {
    inOneTransaction([&](DriveMetadataStore& store) { store.markRecentlyUsed(nodeId, Platform::toUnixSeconds(time)); });
}

void forgetRecentlyUsed(const std::string& nodeId) {
    inOneTransaction([&](DriveMetadataStore& store) { store.forgetRecentlyUsed(nodeId); });
}

bool recordPendingDelete(const DriveNode& node, const std::optional<std::set<std::string>>& heldBelow) {
    // Record and removal are two transactions in this order. A crash between them leaves a
    // recorded deletion and a node still listed, whereas the reverse order could lose the deletion
    // for good.
    if (!inOneTransaction([&](DriveMetadataStore& store) { store.recordPendingDelete(node, nowSeconds(), heldBelow); })) {
        return false;
    }
    // The record stands: the application sends the deletion even if the local removal fails now.
    removeNodeLocally(node.nodeId);
    // True speaks for the record alone; the result of the local removal is not passed on.
    return true;
}

std::optional<DriveNode> takePendingDelete(const std::string& name, const std::optional<std::string>& parentNodeId) {
    std::optional<DriveNode> taken;
    bool committed =
        inOneTransaction([&](DriveMetadataStore& store) { taken = store.takePendingDelete(name, parentNodeId); });
    // A node taken in a transaction that did not commit is withheld: its row is still there, so
    // handing it out would treat a deletion as withdrawn while it remains pending.
    return committed ? taken : std::nullopt;
}

std::optional<DriveNode> takePendingDelete(const std::string& name, const std::optional<std::string>& parentNodeId,
                                           bool container) {
    std::optional<DriveNode> taken;
    bool committed = inOneTransaction(
        [&](DriveMetadataStore& store) { taken = store.takePendingDelete(name, parentNodeId, container); });
    return committed ? taken : std::nullopt;
}

bool journalNodeAgain(const DriveNode& node) {
    return inOneTransaction([&](DriveMetadataStore& store) { store.writeNodeWithJournal(node); });
}

void cancelPendingDelete(const std::string& nodeId) {
    inOneTransaction([&](DriveMetadataStore& store) { store.removePendingDelete(nodeId); });
}

bool removeNodeLocally(const std::string& nodeId) {
    return inOneTransaction([&](DriveMetadataStore& store) { deleteSubtreeWithJournal(store, nodeId); });
}

void deleteSubtreeWithJournal(DriveMetadataStore& store, const std::string& nodeId) {
    // The removal and the trim share the caller's transaction, so a rollback undoes both and the
    // journal never describes a deletion that did not happen.
    store.removeSubtreeWithJournal(nodeId);
    store.trimJournal();
}

std::optional<Platform::TimePoint> adoptedFolderVersion(const DriveNode& folder) {
    // The store is held outside the try block because the same connection serves twice: for
    // reading the row, and for deleting it when it proves outdated.
    std::optional<DriveMetadataStore> store;
    std::optional<DriveMetadataStore::OwnChildChange> change;
    try {
        store.emplace(openMetadataStore());
        change = store->ownChildChange(folder.nodeId);
    } catch (...) {
        return std::nullopt;
    }
    if (!change) return std::nullopt;
    // Suppose the row says that a change made at version A produced version B. A folder still
    // showing A gets the date of B, while a folder showing C has moved on, so the row is deleted
    // and nothing is answered.
    if (change->cachedServerTimestamp == folder.serverTimestamp.value_or("")) {
        return DriveAPIDate::date(change->serverTimestamp);
    }
    // The folder has changed since the own change was recorded: the row no longer says anything.
    try {
        // A failed deletion does no harm to the answer: the row is compared afresh on the next
        // call.
        store->deleteOwnChildChange(folder.nodeId);
    } catch (...) {
    }
    return std::nullopt;
}

void recordOwnFolderMove(const DriveNode& node) {
    // This check also makes the dereference of the time stamp below valid.
    if (!node.isContainer() || !node.serverTimestamp) return;
    try {
        auto store = openMetadataStore();
        store.recordOwnFolderMove(node.nodeId, *node.serverTimestamp, Platform::clock().now());
    } catch (...) {
    }
}

fs::path conflictBackupURL(const std::string& fileName) {
    return Platform::SafePath::join(bookkeepingFolder("ConflictBackups"), fileName);
}

fs::path thumbnailURL(const std::string& key) {
    // The suffix is added before the join, so the whole final name is checked: the key "a/b"
    // becomes "a/b.jpg", which is not one component and throws.
    return Platform::SafePath::join(bookkeepingFolder("Thumbnails"), key + ".jpg");
}

}  // namespace DriveSharedState
