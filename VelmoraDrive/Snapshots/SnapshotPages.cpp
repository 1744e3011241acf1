#include "VelmoraDrive/Snapshots/SnapshotPages.h"

#include "FinderActions/DriveActionPanel.h"
#include "FinderActions/DriveActionViewController.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Defaults.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Platform/FileProvider/Error.h"
#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Uninstall/DriveUninstall.h"
#include "VelmoraDrive/Uninstall/DriveUninstallFiles.h"
#include "VelmoraDrive/Views/LogShareSheet.h"

#include <QApplication>
#include <algorithm>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "VelmoraDrive/Views/MenuBarView.h"

namespace SnapshotPages {

namespace {

namespace Steps = DriveControllerTypes;

using SyncItem = DriveController::SyncItem;
using Section = DriveController::Section;

// The action extension's panel of the page being grabbed: its own window, as the file manager's
// action shows it.
std::shared_ptr<DriveActionViewController> actionController;
QPointer<DriveActionPanel> actionPanel;

// The shared settings of the run, while a page reads settings of its own.
std::shared_ptr<Platform::Defaults> runSettings;

// The sign-in form reads its login type from the shared settings: a page that needs another one is
// given a suite of its own for its grab, so the settings of the run are never written.
void useSettings(std::function<void(Platform::Defaults&)> fill) {
    if (!runSettings) runSettings = DriveSettings::sharedSuite();
    auto own = std::make_shared<Platform::Defaults>(Platform::Files::privateTemporaryDirectory() / "snapshot-settings");
    own->removeAll();
    fill(*own);
    DriveSettings::setDefaults(own);
}
void restoreSettings() {
    if (!runSettings) return;
    DriveSettings::setDefaults(runSettings);
    runSettings.reset();
}

// The account of the run, while a page stands for the signed-in account of its canned session
// (what the sheets read from the shared state rather than from the controller).
std::optional<std::optional<DriveSharedState::Account>> runAccount;
void useAccount(const DriveSharedState::Account& account) {
    if (!runAccount) runAccount = DriveSharedState::currentAccount();
    DriveSharedState::setCurrentAccount(account);
}
void restoreAccount() {
    if (!runAccount) return;
    DriveSharedState::setCurrentAccount(*runAccount);
    runAccount.reset();
}

// The window's size while a page taller than it is grabbed whole.
std::optional<QSize> windowSize;
void restoreWindowSize(DriveApp& app) {
    if (!windowSize) return;
    app.window().widget()->resize(*windowSize);
    windowSize.reset();
}

// Canned states on the real controller: what the fields would hold, set directly.
void closeDialogs(DriveApp& app) {
    restoreSettings();
    restoreAccount();
    restoreWindowSize(app);
    app.controller().logoutPrompt = std::nullopt;
    for (auto* box : app.window().widget()->findChildren<QMessageBox*>()) box->close();
    // The sheets and alerts of the page before: every window but the main one goes.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != app.window().widget() && window->isVisible() && qobject_cast<QDialog*>(window)) window->close();
    }
    if (actionPanel) {
        // A working panel refuses to be closed by the user: it goes all the same.
        actionPanel->hide();
        actionPanel->deleteLater();
    }
    actionController.reset();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}
void signedOut(DriveApp& app, bool online = true) {
    closeDialogs(app);
    auto& c = app.controller();
    c.session = std::nullopt;
    c.authExpired = false;
    c.isOnline = online;
    c.deviceRestriction = std::nullopt;
    c.isTreeSyncing = false;
    c.lastSyncAt = std::nullopt;
    c.syncItems = std::vector<SyncItem>{};
    c.notifications = std::vector<DriveController::Notification>{};
    c.syncRetryRequestedAt = std::nullopt;
    c.syncCompletedCount = 0;
    c.authStep = Steps::NoStep{};
    c.deviceNotice = std::nullopt;
    c.isReloginForDevice = false;
    c.infoMessage = std::nullopt;
    c.errorMessage = std::nullopt;
    c.isBusy = false;
    c.selectedSection = Section::login;
}
void signedIn(DriveApp& app, Section section, bool online = true,
              std::optional<DriveDeviceStatus> restriction = std::nullopt) {
    signedOut(app, online);
    auto& c = app.controller();
    c.session = DriveSharedState::Session{"acme", "user01", "-", "-", 1, std::nullopt, std::nullopt};
    c.isDomainRegistered = true;
    c.isDriveServing = true;
    c.driveCannotReadCredentials = false;
    c.isDriveMounted = true;
    c.isDriveDisconnected = false;
    c.deviceRestriction = restriction;
    c.lastSyncAt = c.now();
    c.selectedSection = section;
}
// The sign-in page in one state: signed out, the step and the notice as given.
std::function<void(DriveApp&)> signIn(Steps::AuthStep step, std::optional<DriveController::DeviceNotice> notice = {}) {
    return [step, notice](DriveApp& app) {
        signedOut(app);
        DriveController& controller = app.controller();
        controller.authStep = step;
        controller.deviceNotice = notice;
    };
}
void withUploads(DriveApp& app, bool notice) {
    auto& c = app.controller();
    c.syncItems = std::vector<SyncItem>{
        SyncItem{"1", "見積書.xlsx", std::string("営業"), false, std::string("update"), SyncItem::Uploading{1234567, 4200000}},
        SyncItem{"2", "議事録.docx", std::string("会議"), false, std::string("create"), SyncItem::Uploading{0, 0}},
        SyncItem{"3", "写真", std::string("共有フォルダ"), true, std::nullopt, SyncItem::Failed{"容量が不足しています"}},
        SyncItem{"4", "メモ.txt", std::nullopt, false, std::nullopt, SyncItem::Waiting{}},
        SyncItem{"5", "報告書.pdf", std::string("営業"), false, std::nullopt, SyncItem::Done{}}};
    c.syncCompletedCount = 3;
    c.syncRetryRequestedAt = notice ? std::optional<Platform::TimePoint>(c.now()) : std::nullopt;
}
// The status block in one state of the drive and the service, the sync page beside it.
struct DriveState {
    bool online = true;
    bool serving = true;
    bool cannotRead = false;
    bool mounted = true;
    bool disconnected = false;  // the last quit's disconnection not lifted yet
    bool failure = false;  // an upload the service refuses
    bool answeredBefore = true;  // false: nothing heard from the service yet in this run
};
std::function<void(DriveApp&)> driveIn(DriveState state) {
    return [state](DriveApp& app) {
        signedIn(app, Section::sync, state.online);
        auto& c = app.controller();
        c.isDriveServing = state.serving;
        c.driveCannotReadCredentials = state.cannotRead;
        c.isDriveMounted = state.mounted;
        c.isDriveDisconnected = state.disconnected;
        if (!state.answeredBefore) c.lastSyncAt = std::nullopt;
        std::vector<SyncItem> items{
            SyncItem{"1", "動画.mp4", std::string("営業"), false, std::string("create"), SyncItem::Uploading{0, 67108864}}};
        if (state.failure) items.push_back(SyncItem{"2", "動画.mp4", std::string("営業"), false, std::string("create"),
                                                    SyncItem::Failed{"タイムアウトしました"}});
        // Disconnected, what the take-in brings into the drive waits.
        if (state.disconnected) {
            items = {SyncItem{"1", "f1.txt", std::string("many"), false, std::string("create"), SyncItem::Waiting{}},
                     SyncItem{"2", "f2.txt", std::string("many"), false, std::string("create"), SyncItem::Waiting{}}};
        }
        c.syncItems = items;
    };
}
void withNotifications(DriveApp& app) {
    auto& c = app.controller();
    c.notifications = std::vector<DriveController::Notification>{
        {3, c.now(), "競合コピーを作成しました", "見積書.xlsx を別名で保存しました", false},
        {2, c.now(), "ファイルを保護しました", "", true},
        {1, c.now(), "同期を再開しました", "", true}};
}
// The tray's menu as the menu-bar menu fills it.
QWidget* trayMenu(DriveApp& app) {
    static QMenu* menu = nullptr;
    static Views::MenuBarView* view = nullptr;
    if (!menu) {
        menu = new QMenu;
        view = new Views::MenuBarView(app.views(), menu, menu);
    }
    view->refresh();
    menu->adjustSize();
    return menu;
}
QWidget* dialog(DriveApp& app, const char* name) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    return app.window().widget()->findChild<QMessageBox*>(QString::fromLatin1(name));
}
// An alert of the application, as its presenter shows it over the window.
std::function<void(DriveApp&)> alert(std::function<Platform::Alert()> make) {
    return [make](DriveApp& app) {
        signedIn(app, Section::settings);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        app.alertPresenter()->present(make(), [](std::size_t) {});
    };
}
QWidget* modal(DriveApp&) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    return QApplication::activeModalWidget();
}
// The action panel in the state `prepare` gives its controller.
std::function<void(DriveApp&)> actionPanelIn(std::function<void(DriveActionViewController&)> prepare) {
    return [prepare](DriveApp& app) {
        signedIn(app, Section::login);
        // No file provider manager and no request behind it: the panel shows the states it is given.
        actionController = std::make_shared<DriveActionViewController>(
            app.executor(), ExtensionContext{std::nullopt, [] {}},
            [] { return std::shared_ptr<Platform::FileProvider::Manager>(); });
        actionPanel = new DriveActionPanel(actionController);
        prepare(*actionController);
        actionPanel->show();
    };
}
QWidget* panel(DriveApp&) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    if (actionPanel) actionPanel->adjustSize();
    return actionPanel.data();
}
// The window grown to show the whole of a page that scrolls in it (the settings), so that nothing
// of the page is left out of its grab; its size comes back before the next page.
QWidget* wholeWindow(DriveApp& app) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    QMainWindow* window = app.window().widget();
    int missing = 0;
    for (auto* scroll : window->findChildren<QScrollArea*>()) {
        QWidget* content = scroll->widget();
        if (!scroll->isVisible() || !content) continue;
        const int width = scroll->viewport()->width();
        const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        missing = std::max(missing, height - scroll->viewport()->height());
    }
    if (missing > 0) {
        if (!windowSize) windowSize = window->size();
        window->resize(window->width(), window->height() + missing);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    return window;
}
// Places as the uninstall's summary names them, in the home folder of the run.
std::filesystem::path home() { return Platform::Environment::homeDirectory().value_or(std::filesystem::path("/home/user")); }

}  // namespace

std::vector<Page> all() {
    return {
        Page{"window", [](DriveApp& app) { signedOut(app); }, {}},
        Page{"window-signed-out-offline", [](DriveApp& app) { signedOut(app, false); }, {}},
        Page{"window-online", [](DriveApp& app) { signedIn(app, Section::login); }, {}},
        Page{"window-offline", [](DriveApp& app) { signedIn(app, Section::login, false); }, {}},
        Page{"window-restricted",
             [](DriveApp& app) { signedIn(app, Section::login, true, DriveDeviceStatus::notRegistered); }, {}},
        // The status block in each state of the drive and the service.
        Page{"status-syncing", driveIn({}), {}},
        Page{"status-offline-at-start", driveIn({.online = false, .answeredBefore = false}), {}},
        Page{"status-offline-while-uploading", driveIn({.online = false}), {}},
        Page{"status-offline-after-an-upload-failed", driveIn({.online = false, .failure = true}), {}},
        Page{"status-sync-error", driveIn({.failure = true}), {}},
        Page{"status-not-mounted", driveIn({.mounted = false}), {}},
        Page{"status-cannot-read-credentials", driveIn({.cannotRead = true}), {}},
        Page{"status-drive-ended", driveIn({.serving = false}), {}},
        Page{"status-disconnected-while-taking-files-in", driveIn({.disconnected = true}), {}},
        Page{"notifications-drive-ended-repeatedly",
             [](DriveApp& app) {
                 driveIn({.serving = false})(app);
                 auto& c = app.controller();
                 c.notifications = std::vector<DriveController::Notification>{
                     {2, c.now(), "ドライブのプロセスが繰り返し終了しました",
                      "ドライブはしばらく同期されません。少し時間をおいて自動で起動し直します。", false},
                     {1, c.now(), "ドライブに取り込めなかったファイルがあります",
                      "ドライブが表示されていない間に「Velmora - user01」に置かれたファイルのうち、同じ名前の項目があるなどで"
                      "取り込めなかったものを「/home/user01/Velmora - user01 (未送信)」に残しました。", false}};
                 c.selectedSection = Section::notifications;
             },
             {}},
        Page{"menu-disconnected", driveIn({.disconnected = true}), trayMenu},
        Page{"menu-not-mounted", driveIn({.mounted = false}), trayMenu},
        Page{"menu-offline-while-uploading", driveIn({.online = false}), trayMenu},
        Page{"sync-empty", [](DriveApp& app) { signedIn(app, Section::sync); }, {}},
        Page{"sync-uploads",
             [](DriveApp& app) {
                 signedIn(app, Section::sync);
                 withUploads(app, false);
                 app.controller().isTreeSyncing = true;
             },
             {}},
        Page{"sync-resend-notice-restricted",
             [](DriveApp& app) {
                 signedIn(app, Section::sync, true, DriveDeviceStatus::rejected);
                 withUploads(app, true);
             },
             {}},
        Page{"sync-signed-out", [](DriveApp& app) { signedOut(app); app.controller().selectedSection = Section::sync; }, {}},
        Page{"notifications-empty", [](DriveApp& app) { signedIn(app, Section::notifications); }, {}},
        Page{"notifications",
             [](DriveApp& app) {
                 signedIn(app, Section::notifications);
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();  // the page's own reload first
                 withNotifications(app);
             },
             {}},
        Page{"settings", [](DriveApp& app) { signedIn(app, Section::settings); }, wholeWindow},
        Page{"log", [](DriveApp& app) { signedIn(app, Section::log); }, {}},
        Page{"menu-signed-out", [](DriveApp& app) { signedOut(app); }, trayMenu},
        Page{"menu-session-expired", [](DriveApp& app) { signedOut(app); app.controller().authExpired = true; }, trayMenu},
        Page{"menu-online", [](DriveApp& app) { signedIn(app, Section::login); }, trayMenu},
        Page{"menu-offline-busy",
             [](DriveApp& app) {
                 signedIn(app, Section::login, false);
                 app.controller().isBusy = true;
             },
             trayMenu},
        Page{"menu-restricted",
             [](DriveApp& app) {
                 signedIn(app, Section::login, false, DriveDeviceStatus::pending);
                 app.controller().isBusy = false;
             },
             trayMenu},
        Page{"confirm-logout",
             [](DriveApp& app) {
                 signedIn(app, Section::login);
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 app.controller().logoutPrompt = 3;
             },
             [](DriveApp& app) { return dialog(app, "logoutConfirmation"); }},
        Page{"confirm-clear-failures",
             [](DriveApp& app) {
                 signedIn(app, Section::sync);
                 withUploads(app, false);
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 if (auto* button = app.window().widget()->findChild<QPushButton*>("clearFailures")) button->click();
             },
             [](DriveApp& app) { return dialog(app, "clearFailuresConfirmation"); }},
        // The sign-in page: signed out, single sign-on waiting, the three steps of the sheet and the
        // device notice (a sheet or notice is grabbed as its own window). The re-sign-in form shows
        // only while signed in; its state is grabbed by the view tests (VELMORA_SNAPSHOT_DIR).
        Page{"login-signed-out", signIn(Steps::NoStep{}), {}},
        Page{"login-sheet-two-factor", signIn(Steps::TwoFactorStep{"snapshot"}), {}},
        Page{"login-sheet-device-application", signIn(Steps::DeviceApplicationStep{"snapshot", false}), {}},
        Page{"login-sheet-device-rejected", signIn(Steps::DeviceRejectedStep{"snapshot", std::string("部署外の端末のため")}), {}},
        Page{"login-device-notice",
             signIn(Steps::NoStep{}, DriveController::DeviceNotice{
                                         "デバイスの申請完了", "デバイスの申請が完了しました。\n現在、オーナーによる承認を待っています。"
                                                             "承認が完了するまでしばらくお待ちください。"}), {}},
        // Dismissed again, so the pages after this one are grabbed without it.
        Page{"login-notice-dismissed", signIn(Steps::NoStep{}), {}},
        // The wait shows in the single sign-on form: a form made afresh with that login type (last of
        // the sign-in pages: the form stays until a signed-in page replaces it).
        Page{"login-sso-waiting",
             [](DriveApp& app) {
                 signedIn(app, Section::login);
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 useSettings([](Platform::Defaults& settings) {
                     settings.set(DriveSettings::Key::loginType, "sso");
                     settings.set(DriveSettings::Key::company, "demo");
                 });
                 app.controller().session = std::nullopt;
                 app.controller().lastSyncAt = std::nullopt;
                 app.controller().authStep = Steps::SSOWaitingStep{"00000000-0000-4000-8000-000000000000", "demo"};
             },
             {}},
        // The settings page's sheet for sending logs to support.
        Page{"log-share-sheet",
             [](DriveApp& app) {
                 signedIn(app, Section::settings);
                 // The sheet sends for the signed-in account, as the window behind it shows it.
                 const auto& session = *app.controller().session.get();
                 useAccount(DriveSharedState::Account{session.domain, session.loginId, session.userId});
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 if (auto* button = app.window().widget()->findChild<QPushButton*>("logShareButton")) button->click();
             },
             [](DriveApp& app) -> QWidget* {
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 return app.window().widget()->findChild<LogShareSheet*>();
             }},
        // The uninstall's alerts: the confirmation signed out and with unsent changes, the summary
        // with every kind of line, and the failed move to the Trash.
        Page{"uninstall-confirm", alert([] { return DriveUninstall::confirmationAlert(0); }), modal},
        Page{"uninstall-confirm-unsent", alert([] { return DriveUninstall::confirmationAlert(3); }), modal},
        Page{"uninstall-summary",
             alert([] {
                 auto evacuation = DriveUninstall::firstEvacuationFolder().value_or(home() / "Documents" / "VelmoraDrive");
                 return DriveUninstall::summaryAlert(DriveUninstall::summaryText(
                     {home() / "Velmora - demo (未送信)"}, {evacuation}, std::nullopt));
             }),
             modal},
        Page{"uninstall-summary-leftovers",
             alert([] {
                 return DriveUninstall::summaryAlert(DriveUninstall::summaryText(
                     {}, {}, DriveSharedState::baseDirectory()));
             }),
             modal},
        Page{"uninstall-trash-failed", alert([] { return DriveUninstall::trashFailureAlert(); }), modal},
        // The file manager's action panel: working, finished with nothing of the drive chosen, and
        // the error panel for a drive that needs a sign-in and for another error.
        Page{"action-panel-working",
             actionPanelIn([](DriveActionViewController& c) { c.showWorking(DriveActionViewController::title(
                                                                   DriveActionViewController::protectActionIdentifier)); }),
             panel},
        Page{"action-panel-nothing-found",
             actionPanelIn([](DriveActionViewController& c) { c.finishWithSummary(DriveActionViewController::title(
                                                                   DriveActionViewController::unprotectActionIdentifier)); }),
             panel},
        Page{"action-panel-sign-in-needed",
             actionPanelIn([](DriveActionViewController& c) {
                 c.prepareForError(Platform::FileProvider::makeError(Platform::FileProvider::Error::Code::notAuthenticated));
             }),
             panel},
        Page{"action-panel-error",
             actionPanelIn([](DriveActionViewController& c) {
                 c.prepareForError(std::make_exception_ptr(
                     Platform::FileProvider::Error("NSCocoaErrorDomain", 4, std::string("ファイルが見つかりません。"))));
             }),
             panel},
        // Back to the window, with nothing over it.
        Page{"window-after", [](DriveApp& app) { signedOut(app); }, {}},
    };
}

std::optional<std::filesystem::path> grab(DriveApp& app, const Page& page, const std::filesystem::path& folder) {
    if (page.prepare) page.prepare(app);
    // The views re-read on a queued change: let them before the grab.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const std::filesystem::path file = folder / (page.name + ".png");
    // A sheet or an alert over the window is a window of its own: it is what the page shows.
    QWidget* shown = QApplication::activeModalWidget();
    QWidget* target = page.target ? page.target(app) : (shown ? shown : app.window().widget());
    if (!target) return std::nullopt;
    QPixmap pixmap = target->grab();
    if (pixmap.isNull() || !pixmap.save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return file;
}

}  // namespace SnapshotPages
