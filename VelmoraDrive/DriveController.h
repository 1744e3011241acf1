#pragma once
// DriveController: the application's one controller. It holds the state the views show (the
// published fields, each assignment of which sends `objectWillChange`) and owns every long-running
// activity of the application: the poll loop, the health-check loop, the full tree sync and the
// single sign-on wait. Everything here runs on the main thread of its executor; work that waits
// (the service, the store, the file provider manager) suspends a task and resumes there, and the
// service client and the store are only ever called on the worker pool.
//
// Loops and runs hold the controller weakly: each step that touches it checks that it still exists.
//
// The operations of other areas are declared where their subject is and grow there:
//   DriveController.cpp             construction, activation, domains, notifications, pending items
//   DriveControllerSession.cpp      session expiry, token renewal, sign-out, health loop, restriction
//   DriveControllerPolling.cpp      poll loop, poll cycle, restriction pause and resume
//   DriveControllerSyncStatus.cpp   upload-aware gate and the sync status list
//   DriveControllerTreeSync.cpp     full tree sync
//   DriveControllerConflictCopies.cpp  copies of this machine's versions before a remote overwrite
//   DriveControllerLogs.cpp         crash reports at launch, log sharing
#include "Platform/Async/Task.h"
#include "Platform/Clock.h"
#include "Platform/Defaults.h"
#include "Platform/Desktop/MainWindow.h"
#include "Platform/Desktop/NotificationCenter.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/FileProvider/Manager.h"
#include "Platform/Keychain.h"
#include "Shared/DriveChangeBatch.h"
#include "Shared/DriveDeviceStatus.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "VelmoraDrive/DriveControllerTypes.h"
#include "VelmoraDrive/DriveSyncEngine.h"
#include "VelmoraDrive/LocalFiles.h"
#include "VelmoraDrive/Published.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class DriveAPIClient;

class DriveController : public std::enable_shared_from_this<DriveController> {
    struct Passkey {};

public:
    using Section = DriveControllerTypes::Section;
    using AuthStep = DriveControllerTypes::AuthStep;
    using DeviceNotice = DriveControllerTypes::DeviceNotice;
    using SyncItem = DriveControllerTypes::SyncItem;
    using SyncStateCounts = DriveControllerTypes::SyncStateCounts;
    using Notification = DriveMetadataStore::Notification;
    using TaskHandle = Platform::Async::TaskHandle;
    template <typename T = void>
    using Task = Platform::Async::Task<T>;

    // What the controller is made from. The clock, the settings suite, the state directory and the
    // keychain become the process's (the shared code reads them process-wide, and there is one
    // controller per process); the executor's clock must be the same clock.
    struct Parts {
        Platform::Async::MainExecutor* executor = nullptr;
        std::shared_ptr<Platform::Clock> clock;
        std::shared_ptr<Platform::Defaults> settings;
        std::filesystem::path stateDirectory;
        std::shared_ptr<Platform::Keychain::Backend> keychain;
        // None: no manager can be had, and what would ask one is skipped.
        std::shared_ptr<Platform::FileProvider::Manager> fileProviderManager;
        // None: no banner is shown (rows are still recorded and listed).
        std::shared_ptr<Platform::NotificationCenter> notificationCenter;
        std::shared_ptr<LocalFiles> localFiles;
        // Optional: without them the drive is not revealed and the window not brought forward.
        std::shared_ptr<Platform::Workspace> workspace;
        std::shared_ptr<Platform::MainWindow> mainWindow;

        // The process's own clock, settings suite, state directory, keychain and mounted files.
        static Parts ofProcess(Platform::Async::MainExecutor& executor);
    };

    // Constructs the controller (reading the account, the session, its expiry mark and the device
    // restriction; never fails) and starts what construction starts: the registration check, the
    // load of the stored notifications and, while signed out, the health-check loop.
    static std::shared_ptr<DriveController> make(Parts parts);
    DriveController(Passkey, Parts parts);
    ~DriveController();
    DriveController(const DriveController&) = delete;
    DriveController& operator=(const DriveController&) = delete;

    const Parts& parts() const { return parts_; }
    Platform::Async::MainExecutor& executor() const { return *parts_.executor; }
    Platform::TimePoint now() const { return parts_.clock->now(); }

    // MARK: State. Published fields send objectWillChange on every assignment.

    ChangeSignal objectWillChange;

    Published<std::vector<SyncItem>> syncItems{objectWillChange, {}};
    Published<std::int64_t> syncCompletedCount{objectWillChange, 0};
    Platform::TimePoint syncSessionStart;
    std::map<std::string, SyncItem> lastSyncRows;
    struct RecentlyDone {
        SyncItem item;
        Platform::TimePoint at;
    };
    std::map<std::string, RecentlyDone> recentlyDone;
    std::optional<Platform::TimePoint> syncIdleSince;
    Published<std::optional<DeviceNotice>> deviceNotice{objectWillChange, std::nullopt};
    Published<std::optional<DriveDeviceStatus>> deviceRestriction{objectWillChange, std::nullopt};
    Published<bool> isReloginForDevice{objectWillChange, false};
    Published<std::optional<DriveSharedState::Session>> session{objectWillChange, std::nullopt};
    Published<bool> isDomainRegistered{objectWillChange, false};
    Published<bool> isPolling{objectWillChange, false};
    Published<bool> isOnline{objectWillChange, true};
    Published<Platform::NotificationAuthorizationStatus> notificationAuthorization{
        objectWillChange, Platform::NotificationAuthorizationStatus::notDetermined};
    Published<bool> authExpired{objectWillChange, false};
    Published<bool> isBusy{objectWillChange, false};
    Published<std::optional<Platform::TimePoint>> lastSyncAt{objectWillChange, std::nullopt};
    Published<std::optional<std::string>> errorMessage{objectWillChange, std::nullopt};
    Published<std::optional<std::string>> infoMessage{objectWillChange, std::nullopt};
    Published<AuthStep> authStep{objectWillChange, DriveControllerTypes::NoStep{}};
    Published<std::vector<Notification>> notifications{objectWillChange, {}};
    Published<Section> selectedSection{objectWillChange, Section::login};
    TaskHandle pollTask;
    TaskHandle ssoTask;
    TaskHandle treeSyncTask;
    std::int64_t treeSyncGeneration = 0;
    Published<bool> isTreeSyncing{objectWillChange, false};
    bool announcesResyncCompletion = false;
    std::string pendingCompany;
    std::string pendingLoginId;
    Published<std::optional<std::int64_t>> logoutPrompt{objectWillChange, std::nullopt};
    bool isTearingDown = false;
    bool isUninstalling = false;
    std::vector<std::filesystem::path> preservedDuringUninstall;
    TaskHandle healthTask;
    Published<std::optional<Platform::TimePoint>> syncRetryRequestedAt{objectWillChange, std::nullopt};

    // MARK: Activation and status (DriveController.cpp)

    // The single entry into the syncing state, after a sign-in or at launch: asks the manager to add
    // the domain (not waited for), checks the item schema, starts polling and the full tree sync and,
    // with "showDriveAtLogin", reveals the drive.
    Task<> activateDrive();
    SyncStateCounts syncStateCounts() const;

    // MARK: Domains (DriveController.cpp)

    // "VelmoraDrive." + the account key with the display name "Velmora - " + login id; without an
    // account "VelmoraDrive" / "Velmora".
    static Platform::FileProvider::Domain makeDomain(const std::optional<DriveSharedState::Account>& account);
    // The manager of the domain of `account` (the current account when not given); none when there
    // is no manager.
    std::shared_ptr<Platform::FileProvider::DomainManager> domainManager(
        const std::optional<DriveSharedState::Account>& account) const;
    std::shared_ptr<Platform::FileProvider::DomainManager> activeDomainManager() const;
    // Sets isDomainRegistered from the registered domains (a failed or missing list counts as empty).
    void refreshDomainRegistration(const std::vector<Platform::FileProvider::Domain>& domains);
    // Asks the manager for the registered domains and refreshes isDomainRegistered from them.
    Task<> refreshDomainRegistration();
    // The end of an add request: the error text or the reconnection, then the registration again.
    Task<> handleAddDomainResult(std::exception_ptr error, Platform::FileProvider::Domain domain);
    // Reveals the drive's folder in the file manager.
    Task<> openInFinder();
    // Asks the system to enumerate the containers (none: the root) and then the working set again,
    // for the domain of `account`. Without a manager nothing is signalled.
    void signalContainers(const std::optional<DriveSharedState::Account>& account,
                          const std::set<std::optional<std::string>>& containers, bool workingSet = true);

    // MARK: Notifications (DriveController.cpp)

    // One notice of the application itself: recorded as shown, other pending rows posted, the list
    // reloaded, then a banner (with `category` when given) when notifications are enabled.
    Task<> notify(std::string title, std::string body, std::optional<std::string> category = std::nullopt);
    // Shows the rows other processes queued (one banner, or one summary banner for several), marks
    // them posted and reloads the list. Store errors are swallowed.
    Task<> postPendingNotifications();
    // Reads every stored notification, newest first (a store error gives the empty list).
    Task<> reloadNotifications();

    // MARK: Pending items (DriveController.cpp)

    // The items the file provider system still has to sync for the active domain, in its order;
    // empty without a registered domain, a session or a manager. Stops after the page that brings
    // the list to 50000 items; an enumeration error keeps what came before it.
    Task<std::vector<Platform::FileProvider::ItemRecord>> pendingItems();
    static constexpr std::size_t pendingItemsPageLimit = 50000;

    // MARK: Session (DriveControllerSession.cpp)

    // A refused session while signed in: the expiry handling; ignored (logged) during or after a
    // sign-out.
    Task<> handleSessionInvalid();
    // Signs out locally without telling the service, marks the session expired, selects the sign-in
    // page, tells the user and brings the window forward; ignored while a sign-out runs.
    Task<> handleAuthExpired();
    // Renews the tokens when the session's last renewal is missing or 12 hours old.
    Task<> refreshTokensIfNeeded();
    static constexpr double tokenRenewalAge = 43200;
    // The sign-out core: stops the loops, sends the deferred deletions, removes the domain, clears
    // the bookkeeping and the stored session, starts the health loop. Never fails.
    Task<> performLogout(bool callServer, bool waitForPendingChanges);
    // Stops the single sign-on wait and closes the sign-in step.
    void cancelSSO();
    // Records a device restriction reported by the service and pauses syncing with its notice.
    Task<> applyDeviceRestriction(DriveDeviceStatus status);
    // Ends a recorded restriction: clears the record and the controller's restriction state and,
    // when a record existed, tells the system the drive is reachable again, re-reads it, completes a
    // never-completed tree and runs one extra poll cycle at once (not stored, not cancellable).
    Task<> deviceRestrictionLifted();
    // Starts the signed-out health-check loop unless one runs.
    void startHealthTask();
    void stopHealthTask();

    // MARK: Polling (DriveControllerPolling.cpp)

    // Starts the loop (one cycle at once, then one 15 s after the end of each) unless one runs.
    void startPolling();
    // Cancels the loop and the cycle the loop has in flight (that cycle ends at its next wait, as if
    // it had not run); a loop stopped in its sleep still runs one more cycle.
    void stopPolling();
    // One poll cycle on the main thread; never fails. Cycles of one controller never overlap: a call
    // made while a cycle runs waits for it and is served by one more cycle after it (calls made
    // meanwhile share that cycle, which is periodic only when all of them asked for periodic).
    Task<> pollOnce(bool periodic);
    static constexpr std::chrono::seconds pollInterval{15};
    static constexpr double pendingDeleteDelay = 7;
    // How many cycles have started, for tests and benchmarks.
    std::int64_t cyclesStarted() const { return cyclesStarted_; }
    // The fetch-and-apply step of a cycle: the sync engine with the reconciling change source over
    // `client`, on the database of `account`, with this machine's versions kept before they are
    // overwritten. Fails as the engine does.
    Task<DriveSyncEngine::Outcome> fetchRemoteChanges(std::shared_ptr<DriveAPIClient> client,
                                                      std::optional<DriveSharedState::Account> account);
    static constexpr double changeSourceMargin = 30;

    // MARK: Upload-aware gate and sync status list (DriveControllerSyncStatus.cpp)

    // True when a periodic cycle should skip its fetch: uploads active (pending items not listed as
    // failed, or an own operation completed less than 10 s ago), online, not restricted, and the last
    // successful fetch less than 300 s ago. Prunes stale progress rows on the way. Never fails.
    Task<bool> shouldDeferFetch(bool restricted);
    static constexpr double uploadStaleAfter = 600;
    static constexpr double recentOwnCompletion = 10;
    static constexpr double longestFetchDeferral = 300;
    // Rebuilds syncItems and syncCompletedCount from the pending items, the progress rows and the
    // own completions of the current sync session.
    Task<> refreshSyncItems();
    // Whether the item of a failed row still exists locally (true when nobody can say otherwise).
    Task<bool> localFileExists(std::string itemKey);
    // The sync page's two actions: ask the system to send failed items again; forget the failures.
    void retryFailedItems();
    void clearFailedItems();
    static constexpr double doneEntryLifetime = 5;
    static constexpr double idleSessionRestart = 60;

    // MARK: Full tree sync (DriveControllerTreeSync.cpp)

    void startTreeSync(const std::string& reason);
    void restartTreeSync(const std::string& reason);
    Task<> announceResyncResult(bool success);

    // MARK: Conflict copies (DriveControllerConflictCopies.cpp)

    // Before a batch overwrites files this machine saved within the hour, uploads each local
    // version beside its file under a conflict-copy name and queues a notice; answers the ids kept.
    // `account` is the one whose database the batch goes to.
    Task<std::set<std::string>> preserveOverwrittenLocalVersions(const DriveChangeBatch& batch,
                                                                 std::shared_ptr<DriveAPIClient> client,
                                                                 std::optional<DriveSharedState::Account> account);

    // MARK: Crash reports and log sharing (DriveControllerLogs.cpp)

    // Once per start, after the launch sequence: sends the queued crash reports when
    // "shareLogsOnCrash" is on and a report account is known, and logs the outcome. The sending runs
    // on the worker pool. Never fails.
    Task<> submitPendingCrashReport();
    // Sends the chosen log files with the description (trimmed; blank means none) to support: the
    // archive is built here on the main thread, the requests on the worker pool. `progress` is told
    // each accepted chunk's fraction on the uploading thread, not on the main thread. Throws
    // DriveAPIError::invalidResponse at once without a report account (nothing logged), else the
    // failure of the registration, of a chunk or of the commit (the latter two after a cancel).
    Task<> shareLogs(std::string description, std::vector<DriveLog::File> files,
                     std::function<void(double)> progress);

private:
    static Task<> runTreeSync(std::weak_ptr<DriveController> weak, std::shared_ptr<DriveAPIClient> client,
                              std::string reason, std::int64_t generation,
                              std::optional<DriveSharedState::Account> account, bool clearSyncedMark);
    void startTreeSync(const std::string& reason, bool clearSyncedMark);
    static Task<> pollLoop(std::weak_ptr<DriveController> weak);
    // One cycle, its steps in order; `account` is the one it was started for.
    Task<> runCycle(bool periodic, std::optional<DriveSharedState::Account> account);
    // Runs one cycle as a task of its own and waits for it; `fromLoop` lets stopPolling reach it.
    Task<> runCycleTask(bool periodic, bool fromLoop);
    Task<> handleFetchFailure(std::exception_ptr failure);
    Task<> handleOutcome(const DriveSyncEngine::Outcome& outcome, std::optional<DriveSharedState::Account> account,
                         bool restricted);
    // Waiters of the cycle in flight and of the cycle coalesced after it.
    struct CycleWaiters;
    struct FollowUpCycle;
    std::shared_ptr<CycleWaiters> cycleEnd_;
    std::shared_ptr<FollowUpCycle> followUp_;
    bool cycleRunning_ = false;
    TaskHandle loopCycleTask_;
    std::int64_t cyclesStarted_ = 0;
    static Task<> healthLoop(std::weak_ptr<DriveController> weak);
    void start();
    void postBanner(const std::string& title, const std::string& body, std::optional<std::string> category);
    Task<> removeActiveDomain();
    Task<> waitForPendingChanges(double timeoutSeconds);

    Parts parts_;
};
