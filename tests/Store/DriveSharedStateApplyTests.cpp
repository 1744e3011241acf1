// Applying listings and change batches to a real database file: placement, the full tree replace,
// folder listings, change batches with their notices, the own versions a batch would overwrite, and
// failures inside the apply.
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Store/StoreTestSupport.h"

#include <algorithm>

namespace fs = std::filesystem;
using StoreTest::makeNode;
using StoreTest::scalar;
using Journal = DriveMetadataStore::JournalEntry;
using DriveSharedState::Notice;

namespace {

// The notice test compares a case's std::string with this title to choose the expected body, so
// the comparison is of text, not of pointers.
const char* const updatedTitle = "他のユーザーがファイルを更新しました。";
const char* const deletedTitle = "他のユーザーがファイルを削除しました。";

// Tests seed rows and read results through the inherited `store`, while replaceTree,
// applyFolderListing and applyRemoteChanges take no store and reach the same database file on
// their own. What a test sees afterwards is therefore what was committed, not the state of a
// shared object.
class ApplyTest : public StoreTest::OpenStoreTestBase {
protected:

    // A change made on this device, as the File Provider extension records it.
    void changeLocally(const DriveNode& node) { storeNodes({node}); }
    // The age counts back from the fixture's clock, which the tests also hand to
    // applyRemoteChanges as the current time. That lets a case sit exactly on a limit, such as
    // 3600 seconds.
    void markRecentlyUsed(const std::string& id, double secondsAgo = 60) {
        auto s = store->prepare("INSERT INTO recently_used(node_id, at) VALUES(?, ?)");
        s.bind(1, id).bind(2, Platform::toUnixSeconds(clock->now()) - secondsAgo);
        s.run();
    }
    // Writes just the pending row, with the encoded node in it, and leaves the nodes table alone.
    // A test decides for itself whether the node is still stored, and both situations occur below.
    void addPendingDelete(const DriveNode& node, double secondsAgo = 60) {
        auto s = store->prepare("INSERT INTO pending_delete(node_id, name, parent_node_id, json, at) VALUES(?, ?, ?, ?, ?)");
        s.bind(1, node.nodeId).bind(2, node.name).bind(3, node.parentNodeId).bindBlob(4, node.encode());
        s.bind(5, Platform::toUnixSeconds(clock->now()) - secondsAgo);
        s.run();
    }
    // The three times are fillers. What the tests vary is the stamp: equal to the stored node's
    // stamp, the row describes that very version, otherwise it belongs to another one.
    void addLocalTimes(const std::string& id, const std::string& serverTimestamp) {
        auto s = store->prepare("INSERT INTO local_times(node_id, server_timestamp, modified, created, at) VALUES(?, ?, 1, 1, 1)");
        s.bind(1, id).bind(2, serverTimestamp);
        s.run();
    }
    // A trigger that refuses any journal row for this node id, so a merge fails half way.
    void refuseJournalRowsFor(const std::string& id) {
        // SQLite accepts no bound parameters inside a trigger, so the id is pasted into the text
        // and must contain no quote. RAISE(ABORT) undoes just the failing statement and leaves the
        // transaction open, so undoing the earlier writes of a batch is up to the apply being
        // tested.
        store->exec("CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN NEW.node_id = '" + id +
                    "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }
    std::optional<DriveNode> stored(const std::string& id) { return store->node(id); }
    // value() throws when the store has no list to give for the anchor, so a test cannot mistake
    // that for an empty journal.
    std::vector<Journal> journalAfter(std::int64_t anchor) { return store->journalEntries(anchor).value(); }
    // The store lists notifications newest first; reversing gives the order in which they were
    // queued. Passing false includes the ones already posted.
    std::vector<Notice> queuedNotices() {
        std::vector<Notice> notices;
        for (const auto& n : store->notifications(false)) notices.push_back({n.title, n.body});
        std::reverse(notices.begin(), notices.end());
        return notices;
    }
    // `journal` is the captured log of the fixture here, not the journal table that journalAfter
    // reads.
    std::vector<std::string> debugLines() {
        std::vector<std::string> lines;
        for (const auto& entry : journal.entries()) {
            if (entry.type == Platform::UnifiedLog::Type::debug) lines.push_back(entry.message);
        }
        return lines;
    }

};

// Hash and size are set explicitly because they decide whether a change counts as new content; the
// other fields keep what makeNode gives them.
DriveNode file(const std::string& id, const std::string& parent, const std::string& hash, std::int64_t size = 10) {
    auto node = makeNode(id, parent);
    node.hash = hash;
    node.size = size;
    return node;
}

// Works on a copy, so the caller's node keeps its old name and can still be listed or compared as
// the earlier version.
DriveNode renamed(DriveNode node, const std::string& name) {
    node.name = name;
    return node;
}

// Without a base anchor nothing can count as changed here since the batch was fetched, so a test
// that wants changes held back has to pass one.
DriveChangeBatch batchOf(std::vector<DriveNode> changes, std::vector<std::string> deletions = {},
                         std::optional<std::int64_t> baseAnchor = std::nullopt) {
    DriveChangeBatch batch;
    batch.changes = std::move(changes);
    batch.deletions = std::move(deletions);
    batch.baseAnchor = baseAnchor;
    return batch;
}

// MARK: Placement

TEST_F(ApplyTest, PlacementMovesTopLevelFolderContentsUnderTheirBaseAndReadsTheStoreOnlyWhenNeeded) {
    auto base = makeNode("base-1", std::nullopt, NodeType::base, "共有フォルダ");
    storeNodes({base});

    // The directory has a single component, the name of the base, which marks this folder as
    // content of a top-level folder. Placement looks up the base by that name and puts the folder
    // there, although its parent id says area-1.
    auto child = makeNode("c1", "area-1", NodeType::folder, "営業部");
    child.parentDirectory = "/共有フォルダ";
    // Two components mean the node lies deeper, so its parent c1 is right as it stands. The
    // leftover promotion mark must be cleared, or the node would still claim to have been moved.
    auto deeper = makeNode("d1", "c1");
    deeper.parentDirectory = "/共有フォルダ/営業部";
    deeper.promotedFromParentNodeId = "stale";

    // Expected: c1 goes from area-1 to base-1 and remembers area-1 as the parent it was promoted
    // from, while d1 stays in c1 and remembers nothing. The results keep the order of the input.
    auto placed = DriveSharedState::placeNodes({child, deeper}, *store);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].parentNodeId, "base-1");
    EXPECT_EQ(placed[0].promotedFromParentNodeId, "area-1");
    EXPECT_EQ(placed[1].parentNodeId, "c1");
    EXPECT_EQ(placed[1].promotedFromParentNodeId, std::nullopt);
    // Placing again changes nothing.
    EXPECT_EQ(DriveSharedState::placeNodes(placed, *store), placed);
    // Placing where the nodes lie gives the same.
    std::vector<DriveNode> inPlace{child, deeper};
    DriveSharedState::placeNodesInPlace(inPlace, *store);
    EXPECT_EQ(inPlace, placed);

    // A base in the same list wins over a stored one of the same name.
    auto listedBase = makeNode("base-2", std::nullopt, NodeType::base, "共有フォルダ");
    // Both bases are named 共有フォルダ, base-1 in the store and base-2 in the list. The listed one wins
    // even though it comes after the child, so the whole list has to be searched before a node is
    // placed.
    EXPECT_EQ(DriveSharedState::placeNodes({child, listedBase}, *store)[0].parentNodeId, "base-2");

    // With the nodes table gone, only a list holding a node of a top-level folder reads the store.
    store->exec("DROP TABLE nodes");
    auto cleared = DriveSharedState::placeNodes({deeper}, *store);
    EXPECT_EQ(cleared[0].promotedFromParentNodeId, std::nullopt);
    EXPECT_TRUE(DriveSharedState::placeNodes({}, *store).empty());
    // The child needs its base looked up, and the list holds none, so the missing table surfaces
    // as a StoreError instead of the node being left quietly in the wrong place.
    EXPECT_THROW(DriveSharedState::placeNodes({child}, *store), DriveMetadataStore::StoreError);
    std::vector<DriveNode> kept{child};
    EXPECT_THROW(DriveSharedState::placeNodesInPlace(kept, *store), DriveMetadataStore::StoreError);
    EXPECT_EQ(kept, std::vector<DriveNode>{child}) << "a failure leaves the nodes as they were";
}

// MARK: Full tree replace

TEST_F(ApplyTest, FullTreeReplaceLeavesLocalChangesAfterAValidAnchorAndNeverWritesBackPendingDeletions) {
    // A valid anchor lets the replace tell which nodes were changed here after the listing was
    // begun. With an expired or absent one it cannot know, and the listing wins.
    enum class AnchorKind { valid, expired, absent };
    struct Case {
        AnchorKind anchor;
        bool keepsLocalChanges;
    };
    for (const Case& c : {Case{AnchorKind::valid, true}, Case{AnchorKind::expired, false}, Case{AnchorKind::absent, false}}) {
        SCOPED_TRACE(static_cast<int>(c.anchor));
        // Plain SQL bypasses the journal, whose rows from the previous round stay. The rounds
        // therefore compare journal rows after `before` and not the whole table.
        store->exec("DELETE FROM nodes; DELETE FROM pending_delete");

        auto base = makeNode("b", std::nullopt, NodeType::base, "b");
        auto folder = makeNode("F", "b", NodeType::folder);
        auto f1 = file("f1", "F", "h1");
        auto f2 = file("f2", "F", "h2");
        auto gone = file("gone", "F", "h3");
        auto touched = file("touched", "F", "h4");  // missing from the listing, but changed here meanwhile
        auto pending = file("pending", "F", "h5");  // deleted here, row not sent yet
        storeNodes({base, folder, f1, f2, gone, touched});

        // Taken after the starting tree is stored and before the local edits, so exactly f1 and
        // touched count as changed since.
        std::int64_t anchor = store->currentAnchor();
        changeLocally(renamed(f1, "手元で変更.txt"));
        changeLocally(renamed(touched, "touched-local"));
        addPendingDelete(pending);
        // Resetting the journal moves the oldest usable anchor past the one taken above, which
        // turns it into an expired one.
        if (c.anchor == AnchorKind::expired) {
            auto transaction = store->transaction();
            store->resetJournal();
            transaction.commit();
        }

        auto f2New = file("f2", "F", "h2-new");
        auto fresh = file("fresh", "F", "h6");
        std::optional<std::int64_t> given = c.anchor == AnchorKind::absent ? std::nullopt : std::optional(anchor);
        // Read after the local edits and the possible reset, so the rows checked at the end come
        // from the replace alone.
        std::int64_t before = store->currentAnchor();
        // The listing still carries f1 under its old name, lacks gone and touched, and includes
        // the file deleted here. Each of these would go wrong differently if local changes were
        // ignored.
        ASSERT_TRUE(DriveSharedState::replaceTree({base, folder, f1, f2New, pending, fresh}, given));

        EXPECT_EQ(stored("f1")->name, c.keepsLocalChanges ? "手元で変更.txt" : "f1");
        EXPECT_EQ(stored("touched").has_value(), c.keepsLocalChanges);
        EXPECT_FALSE(stored("gone"));
        EXPECT_FALSE(stored("pending"));
        EXPECT_EQ(stored("f2"), f2New);
        EXPECT_EQ(stored("fresh"), fresh);

        // Journal rows only for real changes: removals first, then writes in tree order.
        std::vector<Journal> expected;
        std::int64_t seq = before;
        // The fourth value is the parent the node had before: F for a file already known, none for
        // a new one or a removal. With `before` at 10 and local changes kept, the rows are gone
        // 11, f2 12, fresh 13; otherwise gone 11, touched 12, f1 13, f2 14, fresh 15. The base and
        // the folder are unchanged and get no row.
        expected.push_back({++seq, "gone", "F", std::nullopt, true});
        if (!c.keepsLocalChanges) expected.push_back({++seq, "touched", "F", std::nullopt, true});
        if (!c.keepsLocalChanges) expected.push_back({++seq, "f1", "F", "F", false});
        expected.push_back({++seq, "f2", "F", "F", false});
        expected.push_back({++seq, "fresh", "F", std::nullopt, false});
        EXPECT_EQ(journalAfter(before), expected);
    }
}

// Three kinds of row meet here: unchanged ones that must not reach the journal, an undecodable one
// that is listed, and an undecodable one that is not.
TEST_F(ApplyTest, FullTreeReplaceOfAnUnchangedTreeWritesNoJournalRowsAndSeesNoUndecodableRows) {
    auto base = makeNode("b", std::nullopt, NodeType::base);
    auto a = file("a", "b", "h");
    storeNodes({base, a});
    // A row whose JSON does not decode: never removed by the full replace, rewritten when listed.
    store->exec("INSERT INTO nodes(node_id, parent_node_id, name, node_type, json) VALUES('junk', 'b', 'j', 'file', x'7b')");
    store->exec("INSERT INTO nodes(node_id, parent_node_id, name, node_type, json) VALUES('junk2', 'b', 'j', 'file', x'7b')");
    // The two rows above were inserted with plain SQL and have no journal entry, so the anchor
    // still stands where storeNodes left it.
    std::int64_t before = store->currentAnchor();

    auto junk = file("junk", "b", "hj");
    ASSERT_TRUE(DriveSharedState::replaceTree({base, a, junk}, std::nullopt));
    // The old row named b as its parent, yet the previous parent is empty here: a row that does
    // not decode counts as unknown, and the listed node is journaled as new.
    EXPECT_EQ(journalAfter(before), (std::vector<Journal>{{before + 1, "junk", "b", std::nullopt, false}}));
    // Had the unreadable row been counted as missing from the listing, it would have been removed
    // together with a journal deletion.
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM nodes WHERE node_id = 'junk2'"), 1);
}

// MARK: Folder listings

TEST_F(ApplyTest, FolderListingJournalsMovesRenamesNewNodesRemovesMissingSubtreesAndNeverWritesBackPendingDeletions) {
    auto base = makeNode("b", std::nullopt, NodeType::base);
    auto folderA = makeNode("A", "b", NodeType::folder);
    auto folderB = makeNode("B", "b", NodeType::folder);
    auto moved = file("m", "A", "hm");
    auto folderS = makeNode("S", "b", NodeType::folder);
    auto s1 = file("s1", "S", "x");
    auto folderS2 = makeNode("S2", "S", NodeType::folder);
    auto s3 = file("s3", "S2", "y");
    auto pending = file("p", "b", "hp");
    storeNodes({base, folderA, folderB, moved, folderS, s1, folderS2, s3});
    addPendingDelete(pending);
    // The steps below make two listings in a row and check their journal rows together, so this
    // one anchor covers both.
    std::int64_t before = store->currentAnchor();

    // The listing of b: A unchanged, B renamed, S missing, a new node, and a pending deletion,
    // which a folder listing does not write back: it stays gone here until its deletion is sent.
    auto fresh = file("n", "b", "hn");
    // The second argument names the folder whose children these are. It is what allows the apply
    // to treat S, a stored child of b that is not listed, as gone.
    ASSERT_TRUE(DriveSharedState::applyFolderListing({folderA, renamed(folderB, "B2"), fresh, pending}, "b"));
    // m moved from A to B, seen in a listing without a parent: written, nothing removed.
    auto movedToB = moved;
    movedToB.parentNodeId = "B";
    // With no parent given, absence proves nothing: A still exists although it is not in this
    // list. The move shows only in the listed node's own parent id.
    ASSERT_TRUE(DriveSharedState::applyFolderListing({movedToB}, std::nullopt));

    // Siblings come in node-id order ("S2" before "s1").
    std::int64_t seq = before;
    // Braced lists are evaluated from left to right, so the numbers rise in the order written.
    // Removal goes down the subtree level by level: S, then S2 and s1, then s3. Starting from 8, S
    // gets 9, s3 gets 12, and the move of m gets 15 with A as its former parent.
    std::vector<Journal> expected{
        {++seq, "S", "b", std::nullopt, true},
        {++seq, "S2", "S", std::nullopt, true},
        {++seq, "s1", "S", std::nullopt, true},
        {++seq, "s3", "S2", std::nullopt, true},
        {++seq, "B", "b", "b", false},
        {++seq, "n", "b", std::nullopt, false},
        {++seq, "m", "B", "A", false},
    };
    EXPECT_EQ(journalAfter(before), expected);
    EXPECT_EQ(stored("B")->name, "B2");
    EXPECT_FALSE(stored("p"));
    EXPECT_TRUE(stored("A"));
    for (const char* id : {"S", "s1", "S2", "s3"}) EXPECT_FALSE(stored(id)) << id;
}

// MARK: Change batches

TEST_F(ApplyTest, ChangeBatchHoldsBackADeletedFolderWithALocallyChangedFileAndCountsWhatItDid) {
    auto base = makeNode("b", std::nullopt, NodeType::base);
    auto folder = makeNode("F", "b", NodeType::folder);
    auto inner = file("inner", "F", "h1");
    auto other = makeNode("O", "b", NodeType::folder);
    auto otherChild = file("oc", "O", "h2");
    auto mover = file("mv", "F", "h3");
    auto unchanged = file("same", "b", "h4");
    storeNodes({base, folder, inner, other, otherChild, mover, unchanged});
    // The anchor separates the tree the batch is based on from the edits to inner and lc that
    // follow, which are the ones that must survive.
    std::int64_t baseAnchor = store->currentAnchor();
    changeLocally(renamed(inner, "edited here"));
    auto locallyChanged = file("lc", "b", "h5");
    changeLocally(locallyChanged);
    auto pending = file("pend", "b", "h6");
    addPendingDelete(pending);

    auto moved = mover;
    moved.parentNodeId = "b";
    // Each entry takes its own path: mv moves out of F, same equals its stored version, lc
    // collides with a local edit and pend was deleted here. Of the deletions, F contains an edited
    // file, O does not, and the last id is not stored.
    auto batch = batchOf({moved, unchanged, file("lc", "b", "server"), pending}, {"F", "O", "unknown"}, baseAnchor);
    auto result = DriveSharedState::applyRemoteChanges(batch, clock->now(), {});

    EXPECT_TRUE(result.committed);
    EXPECT_EQ(result.deleted, 1);  // O with its child; F held back; "unknown" counts nothing
    EXPECT_EQ(result.applied, 1);  // the move; the unchanged node counts nothing
    EXPECT_EQ(result.skipped, 3);  // F, lc, pend
    // b loses O and gains mv, O loses its child, and F loses mv. F is listed although its deletion
    // was held back, because its contents changed all the same.
    EXPECT_EQ(result.changedParentIds, (std::set<std::optional<std::string>>{"b", "O", "F"}));
    EXPECT_TRUE(stored("F"));
    EXPECT_EQ(stored("inner")->name, "edited here");
    EXPECT_FALSE(stored("O"));
    EXPECT_FALSE(stored("oc"));
    EXPECT_EQ(stored("mv")->parentNodeId, "b");  // the change follows the deletion
    EXPECT_EQ(stored("lc")->hash, "h5");
    EXPECT_FALSE(stored("pend"));

    auto lines = debugLines();
    // The line names inner, the file that caused the folder to be kept, and not F, the folder the
    // batch wanted to delete.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "差分: 取得後に手元で更新されたため削除を見送り inner"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "差分: 取得後に手元で更新されたため反映を見送り lc"), lines.end());
}

// Each round stores one version of a file, marks it as used some time ago, and applies a batch
// that either changes or deletes it. The notice then depends on the content, the age of the use
// and whether a conflict copy was made.
TEST_F(ApplyTest, ChangeBatchNoticesRecentlyUsedFilesChangedOrDeletedByOthers) {
    struct Case {
        const char* what;
        DriveNode storedVersion;
        std::optional<DriveNode> change;  // nothing: deleted on the service
        double usedSecondsAgo;
        bool conflictCopied;
        std::optional<std::string> expectedTitle;
    };
    auto plain = file("x", "b", "h1", 10);
    auto noHash = plain;
    noHash.hash.reset();
    auto noHashOtherStamp = noHash;
    noHashOtherStamp.serverTimestamp = "2026-12-15T09:00:00.0000000";
    // Built from the variant with the other stamp, so it differs from the stored version in both
    // stamp and size. The case before it shows that the stamp alone gives no notice, which leaves
    // the size as the cause.
    auto noHashOtherSize = noHashOtherStamp;
    noHashOtherSize.size = 11;
    auto newHash = file("x", "b", "h2", 10);
    auto sameHashNewStamp = plain;
    sameHashNewStamp.serverTimestamp = "2026-12-15T09:00:00.0000000";
    auto hashAppears = noHash;
    hashAppears.hash = "h1";

    // A differing hash means new content, also when the stored version had none. If neither side
    // has a hash, the size decides: 10 against 10 is quiet, 10 against 11 is a notice. A new stamp
    // with the same hash is not news. The hour is inclusive: 3600 seconds still counts, 3601 does
    // not.
    const std::vector<Case> cases{
        {"new content", plain, newHash, 60, false, updatedTitle},
        {"hash appears", noHash, hashAppears, 60, false, updatedTitle},
        {"same hash, new stamp", plain, sameHashNewStamp, 60, false, std::nullopt},
        {"no hashes, same size", noHash, noHashOtherStamp, 60, false, std::nullopt},
        {"no hashes, other size", noHash, noHashOtherSize, 60, false, updatedTitle},
        {"conflict copy made", plain, newHash, 60, true, std::nullopt},
        {"used over an hour ago", plain, newHash, 3601, false, std::nullopt},
        {"used exactly an hour ago", plain, newHash, 3600, false, updatedTitle},
        {"deleted", plain, std::nullopt, 60, false, deletedTitle},
        {"deleted, not used lately", plain, std::nullopt, 7200, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->exec("DELETE FROM nodes; DELETE FROM recently_used; DELETE FROM notifications");
        auto storedVersion = c.storedVersion;
        // The stored and the incoming version get the same name, so no case is a rename by
        // accident, and the notice body has a known name to quote.
        storedVersion.name = "報告書.docx";
        storeNodes({makeNode("b", std::nullopt, NodeType::base), storedVersion});
        markRecentlyUsed("x", c.usedSecondsAgo);

        DriveChangeBatch batch;
        if (c.change) {
            auto change = *c.change;
            change.name = "報告書.docx";
            batch = batchOf({change});
        } else {
            batch = batchOf({}, {"x"});
        }
        std::set<std::string> copied;
        // The id in this set suppresses the notice but not the change, which the count below still
        // expects to be applied.
        if (c.conflictCopied) copied.insert("x");
        auto result = DriveSharedState::applyRemoteChanges(batch, clock->now(), copied);
        EXPECT_TRUE(result.committed);
        // Guards the quiet cases: without it, a batch that did nothing at all would also pass as
        // having queued no notice.
        EXPECT_EQ(result.applied + result.deleted, 1);

        auto notices = queuedNotices();
        if (!c.expectedTitle) {
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, *c.expectedTitle);
        EXPECT_EQ(notices[0].body,
                  *c.expectedTitle == updatedTitle
                      ? "報告書.docxは、別のユーザーにより更新されました。開いていた場合、書類は更新後の内容に切り替わることがあります。"
                      : "報告書.docxは、別のユーザーにより削除されました。開いていた場合、アプリによっては書類が閉じられます。削除前の内容は Web 版のゴミ箱から元に戻せます。");
    }
}

// Another computer moved a file out of a folder, then deleted the folder; both come in one batch. The
// file leaves with nothing of it deleted here: no deletion in the journal (the drive's process would
// take the file away), and no notice that it was deleted, though it was in use here.
TEST_F(ApplyTest, ChangeBatchDeletingAFolderKeepsWhatTheSameBatchMovesOutOfIt) {
    auto base = makeNode("b", std::nullopt, NodeType::base);
    auto folder = makeNode("s2", "b", NodeType::folder);
    auto inner = makeNode("s0", "s2", NodeType::folder);
    auto copy = file("c", "s0", "h1");
    auto left = file("l", "s0", "h2");
    auto movedFolder = makeNode("m", "s2", NodeType::folder);
    auto inMoved = file("im", "m", "h3");
    auto target = makeNode("t", "b", NodeType::folder);
    // s2 holds s0 with the files c and l, and m with the file im; t lies outside. The batch takes
    // c and m to t and deletes s2, so of that tree just s0 and l should go with it.
    storeNodes({base, folder, inner, copy, left, movedFolder, inMoved, target});
    markRecentlyUsed("c");
    // im is never mentioned in the batch. It has to survive because its folder m moves, which the
    // apply must work out from the stored tree.
    markRecentlyUsed("im");
    const auto anchor = DriveSharedState::currentAnchor();

    auto movedCopy = copy;
    movedCopy.parentNodeId = "t";
    auto movedAway = movedFolder;
    movedAway.parentNodeId = "t";
    auto result = DriveSharedState::applyRemoteChanges(batchOf({movedCopy, movedAway}, {"s2"}), clock->now(), {});
    EXPECT_TRUE(result.committed);

    EXPECT_FALSE(stored("s2"));
    EXPECT_FALSE(stored("s0"));
    EXPECT_FALSE(stored("l"));
    ASSERT_TRUE(stored("c"));
    EXPECT_EQ(stored("c")->parentNodeId, std::optional<std::string>("t"));
    ASSERT_TRUE(stored("im"));
    EXPECT_EQ(stored("m")->parentNodeId, std::optional<std::string>("t"));
    // Deletions are allowed for s2, s0 and l alone. A deletion of c followed by a fresh write
    // would leave the same final tree, so looking at the stored nodes would not reveal it.
    for (const auto& entry : journalAfter(anchor)) {
        if (entry.isDeletion) {
            EXPECT_TRUE(entry.nodeId == "s2" || entry.nodeId == "s0" || entry.nodeId == "l") << entry.nodeId << " deleted";
        }
    }
    // Both c and im were in recent use, so treating either as deleted, even for a moment, would
    // have queued a notice.
    EXPECT_TRUE(queuedNotices().empty());
}

// MARK: Failures inside an apply

TEST_F(ApplyTest, AFailedApplyIsReportedLeavesNothingHalfWrittenAndQueuesNoNotice) {
    auto base = makeNode("b", std::nullopt, NodeType::base);
    auto used = file("used", "b", "h1");
    auto doomed = file("doomed", "b", "h2");
    storeNodes({base, used, doomed});
    markRecentlyUsed("used");
    std::int64_t before = store->currentAnchor();
    // Installed after the starting nodes are stored. From here on, a write of poison fails at its
    // journal row, while the other nodes can still be written.
    refuseJournalRowsFor("poison");

    // The first change would queue a notice; the second fails the batch.
    auto result = DriveSharedState::applyRemoteChanges(
        batchOf({file("used", "b", "h-new"), file("poison", "b", "h")}, {"doomed"}), clock->now(), {});
    // The failure comes back in the result and not as an exception. Parents and counts are empty
    // as well, so a caller cannot act on work that was rolled back.
    EXPECT_FALSE(result.committed);
    EXPECT_TRUE(result.changedParentIds.empty());
    EXPECT_EQ(result.applied + result.deleted + result.skipped, 0);
    EXPECT_EQ(stored("used")->hash, "h1");
    EXPECT_TRUE(stored("doomed"));
    EXPECT_TRUE(queuedNotices().empty());

    // The two listing functions report the same failure by returning false.
    EXPECT_FALSE(DriveSharedState::replaceTree({base, file("poison", "b", "h")}, std::nullopt));
    EXPECT_FALSE(DriveSharedState::applyFolderListing({file("poison", "b", "h")}, "b"));
    EXPECT_EQ(journalAfter(before), std::vector<Journal>{});
    // The three are b, used and doomed, as stored at the start.
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM nodes"), 3);

    // Without the refusal the same batch goes through.
    store->exec("DROP TRIGGER refuse");
    EXPECT_TRUE(DriveSharedState::applyRemoteChanges(batchOf({file("used", "b", "h-new")}), clock->now(), {}).committed);
    // Exactly one: the notice from this batch, with none left over from the attempt that failed.
    EXPECT_EQ(queuedNotices().size(), 1u);
}

TEST_F(ApplyTest, AnApplyWaitingForAnotherWriterPastTheBusyTimeoutFailsAndSaysSo) {
    storeNodes({makeNode("b", std::nullopt, NodeType::base)});
    // Another connection holds the write lock for the whole attempt. The busy timeout is 5 s of wall
    // time inside SQLite, so this one case waits it out once.
    DriveMetadataStore other(DriveSharedState::metadataStoreFile());
    auto holding = other.transaction();
    EXPECT_FALSE(DriveSharedState::replaceTree({makeNode("b", std::nullopt, NodeType::base), file("a", "b", "h")}, 0));
    // The other connection wrote nothing, so the rollback merely gives up the lock.
    holding.rollback();
    EXPECT_FALSE(stored("a"));
}

// MARK: Own versions a batch would overwrite

TEST_F(ApplyTest, OwnVersionsAboutToBeOverwrittenAreTheRecentlyUploadedOnesWithOtherContent) {
    // The flags set up one stored file and `kept` is the expected answer. The first case meets
    // every condition, and the others each break one of them.
    struct Case {
        const char* what;
        bool recentlyUsed;
        bool ownLocalTimes;  // local_times holds the stored version's stamp
        bool otherContent;
        bool pending;
        bool changedHere;
        bool kept;
    };
    const std::vector<Case> cases{
        {"own upload replaced", true, true, true, false, false, true},
        {"not used lately", false, true, true, false, false, false},
        {"dates of another version", true, false, true, false, false, false},
        {"same content", true, true, false, false, false, false},
        {"pending deletion", true, true, true, true, false, false},
        {"changed here after the batch", true, true, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->exec("DELETE FROM nodes; DELETE FROM recently_used; DELETE FROM local_times; DELETE FROM pending_delete");
        auto mine = file("mine", "b", "h1");
        storeNodes({mine});
        // Another recently used file that is only being renamed never counts.
        auto neighbour = file("nb", "b", "h9");
        storeNodes({neighbour});
        markRecentlyUsed("nb");
        // The neighbour is recently used and its local times match its stored version, so it
        // passes those two checks. It stays out of the result because its hash is still h9.
        addLocalTimes("nb", *neighbour.serverTimestamp);
        if (c.recentlyUsed) markRecentlyUsed("mine");
        addLocalTimes("mine", c.ownLocalTimes ? *mine.serverTimestamp : "2026-01-01T00:00:00.0000000");
        if (c.pending) addPendingDelete(mine);
        std::int64_t anchor = store->currentAnchor();
        // The node is written again with identical content. What counts is that it was recorded
        // after the anchor, not that something in it differs.
        if (c.changedHere) changeLocally(mine);

        auto incoming = file("mine", "b", c.otherContent ? "h2" : "h1");
        incoming.serverTimestamp = "2026-12-16T00:00:00.0000000";
        // Called before any apply, while the stored rows still hold the own versions. The result
        // is the stored node with hash h1, not the incoming one with h2, since it is the old
        // content that would be lost.
        auto kept = DriveSharedState::overwrittenOwnVersions(batchOf({renamed(neighbour, "n2"), incoming}, {}, anchor),
                                                             clock->now());
        if (c.kept) {
            EXPECT_EQ(kept, std::vector<DriveNode>{mine});
        } else {
            EXPECT_TRUE(kept.empty());
        }
    }
}

}  // namespace
