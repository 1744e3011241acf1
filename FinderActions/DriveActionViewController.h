#pragma once
// DriveActionViewController: the action extension's principal object. The file manager's entries
// start it for one of the two actions (protect, unprotect) with the selected items, or to explain an
// error of the drive's domain. It keeps the panel's state, runs the watchdog and the protect and
// unprotect flow on the main thread, and completes the request when the user closes the panel.
//
// The state lives here, not in the window: the window (DriveActionPanel) shows it and is told of
// every change through refreshUI(), which works before any window exists. Everything here runs on
// the main thread of the runtime the controller is given.
#include "Platform/Async/Async.h"
#include "Platform/FileProvider/Manager.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveNode.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the system hands the extension along with its request.
struct ExtensionContext {
    // The domain of the selected items; none when it is not known.
    std::optional<std::string> domainIdentifier;
    // Ends the extension's request (the panel goes away).
    std::function<void()> completeRequest;
};

// One selected item: its identifier in the domain, or, for a path the host could not map (outside
// the drive, in another domain, no host), none and the path's last component for the log line.
struct ActionItem {
    std::optional<Platform::FileProvider::ItemIdentifier> identifier;
    std::string unmappedName;
};

class DriveActionViewController : public std::enable_shared_from_this<DriveActionViewController> {
public:
    static constexpr const char* protectActionIdentifier = "com.ostrane-storage.velmora.drive.action.protect";
    static constexpr const char* unprotectActionIdentifier = "com.ostrane-storage.velmora.drive.action.unprotect";
    static constexpr Platform::Duration watchdogTimeout = std::chrono::seconds(30);

    // `manager` gives the file provider manager of the process (none when there is no host).
    DriveActionViewController(Platform::Async::MainExecutor& executor, ExtensionContext context,
                              std::function<std::shared_ptr<Platform::FileProvider::Manager>()> manager);

    // MARK: Panel state (main thread)
    bool finished() const { return finished_; }
    const std::string& stateTitle() const { return stateTitle_; }
    const std::string& stateMessage() const { return stateMessage_; }
    const std::vector<std::string>& results() const { return results_; }
    bool hadError() const { return hadError_; }

    // The window that shows the state: told of every change. None: nothing is shown yet.
    void setView(std::function<void()> refresh);
    // The window has been built and shows the state reached so far.
    void viewLoaded();
    // Tells the window to show the state.
    void refreshUI();

    // MARK: Entry points (main thread; each returns at once)
    void prepareForAction(const std::string& actionIdentifier, std::vector<ActionItem> items);
    void prepareForError(const std::exception_ptr& error);
    // OK (or Return once finished).
    void closeAction();

    // True once the action task (when one was started) has ended; the watchdog is not waited for.
    bool isActionTaskDone() const { return actionTask_.isDone(); }
    // Called on the main thread when the action task has ended (after its summary).
    void setOnActionEnded(std::function<void()> ended);

    // The texts of an error: what the user reads (a service error's own message), and what a log
    // line shows (the error's form without names, escaped).
    static std::string localizedDescription(const std::exception_ptr& error);
    static std::string textDescription(const std::exception_ptr& error);

    // MARK: The flow
    // The panel's title for an action identifier.
    static std::string title(const std::string& actionIdentifier);
    // The current domain: "VelmoraDrive." and the selected account's key, or "VelmoraDrive".
    static Platform::FileProvider::Domain currentDomain();
    Platform::Async::Task<> performAction(std::string actionIdentifier, std::vector<ActionItem> items, std::string title);
    Platform::Async::Task<std::optional<std::string>> resolveNodeId(Platform::FileProvider::ItemIdentifier identifier);
    // The refusal text for a node that is not a file of the shared folder; none otherwise.
    static std::optional<std::string> protectPrecondition(const DriveNode& node);
    Platform::Async::Task<> protect(DriveNode node, std::shared_ptr<DriveAPIClient> client);
    Platform::Async::Task<> unprotect(DriveNode node, std::shared_ptr<DriveAPIClient> client,
                                      std::optional<std::int64_t> userId);
    Platform::Async::Task<> applyResult(DriveNode node);
    void finishWithSummary(const std::string& title);
    // The working state of an action: its title and "処理中…" (the action entry point's first step).
    void showWorking(const std::string& title);

private:
    // One outcome of an item: the title of its notification, its result line, the same line with
    // the names as a log line may show them, and whether it is a success.
    struct Outcome {
        std::string notificationTitle;
        std::string line;
        std::string lineForLog;
        bool success = false;
    };
    Platform::Async::Task<> record(Outcome outcome);
    Platform::Async::Task<> recordNodeNotFound(std::string identifierForLog);
    Platform::Async::Task<> watchdog(std::string title);
    std::shared_ptr<Platform::FileProvider::DomainManager> domainManager();

    Platform::Async::MainExecutor& executor_;
    ExtensionContext context_;
    std::function<std::shared_ptr<Platform::FileProvider::Manager>()> manager_;
    std::function<void()> view_;
    std::function<void()> onActionEnded_;

    bool finished_ = false;
    std::string stateTitle_ = "Velmora Drive";
    std::string stateMessage_ = "処理中…";
    std::vector<std::string> results_;
    bool hadError_ = false;

    // Kept only to know when the process may end: the controller neither awaits nor cancels it.
    Platform::Async::TaskHandle actionTask_;
};
