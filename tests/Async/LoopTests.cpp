/*
 * Checks the loop itself: the order of jobs and timers, how far the manual clock moves, where
 * unawaited failures go, and what is left when the loop is destroyed. Work is queued with post,
 * schedule or spawn and does not begin until runUntil or run drives the loop on the test's thread.
 * The trace, flags and counters that the tasks write are locals of the test, so each test drives
 * the loop until they are settled. One test uses the system clock instead, where waits take real
 * time.
 */
#include "tests/Async/AsyncFixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace AsyncTest {
namespace {

// The sleep of no length still gives up its turn, so two of these started together interleave:
// both start before either goes on.
Task<> stepsTwice(std::vector<std::string>* trace, std::string name) {
    trace->push_back(name + " starts");
    co_await sleepFor(0s);
    trace->push_back(name + " goes on");
}

TEST_F(LoopTest, JobsRunOnTheLoopThreadInPostingOrderThenTimersInDueOrder) {
    std::vector<std::string> trace;
    bool allOnMain = true;
    auto note = [&](std::string what) {
        return [&, what] {
            trace.push_back(what);
            allOnMain = allOnMain && loop->isMainThread();
        };
    };
    // Scheduled out of due order on purpose: the 2 s timer comes first here but must fire last,
    // while the two at 1 s keep the order in which they were scheduled.
    loop->schedule(start + 2s, note("timer at 2 s"));
    loop->schedule(start + 1s, note("first timer at 1 s"));
    auto cancelled = loop->schedule(start + 1s, note("cancelled timer"));
    loop->schedule(start + 1s, note("second timer at 1 s"));
    loop->cancelTimer(cancelled);
    loop->post(note("a"));
    // Joining at once fixes b's place in the queue between a and c.
    std::thread([&] { loop->post(note("b, posted by another thread")); }).join();
    loop->post(note("c"));
    spawn(*loop, stepsTwice(&trace, "task 1"));
    spawn(*loop, stepsTwice(&trace, "task 2"));

    // Ten entries are three jobs, two tasks with two steps each, and three timers; the cancelled
    // timer would add an eleventh.
    EXPECT_TRUE(runUntil([&] { return trace.size() == 10; }));

    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b, posted by another thread", "c", "task 1 starts", "task 2 starts",
                                               "task 1 goes on", "task 2 goes on", "first timer at 1 s",
                                               "second timer at 1 s", "timer at 2 s"}));
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(elapsed(), 2s);
    EXPECT_EQ(loop->pendingTimers(), 0u);
}

TEST_F(LoopTest, RunUntilGivesUpAtItsLimitWithoutMovingTheClockPastIt) {
    std::optional<bool> slept;
    auto task = spawn(*loop, [&slept]() -> Task<> { slept = co_await sleepFor(600s); });

    // The only timer is due at 600 s, beyond the 60 s limit, so the clock stays at 0 s rather than
    // moving to 60 s. The next call counts its limit from there, and a timer due exactly at 600 s
    // is still within it.
    EXPECT_FALSE(runUntil([&] { return task.isDone(); }, 60s));
    EXPECT_EQ(elapsed(), 0s);
    EXPECT_FALSE(slept.has_value());

    EXPECT_TRUE(runUntil([&] { return task.isDone(); }, 600s));
    EXPECT_EQ(elapsed(), 600s);
    EXPECT_EQ(slept, true);
}

TEST_F(LoopTest, ASpawnedLambdaKeepsItsCapturesForTheWholeTask) {
    std::string seen;
    {
        std::string word = "captured";
        spawn(*loop, [word, &seen]() -> Task<> {
            co_await sleepFor(5s);
            seen = word + " after the sleep";
        });
    }  // the lambda the caller made is gone; the task holds its own copy
    EXPECT_TRUE(runUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "captured after the sleep");
}

TEST_F(LoopTest, FailuresNoOneAwaitsGoToTheSinkAndTheLoopGoesOn) {
    spawn(*loop, []() -> Task<> {
        co_await sleepFor(1s);
        throw TestError("a spawned task failed");
    });
    auto cancelled = spawn(*loop, []() -> Task<> {
        co_await sleepFor(10s);
        co_await checkCancellation();
    });
    // Cancelled before the loop has run, so its sleep ends early and checkCancellation ends the
    // task by throwing. The sink must not see that exception.
    cancelled.cancel();
    loop->post([] { throw TestError("a job failed"); });
    bool later = false;
    spawn(*loop, [&later]() -> Task<> {
        co_await sleepFor(2s);
        later = true;
    });

    EXPECT_TRUE(runUntil([&] { return later && cancelled.isDone(); }));

    // Cancellation ends a task as asked: it is no failure.
    EXPECT_EQ(failures, (std::vector<std::string>{"a job failed", "a spawned task failed"}));
}

TEST_F(LoopTest, DestroyingTheLoopDestroysTheTasksStillWaiting) {
    int alive = 0;
    std::atomic<bool> workStarted{false}, workSawStop{false};
    // Kept outside the task so that the completion can be called after both the task and the loop
    // have gone.
    std::optional<Completion<int>> unanswered;

    spawn(*loop, [&alive]() -> Task<> {
        Alive mark(&alive);
        // The awaited child has a frame of its own with a second mark, which shows that destroying
        // a waiting task also destroys the child it waits for.
        co_await [](int* count) -> Task<> {
            Alive inner(count);
            co_await sleepFor(24h);
        }(&alive);
    });
    spawn(*loop, [&alive, &unanswered]() -> Task<> {
        Alive mark(&alive);
        co_await fromCallback<int>([&unanswered](Completion<int> done) { unanswered.emplace(done); });
    });
    spawn(*loop, [&]() -> Task<> {
        Alive mark(&alive);
        co_await offload([&](std::stop_token stop) {
            workStarted = true;
            loop->post([] {});  // wakes the loop to see it
            // Blocks until asked to stop, as a transfer that reads its token would.
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait(lock, stop, [] { return false; });
            workSawStop = true;
        });
    });
    // Four marks are alive: two in the first task and its child, one in each of the others.
    // Waiting for all the conditions ensures that the loop is destroyed while a sleep, a callback
    // and a worker are all pending.
    ASSERT_TRUE(runUntil([&] { return alive == 4 && workStarted && unanswered; }));

    // The worker writes to locals of this test, and the checks below expect it to have seen its
    // stop by the time this returns.
    loop.reset();

    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(workSawStop);
    // The handler outlives the task that gave it out: answering it now changes nothing.
    bool first = false;
    std::thread([&] { first = (*unanswered)(7); }).join();
    EXPECT_TRUE(first);
}

}  // namespace
}  // namespace AsyncTest

namespace AsyncTest {
namespace {

TEST_F(LoopTest, RunGoesOnUntilStopped) {
    spawn(*loop, [this]() -> Task<> {
        co_await sleepFor(90s);
        loop->stop();
    });
    // Unlike runUntil, run has no predicate and no limit here, so the task's stop is what makes it
    // return.
    loop->run();
    EXPECT_EQ(elapsed(), 90s);
}

// The loop of a real run: it waits for timers and for posts of other threads in real time.
TEST(SystemClockLoopTest, WaitsForTheNextTimerAndWakesForPostsOfOtherThreads) {
    TestLoop loop(std::make_shared<Platform::SystemClock>());
    auto wallStart = std::chrono::steady_clock::now();
    std::optional<bool> slept;
    auto sleeper = spawn(loop, [&slept]() -> Task<> { slept = co_await sleepFor(2ms); });
    EXPECT_TRUE(loop.runUntil([&] { return sleeper.isDone(); }, 1min));
    EXPECT_EQ(slept, true);
    // Only a lower bound is checked, since a busy machine may wake the loop later than 2 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - wallStart, 2ms);

    std::optional<int> answer;
    std::thread answering;
    auto waiter = spawn(loop, [&]() -> Task<> {
        // The thread takes a copy of the completion, because the start function returns while the
        // answer may still be on its way. No timer is pending then, so the loop has to be woken by
        // the answer itself.
        answer = co_await fromCallback<int>([&](Completion<int> done) { answering = std::thread([done] { done(9); }); });
    });
    EXPECT_TRUE(loop.runUntil([&] { return waiter.isDone(); }, 1min));
    // A thread must be joined before its object is destroyed, or the program terminates.
    answering.join();
    EXPECT_EQ(answer, 9);
}

}  // namespace
}  // namespace AsyncTest
