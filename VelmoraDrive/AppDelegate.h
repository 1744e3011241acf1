#pragma once
// The application delegate: what happens between the end of the program's start and the first poll
// cycle (the location check, the run marker and crash detection, log housekeeping, the launch task),
// what a click on a banner does, and the quit decision: every quit request (a Quit item, SIGTERM,
// SIGINT) asks applicationShouldTerminate, which disconnects a registered drive within 5 seconds
// before it lets the program end. Toolkit-free: the program drives it through QtApplication, tests
// through ScriptedApplication.
#include "Platform/Async/Task.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/MainWindow.h"
#include "Platform/Desktop/NotificationCenter.h"
#include "VelmoraDrive/AppLocationCheck.h"
#include "VelmoraDrive/AppServices.h"

#include <functional>
#include <memory>

class DriveController;

class AppDelegate final : public Platform::ApplicationDelegate {
public:
    struct Parts {
        std::shared_ptr<DriveController> controller;
        Platform::Application* application = nullptr;
        Platform::MainWindow* mainWindow = nullptr;
        Platform::AlertPresenter* alerts = nullptr;
        std::shared_ptr<Platform::NotificationCenter> notificationCenter;
        std::shared_ptr<AppServices> services;
        // The location check; AppLocationCheck::current with the application's own defaults when empty.
        std::function<AppLocationCheck::Current()> locationCheck;
    };

    explicit AppDelegate(Parts parts);
    ~AppDelegate() override;

    // The launch steps, once, after the window exists: ends by starting the launch task.
    void applicationDidFinishLaunching();

    Platform::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    void applicationDidBecomeActive() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    // A click on a banner.
    void didReceiveNotificationResponse(const Platform::NotificationResponse& response);

    // Brings the application and its window forward.
    void showMainWindow();

    bool launchRejected() const { return launchRejected_; }
    // The launch task has run to its end.
    bool isLaunchFinished() const { return launchFinished_; }
    static constexpr double quitDisconnectTimeout = 5;

private:
    Platform::Async::Task<> launchTask();
    void refreshNotificationAuthorization();

    Parts parts_;
    bool launchRejected_ = false;
    bool launchFinished_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
