// The sync status page with 10,000 pending rows: one refresh changes the progress of 100 rows and
// removes 10, timed from the controller's publish to the page updated (offscreen, events processed),
// beside a bare QListView over a QStandardItemModel given the same changes. Goal: no slower than
// twice the bare view and under 16 ms a refresh.
#include "Platform/Bundle.h"
#include "Platform/Desktop/QtMainExecutor.h"
#include "Platform/Keychain.h"
#include "Platform/UnifiedLog.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/SyncItemModel.h"
#include "VelmoraDrive/Views/SyncStatusPage.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QApplication>
#include <QListView>
#include <QStandardItemModel>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>

namespace fs = std::filesystem;
using SyncItem = DriveController::SyncItem;

namespace {

// Both benchmarks start each round from the list of baseRows, put back while the clock is stopped,
// and time only the step to the changed list. The page gets a whole new list through the
// controller's syncItems, and processed events carry it to the page's model. The bare view's model
// is edited item by item with the same index formulas, so a given round touches the same rows in
// both. World has to come before the controller, since it points the process at a throwaway home
// and account, and main makes the QApplication before either benchmark builds a widget.
constexpr int rowCount = 10000;
constexpr int progressChanges = 100;
constexpr int removals = 10;

// 10,000 rows in display order: uploading, failed, waiting.
std::vector<SyncItem> baseRows() {
    std::vector<SyncItem> rows;
    rows.reserve(rowCount);
    for (int i = 0; i < rowCount; ++i) {
        std::string id = "item-" + std::to_string(100000 + i);
        SyncItem item{id, "ファイル " + std::to_string(i) + ".docx", std::string("プロジェクト"), false, std::string("create"),
                      SyncItem::Waiting{}};
        // Rows 0 to 2999 upload, 3000 to 3999 have failed and 4000 to 9999 wait. The index
        // formulas of both benchmarks rely on these bounds. Row 2999 starts at 2,999,000 of
        // 10,000,000 bytes.
        if (i < 3000) item.state = SyncItem::Uploading{i * 1000LL, 10'000'000};
        else if (i < 4000) item.state = SyncItem::Failed{"容量不足"};
        rows.push_back(std::move(item));
    }
    return rows;
}

// The refresh of round `round`: 100 uploads move on, 10 rows go.
std::vector<SyncItem> refreshed(const std::vector<SyncItem>& base, int round) {
    std::vector<SyncItem> rows = base;
    for (int k = 0; k < progressChanges; ++k) {
        // The steps of 29 reach at most 99 * 29 = 2871, below 3000, so the 100 rows are distinct.
        // They stay among the uploads, without which std::get would throw. In round 1, k = 0 picks
        // row 7, whose sent goes from 7,000 to 15,192.
        auto& item = rows[static_cast<std::size_t>((round * 7 + k * 29) % 3000)];
        std::get<SyncItem::Uploading>(item.state).sent += 4096 * (round + 1);
    }
    // The index is at most 8999, within the list even after nine removals, and at least 4000, so
    // only waiting rows go. Each erase shifts the rows behind it: in round 0, k = 1 erases index
    // 4500, which was row 4501 of the base.
    for (int k = 0; k < removals; ++k) rows.erase(rows.begin() + 4000 + (round * 13 + k * 500) % 5000);
    return rows;
}

void processEvents() {
    // Handling one event can post others, so a few passes let follow-up work such as layout and
    // painting run too.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

struct World {
    fs::path root;
    World() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-views-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        // mkdtemp has replaced the X's in place, so the path is taken only now.
        root = tmpl;
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        DriveSharedState::resetAppGroupIdentifierForTesting();
        Platform::UnifiedLog::setSink([](const Platform::UnifiedLog::Entry&) {});
        // Set before the session is saved, so that keychain entries stay in this process's memory.
        Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
        DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "bench", 1});
        DriveSharedState::saveSession(
            DriveSharedState::Session{"acme", "bench", "a", "r", 1, Platform::clock().now(), std::nullopt});
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_SyncStatusPageRefresh(benchmark::State& state) {
    // Declared first and so destroyed last: the folder goes only after the page, the controller
    // and the loop.
    World world;
    Platform::Async::QtMainExecutor loop(Platform::sharedClock());
    auto controller = DriveController::make(DriveController::Parts::ofProcess(loop));
    Views::ViewEnvironment environment(controller);
    // The benchmark publishes the list itself: the page's 3-second loop would rebuild it from the
    // (empty) pending items and the upload rows.
    environment.actions.refreshSyncItems = nullptr;
    auto page = std::make_unique<Views::SyncStatusPage>(environment);
    page->resize(860, 560);
    page->show();
    const std::vector<SyncItem> base = baseRows();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        controller->syncItems = base;
        // Lets the page settle on the full 10,000 rows, so the return to the base list is not
        // timed with the refresh.
        processEvents();
        std::vector<SyncItem> next = refreshed(base, round++);
        state.ResumeTiming();

        controller->syncItems = std::move(next);
        processEvents();
        // The page held 10,000 rows before the publish, so 9,990 shows that the removals reached
        // its model. SkipWithError does not leave the loop by itself, hence the break.
        if (page->model()->rowCount() != rowCount - removals) {
            state.SkipWithError("the page did not update");
            break;
        }
    }
}
BENCHMARK(BM_SyncStatusPageRefresh)->Unit(benchmark::kMillisecond);

void BM_BareListViewRefresh(benchmark::State& state) {
    const std::vector<SyncItem> base = baseRows();
    QStandardItemModel model;
    QListView view;
    view.setModel(&model);
    view.resize(860, 560);
    view.show();
    constexpr int progressRole = Qt::UserRole + 1;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        model.clear();
        for (const auto& item : base) {
            auto* row = new QStandardItem(QString::fromStdString(item.name));
            row->setData(QString::fromStdString(item.id), Qt::UserRole);
            if (const auto* up = std::get_if<SyncItem::Uploading>(&item.state)) row->setData(static_cast<double>(up->sent), progressRole);
            // The model takes ownership of the item, and the next clear() deletes it.
            model.appendRow(row);
        }
        processEvents();
        const int r = round++;
        state.ResumeTiming();

        for (int k = 0; k < progressChanges; ++k) {
            int at = (r * 7 + k * 29) % 3000;
            // Each setData and each removeRow below notifies the view at once, so it hears of the
            // changes one by one instead of getting a new list.
            model.item(at)->setData(model.item(at)->data(progressRole).toDouble() + 4096.0 * (r + 1), progressRole);
        }
        for (int k = 0; k < removals; ++k) model.removeRow(4000 + (r * 13 + k * 500) % 5000);
        processEvents();
    }
}
BENCHMARK(BM_BareListViewRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when QApplication is constructed, so this must come first. A
    // value already set is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
