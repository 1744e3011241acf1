#pragma once
// Our own main-thread loop, for headless runs and tests. The thread that calls run() or
// runUntil() is the main thread.
//
// On a `ManualClock` the loop never waits for time to pass: when nothing is ready to run and no
// blocking work (`offload`) is in flight, it sets the clock to the next timer. Windows of 15 s or
// 300 s then pass at once, while real work on other threads (an HTTP request) still completes
// first. Waits for a completion handler do not hold the clock unless asked (see below).
#include "Platform/Async/MainExecutor.h"
#include "Platform/Async/WorkerPool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace Platform::Async {

class EventLoop final : public MainExecutor {
public:
    static constexpr std::size_t defaultWorkers = 4;

    explicit EventLoop(std::shared_ptr<Clock> clock = sharedClock(), std::size_t workers = defaultWorkers);
    // Stops the workers (running work finishes), destroys the tasks still suspended, drops the rest.
    ~EventLoop() override;

    void post(Job job) override;
    TimerId schedule(TimePoint due, Job job) override;
    void cancelTimer(TimerId id) override;
    Clock& clock() override { return *clock_; }
    void runInBackground(Job work, Job then) override;
    void answerAwaited() override;
    void answerEnded() override;

    // Off by default: a manual clock jumps past a handler wait (`fromCallback`), so a time-out
    // raced against a handler that never answers still comes. On: the clock also stands still
    // while a handler wait is open, for tests whose peer answers from its own threads.
    void setAnswersHoldTheClock(bool hold);

    // Runs ready work and due timers until `predicate` holds (true), or until the clock has passed
    // its value at the start plus `limit` or stop() was called (false). On a manual clock, real
    // time spent waiting for other threads is bounded too, by `limit` and at most a minute, so a
    // test that never settles fails instead of hanging.
    bool runUntil(const std::function<bool()>& predicate, Duration limit);
    // Runs until stop().
    void run();
    // Any thread: ends the running run() or runUntil() after the job in hand.
    void stop();

    // For tests: whether the calling thread is the loop's main thread; what waits.
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_.load(); }
    std::size_t inFlight();
    std::size_t pendingTimers();
    // Answers of other threads' callbacks that tasks are waiting for.
    std::size_t awaitedAnswers();

private:
    bool loop(const std::function<bool()>& predicate, std::optional<TimePoint> deadline, Duration realLimit);

    std::shared_ptr<Clock> clock_;
    ManualClock* manual_;
    std::atomic<std::thread::id> mainThread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> ready_;
    std::map<std::pair<TimePoint, TimerId>, Job> timers_;
    std::unordered_map<TimerId, TimePoint> timerDue_;
    TimerId nextTimer_ = 1;
    std::size_t inFlight_ = 0;
    std::size_t awaitedAnswers_ = 0;
    bool answersHoldTheClock_ = false;
    bool stopRequested_ = false;
    bool closed_ = false;

    WorkerPool workers_;
};

}  // namespace Platform::Async
