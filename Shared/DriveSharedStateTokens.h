#pragma once
// DriveSharedState: the token lock of an account and the token rotation that runs under it, so that
// every refresh of one account's tokens is a single step across clients and programs.
#include <filesystem>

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

}  // namespace DriveSharedState
