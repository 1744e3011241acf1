// The application's shell on Qt, offscreen on a private session bus: the window and its content
// slot, the menu bar and the tray icon's forms and menu, one instance per user.
#include "Platform/Bundle.h"
#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/App/DriveAppServices.h"
#include "VelmoraDrive/App/SingleInstance.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Snapshots/SnapshotPages.h"
#include "VelmoraDrive/Views/LogShareSheet.h"
#include "tests/support/TestEnvironment.h"

#include <QAction>
#include <QImage>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Each test gets its own DriveApp, built in SetUp on the scripted notification center and the
// fixture's clock, so no test sees a window, session or menu state left by another.
class ShellTest : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        DriveApp::Options options;
        options.useProcessManager = false;
        options.handleSignals = false;
        options.notificationCenter = notifications;
        options.clock = clock;
        app = std::make_unique<DriveApp>(options);
    }
    void TearDown() override {
        // The application goes first, while the base fixture's environment, which it was built on,
        // is still in place.
        app.reset();
        IsolatedTest::TearDown();
    }
    // Runs the Qt event loop until the condition holds or 60 seconds pass, and returns false on
    // the timeout. Changes that reach the widgets through queued events happen inside this wait; a
    // plain sleep would leave them undelivered.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }
    // Gives the tray menu from top to bottom, with a dash for each separator, so one comparison
    // covers texts, order and grouping.
    std::vector<std::string> menuTitles() {
        std::vector<std::string> titles;
        for (QAction* action : app->statusItem().menu()->actions())
            titles.push_back(action->isSeparator() ? "—" : action->text().toStdString());
        return titles;
    }

    // Set when the fixture is constructed, hence ready when SetUp copies it into the options. The
    // snapshot test passes the same object to the second application it builds.
    std::shared_ptr<Platform::ScriptedNotificationCenter> notifications = std::make_shared<Platform::ScriptedNotificationCenter>();
    std::unique_ptr<DriveApp> app;
};

TEST_F(ShellTest, TheWindowHasItsTitleAndSizesAndHidesOnCtrlWKeepingItsContent) {
    QMainWindow* window = app->window().widget();
    EXPECT_EQ(window->windowTitle().toStdString(), "Velmora Drive");
    EXPECT_EQ(window->minimumSize(), QSize(720, 480));
    EXPECT_EQ(window->size(), QSize(860, 560));
    // The pointer is kept so that the end of the test can tell this very label from an equal one
    // built anew.
    auto* content = new QLabel(QStringLiteral("page"));
    app->window().setContent(content);
    app->window().show();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    // Offscreen nothing activates a window by itself; a shortcut needs its window active.
    QApplication::setActiveWindow(window);

    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    // Fatal on failure: with the window still open, the checks on bringing it back would pass
    // without proving anything.
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
    // Visibility is read straight after this call with no wait, so the controller has to show the
    // window before it returns.
    app->controller().showMainWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(app->window().content(), content);
    EXPECT_EQ(app->window().widget(), window);
}

TEST_F(ShellTest, TheMenuBarCarriesActionNamesAndBusyTurnsOffUpdateAndUninstall) {
    MainMenu& menu = app->mainMenu();
    for (const char* name : {MainMenu::uninstallAction, MainMenu::terminateAction, MainMenu::closeAction, MainMenu::helpAction,
                             MainMenu::exportLogsAction, MainMenu::showLogsAction, MainMenu::checkForUpdatesAction}) {
        EXPECT_TRUE(menu.action(name)) << name;
    }
    EXPECT_EQ(menu.action(MainMenu::terminateAction)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(menu.action(MainMenu::showLogsAction)->text().toStdString(), "ログをファイルマネージャで表示");
    // The menu follows the controller's value through the event loop, so the first item is waited
    // for. The update item is then read without a wait: both have to change in the same pass. Quit
    // stays enabled throughout.
    app->controller().isBusy = true;
    ASSERT_TRUE(waitFor([&] { return !menu.action(MainMenu::uninstallAction)->isEnabled(); }));
    EXPECT_FALSE(menu.action(MainMenu::checkForUpdatesAction)->isEnabled());
    EXPECT_TRUE(menu.action(MainMenu::terminateAction)->isEnabled());
    app->controller().isBusy = false;
    EXPECT_TRUE(waitFor([&] { return menu.action(MainMenu::checkForUpdatesAction)->isEnabled(); }));
}

TEST_F(ShellTest, TheTrayIconFollowsTheSessionAndItsExpiry) {
    // The four combinations of the two flags. Expiry wins over the session: the image for an
    // expired sign-in is the same with and without one.
    struct Case {
        bool authExpired, session;
        std::string image;
    };
    for (const auto& c : std::vector<Case>{{false, false, "MenuBarKeySignedOut"},
                                           {false, true, "MenuBarKey"},
                                           {true, false, "MenuBarKeyAuthExpired"},
                                           {true, true, "MenuBarKeyAuthExpired"}}) {
        // The cases share one application, so both values are set each time, whatever the previous
        // case left. The wait accepts the icon once both have arrived.
        app->controller().authExpired = c.authExpired;
        if (c.session) app->controller().session = DriveSharedState::Session{"acme", "taro", "a", "r", 7, std::nullopt, std::nullopt};
        else app->controller().session = std::nullopt;
        EXPECT_TRUE(waitFor([&] { return app->statusItem().currentImage() == c.image; })) << c.image;
        // A mask icon carries shape and not colour, which lets the desktop tint it to suit its
        // panel.
        EXPECT_TRUE(StatusItem::menuBarImage(c.image).isMask());
    }
}

TEST_F(ShellTest, TheTrayMenuShowsTheWindowAndQuitsThroughTheDelegate) {
    // Nothing has set a session yet, so this is the complete signed-out menu, separators included.
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"未ログイン", "—", "ウィンドウを表示", "—", "Velmora Drive を終了"}));
    QMainWindow* window = app->window().widget();
    // Looks an item up by its exact text at the moment of the call. A missing item is recorded as
    // a failure and gives null, which is why the callers test the pointer before triggering it.
    auto item = [this](const char* title) {
        for (QAction* action : app->statusItem().menu()->actions()) {
            if (action->text() == QString::fromUtf8(title)) return action;
        }
        // A fatal assertion returns without a value and would not compile in a lambda that returns
        // a pointer.
        ADD_FAILURE() << "no menu item " << title;
        // The cast keeps the deduced return type the same as in the loop above.
        return static_cast<QAction*>(nullptr);
    };
    if (QAction* show = item("ウィンドウを表示")) show->trigger();
    EXPECT_TRUE(window->isVisible());

    // Counts the quit requests and refuses each one, so the application survives the first and can
    // be asked again.
    struct Quits final : Platform::ApplicationDelegate {
        int asked = 0;
        Platform::TerminateReply applicationShouldTerminate() override {
            ++asked;
            return Platform::TerminateReply::terminateCancel;
        }
    } quits;
    app->application().setDelegate(&quits);
    if (QAction* quit = item("Velmora Drive を終了")) quit->trigger();
    app->mainMenu().action(MainMenu::terminateAction)->trigger();
    // One request from the tray and one from the menu bar: both have to ask the delegate.
    EXPECT_EQ(quits.asked, 2);
    // The counting delegate lives on this test's stack, while the application lasts until
    // TearDown. The application's own delegate is put back before the local one goes.
    app->application().setDelegate(&app->delegate());
}

TEST_F(ShellTest, ASecondStartHandsAReopenToTheFirstAndExits) {
    const std::filesystem::path folder = root / "run" / "velmora-drive";
    // Creates the parent alone. The folder itself is left to SingleInstance, so the mode checked
    // below is the one it chose.
    std::filesystem::create_directories(folder.parent_path());
    SingleInstance first(folder);
    ASSERT_EQ(first.outcome(), SingleInstance::Outcome::first);
    int reopens = 0;
    ASSERT_TRUE(first.listen([&] { ++reopens; }));
    struct stat st {};
    ASSERT_EQ(::stat((folder / "app.sock").c_str(), &st), 0);
    // The mask drops the file type bits: a socket's mode of 0140600 leaves 0600, and a directory's
    // 0040700 leaves 0700. Both shut out other users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Made while the first is still alive and listening, which stands for a second start by the
    // same user. Its outcome is known once it is constructed; the callback in the first needs the
    // event loop to run.
    SingleInstance second(folder);
    EXPECT_EQ(second.outcome(), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(waitFor([&] { return reopens == 1; }));

    // Hidden, the window comes back with the reopen.
    QMainWindow* window = app->window().widget();
    window->hide();
    // Called directly, apart from the two instances above: this half checks what the application
    // does with a reopen, not how one arrives.
    app->application().reopen();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellTest, TheSnapshotOfTheWindowIsAPicture) {
    app->window().show();
    QPixmap picture = app->window().widget()->grab();
    // The default window size, unscaled: a pixmap is measured in device pixels, so this holds at a
    // device pixel ratio of 1.
    EXPECT_EQ(picture.size(), QSize(860, 560));
}

TEST_F(ShellTest, TheSnapshotToolsPagesShowTheStatesTheyAreNamedFor) {
    // The shell as the tool makes it: with the services of the settings and log pages.
    app.reset();
    auto services = std::make_shared<DriveAppServices>();
    DriveApp::Options options;
    options.useProcessManager = false;
    options.handleSignals = false;
    options.notificationCenter = notifications;
    options.clock = clock;
    options.services = services;
    app = std::make_unique<DriveApp>(options);
    // The services go into the options first and are attached afterwards, since attaching needs
    // the finished application.
    services->attach(*app);
    app->views().actions.refreshSyncItems = nullptr;
    app->window().show();
    const std::filesystem::path folder = root / "snapshots";
    std::filesystem::create_directories(folder);
    QWidget* window = app->window().widget();
    // A widget that does not exist counts as not visible, so the negative checks also pass on a
    // page that never builds it. A widget inside a hidden parent is not visible either.
    auto visible = [&](const char* name) {
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisible();
    };
    // The pages run in sequence on one application, so state that one page fails to undo shows up
    // in the next.
    for (const auto& page : SnapshotPages::all()) {
        SCOPED_TRACE(page.name);
        auto file = SnapshotPages::grab(*app, page, folder);
        ASSERT_TRUE(file);
        EXPECT_GT(std::filesystem::file_size(*file), 0u);
        if (page.name.rfind("login-", 0) == 0) {
            // Every sign-in page is signed out, whatever the page before it showed.
            EXPECT_FALSE(app->controller().session.get());
            EXPECT_FALSE(visible("userStateView"));
            EXPECT_FALSE(visible("accountPanel"));
            EXPECT_TRUE(visible("company")) << "the sign-in form";
        }
        // Compared for equality, so the widget has to show on this one page and stay away on the
        // others.
        EXPECT_EQ(visible("ssoWaiting"), page.name == "login-sso-waiting");
        EXPECT_EQ(visible("cancelSSO"), page.name == "login-sso-waiting");
        const QImage grabbed(QString::fromStdString(file->string()));
        // Pages whose picture has another size than the window are left out of the scroll check.
        if (grabbed.size() == window->size()) {
            // A grab of the window shows its page whole: no page scrolls part of itself out of sight.
            for (auto* scroll : window->findChildren<QScrollArea*>()) {
                // Hidden scroll areas belong to pages not on show, whose geometry need not be laid
                // out.
                if (!scroll->isVisible() || !scroll->widget()) continue;
                EXPECT_LE(scroll->widget()->height(), scroll->viewport()->height()) << scroll->widget()->objectName().toStdString();
            }
        }
        if (page.name == "settings") {
            // Down to the uninstall section and its button.
            auto* uninstall = window->findChild<QPushButton*>("uninstallButton");
            ASSERT_TRUE(uninstall);
            // The visible region is clipped by the parents, so it equals the button's full
            // rectangle only when no edge is cut off.
            EXPECT_EQ(uninstall->visibleRegion().boundingRect(), uninstall->rect());
            const QRect inWindow(uninstall->mapTo(window, QPoint(0, 0)), uninstall->size());
            EXPECT_TRUE(QRect(QPoint(0, 0), grabbed.size()).contains(inWindow));
        }
        if (page.name == "log-share-sheet") {
            // Over a signed-in window, the sheet sends for its account; nothing is chosen, and no row looks it.
            auto* sheet = window->findChild<LogShareSheet*>();
            ASSERT_TRUE(sheet);
            auto* recipient = sheet->findChild<QWidget*>("recipientLabel");
            ASSERT_TRUE(recipient);
            auto* text = recipient->findChild<QLabel*>("text");
            ASSERT_TRUE(text);
            EXPECT_EQ(text->text().toStdString(), "提供先: acme / user01");
            EXPECT_FALSE(sheet->findChild<QTableWidget*>("filesTable")->currentIndex().isValid());
        }
    }
    // The pages of the sheets, alerts and the action panel left nothing open behind them.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // Not fatal, so one run names each window left open.
        if (top != window && top->isVisible()) ADD_FAILURE() << top->metaObject()->className() << " still shown";
    }
    EXPECT_FALSE(app->controller().session.get());
}

}  // namespace

// Font fallback for some texts (a long path among Japanese) leaves patterns that fontconfig keeps
// to the end of the process: not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    // Has to precede QApplication, which picks its platform plugin on construction. The last
    // argument replaces a value already in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1", "group"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The event loop is not started here; events run when a test spins it, as waitFor does.
    return RUN_ALL_TESTS();
}
