#pragma once
// Our own main-thread loop, for headless runs and tests. The thread that calls run() or
// runUntil() is the main thread.
//
// On a `ManualClock` the loop never waits for time to pass: when nothing is ready to run and no
// blocking work (`offload`) is in flight, it sets the clock to the next timer. Windows of 15 s or
// 300 s then pass at once, while real work on other threads (an HTTP request) still completes
// first. Waits for a completion handler do not hold the clock unless asked
// (`setAnswersHoldTheClock`).
//
// The queues, the timers and the loop are LoopCore's; this loop waits on a condition variable.
#include "Platform/Async/LoopCore.h"

#include <condition_variable>
#include <memory>

namespace Platform::Async {

class EventLoop final : public LoopCore {
public:
    explicit EventLoop(std::shared_ptr<Clock> clock = sharedClock(), std::size_t workers = defaultWorkers);
    // Stops the workers (running work finishes), destroys the tasks still suspended, drops the rest.
    ~EventLoop() override;

private:
    void wakeLocked(Change change) override;
    void waitLocked(std::unique_lock<std::mutex>& lock, std::optional<Duration> wait) override;
    void loopStarts() override { takeMainThread(); }

    std::condition_variable changed_;
};

}  // namespace Platform::Async
