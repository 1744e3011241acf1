// The File Provider extension's bookkeeping on a real database: pending deletions, re-save marks,
// recently used files, local times, upload progress, own folder changes, own uploads, local subtree
// removal and the two folders of its own.
#include "Platform/SafePath.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "tests/Store/StoreTestSupport.h"

#include <chrono>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using StoreTest::makeNode;
using StoreTest::scalar;
using namespace std::chrono_literals;

namespace {

// Tests the extension's records by calling the store and the DriveSharedState functions in turn,
// then reading the rows back through the store or with plain SQL. Both sides work on the one open
// database and on a clock that moves only when a test advances it, so times can be compared
// exactly. Where the journal matters, a test takes the current anchor after seeding and reads only
// the entries that follow it. Broken JSON and refused inserts are put in by raw SQL, past the
// normal writers.
class ExtensionStoreTest : public StoreTest::OpenStoreTestBase {
protected:
    // Unix seconds as a double, the form the store's own calls take; the DriveSharedState calls
    // take a time point instead.
    double now() const { return Platform::toUnixSeconds(clock->now()); }
    std::int64_t count(const std::string& table) { return scalar(*store, "SELECT COUNT(*) FROM " + table); }
    // Makes every insert into the table fail, as a full disk or a locked database would.
    void refuseInserts(const std::string& table) {
        // RAISE(ABORT) undoes the failing statement only and leaves a surrounding transaction
        // open, so the code under test has to roll back its earlier steps itself. The trigger
        // carries the table's name, so several tables can be refused in one test.
        store->exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // Writes the row past storeNodes, so the JSON may be text that no node decodes from while the
    // columns stay valid. Each such row is named 'x'.
    void storeRawRow(const std::string& id, const std::optional<std::string>& parent, const std::string& json) {
        auto s = store->prepare(
            "INSERT INTO nodes(node_id, parent_node_id, name, node_type, server_timestamp, json) VALUES(?, ?, 'x', 'file', NULL, ?)");
        s.bind(1, id).bind(2, parent).bindBlob(3, json);
        s.run();
    }
};

// MARK: Pending deletions

TEST_F(ExtensionStoreTest, APendingDeletionIsTakenBackUnderEitherNormalFormOnlyInItsOwnFolder) {
    // The same visible name in two byte forms: か followed by the combining mark U+3099, and the
    // single character が. A plain byte comparison would call them different.
    const std::string decomposed = "か\u3099.txt", composed = "が.txt";
    struct Case {
        std::string recorded, asked;
    };
    // Runs both directions, since normalizing only the recorded name or only the asked one would
    // pass one case and fail the other.
    for (const auto& c : {Case{decomposed, composed}, Case{composed, decomposed}}) {
        auto inFolder = makeNode("in-folder", "F", NodeType::file, c.recorded);
        auto atTop = makeNode("at-top", std::nullopt, NodeType::file, c.recorded);
        store->recordPendingDelete(inFolder, now());
        store->recordPendingDelete(atTop, now());
        // The column holds the composed form whichever form the node came with, so a lookup needs
        // to normalize only the name it is asked for.
        EXPECT_EQ(StoreTest::text(*store, "SELECT name FROM pending_delete WHERE node_id = 'in-folder'"), composed);

        // The name matches but the folder does not. Nothing may be taken here, as both rows are
        // still needed by the calls below.
        EXPECT_FALSE(store->takePendingDelete(c.asked, std::string("G")));
        auto top = store->takePendingDelete(c.asked, std::nullopt);  // only the row without a parent
        ASSERT_TRUE(top);
        EXPECT_EQ(*top, atTop);
        auto folder = store->takePendingDelete(c.asked, std::string("F"));
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, inFolder);
        EXPECT_FALSE(store->takePendingDelete(c.asked, std::string("F")));  // taken once
        // Both rows are gone, so the second case starts from an empty table.
        EXPECT_EQ(count("pending_delete"), 0);
    }
}

TEST_F(ExtensionStoreTest, APendingDeletionWhoseJsonDoesNotDecodeIsTakenAsNothingAndGoes) {
    // Name and folder match the question below, so the row is found and only its decoding fails.
    // It must still be removed, or it would be found again on each later try.
    auto s = store->prepare("INSERT INTO pending_delete(node_id, name, parent_node_id, json, at) VALUES('n', 'a.txt', 'F', ?, 1)");
    s.bindBlob(1, "{not json");
    s.run();
    EXPECT_FALSE(store->takePendingDelete("a.txt", std::string("F")));
    EXPECT_EQ(count("pending_delete"), 0);
}

TEST_F(ExtensionStoreTest, RecordingAPendingDeletionRemovesTheSubtreeWithAJournalRowPerNode) {
    // F holds S and a, and S holds b, which makes four nodes to remove. The node "other" is F's
    // sibling and has to survive.
    storeNodes({makeNode("F", "base", NodeType::folder), makeNode("S", "F", NodeType::folder), makeNode("a", "F"),
                makeNode("b", "S"), makeNode("other", "base")});
    // Taken after the seeding, so the entries read below are those of the deletion alone.
    auto before = store->currentAnchor();
    // Copied out first, because the row is gone once the deletion is recorded and the pending
    // record is compared with it.
    auto folder = *store->node("F");
    clock->advance(5s);

    EXPECT_TRUE(DriveSharedState::recordPendingDelete(folder));

    // Only the folder itself is pending; its descendants leave the store without records of their
    // own.
    EXPECT_EQ(store->pendingDeleteIds(), (std::set<std::string>{"F"}));
    // Recorded now: older than any later moment, not older than now.
    EXPECT_EQ(store->pendingDeletes(now() + 1), std::vector<DriveNode>{folder});
    // The cutoff is strict: a record made at this very moment is listed for now() + 1 but not for
    // now().
    EXPECT_TRUE(store->pendingDeletes(now()).empty());
    for (const auto& id : {"F", "S", "a", "b"}) EXPECT_FALSE(store->node(id)) << id;
    EXPECT_TRUE(store->node("other"));
    auto rows = store->journalEntries(before).value();
    std::map<std::string, std::optional<std::string>> parents;
    for (const auto& row : rows) {
        EXPECT_TRUE(row.isDeletion);
        EXPECT_FALSE(row.previousParentNodeId);
        parents[row.nodeId] = row.parentNodeId;
    }
    // Counted apart from the map, which would fold two rows for the same node into one.
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(parents, (std::map<std::string, std::optional<std::string>>{{"F", "base"}, {"S", "F"}, {"a", "F"}, {"b", "S"}}));
    EXPECT_EQ(rows.front().nodeId, "F");  // the node first, then its descendants
}

TEST_F(ExtensionStoreTest, ADeletionThatCannotBeRecordedStaysLocalAndSaysSo) {
    storeNodes({makeNode("F", "base", NodeType::folder), makeNode("a", "F")});
    // An unchanged anchor afterwards shows that no journal row was left behind. The record and the
    // removal stand or fall together: had the nodes gone without a record, nothing would be left
    // to say that F was deleted.
    auto before = store->currentAnchor();
    refuseInserts("pending_delete");

    EXPECT_FALSE(DriveSharedState::recordPendingDelete(*store->node("F")));

    EXPECT_TRUE(store->node("F"));
    EXPECT_TRUE(store->node("a"));
    EXPECT_EQ(store->currentAnchor(), before);
    EXPECT_TRUE(store->pendingDeleteIds().empty());
}

TEST_F(ExtensionStoreTest, SharedStateTakesBackAndCancelsPendingDeletions) {
    auto node = makeNode("n", "F", NodeType::file, "memo.txt");
    store->recordPendingDelete(node, now());
    // The node lies in F, so asking for the same name at the top finds nothing and leaves the
    // record for the next call.
    EXPECT_FALSE(DriveSharedState::takePendingDelete("memo.txt", std::nullopt));
    EXPECT_EQ(DriveSharedState::takePendingDelete("memo.txt", std::string("F")), node);
    // Recorded again because the take above used it up; the cancel then works by node id alone.
    store->recordPendingDelete(node, now());
    DriveSharedState::cancelPendingDelete("n");
    EXPECT_TRUE(store->pendingDeleteIds().empty());
}

// MARK: Re-save marks, recently used, local times, upload progress

TEST_F(ExtensionStoreTest, AReSaveMarkServesOneCheckWithinItsWindow) {
    // The clock stands still between this line and the mark, so this is exactly the mark's time.
    auto markedAt = clock->now();
    DriveSharedState::markResaved("n");
    struct Check {
        Platform::Duration sinceOffset;  // the check's earliest time, relative to the mark
        bool consumed;
    };
    // The order matters, as all three checks run against one mark: the first leaves it, the second
    // uses it up, and the third finds nothing although it looks back 20 seconds further.
    const std::vector<Check> checks = {
        {1s, false},    // a check that looks back only to after the mark leaves it
        {0s, true},     // the mark's own time counts
        {-20s, false},  // served once
    };
    for (const auto& check : checks) {
        EXPECT_EQ(DriveSharedState::consumeResaved("n", markedAt + check.sinceOffset), check.consumed)
            << (check.sinceOffset / 1s);
    }
    clock->advance(30s);
    DriveSharedState::markResaved("n");
    // The new mark is made at the present moment, well inside a window reaching 20 seconds back.
    EXPECT_TRUE(DriveSharedState::consumeResaved("n", clock->now() - std::chrono::seconds(20)));
    EXPECT_FALSE(DriveSharedState::consumeResaved("unmarked", markedAt));
    EXPECT_EQ(count("resaved"), 0);
}

TEST_F(ExtensionStoreTest, RecentlyUsedKeepsExactlyOneDayBeforeEachWrite) {
    double t = now();
    // A day is 86400 seconds, so this lies half a second beyond the limit as seen from t, and
    // "edge" lies exactly on it.
    store->markRecentlyUsed("older", t - 86400.5);
    store->markRecentlyUsed("edge", t - 86400);
    store->markRecentlyUsed("older", t - 86400.5);  // its own write keeps it until a later one
    EXPECT_EQ(count("recently_used"), 2);
    // This write at t drops "older", half a second too old, and keeps "edge", so the limit itself
    // still counts as within the day.
    DriveSharedState::markRecentlyUsed("new", clock->now());
    EXPECT_EQ(store->recentlyUsedIds(0), (std::set<std::string>{"edge", "new"}));
    DriveSharedState::markRecentlyUsed("new", clock->now() + 1s);  // a second write updates its time
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM recently_used WHERE node_id = 'new'"), 1);
    // Only the second write's time, t + 1, reaches this cutoff; with the first write's time t the
    // set would be empty.
    EXPECT_EQ(store->recentlyUsedIds(t + 0.5), (std::set<std::string>{"new"}));
}

TEST_F(ExtensionStoreTest, LocalTimesKeepTheNewest10000Rows) {
    {
        // One transaction for all the inserts; otherwise SQLite would commit each of the 10000 on
        // its own, which is far slower.
        auto transaction = store->transaction();
        auto s = store->prepare("INSERT INTO local_times(node_id, server_timestamp, modified, created, at) VALUES(?, 's', 1, 2, ?)");
        for (int i = 0; i < 10000; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            s.reset();
            // Times rise with i, from 100000 seconds ago for n0 to 90001 seconds ago for n9999.
            // The row saved below is the 10001st and the newest, so exactly n0 has to go.
            s.bind(1, "n" + std::to_string(i)).bind(2, now() - 100000 + i);
            s.run();
        }
        transaction.commit();
    }
    DriveMetadataStore::LocalTimes times{"v2", clock->now() - 1h, std::nullopt};
    store->saveLocalTimes(times, "newest");
    auto rows = store->loadLocalTimes();
    EXPECT_EQ(rows.size(), 10000u);
    EXPECT_FALSE(rows.contains("n0"));
    EXPECT_TRUE(rows.contains("n1"));
    EXPECT_EQ(rows.at("newest").serverTimestamp, "v2");
    // Compared within a millisecond, since seconds held as a double do not keep the full precision
    // of the clock.
    EXPECT_NEAR(Platform::toUnixSeconds(*rows.at("newest").modified), Platform::toUnixSeconds(*times.modified), 1e-3);
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM local_times WHERE node_id = 'newest' AND created IS NULL"), 1);
}

TEST_F(ExtensionStoreTest, AnUploadRowWrittenTwiceKeepsTheSecondWrite) {
    DriveMetadataStore::UploadProgress row;
    row.itemKey = "item";
    row.name = "a.txt";
    row.parentName = "F";
    row.kind = "create";
    row.bytesSent = 10;
    row.bytesTotal = 100;
    row.updatedAt = Platform::TimePoint{};  // the write's own time is stored instead
    DriveSharedState::upsertUploadProgress(row);
    clock->advance(7s);
    row.status = DriveMetadataStore::UploadProgress::Status::failed;
    // Cleared on purpose: the second write must replace the stored "F" with nothing, not keep the
    // old value where the new one is missing.
    row.parentName.reset();
    row.error = "HTTP 500";
    DriveSharedState::upsertUploadProgress(row);

    auto rows = store->listUploadProgress(600);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, DriveMetadataStore::UploadProgress::Status::failed);
    EXPECT_FALSE(rows[0].parentName);
    EXPECT_EQ(rows[0].error, "HTTP 500");
    EXPECT_EQ(rows[0].bytesSent, 10);
    // The clock has moved 7 seconds since the first write, so the tolerance of a millisecond
    // admits only the second write's time.
    EXPECT_NEAR(Platform::toUnixSeconds(rows[0].updatedAt), now(), 1e-3);
}

// MARK: Own folder changes

TEST_F(ExtensionStoreTest, AnOwnChildChangeNamesTheVersionOnlyWhileTheFolderIsUnchanged) {
    // Writes F's row directly: the version the folder had when the change was made, and the
    // version that change produced, if known. Each call replaces the row before it.
    auto insert = [&](const std::string& cached, const std::optional<std::string>& produced) {
        auto s = store->prepare(
            "INSERT OR REPLACE INTO own_child_changes(parent_node_id, cached_server_timestamp, server_timestamp, at) "
            "VALUES('F', ?, ?, 1)");
        s.bind(1, cached).bind(2, produced);
        s.run();
    };
    auto folder = makeNode("F", "base", NodeType::folder);
    folder.serverTimestamp = "2026-12-15T01:00:00.0000000";

    EXPECT_FALSE(DriveSharedState::adoptedFolderVersion(folder));  // no row

    insert("2026-12-15T01:00:00.0000000", "2026-12-15T01:00:05.0000000");
    // The folder still has the version the row was written against, 01:00:00, so the produced
    // version, 01:00:05, is the one to adopt.
    EXPECT_EQ(DriveSharedState::adoptedFolderVersion(folder), DriveAPIDate::date(std::string("2026-12-15T01:00:05.0000000")));
    EXPECT_EQ(store->ownChildChange("F"),
              (DriveMetadataStore::OwnChildChange{"2026-12-15T01:00:00.0000000", "2026-12-15T01:00:05.0000000"}));

    insert("2026-12-15T01:00:00.0000000", std::nullopt);
    // The row still matches the folder but names no produced version, so there is nothing to adopt
    // and no reason to drop it.
    EXPECT_FALSE(DriveSharedState::adoptedFolderVersion(folder));
    EXPECT_TRUE(store->ownChildChange("F"));  // the row stays

    // A folder without a version matches a row written while the folder was not stored.
    insert("", "2026-12-15T01:00:05.0000000");
    auto unversioned = folder;
    unversioned.serverTimestamp.reset();
    // Has to come before the check with the versioned folder, which does not match this row and
    // removes it.
    EXPECT_TRUE(DriveSharedState::adoptedFolderVersion(unversioned));

    // The folder moved on since: the row no longer applies and goes.
    EXPECT_FALSE(DriveSharedState::adoptedFolderVersion(folder));
    EXPECT_FALSE(store->ownChildChange("F"));
}

TEST_F(ExtensionStoreTest, OwnFolderMovesAreRecordedForVersionedFoldersOnly) {
    auto folder = makeNode("F", "base", NodeType::folder);
    auto base = makeNode("B", std::nullopt, NodeType::base);
    auto file = makeNode("a", "F");
    auto unversioned = makeNode("G", "base", NodeType::folder);
    unversioned.serverTimestamp.reset();
    for (const auto& node : {folder, base, file, unversioned}) DriveSharedState::recordOwnFolderMove(node);
    // The inner ORDER BY fixes the order of the joined ids. The base counts as a folder; the file
    // and the folder without a version leave no row.
    EXPECT_EQ(StoreTest::text(*store, "SELECT group_concat(folder_node_id) FROM (SELECT folder_node_id FROM own_folder_moves ORDER BY 1)"),
              "B,F");

    clock->advance(3s);
    folder.serverTimestamp = "2026-12-15T09:00:00.0000000";
    // A second move of the same folder updates both the version and the time of its row.
    DriveSharedState::recordOwnFolderMove(folder);
    EXPECT_EQ(StoreTest::text(*store, "SELECT server_timestamp FROM own_folder_moves WHERE folder_node_id = 'F'"),
              "2026-12-15T09:00:00.0000000");
    // Both sides cut off the fraction, so whole seconds are compared.
    EXPECT_EQ(scalar(*store, "SELECT CAST(at AS INTEGER) FROM own_folder_moves WHERE folder_node_id = 'F'"),
              static_cast<std::int64_t>(now()));
}

TEST_F(ExtensionStoreTest, AnOwnUploadsIdentityKeepsItsInstantToTheNanosecondAndWhatItsSendingsSentUntilItIsDeleted) {
    using Row = DriveMetadataStore::OwnUploadRow;
    EXPECT_FALSE(store->ownUpload("item"));
    // The last digits are the point: near 1.8 billion seconds a double moves in steps of about 240
    // nanoseconds and could not give this instant back.
    const Platform::TimePoint at{std::chrono::nanoseconds(1'800'000'123'456'789'123)};
    store->saveOwnUpload("item", {"0190aaaa-0000-7000-8000-000000000001", at, "shared", {}});
    EXPECT_EQ(store->ownUpload("item"), (Row{"0190aaaa-0000-7000-8000-000000000001", at, "shared", {}}));
    // Each sending adds what it sends, once, in the order sent.
    store->addOwnUploadContents("item", {11, "0D4A1185"});
    store->addOwnUploadContents("item", {7, "FFFFFFFF"});
    // The same size and checksum as the first sending, so the list keeps two entries in their
    // first order.
    store->addOwnUploadContents("item", {11, "0D4A1185"});
    // Contents under another key, with no identity saved for it. They must not show up under
    // "item" and must outlive its deletion.
    store->addOwnUploadContents("other", {3, "00000001"});
    EXPECT_EQ(store->ownUpload("item"),
              (Row{"0190aaaa-0000-7000-8000-000000000001", at, "shared", {{11, "0D4A1185"}, {7, "FFFFFFFF"}}}));
    // A new identity under the same key has sent nothing of the earlier one's.
    store->saveOwnUpload("item", {"0190aaaa-0000-7000-8000-000000000002", at + 1ns, std::nullopt, {{5, "ABCDEF01"}}});
    EXPECT_EQ(store->ownUpload("item"),
              (Row{"0190aaaa-0000-7000-8000-000000000002", at + 1ns, std::nullopt, {{5, "ABCDEF01"}}}));
    EXPECT_EQ(count("own_uploads"), 1);
    store->deleteOwnUpload("item");
    EXPECT_FALSE(store->ownUpload("item"));
    // The contents lie in a table of their own, so deleting the identity has to clear them too,
    // and for this key only.
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM own_upload_contents WHERE item_key = 'item'"), 0);
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM own_upload_contents WHERE item_key = 'other'"), 1);
}

// MARK: Names, rows that do not decode, folders

TEST_F(ExtensionStoreTest, ChildNamedComparesCanonicallyWithinOneFolder) {
    // One name is stored decomposed and the other composed; each is asked for below in the
    // opposite form.
    storeNodes({makeNode("top", std::nullopt, NodeType::base, "か\u3099"), makeNode("in", "F", NodeType::file, "が.txt")});
    storeRawRow("broken", "F", "{broken");
    EXPECT_EQ(DriveSharedState::childNamed("が", std::nullopt)->nodeId, "top");
    EXPECT_EQ(DriveSharedState::childNamed("か\u3099.txt", std::string("F"))->nodeId, "in");
    EXPECT_FALSE(DriveSharedState::childNamed("が.txt", std::nullopt));
    EXPECT_FALSE(DriveSharedState::childNamed("x", std::string("F")));  // the row that does not decode is not there
}

TEST_F(ExtensionStoreTest, ARowThatDoesNotDecodeNamesNoPreviousParent) {
    // The parent column is readable here, yet the journal takes no previous parent from it,
    // because the row's JSON does not decode.
    storeRawRow("n", "old-parent", "{broken");
    auto before = store->currentAnchor();
    storeNodes({makeNode("n", "new-parent")});
    auto rows = store->journalEntries(before).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].parentNodeId, "new-parent");
    EXPECT_FALSE(rows[0].previousParentNodeId);

    // A row that decodes still names the parent it had.
    storeNodes({makeNode("n", "third-parent")});
    // The anchor is still the one from before the first write, so the last entry is the one for
    // the second move.
    EXPECT_EQ(store->journalEntries(before).value().back().previousParentNodeId, "new-parent");
}

TEST_F(ExtensionStoreTest, PagesReadInNodeIdOrderCountRowsThatDoNotDecodeAsPositions) {
    storeNodes({makeNode("c", "F"), makeNode("a", "F"), makeNode("d", "F"), makeNode("x", "G"), makeNode("t", std::nullopt)});
    storeRawRow("b", "F", "{broken");
    // The flag chooses the scope: false reads the children of the given parent, or the nodes
    // without one when it is empty, and true reads the whole table.
    DriveMetadataStore::Container folder{std::string("F"), false};
    auto ids = [](const std::vector<DriveNode>& nodes) {
        std::string out;
        for (const auto& n : nodes) out += n.nodeId;
        return out;
    };
    // a, b, c and d: the count includes the broken row, so it agrees with the offsets the pages
    // use.
    EXPECT_EQ(store->countNodes(folder), 4);
    EXPECT_EQ(ids(store->nodesPage(folder, 0, 2)), "a");  // rows a and b; b does not decode
    // The offset counts rows, not decoded nodes. Moving on by the one node the first page returned
    // would read b again, while moving by the page size of 2 lands on c.
    EXPECT_EQ(ids(store->nodesPage(folder, 2, 2)), "cd");
    EXPECT_EQ(ids(store->nodesPage(folder, 4, 2)), "");
    EXPECT_EQ(store->countNodes({std::nullopt, false}), 1);
    EXPECT_EQ(ids(store->nodesPage({std::nullopt, false}, 0, 10)), "t");
    EXPECT_EQ(store->countNodes({std::nullopt, true}), 6);
    // Skips a, then passes over the broken b, so the order by node id runs across folders: c, d,
    // t, x.
    EXPECT_EQ(ids(store->nodesPage({std::nullopt, true}, 1, 10)), "cdtx");
}

TEST_F(ExtensionStoreTest, AnOlderDatabaseGetsTheWiderParentIndex) {
    // Closed first, so that the file can be altered from outside and the reopening below has to
    // bring the index up to date.
    store.reset();
    {
        SQLite::Connection old(databaseFile().string());
        // As a file of an older version, which never stamped the schema in user_version.
        old.exec("DROP INDEX nodes_parent; CREATE INDEX nodes_parent ON nodes(parent_node_id); PRAGMA user_version = 0");
    }
    store.emplace(DriveSharedState::openMetadataStore());
    EXPECT_EQ(store->indexColumnCount("nodes_parent"), 2);
    // Only the plan is asked for, so the parameter can stay unbound. Column 3 of each plan row is
    // its readable text.
    auto plan = store->prepare("EXPLAIN QUERY PLAN SELECT json FROM nodes WHERE parent_node_id = ? ORDER BY node_id LIMIT 10 OFFSET 10");
    std::string detail;
    while (plan.step()) detail += plan.text(3) + ";";
    EXPECT_NE(detail.find("nodes_parent"), std::string::npos) << detail;
    // SQLite names a temporary B-tree when it has to sort. An index that yields one parent's rows
    // already in node id order lets a page stop early instead of sorting the folder each time.
    EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;  // no sort of the whole folder
}

TEST_F(ExtensionStoreTest, ConflictBackupsAndThumbnailsLiveInTheAccountsPrivateFolders) {
    auto inState = DriveSharedState::conflictBackupURL("報告 (競合コピー 2026-12-15 10.00.00).docx");
    EXPECT_EQ(inState, DriveSharedState::stateDirectory() / "ConflictBackups" / "報告 (競合コピー 2026-12-15 10.00.00).docx");
    DriveSharedState::setCurrentAccount(DriveSharedState::Account{"acme", "taro", 7});
    auto thumbnail = DriveSharedState::thumbnailURL("n-1-abc");
    EXPECT_EQ(thumbnail, DriveSharedState::currentAccountDirectory() / "Thumbnails" / "n-1-abc.jpg");
    // The folder must exist once the path has been handed out, although no thumbnail has been
    // written; the mask leaves only the permission bits, which must admit the owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(thumbnail.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A parent step, a separator, a bare ".." and an empty name: each would lead to a place other
    // than a file directly in the folder, so the call throws instead of returning a path.
    for (const std::string& unsafe : {std::string("../x"), std::string("a/b"), std::string(".."), std::string()}) {
        EXPECT_THROW(DriveSharedState::conflictBackupURL(unsafe), Platform::SafePath::UnsafeComponent) << unsafe;
    }
    EXPECT_THROW(DriveSharedState::thumbnailURL("../x"), Platform::SafePath::UnsafeComponent);
    // Puts the account back to none, so that the choice made here does not carry over.
    DriveSharedState::setCurrentAccount(std::nullopt);
}

}  // namespace
