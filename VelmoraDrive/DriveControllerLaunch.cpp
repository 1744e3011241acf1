// The controller's part of the launch (the stored session signed back in, or signed out), the disk
// space check, and the few shell operations the window and menus call.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Platform/ByteCount.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateTokens.h"
#include "VelmoraDrive/DriveApplication.h"

#include <cstdlib>
#include <sys/statvfs.h>
#include <system_error>

using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

// Without HOME the root folder stands in, so the disk space check still has a path to ask about.
std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

// MARK: Launch

Task<> DriveController::performLaunchSequence() {
    // The steps run in a fixed order: disk space, legacy domain, stale domains, then the stored
    // session. That session is either dropped, when automatic login is off, or renewed. A renewal
    // that fails still activates the drive, unless the failure says the login is no longer valid.
    auto self = shared_from_this();
    // What the controller holds as the launch begins; a sign-in during the launch's waits changes it.
    const std::optional<DriveSharedState::Session> heldAtStart = session.get();
    co_await checkDiskSpace();
    co_await removeLegacyDomain();
    const std::optional<DriveSharedState::Account> account = DriveSharedState::currentAccount();
    // Used for each read of the stored session in this launch, always in the scope of the account
    // read above, whatever is selected during the waits.
    auto loadSession = [&] {
        AccountScope scope(account);
        return DriveSharedState::loadSession();
    };
    std::optional<DriveSharedState::Session> stored = co_await offload(loadSession);
    co_await removeStaleDomains(stored.has_value());
    // Read again because the removals may wait for seconds per domain, and the session in the
    // store can change meanwhile.
    stored = co_await offload(loadSession);
    // A sign-in the user made while the launch waited is theirs: the launch neither signs it out
    // nor signs it in a second time.
    if (isCompletingLogin || session.get() != heldAtStart) co_return;
    if (!stored) {
        startHealthTask();
        co_return;
    }
    // Missing settings count as automatic login being off. This and the returns above come before
    // isBusy is set, so none of them has to reset it.
    if (!parts_.settings || !parts_.settings->boolValue(DriveSettings::Key::autoLogin)) {
        DriveLog::log(Level::info, "自動ログインが無効のため、前回のセッションを破棄しました");
        co_await performLogout(true, true);
        co_return;
    }

    isBusy = true;
    // The failure is carried out of the try block because a co_await is not allowed inside a catch
    // handler, and every failure branch below needs one.
    std::exception_ptr failure;
    std::optional<TokenPair> renewed;
    try {
        bool healthy = co_await offload([](std::stop_token stop) {
            return DriveAPIClient::healthCheck(DriveAPIClient::configuredAPIKey(), stop);
        });
        // An unhealthy answer takes the same path as a thrown one, so no token renewal is
        // attempted.
        if (!healthy) throw DriveAPIError::invalidResponse();
        isOnline = true;
        const std::string expired = stored->accessToken;
        renewed = co_await offload([&](std::stop_token stop) {
            AccountScope scope(account);
            return DriveSharedState::rotateTokens(
                expired, [&](const std::string& refreshToken) { return launchRefreshOperation(refreshToken, stop); });
        });
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // The session is read once more after the renewal, so its other fields are the store's
        // latest; the stored copy serves if it is gone. The two tokens are then taken from the
        // renewal itself.
        std::optional<DriveSharedState::Session> current = co_await offload(loadSession);
        DriveSharedState::Session signedIn = current ? *current : *stored;
        signedIn.accessToken = renewed->accessToken;
        signedIn.refreshToken = renewed->refreshToken;
        session = signedIn;
        DriveLog::log(Level::info, "自動ログイン: " + signedIn.loginId);
        co_await activateDrive();
    } else {
        std::optional<DriveAPIError> error;
        try {
            std::rethrow_exception(failure);
        } catch (const DriveAPIError& e) {
            error = e;
        } catch (...) {
        }
        // Needs the status as well as the kind; a restriction without one falls through to the
        // last branch. The service did answer here, so the app counts as online while the sync is
        // paused.
        if (error && error->kind() == DriveAPIError::Case::deviceRestricted && error->deviceStatus()) {
            const DriveDeviceStatus status = *error->deviceStatus();
            DriveLog::log(Level::info, "自動ログイン: デバイス制限で拒否（" + rawValue(status) + "）。同期を一時停止して続行");
            isOnline = true;
            session = stored;
            co_await offload([&] {
                AccountScope scope(account);
                DriveSharedState::recordDeviceRestriction(status, false);
            });
            deviceRestriction = status;
            DriveDeviceNotice notice = noticeText(status);
            co_await notify(notice.title, notice.message);
            co_await activateDrive();
        } else if (error && error->kind() == DriveAPIError::Case::notLoggedIn) {
            DriveLog::log(Level::info, "自動ログインに失敗（トークン失効）");
            // The expiry handling signs out the session it finds: the stored one.
            session = stored;
            co_await handleAuthExpired();
        } else {
            // Being unreachable is no reason to sign out: the session is kept and the drive
            // activated. A later poll cycle whose request is answered sets isOnline again.
            isOnline = false;
            DriveLog::log(Level::info, "サーバーに接続できません: " +
                                           DriveLog::escapedForLog(DriveApplication::failureText(failure)));
            co_await notify("サーバーに接続できません。", "接続を確認してから、再度お試しください。");
            session = stored;
            co_await activateDrive();
        }
    }
    isBusy = false;
}

// The setting is in megabytes of 1048576 bytes: 500 gives 524288000. Values below 1 give the
// default. From 8796093022208 MB the product no longer fits in 64 bits, and nullopt then means
// that no warning is given.
std::optional<std::int64_t> DriveController::diskSpaceThreshold(std::int64_t megabytes) {
    if (megabytes < 1) return defaultDiskSpaceThreshold;
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(megabytes, std::int64_t{1048576}, &bytes)) return std::nullopt;
    return bytes;
}

// Free space is the blocks open to ordinary users times the fragment size: 1000000 blocks of 4096
// bytes give 4096000000. It throws std::system_error when the folder cannot be queried.
std::int64_t DriveController::availableCapacity(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(st.f_bavail), static_cast<unsigned long long>(st.f_frsize),
                               &bytes) ||
        bytes > static_cast<unsigned long long>(INT64_MAX)) {
        // A size beyond the signed range is capped rather than wrapped, since a negative number
        // would look like a full disk.
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(bytes);
}

Task<> DriveController::checkDiskSpace() {
    const std::filesystem::path home = homeFolder();
    std::int64_t available = 0;
    try {
        // statvfs can block on a slow volume, so it runs on the worker pool. Its exception comes
        // back through the await, and the check then ends with a log line.
        available = co_await offload([&] { return availableCapacity(home); });
    } catch (const std::system_error& e) {
        DriveLog::log(Level::info, "ディスク空き容量を取得できません: " + home.string() + " " + e.code().message());
        co_return;
    }
    // Zero stands for no defaults at all; diskSpaceThreshold turns it into the default threshold.
    const std::int64_t setting = parts_.ownDefaults ? parts_.ownDefaults->integerValue("DiskSpaceThresholdMB") : 0;
    const std::optional<std::int64_t> threshold = diskSpaceThreshold(setting);
    DriveLog::log(Level::debug, [&] {
        return "ディスク空き容量: " + std::to_string(available) + " / 閾値 " +
               (threshold ? std::to_string(*threshold) : std::string("なし")) + "（上書き " + std::to_string(setting) + " MB）";
    });
    // Exactly the threshold is still enough; the warning starts one byte below it.
    if (!threshold || available >= *threshold) co_return;
    const std::string text = Platform::ByteCount::fileStyle(available);
    DriveLog::log(Level::info, "ディスク空き容量が少ない: " + text);
    co_await notify("ディスクの空き容量が少なくなってきています。", "空き容量: " + text);
}

// MARK: Window and settings

void DriveController::showMainWindow() {
    if (parts_.application) parts_.application->activate();
    if (parts_.mainWindow) parts_.mainWindow->makeKeyAndOrderFront();
}

// Failures never reach the caller: they end up in errorMessage. A missing login item is thrown as
// an error here so that it takes the same path.
void DriveController::setLaunchAtLogin(bool enabled) {
    try {
        if (!parts_.loginItem) throw Platform::LoginItem::Error("ログイン項目を使えません");
        if (enabled) parts_.loginItem->registerItem();
        else parts_.loginItem->unregisterItem();
    } catch (const std::exception& e) {
        errorMessage = std::string("ログイン項目の変更に失敗: ") + e.what();
    }
    // The views showing the login item's status read it again.
    objectWillChange.send();
}

void DriveController::openHelp() {
    const std::string& url = parts_.helpSiteURL;
    if (url.empty() || !parts_.workspace || !parts_.workspace->openURL(url)) {
        DriveLog::log(Level::info, "ヘルプを開けません: ヘルプサイトのアドレスが設定されていません");
    }
}
