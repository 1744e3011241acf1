#pragma once
// What every main-thread executor keeps the same way: the ready queue, the timer table on the
// injectable clock, the background work in flight, the waits for completion handlers, and the loop
// of runUntil() with its manual-clock rule (when nothing is ready and nothing holds the clock, it
// jumps to the next timer). An executor adds only how its main thread waits and how it is woken.
//
// All of the state lives under one mutex. Each change another thread must hear of is handed to
// wakeLocked() with that mutex held, in the same step as the change, so a waiter that looked at the
// state before the change is always woken after it.
#include "Platform/Async/MainExecutor.h"
#include "Platform/Async/WorkerPool.h"

#include <atomic>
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

class LoopCore : public MainExecutor {
public:
    static constexpr std::size_t defaultWorkers = 4;

    void post(Job job) final;
    TimerId schedule(TimePoint due, Job job) final;
    void cancelTimer(TimerId id) final;
    Clock& clock() final { return *clock_; }
    void runInBackground(Job work, Job then) final;
    void answerAwaited() final;
    void answerEnded() final;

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

    // For tests: whether the calling thread is the main thread; what waits.
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_.load(); }
    std::size_t inFlight();
    std::size_t pendingTimers();
    // Answers of other threads' callbacks that tasks are waiting for.
    std::size_t awaitedAnswers();

protected:
    // What changed, for wakeLocked().
    enum class Change {
        jobReady,      // a job joined the ready queue
        timerAdded,    // the first timer may now fall due sooner
        stateChanged,  // a stop, an ended handler wait, the clock's hold: a waiting loop looks again
    };

    LoopCore(std::shared_ptr<Clock> clock, std::size_t workers);
    ~LoopCore() override;

    // Called first by the executor's destructor, while its own parts still work: asks the tasks to
    // stop, lets running work finish, destroys the tasks still suspended (they may post and cancel
    // timers as they go), then drops what is still queued. Nothing is queued or woken afterwards.
    void close() noexcept;

    // With the mutex held, never once closed: tell the main thread of the change.
    virtual void wakeLocked(Change change) = 0;
    // Inside runUntil(), with the mutex held in `lock`: nothing is ready, so wait until woken, or
    // at most `wait` when one is given. The lock may be given up; the loop looks again afterwards.
    virtual void waitLocked(std::unique_lock<std::mutex>& lock, std::optional<Duration> wait) = 0;
    // Inside runUntil(), without the mutex, whenever nothing is ready, before the loop waits, gives up
    // at its deadline or moves a manual clock: events of the executor's own that are not jobs get
    // their turn, without waiting.
    virtual void turnOtherEvents() {}
    // Around each runUntil() and run(), on the thread that calls it.
    virtual void loopStarts() {}
    virtual void loopEnds() {}

    // The thread that runs runUntil() from now on is the main thread.
    void takeMainThread() { mainThread_ = std::this_thread::get_id(); }
    ManualClock* manualClock() const { return manual_; }

    // With the mutex held.
    bool closedLocked() const { return closed_; }
    bool anyReadyLocked() const { return !ready_.empty(); }
    // Due timers join the ready jobs, in the order they fall due.
    void moveDueTimersLocked();
    // Moves the due timers, then takes the first ready job (an empty one when none is ready).
    Job takeReadyLocked();
    std::optional<TimePoint> firstTimerLocked() const;

    // Runs a job on the main thread; what it throws goes to the failure sink.
    void runJob(Job& job) noexcept;

    std::mutex mutex_;

private:
    enum class Step { run, turnOthers, end, wait };
    // With the mutex held: what the loop does next. `othersTurned`: the other events have had their
    // turn since the last job or wait.
    Step nextStepLocked(std::optional<TimePoint> deadline, std::optional<std::chrono::steady_clock::time_point> realDeadline,
                        bool othersTurned, Job& job, std::optional<Duration>& wait);
    void moveDueTimersLocked(TimePoint now);
    bool loop(const std::function<bool()>& predicate, std::optional<TimePoint> deadline, Duration realLimit);

    std::shared_ptr<Clock> clock_;
    ManualClock* manual_;
    std::atomic<std::thread::id> mainThread_;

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
