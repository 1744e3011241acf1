/*
 * Checks how the metadata database is opened, shared and filled, and the small state functions
 * built on it, using real files and, for contention, real helper processes. Opening through
 * DriveSharedState picks the active account's file, imports old JSON files lying beside it and may
 * take over a connection that an earlier store left idle. openStore opens the database without
 * that import. Inner blocks matter throughout: the end of a store's scope is what hands its
 * connection on, so moving a line out of its block changes what a test proves.
 */
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Store/StoreTestSupport.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using StoreTest::makeNode;
using StoreTest::scalar;

namespace {

// Unlike a fixture with a store already open, this one leaves the first opening to the test,
// because files, accounts or triggers often have to be in place before it.
class SharedStoreTest : public StoreTest::StoreTestBase {
protected:
    // Asked anew on each call, so a test has to set the active account before it writes old files
    // here.
    fs::path accountDir() const { return DriveSharedState::currentAccountDirectory(); }
    // How many times the import line reached the day's log files (every process appends to them).
    std::size_t importLogLines(const std::string& line) {
        // Goes through the whole log directory instead of guessing a file name, so a run that
        // crosses midnight and writes two files is still counted in full.
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(DriveSharedState::stateDirectory() / "logs")) {
            std::string content = readFile(entry.path());
            for (auto at = content.find(line); at != std::string::npos; at = content.find(line, at + 1)) ++count;
        }
        return count;
    }
    // Starts helpers that wait for a common go file, then releases them together.
    std::vector<int> runTogether(const std::vector<std::vector<std::string>>& argumentLists, const fs::path& go) {
        // Returns the exit statuses in the order of the argument lists. A helper that fails to
        // start adds no status, so the result is also too short for the caller's comparison.
        std::vector<pid_t> pids;
        for (const auto& arguments : argumentLists) {
            auto pid = Platform::Process::spawn(helperPath(), arguments);
            EXPECT_TRUE(pid);
            if (pid) pids.push_back(*pid);
        }
        // Written after the last helper was started, so none gets a head start. Each helper knows
        // the path from its own arguments.
        writeFile(go, "go");
        std::vector<int> statuses;
        for (pid_t pid : pids) statuses.push_back(Platform::Process::wait(pid));
        return statuses;
    }
    // Names the connection a store works on, inside the connection (a temporary table lives and dies
    // with it): a connection handed on keeps its name, a new one has none. Its address would not
    // tell: a new connection may be given the memory of one just closed.
    static void nameConnection(DriveMetadataStore& store, const std::string& name) {
        // Emptying the table first lets a connection that was handed on be renamed without keeping
        // two names.
        store.exec("CREATE TEMP TABLE IF NOT EXISTS connection_name (name TEXT); DELETE FROM connection_name");
        auto s = store.prepare("INSERT INTO connection_name VALUES (?)");
        s.bind(1, name);
        s.run();
    }
    static std::optional<std::string> connectionName(DriveMetadataStore& store) {
        // Selecting from a missing table would be an error, so its existence is checked first.
        // temp.sqlite_master lists just the temporary tables of this connection.
        if (scalar(store, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'connection_name'") == 0) return std::nullopt;
        return StoreTest::text(store, "SELECT name FROM connection_name");
    }
};

// MARK: Opening and the retained connection

TEST_F(SharedStoreTest, OpeningUsesTheCurrentAccountsDatabaseAndRetainsOneConnection) {
    // With no active account, the file lies directly in the state directory.
    EXPECT_EQ(DriveSharedState::metadataStoreFile(), DriveSharedState::stateDirectory() / "metadata.sqlite");
    DriveSharedState::setActiveAccount({"acme", "taro", 42});
    // The directory joins the first and the last value of the account, so {"acme", "taro", 42}
    // gives acme-42; the middle value has no part in it.
    fs::path file = DriveSharedState::stateDirectory() / "accounts" / "acme-42" / "metadata.sqlite";
    EXPECT_EQ(DriveSharedState::metadataStoreFile(), file);

    auto first = DriveSharedState::openMetadataStore();
    // The retained connection belongs to neither store. It stays the same across both openings,
    // while each store works on a handle of its own.
    const void* retained = DriveSharedState::retainedConnectionHandleForTesting();
    ASSERT_NE(retained, nullptr);
    auto second = DriveSharedState::openMetadataStore();
    EXPECT_NE(first.connection().handle(), second.connection().handle());
    EXPECT_NE(static_cast<const void*>(first.connection().handle()), retained);
    EXPECT_EQ(DriveSharedState::retainedConnectionHandleForTesting(), retained);
    EXPECT_TRUE(fs::exists(file));

    // Another file at the same path (here: the old one moved aside) gets a fresh retained connection;
    // the old inode stays alive meanwhile, so the new file cannot carry its number.
    fs::create_directories(root / "aside");
    // The -wal and -shm files belong to the database and must move with it, or the new file would
    // meet the log of the old one. Either may be absent, so the error code is ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::rename(file.string() + suffix, (root / "aside" / ("metadata.sqlite" + std::string(suffix))), ec);
    }
    auto third = DriveSharedState::openMetadataStore();
    const void* replaced = DriveSharedState::retainedConnectionHandleForTesting();
    EXPECT_NE(replaced, nullptr);
    EXPECT_NE(replaced, retained);

    // A second account replaces it too.
    DriveSharedState::setActiveAccount({"acme", "hanako", 43});
    auto fourth = DriveSharedState::openMetadataStore();
    EXPECT_NE(DriveSharedState::retainedConnectionHandleForTesting(), nullptr);
    EXPECT_NE(DriveSharedState::retainedConnectionHandleForTesting(), replaced);

    // A file that cannot be opened leaves no connection retained.
    writeFile(root / "not-a-database", std::string(4096, 'x'));
    // 4096 bytes of x have no SQLite header, so the file exists but is not accepted as a database.
    // The previously retained connection must go too, not remain for the wrong file.
    DriveSharedState::retainConnection(root / "not-a-database");
    EXPECT_EQ(DriveSharedState::retainedConnectionHandleForTesting(), nullptr);
}

TEST_F(SharedStoreTest, AStoreThatWentIdleLeavesItsConnectionToTheNextStoreOfTheSameFileOnly) {
    DriveSharedState::setActiveAccount({"acme", "taro", 42});
    {
        auto store = DriveSharedState::openMetadataStore();
        store.setMeta("k", "v");
        // The name is the probe: whichever later store finds "left" is working on this same
        // connection.
        nameConnection(store, "left");
    }
    {
        auto next = DriveSharedState::openMetadataStore();
        EXPECT_EQ(connectionName(next), std::optional<std::string>("left"));
        EXPECT_EQ(next.meta("k"), std::optional<std::string>("v"));
        // A second store open at the same time has a connection of its own.
        auto beside = DriveSharedState::openMetadataStore();
        // The connection that was left is in use by `next`, so this store gets a new one without a
        // name.
        EXPECT_EQ(connectionName(beside), std::nullopt);
    }

    // Not left for others: a store that goes inside a transaction (rolled back, not handed on), one
    // with a statement still stepping, one whose settings were changed.
    struct Case {
        // Each entry leaves its store in a state that makes the connection unfit for the next
        // user.
        const char* name;
        std::function<void(DriveMetadataStore&)> leave;
    };
    // Outlives its store: the connection closes once the statement is finalized.
    std::optional<SQLite::Statement> stepping;
    for (const auto& c : std::vector<Case>{
             {"in a transaction", [](DriveMetadataStore& s) { s.exec("BEGIN IMMEDIATE"); s.setMeta("k", "lost"); }},
             {"stepping", [&stepping](DriveMetadataStore& s) {
                  // The statement is moved out of the lambda, so it is still in the middle of its
                  // rows when the store goes.
                  stepping.emplace(s.prepare("SELECT key FROM meta"));
                  stepping->step();
              }},
             {"settings changed", [](DriveMetadataStore& s) {
                  s.exec("PRAGMA cache_size = -16384");
                  s.closeWithStore();
              }}}) {
        SCOPED_TRACE(c.name);
        DriveSharedState::dropRetainedConnectionForTesting();
        {
            auto store = DriveSharedState::openMetadataStore();
            nameConnection(store, c.name);
            c.leave(store);
        }
        auto next = DriveSharedState::openMetadataStore();
        EXPECT_EQ(connectionName(next), std::nullopt);
        // The value is still "v": the first case wrote "lost" inside a transaction that was open
        // when its store went, and that write was rolled back.
        EXPECT_EQ(next.meta("k"), std::optional<std::string>("v"));
    }

    // Another file at the path, or another account's file, never gets it.
    {
        auto store = DriveSharedState::openMetadataStore();
        nameConnection(store, "taro's");
    }
    // The connection left by the block above belongs to the file of account 42, so a store for
    // account 43 must find neither its name nor its data.
    DriveSharedState::setActiveAccount({"acme", "hanako", 43});
    {
        auto other = DriveSharedState::openMetadataStore();
        EXPECT_EQ(connectionName(other), std::nullopt);
        EXPECT_EQ(other.meta("k"), std::nullopt);
        nameConnection(other, "hanako's");
    }
    fs::path file = DriveSharedState::metadataStoreFile();
    fs::create_directories(root / "aside");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::rename(file.string() + suffix, (root / "aside" / ("metadata.sqlite" + std::string(suffix))), ec);
    }
    // The path is the same as for the store closed above, but the file is a new one. Reusing by
    // path alone would hand out a connection to the database that was moved aside.
    auto fresh = DriveSharedState::openMetadataStore();
    EXPECT_EQ(connectionName(fresh), std::nullopt);
}

TEST_F(SharedStoreTest, TheDatabaseAndTheAccountDirectoriesArePrivateAlsoWhenMadeBefore) {
    // Under this mask, new directories would normally get 0755 and new files 0644. The private
    // modes expected below therefore have to be set by the code and cannot come from a strict
    // environment.
    const mode_t previous = ::umask(022);
    DriveSharedState::setActiveAccount({"acme", "taro", 42});
    const fs::path accounts = DriveSharedState::stateDirectory() / "accounts";
    const fs::path file = accounts / "acme-42" / "metadata.sqlite";
    auto modes = [&] {
        std::vector<unsigned> out;
        for (const auto& path : {accounts, accounts / "acme-42", file, fs::path(file.string() + "-wal"),
                                 fs::path(file.string() + "-shm")}) {
            struct stat st {};
            // A missing file is reported as 0, which matches none of the expected modes. The order
            // of the paths is the order of `closed`.
            out.push_back(::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0);
        }
        return out;
    };
    const std::vector<unsigned> closed = {0700, 0700, 0600, 0600, 0600};

    auto open = DriveSharedState::openMetadataStore();  // keeps -wal and -shm in place
    EXPECT_EQ(modes(), closed);
    // Opens up what was just made private, as if an earlier run had created it so. The modes are
    // read again after the account has been set and the store opened once more.
    for (const auto& dir : {accounts, accounts / "acme-42"}) ::chmod(dir.c_str(), 0755);
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), 0644);
    DriveSharedState::setActiveAccount({"acme", "taro", 42});
    auto again = DriveSharedState::openMetadataStore();
    EXPECT_EQ(modes(), closed);
    ::umask(previous);
}

// MARK: Sync bookkeeping

TEST_F(SharedStoreTest, SyncFlagsAndAnchorLiveInMeta) {
    // The anchor starts at 0 and a journal reset moves it on by one: 1 after the schema check,
    // still 1 after a second check with nothing to do, 2 after the explicit reset.
    EXPECT_EQ(DriveSharedState::currentAnchor(), 0);
    EXPECT_TRUE(DriveSharedState::migrateItemSchemaIfNeeded());
    EXPECT_EQ(DriveSharedState::currentAnchor(), 1);  // the check reset the journal
    EXPECT_FALSE(DriveSharedState::migrateItemSchemaIfNeeded());
    EXPECT_EQ(DriveSharedState::currentAnchor(), 1);

    DriveSharedState::resetJournal();
    EXPECT_EQ(DriveSharedState::currentAnchor(), 2);

    EXPECT_FALSE(DriveSharedState::isFullTreeSynced());
    DriveSharedState::setFullTreeSynced(true);
    EXPECT_TRUE(DriveSharedState::isFullTreeSynced());
    DriveSharedState::setFullTreeSynced(false);
    EXPECT_FALSE(DriveSharedState::isFullTreeSynced());

    EXPECT_EQ(DriveSharedState::loadSyncState(), std::nullopt);
    DriveSharedState::saveSyncState({"reconciling", "2026-12-15T00:00:00.000Z"});
    EXPECT_EQ(DriveSharedState::loadSyncState(), (DriveSharedState::SyncState{"reconciling", "2026-12-15T00:00:00.000Z"}));
    // Saving without a cursor must remove the earlier one. If it were left in place, the state
    // read back would pair the new save with an old cursor.
    DriveSharedState::saveSyncState({"reconciling", std::nullopt});
    EXPECT_EQ(DriveSharedState::loadSyncState(), (DriveSharedState::SyncState{"reconciling", std::nullopt}));
    {
        auto store = DriveSharedState::openMetadataStore();
        // The source kind decides whether there is a state at all; once it is gone, loading
        // answers with none.
        store.setMeta("sync_source_kind", std::nullopt);
    }
    EXPECT_EQ(DriveSharedState::loadSyncState(), std::nullopt);

    auto store = DriveSharedState::openMetadataStore();
    std::int64_t anchor = store.currentAnchor();
    {
        auto transaction = store.transaction();
        store.writeNodeWithJournal(makeNode("a", std::nullopt));
        store.writeNodeWithJournal(makeNode("b", "a"));
        transaction.commit();
    }
    // The set holds the ids journaled after the anchor, with the anchor itself at 2 from the
    // resets above.
    EXPECT_EQ(DriveSharedState::changedNodeIds(store, anchor), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(DriveSharedState::changedNodeIds(store, std::nullopt).empty());
    // Anchor 1 lies before the last reset, so the journal can no longer tell what followed it. The
    // answer is an empty set, the same as for no anchor and for no changes, so callers cannot tell
    // these apart.
    EXPECT_TRUE(DriveSharedState::changedNodeIds(store, anchor - 1).empty());  // expired
}

TEST_F(SharedStoreTest, WrappersAnswerEmptyValuesWhenTheDatabaseCannotOpen) {
    fs::create_directories(DriveSharedState::metadataStoreFile());  // a directory where the file belongs
    // Opening throws, while the functions below catch the failure and give a neutral answer. Code
    // that must know about a broken database has to open the store itself.
    EXPECT_THROW(DriveSharedState::openMetadataStore(), DriveMetadataStore::StoreError);
    EXPECT_EQ(DriveSharedState::currentAnchor(), 0);
    // False is also the answer when the schema is already current, so it does not prove that the
    // check was done.
    EXPECT_FALSE(DriveSharedState::migrateItemSchemaIfNeeded());
    EXPECT_FALSE(DriveSharedState::isFullTreeSynced());
    EXPECT_EQ(DriveSharedState::loadSyncState(), std::nullopt);
    EXPECT_EQ(DriveSharedState::lastSyncDoneAt(), std::nullopt);
    EXPECT_NO_THROW({
        DriveSharedState::resetJournal();
        DriveSharedState::setFullTreeSynced(true);
        DriveSharedState::saveSyncState({"x", std::nullopt});
        DriveSharedState::queueNotification("t", "b");
        DriveSharedState::recordDeliveredNotification("t", "b");
        DriveSharedState::clearSyncTables();
    });
}

TEST_F(SharedStoreTest, ItemSchemaCheckThatCannotWriteStillAnswersTrueAndChangesNothing) {
    {
        auto store = DriveSharedState::openMetadataStore();
        // Refusing journal inserts is enough to make the reset that belongs to the schema check
        // fail.
        store.exec("CREATE TRIGGER refuse BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_TRUE(DriveSharedState::migrateItemSchemaIfNeeded());
    EXPECT_TRUE(DriveSharedState::migrateItemSchemaIfNeeded());  // tried again
    auto store = DriveSharedState::openMetadataStore();
    // The version is not recorded when the reset fails, which is why the second call above tried
    // again. Recording it first would skip the reset for good.
    EXPECT_EQ(store.meta("item_schema_version"), std::nullopt);
    EXPECT_EQ(store.currentAnchor(), 0);
}

// MARK: Notifications and sign-out

TEST_F(SharedStoreTest, DeliveredBannersAreListedOnce) {
    DriveSharedState::queueNotification("同期を再開しました", "body");
    DriveSharedState::queueNotification("同期を再開しました", "body");
    DriveSharedState::queueNotification("other", "x");
    // Title and body both match the two equal rows, so both are marked as posted and neither is
    // left to be shown again.
    DriveSharedState::recordDeliveredNotification("同期を再開しました", "body");
    auto store = DriveSharedState::openMetadataStore();
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM notifications"), 3);  // both marked, nothing inserted
    auto unposted = store.notifications(true);
    ASSERT_EQ(unposted.size(), 1u);
    EXPECT_EQ(unposted[0].title, "other");

    // The body differs from the rows with this title, so no row matches and a new one is added,
    // already posted. It is the newest and therefore comes first in the list.
    DriveSharedState::recordDeliveredNotification("同期を再開しました", "another body");
    auto all = store.notifications(false);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].body, "another body");
    EXPECT_TRUE(all[0].posted);
}

TEST_F(SharedStoreTest, SignOutClearsOnlyThisDevicesActivity) {
    {
        auto store = DriveSharedState::openMetadataStore();
        // One row in each table, so a count of 0 or 1 later tells cleared from kept. Inserts
        // without column names depend on the number and order of columns in the schema.
        store.exec(
            "INSERT INTO upload_progress(item_key, name, kind, status, updated_at) VALUES('k', 'n', 'create', 'failed', 1);"
            "INSERT INTO sync_done VALUES('n', 'upload', 1);"
            "INSERT INTO own_child_changes VALUES('p', 'v', 1, NULL);"
            "INSERT INTO own_folder_moves VALUES('f', 'v', 1);"
            "INSERT INTO recently_used VALUES('n', 1);"
            "INSERT INTO local_times VALUES('n', 'v', NULL, NULL, 1);"
            "INSERT INTO resaved VALUES('n', 1);"
            "INSERT INTO pending_delete VALUES('n', 'n', NULL, X'7B7D', 1);");
        store.upsertNode(makeNode("n", std::nullopt));
        store.insertNotification("t", "b", clock->now(), false);
    }
    DriveSharedState::clearSyncTables();
    auto store = DriveSharedState::openMetadataStore();
    // These hold the record of uploads and of changes made from this device, which ends with the
    // sign-out.
    for (const char* table : {"upload_progress", "sync_done", "own_child_changes", "own_folder_moves"}) {
        EXPECT_EQ(scalar(store, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The rest stays, including pending_delete: its rows are deletions not yet sent, and clearing
    // them would bring those files back.
    for (const char* table : {"recently_used", "local_times", "resaved", "pending_delete", "nodes", "notifications"}) {
        EXPECT_EQ(scalar(store, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    }
}

// MARK: The old file-based store

TEST_F(SharedStoreTest, LegacyNodesAreImportedOnceWithTheJournalReset) {
    DriveSharedState::setActiveAccount({"acme", "taro", 42});
    writeFile(accountDir() / "nodes.json",
              R"([{"nodeId":"base","nodeType":"base","name":"共有フォルダ"},)"
              R"({"nodeId":"f","nodeType":"file","name":"a.txt","parentNodeId":"base","serverTimestamp":"v1"}])");
    writeFile(accountDir() / "journal.json", "[]");
    writeFile(accountDir() / "sync-state.json", R"({"sourceKind":"reconciling","cursor":"c1"})");

    // The import happens inside this opening, before the store is handed out.
    auto store = DriveSharedState::openMetadataStore();
    EXPECT_EQ(store.allNodes().size(), 2u);
    EXPECT_EQ(store.node("f")->serverTimestamp, "v1");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM journal"), 0);  // no journal rows for imported nodes
    EXPECT_EQ(store.currentAnchor(), 1);
    // With the oldest valid anchor at 1, an anchor of 0 from before the import counts as expired.
    // A reader holding it learns that it must start over, since the imported nodes have no journal
    // rows to catch up from.
    EXPECT_EQ(store.minValidAnchor(), 1);
    EXPECT_EQ(store.meta("sync_source_kind"), "reconciling");
    EXPECT_EQ(store.meta("sync_cursor"), "c1");
    for (const char* name : {"nodes.json", "journal.json", "sync-state.json"}) {
        EXPECT_FALSE(fs::exists(accountDir() / name)) << name;
    }
    EXPECT_EQ(journal.entries().back().message, "metadata: nodes.json（2 件）を SQLite へ移行");

    // The old files are gone by now, so nothing is imported and the anchor does not move a second
    // time.
    auto again = DriveSharedState::openMetadataStore();
    EXPECT_EQ(again.currentAnchor(), 1);
}

TEST_F(SharedStoreTest, UndecodableLegacyFilesImportAsEmpty) {
    // The second entry has a number where the id should be a string. The list is decoded as a
    // whole, so the good first entry is lost with it.
    writeFile(accountDir() / "nodes.json", R"([{"nodeId":"ok","nodeType":"file","name":"a"},{"nodeId":5}])");
    writeFile(accountDir() / "sync-state.json", R"({"cursor":"c1"})");  // sourceKind missing
    auto store = DriveSharedState::openMetadataStore();
    EXPECT_TRUE(store.allNodes().empty());
    // An empty import still counts as one: the journal is reset and the files are removed, so the
    // next opening does not try them again.
    EXPECT_EQ(store.currentAnchor(), 1);
    EXPECT_EQ(store.meta("sync_source_kind"), std::nullopt);
    EXPECT_FALSE(fs::exists(accountDir() / "nodes.json"));
    EXPECT_FALSE(fs::exists(accountDir() / "sync-state.json"));
    EXPECT_EQ(journal.entries().back().message, "metadata: nodes.json（0 件）を SQLite へ移行");
}

TEST_F(SharedStoreTest, AFailedImportKeepsTheFilesAndFailsTheOpening) {
    {
        // Creates the database with its tables first, so that the trigger has a nodes table to sit
        // on before the old files are there.
        auto store = openStore();
        store.exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    writeFile(accountDir() / "nodes.json", R"([{"nodeId":"n","nodeType":"file","name":"a"}])");
    writeFile(accountDir() / "sync-state.json", R"({"sourceKind":"reconciling"})");
    try {
        DriveSharedState::openMetadataStore();
        FAIL() << "the opening should fail";
    } catch (const DriveMetadataStore::StoreError& e) {
        EXPECT_EQ(e.text(), "refused");
    }
    // The files remain so that a later opening can try the import again. Removing them before the
    // commit would lose the nodes.
    EXPECT_TRUE(fs::exists(accountDir() / "nodes.json"));
    EXPECT_TRUE(fs::exists(accountDir() / "sync-state.json"));
    // openMetadataStore would start the import again and fail on the trigger, so the check uses
    // the plain opening. Neither the sync state nor the oldest valid anchor was written, so the
    // import leaves no half of itself behind.
    auto store = openStore();
    EXPECT_EQ(store.meta("sync_source_kind"), std::nullopt);
    EXPECT_EQ(store.meta("min_valid_anchor"), std::nullopt);
    // The state lock was released on the failing path.
    Platform::Files::FileLock probe(DriveSharedState::stateDirectory() / ".lock");
    EXPECT_TRUE(probe.tryLock());
}

// MARK: Several processes

TEST_F(SharedStoreTest, TwoProcessesOpeningAtOnceImportOnce) {
    std::string nodes = "[";
    for (int i = 0; i < 500; ++i) {
        if (i) nodes += ",";
        // The pieces join into entries such as {"nodeId":"n0", and so on up to n499, all under the
        // parent p.
        nodes += R"({"nodeId":"n)" + std::to_string(i) + R"(","nodeType":"file","name":"f.txt","parentNodeId":"p"})";
    }
    writeFile(accountDir() / "nodes.json", nodes + "]");
    fs::path go = root / "go";
    // Both processes find nodes.json when they are released. The second to get its turn has to
    // look again and find the work done, or it would import twice or fail on the missing file.
    auto statuses = runTogether({{"store-open", go.string()}, {"store-open", go.string()}}, go);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));

    EXPECT_FALSE(fs::exists(accountDir() / "nodes.json"));
    auto store = openStore();
    EXPECT_EQ(store.allNodes().size(), 500u);
    EXPECT_EQ(store.currentAnchor(), 1);  // one journal reset: one import
    // The log files are shared by the processes, so a second import would show up here even if it
    // left the same nodes behind.
    EXPECT_EQ(importLogLines("metadata: nodes.json（500 件）を SQLite へ移行"), 1u);
}

TEST_F(SharedStoreTest, ProcessesUpgradingAnOldFileAtOnceAllOpenIt) {
    {
        // An older layout of the table, without the server_timestamp column. Opening has to add
        // it, and SQLite refuses to add a column that exists, so a process that comes second must
        // cope with finding it there.
        SQLite::Connection old((accountDir() / "metadata.sqlite").string());
        old.exec("CREATE TABLE own_child_changes (parent_node_id TEXT PRIMARY KEY, "
                 "cached_server_timestamp TEXT NOT NULL, at REAL NOT NULL)");
    }
    fs::path go = root / "go";
    std::vector<std::vector<std::string>> arguments(4, {"store-open", go.string()});
    EXPECT_EQ(runTogether(arguments, go), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(openStore().tableColumns("own_child_changes").contains("server_timestamp"));
}

TEST_F(SharedStoreTest, ConcurrentWritersLoseNoRowAndSeeNoBusyError) {
    const int processes = 4;
    const int perProcess = 45;  // 180 notifications: below the 200 kept
    fs::path go = root / "go";
    std::vector<std::vector<std::string>> arguments;
    for (int p = 0; p < processes; ++p) {
        // Every writer gets the same count and its own prefix, w0 to w3, which keeps the node ids
        // of the processes apart.
        arguments.push_back({"store-write", go.string(), std::to_string(perProcess), "w" + std::to_string(p)});
    }
    auto statuses = runTogether(arguments, go);
    // A writer that ran into a locked database would end with another status, so the zeros cover
    // the waiting as well.
    EXPECT_EQ(statuses, std::vector<int>(processes, 0));

    auto store = openStore();
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM nodes"), processes * perProcess);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM journal"), processes * perProcess);
    EXPECT_EQ(scalar(store, "SELECT COUNT(DISTINCT node_id) FROM journal"), processes * perProcess);
    // 4 times 45 writes give 180 nodes, 180 journal rows with distinct ids and an anchor of
    // exactly 180: one step for each write, with no number lost or used twice.
    EXPECT_EQ(store.currentAnchor(), processes * perProcess);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM notifications"), processes * perProcess);
    EXPECT_EQ(store.children(std::string("shared-parent")).size(), static_cast<std::size_t>(processes * perProcess));
}

}  // namespace
