// The signed-in session as the controller keeps it: expiry, ahead-of-time renewal, the sign-out
// core and the health-check loop while signed out.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/DriveSharedStateTokens.h"
#include "VelmoraDrive/DriveApplication.h"

namespace FP = Platform::FileProvider;
using namespace std::chrono_literals;
using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::Completion;
using Platform::Async::fromCallback;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

std::optional<std::string> storedDeviceToken() {
    if (auto credential = DriveSharedState::loadDeviceCredential()) return credential->deviceToken;
    return std::nullopt;
}

std::optional<DriveAPIError> apiError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DriveAPIError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// True when the framework has handed over every change below the root; false on its error.
Task<bool> changesBelowRootSettled(std::shared_ptr<FP::DomainManager> manager) {
    bool settled = co_await fromCallback<bool>([&](Completion<bool> done) {
        manager->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(),
                                                [done](std::exception_ptr error) { done(!error); });
    });
    co_return settled;
}

Task<bool> falseAfter(Platform::Duration delay) {
    co_await Platform::Async::sleepFor(delay);
    co_return false;
}

}  // namespace

// MARK: Expiry

Task<> DriveController::handleSessionInvalid() {
    if (!session.get() || isTearingDown) {
        DriveLog::log(Level::info, "認証エラー: ログアウト処理中・ログアウト後のため無視");
        co_return;
    }
    co_await handleAuthExpired();
}

Task<> DriveController::handleAuthExpired() {
    if (isTearingDown) {
        DriveLog::log(Level::info, "認証エラー: ログアウト処理中のため無視");
        co_return;
    }
    co_await performLogout(false, false);
    authExpired = true;
    selectedSection = Section::login;
    std::string title = "認証エラーが発生しました。";
    std::string body = "再ログインしてください。";
    std::optional<std::string> category = "auth-expired";
    co_await notify(title, body, category);
    // A critical request: the urgency hint stays until the user comes to the application.
    if (parts_.application) parts_.application->requestUserAttention();
    showMainWindow();
}

// MARK: Renewal

TokenPair DriveController::launchRefreshOperation(const std::string& refreshToken, std::stop_token stop) {
    auto answer = DriveAPIClient::refresh(refreshToken, storedDeviceToken(), stop);
    if (!answer.userAccessToken || !answer.refreshToken) throw DriveAPIError::invalidResponse();
    if (answer.userId) DriveSharedState::fillMissingUserId(*answer.userId);
    return TokenPair{*answer.userAccessToken, *answer.refreshToken};
}

// The ahead-of-time renewal never takes the user id the answer may carry: only the launch's does.
TokenPair DriveController::proactiveRefreshOperation(const std::string& refreshToken, std::stop_token stop) {
    auto answer = DriveAPIClient::refresh(refreshToken, storedDeviceToken(), stop);
    if (!answer.userAccessToken || !answer.refreshToken) throw DriveAPIError::invalidResponse();
    return TokenPair{*answer.userAccessToken, *answer.refreshToken};
}

Task<> DriveController::refreshTokensIfNeeded() {
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    std::optional<DriveSharedState::Session> stored = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::loadSession();
    });
    if (!stored) co_return;
    // The stored time keeps about a microsecond: the age is counted in whole milliseconds.
    if (stored->refreshedAt &&
        std::chrono::round<std::chrono::milliseconds>(now() - *stored->refreshedAt) <
            std::chrono::duration<double>(tokenRenewalAge)) {
        co_return;
    }

    struct Renewal {
        TokenPair pair;
        std::optional<DriveSharedState::Session> reloaded;
    };
    std::optional<Renewal> renewal;
    std::exception_ptr failure;
    try {
        renewal = co_await offload([&](std::stop_token stop) {
            AccountScope scope(account);
            TokenPair pair = DriveSharedState::rotateTokens(
                stored->accessToken, [&](const std::string& refreshToken) { return proactiveRefreshOperation(refreshToken, stop); });
            return Renewal{pair, DriveSharedState::loadSession()};
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (renewal->reloaded) {
            session = renewal->reloaded;
        } else if (session.get()) {
            // A store that cannot be read again: the held session carries on with the new pair, so
            // the drive stays signed in with tokens the service still accepts.
            DriveSharedState::Session held = *session.get();
            held.accessToken = renewal->pair.accessToken;
            held.refreshToken = renewal->pair.refreshToken;
            held.refreshedAt = now();
            session = held;
        }
        DriveLog::log(Level::info, "トークンを先回りで更新しました");
        co_return;
    }
    auto error = apiError(failure);
    if (error && error->kind() == DriveAPIError::Case::deviceRestricted && error->deviceStatus()) {
        DriveLog::log(Level::info, "先回り更新がデバイス制限で拒否されました（トークンは保持）");
        co_await applyDeviceRestriction(*error->deviceStatus());
    } else if (error && error->kind() == DriveAPIError::Case::notLoggedIn) {
        DriveLog::log(Level::info, "先回り更新でセッション失効を検知");
        co_await handleSessionInvalid();
    } else {
        DriveLog::log(Level::info, "先回り更新に失敗（次回再試行）: " +
                                       DriveLog::escapedForLog(DriveApplication::failureText(failure)));
    }
}

// MARK: Sign-out

Task<> DriveController::performLogout(bool callServer, bool waitForPending) {
    // Its own task: the sign-out stops the poll loop, and with it the cycle that may have found the
    // refused session and be running this very sign-out. Cancelled, its unsent check would give up
    // at once and the domain would be removed as if the check had timed out.
    co_await Platform::Async::shielded(signOut(callServer, waitForPending));
}

Task<> DriveController::signOut(bool callServer, bool waitForPending) {
    auto self = shared_from_this();
    isTearingDown = true;
    stopPolling();
    treeSyncTask.cancel();
    treeSyncTask = {};
    isTreeSyncing = false;
    cancelSSO();

    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    // Deferred deletions are sent and pending changes settled while the session still exists.
    std::shared_ptr<DriveAPIClient> client = co_await offload([&] {
        AccountScope scope(account);
        return std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient());
    });
    if (client) {
        co_await offload([&] {
            AccountScope scope(account);
            DriveSharedState::commitPendingDeletes(*client, 0);
        });
    }
    if (waitForPending && isDomainRegistered.get()) co_await waitForPendingChanges(10);
    co_await removeDomainForLogout();
    co_await offload([&] {
        AccountScope scope(account);
        DriveSharedState::clearSyncTables();
    });
    syncItems = std::vector<SyncItem>{};
    lastSyncRows.clear();
    lastUnsentCreations.clear();
    recentlyDone.clear();
    syncSessionStart = now();
    syncCompletedCount = 0;
    if (callServer && client) {
        // The answer does not matter: the session ends here either way.
        co_await offload([&] { client->logout(); });
    }
    std::shared_ptr<Platform::Defaults> settings = parts_.settings;
    co_await offload([&] {
        AccountScope scope(account);
        DriveSharedState::signOutCleanup();
        if (settings && !settings->boolValue(DriveSettings::Key::keepLoginInfo)) {
            settings->remove(DriveSettings::Key::company);
            settings->remove(DriveSettings::Key::loginId);
        }
    });
    session = std::nullopt;
    deviceRestriction = std::nullopt;
    isReloginForDevice = false;
    startHealthTask();
    isTearingDown = false;
}

void DriveController::cancelSSO() {
    authStep = DriveControllerTypes::NoStep{};
    ssoTask.cancel();
    ssoTask = {};
}

Task<> DriveController::logout() {
    logoutPrompt = std::nullopt;
    if (!session.get() || isTearingDown) co_return;
    isBusy = true;
    co_await performLogout(true, true);
    DriveLog::log(Level::info, "ログアウトしました");
    std::string title = "ログアウトしました";
    std::string body;
    co_await notify(title, body);
    isBusy = false;
}

Task<> DriveController::requestLogout() {
    if (!session.get() || isBusy.get() || isTearingDown) co_return;
    std::vector<FP::ItemRecord> pending = co_await pendingItems();
    logoutPrompt = static_cast<std::int64_t>(pending.size());
}

Task<> DriveController::waitForPendingChanges(double timeoutSeconds) {
    auto manager = activeDomainManager();
    if (!manager) co_return;
    const auto timeout =
        std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(timeoutSeconds));
    Task<bool> settledTask = changesBelowRootSettled(manager);
    Task<bool> timeoutTask = falseAfter(timeout);
    bool settled = co_await Platform::Async::race(std::move(settledTask), std::move(timeoutTask));
    if (settled) {
        DriveLog::log(Level::info, "保留中の変更の処理完了を確認");
    } else {
        DriveLog::log(Level::info, "保留中の変更の待機がタイムアウト（" +
                                       std::to_string(static_cast<std::int64_t>(timeoutSeconds)) + " 秒）: 解除を続行");
    }
}

// MARK: Health-check loop

void DriveController::startHealthTask() {
    if (healthTask) return;
    healthTask = Platform::Async::spawn(executor(), healthLoop(weak_from_this()));
}

void DriveController::stopHealthTask() {
    healthTask.cancel();
    healthTask = {};
}

Task<> DriveController::healthLoop(std::weak_ptr<DriveController> weak) {
    for (;;) {
        // A check in flight runs to its answer: a cancel does not make the service look unreachable.
        bool answered = co_await offload([] {
            try {
                return DriveAPIClient::healthCheck(DriveAPIClient::configuredAPIKey());
            } catch (...) {
                return false;
            }
        });
        {
            auto self = weak.lock();
            if (!self) co_return;
            self->isOnline = answered;
        }
        bool slept = co_await Platform::Async::sleepFor(answered ? Platform::Duration(60s) : Platform::Duration(15s));
        if (!slept) co_return;
    }
}
