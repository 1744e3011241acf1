// The token lock: immediate when free, 50 ms retries on the process clock up to the time-out when
// held by another open file (another program or another rotation of this one), no wait at all when
// the file cannot be opened.
#include "CredentialsTestSupport.h"
#include "Platform/Process.h"
#include "Shared/DriveSharedStateTokens.h"

#include <fcntl.h>
#include <thread>

namespace fs = std::filesystem;
using namespace DriveSharedState;

namespace {

class TokenLockTest : public CredentialsTest::CredentialsTestBase {
protected:
    // F_GETFD changes nothing and fails on a closed descriptor. Ask right after the close, since
    // the system may give the same number to the next file opened.
    static bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
    std::size_t timeoutLines() {
        std::size_t n = 0;
        for (const auto& line : messages()) n += line == "refresh: トークンロックの取得がタイムアウト（続行）";
        return n;
    }
};

TEST_F(TokenLockTest, FreeLockIsTakenWithoutWaitingAndReleasedOnEveryPath) {
    fs::path file = tokenLockFile();
    int fd = -1;
    {
        // The inner scope ends the life of the lock. The descriptor number is copied out so that
        // its closing can be checked afterwards.
        auto lock = TokenLock::acquire(file, 60);
        EXPECT_TRUE(lock.isLocked());
        fd = lock.fd();
        EXPECT_TRUE(isOpenDescriptor(fd));
        // The mask leaves just the nine permission bits, which must be read and write for the
        // owner and nothing for anyone else.
        EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(isOpenDescriptor(fd));
    EXPECT_TRUE(clock->sleeps().empty());
    auto again = TokenLock::acquire(file, 60);  // released by the destructor above
    EXPECT_TRUE(again.isLocked());
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(TokenLockTest, SecondOpenInTheSameProcessWaitsLikeAnotherProgram) {
    auto first = TokenLock::acquire(tokenLockFile(), 60);
    ASSERT_TRUE(first.isLocked());
    // The first lock must stay alive during this call. The limit of 1 second at 50 ms per retry
    // gives the 20 sleeps expected below.
    auto second = TokenLock::acquire(tokenLockFile(), 1);
    EXPECT_FALSE(second.isLocked());
    // A time-out still leaves an open descriptor, so a valid descriptor does not mean that the
    // lock is held; callers must ask isLocked.
    EXPECT_GE(second.fd(), 0);
    EXPECT_EQ(clock->sleeps().size(), 20u);
    EXPECT_EQ(timeoutLines(), 1u);
}

TEST_F(TokenLockTest, LockHeldByAnotherProcessPastTheLimitIsGivenUpAfterSixtySeconds) {
    fs::path file = tokenLockFile();
    fs::path ready = root / "ready";
    fs::path release = root / "release";
    auto holder = Platform::Process::spawn(helperPath(), {"lock-hold", file.string(), ready.string(), release.string()});
    ASSERT_TRUE(holder);
    while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto start = clock->now();
    int fd = -1;
    {
        auto lock = TokenLock::acquire(file, 60);
        EXPECT_FALSE(lock.isLocked());
        fd = lock.fd();
        EXPECT_TRUE(isOpenDescriptor(fd));  // the file stays open for the unlock and close
        EXPECT_GE(clock->now() - start, std::chrono::seconds(60));
        // 1200 sleeps of 50 ms are exactly 60 seconds. One sleep more would make 60050 ms and fail
        // this bound.
        EXPECT_LT(clock->now() - start, std::chrono::milliseconds(60050));
    }
    EXPECT_FALSE(isOpenDescriptor(fd));
    auto sleeps = clock->sleeps();
    EXPECT_EQ(sleeps.size(), 1200u);
    // The assertion ends the test at the first wrong sleep, which avoids up to 1200 equal
    // failures.
    for (auto s : sleeps) ASSERT_EQ(s, std::chrono::milliseconds(50));
    EXPECT_EQ(timeoutLines(), 1u);
    EXPECT_EQ(journal.entries().back().type, Platform::UnifiedLog::Type::error);
    writeFile(release, "");
    EXPECT_EQ(Platform::Process::wait(*holder), 0);
}

TEST_F(TokenLockTest, FileThatCannotBeOpenedGivesNoLockNoWaitNoLine) {
    // A plain file in the place of the directory makes the open fail for every user, which missing
    // permissions would not do for root.
    writeFile(root / "not-a-directory", "");
    auto lock = TokenLock::acquire(root / "not-a-directory" / ".token-lock", 60);
    EXPECT_EQ(lock.fd(), -1);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(timeoutLines(), 0u);
}

}  // namespace
