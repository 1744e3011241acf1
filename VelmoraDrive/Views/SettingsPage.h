#pragma once
// The settings page: the version with a manual update check, the start-up and notification
// preferences, the consent to send logs after a crash, the sheet that sends chosen logs, a full
// resync behind a confirmation (signed in only) and the uninstall entry. The four preferences of
// the shared suite are written the moment their toggle changes, and only then: setting the toggles
// up when the page appears writes nothing.
#include "Platform/Async/Task.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/LoginItem.h"
#include "VelmoraDrive/Published.h"

#include <QWidget>

#include <functional>
#include <memory>

class DriveController;
class LogShareSheet;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace Platform {
class QtChangeCoalescer;
}

class SettingsPage final : public QWidget {
public:
    // What the page's buttons reach beyond the controller's fields.
    struct Actions {
        std::shared_ptr<Platform::LoginItem> loginItem;
        std::shared_ptr<Platform::AlertPresenter> alerts;  // the resync confirmation
        // "更新を確認": the user-initiated update check.
        std::function<Platform::Async::Task<>()> checkForUpdates;
        // "アンインストール…": asks and uninstalls.
        std::function<Platform::Async::Task<>()> confirmUninstall;
        // The confirmed "再同期".
        std::function<void()> requestFullReenumeration;
        std::function<void()> openNotificationSettings;
        // Asked when the page appears; stores the status in the controller's notificationAuthorization.
        std::function<void()> refreshNotificationAuthorization;
        // Registers or unregisters the login item; none: the page does it through `loginItem` and
        // reports a failure in the controller's errorMessage.
        std::function<void(bool)> setLaunchAtLogin;
    };

    // What the controller itself offers: its login item and launch-at-login, the resync, the
    // notification settings and the authorization refresh through its notification centre. The
    // update check and the uninstall are the caller's to add.
    static Actions controllerActions(const std::shared_ptr<DriveController>& controller,
                                     std::shared_ptr<Platform::AlertPresenter> alerts);

    SettingsPage(std::shared_ptr<DriveController> controller, Actions actions, QWidget* parent = nullptr);
    ~SettingsPage() override;

    // Re-reads the controller's fields (the page calls it after every burst of changes).
    void refresh();
    // The sheet while it shows.
    LogShareSheet* logShareSheet() const { return logShare_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCheckBox* addToggle(QWidget* section, const char* objectName, const std::string& title,
                         const std::string& description, bool initial);
    void onLaunchAtLoginChanged(bool on);
    void confirmResync();
    void presentLogShare();
    void spawnAction(const std::function<Platform::Async::Task<>()>& action);

    std::shared_ptr<DriveController> controller_;
    Actions actions_;
    Platform::QtChangeCoalescer* coalescer_ = nullptr;
    ChangeSignal::Connection connection_;
    bool appeared_ = false;
    bool confirmingResync_ = false;
    LogShareSheet* logShare_ = nullptr;

    QCheckBox* launchAtLogin_ = nullptr;
    QCheckBox* openWindowOnStartup_ = nullptr;
    QCheckBox* showDriveAtLogin_ = nullptr;
    QCheckBox* notificationsEnabled_ = nullptr;
    QCheckBox* shareLogsOnCrash_ = nullptr;
    QWidget* notificationWarning_ = nullptr;
    QPushButton* checkForUpdates_ = nullptr;
    QPushButton* uninstall_ = nullptr;
    QWidget* resyncSection_ = nullptr;
    QLabel* resyncDescription_ = nullptr;
    QProgressBar* resyncSpinner_ = nullptr;
    QPushButton* resync_ = nullptr;
};
