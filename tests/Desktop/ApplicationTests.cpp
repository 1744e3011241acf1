/*
 * Checks how quit requests, activation and reopening reach the application's delegate, and that
 * closing the main window leaves program and window alive. A request asks the delegate, whose
 * answer ends the application, refuses, or holds the request until a later reply settles it. The
 * table of such sequences runs on ScriptedApplication, which counts loop exits; the tests with
 * signals, windows and a real event loop use QtApplication. RecordingDelegate serves both: it
 * hands out scripted answers in order and records the calls it gets.
 */
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/QtApplication.h"
#include "Platform/Desktop/QtMainWindow.h"
#include "tests/Desktop/DesktopFixture.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <csignal>
#include <deque>

namespace {

// A delegate that answers quit requests from a script and records what it was told.
class RecordingDelegate : public Platform::ApplicationDelegate {
public:
    Platform::TerminateReply applicationShouldTerminate() override {
        ++shouldTerminate;
        // An empty script answers terminateNow, so a quit request that a test did not expect goes
        // through and shows in the counts.
        auto reply = replies.empty() ? Platform::TerminateReply::terminateNow : replies.front();
        if (!replies.empty()) replies.pop_front();
        return reply;
    }
    void applicationWillTerminate() override { ++willTerminate; }
    void applicationDidBecomeActive() override { ++becameActive; }
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override {
        // Only the argument is of interest to the tests; the answer is the same each time.
        reopens.push_back(hasVisibleWindows);
        return true;
    }

    std::deque<Platform::TerminateReply> replies;
    int shouldTerminate = 0;
    int willTerminate = 0;
    int becameActive = 0;
    std::vector<bool> reopens;
};

class ApplicationTest : public VelmoraTest::DesktopTest {};

TEST_F(ApplicationTest, QuitRequestsGoThroughTheDelegatesAnswer) {
    using Platform::TerminateReply;
    struct Case {
        const char* name;
        std::vector<TerminateReply> replies;
        std::vector<bool> laterReplies;  // given after the requests, in order
        int requests;
        // How often the delegate is asked can be lower than the number of requests, since one that
        // arrives during a held quit or after the end is not passed on.
        int asked;
        bool ends;
    };
    for (const auto& c : std::vector<Case>{
             {"now", {TerminateReply::terminateNow}, {}, 1, 1, true},
             {"cancel", {TerminateReply::terminateCancel}, {}, 1, 1, false},
             {"cancel, then now", {TerminateReply::terminateCancel, TerminateReply::terminateNow}, {}, 2, 2, true},
             {"later, yes", {TerminateReply::terminateLater}, {true}, 1, 1, true},
             {"later, no", {TerminateReply::terminateLater}, {false}, 1, 1, false},
             // A second request while the first waits is the same quit: the delegate is not asked again.
             {"later twice, yes", {TerminateReply::terminateLater, TerminateReply::terminateNow}, {true}, 2, 1, true},
             {"reply without a held request", {TerminateReply::terminateCancel}, {true}, 1, 1, false},
             {"requests after the end", {TerminateReply::terminateNow}, {}, 3, 1, true},
         }) {
        // Application and delegate are new for each case because the ended state, a held request
        // and unused answers would otherwise carry over.
        Platform::ScriptedApplication app;
        RecordingDelegate delegate;
        delegate.replies.assign(c.replies.begin(), c.replies.end());
        app.setDelegate(&delegate);
        // All requests come before the first later reply. In "later twice, yes" the first request
        // takes terminateLater and is held, the second asks nobody and leaves terminateNow unused,
        // and the reply then ends the application: asked once, one loop exit.
        for (int i = 0; i < c.requests; ++i) app.terminate();
        // A reply counts only while a request is held. After terminateCancel nothing is held, so
        // even a reply of true must not end the application.
        for (bool reply : c.laterReplies) app.replyToApplicationShouldTerminate(reply);
        EXPECT_EQ(delegate.shouldTerminate, c.asked) << c.name;
        EXPECT_EQ(app.loopExits, c.ends ? 1 : 0) << c.name;
        EXPECT_EQ(delegate.willTerminate, c.ends ? 1 : 0) << c.name;
        EXPECT_EQ(app.hasTerminated(), c.ends) << c.name;
        EXPECT_FALSE(app.isAwaitingTerminateReply()) << c.name;
    }
}

TEST_F(ApplicationTest, SigtermAsksTheDelegateAndTheLaterReplyEndsTheQtLoop) {
    Platform::QtApplication app;
    RecordingDelegate delegate;
    delegate.replies = {Platform::TerminateReply::terminateLater};
    app.setDelegate(&delegate);
    // Must come before the signal is raised, because the default action of SIGTERM would end the
    // test process.
    app.handleTerminationSignals();

    QEventLoop loop;
    // The zero timer raises the signal from inside the event loop that waitFor runs, as it would
    // reach an application at work.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    ASSERT_TRUE(waitFor([&] { return delegate.shouldTerminate == 1; }));
    EXPECT_TRUE(app.isAwaitingTerminateReply());
    // Being asked is not yet the end: while the request is held, the delegate must not hear that
    // the application will terminate.
    EXPECT_EQ(delegate.willTerminate, 0);

    // The loop ends only once the reply lets the quit go ahead.
    QTimer::singleShot(0, [&] { app.replyToApplicationShouldTerminate(true); });
    QTimer::singleShot(20000, [&] { loop.exit(99); });  // keeps a broken test from hanging
    // Ending the application makes the running loop return 0. The value 99 would mean that the
    // time limit came first.
    EXPECT_EQ(loop.exec(), 0);
    EXPECT_EQ(delegate.willTerminate, 1);
}

TEST_F(ApplicationTest, SigintIsAQuitRequestToo) {
    Platform::QtApplication app;
    RecordingDelegate delegate;
    delegate.replies = {Platform::TerminateReply::terminateCancel};
    app.setDelegate(&delegate);
    app.handleTerminationSignals();
    std::raise(SIGINT);
    // The request may reach the delegate through the event loop, so the count is waited for and
    // not read right after the signal.
    ASSERT_TRUE(waitFor([&] { return delegate.shouldTerminate == 1; }));
    EXPECT_FALSE(app.hasTerminated());  // the process lives on: the delegate said no
}

TEST_F(ApplicationTest, ReopenTellsTheDelegateWhetherAWindowShows) {
    Platform::QtApplication app;
    RecordingDelegate delegate;
    app.setDelegate(&delegate);
    Platform::QtMainWindow window;
    app.setMainWindow(window.widget());
    // The window exists but has not been shown yet, so this call reports false; the one after it
    // has been brought to the front reports true.
    app.reopen();
    window.makeKeyAndOrderFront();
    app.reopen();
    EXPECT_EQ(delegate.reopens, (std::vector<bool>{false, true}));
}

TEST_F(ApplicationTest, BecomingTheActiveApplicationReachesTheDelegate) {
    Platform::QtApplication app;
    RecordingDelegate delegate;
    app.setDelegate(&delegate);
    Platform::QtMainWindow window;
    app.setMainWindow(window.widget());
    window.makeKeyAndOrderFront();
    // At least one call is enough, since the window system may activate the application more than
    // once.
    ASSERT_TRUE(waitFor([&] { return delegate.becameActive > 0; }));
}

TEST_F(ApplicationTest, ClosingTheMainWindowOnlyHidesIt) {
    Platform::QtMainWindow window;
    // The main window takes ownership of the label. The pointer is kept to show later that the
    // same content is still in place.
    auto* content = new QLabel(QStringLiteral("同期状況"));
    window.widget()->setCentralWidget(content);
    QMainWindow* widget = window.widget();
    window.makeKeyAndOrderFront();
    ASSERT_TRUE(window.isVisible());

    // Both ways of closing work on the same window, so the second relies on the first having shown
    // it again at the end of its round.
    for (auto close : std::vector<std::function<void()>>{
             [&] { window.performClose(); },
             [&] { widget->close(); },  // the window manager's close button arrives the same way
         }) {
        close();
        EXPECT_FALSE(window.isVisible());
        // The same widget pointer means that the window was hidden, not destroyed and rebuilt, so
        // content and its state outlive a close.
        EXPECT_EQ(window.widget(), widget);
        window.makeKeyAndOrderFront();
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(widget->centralWidget(), content);
        EXPECT_EQ(content->text(), QStringLiteral("同期状況"));
    }
}

TEST_F(ApplicationTest, ClosingTheLastWindowNeverQuits) {
    Platform::QtApplication app;
    RecordingDelegate delegate;
    app.setDelegate(&delegate);
    Platform::QtMainWindow window;
    window.makeKeyAndOrderFront();
    window.performClose();
    // A quit set off by the close could be waiting in the event queue; handling events first gives
    // it the chance to show in the counts.
    QCoreApplication::processEvents();
    // Qt's default is to quit when the last window closes, so the setting has to be off for the
    // application to live on without a window.
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    EXPECT_EQ(delegate.shouldTerminate, 0);
    EXPECT_EQ(delegate.willTerminate, 0);
}

}  // namespace
