#pragma once
// DriveMetadataStore: one connection to an account's metadata.sqlite. It holds the drive's tree
// (nodes), the journal whose sequence numbers are the sync anchors, the meta key-value table and the
// bookkeeping tables the three programs use to tell each other about uploads, deferred deletions,
// notifications and their own recent changes.
//
// One object is one connection, used by one operation at a time; every method binds and steps its
// own statements (reset on every path, finalized with the connection) and throws StoreError on any
// database failure (it never logs). Multi-statement writes run inside a Transaction.
#include "Platform/Clock.h"
#include "Shared/DriveNode.h"
#include "Shared/SQLite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class DriveMetadataStore {
public:
    using StoreError = SQLite::Error;
    using Statement = SQLite::Statement;

    // The journal keeps the rows of this many newest sequence numbers.
    static constexpr std::int64_t journalSpan = 5000;
    // notifications keeps this many newest rows.
    static constexpr std::int64_t notificationLimit = 200;
    // A "done" upload row is listed this long after its last write.
    static constexpr double uploadDoneLifetime = 30;
    // sync_done keeps rows up to this long before the newest write.
    static constexpr double syncDoneLifetime = 86400;

    struct JournalEntry {
        std::int64_t seq = 0;
        std::string nodeId;
        std::optional<std::string> parentNodeId;
        std::optional<std::string> previousParentNodeId;
        bool isDeletion = false;
        bool operator==(const JournalEntry&) const = default;
    };

    struct Notification {
        std::int64_t id = 0;
        Platform::TimePoint createdAt;
        std::string title;
        std::string body;
        bool posted = false;
        bool operator==(const Notification&) const = default;
    };

    struct UploadProgress {
        enum class Status { uploading, failed, done };
        static std::string rawValue(Status status);
        // Exact texts only; nothing for any other text.
        static std::optional<Status> statusFromRaw(const std::string& raw);

        std::string itemKey;
        std::string name;
        std::optional<std::string> parentName;
        std::string kind;
        Status status = Status::uploading;
        std::int64_t bytesSent = 0;
        std::int64_t bytesTotal = 0;
        std::optional<std::string> error;
        Platform::TimePoint updatedAt;
    };

    struct LocalTimes {
        std::string serverTimestamp;
        std::optional<Platform::TimePoint> modified;
        std::optional<Platform::TimePoint> created;
        bool operator==(const LocalTimes&) const = default;
    };

    // Opens the file (read-write, created when missing), sets the busy timeout to 5000 ms, WAL and
    // synchronous NORMAL, and brings the schema up to date. Throws StoreError; nothing stays open.
    explicit DriveMetadataStore(const std::filesystem::path& file);
    // A store on a connection that a store of the same file opened and set up before, with the
    // statements it compiled; the schema is brought up to date again. Throws StoreError.
    DriveMetadataStore(SQLite::Connection connection, SQLite::StatementCache statements);
    ~DriveMetadataStore();
    DriveMetadataStore(DriveMetadataStore&&) noexcept = default;
    DriveMetadataStore& operator=(DriveMetadataStore&&) noexcept = default;
    DriveMetadataStore(const DriveMetadataStore&) = delete;
    DriveMetadataStore& operator=(const DriveMetadataStore&) = delete;

    // Given the connection and its statements when the store goes, instead of closing it, as long as
    // the connection is idle (no transaction, no statement in progress).
    using Recycler = std::function<void(SQLite::Connection, SQLite::StatementCache)>;
    void setRecycler(Recycler recycler) { recycler_ = std::move(recycler); }
    // The connection closes with the store: for a connection whose settings were changed.
    void closeWithStore() { recycler_ = nullptr; }

    // MARK: Connection

    // Runs statements without results (the schema, BEGIN/COMMIT/ROLLBACK, fixed statements).
    void exec(const std::string& sql);
    Statement prepare(std::string_view sql);
    SQLite::Connection& connection() { return db_; }
    // The write transaction every multi-statement write runs in.
    SQLite::Transaction transaction() { return SQLite::Transaction(db_); }

    std::optional<std::string> meta(const std::string& key);
    void setMeta(const std::string& key, const std::optional<std::string>& value);
    std::set<std::string> tableColumns(const std::string& table);
    std::int64_t indexColumnCount(const std::string& index);
    // The DriveNode held in a json column; nothing for NULL, an empty blob or bytes that do not decode.
    static std::optional<DriveNode> decodeNode(const Statement& statement, int column) noexcept;

    // MARK: Nodes and journal

    std::optional<DriveNode> node(const std::string& nodeId);
    std::vector<DriveNode> children(const std::optional<std::string>& parentNodeId);
    // The first of those children whose name is canonically equal to `name` (Unicode normalization
    // aside); only that one is decoded, so asking stays cheap in a folder of many files.
    std::optional<DriveNode> childNamed(const std::optional<std::string>& parentNodeId, const std::string& name);
    std::vector<DriveNode> allNodes();
    // Inserts or replaces the node's row; writes no journal row (the caller adds it).
    void upsertNode(const DriveNode& node);
    // The same with the node's JSON already encoded (a caller that compared it with the stored bytes).
    void upsertNode(const DriveNode& node, std::string_view json);
    // Deletes the node's row; writes no journal row.
    void deleteNode(const std::string& nodeId);
    // The root followed by its stored descendants, depth first; only base and folder nodes are
    // descended into. Empty when the root is not stored.
    std::vector<DriveNode> subtree(const std::string& rootId);

    // Writes the node with its journal row (its new parent and the parent of the stored copy it
    // replaces); answers the row's sequence number. Runs in the caller's transaction.
    std::int64_t writeNodeWithJournal(const DriveNode& node);
    // Removes the node and its stored descendants, each with a deletion journal row naming the parent
    // it had; answers the removed nodes (empty when the node is not stored). Runs in the caller's
    // transaction.
    std::vector<DriveNode> removeSubtreeWithJournal(const std::string& rootId);

    // Appends one journal row; answers its sequence number.
    std::int64_t appendJournal(const std::string& nodeId, const std::optional<std::string>& parentNodeId,
                               const std::optional<std::string>& previousParentNodeId, bool isDeletion);
    // The highest sequence number ever issued (0 for a journal that never had a row).
    std::int64_t currentAnchor();
    std::int64_t minValidAnchor();
    // Nothing when the anchor has expired; else the rows after it in sequence order.
    std::optional<std::vector<JournalEntry>> journalEntries(std::int64_t afterAnchor);
    // Keeps the rows of the newest 5000 sequence numbers and raises min_valid_anchor to match.
    void trimJournal();
    // Empties the journal and expires every anchor issued so far. Runs in the caller's transaction.
    void resetJournal();

    // MARK: Bookkeeping

    std::vector<Notification> notifications(bool unpostedOnly);
    // Inserts a notification row and answers its id.
    std::int64_t insertNotification(const std::string& title, const std::string& body, Platform::TimePoint createdAt,
                                    bool posted);
    // Deletes every notification but the newest 200.
    void trimNotifications();
    void markNotificationsPosted(std::int64_t upToId);

    // Prunes "uploading" rows not written for staleAfter seconds and "done" rows older than 30 s,
    // then lists every row, newest first.
    std::vector<UploadProgress> listUploadProgress(double staleAfterSeconds);
    // Inserts the row, or replaces every column of the row with the same item key; updated_at is the
    // time of the write.
    void upsertUploadProgress(const UploadProgress& row);
    void deleteUploadProgress(const std::string& itemKey);

    // Writes the row, then deletes rows more than one day older than `at` (no transaction of its own).
    void recordSyncDone(const std::string& nodeId, const std::string& kind, Platform::TimePoint at);
    std::int64_t syncDoneCount(Platform::TimePoint since);
    std::optional<Platform::TimePoint> lastSyncDoneAt();

    std::set<std::string> recentlyUsedIds(double sinceUnixSeconds);
    std::map<std::string, LocalTimes> loadLocalTimes();

    std::set<std::string> pendingDeleteIds();
    // Stored nodes of the rows requested strictly before the time; undecodable rows left out.
    std::vector<DriveNode> pendingDeletes(double olderThanUnixSeconds);
    // Deletes the row and what it records of the folder's subtree.
    void removePendingDelete(const std::string& nodeId);
    // What this device knew below a folder when its deletion was recorded: the stored descendants as
    // they were then (undecodable ones left out). Nothing for a row recorded without that knowledge
    // (a file's, or one an older version of the program wrote).
    std::optional<std::vector<DriveNode>> pendingDeleteKnown(const std::string& nodeId);

    // MARK: The File Provider extension's bookkeeping (DriveMetadataStoreExtension.cpp)
    // Times are seconds since 1970. None of these opens a transaction of its own.

    // local_times keeps this many newest rows by write time.
    static constexpr std::int64_t localTimesLimit = 10000;
    // recently_used keeps rows this long before the newest write.
    static constexpr double recentlyUsedLifetime = 86400;

    struct OwnChildChange {
        std::string cachedServerTimestamp;             // the folder's version when the change was made
        std::optional<std::string> serverTimestamp;    // the version the change produced
        bool operator==(const OwnChildChange&) const = default;
    };
    // The folder's row; nothing without one (or with a NULL cached time stamp).
    std::optional<OwnChildChange> ownChildChange(const std::string& parentNodeId);
    void deleteOwnChildChange(const std::string& parentNodeId);
    // Inserts the row or replaces its time stamp and time.
    void recordOwnFolderMove(const std::string& folderNodeId, const std::string& serverTimestamp, Platform::TimePoint at);
    // What one sending of an own upload sent, as the service reports it of the node it makes: the
    // size in bytes and the CRC-32 in upper-case hexadecimal.
    struct OwnUploadContents {
        std::int64_t size = 0;
        std::string hash;
        bool operator==(const OwnUploadContents&) const = default;
    };
    // What the sendings of an item's upload carry, kept until the operation has its result
    // (FileProvider/OwnUpload.h): the id a new file's node takes, the instant announced, the folder
    // the first sending went to (none in rows saved before it was kept), and what the sendings sent,
    // oldest first (nothing in rows saved before it was kept).
    struct OwnUploadRow {
        std::string nodeId;
        Platform::TimePoint announcedAt;
        std::optional<std::string> parentNodeId;
        std::vector<OwnUploadContents> sent;
        bool operator==(const OwnUploadRow&) const = default;
    };
    std::optional<OwnUploadRow> ownUpload(const std::string& itemKey);
    // Inserts the item's row or replaces it, what its sendings sent included.
    void saveOwnUpload(const std::string& itemKey, const OwnUploadRow& row);
    // Adds what one more sending of the item's identity sends; kept once.
    void addOwnUploadContents(const std::string& itemKey, const OwnUploadContents& contents);
    // Deletes the item's row and what its sendings sent.
    void deleteOwnUpload(const std::string& itemKey);
    // Whether the node holds what one of this computer's own uploads still waiting for its result sent
    // (the same size and hash): the service's version is then this computer's, whose answer was lost
    // or is late, not another's.
    bool holdsOwnSending(const DriveNode& node);
    // Writes the row, then deletes rows more than one day older than `atUnixSeconds`.
    void markRecentlyUsed(const std::string& nodeId, double atUnixSeconds);
    void forgetRecentlyUsed(const std::string& nodeId);
    // Writes the node's row (written now), then keeps the 10000 newest rows.
    void saveLocalTimes(const LocalTimes& times, const std::string& nodeId);
    void markResaved(const std::string& nodeId, double atUnixSeconds);
    // True, and the mark deleted, when the node has a mark set at or after `sinceUnixSeconds`; an
    // older mark stays.
    bool consumeResaved(const std::string& nodeId, double sinceUnixSeconds);
    // Inserts or replaces the node's row: its name in NFC, its parent and the node's JSON. A stored
    // folder's row also records the folder and its stored descendants as they are now (replacing what
    // an earlier row recorded); a row of a folder no longer stored (put back after it was taken)
    // keeps what was recorded when the folder was deleted. With `heldBelow`, only the descendants
    // among those ids are recorded: the rest was never shown to the user who deleted the folder.
    void recordPendingDelete(const DriveNode& node, double atUnixSeconds,
                             const std::optional<std::set<std::string>>& heldBelow = std::nullopt);
    // Takes back a row of that name (compared in NFC) in that folder (NULL for none): deletes the row
    // and answers its node, nothing when its JSON does not decode (the row goes all the same).
    std::optional<DriveNode> takePendingDelete(const std::string& name, const std::optional<std::string>& parentNodeId);
    // The same for a node of one kind only (a container or not): rows of the other kind, and rows
    // whose JSON does not decode, stay.
    std::optional<DriveNode> takePendingDelete(const std::string& name, const std::optional<std::string>& parentNodeId,
                                               bool container);

    // MARK: Reading one container in node-id order, a page at a time

    // The stored children of a parent (the top level for none), or every stored node for `all`.
    struct Container {
        std::optional<std::string> parentNodeId;
        bool all = false;
    };
    // The number of rows of the container, whether they decode or not.
    std::int64_t countNodes(const Container& container);
    // The rows from `offset` (counted in rows, from 0) to `offset + limit`, in node-id order; rows that
    // do not decode are left out of the answer but still count as positions.
    std::vector<DriveNode> nodesPage(const Container& container, std::int64_t offset, std::int64_t limit);
    // Where the positions of a container lie: its row count and the node id at every `stride`-th
    // position from 0, found in one walk of the index (no JSON is read). With them a page starts
    // from the nearest mark instead of stepping over every row before it.
    struct Positions {
        std::int64_t count = 0;
        std::int64_t stride = 1;
        std::vector<std::string> marks;  // marks[i]: the node id at position i * stride
    };
    Positions positions(const Container& container, std::int64_t stride);
    // nodesPage, starting from the mark at or before `offset`. The positions must have been read from
    // the database as it is now (the same read transaction, or an unchanged dataVersion).
    std::vector<DriveNode> nodesPage(const Container& container, const Positions& positions, std::int64_t offset,
                                     std::int64_t limit);
    // The same rows handed to `visit` one at a time as they are read, so a caller that turns them into
    // something else never holds the whole page twice.
    void visitPage(const Container& container, const Positions& positions, std::int64_t offset, std::int64_t limit,
                   const std::function<void(DriveNode&&)>& visit);
    // A number that changes when another connection has committed since this one last read
    // (PRAGMA data_version).
    std::int64_t dataVersion();

private:
    void open();
    void migrate();
    // The pending_delete row alone: a row taken back keeps what it recorded of the subtree, so that
    // the folder's deletion put back at once still knows it.
    void removePendingDeleteRow(const std::string& nodeId);
    std::vector<DriveNode> readNodes(Statement& statement, std::size_t expected = 0);
    // The store's own fixed statements, compiled once per connection (writing a large tree prepares
    // nothing per row).
    Statement statement(std::string_view sql) { return cache_.acquire(db_.handle(), sql); }

    SQLite::Connection db_;
    SQLite::StatementCache cache_;  // destroyed before the connection closes
    Recycler recycler_;
};
