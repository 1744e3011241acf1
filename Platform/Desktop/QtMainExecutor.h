#pragma once
// The runtime's main thread on the Qt event loop: the same contract as EventLoop, for the programs
// with windows. Posted jobs reach the loop as queued invocations (one at a time, so the window
// toolkit's own events run between them), timers wake it through a QTimer, and blocking work runs
// on the same kind of worker pool.
//
// The programs run QApplication::exec() and the jobs run as the loop turns. Tests drive the loop
// with runUntil(), which has EventLoop's rule: on a ManualClock, when nothing is ready and no
// offloaded work is in flight, the clock jumps to the next timer; Qt's own events are processed
// in between without waiting.
//
// Make it on the thread that runs the QApplication, after the QApplication; that thread is the main
// thread. Destroy it there too, before the QApplication.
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

class QObject;
class QTimer;

namespace Platform::Async {

class QtMainExecutor final : public MainExecutor {
public:
    static constexpr std::size_t defaultWorkers = 4;

    explicit QtMainExecutor(std::shared_ptr<Clock> clock = sharedClock(), std::size_t workers = defaultWorkers);
    // Stops the workers (running work finishes), destroys the tasks still suspended, drops the rest.
    ~QtMainExecutor() override;

    void post(Job job) override;
    TimerId schedule(TimePoint due, Job job) override;
    void cancelTimer(TimerId id) override;
    Clock& clock() override { return *clock_; }
    void runInBackground(Job work, Job then) override;
    void answerAwaited() override;
    void answerEnded() override;

    // As EventLoop::setAnswersHoldTheClock.
    void setAnswersHoldTheClock(bool hold);

    // As EventLoop::runUntil: runs ready work, due timers and Qt's events until `predicate` holds
    // (true), or the clock has passed its start value plus `limit` or stop() was called (false).
    bool runUntil(const std::function<bool()>& predicate, Duration limit);
    // Runs until stop(). Programs use QApplication::exec() instead.
    void run();
    // Any thread: ends the running run() or runUntil() after the job in hand.
    void stop();

    bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }
    std::size_t inFlight();
    std::size_t pendingTimers();
    // Answers of other threads' callbacks that tasks are waiting for.
    std::size_t awaitedAnswers();

private:
    struct Driving;

    bool loop(const std::function<bool()>& predicate, std::optional<TimePoint> deadline, Duration realLimit);
    // Waits for the next Qt event, or at most `wait` when one is given.
    void waitForEvents(std::optional<Duration> wait);
    void runJob(Job& job);
    // Main thread: the queued invocation that runs the next ready job.
    void pump();
    void timerWoke();
    // Main thread: sets the wake-up timer to the first timer that is due.
    void rearm();
    // Any thread: rearm() now, or on the main thread soon.
    void requestRearm();
    // With the mutex held.
    void queuePumpLocked();
    void moveDueTimersLocked(TimePoint now);
    void nudgeLocked();

    std::shared_ptr<Clock> clock_;
    ManualClock* manual_;
    const std::thread::id mainThread_;
    // Where the queued invocations and the timers live; owned, destroyed last.
    std::unique_ptr<QObject> context_;
    QTimer* wake_ = nullptr;     // the next timer of the runtime
    QTimer* waitEnd_ = nullptr;  // the end of one wait of runUntil()
    bool driving_ = false;       // main thread only: runUntil() runs the jobs itself

    std::mutex mutex_;
    std::deque<Job> ready_;
    std::map<std::pair<TimePoint, TimerId>, Job> timers_;
    std::unordered_map<TimerId, TimePoint> timerDue_;
    TimerId nextTimer_ = 1;
    std::size_t inFlight_ = 0;
    std::size_t awaitedAnswers_ = 0;
    bool answersHoldTheClock_ = false;
    bool stopRequested_ = false;
    bool pumpQueued_ = false;
    bool closed_ = false;

    WorkerPool workers_;
};

}  // namespace Platform::Async
