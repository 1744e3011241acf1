#pragma once
// DriveSharedState: writing what the service reports into the account's metadata database, with one
// journal row for every node written or removed (the File Provider answers "what changed since this
// anchor" from those rows).
//
//   placeNodes          every node list from the service passes it before it is stored
//   replaceTree         the full tree sync's complete listing of the drive
//   applyFolderListing  one folder's listing (with its id), or nodes to write only (without)
//   applyRemoteChanges  one batch of the poll cycle's changes, with notices for recently used files
//
// Whatever they write is checked first against the whole stored tree (DriveTreeCheck): a listing or a
// batch that would make a loop, put a node below a file or nowhere, or take one below another base
// folder than its path names is refused whole and nothing of it is written.
//
// The public operations open their own connection and run in one BEGIN IMMEDIATE transaction; they
// never throw and say whether their transaction committed, so a caller never records a cursor or a
// synced tree for changes that were rolled back. The merge functions do the work inside a
// transaction the caller owns and throw DriveMetadataStore::StoreError at the first failure.
#include "Platform/Clock.h"
#include "Shared/DriveChangeBatch.h"
#include "Shared/DriveMetadataStore.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace DriveSharedState {

// A message for the user, queued in the notifications table.
struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

struct RemoteChangesResult {
    // Every container whose children changed; nothing stands for the root.
    std::set<std::optional<std::string>> changedParentIds;
    std::int64_t applied = 0;  // nodes written
    std::int64_t deleted = 0;  // deletion ids whose stored subtree was removed
    std::int64_t skipped = 0;  // deletions and changes held back
    // False when nothing of the batch was stored (the transaction did not commit); the caller must
    // then keep its cursor where it was, and `failure` says why (the store's error).
    bool committed = false;
    std::string failure;
};

// A recently used file is one the recently_used table holds from this long ago on.
inline constexpr double recentUseWindowSeconds = 3600;

// Moves nodes of a top-level folder under the base node of that name, keeping the former parent in
// promotedFromParentNodeId. Same order and length. Reads the stored top-level nodes only when the
// list holds a node in a top-level folder; a failure of that read is thrown.
std::vector<DriveNode> placeNodes(const std::vector<DriveNode>& nodes, DriveMetadataStore& store);
// The same where the nodes lie, so a large listing is never held twice; a failure leaves them as
// they were.
void placeNodesInPlace(std::vector<DriveNode>& nodes, DriveMetadataStore& store);

// Stores a complete listing of the drive. The anchor is the journal's sequence number read before
// the listing was requested: nodes changed locally after it are neither rewritten nor removed, and
// nodes whose deletion is still pending are not written back. True when the transaction committed.
bool replaceTree(const std::vector<DriveNode>& tree, const std::optional<std::int64_t>& anchor);
void mergeFullTree(const std::vector<DriveNode>& tree, DriveMetadataStore& store,
                   const std::optional<std::int64_t>& anchor);

// Stores one folder's listing: with a parent id, stored children the listing lacks are removed with
// their subtrees; without one, the nodes are only written. True when the transaction committed.
bool applyFolderListing(const std::vector<DriveNode>& children, const std::optional<std::string>& parentNodeId);
// The same for a folder's listing (none: the drive's top level) that is shown as it is stored: one that
// does not fit the folder or the tree throws DriveListingCheck::Refused (the caller fails the listing);
// any other failure answers false, as applyFolderListing does.
bool applyListedFolder(const std::vector<DriveNode>& children, const std::optional<std::string>& folder);
void mergeFolderListing(const std::vector<DriveNode>& children, DriveMetadataStore& store,
                        const std::optional<std::string>& parentNodeId);

// Gives back a node whose deletion the service refused, with what the service lists below it: in one
// transaction its pending_delete row goes and the nodes are written (a folder listing never writes
// back a node whose deletion is still pending). True when the transaction committed.
bool restoreRefusedDeletion(const std::string& nodeId, const std::vector<DriveNode>& restored);

// Throws DriveListingCheck::Refused when the batch, applied now, would break the tree, as its
// application would. Read-only: it lets the caller refuse a batch before anything is made of it. A
// store that cannot be read is left for the application of the batch to report.
void checkRemoteChanges(const DriveChangeBatch& batch);

// Applies one change batch. conflictCopiedIds are files whose local version the caller has just kept
// as a conflict copy: they get no update notice. Notices are queued only after the batch committed.
RemoteChangesResult applyRemoteChanges(const DriveChangeBatch& batch, Platform::TimePoint now,
                                       const std::set<std::string>& conflictCopiedIds);
// The body of applyRemoteChanges; appends the notices it collects.
RemoteChangesResult mergeRemoteChanges(DriveMetadataStore& store, Platform::TimePoint now,
                                       const DriveChangeBatch& batch, const std::set<std::string>& conflictCopiedIds,
                                       std::vector<Notice>& notices);

// The stored versions of recently used files this device uploaded (and still shows with its local
// dates) that the batch would replace with different content, in batch order. Read-only; empty on
// any failure.
std::vector<DriveNode> overwrittenOwnVersions(const DriveChangeBatch& batch, Platform::TimePoint now);

// Whether two versions of a file hold different content: by hash when both have one, different when
// only one has one, else by size (two missing sizes are equal).
bool contentDiffers(const DriveNode& stored, const DriveNode& incoming);

}  // namespace DriveSharedState
