#include "Platform/Process.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Store/StoreTestSupport.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

class StateLockTest : public VelmoraTest::IsolatedTest {
protected:
    fs::path state() const { return DriveSharedState::stateDirectory(); }
    static void waitFor(const fs::path& file) {
        while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

TEST_F(StateLockTest, NestedCallOnOneThreadRunsItsBodyDirectly) {
    int result = DriveSharedState::withStateLock([] {
        return DriveSharedState::withStateLock([] { return DriveSharedState::withStateLock([] { return 7; }); });
    });
    EXPECT_EQ(result, 7);
    // The lock is free again afterwards: another descriptor can take it at once.
    Platform::Files::FileLock probe(state() / ".lock");
    EXPECT_TRUE(probe.tryLock());
}

TEST_F(StateLockTest, QueueingANotificationUnderTheLockRunsTheImportOnce) {
    // A restriction change queues its notice under the state lock; the opening of the database then
    // meets the legacy import, which takes the state lock again.
    writeFile(state() / "nodes.json", R"([{"nodeId":"n1","nodeType":"file","name":"a.txt"}])");
    DriveSharedState::withStateLock([] { DriveSharedState::queueNotification("title", "body"); });
    EXPECT_FALSE(fs::exists(state() / "nodes.json"));
    auto store = DriveSharedState::openMetadataStore();
    EXPECT_EQ(StoreTest::scalar(store, "SELECT COUNT(*) FROM notifications"), 1);
    EXPECT_TRUE(store.node("n1"));
    EXPECT_EQ(store.currentAnchor(), 1);  // one reset
}

TEST_F(StateLockTest, AFailingBodyReleasesTheLock) {
    EXPECT_THROW(DriveSharedState::withStateLock([]() -> int { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    Platform::Files::FileLock probe(state() / ".lock");
    EXPECT_TRUE(probe.tryLock());
}

TEST_F(StateLockTest, ALockFileThatCannotBeOpenedStillRunsTheBody) {
    fs::create_directories(state() / ".lock");  // a directory cannot be opened for writing
    EXPECT_EQ(DriveSharedState::withStateLock([] { return 3; }), 3);
}

TEST_F(StateLockTest, AnotherProcessHoldingTheLockIsWaitedFor) {
    fs::path ready = root / "ready";
    fs::path done = root / "done";
    auto pid = Platform::Process::spawn(helperPath(), {"state-lock-hold", ready.string(), "300", done.string()});
    ASSERT_TRUE(pid);
    waitFor(ready);
    bool helperFinished = DriveSharedState::withStateLock([&] { return fs::exists(done); });
    EXPECT_TRUE(helperFinished);
    EXPECT_EQ(Platform::Process::wait(*pid), 0);
}

TEST_F(StateLockTest, AnotherThreadIsExcludedWhileTheLockIsHeld) {
    std::mutex m;
    std::vector<std::string> order;
    auto record = [&](const std::string& what) {
        std::lock_guard lock(m);
        order.push_back(what);
    };
    std::thread other;
    DriveSharedState::withStateLock([&] {
        other = std::thread([&] { DriveSharedState::withStateLock([&] { record("other"); }); });
        // Give the other thread every chance to run its body if the lock let it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        record("holder");
    });
    other.join();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "other"}));
}

}  // namespace
