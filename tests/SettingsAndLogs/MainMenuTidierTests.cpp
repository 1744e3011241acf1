/*
 * Checks the tidying of a Qt menu bar, which hides some menus whole and reduces others to a single
 * closing item, and the handling of editing keys for the focused field. Tests build their menus by
 * hand, install the tidier on the bar, let the event queue run and then read the visibility of the
 * menus and their items. The tidier is reached through static functions and stays installed
 * between calls, so it is uninstalled after each test, before the bar is destroyed. The key tests
 * add a window with a line edit on top of the same setup.
 */
#include "VelmoraDrive/MainMenuTidier/MainMenuTidier.h"
#include "tests/support/TestEnvironment.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QVBoxLayout>

namespace {

class MainMenuTidierTest : public VelmoraTest::IsolatedTest {
protected:
    void TearDown() override {
        // Comes before the bar is destroyed, and keeps the installation from carrying over into
        // the next test, where a second install would register nothing.
        MainMenuTidier::uninstallForTesting();
        bar.reset();
        IsolatedTest::TearDown();
    }
    QMenu* menu(const QString& title) { return bar->addMenu(title); }
    static QAction* item(QMenu* menu, const QString& title, const char* action, const QKeySequence& key = {}) {
        QAction* a = menu->addAction(title);
        // The action's identifier, such as "copy:", travels as the object name, apart from the
        // visible title.
        if (action) a->setObjectName(QString::fromLatin1(action));
        if (!key.isEmpty()) a->setShortcut(key);
        return a;
    }
    // Has the same title and shortcut as the closing item of the file menu in the table below, but
    // a different identifier: closeWindow: here, performClose: there.
    static QAction* ownClose(QMenu* menu) { return item(menu, QStringLiteral("閉じる"), "closeWindow:", QKeySequence("Ctrl+W")); }
    // QMenu::isVisible() would tell whether the popup is open. Whether the menu shows in the bar
    // is up to its menuAction().
    static bool visible(QMenu* menu) { return menu->menuAction()->isVisible(); }
    static std::vector<bool> itemsVisible(QMenu* menu) {
        std::vector<bool> out;
        for (QAction* a : menu->actions()) out.push_back(a->isVisible());
        return out;
    }
    int linesStartingWith(const std::string& prefix) {
        int n = 0;
        for (const auto& entry : journal.entries()) n += entry.message.starts_with(prefix);
        return n;
    }
    void settle() { QCoreApplication::processEvents(); }

    std::unique_ptr<QMenuBar> bar = std::make_unique<QMenuBar>();
};

TEST_F(MainMenuTidierTest, OneTableOfMenus) {
    // Holds a copy item and a closing item, and must still come through whole, with both visible.
    QMenu* app = menu(QStringLiteral("Velmora Drive"));
    item(app, QStringLiteral("コピー"), "copy:");
    ownClose(app);
    QMenu* edit = menu(QStringLiteral("編集"));
    // The copy item sits one level down, so the menu's own list holds just the submenu. The menu
    // must be hidden all the same.
    item(edit->addMenu(QStringLiteral("その他")), QStringLiteral("コピー"), "copy:");
    QMenu* view = menu(QStringLiteral("表示"));
    item(view, QStringLiteral("サイドバー"), "toggleSidebar:");
    QMenu* file = menu(QStringLiteral("ファイル"));
    item(file, QStringLiteral("閉じる"), "performClose:", QKeySequence("Ctrl+W"));
    file->addSeparator();
    QMenu* empty = menu(QStringLiteral("空"));
    // A separator is an action too, so to Qt this menu is not empty; it is hidden nevertheless.
    empty->addSeparator();
    QMenu* windows = menu(QStringLiteral("ウインドウ"));
    windows->setObjectName(QString::fromLatin1(MainMenuTidier::windowsMenuName));
    item(windows, QStringLiteral("しまう"), "performMiniaturize:");
    ownClose(windows);
    QMenu* twoCloses = menu(QStringLiteral("二つ"));
    ownClose(twoCloses);
    item(twoCloses, QStringLiteral("ほか"), "other:");
    ownClose(twoCloses);
    QMenu* help = menu(QStringLiteral("ヘルプ"));
    item(help, QStringLiteral("ヘルプ"), "showHelp:");

    MainMenuTidier::install(bar.get());
    settle();

    EXPECT_TRUE(visible(app));
    EXPECT_EQ(itemsVisible(app), (std::vector<bool>{true, true}));
    EXPECT_FALSE(visible(edit));
    EXPECT_FALSE(visible(view));
    EXPECT_FALSE(visible(file));
    EXPECT_FALSE(visible(empty));
    EXPECT_TRUE(visible(windows));
    // One closing item survives a reduction. The Windows menu loses its first item and keeps the
    // second; of the two equal closing items in the other menu, the last one stays.
    EXPECT_EQ(itemsVisible(windows), (std::vector<bool>{false, true}));
    EXPECT_EQ(itemsVisible(twoCloses), (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(visible(help));

    // Later additions to a reduced menu are hidden as they arrive, before any pass.
    QAction* later = item(windows, QStringLiteral("前面に"), "arrangeInFront:");
    // There is no settle() before this check, because the item must be hidden before the event
    // queue gets a turn.
    EXPECT_FALSE(later->isVisible());

    // A menu that no longer qualifies is shown again.
    view->clear();
    // The menu was hidden while it held toggleSidebar:. With other contents it must come back, so
    // its state has to be judged anew and not remembered.
    item(view, QStringLiteral("再読み込み"), "reload:");
    settle();
    EXPECT_TRUE(visible(view));

    // The layout from before the tidying is logged once and lists top-level items: the edit menu
    // shows its submenu's title and not the copy item inside it.
    EXPECT_EQ(linesStartingWith("menu: 整理前の構成 Velmora Drive[コピー,閉じる] / 編集[その他] / "), 1);
    // Logged when the reduced menu's count differs from the last one logged (the Windows menu's 2,
    // the other's 3), and not again while both hold 3 items.
    const int reductions = linesStartingWith("menu: ウインドウメニュー ");
    // At least one line for each of the two reduced menus. The number of passes so far is not
    // fixed, so the total is noted and must not grow with one more pass.
    EXPECT_GE(reductions, 2);
    MainMenuTidier::tidy();
    EXPECT_EQ(linesStartingWith("menu: ウインドウメニュー "), reductions);
}

TEST_F(MainMenuTidierTest, ASecondInstallRegistersNothing) {
    MainMenuTidier::install(bar.get());
    QMenuBar other;
    QMenu* edit = other.addMenu(QStringLiteral("編集"));
    item(edit, QStringLiteral("コピー"), "copy:");
    // This bar's edit menu has a copy item, like the one hidden in the table above. That it stays
    // visible shows the second bar was not taken on.
    MainMenuTidier::install(&other);
    settle();
    EXPECT_TRUE(edit->menuAction()->isVisible());
}

class KeyMonitorTest : public MainMenuTidierTest {
protected:
    void SetUp() override {
        MainMenuTidierTest::SetUp();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        edit = new QLineEdit(window.get());
        layout->addWidget(edit);
        window->show();
        // A widget gets the keyboard focus only while its window is active, so the window is shown
        // and activated before setFocus().
        QApplication::setActiveWindow(window.get());
        edit->setFocus();
        MainMenuTidier::install(bar.get());
        settle();
    }
    void TearDown() override {
        window.reset();
        MainMenuTidierTest::TearDown();
    }
    static std::unique_ptr<QKeyEvent> key(int k, Qt::KeyboardModifiers mods) {
        // The event is made but not sent, so a test can pass it straight to handleKeyDown and read
        // the return value.
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, k, mods);
    }
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child, so it is deleted with the window and needs no delete of
    // its own.
    QLineEdit* edit = nullptr;
};

TEST_F(KeyMonitorTest, EditingKeysReachTheFocusedFieldOnce) {
    ASSERT_EQ(QApplication::focusWidget(), edit);
    QApplication::clipboard()->setText(QStringLiteral("xy"));
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    // A line edit pastes on Ctrl+V by itself. If the tidier handled the key and also let it
    // through, the field would hold "xyxy".
    EXPECT_EQ(edit->text(), QStringLiteral("xy"));
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QApplication::clipboard()->setText(QString());
    // The clipboard was emptied after the first copy, so the "xy" found below comes from this
    // second press, with the selection still in place.
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("xy"));
    // The paste is the one edit so far, so a single undo empties the field and a single redo
    // brings "xy" back.
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QString());
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(edit->text(), QStringLiteral("xy"));
}

TEST_F(KeyMonitorTest, OtherCombinationsPassOn) {
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
    };
    for (const Case& c : {Case{Qt::Key_C, Qt::ControlModifier | Qt::MetaModifier},
                          Case{Qt::Key_C, Qt::ControlModifier | Qt::AltModifier}, Case{Qt::Key_Q, Qt::ControlModifier},
                          Case{Qt::Key_C, Qt::NoModifier}, Case{Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier}}) {
        // The field still has the focus, so the refusal comes from the combination: an extra Meta
        // or Alt, a key that is no editing command, no Ctrl, or Shift added to X.
        EXPECT_FALSE(MainMenuTidier::handleKeyDown(key(c.key, c.mods).get())) << c.key << " " << c.mods.toInt();
    }
    edit->clearFocus();
    window->setFocus();
    // A plain widget has no text to copy. With the focus here, the same Ctrl+C that a field would
    // take is passed on.
    QWidget* nothing = new QWidget(window.get());
    nothing->setFocusPolicy(Qt::StrongFocus);
    nothing->setFocus();
    EXPECT_FALSE(MainMenuTidier::handleKeyDown(key(Qt::Key_C, Qt::ControlModifier).get()));
}

}  // namespace
