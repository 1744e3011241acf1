#include "Shared/DriveCrashReporter.h"
#include "VelmoraDrive/DiagnosticsSubscriber.h"
#include "VelmoraDrive/LogMenuActions.h"
#include "tests/SettingsAndLogs/LogsFixture.h"

#include <sys/stat.h>

namespace LogsTest {
namespace {

class LogMenuActionsTest : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        // The test keeps its own pointers to the presenter and the window, so it can inspect them
        // after an action.
        actions = std::make_unique<LogMenuActions>(LogMenuActions::Parts{loop.get(), clock, alerts, workspace, nullptr, window});
    }
    // Exports to `destination` as if the user chose it in the save panel.
    void exportTo(std::optional<fs::path> destination) {
        // Queued before the export runs, since the panel takes its answer from here; nullopt
        // stands for a cancelled panel.
        alerts->scriptedSaveAnswers.push_back(destination);
        // Answers the failure alert, should the export show one.
        alerts->scriptedAnswers.push_back(0);
        run(actions->exportLogs());
    }

    std::shared_ptr<Platform::ScriptedAlertPresenter> alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
    std::shared_ptr<Platform::ScriptedMainWindow> window = std::make_shared<Platform::ScriptedMainWindow>();
    std::unique_ptr<LogMenuActions> actions;
};

TEST_F(LogMenuActionsTest, TheExportIsAPrivateZipOfEveryLogThatTheFileManagerShows) {
    DriveSharedState::setCurrentAccount(driveAccount);
    writeLog("2026-12-14", 0, lines("a", 50));
    writeLog("2026-12-15", 0, lines("b", 50));
    fs::path destination = root / "export" / "logs.zip";
    fs::create_directories(destination.parent_path());

    exportTo(destination);

    ASSERT_EQ(alerts->panels.size(), 1u);
    EXPECT_EQ(alerts->panels[0].title, "ログを書き出す");
    EXPECT_EQ(alerts->panels[0].proposedName, DriveLog::shareArchiveName(clock->now()));
    EXPECT_EQ(alerts->panels[0].allowedExtensions, std::vector<std::string>{"zip"});
    EXPECT_EQ(window->frontRequests, 1);
    // The archive is the only entry, so no temporary file remains next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(Zip::unzipTest(destination).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    // Logs can hold private details, so the archive is readable by its owner alone, wherever the
    // user puts it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto report = json::parse(Zip::readArchive(readFile(destination)).at(0).data);
    // Both days are listed, oldest first.
    EXPECT_EQ(report["LogFiles"], json({"2026-12-14_000.log", "2026-12-15_000.log"}));
    EXPECT_EQ(report["Domain"], "acme");
    EXPECT_EQ(workspace->reveals, (std::vector<std::vector<fs::path>>{{destination}}));
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_TRUE(loggedStartingWith("ログを書き出しました: "));
}

TEST_F(LogMenuActionsTest, WithoutLogsOrAccountTheExportHoldsTheReportAlone) {
    fs::path destination = root / "only-report.zip";
    exportTo(destination);
    auto entries = Zip::readArchive(readFile(destination));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "report.json");
    auto report = json::parse(entries[0].data);
    // Without an account the keys are absent, not null or empty, while LogFiles stays present as
    // an empty array.
    EXPECT_FALSE(report.contains("Domain"));
    EXPECT_FALSE(report.contains("LoginId"));
    EXPECT_EQ(report["LogFiles"], json::array());
}

TEST_F(LogMenuActionsTest, ACancelledPanelWritesNothing) {
    exportTo(std::nullopt);
    EXPECT_TRUE(workspace->reveals.empty());
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(LogMenuActionsTest, AFolderThatIsARegularFileGivesTheAlertAndLeavesNoFile) {
    writeFile(root / "not-a-folder", "x");
    // Baseline for the last check: the same count afterwards shows the failed export left nothing
    // in this folder.
    auto before = std::distance(fs::directory_iterator(root), fs::directory_iterator());
    // The parent of the chosen path is a regular file, so nothing can be created in it.
    exportTo(root / "not-a-folder" / "logs.zip");

    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, "ログを書き出せませんでした。");
    EXPECT_FALSE(alerts->alerts[0].informativeText.empty());
    // The log line carries the same reason the user saw.
    EXPECT_TRUE(logged("ログの書き出しに失敗: " + alerts->alerts[0].informativeText));
    EXPECT_TRUE(workspace->reveals.empty());
    EXPECT_EQ(readFile(root / "not-a-folder"), "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), before);
}

TEST_F(LogMenuActionsTest, AWriteThatCannotTakeItsPlaceLeavesNoTemporaryFile) {
    fs::path folder = root / "target";
    // A file cannot be renamed over a folder, so the failure comes at the final step, when the new
    // contents may already sit in a temporary file that has to be removed.
    writeFile(folder / "logs.zip" / "inside", "kept");  // a folder where the archive should go
    EXPECT_THROW(LogMenuActions::writeAtomically(folder / "logs.zip", "new"), std::system_error);
    EXPECT_EQ(readFile(folder / "logs.zip" / "inside"), "kept");
    // The one entry is the logs.zip folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(LogMenuActionsTest, ShowLogsRevealsTheNewestOfFiveFilesOverTwoDays) {
    writeLog("2026-12-14", 0, "a\n");
    writeLog("2026-12-14", 1, "a\n");
    writeLog("2026-12-14", 2, "a\n");
    writeLog("2026-12-15", 0, "b\n");
    fs::path newest = writeLog("2026-12-15", 1, "b\n");
    actions->showLogsInFinder();
    // The latest day wins, then the highest number within it; only that file is revealed, not all
    // five.
    EXPECT_EQ(workspace->reveals, (std::vector<std::vector<fs::path>>{{newest}}));
}

TEST_F(LogMenuActionsTest, ShowLogsWithoutFilesMakesAndOpensTheLogFolder) {
    fs::remove_all(DriveLog::logsDirectory());
    actions->showLogsInFinder();
    EXPECT_TRUE(fs::is_directory(DriveLog::logsDirectory()));
    // With no file to select, the folder itself is opened instead of revealed.
    EXPECT_EQ(workspace->openedFiles, std::vector<fs::path>{DriveLog::logsDirectory()});
}

TEST_F(LogMenuActionsTest, EachPayloadIsKeptAndLoggedWithItsCountsAndUTCTimes) {
    setTimeZone("Asia/Tokyo");
    // The stored file is named after this local time, 2026-12-16_093000, while the period in the
    // log line is in UTC.
    clock->set(localTime(2026, 12, 16, 9, 30, 0));
    MetricKitSubscriber subscriber(clock);
    DiagnosticPayload withLists;
    withLists.crashDiagnostics = std::vector<json>{json{{"signal", 11}}, json{{"signal", 6}}};
    withLists.hangDiagnostics = std::vector<json>{json{{"duration", 3}}};
    // Tokyo is nine hours ahead, so 09:00 on the 15th is logged as 00:00:00 +0000, and the end,
    // 08:59:59 on the 16th, as 23:59:59 on the 15th.
    withLists.timeStampBegin = localTime(2026, 12, 15, 9, 0, 0);
    withLists.timeStampEnd = localTime(2026, 12, 16, 8, 59, 59);
    // Its diagnostic lists stay unset, which must be counted as 0.
    DiagnosticPayload bare;
    bare.timeStampBegin = withLists.timeStampBegin;
    bare.timeStampEnd = withLists.timeStampEnd;

    subscriber.didReceive({withLists});
    EXPECT_TRUE(logged("metrickit: 診断を受信 crash=2 hang=1 期間=2026-12-15 00:00:00 +0000〜2026-12-15 23:59:59 +0000 "
                       "保存=2026-12-16_093000.json"));
    auto stored = json::parse(readFile(DriveCrashReporter::diagnosticsDirectory() / "2026-12-16_093000.json"));
    EXPECT_EQ(stored["crashDiagnostics"].size(), 2u);

    // File names go down to the second, so moving the clock gives the second payload a name of its
    // own.
    clock->set(localTime(2026, 12, 16, 9, 31, 0));
    subscriber.didReceive({bare});
    EXPECT_TRUE(logged("metrickit: 診断を受信 crash=0 hang=0 期間="));

    // A folder that cannot be written: the line says so.
    fs::remove_all(DriveCrashReporter::diagnosticsDirectory());
    // A regular file now stands where the folder belongs, so the payload cannot be stored.
    writeFile(DriveCrashReporter::diagnosticsDirectory(), "in the way");
    // The failure must not escape as an exception; the payload is still logged, with the failed
    // save noted in place of a file name.
    subscriber.didReceive({bare});
    EXPECT_TRUE(logged("+0000 保存=失敗"));
}

}  // namespace
}  // namespace LogsTest
