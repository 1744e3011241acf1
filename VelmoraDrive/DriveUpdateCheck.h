#pragma once
// The update check as the user meets it: at launch (silent when there is nothing to do) and when the
// user asks (always ending in an alert), then the prompt, the installation and its failure alert.
// DriveUpdateFlow decides and words each step; this runs the steps on the main thread, shows their
// alerts and keeps the window as the user had it. The release fetch and the download wait on a
// worker; extraction, verification and the installer's start run on the main thread and hold it
// while they work.
//
// The controller owns the busy flag and the way to the quit and hands them over as hooks; the
// platform's services come as parts. Both are copied into the running task.
#include "Platform/Async/Task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace Platform {
class AlertPresenter;
class MainWindow;
class Workspace;
namespace Async {
class MainExecutor;
}
}  // namespace Platform

namespace DriveUpdateCheck {

struct Hooks {
    // Set for the whole installation (another update, a sign-in or an uninstall sets it too).
    std::function<bool()> isBusy;
    std::function<void(bool)> setBusy;
    // Brings the application forward, ignoring other applications.
    std::function<void()> activateApplication;
    // A quit request through the application's delegate; the check makes it on the next turn.
    std::function<void()> terminate;
};

struct Parts {
    Platform::Async::MainExecutor* executor = nullptr;  // required
    std::shared_ptr<Platform::AlertPresenter> alerts;   // required
    std::shared_ptr<Platform::Workspace> workspace;     // none: the download page cannot be opened
    std::shared_ptr<Platform::MainWindow> mainWindow;   // none: no window to bring forward
    // Where the application is installed: <install-location setting>/VelmoraDrive.app.
    std::filesystem::path installLocation;
    // The process whose end the installer waits for before it swaps the application: this one.
    pid_t installerWaitsFor = ::getpid();
};

struct Context {
    Parts parts;
    Hooks hooks;
};

// The launch's check (userInitiated false: reads the previous update's failure marker, shows
// nothing when there is nothing to do) or the user's (leaves the marker, always ends in an alert).
Platform::Async::Task<> checkForUpdates(Context context, bool userInitiated);

}  // namespace DriveUpdateCheck
