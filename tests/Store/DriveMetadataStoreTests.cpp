/*
 * Runs the metadata store against real SQLite files and checks both what its methods return and
 * the rows they leave behind. The fixture opens each store on one database path, so a second
 * opening in a test sees what the first wrote. The upgrade tests rely on this: they rewrite tables
 * and the version stamp by hand, close the file and open it again. Direct SQL looks past the
 * store's methods at limits, indexes and query plans, and also plants rows that those methods
 * would not write.
 */
#include "Shared/DriveMetadataStore.h"
#include "Platform/Clock.h"
#include "tests/Store/StoreTestSupport.h"

#include <algorithm>
#include <future>
#include <sqlite3.h>

namespace fs = std::filesystem;
using StoreTest::makeNode;
using StoreTest::scalar;

namespace {

// Adds nothing to the base, which brings the database path and openStore; it gives these tests a
// suite name of their own.
class MetadataStoreTest : public StoreTest::StoreTestBase {};

// Sorted, so a comparison does not depend on the order of rows. Duplicates stay, so a node listed
// twice makes the comparison fail.
std::vector<std::string> ids(std::vector<DriveNode> nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.nodeId);
    std::sort(out.begin(), out.end());
    return out;
}

// MARK: Schema

TEST_F(MetadataStoreTest, FreshFileGetsTheWholeSchemaAndOneMetaRow) {
    auto store = openStore();
    // Ordering by rowid lists the tables as they were created. SQLite makes sqlite_sequence itself
    // for AUTOINCREMENT columns, so it is left out.
    auto s = store.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY rowid");
    std::vector<std::string> tables;
    while (s.step()) tables.push_back(s.text(0));
    // The list is exact: a table added to the schema has to be added here too, at its place in the
    // order of creation.
    EXPECT_EQ(tables, (std::vector<std::string>{"nodes", "journal", "meta", "notifications", "resaved", "pending_delete",
                                                "pending_delete_known", "upload_progress", "recently_used", "sync_done", "own_child_changes",
                                                "own_folder_moves", "local_times", "own_uploads", "own_upload_contents"}));
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'nodes_parent'"), 1);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM meta"), 1);
    EXPECT_EQ(store.meta("schema_version"), "1");
    // Write-ahead logging is recorded in the file itself. The two settings after it belong to the
    // connection, so each opening has to make them again.
    EXPECT_EQ(StoreTest::text(store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(store, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(scalar(store, "PRAGMA busy_timeout"), 5000);
    // Children of a folder are read through the index.
    auto plan = store.prepare("EXPLAIN QUERY PLAN SELECT json FROM nodes WHERE parent_node_id = ?");
    // Column 3 of a query plan is its readable text. It names the index in use; a scan of the
    // whole table would not mention it.
    std::string detail;
    while (plan.step()) detail += plan.text(3);
    EXPECT_NE(detail.find("nodes_parent"), std::string::npos) << detail;
}

// The first start, or an old file the application and the drive's process open together: another
// connection is writing the file as the store switches it to write-ahead logging, which needs the
// file to itself. SQLite answers that switch "locked" at once, without waiting as it does for any
// other statement; the opening waits for it all the same.
TEST_F(MetadataStoreTest, AnOpeningWaitsForTheFileToSwitchItToWriteAheadLogging) {
    SQLite::Connection other(databaseFile().string());
    // The raw connection leaves the file in its default journal mode, and BEGIN IMMEDIATE takes
    // the write lock at once and keeps it until the COMMIT below.
    other.exec("CREATE TABLE made_elsewhere (x); BEGIN IMMEDIATE; INSERT INTO made_elsewhere VALUES (1);");
    // The opening blocks, so it runs on a thread of its own while this one keeps the lock.
    auto opening = std::async(std::launch::async, [this] { return openStore(); });
    // Held long enough for an opening that does not wait to have given up: one that waits is still
    // waiting. (On a machine too busy to start it meanwhile, this proves nothing and passes.)
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Letting go of the lock is what allows the opening to finish. Had it failed instead, get()
    // would throw its exception here.
    other.exec("COMMIT");
    auto store = opening.get();
    EXPECT_EQ(StoreTest::text(store, "PRAGMA journal_mode"), "wal");
}

TEST_F(MetadataStoreTest, RecordingACompletedOperationPrunesOldOnesThroughAnIndexInOldFilesToo) {
    {
        // A file stamped before the index on the completion time was added.
        auto store = openStore();
        // Dropping the index and lowering the stamp together make the file look old, so the next
        // opening has to bring the index back. The block closes this store first.
        store.exec("DROP INDEX sync_done_at; PRAGMA user_version = 1");
    }
    auto store = openStore();
    // Every upload records one: pruning must not read every row it ever recorded.
    auto plan = store.prepare("EXPLAIN QUERY PLAN DELETE FROM sync_done WHERE at < ?");
    std::string detail;
    while (plan.step()) detail += plan.text(3);
    EXPECT_NE(detail.find("sync_done_at"), std::string::npos) << detail;
    // Recording "new" prunes what is too old by its own time, so the row from 30 days earlier
    // goes.
    const auto now = Platform::clock().now();
    store.recordSyncDone("old", "create", now - std::chrono::hours(24 * 30));
    store.recordSyncDone("new", "create", now);
    // Joins the remaining ids into one text: had both rows stayed, it would hold two names.
    EXPECT_EQ(StoreTest::text(store, "SELECT group_concat(node_id) FROM sync_done"), "new");
}

TEST_F(MetadataStoreTest, SavedLocalTimesKeepTheNewestUpToTheLimit) {
    auto store = openStore();
    {
        // One transaction for the whole fill: without it each insert would be a commit of its own.
        auto transaction = store.transaction();
        auto s = store.prepare("INSERT INTO local_times(node_id, server_timestamp, modified, created, at) VALUES(?, 'v', 1, 1, ?)");
        // The times run from 1 upwards, so n0 is the oldest row and n1 the next.
        for (std::int64_t i = 0; i < DriveMetadataStore::localTimesLimit; ++i) {
            s.bind(1, "n" + std::to_string(i)).bind(2, static_cast<double>(i + 1));
            s.run();
            // A statement that has run must be reset before it takes new values.
            s.reset();
        }
        transaction.commit();
    }
    // One row beyond the limit, so exactly one has to go.
    store.saveLocalTimes(DriveMetadataStore::LocalTimes{"v2", Platform::fromUnixSeconds(5), std::nullopt}, "newest");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM local_times"), DriveMetadataStore::localTimesLimit);
    // Three names are asked for and two are found: n1 and the new row stay, n0 does not.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM local_times WHERE node_id IN ('n0', 'newest', 'n1')"), 2);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM local_times WHERE node_id = 'n0'"), 0);  // the oldest went
    // Saving again under the limit removes nothing.
    store.exec("DELETE FROM local_times WHERE node_id = 'n5'");
    store.saveLocalTimes(DriveMetadataStore::LocalTimes{"v3", Platform::fromUnixSeconds(6), std::nullopt}, "another");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM local_times"), DriveMetadataStore::localTimesLimit);
    // The search for the oldest row has to read the index in order; otherwise a save at the limit
    // would sort the table.
    auto plan = store.prepare("EXPLAIN QUERY PLAN SELECT node_id FROM local_times ORDER BY at ASC LIMIT 1");
    std::string detail;
    while (plan.step()) detail += plan.text(3);
    EXPECT_NE(detail.find("local_times_at"), std::string::npos) << detail;
}

TEST_F(MetadataStoreTest, OlderSchemaGetsTheMissingColumnAndKeepsItsRows) {
    {
        // Written through a bare connection, since opening the store would create the current
        // tables first.
        SQLite::Connection old(databaseFile().string());
        // The table lacks server_timestamp, and the file has no version stamp beyond the row in
        // meta.
        old.exec(
            "CREATE TABLE own_child_changes (parent_node_id TEXT PRIMARY KEY, cached_server_timestamp TEXT NOT NULL, "
            "at REAL NOT NULL);"
            "INSERT INTO own_child_changes VALUES('folder-1', '2026-01-01T00:00:00', 1.5);"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
            "INSERT INTO meta VALUES('schema_version', '1');");
    }
    {
        auto store = openStore();
        EXPECT_TRUE(store.tableColumns("own_child_changes").contains("server_timestamp"));
        auto s = store.prepare("SELECT parent_node_id, cached_server_timestamp, at, server_timestamp FROM own_child_changes");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "folder-1");
        EXPECT_EQ(s.text(1), "2026-01-01T00:00:00");
        EXPECT_DOUBLE_EQ(s.real(2), 1.5);
        // The old row has no value for the added column, and null says so; the other three columns
        // are unchanged.
        EXPECT_TRUE(s.isNull(3));
        EXPECT_FALSE(s.step());
    }
    // A second opening finds the column and runs no ALTER (which would fail on a duplicate column).
    EXPECT_NO_THROW(openStore());
}

TEST_F(MetadataStoreTest, AnOwnUploadSavedBeforeItsFolderWasKeptIsReadWithoutOne) {
    {
        // A file of the version that first kept own uploads: stamped, its table without the folder.
        auto store = openStore();
        // The table is rebuilt without the folder column and the stamp set to 4, so the next
        // opening takes the upgrade path.
        store.exec("DROP TABLE own_uploads;"
                   "CREATE TABLE own_uploads (item_key TEXT PRIMARY KEY, node_id TEXT NOT NULL, "
                   "announced_at INTEGER NOT NULL, at REAL NOT NULL);"
                   "INSERT INTO own_uploads VALUES('local/1', 'n-1', 1800000000123456789, 1.5);"
                   "PRAGMA user_version = 4");
    }
    {
        auto store = openStore();
        EXPECT_TRUE(store.tableColumns("own_uploads").contains("parent_node_id"));
        // Nanoseconds since the epoch, kept as an integer. A double holds whole numbers exactly up
        // to about 9e15, so this 19-digit value would come back changed if it passed through one.
        const Platform::TimePoint at{std::chrono::nanoseconds(1800000000123456789)};
        EXPECT_EQ(store.ownUpload("local/1"), (DriveMetadataStore::OwnUploadRow{"n-1", at, std::nullopt, {}}));
        // A row saved after the upgrade fills the new column, while the older row keeps no folder.
        store.saveOwnUpload("local/2", {"n-2", at, "shared", {}});
        EXPECT_EQ(store.ownUpload("local/2")->parentNodeId, "shared");
    }
    EXPECT_NO_THROW(openStore());
}

TEST_F(MetadataStoreTest, AnOwnUploadSavedBeforeWhatItSentWasKeptStaysWithNothingSent) {
    const Platform::TimePoint at{std::chrono::nanoseconds(1800000000123456789)};
    {
        // A file of the version that kept the folder but not the bytes sent.
        auto store = openStore();
        // The values go in by position: the folder is the fifth, so parent_node_id has to stay the
        // last column of own_uploads.
        store.exec("DROP TABLE own_upload_contents;"
                   "INSERT INTO own_uploads VALUES('local/1', 'n-1', 1800000000123456789, 1.5, 'shared');"
                   "PRAGMA user_version = 5");
    }
    {
        auto store = openStore();
        // The upload keeps its folder, and the contents table, made again on opening, has nothing
        // for it.
        EXPECT_EQ(store.ownUpload("local/1"), (DriveMetadataStore::OwnUploadRow{"n-1", at, "shared", {}}));
        store.addOwnUploadContents("local/1", {11, "0D4A1185"});
        EXPECT_EQ(store.ownUpload("local/1")->sent, (std::vector<DriveMetadataStore::OwnUploadContents>{{11, "0D4A1185"}}));
    }
    EXPECT_NO_THROW(openStore());
}

TEST_F(MetadataStoreTest, OpeningFailuresCarrySQLitesMessage) {
    try {
        // SQLite creates a missing file but not a missing directory, so the constructor itself
        // fails.
        DriveMetadataStore store(root / "missing-directory" / "metadata.sqlite");
        FAIL() << "opened a file in a missing directory";
    } catch (const DriveMetadataStore::StoreError& e) {
        EXPECT_EQ(e.kind(), SQLite::Error::Kind::sqlite);
        EXPECT_EQ(e.text(), "unable to open database file");
    }
    // A file that is not a database fails at its first statement; nothing stays open.
    writeFile(databaseFile(), std::string(4096, 'x'));
    EXPECT_THROW(openStore(), DriveMetadataStore::StoreError);
}

TEST_F(MetadataStoreTest, MetaTellsAbsentAndNullApartOnlyInTheTable) {
    auto store = openStore();
    // A key that was never set and one set to null read the same through meta; the difference
    // shows in the table alone.
    EXPECT_EQ(store.meta("sync_cursor"), std::nullopt);
    store.setMeta("sync_cursor", "abc");
    EXPECT_EQ(store.meta("sync_cursor"), "abc");
    store.setMeta("sync_cursor", std::nullopt);
    EXPECT_EQ(store.meta("sync_cursor"), std::nullopt);
    // Setting null keeps the row with a NULL value and does not delete it.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM meta WHERE key = 'sync_cursor' AND value IS NULL"), 1);
}

// MARK: Transactions

TEST_F(MetadataStoreTest, TransactionsRollBackOnEveryFailingPath) {
    auto store = openStore();
    // SQLite turns autocommit off inside a transaction, so a result of 0 means one is open.
    auto inTransaction = [&] { return sqlite3_get_autocommit(store.connection().handle()) == 0; };

    // Left without commit (an exception on the way): rolled back.
    try {
        auto transaction = store.transaction();
        store.upsertNode(makeNode("a", std::nullopt));
        // The exception leaves the block before any commit, and the transaction's destructor
        // undoes the node.
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(store.node("a"), std::nullopt);

    // A failing COMMIT (a deferred constraint) is rolled back and thrown.
    store.exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c (p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    {
        auto transaction = store.transaction();
        store.upsertNode(makeNode("b", std::nullopt));
        // There is no parent row 42. As the constraint is deferred, the insert itself succeeds and
        // the COMMIT is what fails.
        store.exec("INSERT INTO c VALUES(42)");
        EXPECT_THROW(transaction.commit(), DriveMetadataStore::StoreError);
        // Checked while the transaction object still exists, so commit() itself rolled back and
        // not the destructor. SQLite leaves the transaction open after such a failure, which would
        // block the next BEGIN.
        EXPECT_FALSE(inTransaction());
    }
    EXPECT_EQ(store.node("b"), std::nullopt);

    // BEGIN IMMEDIATE refused while another connection writes: nothing runs, nothing to roll back.
    auto other = openStore();
    auto held = other.transaction();
    // Without this the refusal would come only after the connection's five seconds of waiting.
    sqlite3_busy_timeout(store.connection().handle(), 0);
    EXPECT_THROW(store.transaction(), DriveMetadataStore::StoreError);
    EXPECT_FALSE(inTransaction());
}

// MARK: Nodes

TEST_F(MetadataStoreTest, NodesRoundTripAndListByParent) {
    auto store = openStore();
    // The tree: base holds folder, folder holds file and shortcut, and beyond lies under the
    // shortcut. The orphan names a parent that is not stored.
    auto base = makeNode("base", std::nullopt, NodeType::base, "共有フォルダ");
    auto folder = makeNode("folder", "base", NodeType::folder);
    auto file = makeNode("file", "folder");
    file.size = 12;
    file.fileProtected = FileProtected{7, "山田"};
    auto shortcut = makeNode("shortcut", "folder", NodeType::shortcut);
    auto beyond = makeNode("beyond", "shortcut");
    auto orphan = makeNode("orphan", "not-stored");
    for (const auto& n : {base, folder, file, shortcut, beyond, orphan}) store.upsertNode(n);

    EXPECT_EQ(store.node("file"), file);
    EXPECT_EQ(store.node("nothing"), std::nullopt);
    // No parent means a NULL column, which an ordinary SQL comparison never matches. The orphan
    // has a parent id, so it is not listed as a root.
    EXPECT_EQ(ids(store.children(std::nullopt)), std::vector<std::string>{"base"});
    EXPECT_EQ(ids(store.children("folder")), (std::vector<std::string>{"file", "shortcut"}));
    EXPECT_EQ(store.allNodes().size(), 6u);
    // The shortcut belongs to the subtree, but the walk does not go into it, so beyond is missing.
    EXPECT_EQ(ids(store.subtree("base")), (std::vector<std::string>{"base", "file", "folder", "shortcut"}));
    // Read before sorting: the node asked for comes first.
    EXPECT_EQ(store.subtree("base").front().nodeId, "base");
    EXPECT_EQ(ids(store.subtree("file")), std::vector<std::string>{"file"});
    EXPECT_TRUE(store.subtree("nothing").empty());

    // An upsert replaces every column.
    auto moved = file;
    moved.parentNodeId = "base";
    moved.name = "renamed.txt";
    store.upsertNode(moved);
    // Reads the plain columns, which listing by parent depends on; the next check reads the node's
    // stored JSON. An upsert that changed just one of them would pass one check and fail the
    // other.
    EXPECT_EQ(StoreTest::text(store, "SELECT parent_node_id || '/' || name FROM nodes WHERE node_id = 'file'"),
              "base/renamed.txt");
    EXPECT_EQ(store.node("file"), moved);
}

TEST_F(MetadataStoreTest, SubtreeEndsOnParentCyclesAndListsEachNodeOnce) {
    // Parent ids come from the service: a folder that names itself or a descendant as its parent
    // must not keep the walk going for ever.
    auto store = openStore();
    store.upsertNode(makeNode("self", "self", NodeType::folder));
    store.upsertNode(makeNode("a", "b", NodeType::folder));
    store.upsertNode(makeNode("b", "a", NodeType::folder));
    store.upsertNode(makeNode("inside", "b"));

    EXPECT_EQ(ids(store.subtree("self")), std::vector<std::string>{"self"});
    // The two folders name each other as parent, so starting from either one gives the same three
    // nodes.
    EXPECT_EQ(ids(store.subtree("a")), (std::vector<std::string>{"a", "b", "inside"}));
    EXPECT_EQ(ids(store.subtree("b")), (std::vector<std::string>{"a", "b", "inside"}));
}

TEST_F(MetadataStoreTest, RowsWhoseJsonDoesNotDecodeAreSkippedNotErrors) {
    auto store = openStore();
    store.upsertNode(makeNode("good", "p"));
    // Two blobs that hold no JSON object, one of them empty, and a text that is valid JSON but has
    // a number for the node id.
    store.exec(
        "INSERT INTO nodes VALUES('broken', 'p', 'x', 'file', NULL, X'7B6E6F74206A736F6E');"
        "INSERT INTO nodes VALUES('empty', 'p', 'y', 'file', NULL, X'');"
        "INSERT INTO nodes VALUES('wrong-type', 'p', 'z', 'file', NULL, '{\"nodeId\":5}')");
    // The table holds four rows for this parent. The three bad ones are left out, and one of them
    // does not keep the good one from being read.
    EXPECT_EQ(ids(store.children("p")), std::vector<std::string>{"good"});
    EXPECT_EQ(store.node("broken"), std::nullopt);
    EXPECT_EQ(store.allNodes().size(), 1u);
}

// MARK: Journal

TEST_F(MetadataStoreTest, JournalRowsForInsertMoveRenameAndRemoval) {
    auto store = openStore();
    EXPECT_EQ(store.currentAnchor(), 0);
    EXPECT_EQ(store.minValidAnchor(), 0);
    // An empty list means nothing has changed since the anchor. No list at all means the anchor
    // has expired, as the trimming test shows.
    EXPECT_EQ(store.journalEntries(0), std::vector<DriveMetadataStore::JournalEntry>{});

    auto transaction = store.transaction();
    auto folder = makeNode("folder", std::nullopt, NodeType::folder);
    auto sub = makeNode("sub", "folder", NodeType::folder);
    auto file = makeNode("file", "folder");
    auto inner = makeNode("inner", "sub");
    // Four inserts, which take sequence numbers 1 to 4; none has an earlier parent to name.
    for (const auto& n : {folder, sub, file, inner}) store.writeNodeWithJournal(n);
    auto movedFile = file;
    movedFile.parentNodeId = "sub";
    store.writeNodeWithJournal(movedFile);  // move
    auto renamedSub = sub;
    renamedSub.name = "renamed";
    store.writeNodeWithJournal(renamedSub);  // rename: same parent before and after
    // The file was moved into sub before this, so the removal takes sub, file and inner.
    auto removed = store.removeSubtreeWithJournal("sub");
    transaction.commit();

    using E = DriveMetadataStore::JournalEntry;
    // The fields are sequence number, node, parent, previous parent and deletion. Row 5 is the
    // move, from folder to sub; row 6 is the rename, with the same parent twice; row 7 begins the
    // removal with the subtree's root.
    std::vector<E> expected = {
        {1, "folder", std::nullopt, std::nullopt, false},
        {2, "sub", "folder", std::nullopt, false},
        {3, "file", "folder", std::nullopt, false},
        {4, "inner", "sub", std::nullopt, false},
        {5, "file", "sub", "folder", false},
        {6, "sub", "folder", "folder", false},
        {7, "sub", "folder", std::nullopt, true},
    };
    auto entries = store.journalEntries(0);
    ASSERT_TRUE(entries);
    // Four inserts, a move, a rename and three deletions.
    ASSERT_EQ(entries->size(), 9u);
    EXPECT_EQ(std::vector<E>(entries->begin(), entries->begin() + 7), expected);
    // The subtree's descendants each get a deletion row naming the parent they had.
    std::vector<E> descendants(entries->begin() + 7, entries->end());
    // The order among the descendants is not promised, so they are sorted by id before being
    // compared.
    std::sort(descendants.begin(), descendants.end(), [](const E& a, const E& b) { return a.nodeId < b.nodeId; });
    EXPECT_EQ(descendants[0].nodeId, "file");
    EXPECT_EQ(descendants[0].parentNodeId, "sub");
    EXPECT_EQ(descendants[1].nodeId, "inner");
    EXPECT_TRUE(descendants[0].isDeletion && descendants[1].isDeletion);
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_EQ(ids(store.allNodes()), std::vector<std::string>{"folder"});
    // Entries after the anchor, not including it: 8 and 9 remain of nine.
    EXPECT_EQ(store.journalEntries(7)->size(), 2u);
}

TEST_F(MetadataStoreTest, TrimKeepsTheNewest5000SequenceNumbers) {
    auto store = openStore();
    auto transaction = store.transaction();
    // Fills sequence numbers 1 to 5000, exactly the number that is kept.
    for (int i = 0; i < 5000; ++i) store.appendJournal("n" + std::to_string(i), std::nullopt, std::nullopt, false);
    store.trimJournal();  // at 5000: nothing to delete
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM journal"), 5000);
    // A trim that deletes nothing must not write an anchor either.
    EXPECT_EQ(store.meta("min_valid_anchor"), std::nullopt);

    store.appendJournal("n5000", std::nullopt, std::nullopt, false);
    // The newest is now 5001, so numbers up to 5001 - 5000 = 1 are deleted and 1 becomes the
    // lowest valid anchor.
    store.trimJournal();
    transaction.commit();
    EXPECT_EQ(scalar(store, "SELECT MIN(seq) FROM journal"), 2);
    EXPECT_EQ(scalar(store, "SELECT MAX(seq) FROM journal"), 5001);
    EXPECT_EQ(store.minValidAnchor(), 1);
    // A reader at anchor 1 has seen the deleted row and still gets 2 to 5001. One at anchor 0
    // would miss row 1 without knowing it, so it is told that it has expired.
    EXPECT_EQ(store.journalEntries(1)->size(), 5000u);
    EXPECT_EQ(store.journalEntries(0), std::nullopt);  // expired

    // A higher stored value is never lowered.
    store.setMeta("min_valid_anchor", "4000");
    store.appendJournal("n5001", std::nullopt, std::nullopt, false);
    // The newest is 5002, so the trim deletes up to 2 and would set the anchor to 2. The stored
    // 4000 is higher and stays.
    store.trimJournal();
    EXPECT_EQ(store.minValidAnchor(), 4000);
    EXPECT_EQ(scalar(store, "SELECT MIN(seq) FROM journal"), 3);
}

TEST_F(MetadataStoreTest, ResetAdvancesTheAnchorAndExpiresEveryOlderOne) {
    auto store = openStore();
    for (int i = 0; i < 3; ++i) store.appendJournal("n", std::nullopt, std::nullopt, false);
    store.exec("DELETE FROM journal WHERE seq = 3");
    EXPECT_EQ(store.currentAnchor(), 3);  // the sequence survives deleted rows
    {
        auto transaction = store.transaction();
        store.resetJournal();
        transaction.commit();
    }
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM journal"), 0);
    // The anchor was 3 and moves on to 4 although no rows are left, so a reader still at 3 is told
    // to start over and one at 4 is up to date.
    EXPECT_EQ(store.currentAnchor(), 4);
    EXPECT_EQ(store.minValidAnchor(), 4);
    EXPECT_EQ(store.journalEntries(4), std::vector<DriveMetadataStore::JournalEntry>{});
    EXPECT_EQ(store.journalEntries(3), std::nullopt);
    // An anchor beyond the current one (another account's, say) is not expired.
    EXPECT_EQ(store.journalEntries(99), std::vector<DriveMetadataStore::JournalEntry>{});

    // A reset that fails inside its transaction leaves everything as it was.
    store.exec("CREATE TRIGGER refuse BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'refused'); END");
    {
        auto transaction = store.transaction();
        // The reset inserts into the journal on its way, which is where the trigger stops it.
        EXPECT_THROW(store.resetJournal(), DriveMetadataStore::StoreError);
    }
    // The block ended without a commit, so steps taken before the refusal are undone too.
    EXPECT_EQ(store.currentAnchor(), 4);
    EXPECT_EQ(store.minValidAnchor(), 4);
}

TEST_F(MetadataStoreTest, MinValidAnchorParsesOnlyDecimalNumbers) {
    auto store = openStore();
    // One optional sign followed by digits is accepted, up to the largest 64-bit value. A space, a
    // second sign, trailing text, a fraction, a number too large, an empty text and NULL all give
    // 0.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {"12", 12},   {"+12", 12}, {"-3", -3}, {std::nullopt, 0}, {"", 0}, {"12x", 0}, {"1.5", 0}, {" 12", 0},
        {"+-1", 0},   {"-", 0},    {"99999999999999999999", 0},    {"9223372036854775807", INT64_MAX},
    };
    for (const auto& [stored, expected] : cases) {
        store.setMeta("min_valid_anchor", stored);
        EXPECT_EQ(store.minValidAnchor(), expected) << stored.value_or("NULL");
    }
}

// MARK: Notifications

TEST_F(MetadataStoreTest, NotificationsKeepTheNewest200AndIdsOnlyGrow) {
    auto store = openStore();
    // Inserts and trims in one transaction, so the list is never left over its limit between the
    // two steps.
    auto queue = [&](const std::string& title) {
        auto transaction = store.transaction();
        auto id = store.insertNotification(title, "body", clock->now(), false);
        store.trimNotifications();
        transaction.commit();
        return id;
    };
    for (int i = 1; i <= 200; ++i) queue("m" + std::to_string(i));
    EXPECT_EQ(queue("m201"), 201);
    // With 201 queued, the oldest goes and ids 2 to 201 remain.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM notifications"), 200);
    EXPECT_EQ(scalar(store, "SELECT MIN(id) FROM notifications"), 2);

    store.exec("DELETE FROM notifications");
    // The table is empty, yet the id follows 201. An id used again could fall below one already
    // marked as posted.
    EXPECT_EQ(queue("after"), 202);

    // The argument asks for unposted rows alone.
    auto unposted = store.notifications(true);
    ASSERT_EQ(unposted.size(), 1u);
    EXPECT_EQ(unposted[0].title, "after");
    // The time is stored in seconds as a floating-point number, so it is compared to within a
    // millisecond.
    EXPECT_NEAR(Platform::toUnixSeconds(unposted[0].createdAt), Platform::toUnixSeconds(clock->now()), 1e-3);
}

TEST_F(MetadataStoreTest, MarkingPostedLeavesLaterRowsUnposted) {
    auto store = openStore();
    store.insertNotification("a", "1", clock->now(), false);
    store.insertNotification("b", "2", clock->now(), false);
    auto shown = store.notifications(true);
    // Unposted rows come oldest first, so the last one shown has the highest id.
    std::int64_t last = shown.back().id;
    store.insertNotification("c", "3", clock->now(), false);  // queued meanwhile
    // Marks rows up to and including this id. The row queued after the list was read has a higher
    // one and is still waiting to be shown.
    store.markNotificationsPosted(last);
    auto next = store.notifications(true);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].title, "c");
    auto all = store.notifications(false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().title, "c");  // newest first
    // The last of the full list is the oldest row, which was among those marked.
    EXPECT_TRUE(all.back().posted);
}

// MARK: Upload progress

TEST_F(MetadataStoreTest, UploadListPrunesStaleRowsByStatus) {
    auto store = openStore();
    double now = Platform::toUnixSeconds(clock->now());
    // The age is in seconds before now; listed says whether the row should survive.
    struct Row {
        const char* key;
        const char* status;
        double age;
        bool listed;
    };
    // Uploading rows are dropped past the 600 seconds passed in, and finished ones past 30, with a
    // row on each side of both limits. Failed rows stay at any age, as do those with an unknown
    // status.
    const std::vector<Row> rows = {
        {"uploading-601", "uploading", 601, false}, {"uploading-599", "uploading", 599, true},
        {"done-31", "done", 31, false},             {"done-29", "done", 29, true},
        {"failed-old", "failed", 90000, true},      {"odd-old", "paused", 90001, true},
    };
    for (const auto& row : rows) {
        // Inserted directly, because the test needs a status text the store does not know and
        // update times in the past.
        auto s = store.prepare(
            "INSERT INTO upload_progress(item_key, name, parent_name, kind, status, bytes_sent, bytes_total, error, "
            "updated_at) VALUES(?, 'a.txt', NULL, 'create', ?, 5, 10, NULL, ?)");
        s.bind(1, row.key).bind(2, row.status).bind(3, now - row.age);
        s.run();
    }
    auto listed = store.listUploadProgress(600);
    std::vector<std::string> keys;
    for (const auto& p : listed) keys.push_back(p.itemKey);
    // Newest first, by age: 29, 599, 90000 and 90001 seconds.
    EXPECT_EQ(keys, (std::vector<std::string>{"done-29", "uploading-599", "failed-old", "odd-old"}));
    using Status = DriveMetadataStore::UploadProgress::Status;
    EXPECT_EQ(listed[0].status, Status::done);
    EXPECT_EQ(listed[2].status, Status::failed);
    EXPECT_EQ(listed[3].status, Status::uploading);  // an unknown text reads as uploading…
    EXPECT_EQ(listed[1].bytesSent, 5);
    EXPECT_EQ(listed[1].parentName, std::nullopt);
    // The parser itself reports an unknown text as no status; reading it as uploading is the
    // list's own choice.
    EXPECT_EQ(DriveMetadataStore::UploadProgress::statusFromRaw("paused"), std::nullopt);

    store.deleteUploadProgress("failed-old");
    EXPECT_EQ(store.listUploadProgress(600).size(), 3u);  // …and is never pruned by age
}

// MARK: Completed operations, recently used, local times, pending deletions

TEST_F(MetadataStoreTest, SyncDoneKeepsOneDayBeforeTheNewestWrite) {
    auto store = openStore();
    auto t0 = clock->now();
    using std::chrono::seconds;
    EXPECT_EQ(store.lastSyncDoneAt(), std::nullopt);
    // Ten seconds beyond a day before t0. It survives the next writes, because each write prunes
    // by its own time and not by the clock: the one at t0 - 100 removes what is older than t0 -
    // 86500, and this row is at t0 - 86410.
    store.recordSyncDone("old", "upload", t0 - seconds(86400 + 10));
    store.recordSyncDone("edge", "upload", t0 - seconds(86400));
    store.recordSyncDone("recent", "rename", t0 - seconds(100));
    // A write earlier than the existing rows removes none of them.
    store.recordSyncDone("earlier", "delete", t0 - seconds(200));
    EXPECT_EQ(store.syncDoneCount(t0 - seconds(1'000'000)), 4);
    // Now the limit is t0 - 86400. "old" falls before it and "edge" lies exactly on it, so one row
    // goes as one arrives and the count stays at 4.
    store.recordSyncDone("now", "upload", t0);
    EXPECT_EQ(store.syncDoneCount(t0 - seconds(1'000'000)), 4);  // "old" is gone, "edge" stays
    // "recent" lies exactly on the date and counts, together with "now".
    EXPECT_EQ(store.syncDoneCount(t0 - seconds(100)), 2);        // at or after the date
    ASSERT_TRUE(store.lastSyncDoneAt());
    EXPECT_NEAR(Platform::toUnixSeconds(*store.lastSyncDoneAt()), Platform::toUnixSeconds(t0), 1e-3);
    // Re-recording a node replaces its kind and time.
    store.recordSyncDone("recent", "move", t0 + seconds(5));
    // One row is kept for each node: the later kind replaces "rename".
    EXPECT_EQ(StoreTest::text(store, "SELECT kind FROM sync_done WHERE node_id = 'recent'"), "move");
}

TEST_F(MetadataStoreTest, RecentlyUsedLocalTimesAndPendingDeletesRead) {
    auto store = openStore();
    EXPECT_TRUE(store.loadLocalTimes().empty());
    // The two local times each lack one of the dates, so both columns are read as null once.
    store.exec(
        "INSERT INTO recently_used VALUES('r-old', 100.0), ('r-edge', 200.0), ('r-new', 300.0);"
        "INSERT INTO local_times VALUES('lt-1', 'v1', 1000.5, NULL, 5.0), ('lt-2', 'v2', NULL, 2000.25, 6.0)");
    // The limit is inclusive: the row used at exactly 200 is in the set.
    EXPECT_EQ(store.recentlyUsedIds(200), (std::set<std::string>{"r-edge", "r-new"}));
    auto times = store.loadLocalTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times["lt-1"], (DriveMetadataStore::LocalTimes{"v1", Platform::fromUnixSeconds(1000.5), std::nullopt}));
    EXPECT_EQ(times["lt-2"], (DriveMetadataStore::LocalTimes{"v2", std::nullopt, Platform::fromUnixSeconds(2000.25)}));

    // Writes the row directly, so the test chooses the time of the deletion.
    auto insertPending = [&](const DriveNode& node, double at) {
        auto s = store.prepare("INSERT INTO pending_delete(node_id, name, parent_node_id, json, at) VALUES(?, ?, ?, ?, ?)");
        s.bind(1, node.nodeId).bind(2, node.name).bind(3, node.parentNodeId).bindBlob(4, node.encode()).bind(5, at);
        s.run();
    };
    insertPending(makeNode("p-old", "f"), 10);
    insertPending(makeNode("p-edge", "f"), 20);
    // The stored node cannot be decoded, but its id is a column of its own.
    store.exec("INSERT INTO pending_delete VALUES('p-broken', 'x', NULL, X'00', 5.0)");
    EXPECT_EQ(store.pendingDeleteIds(), (std::set<std::string>{"p-broken", "p-edge", "p-old"}));
    // The broken row, at 5, is also before 20. It is missing because its node cannot be read,
    // although pendingDeleteIds lists it.
    EXPECT_EQ(ids(store.pendingDeletes(20)), std::vector<std::string>{"p-old"});  // strictly before
    store.removePendingDelete("p-old");
    EXPECT_EQ(store.pendingDeleteIds(), (std::set<std::string>{"p-broken", "p-edge"}));
}

TEST_F(MetadataStoreTest, MethodsThrowAfterTheTableIsGone) {
    auto store = openStore();
    // The table goes while the store is open, so the next method to use it fails inside SQLite.
    store.exec("DROP TABLE sync_done");
    try {
        // The count has to throw; a result of 0 would hide the damage from the caller.
        store.syncDoneCount(clock->now());
        FAIL();
    } catch (const DriveMetadataStore::StoreError& e) {
        EXPECT_EQ(e.text(), "no such table: sync_done");
    }
}

}  // namespace
