#include "VelmoraDrive/App/SnapshotPages.h"

#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/DriveController.h"

#include <QApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QWidget>

namespace {

namespace Steps = DriveControllerTypes;

// The sign-in page in one state: signed out, the step and the notice as given.
std::function<void(DriveApp&)> signIn(Steps::AuthStep step, std::optional<DriveController::DeviceNotice> notice = {}) {
    return [step, notice](DriveApp& app) {
        DriveController& controller = app.controller();
        controller.selectedSection = DriveController::Section::login;
        controller.authStep = step;
        controller.deviceNotice = notice;
    };
}

}  // namespace

namespace SnapshotPages {

std::vector<Page> all() {
    return {
        Page{"window", [](DriveApp&) {}},
        // The sign-in page: signed out, single sign-on waiting, the three steps of the sheet and the
        // device notice (a sheet or notice is grabbed as its own window). The re-sign-in form shows
        // only while signed in; its state is grabbed by the view tests (VELMORA_SNAPSHOT_DIR).
        Page{"login-signed-out", signIn(Steps::NoStep{})},
        Page{"login-sso-waiting", signIn(Steps::SSOWaitingStep{"00000000-0000-4000-8000-000000000000", "demo"})},
        Page{"login-sheet-two-factor", signIn(Steps::TwoFactorStep{"snapshot"})},
        Page{"login-sheet-device-application", signIn(Steps::DeviceApplicationStep{"snapshot", false})},
        Page{"login-sheet-device-rejected", signIn(Steps::DeviceRejectedStep{"snapshot", std::string("部署外の端末のため")})},
        Page{"login-device-notice",
             signIn(Steps::NoStep{}, DriveController::DeviceNotice{
                                         "デバイスの申請完了", "デバイスの申請が完了しました。\n現在、オーナーによる承認を待っています。"
                                                             "承認が完了するまでしばらくお待ちください。"})},
        // Dismissed again, so the pages after this one are grabbed without it.
        Page{"login-notice-dismissed", signIn(Steps::NoStep{})},
    };
}

std::optional<std::filesystem::path> grab(DriveApp& app, const Page& page, const std::filesystem::path& folder) {
    if (page.prepare) page.prepare(app);
    // The views re-read on a queued change: let them before the grab.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const std::filesystem::path file = folder / (page.name + ".png");
    // A sheet or an alert over the window is a window of its own: it is what the page shows.
    QWidget* shown = QApplication::activeModalWidget();
    QPixmap pixmap = (shown ? shown : app.window().widget())->grab();
    if (pixmap.isNull() || !pixmap.save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return file;
}

}  // namespace SnapshotPages
