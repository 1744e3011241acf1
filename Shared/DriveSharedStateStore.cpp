#include "Shared/DriveSharedStateStore.h"

#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/JSONCoding.h"

#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {

const char* const itemSchemaVersion = "7";

// The extra connection this process keeps open on its current database file, so that closing an
// operation's own connection never closes the process's last one.
struct RetainedConnection {
    fs::path path;
    std::optional<std::uint64_t> fileNumber;
    std::unique_ptr<DriveMetadataStore> store;
};
std::mutex retainedConnectionLock;
std::optional<RetainedConnection>& retainedConnection() {
    static std::optional<RetainedConnection> retained;
    return retained;
}

std::optional<std::uint64_t> fileNumber(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

// Connections of stores that have gone, set up and with their statements compiled, for the next
// store of the same file: a poll cycle opens the store some ten times, and opening one (the
// settings, reading the schema) cost more than the rest of an idle cycle. A connection keeps its
// file open, so no other file can take that file number while it waits here.
struct IdleConnection {
    fs::path path;
    std::uint64_t fileNumber = 0;
    SQLite::Connection connection;
    SQLite::StatementCache statements;
};
constexpr std::size_t idleConnectionLimit = 4;
std::mutex idleConnectionsLock;
std::vector<IdleConnection>& idleConnections() {
    static std::vector<IdleConnection> idle;
    return idle;
}

// Moves the idle connections of other files (an account signed out, a file replaced) to `closing`.
void setAsideOtherFiles(std::vector<IdleConnection>& idle, const fs::path& file, std::uint64_t number,
                        std::vector<IdleConnection>& closing) {
    for (auto it = idle.begin(); it != idle.end();) {
        if (it->path != file || it->fileNumber != number) {
            closing.push_back(std::move(*it));
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
}

// An idle connection to this file, when there is one; those of other files close, outside the lock.
std::optional<IdleConnection> takeIdleConnection(const fs::path& file, std::uint64_t number) {
    std::vector<IdleConnection> stale;
    std::optional<IdleConnection> found;
    {
        std::lock_guard lock(idleConnectionsLock);
        auto& idle = idleConnections();
        setAsideOtherFiles(idle, file, number, stale);
        if (!idle.empty()) {
            found = std::move(idle.back());
            idle.pop_back();
        }
    }
    return found;
}

// Kept as the newest; those of other files and the oldest beyond the limit close, outside the lock.
void keepIdleConnection(IdleConnection connection) {
    std::vector<IdleConnection> closing;
    std::lock_guard lock(idleConnectionsLock);
    auto& idle = idleConnections();
    setAsideOtherFiles(idle, connection.path, connection.fileNumber, closing);
    if (idle.size() >= idleConnectionLimit) {
        closing.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
    }
    idle.push_back(std::move(connection));
}

std::optional<SyncState> readLegacySyncState(const fs::path& file) {
    auto json = readJSON(file);
    if (!json) return std::nullopt;
    try {
        return SyncState::fromJSON(*json);
    } catch (...) {
        return std::nullopt;
    }
}

// nodes.json as a list; a file that cannot be read or decoded counts as an empty list.
std::vector<DriveNode> readLegacyNodes(const fs::path& file) {
    auto json = readJSON(file);
    if (!json || !json->is_array()) return {};
    std::vector<DriveNode> nodes;
    try {
        for (const auto& element : *json) nodes.push_back(DriveNode::fromJSON(element));
    } catch (...) {
        return {};
    }
    return nodes;
}

Platform::TimePoint now() { return Platform::clock().now(); }

}  // namespace

// MARK: SyncState

SyncState SyncState::fromJSON(const nlohmann::json& j) {
    const auto& object = JSONCoding::requireObject(j, "SyncState");
    return SyncState{JSONCoding::requiredString(object, "sourceKind"), JSONCoding::optionalString(object, "cursor")};
}

nlohmann::ordered_json SyncState::toJSON() const {
    nlohmann::ordered_json out;
    out["sourceKind"] = sourceKind;
    JSONCoding::put(out, "cursor", cursor);
    return out;
}

// MARK: Opening

fs::path metadataStoreFile() { return currentAccountDirectory() / "metadata.sqlite"; }

DriveMetadataStore openMetadataStore() {
    fs::path file = metadataStoreFile();
    std::optional<std::uint64_t> number = fileNumber(file);
    std::optional<IdleConnection> idle = number ? takeIdleConnection(file, *number) : std::nullopt;
    DriveMetadataStore store = idle ? DriveMetadataStore(std::move(idle->connection), std::move(idle->statements))
                                    : DriveMetadataStore(file);
    if (!number) number = fileNumber(file);  // the file this store made
    if (number) {
        store.setRecycler([file, n = *number](SQLite::Connection connection, SQLite::StatementCache statements) {
            keepIdleConnection(IdleConnection{file, n, std::move(connection), std::move(statements)});
        });
    }
    retainConnection(file);
    importLegacyNodesIfNeeded(store, file.parent_path());  // a failure closes this connection on the way out
    return store;
}

void retainConnection(const fs::path& databaseFile) {
    auto number = fileNumber(databaseFile);
    std::unique_ptr<DriveMetadataStore> previous;
    {
        std::lock_guard lock(retainedConnectionLock);
        auto& retained = retainedConnection();
        if (retained && retained->path == databaseFile && retained->fileNumber == number) return;
        std::unique_ptr<DriveMetadataStore> replacement;
        try {
            replacement = std::make_unique<DriveMetadataStore>(databaseFile);
        } catch (...) {
            replacement.reset();
        }
        if (retained) previous = std::move(retained->store);
        if (replacement) {
            retained = RetainedConnection{databaseFile, number, std::move(replacement)};
        } else {
            retained.reset();
        }
    }
    // `previous` closes here, outside the lock.
}

const void* retainedConnectionHandleForTesting() {
    std::lock_guard lock(retainedConnectionLock);
    auto& retained = retainedConnection();
    return retained && retained->store ? static_cast<const void*>(retained->store->connection().handle()) : nullptr;
}

void dropRetainedConnectionForTesting() {
    {
        std::lock_guard lock(retainedConnectionLock);
        retainedConnection().reset();
    }
    std::lock_guard lock(idleConnectionsLock);
    idleConnections().clear();
}

// MARK: Legacy import

void importLegacyNodesIfNeeded(DriveMetadataStore& store) { importLegacyNodesIfNeeded(store, currentAccountDirectory()); }

void importLegacyNodesIfNeeded(DriveMetadataStore& store, const fs::path& accountDirectory) {
    fs::path file = accountDirectory / "nodes.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    withStateLock([&] { importLegacyNodes(file, store); });
}

void importLegacyNodes(const fs::path& nodesFile, DriveMetadataStore& store) {
    std::error_code ec;
    // Another process may have imported it while this one waited for the lock.
    if (!fs::exists(nodesFile, ec)) return;
    auto nodes = readLegacyNodes(nodesFile);
    {
        auto transaction = store.transaction();
        importLegacyRows(nodes, store);
        transaction.commit();
    }
    fs::path dir = nodesFile.parent_path();
    for (const char* name : {"nodes.json", "journal.json", "sync-state.json"}) fs::remove(dir / name, ec);
    DriveLog::logNodesMigration(static_cast<std::int64_t>(nodes.size()));
}

void importLegacyRows(const std::vector<DriveNode>& nodes, DriveMetadataStore& store) {
    for (const auto& node : nodes) store.upsertNode(node);
    // The imported tree has no journal: every anchor handed out before expires.
    store.resetJournal();
    fs::path syncStateFile = currentAccountDirectory() / "sync-state.json";
    if (auto state = readLegacySyncState(syncStateFile)) {
        store.setMeta("sync_source_kind", state->sourceKind);
        store.setMeta("sync_cursor", state->cursor);
    }
}

// MARK: Sync bookkeeping

std::int64_t currentAnchor() {
    try {
        auto store = openMetadataStore();
        return store.currentAnchor();
    } catch (...) {
        return 0;
    }
}

void resetJournal() {
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        store.resetJournal();
        transaction.commit();
    } catch (...) {
    }
}

bool migrateItemSchemaIfNeeded() {
    std::optional<DriveMetadataStore> store;
    try {
        store.emplace(openMetadataStore());
    } catch (...) {
        return false;
    }
    std::optional<std::string> version;
    try {
        version = store->meta("item_schema_version");
    } catch (...) {
        version.reset();
    }
    if (version == itemSchemaVersion) return false;
    try {
        auto transaction = store->transaction();
        store->resetJournal();
        store->setMeta("item_schema_version", itemSchemaVersion);
        transaction.commit();
    } catch (...) {
        // The version stays as it was, so the next activation tries again.
    }
    return true;
}

bool isFullTreeSynced() {
    try {
        auto store = openMetadataStore();
        return store.meta("full_tree_synced") == "1";
    } catch (...) {
        return false;
    }
}

void setFullTreeSynced(bool synced) {
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        store.setMeta("full_tree_synced", synced ? std::optional<std::string>("1") : std::nullopt);
        transaction.commit();
    } catch (...) {
    }
}

std::optional<SyncState> loadSyncState() {
    std::optional<DriveMetadataStore> store;
    try {
        store.emplace(openMetadataStore());
    } catch (...) {
        return std::nullopt;
    }
    SyncState state;
    try {
        auto kind = store->meta("sync_source_kind");
        if (!kind) return std::nullopt;
        state.sourceKind = *kind;
    } catch (...) {
        return std::nullopt;
    }
    try {
        state.cursor = store->meta("sync_cursor");
    } catch (...) {
        state.cursor.reset();
    }
    return state;
}

void saveSyncState(const SyncState& state) {
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        store.setMeta("sync_source_kind", state.sourceKind);
        store.setMeta("sync_cursor", state.cursor);
        transaction.commit();
    } catch (...) {
    }
}

std::set<std::string> changedNodeIds(DriveMetadataStore& store, const std::optional<std::int64_t>& sinceAnchor) {
    if (!sinceAnchor) return {};
    auto entries = store.journalEntries(*sinceAnchor);
    if (!entries) return {};
    std::set<std::string> ids;
    for (const auto& entry : *entries) ids.insert(entry.nodeId);
    return ids;
}

// MARK: Notifications

void queueNotification(const std::string& title, const std::string& body) {
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        store.insertNotification(title, body, now(), false);
        store.trimNotifications();
        transaction.commit();
    } catch (...) {
    }
}

void recordDeliveredNotification(const std::string& title, const std::string& body) {
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        {
            auto update =
                store.prepare("UPDATE notifications SET posted = 1 WHERE posted = 0 AND title = ? AND body = ?");
            update.bind(1, title).bind(2, body);
            update.run();
        }
        // A row another process queued is the message the application just showed.
        if (store.connection().changes() == 0) {
            store.insertNotification(title, body, now(), true);
            store.trimNotifications();
        }
        transaction.commit();
    } catch (...) {
    }
}

std::optional<Platform::TimePoint> lastSyncDoneAt() {
    try {
        auto store = openMetadataStore();
        return store.lastSyncDoneAt();
    } catch (...) {
        return std::nullopt;
    }
}

void clearSyncTables() {
    try {
        auto store = openMetadataStore();
        for (const char* sql : {"DELETE FROM upload_progress", "DELETE FROM sync_done"}) {
            try {
                store.exec(sql);
            } catch (...) {
            }
        }
        store.exec("DELETE FROM own_child_changes");
        store.exec("DELETE FROM own_folder_moves");
    } catch (...) {
    }
}

}  // namespace DriveSharedState
