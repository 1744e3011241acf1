// The extension's background tasks: each runs at once, on a thread an ended task left when there is
// one, and the group cancels and waits for what still runs.
#include "FileProvider/BackgroundTasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace FP = Platform::FileProvider;

namespace {

// Waits until no task of the group runs; the thread of each ended task is waiting for the next by then.
void waitUntilIdle(BackgroundTasks& tasks) {
    while (tasks.count() != 0) std::this_thread::yield();
}

TEST(BackgroundTasksTest, TasksOneAfterAnotherRunOnTheThreadTheFirstStarted) {
    BackgroundTasks tasks;
    // The kernel's thread ids: a new thread never takes the one of a thread that just ended.
    std::set<pid_t> threads;
    std::mutex mutex;
    for (int i = 0; i < 20; ++i) {
        tasks.start(FP::Progress::make(), [&] {
            std::lock_guard lock(mutex);
            threads.insert(::gettid());
        });
        waitUntilIdle(tasks);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(::gettid()), 0u);
}

TEST(BackgroundTasksTest, ATaskNeverWaitsForAnotherToEnd) {
    BackgroundTasks tasks;
    // More tasks than threads left waiting: each still starts at once, on a thread of its own.
    tasks.start(FP::Progress::make(), [] {});
    waitUntilIdle(tasks);
    constexpr int blocked = 5;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<std::thread::id>> started(blocked);
    for (int i = 0; i < blocked; ++i) {
        tasks.start(FP::Progress::make(), [&, i] {
            started[i].set_value(std::this_thread::get_id());
            released.wait();
        });
    }
    std::set<std::thread::id> threads;
    for (auto& promise : started) {
        auto future = promise.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        threads.insert(future.get());
    }
    EXPECT_EQ(threads.size(), std::size_t{blocked});
    EXPECT_EQ(tasks.count(), std::size_t{blocked});
    release.set_value();
    waitUntilIdle(tasks);
}

TEST(BackgroundTasksTest, CancellingCancelsAndWaitsForWhatRunsButNotForTheTaskThatAsks) {
    auto tasks = std::make_shared<BackgroundTasks>();
    std::atomic<int> ended{0};
    std::promise<void> running;
    auto progress = FP::Progress::make();
    tasks->start(progress, [&, progress] {
        running.set_value();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait(lock, progress->stopToken(), [] { return false; });
        ++ended;
    });
    running.get_future().wait();
    tasks->cancelAndWait();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(tasks->count(), 0u);

    // A group cancelled from its own task: that task goes on, and the group takes new tasks.
    std::promise<void> asked;
    tasks->start(FP::Progress::make(), [&] {
        tasks->cancelAndWait();
        asked.set_value();
    });
    auto future = asked.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::promise<void> later;
    tasks->start(FP::Progress::make(), [&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    tasks->cancelAndWait();
}

}  // namespace
