#pragma once
// DriveSharedState: the File Provider extension's bookkeeping in the current account's database
// (upload progress, re-save marks, recently used files, pending deletions, own folder moves) and its
// two folders of its own. The writer of local times lives with their cache (FileProvider/
// LocalTimesCache.h).
//
// Each operation opens its own connection and runs its store method between "BEGIN IMMEDIATE" and
// "COMMIT"; on any error it rolls back and swallows the error without a log line, so a failed write
// leaves the table as it was. Nothing here throws, except the folder paths for an unsafe name.
#include "Platform/Clock.h"
#include "Shared/DriveMetadataStore.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace DriveSharedState {

// A mark set now serves one deletion check that looks back at least to it.
inline constexpr double resaveWindowSeconds = 20;

// The first stored child of the parent (the top level for none) whose name equals `name` under
// canonical equivalence; nothing when there is none or the store cannot be read.
std::optional<DriveNode> childNamed(const std::string& name, const std::optional<std::string>& parentNodeId);

// Inserts or replaces the item's upload_progress row; updated_at is the time of the write.
void upsertUploadProgress(const DriveMetadataStore::UploadProgress& row);

void markResaved(const std::string& nodeId);
// Whether the node was marked at or after `since`, consuming the mark; false on any failure.
bool consumeResaved(const std::string& nodeId, Platform::TimePoint since);
// Takes a mark back, however recent: the save it stood for did not land on the node.
void forgetResaved(const std::string& nodeId);

void markRecentlyUsed(const std::string& nodeId, Platform::TimePoint time);
// The node's changes elsewhere are no news to the user any more (an edit of it lives on as a new
// file): neither its update nor its deletion is told. Never fails.
void forgetRecentlyUsed(const std::string& nodeId);

// Records the deferred deletion of the node and, only when that record was written, removes the node
// and its stored descendants locally with deletion journal rows. A deletion that cannot be recorded
// must not vanish here and then never reach the service: false tells the caller so, with nothing
// changed.
// `heldBelow`: for a folder, the ids of what the user had below it as they deleted it (see
// DriveMetadataStore::recordPendingDelete).
bool recordPendingDelete(const DriveNode& node, const std::optional<std::set<std::string>>& heldBelow = std::nullopt);
// The pending deletion of that name (NFC) in that folder, taken back: its row deleted, its node
// answered (nothing when none exists, its JSON does not decode, or the store fails).
std::optional<DriveNode> takePendingDelete(const std::string& name, const std::optional<std::string>& parentNodeId);
// The same for a node of one kind only: a folder's deletion is never taken back for a file, nor a
// file's for a folder.
std::optional<DriveNode> takePendingDelete(const std::string& name, const std::optional<std::string>& parentNodeId,
                                           bool container);
void cancelPendingDelete(const std::string& nodeId);

// Writes the stored node again with a journal row, so that the next enumeration of changes lists
// it (to a system that dropped the item while the node stays); true when it committed.
bool journalNodeAgain(const DriveNode& node);
// deleteSubtreeWithJournal in a transaction of its own; true when it committed.
bool removeNodeLocally(const std::string& nodeId);
// Removes the node and its stored descendants (depth first, descending into base and folder nodes),
// each with a deletion journal row naming its own parent, then trims the journal. Runs inside the
// caller's transaction; throws StoreError at the first failing statement.
void deleteSubtreeWithJournal(DriveMetadataStore& store, const std::string& nodeId);

// The version the folder's own_child_changes row says this device's change produced, when the row
// was written against the folder's present version. A row written against another version is
// deleted. Nothing on any failure.
std::optional<Platform::TimePoint> adoptedFolderVersion(const DriveNode& folder);
// Records the new version of a folder (base or folder node with a time stamp) this device moved or
// renamed; anything else is ignored.
void recordOwnFolderMove(const DriveNode& node);

// ConflictBackups/<fileName> and Thumbnails/<key>.jpg in the current account's directory (the state
// directory without an account); the folder is created (mode 0700) when missing, failures ignored.
// Names come from the service, so they are joined safely: a name that is not one path component
// throws Platform::SafePath::UnsafeComponent.
std::filesystem::path conflictBackupURL(const std::string& fileName);
std::filesystem::path thumbnailURL(const std::string& key);

}  // namespace DriveSharedState
