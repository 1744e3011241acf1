/*
 * Follows what passes between a task and the tasks it awaits: exceptions go up to the caller with
 * their type, and cancellation goes down to the child. Sleeps report cancellation as false instead
 * of throwing, so a cancelled task goes on with its next statement and can record what it saw. The
 * tests often run the loop until a timer is pending, cancel, and then run it again to the task's
 * end. The last test checks that long chains of awaits do not use up the stack.
 */
#include "tests/Async/AsyncFixture.h"

#include <optional>
#include <thread>

namespace AsyncTest {
namespace {

Task<int> failsAfterASleep(std::string message) {
    co_await sleepFor(1s);
    throw TestError(message);
}
Task<int> failsAtOnce(std::string message) {
    throw TestError(message);
    // Not reached, but it makes this function a coroutine. Without it the throw would happen in a
    // plain call, not inside an awaited task.
    co_return 0;
}
// Does not catch: the failure passes through it to its own caller.
Task<int> passesOn(bool suspends, std::string message) {
    int value = suspends ? co_await failsAfterASleep(message) : co_await failsAtOnce(message);
    co_return value + 1;
}

TEST_F(LoopTest, AnExceptionTravelsThroughAwaitsWithItsType) {
    struct Case {
        bool suspends;
        Duration caughtAt;
    };
    // The clock carries over between rounds, so times are taken relative to the start of each. The
    // first catches at 1 s and ends at 2 s after its second sleep; the next catches at that same 2
    // s.
    for (const Case& c : {Case{true, 1s}, Case{false, 0s}}) {
        SCOPED_TRACE(c.suspends ? "after a sleep" : "before any wait");
        TimePoint before = clock->now();
        std::string caught;
        std::optional<TimePoint> caughtAt;
        bool wentOn = false;
        auto task = spawn(*loop, [&, suspends = c.suspends]() -> Task<> {
            try {
                co_await passesOn(suspends, "from two levels down");
            } catch (const TestError& e) {
                caught = e.what();
                caughtAt = clock->now();
            }
            // Sleeping again after the catch shows that the task can still suspend and resume
            // normally.
            wentOn = co_await sleepFor(1s);
        });
        EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
        EXPECT_EQ(caught, "from two levels down");
        EXPECT_EQ(caughtAt, before + c.caughtAt);
        EXPECT_TRUE(wentOn);
    }
    EXPECT_TRUE(failures.empty());
}

TEST_F(LoopTest, CancellingASpawnedTaskEndsItsSleepAtOnce) {
    std::optional<bool> slept;
    std::optional<TimePoint> wokeAt;
    auto task = spawn(*loop, [&]() -> Task<> {
        slept = co_await sleepFor(60s);
        wokeAt = now(co_await currentExecutor());
    });
    // Stops once the sleep has registered its timer, before the clock jumps to it; cancelling then
    // hits a sleep under way.
    ASSERT_TRUE(runUntil([&] { return loop->pendingTimers() == 1; }));

    // Cancelled from another thread, and joined so that the request is in place before the loop
    // runs again.
    std::thread([&] { task.cancel(); }).join();
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));

    EXPECT_EQ(slept, false);
    EXPECT_EQ(wokeAt, start);
    EXPECT_TRUE(task.isCancelled());
    EXPECT_EQ(loop->pendingTimers(), 0u);
    EXPECT_TRUE(failures.empty());
}

struct ChildRecord {
    std::optional<bool> firstSleep, secondSleep, tokenStopped, workSawStop, parentCancelled;
};

// Each step records what it sees after the cancellation. None of them throws, so the child still
// returns its value and the parent gets to record its own state.
Task<int> childThatWaits(ChildRecord* record) {
    record->firstSleep = co_await sleepFor(60s);
    record->tokenStopped = (co_await stopToken()).stop_requested();
    record->secondSleep = co_await sleepFor(1s);
    // Work offloaded by a cancelled task still runs, and finds its token already stopped.
    record->workSawStop = co_await offload([](std::stop_token stop) { return stop.stop_requested(); });
    co_return 1;
}

TEST_F(LoopTest, AnAwaitedChildSharesItsParentsCancellation) {
    ChildRecord record;
    auto parent = spawn(*loop, [&record]() -> Task<> {
        co_await childThatWaits(&record);
        record.parentCancelled = co_await isCancelled();
    });
    ASSERT_TRUE(runUntil([&] { return loop->pendingTimers() == 1; }));

    parent.cancel();
    EXPECT_TRUE(runUntil([&] { return parent.isDone(); }));

    EXPECT_EQ(record.firstSleep, false);
    EXPECT_EQ(record.tokenStopped, true);
    EXPECT_EQ(record.secondSleep, false);  // already cancelled: no wait at all
    EXPECT_EQ(record.workSawStop, true);
    EXPECT_EQ(record.parentCancelled, true);
    EXPECT_EQ(elapsed(), 0s);
}

TEST_F(LoopTest, SleepForAnswersTrueAfterItsDurationAndFalseWhenCancelled) {
    struct Case {
        const char* name;
        Duration duration;
        bool cancelledBefore;
        bool slept;
        Duration took;
    };
    for (const Case& c : {Case{"15 s", 15s, false, true, 15s}, Case{"no time", 0s, false, true, 0s},
                          Case{"cancelled before it starts", 15s, true, false, 0s}}) {
        SCOPED_TRACE(c.name);
        TimePoint before = clock->now();
        std::optional<bool> slept;
        auto task = spawn(*loop, [&slept, d = c.duration]() -> Task<> { slept = co_await sleepFor(d); });
        // The task has not begun at this point. Its body still runs, but the 15 s sleep answers
        // false without moving the clock.
        if (c.cancelledBefore) task.cancel();
        EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
        EXPECT_EQ(slept, c.slept);
        EXPECT_EQ(clock->now() - before, c.took);
    }
}

Task<int> givesOne() { co_return 1; }
Task<int> givesOneAfterAYield() {
    co_await sleepFor(0s);
    co_return 1;
}

TEST_F(LoopTest, LongLoopsOfAwaitsNeedNoStack) {
    long total = 0;
    auto task = spawn(*loop, [&total]() -> Task<> {
        // These awaits finish without a wait in the loop. If each resumption nested inside the one
        // before, 300000 of them would overflow the stack; the 20000 below check the same for
        // awaits that do go through the loop. Together they add up to 320000.
        for (int i = 0; i < 300000; ++i) total += co_await givesOne();
        for (int i = 0; i < 20000; ++i) total += co_await givesOneAfterAYield();
    });
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(total, 320000);
}

}  // namespace
}  // namespace AsyncTest
