/*
 * Runs the application's start, notification clicks and quit around a shared DriveController. The
 * launch steps run in order on the caller and end by spawning launchTask, which awaits the
 * controller's launch sequence, the crash report submission and the update check. A refused
 * location sets launchRejected_, and both quit methods read that flag to leave the run marker
 * alone. Asynchronous callbacks hold a weak_ptr to alive_, or to the controller, and do nothing
 * when it no longer locks.
 */
#include "VelmoraDrive/AppDelegate.h"

#include "Platform/Async/Async.h"
#include "Platform/Clock.h"
#include "Platform/Defaults.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSettings.h"
#include "VelmoraDrive/DriveController.h"

using DriveLog::Level;
using Platform::Async::Task;

// An empty services part gets the do-nothing AppServices, so later steps use it without a null
// check. The controller has no such fallback and must be set.
AppDelegate::AppDelegate(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.services) parts_.services = std::make_shared<AppServices>();
}

AppDelegate::~AppDelegate() { *alive_ = false; }

void AppDelegate::applicationDidFinishLaunching() {
    DriveController& controller = *parts_.controller;
    // 1. Refused outside the install location: the alert, then the quit, and nothing else of the launch.
    AppLocationCheck::Current location =
        parts_.locationCheck ? parts_.locationCheck() : AppLocationCheck::current(controller.parts().ownDefaults.get());
    if (location.result != AppLocationCheck::Result::ok) {
        DriveLog::log(Level::error, Platform::PlatformWords::adapt("launch: アプリケーションフォルダ以外から起動されたため終了します（") +
                                        AppLocationCheck::caseName(location.result) + "）: " + location.bundlePath);
        // Set before the alert, because the quit that follows asks applicationShouldTerminate,
        // which must see it. The marker has not been written at this point, so one found on disk
        // belongs to another run and has to stay.
        launchRejected_ = true;
        Platform::Alert alert;
        alert.style = Platform::AlertStyle::warning;
        alert.messageText = Platform::PlatformWords::adapt("「アプリケーション」フォルダから起動してください");
        alert.informativeText = AppLocationCheck::message(location.result, location.bundlePath, location.alreadyInApplications);
        alert.buttons = {Platform::AlertButton{"終了", false, false}};
        if (parts_.application) parts_.application->activate();
        Platform::Application* application = parts_.application;
        // Ignores the button index and captures the application pointer by value, so it does not
        // depend on the delegate. With no presenter it is called directly, and the refused launch
        // still ends.
        auto terminate = [application](std::size_t) {
            if (application) application->terminate();
        };
        if (parts_.alerts) parts_.alerts->present(alert, terminate);
        else terminate(0);
        return;
    }

    // 2–7. Logs of older versions, the previous run's marker, this run's marker, retention.
    auto migrated = DriveLog::migrateLegacyLogs();
    // One time serves crash detection, the marker, retention and the day roll, so a launch across
    // midnight cannot split them over two days.
    const auto now = controller.now();
    // Must come before writeRunMarker: afterwards the marker would be this run's and say nothing
    // of the previous one.
    std::optional<DriveCrashReporter::Pending> crashed = DriveCrashReporter::detectAbnormalTermination(now);
    DriveCrashReporter::writeRunMarker(now);
    if (!migrated.empty()) DriveLog::logLegacyLogMigration(migrated);
    auto removed = DriveLog::pruneExpiredFiles(now);
    DriveLog::markDayRolled(now);
    if (!removed.empty()) DriveLog::logRetention(static_cast<std::int64_t>(removed.size()));

    // 8. An abnormal end of the previous run.
    if (crashed) {
        // Missing settings count as sharing switched off: the crash is logged but nothing is
        // queued.
        if (controller.parts().settings && controller.parts().settings->boolValue(DriveSettings::Key::shareLogsOnCrash)) {
            // This just queues the report; launchTask later awaits submitPendingCrashReport.
            DriveCrashReporter::enqueue(*crashed);
            DriveLog::log(Level::error, "crash: 前回の起動が異常終了しています（" + crashed->day + " のログを提供します）");
        } else {
            DriveLog::log(Level::error, "crash: 前回の起動が異常終了しています（ログの提供は設定で OFF のため送りません）");
        }
    }

    // 9–12. The menu tidier, the diagnostics, the banners' clicks, the notification permission.
    parts_.services->installMainMenuTidier();
    parts_.services->installDiagnosticsSubscriber();
    if (auto center = parts_.notificationCenter) {
        std::weak_ptr<bool> alive = alive_;
        // The handler captures a raw this, so it locks alive first. The delegate holds the strong
        // reference, and the lock fails once the delegate is destroyed.
        center->setResponseHandler([this, alive](const Platform::NotificationResponse& response) {
            if (alive.lock()) didReceiveNotificationResponse(response);
        });
        // The granted flag is ignored; either answer leads to reading the current settings afresh.
        center->requestAuthorization([this, alive](bool) {
            if (alive.lock()) refreshNotificationAuthorization();
        });
    }

    // 13. The launch task; this returns without waiting for it.
    Platform::Async::spawn(controller.executor(), launchTask());
}

Task<> AppDelegate::launchTask() {
    // A local owner keeps the controller alive across the suspensions, even if the delegate goes
    // away meanwhile.
    std::shared_ptr<DriveController> controller = parts_.controller;
    std::weak_ptr<bool> alive = alive_;
    co_await controller->performLaunchSequence();
    // The delegate may have been destroyed during the await, so this check must precede the next
    // use of parts_.
    if (!alive.lock()) co_return;
    if (!DriveSettings::openWindowOnStartup()) {
        if (parts_.mainWindow) parts_.mainWindow->orderOut();
    }
    // Copied so that the two awaits below run on locals alone; alive is checked again before the
    // member is written. An exception from either await leaves launchFinished_ false.
    std::shared_ptr<AppServices> services = parts_.services;
    co_await services->submitPendingCrashReport(*controller);
    co_await services->checkForUpdates(*controller, false);
    if (alive.lock()) launchFinished_ = true;
}

Platform::TerminateReply AppDelegate::applicationShouldTerminate() {
    DriveController& controller = *parts_.controller;
    // Comes before the marker is cleared: a refused launch has no marker of its own, and an
    // uninstall quits without the disconnect.
    if (launchRejected_ || controller.isUninstalling) return Platform::TerminateReply::terminateNow;
    // From here the quit counts as a clean exit.
    DriveCrashReporter::clearRunMarker();
    // Without both a session and a registered domain there is nothing to disconnect, so the quit
    // need not wait.
    if (!controller.session.get() || !controller.isDomainRegistered.get()) return Platform::TerminateReply::terminateNow;
    std::shared_ptr<DriveController> held = parts_.controller;
    Platform::Application* application = parts_.application;
    std::weak_ptr<bool> alive = alive_;
    // Answers the terminateLater returned below once the disconnect ends. The task owns the
    // controller, while the raw application pointer is used only if the delegate still exists.
    Platform::Async::spawn(controller.executor(), [held, application, alive]() -> Task<> {
        co_await held->disconnectForQuit(quitDisconnectTimeout);
        if (alive.lock() && application) application->replyToApplicationShouldTerminate(true);
    });
    return Platform::TerminateReply::terminateLater;
}

void AppDelegate::applicationWillTerminate() {
    // Same exceptions as in applicationShouldTerminate; in the other cases the marker is cleared
    // here too.
    if (launchRejected_ || parts_.controller->isUninstalling) return;
    DriveCrashReporter::clearRunMarker();
}

void AppDelegate::applicationDidBecomeActive() { refreshNotificationAuthorization(); }

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) showMainWindow();
    return true;
}

void AppDelegate::showMainWindow() {
    if (parts_.application) parts_.application->activate();
    if (parts_.mainWindow) parts_.mainWindow->makeKeyAndOrderFront();
}

void AppDelegate::didReceiveNotificationResponse(const Platform::NotificationResponse& response) {
    std::shared_ptr<DriveController> controller = parts_.controller;
    // The response is copied into the task because the reference may end with this call, before
    // the task has finished.
    Platform::Async::spawn(controller->executor(), [controller, response]() -> Task<> {
        co_await controller->handleNotificationResponse(response);
    });
}

void AppDelegate::refreshNotificationAuthorization() {
    auto center = parts_.notificationCenter;
    if (!center) return;
    // Weak, so a pending settings query does not prolong the controller's life; a late answer is
    // dropped. The delegate itself is not touched, so alive_ is not needed.
    std::weak_ptr<DriveController> weak = parts_.controller;
    center->getNotificationSettings([weak](Platform::NotificationSettings settings) {
        if (auto controller = weak.lock()) controller->refreshNotificationAuthorization(settings);
    });
}
