#include "VelmoraDrive/App/DriveAppServices.h"

#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/MainMenuTidier/MainMenuTidier.h"
#include "VelmoraDrive/Views/LogPage.h"
#include "VelmoraDrive/Views/SettingsPage.h"

#include <QMainWindow>
#include <QMenuBar>

void DriveAppServices::attach(DriveApp& app) {
    app_ = &app;
    auto controller = app.sharedController();
    LogMenuActions::Parts parts;
    parts.executor = &app.executor();
    parts.clock = controller->parts().clock;
    parts.alerts = app.alertPresenter();
    parts.workspace = controller->parts().workspace;
    parts.mainWindow = controller->parts().mainWindow;
    logActions_ = std::make_unique<LogMenuActions>(parts);
}

void DriveAppServices::installMainMenuTidier() {
    if (app_) MainMenuTidier::install(app_->window().widget()->menuBar());
}

void DriveAppServices::installDiagnosticsSubscriber() {
    if (!subscriber_ && app_) subscriber_ = std::make_unique<MetricKitSubscriber>(app_->controller().parts().clock);
}

Platform::Async::Task<> DriveAppServices::submitPendingCrashReport(DriveController& controller) {
    co_await controller.submitPendingCrashReport();
}

void DriveAppServices::exportLogs(DriveController& controller) {
    if (logActions_) Platform::Async::spawn(controller.executor(), logActions_->exportLogs());
}

void DriveAppServices::showLogsInFinder(DriveController&) {
    if (logActions_) logActions_->showLogsInFinder();
}

QWidget* DriveAppServices::makeSettingsPage(QWidget* parent) {
    auto controller = app_->sharedController();
    SettingsPage::Actions actions = SettingsPage::controllerActions(controller, app_->alertPresenter());
    DriveController* c = controller.get();
    actions.checkForUpdates = [this, c] { return checkForUpdates(*c, true); };
    actions.confirmUninstall = [this, c]() -> Platform::Async::Task<> {
        requestUninstall(*c);
        co_return;
    };
    return new SettingsPage(controller, std::move(actions), parent);
}

QWidget* DriveAppServices::makeLogPage(QWidget* parent) {
    return new LogPage(app_->executor(), [this] { showLogsInFinder(app_->controller()); }, parent);
}
