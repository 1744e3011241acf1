// The action panel offscreen: what it shows while working and once finished, Return and the close
// button, the error entry point, and its size.
#include "FinderActions/DriveActionPanel.h"
#include "tests/FinderActions/FinderActionsFixture.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace FinderActionsTest {
namespace {

// Each test builds a DriveActionPanel over a controller that has already been prepared, then
// checks the widgets against the controller's state. The two kinds of preparation differ in
// timing: prepareForAction leaves a task running that needs the event loop to finish, so those
// tests call runUntil, while prepareForError is finished at once.
class PanelTest : public FinderActionsFixture {
protected:
    void SetUp() override {
        FinderActionsFixture::SetUp();
        // No host and no session: the flow ends at once, signed out.
        controller = makeController(std::nullopt);
    }

    // Held by the test as well as handed to the panel, so the test can poll and read the state
    // while the window is open.
    std::shared_ptr<DriveActionViewController> controller;

    // toStdString gives UTF-8, so labels compare directly with the Japanese literals in the tests.
    static std::string text(QLabel* label) { return label->text().toStdString(); }
};

TEST_F(PanelTest, WhileWorkingOKIsHiddenAndReturnAndCloseDoNothingThenOKCloses) {
    // The event loop has not turned between this call and the checks below, so the task is still
    // pending and the panel is seen in its working state.
    controller->prepareForAction(DriveActionViewController::protectActionIdentifier, {});
    DriveActionPanel panel(controller);
    panel.show();
    EXPECT_EQ(text(panel.titleLabel()), "ファイルを保護する");
    EXPECT_EQ(text(panel.messageLabel()), "処理中…");
    // isHidden is about the widget's own flag, while isVisible also needs its window to be shown,
    // so the visibility checks depend on the show() above.
    EXPECT_TRUE(panel.okButton()->isHidden());
    EXPECT_TRUE(panel.spinner()->isVisible());
    EXPECT_TRUE(panel.spinner()->isAnimating());

    QTest::keyClick(&panel, Qt::Key_Return);
    // close() returns false when the widget refuses the close event, so this checks the refusal
    // itself and the next line its effect.
    EXPECT_FALSE(panel.close());
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(completions.empty());

    // An assertion, because the finished texts below mean nothing if the task never ends.
    ASSERT_TRUE(runUntil([&] { return controller->isActionTaskDone(); }));
    EXPECT_EQ(text(panel.titleLabel()), "ファイルを保護する（エラー）");
    EXPECT_EQ(text(panel.messageLabel()), "Velmora Drive にログインしていません。");
    EXPECT_TRUE(panel.okButton()->isVisible());
    EXPECT_TRUE(panel.spinner()->isHidden());
    EXPECT_FALSE(panel.spinner()->isAnimating());
    // This asks for the focus within the panel, not the application's, so it does not depend on
    // the offscreen window being active.
    EXPECT_EQ(panel.focusWidget(), panel.okButton());

    QTest::keyClick(&panel, Qt::Key_Return);
    EXPECT_EQ(completions, (std::vector<std::string>{"complete"}));
    // The window's close button is OK too, once finished.
    EXPECT_TRUE(panel.close());
    // A second entry shows that closing reports completion on its own, even after Return has
    // already done so.
    EXPECT_EQ(completions, (std::vector<std::string>{"complete", "complete"}));
}

// The title has no third form: an identifier that is not the protect one falls to the unprotect
// title.
TEST_F(PanelTest, AnActionOfNoKnownIdentifierHasTheUnprotectTitle) {
    controller->prepareForAction("com.example.other", {});
    EXPECT_EQ(controller->stateTitle(), "ファイルの保護を解除する");
    // The title is read while the task is pending; the task is then run out so that none is left
    // when the test ends.
    ASSERT_TRUE(runUntil([&] { return controller->isActionTaskDone(); }));
}

// The sign-in title needs both the file provider domain and the notAuthenticated code. Every other
// row has the plain title and its error's own description.
TEST_F(PanelTest, ErrorsOfTheDomainTable) {
    struct Case {
        std::string name;
        FP::Error error;
        std::string title;
        std::string message;
    };
    // The first two rows share the code -1000 and differ only in domain, so a check on the code
    // alone would give the second the wrong title.
    const std::vector<Case> cases = {
        {"not authenticated", FP::Error::fileProvider(FP::Error::Code::notAuthenticated), "ログインが必要です",
         "Velmora Drive にログインしていないか、ログインの有効期限が切れています。Velmora Drive "
         "アプリを開いてログインしてください。"},
        {"-1000 of another domain", FP::Error("OtherErrorDomain", -1000, "別の領域のエラーです。"), "エラー",
         "別の領域のエラーです。"},
        {"another code", FP::Error::fileProvider(FP::Error::Code::serverUnreachable), "エラー", "サーバーに接続できません。"},
        {"a description with markup", FP::Error("OtherErrorDomain", 5, "<a href=\"x\">リンク</a> & <b>"), "エラー",
         "<a href=\"x\">リンク</a> & <b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each row, so no title or message carries over from the row before.
        auto errorController = makeController(std::nullopt);
        errorController->prepareForError(c.error.pointer());
        // The state was set before the window exists: the window shows it as it is.
        DriveActionPanel panel(errorController);
        panel.show();
        EXPECT_EQ(text(panel.titleLabel()), c.title);
        EXPECT_EQ(text(panel.messageLabel()), c.message);
        EXPECT_EQ(panel.messageLabel()->textFormat(), Qt::PlainText);  // names and texts are shown as they are
        EXPECT_TRUE(panel.okButton()->isVisible());
        EXPECT_TRUE(panel.spinner()->isHidden());
        EXPECT_TRUE(errorController->isActionTaskDone());  // no task for an error
    }
    EXPECT_TRUE(service->requests().empty());
    auto lines = logLines();
    // Left by the first row. It also shows that notAuthenticated is written to the log as its
    // number, with the domain in front.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "action: prepare(forError) FileProviderErrorDomain -1000"), lines.end());
}

TEST_F(PanelTest, ALongMessageWrapsAndThePanelStays420Wide) {
    // Heights are taken after show(), once the layout has been applied, and returned by value
    // because the panel is gone when the lambda ends.
    auto heightFor = [&](const std::string& message) {
        auto errorController = makeController(std::nullopt);
        errorController->prepareForError(FP::Error("OtherErrorDomain", 1, message).pointer());
        DriveActionPanel panel(errorController);
        panel.show();
        EXPECT_EQ(panel.width(), 420);
        // 380 of the 420 leaves at least 40 for the space at the sides.
        EXPECT_LE(panel.messageLabel()->width(), 380);
        return std::pair(panel.height(), panel.messageLabel()->height());
    };
    auto [shortPanel, shortLabel] = heightFor("短い説明です。");
    std::string longMessage;
    // 30 times 12 characters makes 360 without a single space, so the label has to break lines
    // between characters.
    for (int i = 0; i < 30; ++i) longMessage += "とても長い説明の文です。";
    auto [longPanel, longLabel] = heightFor(longMessage);
    // The bounds are multiples of the short label's height, so they hold whatever the font. With a
    // short label 20 high, the long one must pass 80 and the panel must grow by more than 60,
    // which shows that the window follows its text instead of cutting it off.
    EXPECT_GT(longLabel, 4 * shortLabel);
    EXPECT_GT(longPanel, shortPanel + 3 * shortLabel);
}

TEST_F(PanelTest, TheLoadedViewIsLogged) {
    controller->prepareForError(FP::Error::fileProvider(FP::Error::Code::notAuthenticated).pointer());
    DriveActionPanel panel(controller);
    // Read before show(), so the line comes from building the panel. It says finished=true because
    // the error was set beforehand.
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "action: loadView finished=true"), lines.end());
    panel.show();
    QTest::keyClick(&panel, Qt::Key_Return);
    // Read again, since the first copy was taken before the key press.
    lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "action: dismiss"), lines.end());
}

}  // namespace
}  // namespace FinderActionsTest
