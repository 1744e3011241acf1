#pragma once
// The window's menu bar, in place of the application menu this desktop does not have:
//   "Velmora Drive": "Velmora Drive をアンインストール…" (off while busy), a separator,
//                    "Velmora Drive を終了" (Ctrl+Q)
//   "ウインドウ":     "閉じる" (Ctrl+W: hides the window)
//   "ヘルプ":         "Velmora Drive ヘルプ", a separator, "ログを書き出す…", "ログをファイルマネージャで表示",
//                    a separator, "更新を確認…" (off while busy)
// Every action carries an action name (its objectName) that the main-menu tidier reads.
#include <QObject>
#include <functional>

class QAction;
class QMainWindow;
class QMenu;

struct MainMenuActions {
    std::function<void()> uninstall;
    std::function<void()> terminate;
    std::function<void()> closeWindow;
    std::function<void()> openHelp;
    std::function<void()> exportLogs;
    std::function<void()> showLogsInFinder;
    std::function<void()> checkForUpdates;
};

class MainMenu final : public QObject {
    Q_OBJECT
public:
    // The action names.
    static constexpr const char* uninstallAction = "uninstall:";
    static constexpr const char* terminateAction = "terminate:";
    static constexpr const char* closeAction = "closeWindow:";
    static constexpr const char* helpAction = "showHelp:";
    static constexpr const char* exportLogsAction = "exportLogs:";
    static constexpr const char* showLogsAction = "showLogsInFinder:";
    static constexpr const char* checkForUpdatesAction = "checkForUpdates:";

    // Fills the window's menu bar; actions with no callable do nothing.
    MainMenu(QMainWindow* window, MainMenuActions actions);

    // isBusy: the update check and the uninstall are off while a sign-in, sign-out or update runs.
    void setBusy(bool busy);

    QAction* action(const char* name) const;

private:
    QAction* add(QMenu* menu, const QString& title, const char* name, std::function<void()> run);
    QMainWindow* window_;
};
