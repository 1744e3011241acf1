/*
 * Limits how often an expired session may interrupt the user, carries out that interruption, and
 * reads from the session its folder-depth limit and whether the keychain answers. The expiry mark
 * is the state the processes share: the escalation check reads and stamps it, and the extension's
 * expiry handler launches the application and posts the banner only when that check returns true.
 * The keychain's status is used separately, to choose the error for a job that has no session.
 */
#include "FileProvider/ExtensionAccount.h"

#include "FileProvider/ExtensionLogMessages.h"
#include "Platform/Applications.h"
#include "Platform/Bundle.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/Notifications.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/DriveSharedStateMarks.h"

#include <chrono>

namespace FP = Platform::FileProvider;

namespace DriveSharedState {

bool escalateAuthExpiryIfDue(double intervalSeconds) {
    // Held across the read and the rewrite, so racing callers in every process prompt once.
    StateLock lock;
    return shouldEscalateAuthExpiry(intervalSeconds);
}

// Takes no lock itself: the read and the rewrite of the mark are one step only while the caller
// holds the state lock.
bool shouldEscalateAuthExpiry(double intervalSeconds) {
    auto expiry = loadAuthExpiry();
    if (!expiry) return false;
    auto now = Platform::clock().now();
    if (expiry->lastEscalatedAt) {
        // With an interval of 600, an elapsed 599 seconds is too early, while 599.9999995 passes.
        double elapsed = std::chrono::duration<double>(now - *expiry->lastEscalatedAt).count();
        // The stored date carries the rounding of its seconds-since-2001 number: a microsecond of slack.
        if (elapsed < intervalSeconds - 1e-6) return false;
    }
    expiry->lastEscalatedAt = now;
    saveAuthExpiry(*expiry);
    return true;
}

std::optional<std::int64_t> maxFolderDepth() {
    auto session = loadSession();
    return session ? maxFolderDepth(*session) : std::nullopt;
}

std::optional<std::int64_t> maxFolderDepth(const Session& session) {
    if (!session.maxFolderDepth || *session.maxFolderDepth < 1) return std::nullopt;
    return session.maxFolderDepth;
}

Platform::Keychain::Status sessionReadStatus() { return DriveKeychain::readStatus(sessionKeychainAccount()); }

Platform::Keychain::Status sessionReadStatus(const std::string& busAddress, std::chrono::milliseconds bound) {
    Platform::Keychain::SecretServiceBackend through(busAddress, bound);
    return DriveKeychain::readStatus(sessionKeychainAccount(), through);
}

}  // namespace DriveSharedState

std::exception_ptr missingSessionError() {
    namespace Keychain = Platform::Keychain;
    const Keychain::Status status = DriveSharedState::sessionReadStatus();
    const bool answered = status == Keychain::success || status == Keychain::itemNotFound;
    return FP::makeError(answered ? FP::Error::Code::notAuthenticated : FP::Error::Code::serverUnreachable);
}

void launchContainerApp() {
    // Without a bundle location the path is empty, and so are its parents and its extension, so
    // the check below logs and returns.
    auto bundle = Platform::Bundle::main().bundleURL.value_or(std::filesystem::path());
    // <application>.app/Contents/bin/<program>
    auto application = bundle.parent_path().parent_path().parent_path();
    // For /Applications/Drive.app/Contents/bin/drive the three steps up give bin, Contents and
    // then Drive.app, which passes.
    if (application.extension() != ".app") {
        DriveLog::logContainerAppLocationUnknown(application.string());
        return;
    }
    // The outcome reaches only this callback: the expiry handler posts its banner whether or not
    // the launch succeeded.
    Platform::Applications::opener()->openApplication(application, true, [](std::optional<std::string> failure) {
        if (failure) {
            DriveLog::logContainerAppLaunchFailed(*failure);
        } else {
            DriveLog::logContainerAppLaunched();
        }
    });
}

void postAuthExpiredNotification() {
    Platform::Notifications::Request request;
    request.identifier = "auth-expired";
    request.title = "認証エラーが発生しました。";
    request.body = "Velmora Drive に再ログインしてください。";
    request.sound = true;
    Platform::Notifications::poster()->add(
        request, [](std::optional<std::string> failure) { DriveLog::logReloginNotification(failure); });
}
