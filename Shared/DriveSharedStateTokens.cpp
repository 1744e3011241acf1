/*
 * Renews the session's token pair so that concurrent callers, in this process or another, don't
 * each spend the same refresh token. A rotation takes an flock on a file in the account directory,
 * then reads the stored session again, and calls the service only if the expired access token is
 * still the stored one. The new pair is saved before the lock object goes out of scope and
 * releases.
 */
#include "Shared/DriveSharedStateTokens.h"

#include "Platform/Clock.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {
constexpr auto lockRetryInterval = std::chrono::milliseconds(50);
}  // namespace

TokenLock TokenLock::acquire(const fs::path& lockFile, double timeoutSeconds) {
    // Each call opens the file anew, and flock belongs to that open file, so two threads of one
    // process exclude each other as well.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return TokenLock(-1, false);
    auto& clock = Platform::clock();
    auto deadline = clock.now() + std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(timeoutSeconds));
    while (true) {
        int result;
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result == 0) return TokenLock(fd, true);
        // Checked after a try, so a timeout of 0 still makes one attempt.
        if (clock.now() >= deadline) {
            DriveLog::logTokenLockTimeout();
            // The descriptor is handed over even without the lock, so that release() closes it.
            return TokenLock(fd, false);
        }
        clock.sleepFor(lockRetryInterval);
    }
}

TokenLock::~TokenLock() { release(); }

// The source is left with -1, which makes its destructor's release() do nothing.
TokenLock::TokenLock(TokenLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

TokenLock& TokenLock::operator=(TokenLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

void TokenLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

fs::path tokenLockFile() { return currentAccountDirectory() / ".token-lock"; }

TokenPair rotateTokens(const std::string& expiredAccessToken, const DriveAPIClient::RefreshOperation& performRefresh) {
    // Held across the refresh itself: the next rotation must see the pair this one stores.
    TokenLock lock = TokenLock::acquire(tokenLockFile(), 60);
    auto stored = reloadSession();
    if (!stored) throw DriveAPIError::notLoggedIn();
    // If two callers hold expired token A and the first stores B, the second finds B here and
    // returns it without a request.
    if (stored->accessToken != expiredAccessToken) {
        DriveLog::logTokenRefreshedElsewhere();
        return TokenPair{stored->accessToken, stored->refreshToken};
    }
    if (isAuthExpired(*stored)) throw DriveAPIError::notLoggedIn();

    TokenPair pair;
    try {
        pair = performRefresh(stored->refreshToken);
    } catch (const DriveAPIError& error) {
        // Only a refusal of the refresh token ends the session; a service that is down or busy
        // does not.
        if (error.kind() == DriveAPIError::Case::notLoggedIn) markAuthExpired(*stored);
        throw;
    }
    // The session may have changed while the service answered (a user id filled in, say).
    Session session = reloadSession().value_or(*stored);
    // Only the token fields and the refresh time are replaced; the rest stays as just reloaded.
    session.accessToken = pair.accessToken;
    session.refreshToken = pair.refreshToken;
    session.refreshedAt = Platform::clock().now();
    saveSession(session);
    DriveLog::logTokenRotated();
    return pair;
}

}  // namespace DriveSharedState
