/*
 * Checks a sheet that lists the log files, sends the chosen ones to the emulated service and shows
 * the outcome. A test writes its files, opens the sheet for an account or for none, chooses rows
 * and runs the loop until isSending() turns false. The tests that send also make the same account
 * the current one beforehand. Outcomes are read from the sheet's widgets, found by object name,
 * from the requests the emulator recorded and from the journal.
 */
#include "VelmoraDrive/Views/LogShareSheet.h"
#include "VelmoraDrive/Views/Style.h"
#include "tests/SettingsAndLogs/LogsFixture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QProgressBar>
#include <QTableWidget>

namespace LogsTest {
namespace {

class LogShareSheetTest : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        // Emptied so that counts such as 0 / 0 and 3 / 5 cover just the files a test writes.
        fs::remove_all(DriveLog::logsDirectory());
        makeController();
    }
    void TearDown() override {
        // The sheet was built with the fixture's controller, so it is destroyed before the base
        // fixture is torn down.
        sheet.reset();
        LogsFixture::TearDown();
    }
    LogShareSheet& open(std::optional<Account> target) {
        sheet = std::make_unique<LogShareSheet>(controller, target);
        sheet->show();
        return *sheet;
    }
    template <typename W>
    W* child(const char* name) {
        auto* widget = sheet->findChild<W*>(name);
        // A missing widget is recorded by name, but null is still returned: gtest's fatal
        // assertions need a function that returns void.
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    QPushButton* share() { return child<QPushButton>("shareButton"); }
    QPushButton* dismiss() { return child<QPushButton>("dismissButton"); }
    QString count() { return child<QLabel>("countLabel")->text(); }
    // Clicks the rows of the named files, in the order given.
    void click(const std::vector<std::string>& names) {
        auto* table = child<QTableWidget>("filesTable");
        // The outer loop runs over the names, so rows are chosen in the caller's order and not in
        // the table's. Earlier rows have to stay selected as later ones are added, and a name that
        // is not in the table selects nothing.
        for (const auto& name : names)
            for (int row = 0; row < table->rowCount(); ++row)
                if (table->item(row, 0)->text().toStdString() == name) table->selectRow(row);
    }
    void sendAndWait() {
        share()->click();
        // The sheet must count as sending by the time click() returns; otherwise the wait below
        // would end before anything had started.
        EXPECT_TRUE(sheet->isSending());
        // Progress jobs are posted before the send's end, so they have all run by then.
        runUntil([&] { return !sheet->isSending(); });
    }
    // Runs the loop's ready work until a condition that another thread brings about holds.
    bool waitFor(const std::function<bool()>& condition) {
        // Up to 4000 rounds with a pause of 5 ms, so at least 20 seconds of real time before
        // giving up. The zero duration asks for no manual time, while the sleep gives the other
        // thread real time to work.
        for (int i = 0; i < 4000; ++i) {
            runUntil(condition, Duration(0));
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Two of the three days have a second sequence number, so sorting newest first has to compare
    // the day and then the sequence.
    void fiveFiles() {
        writeLog("2026-12-13", 0, "a\n");
        writeLog("2026-12-14", 0, "b\n");
        writeLog("2026-12-14", 1, "c\n");
        writeLog("2026-12-15", 0, "d\n");
        writeLog("2026-12-15", 1, "e\n");
    }

    std::unique_ptr<LogShareSheet> sheet;
};

TEST_F(LogShareSheetTest, WithoutFilesNothingCanBeChosenOrSent) {
    open(driveAccount);
    EXPECT_EQ(count(), QStringLiteral("0 / 0 件"));
    EXPECT_FALSE(child<QPushButton>("selectAllButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("selectNoneButton")->isEnabled());
    EXPECT_FALSE(share()->isEnabled());
    EXPECT_EQ(dismiss()->text(), QStringLiteral("キャンセル"));
    EXPECT_EQ(sheet->width(), 520);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
}

// Opened with nothing chosen, no row looks chosen: the table holds no current row, whose mark
// would read as a selection beside the count 0 / 5.
TEST_F(LogShareSheetTest, OpenedWithNothingChosenNoRowIsMarked) {
    fiveFiles();
    open(driveAccount);
    sheet->activateWindow();
    // A Qt item view that receives focus may make its first row current by itself. Activating the
    // window and giving the queue a few turns lets that happen before the check; current and
    // selected are separate states, so both are looked at.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(count(), QStringLiteral("0 / 5 件"));
    auto* table = child<QTableWidget>("filesTable");
    EXPECT_FALSE(table->currentIndex().isValid()) << "row " << table->currentIndex().row();
    EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty());
}

TEST_F(LogShareSheetTest, WithoutATargetTheOrangeLineShowsAndNothingCanBeSent) {
    fiveFiles();
    open(std::nullopt);
    // With five of five chosen, the selection cannot be what keeps the share button disabled; the
    // missing target is.
    child<QPushButton>("selectAllButton")->click();
    EXPECT_EQ(count(), QStringLiteral("5 / 5 件"));
    auto* recipient = child<QWidget>("recipientLabel");
    EXPECT_TRUE(Style::symbolLabelText(recipient)->text().contains(QStringLiteral("ログイン情報が無いため送信できません。ログインしてからやり直してください。")));
    EXPECT_EQ(recipient->property("colorRole").toString(), QStringLiteral("orange"));
    EXPECT_FALSE(share()->isEnabled());
}

TEST_F(LogShareSheetTest, ThreeOfFiveClickedInAnyOrderAreSentNewestFirstAndTheSuccessIsFinal) {
    DriveSharedState::setCurrentAccount(driveAccount);
    fiveFiles();
    open(driveAccount);
    EXPECT_EQ(child<QWidget>("recipientLabel")->findChild<QLabel*>("text")->text(), QStringLiteral("提供先: acme / taro"));
    // Chosen in the order 14_000, 15_001, 13_000. The journal line below has to name them as
    // 15_001, 14_000, 13_000.
    click({"2026-12-14_000.log", "2026-12-15_001.log", "2026-12-13_000.log"});
    EXPECT_EQ(count(), QStringLiteral("3 / 5 件"));
    ASSERT_TRUE(share()->isEnabled());

    sendAndWait();

    EXPECT_TRUE(loggedStartingWith("log: ログを共有します: 2026-12-15_001.log, 2026-12-14_000.log, 2026-12-13_000.log ("));
    ASSERT_TRUE(sheet->result());
    EXPECT_TRUE(std::holds_alternative<LogShareSheet::Success>(*sheet->result()));
    EXPECT_TRUE(child<QWidget>("succeededLabel")->isVisibleTo(sheet.get()));
    EXPECT_EQ(child<QWidget>("succeededLabel")->property("colorRole").toString(), QStringLiteral("green"));
    EXPECT_FALSE(child<QWidget>("failedLabel")->isVisibleTo(sheet.get()));
    EXPECT_EQ(dismiss()->text(), QStringLiteral("閉じる"));
    EXPECT_FALSE(share()->isEnabled());
    // A change of the selection normally updates the share button, so this makes sure that it does
    // not bring the button back after a success.
    child<QPushButton>("selectAllButton")->click();
    EXPECT_FALSE(share()->isEnabled());
}

TEST_F(LogShareSheetTest, AnArchivePastTwentyMiBGoesInThreeChunksWithEachProgressStoredOnTheMainThread) {
    DriveSharedState::setCurrentAccount(driveAccount);
    // Three times 7 MiB of noise gives an archive of a little over 21 MiB, which arrives in three
    // chunks. Compressible text would shrink and need fewer.
    writeLog("2026-12-15", 0, noise(7 * MiB, 1));
    writeLog("2026-12-15", 1, noise(7 * MiB, 2));
    writeLog("2026-12-15", 2, noise(7 * MiB, 3));
    open(driveAccount);
    child<QPushButton>("selectAllButton")->click();

    sendAndWait();

    auto uploads = service->logUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].chunksReceived, 3);
    EXPECT_TRUE(uploads[0].committed);
    // The pairs are compared exactly: the fractions must be the same doubles as 1.0 / 3 and 2.0 /
    // 3, in this order, with none missing or repeated.
    std::vector<std::pair<double, bool>> expected = {{1.0 / 3, true}, {2.0 / 3, true}, {1.0, true}};
    EXPECT_EQ(sheet->storedProgress(), expected);
    EXPECT_FALSE(child<QProgressBar>("progressBar")->isVisibleTo(sheet.get()));

    // A value that arrives after the end only changes the hidden progress.
    sheet->reportProgress()(0.5);
    // The value need not be stored when the callback returns, so the loop runs until the sheet has
    // it.
    runUntil([&] { return sheet->progress() == 0.5; });
    EXPECT_TRUE(std::holds_alternative<LogShareSheet::Success>(*sheet->result()));
    EXPECT_FALSE(child<QProgressBar>("progressBar")->isVisibleTo(sheet.get()));
}

TEST_F(LogShareSheetTest, ACommitAnswered500IsCancelledOnceAndLeavesTheSheetReadyToRetry) {
    DriveSharedState::setCurrentAccount(driveAccount);
    fiveFiles();
    open(driveAccount);
    click({"2026-12-15_001.log"});
    // The retry at the end succeeds with the faults untouched, so this one is used up by the first
    // commit.
    service->addFault("log/commit/*", failing(500));

    sendAndWait();

    auto calls = logCalls();
    // Exactly one: none would leave the failed upload open, and two would mean that the failure
    // was handled twice.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& p) { return p.starts_with("log/cancel/"); }), 1);
    EXPECT_TRUE(loggedStartingWith("log: ログの共有に失敗: "));
    auto* outcome = child<QWidget>("failedLabel");
    ASSERT_TRUE(outcome->isVisibleTo(sheet.get()));
    QString text = Style::symbolLabelText(outcome)->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("送信できませんでした。"))) << text.toStdString();
    // Longer than the fixed sentence, so a reason must follow it; its wording is left open.
    EXPECT_GT(text.size(), QStringLiteral("送信できませんでした。").size());
    EXPECT_EQ(outcome->property("colorRole").toString(), QStringLiteral("red"));
    EXPECT_EQ(dismiss()->text(), QStringLiteral("キャンセル"));
    EXPECT_TRUE(dismiss()->isEnabled());
    EXPECT_TRUE(share()->isEnabled());

    // Sending again clears the failure as it starts.
    share()->click();
    // Looked at before the loop runs again, so the old failure must vanish within the click and
    // not when the new result comes in.
    EXPECT_FALSE(outcome->isVisibleTo(sheet.get()));
    runUntil([&] { return !sheet->isSending(); });
    EXPECT_TRUE(std::holds_alternative<LogShareSheet::Success>(*sheet->result()));
}

TEST_F(LogShareSheetTest, ReturnSendsAndEscapeAndTheCloseButtonAreIgnoredWhileSending) {
    DriveSharedState::setCurrentAccount(driveAccount);
    fiveFiles();
    open(driveAccount);
    click({"2026-12-15_001.log"});
    Emulator::Fault held;
    // The emulator keeps the commit waiting under this name until release(), which holds the sheet
    // in its sending state for as long as the checks need.
    held.hold = "commit";
    service->addFault("log/commit/*", held);

    // In a Qt dialog a focused auto-default button takes over the Return key. With the focus on
    // the table, Return goes to the sheet's own default button.
    child<QTableWidget>("filesTable")->setFocus();
    QTest::keyClick(sheet.get(), Qt::Key_Return);  // the default button
    ASSERT_TRUE(sheet->isSending());
    // Sending begins before the request reaches the emulator. Waiting until it is held there puts
    // the checks below in the middle of a send.
    ASSERT_TRUE(waitFor([&] { return service->heldRequests("commit") > 0; }));
    EXPECT_FALSE(dismiss()->isEnabled());
    EXPECT_FALSE(share()->isEnabled());
    // Escape and close() reach a Qt dialog by different routes, a rejection and a close event, so
    // both are tried.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible());
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());

    service->release("commit");
    runUntil([&] { return !sheet->isSending(); });
    // The same key closes the sheet once sending is over, which shows that the earlier refusal
    // came from the sending.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
}

}  // namespace
}  // namespace LogsTest
