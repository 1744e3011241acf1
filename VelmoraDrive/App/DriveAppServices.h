#pragma once
// The features the shell reaches through AppServices that this part of the program provides: the
// menu tidier, the diagnostics subscriber, the crash-report submission at launch and the two log
// actions of the Help menu; the update check; the uninstall; and the settings and log pages the main
// window hosts.
#include "VelmoraDrive/AppServices.h"
#include "VelmoraDrive/DiagnosticsSubscriber.h"
#include "VelmoraDrive/DriveUpdateCheck.h"
#include "VelmoraDrive/LogMenuActions.h"

#include <memory>
#include <sys/types.h>
#include <unistd.h>

class DriveApp;
class QWidget;

class DriveAppServices : public AppServices {
public:
    // Before the application launches: what the services need of it (its window, alerts, workspace).
    void attach(DriveApp& app);

    void installMainMenuTidier() override;
    void installDiagnosticsSubscriber() override;
    Platform::Async::Task<> submitPendingCrashReport(DriveController& controller) override;
    void exportLogs(DriveController& controller) override;
    void showLogsInFinder(DriveController& controller) override;
    // The launch's check and the user's ("更新を確認…", the settings page's button): the release
    // check, the prompt, the installation (isBusy meanwhile) and the quit that hands over to the
    // installer.
    Platform::Async::Task<> checkForUpdates(DriveController& controller, bool userInitiated) override;
    // The menu item's and the settings page's uninstall: the confirmation, then the uninstall.
    void requestUninstall(DriveController& controller) override;

    // The pages of the "設定" and "ログ" sections, made anew each time their section is selected.
    QWidget* makeSettingsPage(QWidget* parent);
    QWidget* makeLogPage(QWidget* parent);

    // The subscriber a source of diagnostics hands its payloads to (none before installation).
    DiagnosticsSubscriber* diagnosticsSubscriber() const { return subscriber_.get(); }

    // The process the installer waits for before it swaps the application: this one, unless a test
    // runs the update in process and hands it a stand-in.
    void setInstallerWaitsFor(pid_t pid) { installerWaitsFor_ = pid; }

private:
    DriveUpdateCheck::Context updateContext(DriveController& controller);

    DriveApp* app_ = nullptr;
    pid_t installerWaitsFor_ = ::getpid();
    std::unique_ptr<LogMenuActions> logActions_;
    std::unique_ptr<MetricKitSubscriber> subscriber_;
};
