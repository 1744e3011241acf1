// The sync engine with the reconciling change source against the emulator, changed "as another
// user", and the engine's own rules with a source of the test's.
#include "ControllerFixture.h"
#include "Shared/DriveListingCheck.h"

#include <sqlite3.h>

#include <deque>

namespace ControllerTest {
namespace {

using Outcome = DriveSyncEngine::Outcome;
using Reason = DriveSyncEngine::FullResyncReason;

// Another connection that holds the database for itself: nobody else can even read it.
class ExclusiveHold {
public:
    // The process's own extra connection would keep the hold from being taken: it goes first.
    explicit ExclusiveHold(const fs::path& file) {
        DriveSharedState::dropRetainedConnectionForTesting();
        sqlite3_open(file.c_str(), &db_);
        // Each statement below waits up to 10 seconds for another connection to let go of its lock
        // before it fails.
        sqlite3_busy_timeout(db_, 10000);
        // The order matters. In WAL mode BEGIN EXCLUSIVE alone still lets others read, so the
        // exclusive locking mode is set before the transaction opens. The row written to meta is
        // never committed.
        for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
                                "INSERT OR REPLACE INTO meta(key, value) VALUES('held', '1')"}) {
            if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                // The message belongs to the connection, so it is copied before the close. The
                // close has to happen here because a constructor that throws never gets its
                // destructor run.
                std::string message = sqlite3_errmsg(db_);
                sqlite3_close(db_);
                throw std::runtime_error(message);
            }
        }
    }
    ~ExclusiveHold() {
        // The rollback drops the 'held' row, so the tested database is left as it was. Closing is
        // what frees the file: in exclusive locking mode the locks outlast the transaction.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

// Runs the controller's real fetch against the emulator. The usual course of a test is syncTree()
// to fill the store, a step of the clock, changes made straight on the service, then fetch() and a
// look at the store, the journal and the saved cursor.
class SyncEngineTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        // Every file starts with one byte of content, so a size of 7 later on can only come from
        // the new content "changed". Nothing is synced here: the first-run test needs an empty
        // store, and the others call syncTree() themselves.
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children",
                           {{{"type", "folder"},
                             {"name", "A"},
                             {"id", "a"},
                             {"children", {{{"type", "file"}, {"name", "a.txt"}, {"id", "a1"}, {"content", "a"}}}}},
                            {{"type", "folder"}, {"name", "B"}, {"id", "b"}},
                            {{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r"}},
                            {{"type", "file"}, {"name", "d.txt"}, {"id", "d"}, {"content", "d"}}}}}}}});
        signIn();
        makeController();
    }

    // Each fetch gets a new client and is run to its end; an error inside the task comes out of
    // this call, which the EXPECT_THROW checks rely on.
    Outcome fetch() { return run(controller->fetchRemoteChanges(newClient(), driveAccount)); }
    // Works only for an anchor that is still valid: after a full resync the store has no entries
    // to give for an older one. Several rows for one node become one id.
    std::set<std::string> journalIdsAfter(std::int64_t anchor) {
        std::set<std::string> ids;
        // The result is kept in a variable of its own because a loop straight over the value of a
        // temporary would read it after its end.
        auto entries = store().journalEntries(anchor);
        for (const auto& entry : entries.value()) ids.insert(entry.nodeId);
        return ids;
    }
    std::size_t updatedRequests() {
        std::size_t count = 0;
        for (const auto& record : service->requests())
            if (record.path.find("nodes/updated-with-limit/") != std::string::npos) ++count;
        return count;
    }
};

TEST_F(SyncEngineTest, TheFirstRunDeclaresAFullResyncStoresTheCursorAndAppliesNothing) {
    // Taken before the fetch, so that the check below can show that the run made an already issued
    // anchor expire.
    std::int64_t anchor = DriveSharedState::currentAnchor();
    Outcome outcome = fetch();

    EXPECT_TRUE(outcome.didFullResync);
    EXPECT_EQ(outcome.reason, Reason::sourceSwitched);
    EXPECT_EQ(outcome.changeCount + outcome.deletionCount + outcome.skippedCount, 0);
    EXPECT_EQ(DriveSharedState::loadSyncState(),
              (DriveSharedState::SyncState{"updated-with-limit", ReconcilingChangeSource::cursorText(clock->now())}));
    EXPECT_EQ(updatedRequests(), 0u);  // a source without a cursor asks nothing
    EXPECT_FALSE(store().journalEntries(anchor)) << "every anchor handed out expired";
    EXPECT_TRUE(store().allNodes().empty());
}

// One run covers an addition, a rename, a move, a deletion and a file inside a folder that is new
// itself, so the new folder has to be stored along with its child.
TEST_F(SyncEngineTest, NewRenamedMovedAndDeletedNodesAreAppliedWithJournalRowsAndTheirFolders) {
    syncTree();
    const std::string docsParent = stored("r")->parentNodeId.value();
    clock->advance(20s);
    std::string newFile, newFolder, newChild;
    service->withDrive([&](Emulator::Drive& drive) {
        newFile = drive.add("a", "file", "new.txt", "n");
        drive.rename("r", "r2.txt");
        drive.move("a1", "b");
        drive.remove("d");
        newFolder = drive.add("a", "folder", "C");
        newChild = drive.add(newFolder, "file", "c.txt", "c");
    });
    // Read after the service's changes but before the fetch, so the journal rows found behind it
    // are those of this run alone.
    const std::int64_t anchor = DriveSharedState::currentAnchor();
    // The saved cursor has to be the time the run began. A later one could leave out a change made
    // while the run was under way.
    const TimePoint startedAt = clock->now();

    Outcome outcome = fetch();

    EXPECT_FALSE(outcome.didFullResync);
    EXPECT_EQ(stored(newFile)->parentNodeId, "a");
    EXPECT_EQ(stored("r")->name, "r2.txt");
    EXPECT_EQ(stored("a1")->parentNodeId, "b");
    EXPECT_FALSE(stored("d"));
    EXPECT_EQ(stored(newFolder)->parentNodeId, "a");
    EXPECT_EQ(stored(newChild)->parentNodeId, newFolder);
    EXPECT_EQ(outcome.deletionCount, 1);
    // The five are new.txt, the renamed r, the moved a1, the folder C and its c.txt. It is a lower
    // bound, so further nodes counted as changed do not fail the test.
    EXPECT_GE(outcome.changeCount, 5);
    for (const auto& id : {newFile, std::string("r"), std::string("a1"), std::string("d"), newFolder, newChild})
        EXPECT_TRUE(journalIdsAfter(anchor).contains(id)) << id;
    // Here "a" gains new.txt and C and loses a1, "b" receives a1, the parent of r has a renamed
    // and a deleted child, and the new folder holds c.txt. Each of these listings looks different
    // afterwards.
    for (const auto& folder : {std::string("a"), std::string("b"), docsParent, newFolder})
        EXPECT_TRUE(outcome.affectedContainers.contains(folder)) << folder;
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, ReconcilingChangeSource::cursorText(startedAt));

    // The next window overlaps this one: what it sees again is equal to its stored copy.
    clock->advance(15s);
    Outcome again = fetch();
    EXPECT_EQ(again.changeCount + again.deletionCount, 0);
}

// The service answers 404 for the listing of the removed folder. That has to count as the folder
// being gone, not as a failed run, or the change to r in the same poll would never arrive.
TEST_F(SyncEngineTest, AStoredFolderRemovedOnTheServiceIsDeletedWithItsSubtreeAndThePollGoesOn) {
    syncTree();
    clock->advance(20s);
    service->withDrive([](Emulator::Drive& drive) {
        drive.remove("a");
        drive.setContent("r", "changed");
    });

    Outcome outcome = fetch();

    EXPECT_FALSE(stored("a"));
    EXPECT_FALSE(stored("a1"));
    EXPECT_EQ(stored("r")->size, 7);
    // Two stored nodes go, "a" and "a1", but the count is one: the child leaves with its folder
    // and is not counted by itself.
    EXPECT_EQ(outcome.deletionCount, 1);
    bool answered404 = false;
    for (const auto& record : service->requests("nodes/index-with-limit")) {
        // With an "&" at both ends the id is found wherever it stands in the query, and "&id=a&"
        // does not match a longer id such as "a1".
        std::string query = "&" + record.query + "&";
        answered404 = answered404 || (query.find("&id=a&") != std::string::npos && record.status == 404);
    }
    EXPECT_TRUE(answered404) << "the removed folder's own listing was asked for";
}

TEST_F(SyncEngineTest, TooManyChangesDeclareAFullResyncAndApplyNothing) {
    syncTree();
    clock->advance(20s);
    // With the limit at 1, the single rename below is enough to bring about the full resync.
    service->setUpdatedLimit(1);
    service->withDrive([](Emulator::Drive& drive) { drive.rename("r", "r2.txt"); });
    const std::int64_t anchor = DriveSharedState::currentAnchor();
    const TimePoint startedAt = clock->now();

    Outcome outcome = fetch();

    EXPECT_TRUE(outcome.didFullResync);
    EXPECT_EQ(outcome.reason, Reason::tooManyChanges);
    EXPECT_EQ(outcome.changeCount, 0);
    EXPECT_TRUE(outcome.affectedContainers.empty());
    // The new name is known to the service only: the run leaves the store to the full resync
    // instead of applying part of the changes.
    EXPECT_EQ(stored("r")->name, "r.txt");
    EXPECT_FALSE(store().journalEntries(anchor));
    // The cursor moves on although nothing was applied. Had it stayed, the next poll would ask
    // about the same crowded window again.
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, ReconcilingChangeSource::cursorText(startedAt));
}

// A node missing from a complete listing has been deleted, but one missing from a listing marked
// exceedsLimit may just not have fitted in. The change that was listed is still applied.
TEST_F(SyncEngineTest, AListingTheServiceCutShortDeletesNothing) {
    syncTree();
    clock->advance(20s);
    service->withDrive([](Emulator::Drive& drive) { drive.setContent("r", "changed"); });
    // Both listings (the file's and its folder's) come back cut short, holding only the changed file.
    nlohmann::json truncated = {{"nodes", {*service->node("r")}}, {"exceedsLimit", true}};
    const std::string docs = stored("r")->parentNodeId.value();
    // Both listings need the fault: if the folder's came back whole, a, b and d would be in it and
    // the test would show nothing about missing nodes.
    for (const auto& listed : {std::string("r"), docs})
        service->addFault("nodes/index-with-limit?id=" + listed + "&depth=1", answer(200, truncated.dump()));

    Outcome outcome = fetch();

    EXPECT_EQ(stored("r")->size, 7);
    EXPECT_EQ(outcome.deletionCount, 0);
    for (const char* kept : {"a", "a1", "b", "d"}) EXPECT_TRUE(stored(kept)) << kept;
}

// A stored folder's listing that does not fit it (a node at the top level, named to leave the folder)
// fails the fetch: the folder keeps its nodes, nothing lands at the top level and the cursor stays,
// so the next poll takes the change once the service answers as it should.
TEST_F(SyncEngineTest, AListingThatDoesNotFitItsFolderFailsTheFetchAndTheFolderKeepsItsNodes) {
    syncTree();
    // Kept whole, so that the check after the failed fetch covers the kind as well as the cursor.
    const auto state = DriveSharedState::loadSyncState();
    clock->advance(20s);
    service->withDrive([](Emulator::Drive& drive) { drive.setContent("r", "changed"); });
    service->addFault("nodes/index-with-limit?id=docs&depth=1",
                      answer(200, R"({"nodes": [{"nodeId": "../../etc", "nodeType": "file", "name": "../x", "parentNodeId": null}]})"));

    EXPECT_THROW(fetch(), DriveListingCheck::Refused);

    for (const char* kept : {"a", "a1", "b", "r", "d"}) EXPECT_TRUE(stored(kept)) << kept;
    EXPECT_EQ(stored("r")->size, 1);
    std::vector<std::string> top;
    // Children of no parent are the nodes at the top level. The refused node had a null parent, so
    // this is where it would have landed.
    for (const auto& node : store().children(std::nullopt)) top.push_back(node.nodeId);
    EXPECT_EQ(top, std::vector<std::string>{"docs"});
    EXPECT_EQ(DriveSharedState::loadSyncState(), state);
    EXPECT_TRUE(logged("listing: サービスの答えを受け付けず、取得の失敗とする: "));

    // The fault is not cleared by hand before this fetch; the service now gives the real listing,
    // and the unchanged cursor lets the change to r be found again.
    fetch();
    EXPECT_EQ(stored("r")->size, 7);
    EXPECT_TRUE(stored("d"));
}

// A store that cannot be read must not be taken for one without a sync state. That would look like
// a first run, and the full resync it declares would expire every anchor.
TEST_F(SyncEngineTest, AStoreThatCannotBeReadAtTheStartFailsTheRunAndResetsNothing) {
    syncTree();
    const auto state = DriveSharedState::loadSyncState();
    const std::int64_t validFrom = store().minValidAnchor();
    clock->advance(20s);
    service->withDrive([](Emulator::Drive& drive) { drive.rename("r", "r2.txt"); });
    {
        // The inner block ends the hold before the checks that follow, which have to read the same
        // database.
        ExclusiveHold busy(DriveSharedState::metadataStoreFile());
        EXPECT_THROW(fetch(), DriveSyncStoreUnavailable);
    }
    EXPECT_EQ(DriveSharedState::loadSyncState(), state);
    EXPECT_EQ(store().minValidAnchor(), validFrom);
    // Nothing was asked of the service: the run gave up at the store, before its first request for
    // updates.
    EXPECT_EQ(updatedRequests(), 0u);

    // The next run takes the change.
    fetch();
    EXPECT_EQ(stored("r")->name, "r2.txt");
}

TEST_F(SyncEngineTest, TheEngineWritesTheDatabaseOfTheAccountItWasMadeFor) {
    syncTree();
    clock->advance(20s);
    service->withDrive([](Emulator::Drive& drive) { drive.rename("r", "r2.txt"); });
    auto client = newClient();
    // The current account changes between making the client and running the fetch. The account
    // passed to the fetch has to decide which database is written, not the current one.
    DriveSharedState::setCurrentAccount(Account{"acme", "jiro", 8});

    run(controller->fetchRemoteChanges(client, driveAccount));

    // These two look at the current account, jiro, who must have neither a sync state nor nodes.
    // The account is then switched back, because stored() looks in the current account's database
    // too.
    EXPECT_FALSE(DriveSharedState::loadSyncState());
    EXPECT_TRUE(store().allNodes().empty());
    DriveSharedState::setCurrentAccount(driveAccount);
    EXPECT_EQ(stored("r")->name, "r2.txt");
}

TEST_F(SyncEngineTest, TheCursorIsReadOnlyInTheFormItIsWritten) {
    struct Case {
        std::optional<std::string> cursor;
        std::optional<std::string> asked;  // the time the service is asked about; none: no request
    };
    // The refused texts are, in turn, no cursor, no time at all, a time without milliseconds, an
    // offset in place of the Z, and a day that does not exist. The last is accepted, and the
    // source asks from 30 seconds earlier: 09:15:02.123 becomes 09:14:32.123.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"abc", std::nullopt},
        {"2025-01-31T09:15:02Z", std::nullopt},
        {"2025-01-31T09:15:02.123+00:00", std::nullopt},
        {"2025-02-30T09:15:02.123Z", std::nullopt},
        {"2025-01-31T09:15:02.123Z", "2025-01-31T09:14:32.123Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.value_or("(none)"));
        // The requests are emptied for each case, so the count of one below is that of this case
        // alone.
        service->clearRequests();
        ReconcilingChangeSource source(newClient(), 30, "updated-with-limit", driveAccount);
        DriveChangeBatch batch = run(source.changes(c.cursor));
        // The next cursor is the present time in every case, so an unreadable cursor is replaced
        // by a good one after a single run.
        EXPECT_EQ(batch.nextCursor, ReconcilingChangeSource::cursorText(clock->now()));
        auto requests = service->requests();
        if (!c.asked) {
            EXPECT_TRUE(requests.empty());
            EXPECT_EQ(batch, (DriveChangeBatch{{}, {}, batch.nextCursor, false, false, std::nullopt}));
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].path, "/api/v1/nodes/updated-with-limit/" + *c.asked);
        }
    }
}

// A source of the test's: answers from a script and records the cursors it was given.
class ScriptedSource final : public DriveChangeSource {
public:
    // The same kind as in the state the fixture saves, so the engine goes on from the stored
    // cursor and does not see a switch of source.
    std::string kind() const override { return "updated-with-limit"; }
    Task<DriveChangeBatch> changes(std::optional<std::string> cursor) override {
        // Recorded before anything else, so rejected and cursorless calls count as well. The size
        // of the list is therefore the number of the present call, starting at 1, and the cursors
        // handed out are named after it.
        cursors.push_back(cursor);
        co_await Platform::Async::sleepFor(0s);
        // A call without a cursor leaves the script alone and starts anew: as the fourth call it
        // would answer "fresh-4".
        if (!cursor) {
            DriveChangeBatch fresh;
            fresh.nextCursor = "fresh-" + std::to_string(cursors.size());
            co_return fresh;
        }
        if (rejectAt && cursors.size() == *rejectAt) throw DriveChangeSourceError::cursorRejected();
        // When the script has run out the source goes on with empty batches, so a test scripts
        // only the batches it cares about.
        DriveChangeBatch batch = script.empty() ? DriveChangeBatch{} : script.front();
        if (!script.empty()) script.pop_front();
        if (everyBatchHasMore) batch.hasMore = true;
        // Overwrites whatever cursor a scripted batch carried; the second call always answers
        // "c2".
        batch.nextCursor = "c" + std::to_string(cursors.size());
        co_return batch;
    }

    std::deque<DriveChangeBatch> script;
    std::vector<std::optional<std::string>> cursors;
    // The number of the call to reject, counted from 1. A rejected call takes nothing from the
    // script.
    std::optional<std::size_t> rejectAt;
    bool everyBatchHasMore = false;
};

// Tests the engine without the controller or the emulator's changes: the source is scripted, and
// the store starts with a saved cursor "start" and one folder.
class EngineRulesTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        signIn();
        DriveSharedState::saveSyncState({"updated-with-limit", "start"});
        // The folder the scripted files lie in.
        DriveNode folder;
        folder.nodeId = "folder";
        folder.nodeType = NodeType::base;
        folder.name = "folder";
        // The folder has to be in the store first, since a report that names an unknown parent is
        // refused.
        ASSERT_TRUE(DriveSharedState::applyFolderListing({folder}, std::nullopt));
    }
    // Takes the id and name as they are, unfit ones too, which the tests of refused reports need.
    static DriveNode file(const std::string& id, const std::string& name) {
        DriveNode node;
        node.nodeId = id;
        node.nodeType = NodeType::file;
        node.name = name;
        node.parentNodeId = "folder";
        return node;
    }
    // Each call makes a new engine on the same source and store, so a second run goes on from what
    // the first one saved. The engine lives until the run has ended.
    Outcome runEngine(DriveSyncEngine::BeforeApplying callback = {}) {
        DriveSyncEngine engine(source, driveAccount);
        return run(engine.run(std::move(callback)));
    }
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
};

// The bound is what ends this run, as the source never says it is done. The cursor of the last
// batch is saved, so a later run would go on from "c100".
TEST_F(EngineRulesTest, ASourceThatAlwaysHasMoreGivesExactlyOneHundredBatchesPerRun) {
    source->everyBatchHasMore = true;
    int offered = 0;
    Outcome outcome = runEngine([&](const DriveChangeBatch&) -> Task<std::set<std::string>> {
        ++offered;
        co_return std::set<std::string>{};
    });
    EXPECT_EQ(source->cursors.size(), 100u);
    EXPECT_EQ(offered, 100);
    EXPECT_FALSE(outcome.didFullResync);
    EXPECT_EQ(source->cursors[1], "c1");
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, "c100");
}

// The calls get "start", "c1", "c2" and no cursor. The first two bring f1 and f2, the third is
// rejected, and the fourth returns "fresh-4". A full resync is declared, yet the two changes
// applied before it stay counted and stored.
TEST_F(EngineRulesTest, ARejectedCursorOnTheThirdBatchKeepsWhatCameBeforeAndStartsAnew) {
    source->everyBatchHasMore = true;
    source->rejectAt = 3;
    DriveChangeBatch first;
    first.changes = {file("f1", "one.txt")};
    DriveChangeBatch second;
    second.changes = {file("f2", "two.txt")};
    source->script = {first, second};

    Outcome outcome = runEngine();

    EXPECT_TRUE(outcome.didFullResync);
    EXPECT_EQ(outcome.reason, Reason::cursorRejected);
    EXPECT_EQ(outcome.changeCount, 2);
    EXPECT_EQ(outcome.affectedContainers, (std::set<std::optional<std::string>>{"folder"}));
    EXPECT_EQ(source->cursors.back(), std::nullopt);
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, "fresh-4");
    EXPECT_TRUE(stored("f1") && stored("f2"));
}

// Unlike a store without any state, a known kind with a missing cursor is no switch of source. The
// run asks once without a cursor, offers the empty batch like any other and saves "fresh-1".
TEST_F(EngineRulesTest, AStoredKindWithoutACursorAsksFromNowAndAppliesTheEmptyBatch) {
    DriveSharedState::saveSyncState({"updated-with-limit", std::nullopt});
    int offered = 0;
    Outcome outcome = runEngine([&](const DriveChangeBatch&) -> Task<std::set<std::string>> {
        ++offered;
        co_return std::set<std::string>{};
    });
    EXPECT_FALSE(outcome.didFullResync);
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(source->cursors, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, "fresh-1");
}

TEST_F(EngineRulesTest, ABatchAskingForAFullResyncIsNeitherOfferedNorApplied) {
    DriveChangeBatch batch;
    batch.needsFullResync = true;
    // The batch carries a change on purpose: without one, the check that f1 is not stored would
    // prove nothing.
    batch.changes = {file("f1", "one.txt")};
    source->script = {batch};
    int offered = 0;
    Outcome outcome = runEngine([&](const DriveChangeBatch&) -> Task<std::set<std::string>> {
        ++offered;
        co_return std::set<std::string>{};
    });
    EXPECT_EQ(outcome.reason, Reason::tooManyChanges);
    EXPECT_EQ(offered, 0);
    EXPECT_FALSE(stored("f1"));
    // The batch's cursor is saved even though its change was dropped, as the full resync takes the
    // place of that change.
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, "c1");
}

// A change report holds nodes of many folders; it is checked before anything is made of it: ids and
// names a file can have, each node once, and places that keep the tree a tree (a node without a parent
// lies at the top, as a base folder does). One that does not fit fails the run as a failed fetch, is
// neither offered nor applied, and leaves the cursor.
TEST_F(EngineRulesTest, AChangeReportThatDoesNotFitIsRefusedBeforeAnythingIsMadeOfIt) {
    auto top = [](const std::string& id, NodeType type) {
        DriveNode node = file(id, id);
        node.nodeType = type;
        node.parentNodeId.reset();
        return node;
    };
    auto named = [](const std::string& id, const std::string& name) { return file(id, name); };
    DriveNode ownParent = file("loop", "loop.txt");
    ownParent.parentNodeId = "loop";
    DriveNode nowhere = file("f3", "three.txt");
    nowhere.parentNodeId = "nowhere";
    struct Case {
        std::string name;
        std::vector<DriveNode> changes;
        std::vector<std::string> deletions;
        bool refused;
    };
    // In the second case f1 is fit and only its neighbour is not, yet neither may be stored: a
    // report is taken whole or not at all. The accepted cases come last because they store f1,
    // which the refused ones expect to be absent.
    const std::vector<Case> cases = {
        {"a node that is its own parent", {ownParent}, {}, true},
        {"a node in a folder that is nowhere", {file("f1", "one.txt"), nowhere}, {}, true},
        {"a name that leaves its folder", {named("f1", "../x")}, {}, true},
        {"a name holding a slash", {named("f1", "a/b")}, {}, true},
        {"an id that leaves its folder", {named("../../etc", "x.txt")}, {}, true},
        {"the same node twice", {file("f1", "one.txt"), file("f1", "two.txt")}, {}, true},
        {"a deleted id that leaves its folder", {}, {".."}, true},
        {"base folders at the top, files in folders and deletions", {top("area", NodeType::base), file("f1", "one.txt")}, {"gone"}, false},
        {"a file and a folder without a parent", {top("f4", NodeType::file), top("f5", NodeType::folder)}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case moves the cursor on, so each case puts it back to "start", the value a
        // refused one has to leave in place.
        DriveSharedState::saveSyncState({"updated-with-limit", "start"});
        DriveChangeBatch batch;
        batch.changes = c.changes;
        batch.deletions = c.deletions;
        source->script = {batch};
        int offered = 0;
        auto runIt = [&] {
            return runEngine([&](const DriveChangeBatch&) -> Task<std::set<std::string>> {
                ++offered;
                co_return std::set<std::string>{};
            });
        };
        if (c.refused) {
            EXPECT_THROW(runIt(), DriveListingCheck::Refused);
            EXPECT_EQ(offered, 0);
            // With the cursor left here, the next run asks for the same changes again.
            EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, "start");
            for (const auto& node : c.changes) EXPECT_FALSE(stored(node.nodeId)) << node.nodeId;
        } else {
            runIt();
            EXPECT_EQ(offered, 1);
            for (const auto& node : c.changes) EXPECT_TRUE(stored(node.nodeId)) << node.nodeId;
        }
    }
}

TEST_F(EngineRulesTest, ABatchWhoseApplyDidNotCommitFailsTheRunAndLeavesTheCursor) {
    // The source would go on for ever, so the single recorded call shows that the failed apply
    // itself stopped the run.
    source->everyBatchHasMore = true;
    DriveChangeBatch broken;
    broken.changes = {file("f1", std::string("bad \xff name"))};  // cannot be stored: not UTF-8
    source->script = {broken};

    EXPECT_THROW(runEngine(), DriveSyncApplyFailed);

    EXPECT_EQ(source->cursors.size(), 1u);
    EXPECT_FALSE(stored("f1"));
    // Had the cursor moved to "c1", the change that was not stored would not be asked for again.
    EXPECT_EQ(DriveSharedState::loadSyncState()->cursor, "start");
}

}  // namespace
}  // namespace ControllerTest
