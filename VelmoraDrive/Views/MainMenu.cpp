/*
 * Fills a window's menu bar from a set of callables, giving each action a fixed object name. That
 * name is the only handle kept: action() searches the bar for it, and setBusy() uses it to switch
 * two entries on and off. The window must outlive this object, which holds it as a plain pointer.
 */
#include "VelmoraDrive/Views/MainMenu.h"

#include "Platform/PlatformWords.h"

#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace {
QString text(std::string_view words) { return QString::fromStdString(std::string(words)); }
}  // namespace

MainMenu::MainMenu(QMainWindow* window, MainMenuActions actions) : window_(window) {
    QMenuBar* bar = window->menuBar();
    // Keeps the bar inside the window even where the desktop offers a global menu bar.
    bar->setNativeMenuBar(false);

    QMenu* app = bar->addMenu(text("Velmora Drive"));
    app->setObjectName(QStringLiteral("applicationMenu"));
    add(app, text("Velmora Drive をアンインストール…"), uninstallAction, actions.uninstall);
    app->addSeparator();
    QAction* quit = add(app, text("Velmora Drive を終了"), terminateAction, actions.terminate);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* windowMenu = bar->addMenu(text("ウインドウ"));
    windowMenu->setObjectName(QStringLiteral("windowMenu"));
    QAction* close = add(windowMenu, text("閉じる"), closeAction, actions.closeWindow);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));

    QMenu* help = bar->addMenu(text("ヘルプ"));
    help->setObjectName(QStringLiteral("helpMenu"));
    add(help, text("Velmora Drive ヘルプ"), helpAction, actions.openHelp);
    help->addSeparator();
    add(help, text("ログを書き出す…"), exportLogsAction, actions.exportLogs);
    add(help, text(Platform::PlatformWords::adapt("ログを Finder で表示")), showLogsAction, actions.showLogsInFinder);
    help->addSeparator();
    add(help, text("更新を確認…"), checkForUpdatesAction, actions.checkForUpdates);
}

// Returns the action so that the caller can add a shortcut. An empty callable is not connected,
// because calling it would throw; its entry stays visible and does nothing.
QAction* MainMenu::add(QMenu* menu, const QString& title, const char* name, std::function<void()> run) {
    QAction* action = menu->addAction(title);
    action->setObjectName(QString::fromLatin1(name));
    // The shortcuts work while the window has the focus, wherever it is inside it.
    action->setShortcutContext(Qt::WindowShortcut);
    if (run) connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
    return action;
}

QAction* MainMenu::action(const char* name) const {
    // The search is recursive, which it must be: the actions belong to the menus, not directly to
    // the bar. The result is null for an unknown name.
    return window_->menuBar()->findChild<QAction*>(QString::fromLatin1(name));
}

void MainMenu::setBusy(bool busy) {
    // Only these two depend on the busy state; the others, quitting included, stay available.
    for (const char* name : {uninstallAction, checkForUpdatesAction}) {
        if (QAction* a = action(name)) a->setEnabled(!busy);
    }
}
