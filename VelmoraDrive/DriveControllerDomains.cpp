// The domain's end: the removal of the legacy and stale domains at launch, every removal through
// the unsent check (bounded to 10 s; anything pending, unconfirmed or not confirmed in time keeps
// unsent files), the sign-out's removal, the temporary disconnection at quit, and the full
// re-enumeration. Manager answers come back through fromCallback and may arrive after a race was
// lost: each branch holds what it uses.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveApplication.h"

#include <chrono>

namespace FP = Platform::FileProvider;
namespace fs = std::filesystem;
using DriveLog::Level;
using Platform::Async::Completion;
using Platform::Async::fromCallback;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

// The cast drops whatever is finer than one tick of Platform::Duration, so callers can pass
// fractional seconds.
Platform::Duration seconds(double value) {
    return std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(value));
}

// A null manager gives an empty list and leaves *failed untouched, so a caller that passes the
// pointer must set it to false first. A failed listing also gives an empty list; only the flag
// tells it from a machine with no domains.
Task<std::vector<FP::Domain>> listDomains(std::shared_ptr<FP::Manager> manager, bool* failed = nullptr) {
    if (!manager) co_return std::vector<FP::Domain>{};
    struct Answer {
        std::vector<FP::Domain> domains;
        bool failed = false;
    };
    Answer answer = co_await fromCallback<Answer>([&](Completion<Answer> done) {
        // The callback takes its completion by value: the answer may come after the lambda that
        // started the call has returned.
        manager->getDomains([done](std::vector<FP::Domain> list, std::exception_ptr error) {
            Answer a;
            a.failed = static_cast<bool>(error);
            if (!error) a.domains = std::move(list);
            done(std::move(a));
        });
    });
    if (failed) *failed = answer.failed;
    co_return std::move(answer.domains);
}

struct Removal {
    std::optional<fs::path> preserved;
    std::exception_ptr error;
};

// Manager and domain are taken by value, so the coroutine's own frame keeps them for as long as
// the answer is awaited.
Task<Removal> removeWithMode(std::shared_ptr<FP::Manager> manager, FP::Domain domain, FP::DomainRemovalMode mode) {
    Removal removal = co_await fromCallback<Removal>([&](Completion<Removal> done) {
        manager->removeDomain(domain, mode, [done](std::optional<fs::path> folder, std::exception_ptr error) {
            Removal r;
            r.preserved = std::move(folder);
            r.error = error;
            done(std::move(r));
        });
    });
    co_return removal;
}

// Turns an error-only callback into a bool, true when no error came. The function is held by
// value, and with it whatever it captured, such as the manager in disconnectWithTimeout.
Task<bool> answeredWithoutError(std::function<void(FP::ErrorCompletion)> call) {
    bool ok = co_await fromCallback<bool>([&](Completion<bool> done) {
        call([done](std::exception_ptr error) { done(!error); });
    });
    co_return ok;
}

// The losing side of a race with a time limit. The result of the sleep is ignored, so a sleep cut
// short by a cancel gives false as well.
Task<bool> falseAfter(Platform::Duration delay) {
    co_await Platform::Async::sleepFor(delay);
    co_return false;
}

std::string describe(std::exception_ptr error) { return DriveLog::escapedForLog(DriveApplication::failureText(error)); }

}  // namespace

// MARK: Launch's removals

Task<> DriveController::removeLegacyDomain() {
    // Every way out of here lets the launch go on: no manager, a failed listing, no legacy domain,
    // or a removal error that is only logged. A domain that could not be removed is looked for
    // again at the next launch.
    auto self = shared_from_this();
    auto manager = parts_.fileProviderManager;
    if (!manager) co_return;
    bool failed = false;
    std::vector<FP::Domain> domains = co_await listDomains(manager, &failed);
    if (failed) co_return;
    auto legacy = std::find_if(domains.begin(), domains.end(),
                               [](const FP::Domain& d) { return d.identifier == DriveSharedState::legacyDomainIdentifier; });
    if (legacy == domains.end()) co_return;
    // Calls the manager directly, with no removal mode and no unsent check, so preserved stays
    // empty in this result.
    Removal removal = co_await fromCallback<Removal>([&](Completion<Removal> done) {
        manager->removeDomain(*legacy, [done](std::exception_ptr error) {
            Removal r;
            r.error = error;
            done(std::move(r));
        });
    });
    if (!removal.error) DriveLog::log(Level::info, "旧形式のドライブ登録を削除しました（アカウント別ドライブへ移行）");
    else DriveLog::log(Level::info, "旧ドメイン削除: " + describe(removal.error));
}

// Removes the domains that carry this app's identifier prefix, except the current account's while
// there is a session. Without a session, keep stays empty and all the prefixed ones go.
Task<> DriveController::removeStaleDomains(bool hasSession) {
    auto self = shared_from_this();
    std::vector<FP::Domain> domains = co_await listDomains(parts_.fileProviderManager);
    std::optional<std::string> keep;
    // A sign-in completed while the listing was awaited holds its account's domain as well.
    if (hasSession || session.get()) keep = makeDomain(DriveSharedState::currentAccount()).identifier;
    const std::string prefix = DriveSharedState::domainIdentifierPrefix;
    for (const FP::Domain& domain : domains) {
        // Domains without the prefix are left alone. An identifier shorter than the prefix
        // compares as different, so it is skipped too.
        if (domain.identifier.compare(0, prefix.size(), prefix) != 0) continue;
        if (keep && domain.identifier == *keep) continue;
        DriveLog::log(Level::info, "不要なドライブ登録を削除: " + domain.displayName);
        (void)co_await removeDomainPreservingUnsent(domain);
    }
    // The removals report no outcome to this loop, so the registration state is read anew once
    // they are done.
    co_await refreshDomainRegistration();
}

// MARK: Removal with the unsent check

Task<std::optional<fs::path>> DriveController::removeDomainPreservingUnsent(FP::Domain domain) {
    // Two steps: the check picks the removal mode, then the manager removes the domain. The result
    // is the folder of preserved files; nullopt stands for nothing preserved, for no manager and
    // for a failed removal alike, so callers cannot tell these apart.
    auto self = shared_from_this();
    UnsentCheck fallback;
    fallback.detail = "時間切れ";
    // Whichever comes first decides: the inspection or the fallback after unsentCheckTimeout. The
    // inspection is not awaited beyond that, which is why it has to own what it uses.
    UnsentCheck check = co_await Platform::Async::firstResult(seconds(unsentCheckTimeout), fallback,
                                                               inspectUnsentItems(domain));
    if (check.allSent) {
        DriveLog::log(Level::info, "ドメイン削除: 手元のファイルはすべて送信済みのため退避なしで削除（" + check.detail + "）");
    } else {
        DriveLog::log(Level::info, "ドメイン削除: 未送信または確認できない項目があるため退避ありで削除（" + check.detail + "）");
    }
    auto manager = parts_.fileProviderManager;
    if (!manager) co_return std::nullopt;
    // removeAll is chosen only on a positive check. With one pending item, or one file whose
    // upload state is unknown, the mode is preserveDirtyUserData.
    Removal removal = co_await removeWithMode(
        manager, domain, check.allSent ? FP::DomainRemovalMode::removeAll : FP::DomainRemovalMode::preserveDirtyUserData);
    if (removal.error) {
        DriveLog::log(Level::info, "ドメイン削除: " + describe(removal.error));
        co_return std::nullopt;
    }
    DriveLog::log(Level::info, Platform::PlatformWords::adapt("Finder からドライブを削除しました（メタデータは保持）"));
    if (removal.preserved) {
        const fs::path folder = *removal.preserved;
        DriveLog::log(Level::info, "未送信の変更を退避しました: " + folder.string());
        // Read before the hop to the worker pool, so that the notification is queued in the store
        // of the account selected at this point.
        const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
        co_await offload([&] {
            DriveSharedState::AccountScope scope(account);
            DriveSharedState::queueNotification("未送信の変更を退避しました",
                                                "ログアウト時に送信できなかったファイルを " + folder.filename().string() +
                                                    " に保存しました。");
        });
    }
    co_return removal.preserved;
}

// Answers whether the domain can go without preserving anything. It asks three sources in turn:
// the provider's pending items, the drive's visible folder, and the upload state of the files
// found in that folder. A source that cannot be read counts against allSent; the detail text goes
// to the log in removeDomainPreservingUnsent.
Task<DriveController::UnsentCheck> DriveController::inspectUnsentItems(FP::Domain domain) {
    // Runs on after a lost race: it owns the controller and its manager until it ends.
    auto self = shared_from_this();
    std::shared_ptr<FP::DomainManager> manager =
        parts_.fileProviderManager ? parts_.fileProviderManager->managerForDomain(domain) : nullptr;
    if (!manager) co_return UnsentCheck{false, "ドメインを開けない"};
    const auto start = std::chrono::steady_clock::now();

    PagedItems pending;
    if (auto enumerator = manager->enumeratorForPendingItems()) {
        pending = co_await enumerateAll(enumerator, pendingItemsPageLimit);
    }

    struct Location {
        std::optional<fs::path> path;
        bool failed = false;
    };
    Location location = co_await fromCallback<Location>([&](Completion<Location> done) {
        manager->getUserVisibleURL(FP::ItemIdentifier::rootContainer(),
                                   [done](std::optional<fs::path> path, std::exception_ptr error) {
                                       Location l;
                                       // An answer with neither an error nor a path is a failure
                                       // too; the scan below dereferences the path.
                                       l.failed = error || !path;
                                       l.path = std::move(path);
                                       done(std::move(l));
                                   });
    });
    if (location.failed) co_return UnsentCheck{false, "ドライブの場所が分からない"};

    // The injected file states come first; the mounted ones are used only when none were given.
    std::shared_ptr<DriveDomainRemoval::FileStates> states = parts_.fileStates;
    if (!states) states = DriveDomainRemoval::mountedFileStates();
    struct Scan {
        DriveDomainRemoval::Listing listing;
        std::vector<DriveDomainRemoval::MaterializedFile> files;
    };
    const fs::path folder = *location.path;
    // On the worker pool, so the time-out can still win while the scan runs.
    Scan scan = co_await offload([&] {
        Scan s;
        // The listing is bounded by scanLimit. One that stopped early is marked incomplete, and
        // that alone rules out allSent below.
        s.listing = DriveDomainRemoval::listLocalFiles(folder, DriveDomainRemoval::scanLimit, *states);
        s.files = DriveDomainRemoval::uploadStates(s.listing.items, *states);
        return s;
    });

    const bool complete = pending.complete && scan.listing.complete;
    std::int64_t unconfirmed = 0;
    // Whatever is not plainly true counts as unconfirmed. Of three files, two uploaded and one
    // unknown, the sum is 1 and the domain is removed with preservation.
    for (const auto& file : scan.files) unconfirmed += file.isUploaded == true ? 0 : 1;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::string detail = "保留 " + std::to_string(pending.items.size()) + " 件・手元のファイル " +
                         std::to_string(scan.files.size()) + " 件・うち送信済みと確認できない " + std::to_string(unconfirmed) +
                         " 件";
    if (!complete) detail += "・一覧の取得が途中で終了";
    detail += "・" + std::to_string(elapsed) + " ms";
    // All three must hold: no pending items, both listings complete, no unconfirmed file. Zero
    // items from a listing that was cut short prove nothing.
    co_return UnsentCheck{pending.items.empty() && complete && unconfirmed == 0, detail};
}

// Must run while the account being signed out is still the current one, since the domain to remove
// is built from currentAccount().
Task<> DriveController::removeDomainForLogout() {
    auto self = shared_from_this();
    if (!isDomainRegistered.get()) co_return;
    std::optional<fs::path> preserved = co_await removeDomainPreservingUnsent(makeDomain(DriveSharedState::currentAccount()));
    // The folder is collected only during an uninstall; otherwise the notification queued by the
    // removal is what tells the user of it.
    if (preserved && isUninstalling) preservedDuringUninstall.push_back(*preserved);
    // Cleared before the next await, so code running on main in the meantime no longer sees the
    // domain as registered. The refresh then reads the real state.
    isDomainRegistered = false;
    co_await refreshDomainRegistration();
}

// Returns at once; the work follows in a spawned task. The journal is reset before the tree sync
// restarts and the containers are signalled, so neither works from the old journal.
void DriveController::requestFullReenumeration() {
    announcesResyncCompletion = true;
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    // The store is only touched on the worker pool; the rest follows on main.
    Platform::Async::spawn(executor(), [weak = weak_from_this(), account]() -> Task<> {
        // The account is the one captured at the call, even if another is selected before the
        // worker runs. The controller is held weakly: if it is gone afterwards, the reset stands
        // and the rest is skipped.
        co_await offload([&] {
            DriveSharedState::AccountScope scope(account);
            DriveSharedState::resetJournal();
        });
        auto self = weak.lock();
        if (!self) co_return;
        self->restartTreeSync("全再取得");
        self->signalContainers(account, {std::nullopt});
        DriveLog::log(Level::info, "全再列挙を要求しました");
    });
}

// MARK: Quit

Task<> DriveController::disconnectForQuit(double timeoutSeconds) {
    auto self = shared_from_this();
    // Polling stops first because a poll cycle calls reconnectDrive() whenever isDriveDisconnected
    // is set, which would work against the disconnection made here.
    stopPolling();
    auto manager = activeDomainManager();
    if (!manager) co_return;
    bool disconnected = co_await disconnectWithTimeout(manager, timeoutSeconds);
    // Set only on a confirmed disconnection. A refusal and a time-out both give false and leave
    // the flag as it was, and the quit goes on either way.
    if (disconnected) isDriveDisconnected = true;
    DriveLog::log(Level::info, disconnected ? "ドライブを切断中にしました（次回起動時に再接続）"
                                            : "切断に失敗またはタイムアウト: そのまま終了します");
}

Task<bool> DriveController::disconnectWithTimeout(std::shared_ptr<FP::DomainManager> manager, double timeoutSeconds) {
    // The lambda holds its own reference to the manager, so an answer arriving after the time-out
    // has won still finds it alive.
    Task<bool> disconnect = answeredWithoutError([manager](FP::ErrorCompletion done) {
        manager->disconnect(quitDisconnectReason, FP::DisconnectionOptions::temporary, std::move(done));
    });
    Task<bool> timeout = falseAfter(seconds(timeoutSeconds));
    // An error answer ends the race at once with false; the full time is spent only when the
    // manager stays silent.
    bool disconnected = co_await Platform::Async::race(std::move(disconnect), std::move(timeout));
    co_return disconnected;
}
