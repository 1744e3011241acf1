#pragma once
// DriveSharedState: the way to the current account's metadata database, the extra connection each
// process keeps open on it, the idle connections its stores hand on to the next ones, the one-time import of the old file-based store, and the small
// operations on the sync bookkeeping and the notifications.
//
// Apart from openMetadataStore, the import and changedNodeIds, these operations open their own
// connection, never throw and answer an empty value (false, 0, nothing) on any failure.
#include "Shared/DriveMetadataStore.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace DriveSharedState {

// The change source's position, kept in meta (sync_source_kind, sync_cursor).
struct SyncState {
    std::string sourceKind;
    std::optional<std::string> cursor;

    bool operator==(const SyncState&) const = default;
    // Strict decoding of the old sync-state.json (throws DecodingError).
    static SyncState fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
};

// metadata.sqlite of the current account's directory (the state directory without an account).
std::filesystem::path metadataStoreFile();

// A connection to the current account's database with its schema up to date and the old nodes.json
// imported: an idle one that a store of this file left, or a new one. It is used by this store
// alone, and left for the next store when it goes idle. Throws DriveMetadataStore::StoreError.
DriveMetadataStore openMetadataStore();

// Keeps one extra connection per process open on the database at this path, replaced when the path
// or the file behind it changes. Failures leave no connection retained.
void retainConnection(const std::filesystem::path& databaseFile);
// The retained connection's SQLite handle (nullptr when none), for tests.
const void* retainedConnectionHandleForTesting();
// Closes the retained connection and the idle ones.
void dropRetainedConnectionForTesting();

// The one-time import of the old file-based store: does nothing unless nodes.json exists in the
// current account's directory; else imports it under the state lock. Throws StoreError.
void importLegacyNodesIfNeeded(DriveMetadataStore& store);
// The same for the account directory given (the one of the store's file).
void importLegacyNodesIfNeeded(DriveMetadataStore& store, const std::filesystem::path& accountDirectory);
void importLegacyNodes(const std::filesystem::path& nodesFile, DriveMetadataStore& store);
void importLegacyRows(const std::vector<DriveNode>& nodes, DriveMetadataStore& store);

// MARK: Sync bookkeeping

std::int64_t currentAnchor();
void resetJournal();
// True when the journal was (or should have been) reset for the current item schema: the caller
// then asks for everything to be enumerated again.
bool migrateItemSchemaIfNeeded();
bool isFullTreeSynced();
void setFullTreeSynced(bool synced);
std::optional<SyncState> loadSyncState();
void saveSyncState(const SyncState& state);
// The ids of every journal entry after the anchor; empty for no anchor or an expired one. Runs on the
// caller's connection (inside its transaction) and throws StoreError.
std::set<std::string> changedNodeIds(DriveMetadataStore& store, const std::optional<std::int64_t>& sinceAnchor);

// MARK: Notifications and this device's activity

// Queues a message for the application (newest 200 kept).
void queueNotification(const std::string& title, const std::string& body);
// Records a banner the application has just shown itself, so that it is listed once.
void recordDeliveredNotification(const std::string& title, const std::string& body);
std::optional<Platform::TimePoint> lastSyncDoneAt();
// Empties upload_progress, sync_done, own_child_changes and own_folder_moves (sign-out).
void clearSyncTables();

}  // namespace DriveSharedState
