#include "Platform/Desktop/QtMainExecutor.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace Platform::Async {

namespace {
using namespace std::chrono_literals;

// A QTimer interval: whole milliseconds, rounded up so a wait never ends just short of its time,
// and at most a minute, so the clock is read again at least that often.
int intervalOf(Duration d) {
    if (d <= Duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(d, 60s));
    return static_cast<int>(ms.count());
}
}  // namespace

QtMainExecutor::QtMainExecutor(std::shared_ptr<Clock> clock, std::size_t workers)
    : LoopCore(std::move(clock), workers), context_(std::make_unique<QObject>()) {
    wake_ = new QTimer(context_.get());
    wake_->setSingleShot(true);
    wake_->setTimerType(Qt::PreciseTimer);
    QObject::connect(wake_, &QTimer::timeout, context_.get(), [this] { timerWoke(); });
    waitEnd_ = new QTimer(context_.get());
    waitEnd_->setSingleShot(true);
    waitEnd_->setTimerType(Qt::PreciseTimer);
}

QtMainExecutor::~QtMainExecutor() {
    close();
    // No invocation is queued any more: the ones still waiting go with their context.
    context_.reset();
}

void QtMainExecutor::wakeLocked(Change change) {
    switch (change) {
    case Change::jobReady: queuePumpLocked(); break;
    case Change::timerAdded:
        if (isMainThread())
            rearmLocked();
        else
            QMetaObject::invokeMethod(context_.get(), [this] { rearm(); }, Qt::QueuedConnection);
        break;
    case Change::stateChanged: nudgeLocked(); break;
    }
}

void QtMainExecutor::waitLocked(std::unique_lock<std::mutex>& lock, std::optional<Duration> wait) {
    // A change made from now on queues an event (wakeLocked), which ends the wait.
    lock.unlock();
    if (wait) waitEnd_->start(intervalOf(*wait));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    waitEnd_->stop();
}

void QtMainExecutor::turnOtherEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// While runUntil() runs, it takes the jobs itself, one at a time, checking its predicate between
// them; the queued invocations then do nothing. When it ends, what is still ready is queued again.
void QtMainExecutor::loopStarts() { ++driving_; }

void QtMainExecutor::loopEnds() {
    if (--driving_ > 0) return;
    {
        std::lock_guard lock(mutex_);
        if (!closedLocked() && anyReadyLocked()) queuePumpLocked();
    }
    rearm();
}

void QtMainExecutor::pump() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        pumpQueued_ = false;
        if (driving_ > 0 || closedLocked()) return;
        job = takeReadyLocked();
        if (!job) return;
        // One job per invocation: the toolkit's events queued meanwhile come before the next.
        if (anyReadyLocked()) queuePumpLocked();
    }
    runJob(job);
}

void QtMainExecutor::timerWoke() {
    {
        std::lock_guard lock(mutex_);
        if (closedLocked()) return;
        moveDueTimersLocked();
        if (anyReadyLocked()) queuePumpLocked();
    }
    rearm();
}

void QtMainExecutor::rearm() {
    std::lock_guard lock(mutex_);
    rearmLocked();
}

void QtMainExecutor::rearmLocked() {
    if (closedLocked()) return;
    std::optional<int> interval;
    if (auto first = firstTimerLocked()) {
        Duration until = *first - clock().now();
        // A manual clock moves only when told to: its timers need a turn once they are due.
        if (!manualClock() || until <= Duration::zero()) interval = intervalOf(until);
    }
    // A cancelled timer may leave the wake-up to fire for nothing; it rearms itself then.
    if (interval)
        wake_->start(*interval);
    else
        wake_->stop();
}

void QtMainExecutor::queuePumpLocked() {
    if (pumpQueued_) return;
    pumpQueued_ = true;
    QMetaObject::invokeMethod(context_.get(), [this] { pump(); }, Qt::QueuedConnection);
}

void QtMainExecutor::nudgeLocked() {
    // An event of no consequence ends a wait of runUntil(), which then looks again.
    if (closedLocked() || isMainThread()) return;
    QMetaObject::invokeMethod(context_.get(), [] {}, Qt::QueuedConnection);
}

}  // namespace Platform::Async
