/*
 * Checks a page that shows the newest lines of the log files: what it gathers, when it refills,
 * where it scrolls and what its buttons do. A test writes files with the fixture's helpers, builds
 * the page through open(), which hands it the manual-clock loop, and then runs that loop; a
 * freshly opened page holds no lines until then. Results are read from the page's lines, its text
 * document and scroll bar, or the clipboard. The table of cases skips the page and calls the
 * static collectTail directly.
 */
#include "VelmoraDrive/Views/LogPage.h"
#include "VelmoraDrive/Views/Style.h"
#include "tests/SettingsAndLogs/LogsFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

namespace LogsTest {
namespace {

class LogPageTest : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        // Clears whatever the base setup left, so a test starts with no log files. writeLog makes
        // the directory again when it needs it.
        fs::remove_all(DriveLog::logsDirectory());
    }
    void TearDown() override {
        // The page was built on the base fixture's loop and carries a callback that captures this,
        // so it goes before the base is torn down.
        page.reset();
        LogsFixture::TearDown();
    }
    LogPage& open() {
        // On a second call the new page is constructed before the assignment destroys the old one.
        // A test that needs the old page gone first has to reset it itself.
        page = std::make_unique<LogPage>(*loop, [this] { ++reveals; });
        // The low height keeps 300 lines taller than the view, which gives the scroll bar a range
        // to test.
        page->resize(700, 300);
        page->show();
        return *page;
    }
    // Runs the loader's passes for `span` of the manual clock.
    void runFor(Duration span) {
        // The condition never holds, so the span decides when the run ends, not the first change.
        runUntil([] { return false; }, span);
        QCoreApplication::processEvents();
    }
    QString shown() const { return page->textView()->toPlainText(); }
    QScrollBar* bar() const { return page->textView()->verticalScrollBar(); }
    // Setting an identical text again would not show when strings are compared. The document's
    // revision moves with edits, so an equal number stands for a text left alone.
    int revision() const { return page->textView()->document()->revision(); }

    std::unique_ptr<LogPage> page;
    int reveals = 0;
};

TEST_F(LogPageTest, WithoutLogFilesThePageIsEmptyAndCopiesNothing) {
    open();
    runFor(5s);
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_EQ(page->findChild<QLabel*>("totalSize")->text(), QStringLiteral("0 バイト"));
    // Seeds the clipboard with other text, so that the empty string read back shows the click
    // replaced it.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    page->findChild<QPushButton*>("copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString());
    page->findChild<QPushButton*>("revealButton")->click();
    EXPECT_EQ(reveals, 1);
}

// The newest files first, each read from its last 256 KiB, until 500 lines are together.
// The header's buttons ("ファイルマネージャで表示" the longest) keep room on both sides of their text,
// and the text area ends clear of the page's bottom edge.
TEST_F(LogPageTest, TheButtonsLeaveRoomBesideTheirTextAndTheTextKeepsTheMargins) {
    open();
    QCoreApplication::processEvents();
    for (const char* name : {"revealButton", "copyButton"}) {
        auto* button = page->findChild<QPushButton*>(name);
        ASSERT_TRUE(button) << name;
        // Bounds the total spare width, the button's width less its text's, by one padding for the
        // left and one for the right.
        EXPECT_GE(button->width() - button->fontMetrics().horizontalAdvance(button->text()), 2 * Style::sidePadding) << name;
    }
    auto* text = page->textView();
    const QRect box(text->mapTo(page.get(), QPoint(0, 0)), text->size());
    EXPECT_GE(box.left(), 20);
    // QRect::right() is left + width - 1, so on a page 700 wide the last pixel is 699 and a margin
    // of 20 puts the limit at 679. The bottom works alike: 300 high gives 279.
    EXPECT_LE(box.right(), page->width() - 1 - 20);
    EXPECT_LE(box.bottom(), page->height() - 1 - 20);
}

TEST_F(LogPageTest, ThePassTakesTheNewestFiveHundredLines) {
    struct Case {
        std::string name;
        std::function<void(LogPageTest&)> write;
        // Left empty where the exact lines are not fixed in advance; the check then looks at
        // prefixes.
        std::string first, last;
    };
    std::vector<Case> cases = {
        {"two files (1000 + 200)",
         [](LogPageTest& t) {
             // Counting 500 back from the end takes the 200 lines of the newest file and the last
             // 300 of the older one, old 700 to old 999. The result runs oldest to newest, so it
             // starts at old 700.
             t.writeLog("2026-12-15", 0, lines("old", 1000));
             t.writeLog("2026-12-15", 1, lines("new", 200));
         },
         "old 700", "new 199"},
        {"blank lines neither show nor count",
         [](LogPageTest& t) {
             t.writeLog("2026-12-14", 0, lines("old", 10));
             std::string text;
             for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n\n";
             t.writeLog("2026-12-15", 0, text);
         },
         "line 0", "line 499"},
        {"a newest file of 1 MiB is read from its last 256 KiB",
         [](LogPageTest& t) {
             t.writeLog("2026-12-14", 0, lines("old", 10));
             std::string text;
             for (int i = 0; text.size() < static_cast<std::size_t>(MiB); ++i)
                 text += "line " + std::to_string(i) + std::string(200, '.') + "\n";
             t.writeLog("2026-12-15", 0, text);
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, and a file left by the case before would enter the next
        // tail.
        fs::remove_all(DriveLog::logsDirectory());
        c.write(*this);
        auto tail = LogPage::collectTail();
        ASSERT_EQ(tail.size(), 500u);
        for (const auto& line : tail) EXPECT_FALSE(line.empty());
        if (!c.first.empty()) {
            EXPECT_EQ(tail.front(), c.first);
            EXPECT_EQ(tail.back(), c.last);
        } else {
            EXPECT_TRUE(tail.back().starts_with("line ")) << tail.back();
            EXPECT_FALSE(tail.front().starts_with("old"));
        }
    }
}

TEST_F(LogPageTest, TheFirstFillComesAtOnceAndFollowsTheEnd) {
    writeLog("2026-12-15", 0, lines("x", 300));
    open();
    runUntil([&] { return !page->lines().empty(); });
    // No time has passed on the manual clock, so the first pass may not wait for a timer.
    EXPECT_EQ(elapsed(), Duration(0));
    QCoreApplication::processEvents();
    EXPECT_EQ(page->lines().size(), 300u);
    // Without a range, value and maximum would both be 0 and the next check would pass without any
    // scrolling.
    EXPECT_GT(bar()->maximum(), 0);
    EXPECT_EQ(bar()->value(), bar()->maximum());

    // Coming back makes the page anew: empty, then filled at once.
    page.reset();
    open();
    EXPECT_TRUE(page->lines().empty());
    runUntil([&] { return !page->lines().empty(); });
    EXPECT_EQ(page->lines().size(), 300u);
}

TEST_F(LogPageTest, AnUnchangedLogTouchesNothingAndNewLinesScrollOnce) {
    fs::path file = writeLog("2026-12-15", 0, lines("x", 300));
    open();
    runFor(1s);
    bar()->setValue(10);  // the user scrolls up
    int before = revision();
    runFor(10s);
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(bar()->value(), 10);

    // Going from 300 to 320 stays below 500, so the number of lines grows, and that takes the view
    // to the end even though the user had scrolled to 10.
    writeFile(file, lines("x", 320));
    runFor(2s);
    EXPECT_EQ(page->lines().size(), 320u);
    EXPECT_EQ(bar()->value(), bar()->maximum());

    // At 500 lines the count stays while lines change: rows update in place, the place stays.
    writeFile(file, lines("x", 600));
    runFor(2s);
    bar()->setValue(20);
    // The tail moves from x 100 to x 599 on to x 101 to x 600. It is still 500 lines, so position
    // 20 is kept.
    writeFile(file, lines("x", 601));
    runFor(2s);
    EXPECT_EQ(page->lines().back(), "x 600");
    EXPECT_EQ(bar()->value(), 20);
}

TEST_F(LogPageTest, CopyPutsTheLinesWithoutATrailingNewline) {
    writeLog("2026-12-15", 0, "a\nb\n");
    open();
    runFor(1s);
    page->findChild<QPushButton*>("copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a\nb"));
}

}  // namespace
}  // namespace LogsTest
