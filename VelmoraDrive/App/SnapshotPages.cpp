/*
 * Renders named states of the interface to PNG files. Each page in the list has a function that
 * writes a state straight into the real controller and, where the picture is not simply the window
 * or the modal dialog over it, a second one that picks the widget. grab runs the first, lets Qt
 * work through its queued events, chooses the widget and saves its picture. The pages are meant to
 * run on one application, where fields that a page does not write keep their value from the page
 * before, so the order of the list matters.
 */
#include "VelmoraDrive/App/SnapshotPages.h"

#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/DriveController.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "VelmoraDrive/Views/MenuBarView.h"

namespace {

namespace Steps = DriveControllerTypes;

// The sign-in page in one state: signed out, the step and the notice as given.
std::function<void(DriveApp&)> signIn(Steps::AuthStep step, std::optional<DriveController::DeviceNotice> notice = {}) {
    // Captures copies, because the returned function is stored in a page and runs long after the
    // arguments are gone.
    return [step, notice](DriveApp& app) {
        DriveController& controller = app.controller();
        controller.selectedSection = DriveController::Section::login;
        controller.authStep = step;
        controller.deviceNotice = notice;
    };
}

}  // namespace

namespace SnapshotPages {

namespace {

using SyncItem = DriveController::SyncItem;
using Section = DriveController::Section;

// Canned states on the real controller: what the fields would hold, set directly.
void closeDialogs(DriveApp& app) {
    // A dialog left open by an earlier page would still be the active modal widget, and grab would
    // save it in place of the window. The prompt is cleared as well as the box, since it is the
    // controller's state behind the logout dialog.
    app.controller().logoutPrompt = std::nullopt;
    for (auto* box : app.window().widget()->findChildren<QMessageBox*>()) box->close();
}
// The common starting point: signedIn calls it too, so both kinds of page begin without the
// dialogs, items and notifications of the page before.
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
    c.selectedSection = Section::login;
}
void signedIn(DriveApp& app, Section section, bool online = true,
              std::optional<DriveDeviceStatus> restriction = std::nullopt) {
    // Has to come first, because it resets the session, the restriction, the sync time and the
    // section that are written below.
    signedOut(app, online);
    auto& c = app.controller();
    c.session = DriveSharedState::Session{"acme", "user01", "-", "-", 1, std::nullopt, std::nullopt};
    c.isDomainRegistered = true;
    c.deviceRestriction = restriction;
    c.lastSyncAt = c.now();
    c.selectedSection = section;
}
void withUploads(DriveApp& app, bool notice) {
    auto& c = app.controller();
    // The five items cover four states: uploading twice, failed, waiting and done. The first
    // upload's numbers give 1234567 / 4200000, about 29 percent; the second has 0 for both, where
    // no such share can be formed.
    c.syncItems = std::vector<SyncItem>{
        SyncItem{"1", "見積書.xlsx", std::string("営業"), false, std::string("update"), SyncItem::Uploading{1234567, 4200000}},
        SyncItem{"2", "議事録.docx", std::string("会議"), false, std::string("create"), SyncItem::Uploading{0, 0}},
        SyncItem{"3", "写真", std::string("共有フォルダ"), true, std::nullopt, SyncItem::Failed{"容量が不足しています"}},
        SyncItem{"4", "メモ.txt", std::nullopt, false, std::nullopt, SyncItem::Waiting{}},
        SyncItem{"5", "報告書.pdf", std::string("営業"), false, std::nullopt, SyncItem::Done{}}};
    c.syncCompletedCount = 3;
    // Written in both cases, so that the time set for one page does not remain for the next page
    // that wants none.
    c.syncRetryRequestedAt = notice ? std::optional<Platform::TimePoint>(c.now()) : std::nullopt;
}
void withNotifications(DriveApp& app) {
    auto& c = app.controller();
    // The entries differ on purpose of display: one ends in false and two in true, and one carries
    // a second text while two leave it empty.
    c.notifications = std::vector<DriveController::Notification>{
        {3, c.now(), "競合コピーを作成しました", "見積書.xlsx を別名で保存しました", false},
        {2, c.now(), "ファイルを保護しました", "", true},
        {1, c.now(), "同期を再開しました", "", true}};
}
// The tray's menu as the menu-bar menu fills it.
QWidget* trayMenu(DriveApp& app) {
    // Both objects are made on the first call and kept for the rest of the process. The view stays
    // tied to the views of the application passed then, so later calls have to pass the same one.
    static QMenu* menu = nullptr;
    static Views::MenuBarView* view = nullptr;
    if (!menu) {
        menu = new QMenu;
        view = new Views::MenuBarView(app.views(), menu, menu);
    }
    // The menu is grabbed without being opened, so its entries are brought up to date and its size
    // is set by hand.
    view->refresh();
    menu->adjustSize();
    return menu;
}
QWidget* dialog(DriveApp& app, const char* name) {
    // Handling one event can queue another, so a single round might end before the dialog exists.
    // The box is then found by its object name; if there is none, the null result makes grab
    // return nullopt.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    return app.window().widget()->findChild<QMessageBox*>(QString::fromLatin1(name));
}

}  // namespace

// Builds the pages in the order they are meant to be grabbed. An empty third field leaves the
// choice of widget to grab.
std::vector<Page> all() {
    return {
        Page{"window", [](DriveApp& app) { signedOut(app); }, {}},
        Page{"window-signed-out-offline", [](DriveApp& app) { signedOut(app, false); }, {}},
        Page{"window-online", [](DriveApp& app) { signedIn(app, Section::login); }, {}},
        Page{"window-offline", [](DriveApp& app) { signedIn(app, Section::login, false); }, {}},
        Page{"window-restricted",
             [](DriveApp& app) { signedIn(app, Section::login, true, DriveDeviceStatus::notRegistered); }, {}},
        Page{"sync-empty", [](DriveApp& app) { signedIn(app, Section::sync); }, {}},
        Page{"sync-uploads",
             [](DriveApp& app) {
                 // signedIn empties the item list and clears isTreeSyncing, so the uploads and the
                 // flag have to follow it.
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
                 // Set only after the events above have run; the page's reload would otherwise
                 // come later and replace these entries.
                 withNotifications(app);
             },
             {}},
        Page{"settings", [](DriveApp& app) { signedIn(app, Section::settings); }, {}},
        Page{"log", [](DriveApp& app) { signedIn(app, Section::log); }, {}},
        Page{"menu-signed-out", [](DriveApp& app) { signedOut(app); }, trayMenu},
        Page{"menu-session-expired", [](DriveApp& app) { signedOut(app); app.controller().authExpired = true; }, trayMenu},
        Page{"menu-online", [](DriveApp& app) { signedIn(app, Section::login); }, trayMenu},
        Page{"menu-offline-busy",
             [](DriveApp& app) {
                 signedIn(app, Section::login, false);
                 // signedOut does not reset this field, so it stays true until the next page,
                 // menu-restricted, clears it.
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
                 // Lets the window settle on the new state first, so that the prompt set next
                 // arrives as a change of its own.
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 app.controller().logoutPrompt = 3;
             },
             [](DriveApp& app) { return dialog(app, "logoutConfirmation"); }},
        Page{"confirm-clear-failures",
             [](DriveApp& app) {
                 signedIn(app, Section::sync);
                 withUploads(app, false);
                 for (int i = 0; i < 3; ++i) QApplication::processEvents();
                 // Goes through the page's own button, which the uploads above are there to bring
                 // up. If no such button is found, no dialog opens and the target finds nothing to
                 // grab.
                 if (auto* button = app.window().widget()->findChild<QPushButton*>("clearFailures")) button->click();
             },
             [](DriveApp& app) { return dialog(app, "clearFailuresConfirmation"); }},
        // The sign-in page: signed out, single sign-on waiting, the three steps of the sheet and the
        // device notice (a sheet or notice is grabbed as its own window). The re-sign-in form shows
        // only while signed in; its state is grabbed by the view tests (VELMORA_SNAPSHOT_DIR).
        Page{"login-signed-out", signIn(Steps::NoStep{}), {}},
        Page{"login-sso-waiting", signIn(Steps::SSOWaitingStep{"00000000-0000-4000-8000-000000000000", "demo"}), {}},
        Page{"login-sheet-two-factor", signIn(Steps::TwoFactorStep{"snapshot"}), {}},
        Page{"login-sheet-device-application", signIn(Steps::DeviceApplicationStep{"snapshot", false}), {}},
        Page{"login-sheet-device-rejected", signIn(Steps::DeviceRejectedStep{"snapshot", std::string("部署外の端末のため")}), {}},
        Page{"login-device-notice",
             signIn(Steps::NoStep{}, DriveController::DeviceNotice{
                                         "デバイスの申請完了", "デバイスの申請が完了しました。\n現在、オーナーによる承認を待っています。"
                                                             "承認が完了するまでしばらくお待ちください。"}), {}},
        // Dismissed again, so the pages after this one are grabbed without it.
        Page{"login-notice-dismissed", signIn(Steps::NoStep{}), {}},
    };
}

// Answers the path of the written file, or nullopt when there was no widget, the picture was empty
// or saving failed. The folder has to exist already, since saving does not create it.
std::optional<std::filesystem::path> grab(DriveApp& app, const Page& page, const std::filesystem::path& folder) {
    if (page.prepare) page.prepare(app);
    // The views re-read on a queued change: let them before the grab.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const std::filesystem::path file = folder / (page.name + ".png");
    // A sheet or an alert over the window is a window of its own: it is what the page shows.
    QWidget* shown = QApplication::activeModalWidget();
    // The page's own target comes first, then the active modal widget, then the main window. A
    // target that returns null is not replaced by the window, so a missing dialog is never saved
    // as a picture of something else.
    QWidget* target = page.target ? page.target(app) : (shown ? shown : app.window().widget());
    if (!target) return std::nullopt;
    QPixmap pixmap = target->grab();
    if (pixmap.isNull() || !pixmap.save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return file;
}

}  // namespace SnapshotPages
