#include "Shared/DriveSharedStateTokens.h"

#include "Platform/Clock.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedStateAccounts.h"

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
        if (clock.now() >= deadline) {
            DriveLog::logTokenLockTimeout();
            return TokenLock(fd, false);
        }
        clock.sleepFor(lockRetryInterval);
    }
}

TokenLock::~TokenLock() { release(); }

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

}  // namespace DriveSharedState
