#pragma once
// The uninstall, as the application menu's item and the settings page start it: the confirmation,
// then the steps that sign out, remove the program's domains keeping what was not sent, unregister
// the login item, move the conflict copies out, delete the program's data, move the bundle to the
// Trash and quit. Everything runs on the main thread; the file work is synchronous there.
//
// The controller owns the state the uninstall reads and writes (busy, uninstalling, the session, the
// health check, the places where unsent files were preserved, the domain flag), the sign-out, the
// domain removal, the pending count, and the way to the window and to the quit; it hands them over
// as hooks. The platform's services come as parts. Both are copied into the running task.
#include "Platform/Async/Task.h"
#include "Platform/FileProvider/Domain.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
struct Alert;
class AlertPresenter;
class LoginItem;
class Workspace;
}  // namespace Platform
namespace Platform::FileProvider {
class Manager;
}

namespace DriveUninstall {

// The menu item (before the quit item, followed by a separator, disabled while busy) and the
// settings page's button start confirmUninstall.
inline constexpr const char* menuItemTitle = "Velmora Drive をアンインストール…";

struct Hooks {
    std::function<bool()> isBusy;
    // Whether a user is signed in (the controller's session is set).
    std::function<bool()> isSignedIn;
    // How many items the file provider still has pending for the active domain.
    std::function<Platform::Async::Task<std::size_t>()> pendingItemCount;
    // isBusy and isUninstalling set, the places preserved during the uninstall emptied.
    std::function<void()> markUninstalling;
    // The sign-out that calls the service and waits for pending changes (both flags true).
    std::function<Platform::Async::Task<>()> signOut;
    // The health-check task cancelled and forgotten.
    std::function<void()> cancelHealthTask;
    // Removes one domain, preserving unsent files; answers where they were preserved.
    std::function<Platform::Async::Task<std::optional<std::filesystem::path>>(Platform::FileProvider::Domain)>
        removeDomainPreservingUnsent;
    // Appends to / reads the places preserved during the uninstall (the sign-out appends too).
    std::function<void(std::filesystem::path)> addPreservedPlace;
    std::function<std::vector<std::filesystem::path>()> preservedPlaces;
    // isDomainRegistered set to false.
    std::function<void()> markDomainsRemoved;
    // Before each alert: the application forward (ignoring other applications), the main window in
    // front as the key window, the application forward again.
    std::function<void()> activateApplication;
    std::function<void()> showMainWindow;
    // Asks the application to terminate at once.
    std::function<void()> terminate;
};

struct Parts {
    std::shared_ptr<Platform::AlertPresenter> alerts;                      // required
    std::shared_ptr<Platform::Workspace> workspace;                        // none: the bundle cannot go to the Trash
    std::shared_ptr<Platform::FileProvider::Manager> fileProviderManager;  // none: no domain to list
    std::shared_ptr<Platform::LoginItem> loginItem;                        // none: nothing to unregister
    // The installed bundle to move to the Trash (the main bundle's folder unless a test says so).
    std::optional<std::filesystem::path> bundle;
};

struct Context {
    Parts parts;
    Hooks hooks;
};

// Does nothing while busy; otherwise asks (with the pending count while signed in) and, on
// "アンインストール", runs uninstall.
Platform::Async::Task<> confirmUninstall(Context context);
// The uninstall's steps; ends by asking the application to terminate.
Platform::Async::Task<> uninstall(Context context);

// The texts, as the alerts and the log show them.
std::string confirmationText(std::size_t pendingCount);
std::string evacuationLogLine(std::size_t evacuationFolders, bool leftovers);
std::string summaryText(const std::vector<std::filesystem::path>& preservedPlaces,
                        const std::vector<std::filesystem::path>& evacuationFolders,
                        const std::optional<std::filesystem::path>& keptBaseFolder);
std::string trashFailureText();
// The three alerts: the confirmation (with the pending count's line from 1 on), the summary (its
// informative text given) and the failed move to the Trash.
Platform::Alert confirmationAlert(std::size_t pendingCount);
Platform::Alert summaryAlert(std::string summary);
Platform::Alert trashFailureAlert();
// The domains the uninstall removes: "VelmoraDrive." followed by an account key, and "VelmoraDrive".
bool isOwnDomain(const std::string& identifier);

}  // namespace DriveUninstall
