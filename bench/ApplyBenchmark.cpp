// The full tree replace of a 100,000-node drive through DriveSharedState::replaceTree (its own
// connection and transaction, placement, the removal and write passes, journal rows), into an empty
// database, into one that already holds the same tree, and into one whose every node changed. Built
// into the store benchmark's program, so the raw-insert baseline runs in the same run.
#include "Platform/Bundle.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateStore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int folderCount = 1'000;
constexpr int filesPerFolder = 99;  // with the folders and the base: 100,001 nodes

// A drive as the service lists it: one base, its folders, their files.
std::vector<DriveNode> makeTree(const std::string& stamp) {
    // Apart from the stamp, the tree is the same on every call. Two trees made with different
    // stamps therefore have equal ids, names and parents, and differ in the serverTimestamp of
    // every node.
    std::vector<DriveNode> tree;
    tree.reserve(folderCount * (filesPerFolder + 1) + 1);
    DriveNode base;
    base.nodeId = "base-shared";
    base.nodeType = NodeType::base;
    base.name = "共有フォルダ";
    base.parentDirectory = "/";
    base.serverTimestamp = stamp;
    tree.push_back(base);
    for (int f = 0; f < folderCount; ++f) {
        DriveNode folder;
        // Adding the index to 100000000 keeps the number nine digits wide, so folder 7 ends in
        // f100000007 and folder ids sort in index order. A file's id is its folder's id with the
        // file's index appended, which keeps it unique across folders.
        folder.nodeId = "0190a1b2-c3d4-7e5f-8a9b-f" + std::to_string(100000000 + f);
        folder.nodeType = NodeType::folder;
        folder.name = "部署-" + std::to_string(f);
        folder.parentDirectory = "/共有フォルダ";
        folder.parentNodeId = "area-base-shared";  // placement moves it under the base
        folder.serverTimestamp = stamp;
        tree.push_back(folder);
        for (int i = 0; i < filesPerFolder; ++i) {
            DriveNode node;
            node.nodeId = folder.nodeId + "-" + std::to_string(i);
            node.nodeType = NodeType::file;
            node.name = "見積書-" + std::to_string(i) + ".xlsx";
            node.parentNodeId = folder.nodeId;
            node.parentDirectory = "/共有フォルダ/" + folder.name;
            node.creationTime = "2026-12-15T00:41:07.1230000";
            node.lastWriteTime = "2026-12-15T00:41:07.1230000";
            node.size = 123456 + i;
            node.serverTimestamp = stamp;
            node.driveTimestamp = 639014364671230000;
            node.viewPermission = true;
            node.editPermission = true;
            node.hash = "8d1f6c2a";
            tree.push_back(std::move(node));
        }
    }
    return tree;
}

// A private data directory per benchmark, so DriveSharedState finds its database there.
class ScratchState {
public:
    ScratchState() {
        // mkdtemp replaces the six X characters in the string's own buffer, so the path has to be
        // a mutable copy, and afterwards tmpl holds the real directory name.
        std::string tmpl = (fs::temp_directory_path() / "velmora-apply-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
        // The environment and the bundle are set first; only then are the remembered group
        // identifier and the retained connection dropped. In the other order, something could be
        // resolved again from the old settings and the next call would reach the previous
        // database.
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1",
                                                         "QX7R2MWD4K.group.velmora.bench"));
        DriveSharedState::resetAppGroupIdentifierForTesting();
        DriveSharedState::dropRetainedConnectionForTesting();
    }
    ~ScratchState() {
        // The connection goes before its files are deleted. The error_code form of remove_all
        // reports failure without throwing, which matters in a destructor.
        DriveSharedState::dropRetainedConnectionForTesting();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};

// The two stamps are one day apart; only their being unequal matters to the benchmarks.
const std::string stampA = "2026-12-15T00:41:07.1230000";
const std::string stampB = "2026-12-16T00:41:07.1230000";

void BM_ReplaceTreeIntoEmptyDatabase(benchmark::State& state) {
    auto tree = makeTree(stampA);
    for (auto _ : state) {
        state.PauseTiming();
        // An optional lets the state be destroyed at a chosen point, inside the paused stretch.
        // Each iteration thus starts with a new, empty directory, while making and deleting it
        // stays out of the measured time.
        std::optional<ScratchState> scratch;
        scratch.emplace();
        state.ResumeTiming();
        if (!DriveSharedState::replaceTree(tree, std::nullopt)) state.SkipWithError("replace failed");
        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.size()));
}

void BM_ReplaceTreeIntoFullDatabaseUnchanged(benchmark::State& state) {
    auto tree = makeTree(stampA);
    ScratchState scratch;
    // Fills the database before the timed loop, so each measured call meets the tree it is about
    // to store.
    DriveSharedState::replaceTree(tree, std::nullopt);
    std::int64_t anchor = DriveSharedState::currentAnchor();
    for (auto _ : state) {
        // The same anchor can be passed each time because replacing a tree with itself adds no
        // journal rows; the check after the loop confirms that it has not moved.
        if (!DriveSharedState::replaceTree(tree, anchor)) state.SkipWithError("replace failed");
    }
    if (DriveSharedState::currentAnchor() != anchor) state.SkipWithError("an unchanged tree wrote journal rows");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.size()));
}

void BM_ReplaceTreeIntoFullDatabaseAllChanged(benchmark::State& state) {
    // Both trees are built before timing and the first is stored, so the loop begins with index 1.
    // Toggling gives 1, 0, 1, 0, 1 over five iterations, and each call replaces a tree whose every
    // timestamp differs from the new one.
    std::vector<DriveNode> trees[2] = {makeTree(stampA), makeTree(stampB)};
    ScratchState scratch;
    DriveSharedState::replaceTree(trees[0], std::nullopt);
    int next = 1;
    for (auto _ : state) {
        if (!DriveSharedState::replaceTree(trees[next], std::nullopt)) state.SkipWithError("replace failed");
        next ^= 1;
    }
    // Both trees have the same number of nodes, so the first one's size serves for either.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trees[0].size()));
}

}  // namespace

// The iteration count is fixed, so the library does not repeat these long runs while searching for
// a stable count.
BENCHMARK(BM_ReplaceTreeIntoEmptyDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReplaceTreeIntoFullDatabaseUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReplaceTreeIntoFullDatabaseAllChanged)->Unit(benchmark::kMillisecond)->Iterations(5);
