/*
 * Builds the application's controller and brings its drive into service, from reading the stored
 * account to a registered, connected domain whose state the views can show. Construction restores
 * the saved state, start() hooks up the manager's reports, and activateDrive() adds the domain and
 * begins syncing. An answer to the add leads to handleAddDomainResult() and from there to
 * reconnectDrive(), which clears isDriveDisconnected. Manager reports are posted to the main
 * executor before they touch published fields, while store access goes through offload. Waiting
 * work mostly holds the controller weakly and locks it again on resuming.
 */
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Platform/Memory.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveApplication.h"

#include <functional>
#include <mutex>
#include <stop_token>

namespace FP = Platform::FileProvider;
using Platform::Async::Completion;
using Platform::Async::fromCallback;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

using DriveLog::Level;

// Also serves as a marker: reconnectDrive() recognises a failed add's message by this beginning
// and clears it, so both places must share the one constant.
const std::string addDomainFailurePrefix = "ドメイン登録に失敗: ";

// The domains the manager has registered; none without a manager, and a failed list is empty.
Task<std::vector<FP::Domain>> registeredDomains(std::shared_ptr<FP::Manager> manager) {
    // The early answer keeps callers free of a null check: without a manager the active domain
    // simply reads as unregistered.
    if (!manager) co_return std::vector<FP::Domain>{};
    std::vector<FP::Domain> domains = co_await fromCallback<std::vector<FP::Domain>>(
        [&](Completion<std::vector<FP::Domain>> done) {
            // `done` is copied into the callback because the answer may come after the starting
            // lambda has returned; `manager` may be captured by reference there, as the suspended
            // coroutine's frame keeps it.
            manager->getDomains([done](std::vector<FP::Domain> list, std::exception_ptr error) {
                done(error ? std::vector<FP::Domain>{} : std::move(list));
            });
        });
    co_return domains;
}

// A free coroutine with a weak pointer, so that a manager slow to answer does not keep the
// controller alive. The manager itself is held by value until the list has arrived.
Task<> refreshRegistration(std::weak_ptr<DriveController> weak, std::shared_ptr<FP::Manager> manager) {
    std::vector<FP::Domain> domains = co_await registeredDomains(manager);
    if (auto self = weak.lock()) self->refreshDomainRegistration(domains);
}

using PagedItems = DriveController::PagedItems;

// Collects the pages of one enumeration and completes `done_` once. The last page, an error, the
// time-out and a cancel can race on different threads; `ended_`, read and set under `mutex_`, lets
// the first of them win and turns the others into no-ops.
class PagingObserver final : public FP::EnumerationObserver, public std::enable_shared_from_this<PagingObserver> {
public:
    PagingObserver(std::shared_ptr<FP::Enumerator> enumerator, Completion<PagedItems> done, std::size_t limit)
        : enumerator_(std::move(enumerator)), done_(std::move(done)), limit_(limit) {}

    // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
    // observer.
    void start() { enumerator_->enumerateItems(shared_from_this(), FP::Page::initialSortedByName()); }

    // One enumeration calls these one at a time, on any thread; giveUp may come meanwhile from the
    // main thread.
    void didEnumerateItems(std::vector<FP::ItemPointer> batch) override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        // Null entries are skipped and so do not count towards the limit. Each item is copied into
        // a record, so the result does not depend on the enumerator's objects.
        for (const auto& item : batch)
            if (item) result_.items.push_back(FP::ItemRecord::of(*item));
    }
    void finishEnumeratingUpToPage(std::optional<FP::Page> nextPage) override {
        std::unique_lock lock(mutex_);
        if (ended_) return;
        // The limit is checked between pages and does not cut a page. With a limit of 50000 and
        // pages of 20000, the count goes 20000, 40000, 60000: the third page is kept whole and no
        // fourth is asked for.
        if (nextPage && result_.items.size() < limit_) {
            // The enumerator may answer from within this call, and the mutex is not recursive, so
            // holding the lock here could deadlock.
            lock.unlock();
            enumerator_->enumerateItems(shared_from_this(), *nextPage);
            return;
        }
        // Complete depends on there being no next page and not on the count: a last page that
        // passes the limit is still complete, while stopping at the limit with a page left is not.
        end(lock, !nextPage, false);
    }
    // The error itself is dropped; callers see the items gathered before it, with both `complete`
    // and `timedOut` false.
    void finishEnumeratingWithError(std::exception_ptr) override {
        std::unique_lock lock(mutex_);
        if (!ended_) end(lock, false, false);
    }
    // Ends the wait with what has come so far (incomplete); whatever the enumerator says later is dropped.
    void giveUp(bool timedOut) {
        std::unique_lock lock(mutex_);
        if (!ended_) end(lock, false, timedOut);
    }

private:
    // Expects the caller to hold the lock and to have checked `ended_`. It marks the end and moves
    // the result out under the lock, then releases it before `done_`, so that code run by the
    // completion cannot meet a held mutex.
    void end(std::unique_lock<std::mutex>& lock, bool complete, bool timedOut) {
        ended_ = true;
        PagedItems result = std::move(result_);
        result.complete = complete;
        result.timedOut = timedOut;
        lock.unlock();
        done_(std::move(result));
    }

    std::shared_ptr<FP::Enumerator> enumerator_;
    Completion<PagedItems> done_;
    std::size_t limit_;
    std::mutex mutex_;
    bool ended_ = false;
    PagedItems result_;
};

}  // namespace

Task<PagedItems> DriveController::enumerateAll(std::shared_ptr<FP::Enumerator> enumerator, std::size_t limit,
                                               Platform::Duration timeout) {
    // The executor and the stop token are fetched before the wait, because the lambda below is a
    // plain function and cannot await them.
    Platform::Async::MainExecutor& executor = co_await Platform::Async::currentExecutor();
    const std::stop_token stop = co_await Platform::Async::stopToken();
    Platform::Async::MainExecutor::TimerId timer = 0;
    // Declared outside the lambda so that the registration lasts for the whole wait; optional
    // because it can be made only once the observer exists.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    PagedItems result = co_await fromCallback<PagedItems>([&](Completion<PagedItems> done) {
        auto observer = std::make_shared<PagingObserver>(enumerator, done, limit);
        // The timer and the stop callback hold the observer weakly, so neither prolongs its life
        // or that of its enumerator.
        std::weak_ptr<PagingObserver> weak = observer;
        // An enumerator that never finishes (its process stuck) ends at the time-out, and a cancel
        // ends the wait at once.
        const Platform::TimePoint now = executor.clock().now();
        // Compares before adding, because `now + timeout` could overflow for a huge time-out. If
        // the clock's maximum were 1000 and now 900, a time-out of 100 or more would give 1000,
        // and one of 99 would give 999.
        const Platform::TimePoint due = timeout >= Platform::TimePoint::max() - now
                                            ? Platform::TimePoint::max()
                                            : now + std::chrono::duration_cast<Platform::TimePoint::duration>(timeout);
        timer = executor.schedule(due, [weak] {
            if (auto o = weak.lock()) o->giveUp(true);
        });
        // If the stop was already requested, the callback runs inside this emplace and the wait
        // ends with an empty, incomplete result.
        onStop.emplace(stop, std::function<void()>([weak] {
            if (auto o = weak.lock()) o->giveUp(false);
        }));
        // Spares the enumerator a request nobody waits for. A stop that arrives just after this
        // check is harmless: giveUp() has set `ended_`, and later batches are dropped.
        if (!stop.stop_requested()) observer->start();
    });
    // Destroying the stop callback also waits for one that is running on another thread, so none
    // is left in progress when the frame goes away.
    onStop.reset();
    executor.cancelTimer(timer);
    co_return result;
}

// MARK: Construction

DriveController::Parts DriveController::Parts::ofProcess(Platform::Async::MainExecutor& executor) {
    // Fills in what the process itself can provide. The file provider manager, notification
    // centre, workspace, main window and the other optional parts stay unset here.
    Parts parts;
    parts.executor = &executor;
    parts.clock = Platform::sharedClock();
    parts.settings = DriveSettings::sharedSuite();
    parts.stateDirectory = DriveSharedState::stateDirectory();
    parts.keychain = Platform::Keychain::backend();
    parts.localFiles = makeMountedLocalFiles();
    parts.releaseFreedMemory = Platform::Memory::releaseFreed;
    return parts;
}

std::shared_ptr<DriveController> DriveController::make(Parts parts) {
    // The shared code reads these process-wide: they must be the controller's.
    Platform::setClock(parts.clock);
    // These copies are taken before `parts` is moved into the controller, and set before it is
    // constructed, because the constructor already reads the shared state.
    Platform::Keychain::setBackend(parts.keychain);
    DriveSettings::setDefaults(parts.settings);
    DriveSharedState::setStateDirectory(parts.stateDirectory);
    auto controller = std::make_shared<DriveController>(Passkey{}, std::move(parts));
    // Separate from the constructor because weak_from_this() is empty until the shared_ptr exists;
    // the tasks and handlers begun here would otherwise find no controller.
    controller->start();
    return controller;
}

// `parts_` is initialised first, as now() reads its clock. The executor and the clock are used
// without a null check and must be given; missing local files get the mounted ones.
DriveController::DriveController(Passkey, Parts parts) : parts_(std::move(parts)) {
    if (!parts_.localFiles) parts_.localFiles = makeMountedLocalFiles();
    syncSessionStart = now();

    // The active account: an old single-account layout moved into its account directory, else
    // the one active-account.json names. Nothing is logged; a missing or unreadable file leaves none.
    if (!DriveSharedState::migrateLegacyLayout()) {
        if (auto active = DriveSharedState::loadActiveAccount()) DriveSharedState::setCurrentAccount(*active);
    }
    auto stored = DriveSharedState::loadSession();
    session = stored;
    // Signed in, the drive does not show as syncing before the service has answered in this run, nor
    // before the disconnection the last quit left is lifted.
    if (stored) {
        isOnline = false;
        isDriveDisconnected = true;
    }
    // The session is tested first, so the mark is looked up only for a session that exists; signed
    // out, the expiry flag is false.
    authExpired = stored && DriveSharedState::isAuthExpired(*stored);
    std::optional<DriveDeviceStatus> restriction;
    if (auto record = DriveSharedState::loadDeviceRestriction()) restriction = record->status;
    deviceRestriction = restriction;
}

DriveController::~DriveController() {
    // Loops of a controller that is gone have nothing left to do.
    for (TaskHandle* task : {&pollTask, &ssoTask, &treeSyncTask, &healthTask}) task->cancel();
    // The handler holds a plain pointer to the executor, so it is taken off the manager here. A
    // report already posted finds its weak pointer empty and does nothing.
    if (parts_.fileProviderManager) parts_.fileProviderManager->setDomainServingHandler(nullptr);
}

void DriveController::start() {
    if (auto manager = parts_.fileProviderManager) {
        // The drive's process ending (and serving again) reaches the window on the main thread.
        std::weak_ptr<DriveController> weak = weak_from_this();
        // A plain pointer: the executor has to outlive the handler registered with it.
        Platform::Async::MainExecutor* where = &executor();
        // Each report is reduced to separate flags. For example, keepsEnding gives serving false,
        // cannotRead false, mounted true and disconnected false, so the window shows a process
        // that is down but not a lost mount.
        manager->setDomainServingHandler([weak, where](const std::string& domainIdentifier, FP::Manager::DomainServing state) {
            where->post([weak, domainIdentifier, state] {
                // Checked when the posted work runs and not when the report came: after an account
                // switch in between, a late report about the old domain is ignored.
                auto self = weak.lock();
                if (!self || domainIdentifier != makeDomain(DriveSharedState::currentAccount()).identifier) return;
                const bool serving =
                    state != FP::Manager::DomainServing::ended && state != FP::Manager::DomainServing::keepsEnding;
                const bool cannotRead = state == FP::Manager::DomainServing::cannotReadCredentials;
                const bool mounted = state != FP::Manager::DomainServing::notMounted;
                const bool disconnected = state == FP::Manager::DomainServing::disconnected;
                // Compared before assigning, since every assignment notifies the views; this also
                // keeps a repeated report from being logged again.
                if (self->isDriveServing.get() != serving) {
                    DriveLog::log(serving ? Level::info : Level::error,
                                  serving ? "ドライブのプロセスが再び応答しています" : "ドライブのプロセスが終了しました: 再起動を待ちます");
                    self->isDriveServing = serving;
                }
                if (self->driveCannotReadCredentials.get() != cannotRead) {
                    DriveLog::log(cannotRead ? Level::error : Level::info,
                                  cannotRead ? "ドライブのプロセスが認証情報を読めません: 同期できません"
                                             : "ドライブのプロセスが認証情報を再び読めます");
                    self->driveCannotReadCredentials = cannotRead;
                }
                if (self->isDriveMounted.get() != mounted) {
                    DriveLog::log(mounted ? Level::info : Level::error,
                                  mounted ? "ドライブが再びマウントされています"
                                          : "ドライブがマウントされていません: フォルダに置いたものは同期されません");
                    self->isDriveMounted = mounted;
                }
                if (state == FP::Manager::DomainServing::keepsEnding) {
                    DriveLog::log(Level::error, "ドライブのプロセスが繰り返し終了しました: しばらくしてから再起動します");
                    // This task holds the controller strongly, because notify() is a member
                    // coroutine that uses it after each wait.
                    Platform::Async::spawn(self->executor(), [self]() -> Task<> {
                        co_await self->notify("ドライブのプロセスが繰り返し終了しました",
                                              "ドライブはしばらく同期されません。少し時間をおいて自動で起動し直します。");
                    });
                }
                // Disconnected by another program of the user: the window says so, and while this
                // application syncs the next poll cycle connects it again (only the quit's own
                // disconnection is meant to last, until the next launch), at most once a cycle
                // however often that program disconnects it.
                if (disconnected) {
                    if (!self->isDriveDisconnected.get() && self->isPolling.get()) {
                        DriveLog::log(Level::info, "ドライブが切断されました: 次の同期で再接続します");
                    }
                    self->isDriveDisconnected = true;
                    // A disconnected process counts as serving, since it is neither ended nor
                    // keepsEnding. Without this return the check below would reconnect at once,
                    // and a program that keeps disconnecting the drive would cause an endless
                    // exchange.
                    return;
                }
                // A process that serves (again, or at last, after a start that took longer than the
                // add waited) lifts the disconnection of the last quit.
                if (serving && self->isPolling.get() && self->isDriveDisconnected.get()) self->reconnectDrive();
            });
        });
    }
    // Neither waits: the registration and the stored notifications arrive a moment later.
    Platform::Async::spawn(executor(), refreshRegistration(weak_from_this(), parts_.fileProviderManager));
    // The weak pointer covers the time until the task first runs; once locked, the controller is
    // kept until the list has been loaded.
    Platform::Async::spawn(executor(), [weak = weak_from_this()]() -> Task<> {
        if (auto self = weak.lock()) co_await self->reloadNotifications();
    });
    // With a stored session the loop is not needed here, as the poll cycles tell whether the
    // service answers.
    if (!session.get()) startHealthTask();
}

// MARK: Activation and status

Task<> DriveController::activateDrive() {
    // Read once, so that the domain and the schema check below concern the same account even if
    // the current one changes during a wait.
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    const FP::Domain domain = makeDomain(account);
    // As the last quit left it, until the reconnection after the add is answered.
    isDriveDisconnected = true;
    if (auto manager = parts_.fileProviderManager) {
        // Not waited for; the answer continues on the main thread, if the controller is still there.
        std::weak_ptr<DriveController> weak = weak_from_this();
        Platform::Async::MainExecutor* where = &executor();
        // The domain travels with the callback, so handleAddDomainResult() can tell whether it is
        // still the active one when the answer comes.
        manager->addDomain(domain, [weak, where, domain](std::exception_ptr error) {
            where->post([weak, where, domain, error] {
                auto self = weak.lock();
                if (!self) return;
                Platform::Async::spawn(*where, [self, domain, error]() -> Task<> {
                    co_await self->handleAddDomainResult(error, domain);
                });
            });
        });
    }
    // The scope ties the worker's store access to the account captured above. Capturing by
    // reference works because this coroutine stays suspended until the worker is done.
    bool reset = co_await offload([&] {
        DriveSharedState::AccountScope scope(account);
        return DriveSharedState::migrateItemSchemaIfNeeded();
    });
    if (reset) DriveLog::log(Level::info, "項目属性の版数が変わったため全再列挙を要求");
    // Polling and the tree sync start only after the schema check, so neither works on items of
    // the old version. They do not wait for the add, whose answer may come later or be a failure.
    startPolling();
    startTreeSync("ログイン");
    if (parts_.settings && parts_.settings->boolValue(DriveSettings::Key::showDriveAtLogin)) {
        Platform::Async::spawn(executor(), [weak = weak_from_this()]() -> Task<> {
            if (auto self = weak.lock()) co_await self->openInFinder();
        });
    }
}

DriveController::SyncStateCounts DriveController::syncStateCounts() const {
    SyncStateCounts counts;
    for (const auto& item : syncItems.get()) {
        std::visit(
            [&](const auto& state) {
                using S = std::decay_t<decltype(state)>;
                // The final branch takes whatever is not uploading, waiting or failed, so a new
                // kind of state would be counted as done unless it gets a branch of its own.
                if constexpr (std::is_same_v<S, SyncItem::Uploading>) ++counts.uploading;
                else if constexpr (std::is_same_v<S, SyncItem::Waiting>) ++counts.waiting;
                else if constexpr (std::is_same_v<S, SyncItem::Failed>) ++counts.failed;
                else ++counts.done;
            },
            item.state);
    }
    return counts;
}

// MARK: Domains

FP::Domain DriveController::makeDomain(const std::optional<DriveSharedState::Account>& account) {
    // The identifier is what the other methods compare; the display name is for the user. Changing
    // how the identifier is formed would make domains already registered look like foreign ones.
    if (!account) return FP::Domain{DriveSharedState::legacyDomainIdentifier, "Velmora"};
    return FP::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(*account),
                      "Velmora - " + account->loginId};
}

std::shared_ptr<FP::DomainManager> DriveController::domainManager(
    const std::optional<DriveSharedState::Account>& account) const {
    if (!parts_.fileProviderManager) return nullptr;
    return parts_.fileProviderManager->managerForDomain(makeDomain(account));
}

// Looks the account up at each call. A manager obtained earlier stays bound to its own domain, so
// callers should not keep one across an account switch.
std::shared_ptr<FP::DomainManager> DriveController::activeDomainManager() const {
    return domainManager(DriveSharedState::currentAccount());
}

void DriveController::refreshDomainRegistration(const std::vector<FP::Domain>& domains) {
    // A domain of another account does not count: if only "VelmoraDrive.b" is registered while
    // "VelmoraDrive.a" is active, the result is false.
    const std::string active = makeDomain(DriveSharedState::currentAccount()).identifier;
    bool registered = false;
    for (const auto& domain : domains) registered = registered || domain.identifier == active;
    isDomainRegistered = registered;
}

// Not a coroutine itself: the task it returns holds just a weak pointer, so it may outlast the
// controller.
Task<> DriveController::refreshDomainRegistration() {
    return refreshRegistration(weak_from_this(), parts_.fileProviderManager);
}

Task<> DriveController::handleAddDomainResult(std::exception_ptr error, FP::Domain domain) {
    if (error) {
        std::string description = DriveApplication::failureText(error);
        // The user sees the plain description; the framework's domain and code go to the log
        // alone, where the description is escaped.
        errorMessage = addDomainFailurePrefix + description;
        std::string detail = "ドメイン登録エラー詳細:";
        if (auto framework = FP::Error::from(error)) {
            detail += " domain=" + framework->domain() + " code=" + std::to_string(framework->code());
        }
        DriveLog::log(Level::info, detail + " " + DriveLog::escapedForLog(description));
    } else {
        DriveLog::log(Level::info, Platform::PlatformWords::adapt("Finder に「Velmora」を登録しました"));
        // Added, the domain's process answered.
        isDriveServing = true;
        // Lifts the temporary disconnection of the last quit.
        if (domain.identifier == makeDomain(DriveSharedState::currentAccount()).identifier) reconnectDrive();
    }
    // Asked again after success and failure alike, so that isDomainRegistered follows the
    // manager's list and not the outcome of the add.
    co_await refreshDomainRegistration();
}

void DriveController::reconnectDrive() {
    // Requests come from the add's answer, the poll cycles and the manager's reports, and may
    // coincide; the flag lets one run at a time.
    if (reconnecting_) return;
    auto manager = activeDomainManager();
    if (!manager) return;
    // Set after the manager check, because the flag is cleared by the answer alone: set before an
    // early return, it would block every later attempt.
    reconnecting_ = true;
    std::weak_ptr<DriveController> weak = weak_from_this();
    Platform::Async::MainExecutor* where = &executor();
    manager->reconnect([weak, where](std::exception_ptr error) {
        where->post([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the outcome is looked at, so a failure leaves the way open for the
            // next try. isDriveDisconnected then stays true, which is what makes that try happen.
            self->reconnecting_ = false;
            if (error) {
                DriveLog::log(Level::info, "ドライブを再接続できません（次の同期で再試行）: " +
                                               DriveLog::escapedForLog(DriveApplication::failureText(error)));
                return;
            }
            // The quit that follows disconnects it again.
            if (!self->isPolling.get() || !self->isDriveDisconnected.get()) return;
            self->isDriveDisconnected = false;
            DriveLog::log(Level::info, "ドライブを再接続しました");
            // The add's failure is over once its process serves and is connected.
            const auto& message = self->errorMessage.get();
            // A starts-with test: rfind from position 0 can match only at the beginning. Other
            // messages, such as a sign-in error, are left standing.
            if (message && message->rfind(addDomainFailurePrefix, 0) == 0) self->errorMessage = std::nullopt;
        });
    });
}

Task<> DriveController::openInFinder() {
    auto manager = activeDomainManager();
    if (!manager) co_return;
    std::exception_ptr failure;
    std::optional<std::filesystem::path> url;
    // The exception is kept instead of handled here, so that a failure and an answer without a
    // path share the one log branch below.
    try {
        url = co_await fromCallback<std::optional<std::filesystem::path>>(
            [&](Completion<std::optional<std::filesystem::path>> done) {
                manager->getUserVisibleURL(FP::ItemIdentifier::rootContainer(),
                                           [done](std::optional<std::filesystem::path> path, std::exception_ptr e) {
                                               if (e) done.fail(e);
                                               else done(std::move(path));
                                           });
            });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !url) {
        std::string text = Platform::PlatformWords::adapt("Finder で開けませんでした: ");
        if (failure) text += DriveLog::escapedForLog(DriveApplication::failureText(failure));
        if (auto framework = FP::Error::from(failure))
            text += " (domain=" + framework->domain() + " code=" + std::to_string(framework->code()) + ")";
        DriveLog::log(Level::info, text);
        co_return;
    }
    if (parts_.workspace) parts_.workspace->activateFileViewerSelecting({*url});
    DriveLog::log(Level::info, Platform::PlatformWords::adapt("Finder で開きました: ") + DriveLog::nameForLog(url->filename().string()));
}

// No value in the set stands for the root. For {none, "a"} with the working set, three signals go
// out: the root, "a", then the working set.
void DriveController::signalContainers(const std::optional<DriveSharedState::Account>& account,
                                       const std::set<std::optional<std::string>>& containers, bool workingSet) {
    auto manager = domainManager(account);
    if (!manager) return;
    for (const auto& container : containers) {
        FP::ItemIdentifier identifier = container ? FP::ItemIdentifier(*container) : FP::ItemIdentifier::rootContainer();
        // The signals are requests without follow-up: their errors are dropped, and the call
        // returns without waiting for them.
        manager->signalEnumerator(identifier, [](std::exception_ptr) {});
    }
    if (workingSet) manager->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
}

// MARK: Notifications

void DriveController::postBanner(const std::string& title, const std::string& body,
                                 std::optional<std::string> category) {
    if (!parts_.notificationCenter) return;
    Platform::NotificationRequest request;
    request.identifier = Platform::newNotificationIdentifier();
    request.title = title;
    request.body = body;
    request.categoryIdentifier = std::move(category);
    request.sound = false;
    parts_.notificationCenter->add(request);
}

Task<> DriveController::notify(std::string title, std::string body, std::optional<std::string> category) {
    // Recorded as already delivered before the pending rows are read, so that the next step does
    // not show the same notice a second time.
    co_await offload([&] { DriveSharedState::recordDeliveredNotification(title, body); });
    co_await postPendingNotifications();
    co_await reloadNotifications();
    // The setting governs the banner alone; the notice is in the stored list either way.
    if (DriveSettings::notificationsEnabled()) postBanner(title, body, std::move(category));
}

Task<> DriveController::postPendingNotifications() {
    std::vector<Notification> pending = co_await offload([&] {
        try {
            auto store = DriveSharedState::openMetadataStore();
            return store.notifications(true);
        } catch (...) {
            // A store that cannot be opened or read counts as nothing pending; its rows are tried
            // again at the next call.
            return std::vector<Notification>{};
        }
    });
    if (pending.empty()) co_return;
    DriveLog::logNotificationBanners(static_cast<std::int64_t>(pending.size()));
    // With notifications off the rows are still marked as posted below, so turning them on later
    // does not bring up a backlog of old banners.
    if (DriveSettings::notificationsEnabled()) {
        if (pending.size() == 1) {
            postBanner(pending.front().title, pending.front().body, std::nullopt);
        } else {
            postBanner(std::to_string(pending.size()) + " 件の通知があります。", "通知タブを確認してください。",
                       std::nullopt);
        }
    }
    // Rows queued meanwhile have larger ids and stay pending for the next call.
    std::int64_t upTo = 0;
    // Takes the largest id without relying on the order of the rows: ids 4, 7 and 5 give 7, and a
    // row 8 added meanwhile stays pending.
    for (const auto& row : pending) upTo = std::max(upTo, row.id);
    co_await offload([&] {
        // If the marking fails, the rows remain pending and their banner may appear again at the
        // next call, which is preferred to failing the caller.
        try {
            auto store = DriveSharedState::openMetadataStore();
            store.markNotificationsPosted(upTo);
        } catch (...) {
        }
    });
    co_await reloadNotifications();
}

Task<> DriveController::reloadNotifications() {
    std::vector<Notification> rows = co_await offload([&] {
        try {
            auto store = DriveSharedState::openMetadataStore();
            return store.notifications(false);
        } catch (...) {
            return std::vector<Notification>{};
        }
    });
    // Assigned back on the main thread after the worker is done. A failed read therefore empties
    // the shown list instead of keeping the previous one.
    notifications = std::move(rows);
}

// MARK: Pending items

Task<std::vector<FP::ItemRecord>> DriveController::pendingItems() {
    // Both conditions are read once, before the wait; a sign-out during the enumeration does not
    // empty the list returned.
    if (!isDomainRegistered.get() || !session.get()) co_return std::vector<FP::ItemRecord>{};
    auto manager = activeDomainManager();
    if (!manager) co_return std::vector<FP::ItemRecord>{};
    auto enumerator = manager->enumeratorForPendingItems();
    if (!enumerator) co_return std::vector<FP::ItemRecord>{};
    const Platform::Duration timeout =
        std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(pendingItemsTimeout));
    PagedItems paged = co_await enumerateAll(enumerator, pendingItemsPageLimit, timeout);
    // Only the time-out is logged. A list cut short by the limit, an error or a cancel looks the
    // same to the caller as a full one, so an absent item is no proof that it was sent.
    if (paged.timedOut) {
        DriveLog::log(Level::info, "保留中の項目の取得がタイムアウト（" +
                                       std::to_string(static_cast<std::int64_t>(pendingItemsTimeout)) + " 秒）: 取得できた " +
                                       std::to_string(paged.items.size()) + " 件で続行");
    }
    co_return std::move(paged.items);
}

// MARK: Banners' clicks and the permission

Task<> DriveController::handleNotificationResponse(Platform::NotificationResponse response) {
    // A response without a category compares unequal and so leads to the notifications section.
    selectedSection = response.categoryIdentifier == std::optional<std::string>("auth-expired") ? Section::login
                                                                                               : Section::notifications;
    showMainWindow();
    co_return;
}

void DriveController::refreshNotificationAuthorization(const Platform::NotificationSettings& settings) {
    using Status = Platform::NotificationAuthorizationStatus;
    Status effective = settings.authorizationStatus;
    // Permission without alerts shows the user nothing, so it is treated as denied: authorized
    // with alerts disabled is published as denied, while the log line keeps both raw values.
    if (effective == Status::authorized && settings.alertSetting == Platform::NotificationAlertSetting::disabled) {
        effective = Status::denied;
    }
    // The comparison limits the log to real changes; the assignment below happens each time.
    if (effective != notificationAuthorization.get()) {
        DriveLog::log(Level::info, "通知許可状態: " + std::to_string(static_cast<int>(settings.authorizationStatus)) +
                                       " alert=" + std::to_string(static_cast<int>(settings.alertSetting)) + " → " +
                                       (effective == Status::denied ? "未許可" : "許可"));
    }
    notificationAuthorization = effective;
}

void DriveController::openNotificationSettings() {
    // Desktops without a settings program we know leave it to the user.
    if (!parts_.workspace || !parts_.workspace->openNotificationSettings()) {
        DriveLog::log(Level::info, "通知の設定を開けません: このデスクトップの設定を起動できません");
    }
}
