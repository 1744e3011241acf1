// Writing a large tree through the store against raw SQLite inserts of the same rows, listing one
// large folder through the nodes_parent index, and opening a connection to an existing file.
#include "Shared/DriveMetadataStore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The nodes depend only on index and parent, so runs are repeatable, but two calls give the same
// ids for the same indexes.
std::vector<DriveNode> makeNodes(int count, const std::string& parent) {
    std::vector<DriveNode> nodes;
    nodes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        DriveNode node;
        // Starting from a 12-digit number keeps the ids equally long without padding: index 42
        // ends in 100000000042.
        node.nodeId = "0190a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i);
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
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// A fresh database file in a private temporary directory per run.
class ScratchDatabase {
public:
    ScratchDatabase() {
        // mkdtemp replaces the X's in the string's own buffer, so afterwards tmpl holds the name
        // of the directory it made.
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
    }
    ~ScratchDatabase() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path file() const { return dir_ / "metadata.sqlite"; }

private:
    fs::path dir_;
};

// Shared by the store and the raw inserts, so that their items per second refer to the same number
// of rows.
constexpr int treeSize = 100'000;

void BM_StoreWritesNodesWithJournal(benchmark::State& state) {
    auto nodes = makeNodes(treeSize, "parent");
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before the store, so it is destroyed after it: the connection is closed before
        // its directory is removed.
        ScratchDatabase scratch;
        DriveMetadataStore store(scratch.file());
        state.ResumeTiming();
        // One transaction spans all 100,000 nodes, so the commit is paid once per iteration and
        // not per node.
        auto transaction = store.transaction();
        for (const auto& node : nodes) store.writeNodeWithJournal(node);
        // Runs before the commit and so belongs to the same transaction; the raw inserts have no
        // counterpart to it.
        store.trimJournal();
        transaction.commit();
    }
    state.SetItemsProcessed(state.iterations() * treeSize);
}

// The same rows (node columns, the same JSON bytes, journal rows) with the same pragmas, through
// statements prepared once and reused.
void rawInsert(benchmark::State& state, bool encodeInLoop) {
    auto nodes = makeNodes(treeSize, "parent");
    // Filled only for the pre-encoded variant, in the order of nodes, so that encoded[i] is the
    // JSON of nodes[i].
    std::vector<std::string> encoded;
    if (!encodeInLoop) {
        for (const auto& node : nodes) encoded.push_back(node.encode());
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The store is opened and closed once in the inner block to create the tables, which the
        // raw statements below expect to find.
        ScratchDatabase scratch;
        { DriveMetadataStore schema(scratch.file()); }
        sqlite3* db = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error and not a new, empty database.
        sqlite3_open_v2(scratch.file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5000);
        // WAL mode is recorded in the file, but synchronous belongs to the connection and has to
        // be set on this one.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        // IMMEDIATE takes the write lock at the start and not at the first insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* insertNode = nullptr;
        sqlite3_stmt* insertJournal = nullptr;
        // The ids are distinct and the file is new, so the update branch is not taken here.
        sqlite3_prepare_v2(db,
                           "INSERT INTO nodes(node_id, parent_node_id, name, node_type, server_timestamp, json) "
                           "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(node_id) DO UPDATE SET "
                           "parent_node_id = excluded.parent_node_id, name = excluded.name, "
                           "node_type = excluded.node_type, server_timestamp = excluded.server_timestamp, "
                           "json = excluded.json",
                           -1, &insertNode, nullptr);
        // NULL and 0 record a node that had no earlier parent and is not deleted.
        sqlite3_prepare_v2(db,
                           "INSERT INTO journal(node_id, parent_node_id, previous_parent_node_id, is_deletion) "
                           "VALUES(?, ?, NULL, 0)",
                           -1, &insertJournal, nullptr);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto& node = nodes[i];
            std::string json = encodeInLoop ? node.encode() : std::string();
            // A reference picks the source without copying; json is declared outside the
            // expression so that it outlives the binding below.
            const std::string& bytes = encodeInLoop ? json : encoded[i];
            // Parameters count from 1 and lengths are in bytes. SQLITE_TRANSIENT makes SQLite copy
            // the value during the call.
            sqlite3_bind_text64(insertNode, 1, node.nodeId.data(), node.nodeId.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            // Dereferenced without a check, as is serverTimestamp below: makeNodes sets both on
            // each node.
            sqlite3_bind_text64(insertNode, 2, node.parentNodeId->data(), node.parentNodeId->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_text64(insertNode, 3, node.name.data(), node.name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_text64(insertNode, 4, "file", 4, SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_text64(insertNode, 5, node.serverTimestamp->data(), node.serverTimestamp->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_blob64(insertNode, 6, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
            sqlite3_step(insertNode);
            // A statement that has been stepped must be reset before it can take the next row's
            // values.
            sqlite3_reset(insertNode);
            sqlite3_bind_text64(insertJournal, 1, node.nodeId.data(), node.nodeId.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_text64(insertJournal, 2, node.parentNodeId->data(), node.parentNodeId->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_step(insertJournal);
            sqlite3_reset(insertJournal);
        }
        // Finalized before the connection is closed, since sqlite3_close_v2 keeps a connection
        // alive while statements remain.
        sqlite3_finalize(insertNode);
        sqlite3_finalize(insertJournal);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        // Closing the last connection to a WAL database normally copies the log into the main
        // file; the pause keeps that out of the figure.
        state.PauseTiming();
        sqlite3_close_v2(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * treeSize);
}

void BM_RawInsertPreEncoded(benchmark::State& state) { rawInsert(state, false); }
void BM_RawInsertEncodingInLoop(benchmark::State& state) { rawInsert(state, true); }

void BM_StoreListsOneFolderOf10000(benchmark::State& state) {
    ScratchDatabase scratch;
    DriveMetadataStore store(scratch.file());
    {
        // The inner block ends the transaction before the listing is timed.
        auto transaction = store.transaction();
        for (const auto& node : makeNodes(10'000, "big-folder")) store.writeNodeWithJournal(node);
        // Other folders around it, so the index has to pick the right rows.
        for (int f = 0; f < 10; ++f) {
            std::string parent = "other-";
            parent += std::to_string(f);
            // Taken by value, since the id is changed below.
            for (auto node : makeNodes(5'000, parent)) {
                // makeNodes repeats its ids for each parent, so the folder number is added: index
                // 7 in folder 3 ends in 100000000007-3. Without it these rows would share ids with
                // big-folder and with each other. The store ends up with 10,000 + 10 × 5,000 =
                // 60,000 nodes.
                node.nodeId += '-';
                node.nodeId += std::to_string(f);
                store.writeNodeWithJournal(node);
            }
        }
        transaction.commit();
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto children = store.children(std::string("big-folder"));
        listed = children.size();
        benchmark::DoNotOptimize(children);
    }
    // Checked once after the loop, so a wrong listing fails the benchmark without adding to the
    // measured time.
    if (listed != 10'000) state.SkipWithError("wrong number of children");
    state.SetItemsProcessed(state.iterations() * 10'000);
}

// One more connection to an existing database, as each operation of a poll cycle opens (with one
// connection kept open beside it, as every process keeps one).
void BM_StoreOpensAnExistingFile(benchmark::State& state) {
    ScratchDatabase scratch;
    // Creates the file before the loop and stays open, so closing the store in each pass is not
    // the last close, which would checkpoint and remove the WAL.
    DriveMetadataStore retained(scratch.file());
    for (auto _ : state) {
        DriveMetadataStore store(scratch.file());
        // SQLite puts off reading the file until it is needed, so a value is read to make the
        // connection really use it.
        benchmark::DoNotOptimize(store.meta("schema_version"));
    }
}

}  // namespace

BENCHMARK(BM_StoreOpensAnExistingFile)->Unit(benchmark::kMicrosecond);
// A fixed count, here and for the raw inserts, so that each runs the same five passes of 100,000
// nodes and not a number chosen from its speed.
BENCHMARK(BM_StoreWritesNodesWithJournal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawInsertPreEncoded)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawInsertEncodingInLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StoreListsOneFolderOf10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
