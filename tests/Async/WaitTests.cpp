/*
 * Tests the ways a task waits for something outside itself: work on a worker thread, an answer
 * through a callback, and the first of two operations. In each case the result or exception comes
 * back to the awaiting task on the loop's thread. The two ways to combine operations differ in
 * what happens to the slower side: race cancels it, while firstResult lets it run to its end.
 * Since a slower side can outlive the task that started it, the tests keep running the loop until
 * it has recorded its end.
 */
#include "tests/Async/AsyncFixture.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace AsyncTest {
namespace {

TEST_F(LoopTest, OffloadRunsOnAWorkerAndResumesOnTheMainThread) {
    std::thread::id worker;
    std::string value;
    bool resumedOnMain = false;
    auto task = spawn(*loop, [&]() -> Task<> {
        value = co_await offload([&worker] {
            worker = std::this_thread::get_id();
            return std::string("from the worker");
        });
        resumedOnMain = loop->isMainThread();
    });
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(value, "from the worker");
    // The test's thread drives the loop, so a different id proves that the work ran elsewhere.
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_TRUE(resumedOnMain);
}

TEST_F(LoopTest, AnExceptionCrossesOffloadWithItsType) {
    std::string caught;
    bool caughtOnMain = false;
    auto task = spawn(*loop, [&]() -> Task<> {
        try {
            co_await offload([]() -> int { throw TestError("thrown on a worker"); });
        } catch (const TestError& e) {
            caught = e.what();
            caughtOnMain = loop->isMainThread();
        }
    });
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(caught, "thrown on a worker");
    EXPECT_TRUE(caughtOnMain);
    // The awaiting task caught the exception, so the sink must not get it as well.
    EXPECT_TRUE(failures.empty());
}

TEST_F(LoopTest, CancellationReachesBlockingWorkThroughItsStopToken) {
    std::optional<std::string> outcome;
    auto task = spawn(*loop, [&outcome]() -> Task<> {
        outcome = co_await offload([](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // The predicate is false throughout, so the wait can return only on a stop request,
            // and then gives false, which makes stopped true.
            bool stopped = !never.wait(lock, stop, [] { return false; });
            return std::string(stopped ? "stopped" : "ended");
        });
    });
    // The worker may not have reached its wait yet. That does no harm, since the wait looks at the
    // token before it blocks.
    ASSERT_TRUE(runUntil([&] { return loop->inFlight() == 1; }));

    task.cancel();
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(outcome, "stopped");  // the task waited for the work to give its answer
}

// Waits for an answer that a test hands out to another thread.
struct Answerable {
    std::mutex mutex;
    std::optional<Completion<int>> completion;
    std::optional<int> received;
    bool ended = false;

    // Called on the loop's thread while the answer comes from another, so the mutex guards the
    // completion.
    void keep(Completion<int> c) {
        std::lock_guard lock(mutex);
        completion.emplace(std::move(c));
    }
    // Gives what the completion returned: true for the answer that counted, false for a later one.
    // keep must have run before, because the stored completion is used without a check. The join
    // makes the result ready to read on return.
    bool answerFromAnotherThread(int value) {
        bool first = false;
        std::thread([&] {
            std::lock_guard lock(mutex);
            first = (*completion)(value);
        }).join();
        return first;
    }
};

// Holds its own shared pointer, so the record lives as long as this wait does, even after the
// racing task has gone.
Task<int> waitsForAnAnswer(std::shared_ptr<Answerable> answerable) {
    int value = co_await fromCallback<int>([&answerable](Completion<int> done) { answerable->keep(done); });
    answerable->received = value;
    answerable->ended = true;
    co_return value;
}

Task<int> givesAfter(Duration delay, int value) {
    co_await sleepFor(delay);
    co_return value;
}

TEST_F(LoopTest, FromCallbackAnsweredFromAnotherThreadAfterItsWaiterLostARace) {
    auto answerable = std::make_shared<Answerable>();
    std::optional<int> winner;
    auto task = spawn(*loop, [&winner, answerable]() -> Task<> {
        // The callback has no timer, so the clock jumps straight to the sleep at 10 s and -1 wins.
        winner = co_await race(waitsForAnAnswer(answerable), givesAfter(10s, -1));
    });
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(winner, -1);
    EXPECT_EQ(elapsed(), 10s);
    EXPECT_FALSE(answerable->ended);  // cancelled, but a handler wait ends only with its answer

    // The answer still reaches the branch that lost; the race has long gone on without it.
    EXPECT_TRUE(answerable->answerFromAnotherThread(42));
    // The answer came from another thread; the waiter resumes on the loop, so the loop must run
    // again before received is set.
    EXPECT_TRUE(runUntil([&] { return answerable->ended; }));
    EXPECT_EQ(answerable->received, 42);
    EXPECT_FALSE(answerable->answerFromAnotherThread(43));  // a second answer is ignored
    EXPECT_EQ(loop->pendingTimers(), 0u);
    EXPECT_EQ(winner, -1);
    EXPECT_TRUE(failures.empty());
}

TEST_F(LoopTest, FromCallbackTakesAnAnswerGivenBeforeItsStartReturnsAndAFailure) {
    std::optional<int> atOnce;
    std::string failure;
    std::thread answering;
    auto task = spawn(*loop, [&]() -> Task<> {
        // Answers inside the start function, before the wait has been fully set up; the value must
        // not be lost.
        atOnce = co_await fromCallback<int>([](Completion<int> done) { done(5); });
        try {
            co_await fromCallback<void>([&answering](Completion<void> done, std::stop_token) {
                // A failure given through fail is thrown at the co_await, here with no value to
                // carry because the wait is for void.
                answering = std::thread([done] { done.fail(std::make_exception_ptr(TestError("refused"))); });
            });
        } catch (const TestError& e) {
            failure = e.what();
        }
    });
    EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
    answering.join();
    EXPECT_EQ(atOnce, 5);
    EXPECT_EQ(failure, "refused");
}

// Marks its end before it may throw, so a failing operation counts as ended too.
Task<int> givesAfterAndMarks(Duration delay, int value, bool* ended, bool fails) {
    co_await sleepFor(delay);
    *ended = true;
    if (fails) throw TestError("the operation failed");
    co_return value;
}

// Takes an operation of 2 s or 12 s against a time-out of 10 s. At 12 s the caller gets -1 at 10 s
// and the operation ends 2 s later without being cancelled. If it then fails, nobody awaits it any
// more, so the failure goes to the sink; a failure at 2 s reaches the caller instead.
TEST_F(LoopTest, FirstResultGivesTheEarlierOfTheOperationAndTheTimeOutAndCancelsNeither) {
    struct Case {
        const char* name;
        Duration operationTakes;
        bool operationFails;
        std::optional<int> value;  // none: the caller catches the operation's failure
        Duration decidedAt;
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases{
        {"the operation in time", 2s, false, 7, 2s, {}},
        {"the operation late", 12s, false, -1, 10s, {}},
        {"a failure in time", 2s, true, std::nullopt, 2s, {}},
        {"a failure after the time-out", 12s, true, -1, 10s, {"the operation failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        TimePoint before = clock->now();
        bool operationEnded = false;
        std::optional<int> value;
        bool caught = false;
        std::optional<TimePoint> decidedAt;
        auto task = spawn(*loop, [&, c]() -> Task<> {
            try {
                value = co_await firstResult(10s, -1, givesAfterAndMarks(c.operationTakes, 7, &operationEnded, c.operationFails));
            } catch (const TestError&) {
                caught = true;
            }
            decidedAt = now(co_await currentExecutor());
        });
        // Ends at the decision, which may leave the other side still waiting.
        EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(caught, !c.value.has_value());
        EXPECT_EQ(decidedAt, before + c.decidedAt);

        // The side that came second still runs to its end, and changes nothing.
        EXPECT_TRUE(runUntil([&] { return operationEnded && loop->pendingTimers() == 0; }));
        // Both sides run out, so the later one sets the time: 10 s for an operation of 2 s, 12 s
        // for one of 12 s.
        EXPECT_EQ(clock->now() - before, std::max<Duration>(c.operationTakes, 10s));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(failures, c.reported);
    }
}

struct Branch {
    std::optional<bool> slept;
    std::optional<TimePoint> endedAt;
};

// Records the sleep's answer and the time before it may throw, so both outcomes leave a full
// record. A cancelled sleep does not end the branch: it still returns its value, which the race
// ignores.
Task<int> sleepsThenGives(Duration delay, int value, Branch* branch, bool fails = false) {
    branch->slept = co_await sleepFor(delay);
    branch->endedAt = now(co_await currentExecutor());
    if (fails) throw TestError("the winner failed");
    co_return value;
}

TEST_F(LoopTest, ARaceGivesTheFirstOutcomeAndCancelsTheLoserAtOnce) {
    for (bool winnerFails : {false, true}) {
        SCOPED_TRACE(winnerFails ? "the winner fails" : "the winner gives a value");
        TimePoint before = clock->now();
        // The records belong to the round, not to the task, because the loser writes to its own
        // after it has been cancelled.
        Branch fast, slow;
        std::optional<int> value;
        std::string caught;
        auto task = spawn(*loop, [&, winnerFails]() -> Task<> {
            try {
                value = co_await race(sleepsThenGives(5s, 1, &fast, winnerFails), sleepsThenGives(60s, 2, &slow));
            } catch (const TestError& e) {
                caught = e.what();
            }
        });
        // Waits for the loser as well as the task, or it could write to a record that no longer
        // exists.
        EXPECT_TRUE(runUntil([&] { return task.isDone() && slow.endedAt; }));
        EXPECT_EQ(value, winnerFails ? std::nullopt : std::optional<int>(1));
        EXPECT_EQ(caught, winnerFails ? "the winner failed" : "");
        EXPECT_EQ(slow.slept, false);
        // The loser's sleep of 60 s is cut short at 5 s, even when the winner ended with an
        // exception.
        EXPECT_EQ(slow.endedAt, before + 5s);
        EXPECT_EQ(loop->pendingTimers(), 0u);
    }
    EXPECT_TRUE(failures.empty());
}

TEST_F(LoopTest, CancellingTheTaskThatRacesCancelsBothBranches) {
    Branch first, second;
    auto task = spawn(*loop, [&]() -> Task<> {
        co_await race(sleepsThenGives(30s, 1, &first), sleepsThenGives(60s, 2, &second));
    });
    // Two timers mean that both branches are asleep, so the cancellation has to reach each of
    // them.
    ASSERT_TRUE(runUntil([&] { return loop->pendingTimers() == 2; }));
    task.cancel();
    EXPECT_TRUE(runUntil([&] { return task.isDone() && first.endedAt && second.endedAt; }));
    EXPECT_EQ(first.slept, false);
    EXPECT_EQ(second.slept, false);
    EXPECT_EQ(elapsed(), 0s);
}

}  // namespace
}  // namespace AsyncTest

namespace AsyncTest {
namespace {

// A peer that answers from a thread of its own, a little later.
Task<int> answeredByAnotherThread(std::thread* answering) {
    // The 5 ms pass in real time, which the manual clock knows nothing of; that gap is what the
    // test below relies on.
    co_return co_await fromCallback<int>([&](Completion<int> done) {
        *answering = std::thread([done] {
            std::this_thread::sleep_for(5ms);
            done(1);
        });
    });
}

// Without the hold, the loop sees a timer at 10 s and jumps there before the real answer arrives,
// so -1 wins. With it, the clock stays at 0 s until the answer comes, and 1 wins.
TEST_F(LoopTest, AHandlerWaitHoldsTheManualClockOnlyWhenAsked) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        loop->setAnswersHoldTheClock(hold);
        TimePoint before = clock->now();
        std::thread answering;
        std::optional<int> value;
        auto task = spawn(*loop, [&]() -> Task<> {
            value = co_await race(answeredByAnotherThread(&answering), givesAfter(10s, -1));
        });
        EXPECT_TRUE(runUntil([&] { return task.isDone(); }));
        // The answering thread may still be sleeping when the time-out has won, and it must be
        // joined before the round ends.
        answering.join();
        EXPECT_EQ(value, hold ? 1 : -1);
        EXPECT_EQ(clock->now() - before, hold ? 0s : 10s);
        // Leaves no timer of a losing sleep behind for the next round.
        EXPECT_TRUE(runUntil([&] { return loop->pendingTimers() == 0; }));
    }
}

}  // namespace
}  // namespace AsyncTest
