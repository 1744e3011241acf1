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
// The queues, the timers and the loop of runUntil() are LoopCore's; this executor adds how the Qt
// loop is woken and how runUntil() waits in it.
//
// Make it on the thread that runs the QApplication, after the QApplication; that thread is the main
// thread. Destroy it there too, before the QApplication.
#include "Platform/Async/LoopCore.h"

#include <memory>

class QObject;
class QTimer;

namespace Platform::Async {

class QtMainExecutor final : public LoopCore {
public:
    explicit QtMainExecutor(std::shared_ptr<Clock> clock = sharedClock(), std::size_t workers = defaultWorkers);
    // Stops the workers (running work finishes), destroys the tasks still suspended, drops the rest.
    ~QtMainExecutor() override;

private:
    void wakeLocked(Change change) override;
    // Waits for the next Qt event, or at most `wait` when one is given.
    void waitLocked(std::unique_lock<std::mutex>& lock, std::optional<Duration> wait) override;
    // The toolkit's own events (D-Bus answers, windows, deferred deletes), without waiting.
    void turnOtherEvents() override;
    void loopStarts() override;
    void loopEnds() override;

    // Main thread: the queued invocation that runs the next ready job.
    void pump();
    void timerWoke();
    // Main thread: sets the wake-up timer to the first timer that is due.
    void rearm();
    // With the mutex held.
    void rearmLocked();
    void queuePumpLocked();
    void nudgeLocked();

    // Where the queued invocations and the timers live; owned, destroyed last.
    std::unique_ptr<QObject> context_;
    QTimer* wake_ = nullptr;     // the next timer of the runtime
    QTimer* waitEnd_ = nullptr;  // the end of one wait of runUntil()
    // Main thread only: how many runUntil() calls run; while one does, it runs the jobs itself.
    int driving_ = 0;
    bool pumpQueued_ = false;  // under the mutex
};

}  // namespace Platform::Async
