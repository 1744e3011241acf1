#pragma once
// The application put together on Qt: the runtime on the Qt loop, the one controller with the
// desktop's services and the file provider manager, the main window with its content slot and menu
// bar, the tray icon with its menu model, the application delegate, and the quit requests of
// SIGTERM and SIGINT. The views of later work plug in here: the main view fills the window's content
// slot (window().setContent), the menu-bar menu replaces the tray's interim model
// (setMenuBarModel), and features reached from the shell override AppServices.
#include "Platform/Desktop/QtApplication.h"
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Platform/Desktop/QtMainExecutor.h"
#include "VelmoraDrive/AppDelegate.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/DriveWindow.h"
#include "VelmoraDrive/Views/MainMenu.h"
#include "VelmoraDrive/Views/StatusItem.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <memory>

namespace Platform {
class AlertPresenter;
}  // namespace Platform

class DriveApp {
public:
    struct Options {
        std::shared_ptr<AppServices> services;
        // Controller parts a caller sets itself (tests, the snapshot tool); the rest are the process's.
        std::shared_ptr<Platform::FileProvider::Manager> fileProviderManager;
        bool useProcessManager = true;  // without a manager given: the manager of this user's drives
        std::shared_ptr<Platform::NotificationCenter> notificationCenter;
        std::shared_ptr<Platform::Workspace> workspace;
        // The presenter of the application's alerts and save panels (the Qt one when not given).
        std::shared_ptr<Platform::AlertPresenter> alertPresenter;
        std::shared_ptr<Platform::Clock> clock;
        // Whether SIGTERM and SIGINT become quit requests.
        bool handleSignals = true;
    };

    // Needs the QApplication; makes everything, shows nothing yet.
    explicit DriveApp(Options options);
    ~DriveApp();
    DriveApp(const DriveApp&) = delete;
    DriveApp& operator=(const DriveApp&) = delete;

    // Shows the window and the tray icon, then runs the delegate's launch steps.
    void launch();

    Platform::Async::QtMainExecutor& executor() { return *executor_; }
    DriveController& controller() { return *controller_; }
    std::shared_ptr<DriveController> sharedController() { return controller_; }
    DriveWindow& window() { return *window_; }
    MainMenu& mainMenu() { return *mainMenu_; }
    StatusItem& statusItem() { return *statusItem_; }
    AppDelegate& delegate() { return *delegate_; }
    Platform::QtApplication& application() { return *application_; }
    AppServices& services() { return *services_; }
    // The presenter of the application's alerts and save panels.
    std::shared_ptr<Platform::AlertPresenter> alertPresenter() const;
    // What the window's content and the tray's menu are made with.
    Views::ViewEnvironment& views() { return *views_; }

    // The tray menu's model from now on (the menu-bar menu view takes the interim one's place).
    void setMenuBarModel(std::shared_ptr<MenuBarModel> model);

    // The program: one instance per user, offscreen without a display, the process's parts, then the
    // Qt loop until the quit. Answers the exit status.
    static int main(int argc, char** argv);

private:
    void refresh();

    Options options_;
    std::shared_ptr<AppServices> services_;
    std::unique_ptr<Platform::Async::QtMainExecutor> executor_;
    std::unique_ptr<DriveWindow> window_;
    std::unique_ptr<Platform::QtApplication> application_;
    std::shared_ptr<Platform::AlertPresenter> alerts_;
    std::shared_ptr<DriveController> controller_;
    std::unique_ptr<Platform::QtChangeCoalescer> coalescer_;
    ChangeSignal::Connection changeConnection_;
    // What the window's content and the tray's menu are made with.
    std::unique_ptr<Views::ViewEnvironment> views_;
    std::unique_ptr<MainMenu> mainMenu_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<AppDelegate> delegate_;
};
