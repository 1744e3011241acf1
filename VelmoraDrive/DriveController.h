#pragma once

#include <algorithm>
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
//   DriveControllerSignIn.cpp       password sign-in, two-factor, device application, single sign-on,
//                                   completing a sign-in and switching accounts
//   DriveControllerPolling.cpp      poll loop, poll cycle, restriction pause and resume
//   DriveControllerSyncStatus.cpp   upload-aware gate and the sync status list
//   DriveControllerTreeSync.cpp     full tree sync
//   DriveControllerConflictCopies.cpp  copies of this machine's versions before a remote overwrite
//   DriveControllerLogs.cpp         crash reports at launch, log sharing
#include "Platform/Async/Task.h"
#include "Platform/Clock.h"
#include "Platform/Defaults.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/MainWindow.h"
#include "Platform/Desktop/NotificationCenter.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/FileProvider/Manager.h"
#include "Platform/Keychain.h"
#include "Shared/DriveChangeBatch.h"
#include "Shared/DriveDeviceStatus.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveSignInOutcomes.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "VelmoraDrive/DriveControllerTypes.h"
#include "VelmoraDrive/DriveDomainRemoval.h"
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
#include <stop_token>
#include <string>
#include <vector>

class DriveAPIClient;
struct TokenPair;
namespace Platform::Http {
class Session;
}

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
        // Optional: activated when the window is brought forward (a banner's click).
        Platform::Application* application = nullptr;
        // The application's own defaults (AllowRunOutsideApplications, DiskSpaceThresholdMB, the
        // install location); none reads as empty.
        std::shared_ptr<Platform::Defaults> ownDefaults;
        // The program as a login item; none: changes fail with a text.
        std::shared_ptr<Platform::LoginItem> loginItem;
        // How the unsent check reads whether a file of the drive is dataless or uploaded.
        std::shared_ptr<DriveDomainRemoval::FileStates> fileStates;
        // The help site's page, opened by the help item; empty or not https: the item does nothing.
        std::string helpSiteURL;
        // Gives the heap's free pages back to the system once a full tree sync or a poll cycle has
        // freed what it read (run on a worker); none: nothing is given back.
        std::function<void()> releaseFreedMemory;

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
    // How many rows of syncItems failed: the status shows them, so that an item the service keeps
    // refusing is never hidden behind "同期中".
    std::size_t failedSyncItemCount() const {
        const auto& items = syncItems.get();
        return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const SyncItem& item) {
            return std::holds_alternative<SyncItem::Failed>(item.state);
        }));
    }
    Published<std::int64_t> syncCompletedCount{objectWillChange, 0};
    Platform::TimePoint syncSessionStart;
    std::map<std::string, SyncItem> lastSyncRows;
    // The entries of lastSyncRows that had never reached the service (no version yet), with the
    // folder they were in: one that leaves the pending set is finished only if it is still there.
    std::map<std::string, Platform::FileProvider::ItemIdentifier> lastUnsentCreations;
    struct RecentlyDone {
        SyncItem item;
        Platform::TimePoint at;
    };
    std::map<std::string, RecentlyDone> recentlyDone;
    std::optional<Platform::TimePoint> syncIdleSince;
    // Refreshes overlap (the page's loop, a poll, the sync page's buttons) and end in any order: the
    // list of a refresh that began before the last published one is older than it and is dropped.
    std::uint64_t syncRefreshesBegun = 0;
    std::uint64_t syncRefreshPublished = 0;
    Published<std::optional<DeviceNotice>> deviceNotice{objectWillChange, std::nullopt};
    Published<std::optional<DriveDeviceStatus>> deviceRestriction{objectWillChange, std::nullopt};
    Published<bool> isReloginForDevice{objectWillChange, false};
    Published<std::optional<DriveSharedState::Session>> session{objectWillChange, std::nullopt};
    Published<bool> isDomainRegistered{objectWillChange, false};
    // Whether the drive's own process serves the registered domain; false from the moment it is
    // found ended until it serves again (started again by the manager, or by adding the domain).
    Published<bool> isDriveServing{objectWillChange, true};
    // Whether that process, serving, cannot read the session it works with (its keychain does not
    // answer): nothing is sent or fetched until it can.
    Published<bool> driveCannotReadCredentials{objectWillChange, false};
    // Whether that process, serving, has the drive mounted: while it is not, what is put in the
    // drive's folder reaches nothing, and the drive does not show as syncing.
    Published<bool> isDriveMounted{objectWillChange, true};
    // Whether the drive is disconnected: from the start signed in and from the activation (the last
    // quit disconnected it) until a reconnection is answered, again from the quit's disconnection,
    // and from when the manager finds it disconnected by another program until the next poll cycle
    // has connected it again. Nothing is sent or fetched meanwhile, and the drive does not show as
    // syncing.
    Published<bool> isDriveDisconnected{objectWillChange, false};
    Published<bool> isPolling{objectWillChange, false};
    // Whether the service answers: set by the answers of the health check and the poll cycles, and
    // false once a request of a cycle has waited serviceSilenceLimit without an answer. Signed in, it
    // starts false: nothing has been heard from the service yet.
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
    // A sign-in completion is running (at most one runs; a success meanwhile is dropped).
    bool isCompletingLogin = false;
    Published<std::optional<Platform::TimePoint>> syncRetryRequestedAt{objectWillChange, std::nullopt};

    // MARK: Activation and status (DriveController.cpp)

    // The single entry into the syncing state, after a sign-in or at launch: asks the manager to add
    // the domain (not waited for), checks the item schema, starts polling and the full tree sync and,
    // with "showDriveAtLogin", reveals the drive.
    Task<> activateDrive();
    SyncStateCounts syncStateCounts() const;

    // MARK: Launch (DriveControllerLaunch.cpp)

    // The controller's part of the launch, run once by the launch task: the disk space check, the
    // removal of the legacy and the stale domains, then signed out (health loop), signed out because
    // "autoLogin" is off, or the stored session renewed and the drive activated (offline, device
    // restriction and expiry being the other outcomes). Never fails; isBusy is false afterwards.
    Task<> performLaunchSequence();
    // Logs the free space of the home folder's volume and tells the user when it is below the
    // application's "DiskSpaceThresholdMB" (5 GiB when below 1).
    Task<> checkDiskSpace();
    // The threshold in bytes for a setting in megabytes; none when it does not fit (no notice then).
    static std::optional<std::int64_t> diskSpaceThreshold(std::int64_t megabytes);
    static constexpr std::int64_t defaultDiskSpaceThreshold = 5368709120;
    // The available bytes of the volume that holds `folder`; throws std::system_error.
    static std::int64_t availableCapacity(const std::filesystem::path& folder);

    // Brings the application and the main window forward.
    void showMainWindow();
    // Registers (true) or unregisters the program as a login item; a failure sets errorMessage.
    void setLaunchAtLogin(bool enabled);
    // Opens the help site's page with the browser (nothing, logged, without a valid address).
    void openHelp();

    // MARK: Quit (DriveControllerDomains.cpp)

    // Stops polling and disconnects the domain temporarily within `timeoutSeconds`, logging the outcome.
    Task<> disconnectForQuit(double timeoutSeconds);
    // True when the framework confirmed the temporary disconnection before the time-out.
    Task<bool> disconnectWithTimeout(std::shared_ptr<Platform::FileProvider::DomainManager> manager,
                                     double timeoutSeconds);
    static constexpr const char* quitDisconnectReason =
        "Velmora Drive が終了しているため、同期を停止しています。アプリを起動すると再開します。";

    // MARK: Domain removal (DriveControllerDomains.cpp)

    // Removes the bare "VelmoraDrive" domain of older builds, the first one listed.
    Task<> removeLegacyDomain();
    // Removes, one after another through the unsent check, every "VelmoraDrive." domain other than
    // the active one (all of them without a session), then refreshes the registration.
    Task<> removeStaleDomains(bool hasSession);
    // Removes the domain: everything when the unsent check confirms all sent within 10 s, else with
    // unsent files preserved; answers the folder that keeps them, none when nothing was kept or the
    // removal failed.
    Task<std::optional<std::filesystem::path>> removeDomainPreservingUnsent(Platform::FileProvider::Domain domain);
    struct UnsentCheck {
        bool allSent = false;
        std::string detail;
    };
    Task<UnsentCheck> inspectUnsentItems(Platform::FileProvider::Domain domain);
    static constexpr double unsentCheckTimeout = 10;
    // The sign-out's removal of the active domain (nothing while none is registered).
    Task<> removeDomainForLogout();
    // Asks for a full re-enumeration: the journal reset, a tree sync, the root and working set signalled.
    void requestFullReenumeration();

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
    // Asks the drive's process to lift the disconnection, unless a request is under way; not waited
    // for. Tried after adding the domain, at every poll cycle and when the process serves again,
    // until it is answered.
    void reconnectDrive();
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
    // A click on a banner: the sign-in section for "auth-expired", else notifications; the window forward.
    Task<> handleNotificationResponse(Platform::NotificationResponse response);
    // The effective permission from the centre's settings (authorized with alerts off reads denied).
    void refreshNotificationAuthorization(const Platform::NotificationSettings& settings);
    // Starts the desktop's notification settings where it can; else nothing, logged.
    void openNotificationSettings();

    // MARK: Pending items (DriveController.cpp)

    // The items the file provider system still has to sync for the active domain, in its order;
    // empty without a registered domain, a session or a manager. Stops after the page that brings
    // the list to 50000 items; an enumeration error keeps what came before it, and so does a
    // listing not finished within pendingItemsTimeout (logged) or a cancel.
    Task<std::vector<Platform::FileProvider::ItemRecord>> pendingItems();
    static constexpr std::size_t pendingItemsPageLimit = 50000;
    static constexpr double pendingItemsTimeout = 10;
    // Reads an enumerator to its end, page after page from the initial page sorted by name, asking
    // no further page once `limit` items are in; complete only when the last page came. Ends with
    // what came so far (incomplete) once `timeout` has passed or when the task is cancelled.
    struct PagedItems {
        std::vector<Platform::FileProvider::ItemRecord> items;
        bool complete = false;
        bool timedOut = false;
    };
    static Task<PagedItems> enumerateAll(std::shared_ptr<Platform::FileProvider::Enumerator> enumerator,
                                         std::size_t limit = pendingItemsPageLimit,
                                         Platform::Duration timeout = std::chrono::seconds(10));

    // MARK: Sign-in (DriveControllerSignIn.cpp)

    // The password sign-in: checks the three inputs, sends them with the stored device token and
    // hands the answer to handleLoginOutcome. The password is used for the request only.
    Task<> login(std::string company, std::string loginId, std::string password);
    // A sign-in answer of any path: the two-factor step, a device step or notice, or a success that
    // completes a new sign-in (in its own task) or a re-sign-in of the signed-in account.
    void handleLoginOutcome(const DriveLoginOutcome& outcome, const std::string& company, const std::string& loginId);
    Task<> submitTwoFactor(std::string code, bool useRecovery);
    // From the rejection to a new application (reapply).
    void beginDeviceApplication();
    Task<> submitDeviceApplication(std::string message);
    // A device verdict for the signed-in account: the restriction recorded with its notice.
    Task<> applyDeviceStatusWhileSignedIn(DriveDeviceStatus status);
    // The re-sign-in with the current account that lets this machine apply for approval.
    void beginRelogin();

    // Opens the company's single sign-on page in the browser and waits for the service to complete
    // it (a poll every 3 s, 60 at most). A new start cancels the wait it replaces.
    void startSSOLogin(const std::string& company);
    // The user's cancel of a waiting single sign-on.
    void cancelLogin();
    static constexpr int ssoPollLimit = 60;

    // Makes the account active (removing another account's domain first), stores the session and
    // the login preferences, publishes the signed-in state and activates the drive. A session the
    // keychain does not take (its unlock cancelled) ends the sign-in with sessionNotStoredText.
    static constexpr const char* sessionNotStoredText =
        "ログイン情報を保存できませんでした。キーリングのロックを解除してから、もう一度ログインしてください。";
    Task<> completeLogin(DriveSharedState::Session newSession, DriveSharedState::Account account,
                         std::string company, bool viaSSO);
    Task<> switchAccountIfNeeded(DriveSharedState::Account account);
    // Same domain and, when either lacks a user id, the same login id, else the same user id.
    static bool isSameAccount(const DriveSharedState::Account& a, const DriveSharedState::Account& b);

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
    // The user's sign-out after the confirmation: the core with the service told, then the notice.
    Task<> logout();
    // Counts the pending items for the sign-out confirmation (logoutPrompt).
    Task<> requestLogout();
    // The refresh step of the launch's rotation: also records a user id the session lacks.
    static TokenPair launchRefreshOperation(const std::string& refreshToken, std::stop_token stop);
    // The refresh step of the ahead-of-time renewal.
    static TokenPair proactiveRefreshOperation(const std::string& refreshToken, std::stop_token stop);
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
    // How long a request of a cycle may wait for the service before the application shows offline;
    // the request itself goes on to its own time-out.
    static constexpr std::chrono::seconds serviceSilenceLimit = pollInterval;
    static constexpr double pendingDeleteDelay = 7;
    // How many cycles have started, for tests and benchmarks.
    std::int64_t cyclesStarted() const { return cyclesStarted_; }
    // The fetch-and-apply step of a cycle: the sync engine with the reconciling change source over
    // `client`, on the database of `account`, with this machine's versions kept before they are
    // overwritten. Fails as the engine does.
    // `waiting` is told, on any thread, as each request of the fetch goes out (true) and ends (false).
    Task<DriveSyncEngine::Outcome> fetchRemoteChanges(std::shared_ptr<DriveAPIClient> client,
                                                      std::optional<DriveSharedState::Account> account,
                                                      std::function<void(bool waiting)> waiting = {});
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
    // Whether the folder still holds an item of that name (true when nobody can say otherwise).
    Task<bool> localChildExists(Platform::FileProvider::ItemIdentifier folder, std::string name);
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
    // A cycle whose fetch the gate put off still asks the service whether it answers, so an outage
    // while files are being sent shows as one.
    Task<> checkServiceAnswers();
    // The requests of the cycles, watched on the main thread: one left unanswered for
    // serviceSilenceLimit makes the application offline.
    struct RequestWatch;
    std::shared_ptr<RequestWatch> requestWatch_;
    // A request went out (waiting) or ended at `at`, read on the thread that asked: the main thread
    // may learn of it later, and the silence is counted from when it happened.
    void requestWaiting(bool waiting, Platform::TimePoint at);
    // How many requests of the cycles have gone out, as the main thread has been told.
    std::uint64_t requestsSent() const;
    // requestWaiting for any thread: the news goes to the main thread, in the order it came.
    std::function<void(bool waiting)> requestObserver();
    static Task<> watchRequests(std::weak_ptr<DriveController> weak, std::shared_ptr<RequestWatch> watch);
    void serviceFellSilent();
    // The database failure the last failed cycle logged, until a cycle syncs again.
    std::optional<std::string> lastStoreFailure_;
    // `answered`: the fetch asked the service and it answered (a first run only starts the feed,
    // asking nothing, and says nothing of whether the service answers).
    Task<> handleOutcome(const DriveSyncEngine::Outcome& outcome, std::optional<DriveSharedState::Account> account,
                         bool restricted, bool answered);
    // Waiters of the cycle in flight and of the cycle coalesced after it.
    struct CycleWaiters;
    struct FollowUpCycle;
    std::shared_ptr<CycleWaiters> cycleEnd_;
    std::shared_ptr<FollowUpCycle> followUp_;
    bool cycleRunning_ = false;
    // The transport of the cycles' clients, kept from one cycle to the next so that the connection
    // to the service stays open (and its TLS session) instead of being made again every 15 seconds.
    std::shared_ptr<Platform::Http::Session> cycleTransport_;
    TaskHandle loopCycleTask_;
    std::int64_t cyclesStarted_ = 0;
    bool reconnecting_ = false;
    static Task<> healthLoop(std::weak_ptr<DriveController> weak);
    static Task<> ssoWait(std::weak_ptr<DriveController> weak, std::string sessionId, std::string company);
    static Task<> runCompletion(std::weak_ptr<DriveController> weak, DriveSharedState::Session newSession,
                                DriveSharedState::Account account, std::string company, bool viaSSO);
    void applySuccess(const DriveLoginResponse& response, const std::string& company, const std::string& loginId);
    void start();
    void postBanner(const std::string& title, const std::string& body, std::optional<std::string> category);
    Task<> waitForPendingChanges(double timeoutSeconds);
    // The body of performLogout.
    Task<> signOut(bool callServer, bool waitForPending);

    Parts parts_;
};
