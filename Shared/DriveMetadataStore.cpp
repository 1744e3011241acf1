/*
 * Keeps drive nodes, a journal of their changes and several small state tables in one SQLite file.
 * Opening sets up the connection, then migrate brings the schema up to date before anything else
 * is read. A node is stored as JSON, with a few fields copied into columns for lookups, and the
 * node readers decode the JSON and drop what they cannot decode. Journal sequence numbers serve as
 * anchors: a reader passes its last one and gets the later changes, or nothing when that anchor is
 * too old. Node and journal writes are separate statements that open no transaction of their own,
 * so grouping them is up to the caller.
 */
#include "Shared/DriveMetadataStore.h"

#include "Platform/Unicode.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <sqlite3.h>

namespace {

// Every table and the index, in this order; "IF NOT EXISTS" lets the script run on every opening
// and only add what is missing.
const char* const schemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS nodes (
    node_id TEXT PRIMARY KEY,
    parent_node_id TEXT,
    name TEXT NOT NULL,
    node_type TEXT NOT NULL,
    server_timestamp TEXT,
    json BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(parent_node_id, node_id);
CREATE TABLE IF NOT EXISTS journal (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id TEXT NOT NULL,
    parent_node_id TEXT,
    previous_parent_node_id TEXT,
    is_deletion INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    posted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS resaved (
    node_id TEXT PRIMARY KEY,
    at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_delete (
    node_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_node_id TEXT,
    json BLOB NOT NULL,
    at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_delete_known (
    node_id TEXT NOT NULL,
    known_node_id TEXT NOT NULL,
    json BLOB NOT NULL,
    PRIMARY KEY (node_id, known_node_id)
);
CREATE TABLE IF NOT EXISTS upload_progress (
    item_key TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_name TEXT,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    bytes_sent INTEGER NOT NULL DEFAULT 0,
    bytes_total INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS recently_used (
    node_id TEXT PRIMARY KEY,
    at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_done (
    node_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_done_at ON sync_done(at);
CREATE TABLE IF NOT EXISTS own_child_changes (
    parent_node_id TEXT PRIMARY KEY,
    cached_server_timestamp TEXT NOT NULL,
    at REAL NOT NULL,
    server_timestamp TEXT
);
CREATE TABLE IF NOT EXISTS own_folder_moves (
    folder_node_id TEXT PRIMARY KEY,
    server_timestamp TEXT NOT NULL,
    at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS local_times (
    node_id TEXT PRIMARY KEY,
    server_timestamp TEXT NOT NULL,
    modified REAL,
    created REAL,
    at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS local_times_at ON local_times(at);
CREATE TABLE IF NOT EXISTS own_uploads (
    item_key TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    announced_at INTEGER NOT NULL,
    at REAL NOT NULL,
    parent_node_id TEXT
);
CREATE TABLE IF NOT EXISTS own_upload_contents (
    item_key TEXT NOT NULL,
    size INTEGER NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (item_key, size, hash)
);
)SQL";

// Stored in the file's user_version once the script and the upgrades below have run on it, so later
// openings (about ten per poll cycle) skip them. Raise it whenever either changes.
constexpr int schemaStamp = 6;

// Times are stored as REAL Unix seconds, which is why the cutoffs below are plain subtractions in
// seconds.
double unixSeconds(Platform::TimePoint t) { return Platform::toUnixSeconds(t); }
Platform::TimePoint dateFromUnix(double seconds) { return Platform::fromUnixSeconds(seconds); }

// A signed decimal with an optional leading "+" or "-"; nothing when it is not a number in range.
std::optional<std::int64_t> parseInt64(const std::string& text) {
    std::string_view digits = text;
    std::string_view unsignedPart = digits;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);  // from_chars takes no "+"
        unsignedPart = digits;
    } else if (!digits.empty() && digits.front() == '-') {
        unsignedPart = digits.substr(1);
    }
    // A digit must follow the sign. Without this test "+-5" would pass, since removing the "+"
    // leaves "-5", which from_chars accepts.
    if (unsignedPart.empty() || unsignedPart.front() < '0' || unsignedPart.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text such as "12x", and the error code catches values too
    // large for 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// MARK: Opening

DriveMetadataStore::DriveMetadataStore(const std::filesystem::path& file) : db_(file.string()) {
    // Comes first because migrate may write, and needs the lock timeout that open() sets when
    // another process holds the file.
    open();
    migrate();
}

// Takes over a connection together with its prepared statements, as the destructor hands them to
// the recycler. open() is not run again: the timeout and the synchronous setting belong to the
// connection and WAL mode to the file, so the connection must be one that open() has already set
// up.
DriveMetadataStore::DriveMetadataStore(SQLite::Connection connection, SQLite::StatementCache statements)
    : db_(std::move(connection)), cache_(std::move(statements)) {
    // Another process (another version of the program) may have changed the file since.
    migrate();
}

DriveMetadataStore::~DriveMetadataStore() {
    sqlite3* handle = db_.handle();
    // Autocommit is off while a transaction is open; passing such a connection on would leave its
    // next user inside someone else's transaction.
    if (!recycler_ || !handle || !sqlite3_get_autocommit(handle)) return;
    // A statement stepped and not reset holds a read snapshot: such a connection is closed.
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) {
        if (sqlite3_stmt_busy(s)) return;
    }
    // An exception that left a destructor would end the program, so a recycler that throws just
    // costs the reuse.
    try {
        Recycler recycler = std::move(recycler_);
        // The statements travel with their connection because they were prepared on it and work on
        // no other.
        recycler(std::move(db_), std::move(cache_));
    } catch (...) {
        // Not kept: it closes here.
    }
}

void DriveMetadataStore::open() {
    // Milliseconds that a statement waits for another connection's lock before it fails as busy.
    // Set before the first statement so that it covers them all.
    sqlite3_busy_timeout(db_.handle(), 5000);
    // Switching a file to WAL needs it to itself, and SQLite answers "locked" at once instead of
    // waiting when another process has it open at that moment (the first start, or an old file the
    // application and the drive's process open together): the switch waits as long as any other
    // statement would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        try {
            exec("PRAGMA journal_mode=WAL");
            break;
        } catch (const SQLite::Error&) {
            // The mask reduces an extended result code to its primary one: 517 & 0xFF is 5,
            // SQLITE_BUSY. Any other error, or a busy answer after the deadline, goes to the
            // caller unchanged.
            if ((sqlite3_errcode(db_.handle()) & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // In WAL mode this syncs at checkpoints instead of at each commit: a power cut may lose the
    // latest commits but does not corrupt the file.
    exec("PRAGMA synchronous=NORMAL");
}

void DriveMetadataStore::migrate() {
    {
        // The block ends this statement before the schema changes below begin.
        auto s = statement("PRAGMA user_version");
        std::int64_t stamp = 0;
        while (s.step()) stamp = s.int64(0);
        // Tests for equality, not order, so a file with a higher stamp also goes through the steps
        // and ends with this one. That is workable because each step first checks whether it is
        // needed.
        if (stamp == schemaStamp) return;
    }
    // Creates what is missing but never alters a table that exists, so columns added later need
    // the separate steps that follow.
    exec(schemaScript);
    // Databases made before own_child_changes carried the version a change produced. The check and the
    // change run in one write transaction, so a second process opening the same old file at the same
    // moment waits, then finds the column instead of failing to add it twice.
    if (!tableColumns("own_child_changes").contains("server_timestamp")) {
        // The check before this takes no write lock, which spares a file that already has the
        // column a write transaction.
        auto upgrade = transaction();
        if (!tableColumns("own_child_changes").contains("server_timestamp")) {
            exec("ALTER TABLE own_child_changes ADD COLUMN server_timestamp TEXT");
        }
        upgrade.commit();
    }
    // Databases made before an own upload kept the folder its first sending went to: their rows
    // have none, and a deletion of such an item looks for its node nowhere.
    if (!tableColumns("own_uploads").contains("parent_node_id")) {
        auto upgrade = transaction();
        if (!tableColumns("own_uploads").contains("parent_node_id")) {
            exec("ALTER TABLE own_uploads ADD COLUMN parent_node_id TEXT");
        }
        upgrade.commit();
    }
    // Databases made before folders were listed a page at a time in node-id order index the parent
    // alone; with the id in the index a page needs no sort of the whole folder.
    if (indexColumnCount("nodes_parent") != 2) {
        // The script cannot make this change: "IF NOT EXISTS" goes by the index's name and leaves
        // an older one-column index as it is. Hence the drop and the new creation.
        auto upgrade = transaction();
        if (indexColumnCount("nodes_parent") != 2) {
            exec("DROP INDEX IF EXISTS nodes_parent");
            exec("CREATE INDEX nodes_parent ON nodes(parent_node_id, node_id)");
        }
        upgrade.commit();
    }
    std::optional<std::string> version;
    try {
        version = meta("schema_version");
    } catch (const StoreError&) {
        // A value that cannot be read counts as absent and is written anew below.
        version.reset();
    }
    if (!version) setMeta("schema_version", "1");
    exec("PRAGMA user_version = " + std::to_string(schemaStamp));
}

// MARK: Connection

void DriveMetadataStore::exec(const std::string& sql) { db_.exec(sql); }

DriveMetadataStore::Statement DriveMetadataStore::prepare(std::string_view sql) { return Statement(db_.handle(), sql); }

// A key that is absent and a key stored with NULL both give nullopt; callers cannot tell them
// apart.
std::optional<std::string> DriveMetadataStore::meta(const std::string& key) {
    auto s = statement("SELECT value FROM meta WHERE key = ?");
    s.bind(1, key);
    // Stepping until there are no more rows lets the statement finish instead of leaving it on a
    // row, where it would hold a read snapshot. The other single-value readers do the same.
    std::optional<std::string> value;
    while (s.step()) value = s.optionalText(0);
    return value;
}

void DriveMetadataStore::setMeta(const std::string& key, const std::optional<std::string>& value) {
    auto s = statement("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, key).bind(2, value);
    s.run();
}

std::int64_t DriveMetadataStore::indexColumnCount(const std::string& index) {
    auto s = statement("SELECT COUNT(*) FROM pragma_index_info(?)");
    s.bind(1, index);
    std::int64_t count = 0;
    while (s.step()) count = s.int64(0);
    return count;
}

// A table that does not exist gives an empty set, not an error.
std::set<std::string> DriveMetadataStore::tableColumns(const std::string& table) {
    auto s = statement("SELECT name FROM pragma_table_info(?)");
    s.bind(1, table);
    std::set<std::string> names;
    while (s.step()) names.insert(s.text(0));
    return names;
}

// NULL, empty and undecodable values all end as nullopt, and nothing is thrown. One damaged row
// therefore cannot break a listing; it is treated as if it were not stored.
std::optional<DriveNode> DriveMetadataStore::decodeNode(const Statement& statement, int column) noexcept {
    try {
        if (statement.isNull(column)) return std::nullopt;
        std::string_view bytes = statement.blob(column);
        if (bytes.empty()) return std::nullopt;
        return DriveNode::decode(std::string(bytes));
    } catch (...) {
        return std::nullopt;
    }
}

// MARK: Nodes

std::vector<DriveNode> DriveMetadataStore::readNodes(Statement& statement, std::size_t expected) {
    // The statement must select the JSON as its first column. The expected count just reserves
    // room, and the result can be shorter than the number of rows because undecodable ones are
    // left out.
    std::vector<DriveNode> nodes;
    nodes.reserve(expected);
    while (statement.step()) {
        if (auto node = decodeNode(statement, 0)) nodes.push_back(std::move(*node));
    }
    return nodes;
}

// An undecodable row gives the same answer as a missing one.
std::optional<DriveNode> DriveMetadataStore::node(const std::string& nodeId) {
    auto s = statement("SELECT json FROM nodes WHERE node_id = ?");
    s.bind(1, nodeId);
    std::optional<DriveNode> found;
    while (s.step()) found = decodeNode(s, 0);
    return found;
}

std::vector<DriveNode> DriveMetadataStore::children(const std::optional<std::string>& parentNodeId) {
    // In SQL "= NULL" matches no row, so the nodes without a parent need a query of their own with
    // IS NULL.
    if (parentNodeId) {
        auto s = statement("SELECT json FROM nodes WHERE parent_node_id = ?");
        s.bind(1, *parentNodeId);
        return readNodes(s);
    }
    auto s = statement("SELECT json FROM nodes WHERE parent_node_id IS NULL");
    return readNodes(s);
}

std::optional<DriveNode> DriveMetadataStore::childNamed(const std::optional<std::string>& parentNodeId, const std::string& name) {
    auto s = parentNodeId ? statement("SELECT name, json FROM nodes WHERE parent_node_id = ?")
                          : statement("SELECT name, json FROM nodes WHERE parent_node_id IS NULL");
    // The IS NULL form has no parameter to bind.
    if (parentNodeId) s.bind(1, *parentNodeId);
    // One name can be stored in several Unicode forms: "é" is either one code point or "e" plus a
    // combining accent. Comparing normal forms finds the child whichever form either side uses.
    const std::string wanted = Platform::Unicode::nfc(name);
    auto isAscii = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    while (s.step()) {
        const std::string childName = s.text(0);
        // An ASCII name is its own normal form: only other names need normalizing.
        bool same = childName == name || childName == wanted || (!isAscii(childName) && Platform::Unicode::nfc(childName) == wanted);
        if (!same) continue;
        // The name column just preselects. The decoded node must carry the name as well, and if it
        // does not, or does not decode, the search goes on. With several matches, the first row
        // read wins; the query sets no order.
        if (auto node = decodeNode(s, 1); node && Platform::Unicode::canonicallyEqual(node->name, name)) return node;
    }
    return std::nullopt;
}

std::vector<DriveNode> DriveMetadataStore::allNodes() {
    auto s = statement("SELECT json FROM nodes");
    return readNodes(s);
}

void DriveMetadataStore::upsertNode(const DriveNode& node) { upsertNode(node, node.encode()); }

// The JSON must be the encoding of this same node. Lookups use the columns taken from the node
// while readers return the JSON, so a mismatch would list a child under one parent and report
// another.
void DriveMetadataStore::upsertNode(const DriveNode& node, std::string_view json) {
    auto s = statement(
        "INSERT INTO nodes(node_id, parent_node_id, name, node_type, server_timestamp, json) VALUES(?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(node_id) DO UPDATE SET parent_node_id = excluded.parent_node_id, name = excluded.name, "
        "node_type = excluded.node_type, server_timestamp = excluded.server_timestamp, json = excluded.json");
    s.bind(1, node.nodeId)
        .bind(2, node.parentNodeId)
        .bind(3, node.name)
        .bind(4, rawValue(node.nodeType))
        .bind(5, node.serverTimestamp)
        .bindBlob(6, json);
    s.run();
}

// Removes just the row: it adds no journal entry, and a missing id is no error. Use
// removeSubtreeWithJournal when readers of the journal must learn of the deletion.
void DriveMetadataStore::deleteNode(const std::string& nodeId) {
    auto s = statement("DELETE FROM nodes WHERE node_id = ?");
    s.bind(1, nodeId);
    s.run();
}

// Lists the root, then its descendants, with each node after its parent. A root that is missing or
// undecodable gives an empty list. The stack takes the last folder first: for root A with folders
// B and C, read in that order, the result is A, B, C, then C's children, then B's.
std::vector<DriveNode> DriveMetadataStore::subtree(const std::string& rootId) {
    auto root = node(rootId);
    if (!root) return {};
    std::vector<DriveNode> result{*root};
    std::vector<std::string> stack{root->nodeId};
    // Parent ids come from the service; a cycle among them must not make the walk endless.
    std::set<std::string> seen{root->nodeId};
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        for (auto& child : children(id)) {
            // An id seen before is neither listed nor entered again, so each node appears once.
            if (!seen.insert(child.nodeId).second) continue;
            // Must come before the move below, which empties the child. Nodes that are not
            // containers are listed but not searched for children.
            if (child.isContainer()) stack.push_back(child.nodeId);
            result.push_back(std::move(child));
        }
    }
    return result;
}

// MARK: Journal

std::int64_t DriveMetadataStore::appendJournal(const std::string& nodeId, const std::optional<std::string>& parentNodeId,
                                               const std::optional<std::string>& previousParentNodeId,
                                               bool isDeletion) {
    auto s = statement(
        "INSERT INTO journal(node_id, parent_node_id, previous_parent_node_id, is_deletion) VALUES(?, ?, ?, ?)");
    s.bind(1, nodeId).bind(2, parentNodeId).bind(3, previousParentNodeId).bind(4, isDeletion);
    s.run();
    // Gives the connection's latest insert, so no other insert may come between the run and this
    // call. The row id is the journal's seq, that is, the new anchor.
    return sqlite3_last_insert_rowid(db_.handle());
}

// Stores the node and records the change, with the parent it had before. A node moved from folder
// A to folder B gets an entry with parent B and previous parent A, so both folders can be
// refreshed; an unmoved node names the same parent twice.
std::int64_t DriveMetadataStore::writeNodeWithJournal(const DriveNode& node) {
    // The parent of the version replaced. A row that does not decode counts as not stored, so it
    // names no previous parent.
    std::optional<std::string> previousParent;
    {
        // Has to be read before the upsert below overwrites it.
        auto s = statement("SELECT json FROM nodes WHERE node_id = ?");
        s.bind(1, node.nodeId);
        while (s.step()) {
            auto stored = decodeNode(s, 0);
            previousParent = stored ? stored->parentNodeId : std::nullopt;
        }
    }
    upsertNode(node);
    return appendJournal(node.nodeId, node.parentNodeId, previousParent, false);
}

std::vector<DriveNode> DriveMetadataStore::removeSubtreeWithJournal(const std::string& rootId) {
    // The whole list is gathered first, because once the root's row is gone the walk would find
    // nothing.
    auto nodes = subtree(rootId);
    for (const auto& node : nodes) {
        deleteNode(node.nodeId);
        // Each removed node gets its own entry, not just the root, and the last argument marks it
        // as a deletion. The previous parent stays empty, as nothing moved.
        appendJournal(node.nodeId, node.parentNodeId, std::nullopt, true);
    }
    return nodes;
}

std::int64_t DriveMetadataStore::currentAnchor() {
    // AUTOINCREMENT keeps the highest number ever given in sqlite_sequence, even after the rows
    // are deleted, so the anchor does not fall back when the journal is trimmed or emptied.
    // MAX(seq) would. A journal never written to gives 0.
    auto s = statement("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'journal'), 0)");
    std::int64_t anchor = 0;
    while (s.step()) anchor = s.int64(0);
    return anchor;
}

std::int64_t DriveMetadataStore::minValidAnchor() {
    auto value = meta("min_valid_anchor");
    if (!value) return 0;
    // A value that is not a number counts as 0, as a missing one does, so no anchor from 0 up is
    // then refused.
    return parseInt64(*value).value_or(0);
}

std::optional<std::vector<DriveMetadataStore::JournalEntry>> DriveMetadataStore::journalEntries(std::int64_t afterAnchor) {
    // nullopt means that entries after this anchor may be gone and the caller cannot catch up from
    // it; an empty list means nothing has changed. An anchor equal to the limit still works: with
    // a limit of 500 it needs entries from 501 on, which are kept.
    if (afterAnchor < minValidAnchor()) return std::nullopt;
    auto s = statement(
        "SELECT seq, node_id, parent_node_id, previous_parent_node_id, is_deletion FROM journal WHERE seq > ? "
        "ORDER BY seq");
    s.bind(1, afterAnchor);
    std::vector<JournalEntry> entries;
    while (s.step()) {
        entries.push_back(JournalEntry{s.int64(0), s.text(1), s.optionalText(2), s.optionalText(3), s.int64(4) != 0});
    }
    return entries;
}

void DriveMetadataStore::trimJournal() {
    // Keeps the latest journalSpan numbers. With an anchor of 1500 and, say, a span of 1000,
    // entries up to 500 go.
    std::int64_t cutoff = currentAnchor() - journalSpan;
    if (cutoff <= 0) return;
    auto s = statement("DELETE FROM journal WHERE seq <= ?");
    s.bind(1, cutoff);
    s.run();
    // The limit moves forward but never back: after resetJournal it can already be above the
    // cutoff, and lowering it would accept anchors whose entries are gone.
    if (minValidAnchor() < cutoff) setMeta("min_valid_anchor", std::to_string(cutoff));
}

// Empties the journal and makes each earlier anchor invalid. From anchor 40, the placeholder takes
// 41 and is deleted again, and the limit becomes 41: a reader holding 40 gets nullopt and has to
// start afresh.
void DriveMetadataStore::resetJournal() {
    exec("DELETE FROM journal");
    // A placeholder row moves the sequence on by one, so the new current anchor is one no earlier
    // request can hold.
    appendJournal("", std::nullopt, std::nullopt, false);
    exec("DELETE FROM journal");
    // Must follow the placeholder; read earlier, the limit would equal the old anchor, which would
    // then still be accepted.
    setMeta("min_valid_anchor", std::to_string(currentAnchor()));
}

// MARK: Notifications

std::vector<DriveMetadataStore::Notification> DriveMetadataStore::notifications(bool unpostedOnly) {
    // The two forms differ in order as well: unposted notifications come oldest first, the full
    // list newest first.
    auto s = statement(unpostedOnly
                         ? "SELECT id, created_at, title, body, posted FROM notifications WHERE posted = 0 ORDER BY id"
                         : "SELECT id, created_at, title, body, posted FROM notifications ORDER BY id DESC");
    std::vector<Notification> rows;
    while (s.step()) {
        rows.push_back(Notification{s.int64(0), dateFromUnix(s.real(1)), s.text(2), s.text(3), s.int64(4) != 0});
    }
    return rows;
}

std::int64_t DriveMetadataStore::insertNotification(const std::string& title, const std::string& body,
                                                    Platform::TimePoint createdAt, bool posted) {
    auto s = statement("INSERT INTO notifications(created_at, title, body, posted) VALUES(?, ?, ?, ?)");
    s.bind(1, unixSeconds(createdAt)).bind(2, title).bind(3, body).bind(4, posted);
    s.run();
    return sqlite3_last_insert_rowid(db_.handle());
}

void DriveMetadataStore::trimNotifications() {
    // Keeps the newest ids whether posted or not, so an old notification can be dropped before it
    // was ever posted.
    auto s = statement("DELETE FROM notifications WHERE id NOT IN (SELECT id FROM notifications ORDER BY id DESC LIMIT ?)");
    s.bind(1, notificationLimit);
    s.run();
}

// Marks by id up to the given one, so a notification inserted after the caller read its list keeps
// a higher id and stays unposted.
void DriveMetadataStore::markNotificationsPosted(std::int64_t upToId) {
    auto s = statement("UPDATE notifications SET posted = 1 WHERE id <= ?");
    s.bind(1, upToId);
    s.run();
}

// MARK: Upload progress

std::string DriveMetadataStore::UploadProgress::rawValue(Status status) {
    // These texts are stored in the table, and the cleanup queries in listUploadProgress compare
    // against them literally; change them together, and with statusFromRaw.
    switch (status) {
        case Status::uploading: return "uploading";
        case Status::failed: return "failed";
        case Status::done: return "done";
    }
    return "uploading";
}

std::optional<DriveMetadataStore::UploadProgress::Status> DriveMetadataStore::UploadProgress::statusFromRaw(
    const std::string& raw) {
    if (raw == "uploading") return Status::uploading;
    if (raw == "failed") return Status::failed;
    if (raw == "done") return Status::done;
    return std::nullopt;
}

// Reading also cleans up: stalled uploads and old finished ones are deleted before the rest is
// listed. Failed rows do not expire here; they stay until deleted or overwritten.
std::vector<DriveMetadataStore::UploadProgress> DriveMetadataStore::listUploadProgress(double staleAfterSeconds) {
    // One reading of the clock serves both cutoffs. With staleAfterSeconds at 60, an upload last
    // written 61 seconds ago is removed.
    double now = unixSeconds(Platform::clock().now());
    {
        // Uploads that stopped reporting, such as those of an extension that ended.
        auto s = statement("DELETE FROM upload_progress WHERE status = 'uploading' AND updated_at < ?");
        s.bind(1, now - staleAfterSeconds);
        s.run();
    }
    {
        auto s = statement("DELETE FROM upload_progress WHERE status = 'done' AND updated_at < ?");
        s.bind(1, now - uploadDoneLifetime);
        s.run();
    }
    auto s = statement(
        "SELECT item_key, name, parent_name, kind, status, bytes_sent, bytes_total, error, updated_at "
        "FROM upload_progress ORDER BY updated_at DESC");
    std::vector<UploadProgress> rows;
    while (s.step()) {
        UploadProgress row;
        row.itemKey = s.text(0);
        row.name = s.text(1);
        row.parentName = s.optionalText(2);
        row.kind = s.text(3);
        // A status text this code does not know is shown as uploading, so the row stays visible.
        row.status = UploadProgress::statusFromRaw(s.text(4)).value_or(UploadProgress::Status::uploading);
        row.bytesSent = s.int64(5);
        row.bytesTotal = s.int64(6);
        row.error = s.optionalText(7);
        row.updatedAt = dateFromUnix(s.real(8));
        rows.push_back(std::move(row));
    }
    return rows;
}

void DriveMetadataStore::upsertUploadProgress(const UploadProgress& row) {
    // updated_at is the time of the write, whatever the row says.
    auto s = statement(
        "INSERT INTO upload_progress (item_key, name, parent_name, kind, status, bytes_sent, bytes_total, error, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(item_key) DO UPDATE SET name = excluded.name, "
        "parent_name = excluded.parent_name, kind = excluded.kind, status = excluded.status, "
        "bytes_sent = excluded.bytes_sent, bytes_total = excluded.bytes_total, error = excluded.error, "
        "updated_at = excluded.updated_at");
    // Each write renews the time, so an upload that keeps reporting is not taken for a stalled one
    // by listUploadProgress.
    s.bind(1, row.itemKey)
        .bind(2, row.name)
        .bind(3, row.parentName)
        .bind(4, row.kind)
        .bind(5, UploadProgress::rawValue(row.status))
        .bind(6, row.bytesSent)
        .bind(7, row.bytesTotal)
        .bind(8, row.error)
        .bind(9, unixSeconds(Platform::clock().now()));
    s.run();
}

void DriveMetadataStore::deleteUploadProgress(const std::string& itemKey) {
    auto s = statement("DELETE FROM upload_progress WHERE item_key = ?");
    s.bind(1, itemKey);
    s.run();
}

// MARK: Completed operations

void DriveMetadataStore::recordSyncDone(const std::string& nodeId, const std::string& kind, Platform::TimePoint at) {
    double seconds = unixSeconds(at);
    {
        // One row per node: a later operation replaces the earlier kind and time, so syncDoneCount
        // counts nodes, not operations.
        auto s = statement(
            "INSERT INTO sync_done(node_id, kind, at) VALUES(?, ?, ?) "
            "ON CONFLICT(node_id) DO UPDATE SET kind = excluded.kind, at = excluded.at");
        s.bind(1, nodeId).bind(2, kind).bind(3, seconds);
        s.run();
    }
    auto s = statement("DELETE FROM sync_done WHERE at < ?");
    // The cutoff is measured from the time passed in, not from the clock. Clearing on each record
    // keeps the table from growing without end.
    s.bind(1, seconds - syncDoneLifetime);
    s.run();
}

std::int64_t DriveMetadataStore::syncDoneCount(Platform::TimePoint since) {
    // The start time itself is included. Rows older than the lifetime kept by recordSyncDone may
    // be gone, so an earlier start can miss them.
    auto s = statement("SELECT COUNT(*) FROM sync_done WHERE at >= ?");
    s.bind(1, unixSeconds(since));
    std::int64_t count = 0;
    while (s.step()) count = s.int64(0);
    return count;
}

std::optional<Platform::TimePoint> DriveMetadataStore::lastSyncDoneAt() {
    auto s = statement("SELECT MAX(at) FROM sync_done");
    std::optional<Platform::TimePoint> last;
    while (s.step()) {
        // MAX over an empty table still returns one row, holding NULL, so the value is read as
        // optional and stays unset.
        if (auto seconds = s.optionalReal(0)) last = dateFromUnix(*seconds);
    }
    return last;
}

// MARK: Recently used and local times

std::set<std::string> DriveMetadataStore::recentlyUsedIds(double sinceUnixSeconds) {
    auto s = statement("SELECT node_id FROM recently_used WHERE at >= ?");
    s.bind(1, sinceUnixSeconds);
    std::set<std::string> ids;
    while (s.step()) ids.insert(s.text(0));
    return ids;
}

std::map<std::string, DriveMetadataStore::LocalTimes> DriveMetadataStore::loadLocalTimes() {
    auto s = statement("SELECT node_id, server_timestamp, modified, created FROM local_times");
    std::map<std::string, LocalTimes> rows;
    while (s.step()) {
        // SQLite allows NULL in a primary key that is not an INTEGER, so the id is checked
        // although it is the key.
        if (s.isNull(0) || s.isNull(1)) continue;
        LocalTimes times;
        times.serverTimestamp = s.text(1);
        // The two times are independent: a row may carry one, both or neither.
        if (auto m = s.optionalReal(2)) times.modified = dateFromUnix(*m);
        if (auto c = s.optionalReal(3)) times.created = dateFromUnix(*c);
        rows.emplace(s.text(0), std::move(times));
    }
    return rows;
}

// MARK: Pending deletions

std::set<std::string> DriveMetadataStore::pendingDeleteIds() {
    // Lists ids without decoding the JSON, so an id can appear here whose node pendingDeletes
    // leaves out.
    auto s = statement("SELECT node_id FROM pending_delete");
    std::set<std::string> ids;
    while (s.step()) ids.insert(s.text(0));
    return ids;
}

std::vector<DriveNode> DriveMetadataStore::pendingDeletes(double olderThanUnixSeconds) {
    // Strictly older than the cutoff: a deletion recorded at exactly that moment is not returned
    // yet.
    auto s = statement("SELECT json FROM pending_delete WHERE at < ?");
    s.bind(1, olderThanUnixSeconds);
    return readNodes(s);
}

void DriveMetadataStore::removePendingDelete(const std::string& nodeId) {
    // Clears the deletion together with the nodes recorded below it; removePendingDeleteRow alone
    // leaves those in place.
    removePendingDeleteRow(nodeId);
    auto s = statement("DELETE FROM pending_delete_known WHERE node_id = ?");
    s.bind(1, nodeId);
    s.run();
}

void DriveMetadataStore::removePendingDeleteRow(const std::string& nodeId) {
    auto s = statement("DELETE FROM pending_delete WHERE node_id = ?");
    s.bind(1, nodeId);
    s.run();
}

// Tells "nothing was recorded" (nullopt) from "recorded, with nothing below" (an empty list). The
// deleted node's own id among the known ids serves as the marker that a record was made.
std::optional<std::vector<DriveNode>> DriveMetadataStore::pendingDeleteKnown(const std::string& nodeId) {
    auto s = statement("SELECT known_node_id, json FROM pending_delete_known WHERE node_id = ?");
    s.bind(1, nodeId);
    bool recorded = false;
    std::vector<DriveNode> below;
    while (s.step()) {
        if (s.text(0) == nodeId) {
            // The marker row is not one of the nodes below, so it is left out of the list.
            recorded = true;
            continue;
        }
        // A row that does not decode is a node not known in any version: it counts as changed.
        if (auto node = decodeNode(s, 1)) below.push_back(std::move(*node));
    }
    if (!recorded) return std::nullopt;
    return below;
}
