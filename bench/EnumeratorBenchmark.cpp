// Listing a folder of 100,000 children through the extension's enumerator in pages of 2,000, against
// one raw SQLite query of the same rows decoded with nlohmann-json alone; and the change enumeration
// of 10,000 journal rows.
#include "FileProvider/DriveEnumerator.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Keychain.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateStore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

namespace {

// Both counts are used to fill the database and again to check what each benchmark saw, so
// changing one keeps the seed and the check in step.
constexpr int folderSize = 100'000;
constexpr int journalRows = 10'000;

DriveNode makeNode(int i, const std::string& parent) {
    DriveNode node;
    // Multiplying by 7919 modulo the prime 1000003 scatters the ids while keeping them distinct
    // for every index below the modulus: 1 gives 100000007919 and 127 gives 100000005710. Rows are
    // thus not inserted in id order. The product is an int and fits up to index 271,181, which
    // bounds how far folderSize can grow.
    node.nodeId = "0190a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + (i * 7919) % 1000003);
    node.nodeType = NodeType::file;
    node.name = "見積書-" + std::to_string(i) + ".xlsx";
    node.parentNodeId = parent;
    node.parentDirectory = "/共有フォルダ/営業部";
    node.creationTime = "2026-12-15T00:41:07.1230000";
    node.lastWriteTime = "2026-12-15T00:41:07.1230000";
    node.size = 123456 + i;
    node.serverTimestamp = "2026-12-15T00:41:07.1230000";
    node.driveTimestamp = 639014364671230000;
    node.viewPermission = true;
    node.editPermission = true;
    node.hash = "8d1f6c2a";
    return node;
}

// A private home with a signed-in account (in-memory keychain) whose database holds one folder of
// 100,000 children among other folders, after the full tree sync; the service is never contacted.
class World {
public:
    // The order matters: the directories and the bundle come first because the paths derive from
    // them, the in-memory keychain comes before the session is saved, and the shared configuration
    // is reset once its file is written, so that the next read finds it.
    World() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive.fp", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
        fs::create_directories(DriveServiceConfiguration::fileURL().parent_path());
        Platform::Files::writeAtomically(
            DriveServiceConfiguration::fileURL(),
            nlohmann::json({{"apiBaseURL", "http://127.0.0.1:9/api/v1/"}, {"apiKey", "bench-key-0123456789abcdef0123456"}}).dump());
        DriveServiceConfiguration::resetSharedForTesting();
        DriveSharedState::Account account{"acme", "bench", 1};
        DriveSharedState::setActiveAccount(account);
        DriveSharedState::saveSession(DriveSharedState::Session{"acme", "bench", "access", "refresh", 1, std::nullopt, 10});

        auto store = DriveSharedState::openMetadataStore();
        // One transaction covers all 120,001 nodes and the journal; without it every write would
        // commit on its own and seeding would take far longer.
        auto transaction = store.transaction();
        DriveNode folder;
        folder.nodeId = "big-folder";
        folder.nodeType = NodeType::folder;
        folder.name = "営業部";
        folder.parentNodeId = "base";
        store.upsertNode(folder);
        for (int i = 0; i < folderSize; ++i) store.upsertNode(makeNode(i, "big-folder"));
        // Other folders around it, so the index has to pick the right rows.
        for (int f = 0; f < 10; ++f) {
            for (int i = 0; i < 2000; ++i) {
                auto node = makeNode(i, "other-" + std::to_string(f));
                // makeNode derives the id from the index alone, so these nodes would otherwise
                // share ids with the big folder's first 2,000 children and with each other. The
                // suffix gives every surrounding folder rows of its own.
                node.nodeId += "-" + std::to_string(f);
                store.upsertNode(node);
            }
        }
        // 10,000 changes after anchor 0 (more than the journal keeps between trims, to measure a long walk).
        for (int i = 0; i < journalRows; ++i) {
            // Rebuilds the node to get the id of a child already stored, so the journal names
            // 10,000 different existing nodes and each row can be reported as a change of its own.
            auto node = makeNode(i, "big-folder");
            store.appendJournal(node.nodeId, node.parentNodeId, std::nullopt, false);
        }
        store.setMeta("full_tree_synced", "1");
        transaction.commit();
        // A database at rest: its pages in the file, not in the write-ahead log.
        store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        databaseFile_ = DriveSharedState::metadataStoreFile();
    }
    ~World() {
        // The retained connection is closed before the directory holding its database is removed.
        DriveSharedState::dropRetainedConnectionForTesting();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& databaseFile() const { return databaseFile_; }

private:
    fs::path root_;
    fs::path databaseFile_;
};

// Seeding happens once, on the first call. The benchmarks call this before their loops, so it
// never falls into the measured time.
World& world() {
    static World w;
    return w;
}

// Collects one page and then wakes the waiting benchmark through the promise. A promise can be
// fulfilled only once, so each page needs a new observer.
class PageObserver final : public FP::EnumerationObserver {
public:
    void didEnumerateItems(std::vector<FP::ItemPointer> items) override { count += items.size(); }
    void finishEnumeratingUpToPage(std::optional<FP::Page> page) override { done.set_value(std::move(page)); }
    void finishEnumeratingWithError(std::exception_ptr e) override {
        // The text is stored before the promise is fulfilled, so the thread that returns from the
        // future's get sees it. The empty page given next also ends the caller's loop.
        error = FP::describe(e);
        done.set_value(std::nullopt);
    }
    // With 2,000 items to a page, the 100,000 children take 50 pages.
    std::optional<std::int64_t> suggestedPageSize() const override { return 2000; }
    std::string error;

    std::size_t count = 0;
    std::promise<std::optional<FP::Page>> done;
};

// Adds updates and deletions into one count. It has no promise to wait on, so the benchmark reads
// the result as soon as enumerateChanges returns.
class ChangeCounter final : public FP::ChangeObserver {
public:
    void didUpdateItems(std::vector<FP::ItemPointer> items) override { count += items.size(); }
    void didDeleteItemsWithIdentifiers(std::vector<FP::ItemIdentifier> ids) override { count += ids.size(); }
    void finishEnumeratingChanges(FP::SyncAnchor, bool) override {}
    void finishEnumeratingWithError(std::exception_ptr) override { failed = true; }
    std::size_t count = 0;
    bool failed = false;
};

void BM_EnumeratorListsAFolderOf100000InPagesOf2000(benchmark::State& state) {
    world();
    DriveEnumerator enumerator(FP::ItemIdentifier("big-folder"));
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = 0;
        std::optional<FP::Page> page = FP::Page::initialSortedByName();
        // Each finished page names the next one, and an empty optional ends the walk. An error
        // ends it in the same way, which is why the observer's text is examined after every page.
        while (page) {
            auto observer = std::make_shared<PageObserver>();
            // The future is taken before the enumeration starts, then waited on, so pages are
            // requested strictly one after another even though they are produced on other threads.
            auto next = observer->done.get_future();
            enumerator.enumerateItems(observer, *page);
            page = next.get();
            listed += observer->count;
            if (!observer->error.empty()) {
                state.SkipWithError(observer->error.c_str());
                return;
            }
        }
    }
    // Lets the listing's background tasks finish after the timed loop, before the benchmark
    // returns.
    DriveEnumerator::waitForListingTasks();
    // The count restarts with each iteration, so this checks the last full listing.
    if (listed != folderSize) state.SkipWithError("wrong number of items");
    state.SetItemsProcessed(state.iterations() * folderSize);
}

void BM_RawQueryAndJSONDecodeOfTheSameRows(benchmark::State& state) {
    sqlite3* db = nullptr;
    // Evaluating world() here seeds the database before the file is opened. Without the create
    // flag, SQLite opens only a file that already exists.
    sqlite3_open_v2(world().databaseFile().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = 0;
        sqlite3_stmt* s = nullptr;
        // The statement is prepared and finalized within the timed loop, so its compilation is
        // part of each measured listing.
        sqlite3_prepare_v2(db, "SELECT json FROM nodes WHERE parent_node_id = ? ORDER BY node_id", -1, &s, nullptr);
        // SQLITE_STATIC tells SQLite not to copy the text, which suits a literal that lives as
        // long as the program.
        sqlite3_bind_text(s, 1, "big-folder", -1, SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) {
            // The pointer is valid only until the next step or finalize, so the row is parsed at
            // once. Asking for the blob before its length keeps the two in agreement.
            auto bytes = static_cast<const char*>(sqlite3_column_blob(s, 0));
            auto json = nlohmann::json::parse(bytes, bytes + sqlite3_column_bytes(s, 0));
            benchmark::DoNotOptimize(json);
            ++listed;
        }
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    if (listed != folderSize) state.SkipWithError("wrong number of rows");
    state.SetItemsProcessed(state.iterations() * folderSize);
}

void BM_EnumeratorChangesOf10000JournalRows(benchmark::State& state) {
    world();
    DriveEnumerator enumerator(FP::ItemIdentifier::workingSet());
    std::size_t reported = 0;
    for (auto _ : state) {
        auto observer = std::make_shared<ChangeCounter>();
        // Every iteration starts again from anchor 0, so each one walks the whole journal instead
        // of resuming where the last one stopped.
        enumerator.enumerateChanges(observer, FP::SyncAnchor{"0"});
        // A failure counts as zero, which the check after the loop turns into an error even if
        // some items had been reported first.
        reported = observer->failed ? 0 : observer->count;
    }
    if (reported != journalRows) state.SkipWithError("wrong number of changes");
    state.SetItemsProcessed(state.iterations() * journalRows);
}

}  // namespace

// Wall time, with the CPU time of every thread of the process (listing pages run on threads of their own).
BENCHMARK(BM_EnumeratorListsAFolderOf100000InPagesOf2000)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
// Uses the same clocks and iteration count as the enumerator's listing, so the two results can be
// compared directly.
BENCHMARK(BM_RawQueryAndJSONDecodeOfTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EnumeratorChangesOf10000JournalRows)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
