#pragma once
// DriveSharedState: the token lock of an account and the token rotation that runs under it, so that
// every refresh of one account's tokens is a single step across clients and programs.
#include "Shared/DriveAPIClient.h"

#include <filesystem>
#include <string>

namespace DriveSharedState {

// An exclusive flock on ".token-lock" of an account directory, tried every 50 ms on the process
// clock until the time-out. Holding the object does not mean holding the lock: after a time-out the
// file stays open unlocked, and a file that cannot be opened gives fd -1 at once. The lock is
// released and the file closed on destruction.
class TokenLock {
public:
    static TokenLock acquire(const std::filesystem::path& lockFile, double timeoutSeconds);
    ~TokenLock();
    TokenLock(TokenLock&& other) noexcept;
    TokenLock& operator=(TokenLock&& other) noexcept;
    TokenLock(const TokenLock&) = delete;
    TokenLock& operator=(const TokenLock&) = delete;

    int fd() const { return fd_; }
    bool isLocked() const { return locked_; }
    // Unlocks and closes now (also done by the destructor).
    void release();

private:
    TokenLock(int fd, bool locked) : fd_(fd), locked_(locked) {}
    int fd_ = -1;
    bool locked_ = false;
};

// ".token-lock" of the current account's directory.
std::filesystem::path tokenLockFile();

// Answers the token pair to use after `expiredAccessToken` was refused, under the current account's
// token lock (waited for at most 60 s, then the rotation goes on without it):
//   - a stored access token other than the expired one was renewed meanwhile by another client or
//     program: it is adopted without calling the service;
//   - otherwise `performRefresh` spends the stored refresh token, and the new pair is stored (with
//     the renewal time) before the lock is released.
// Throws DriveAPIError::notLoggedIn when no session is stored, when the stored token is marked
// expired, or when the service refuses the refresh token (which marks it expired). Any other
// failure of the refresh (the service unreachable or busy, a device restriction) passes unchanged
// and leaves the session as it was.
TokenPair rotateTokens(const std::string& expiredAccessToken, const DriveAPIClient::RefreshOperation& performRefresh);

}  // namespace DriveSharedState
