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
// Rereads the clock at least this often while waiting for a timer, so a wall clock set forward or
// back does not leave the loop asleep on a stale distance.
constexpr Duration longestWait = 60s;
// How long runUntil() on a manual clock waits for other threads at most.
constexpr Duration longestRealWait = 60s;

TimePoint addClamped(TimePoint t, Duration d) {
    if (d > TimePoint::max() - t) return TimePoint::max();
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

// A QTimer interval: whole milliseconds, rounded up so a wait never ends just short of its time.
int intervalOf(Duration d) {
    if (d <= Duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min(d, longestWait));
    return static_cast<int>(ms.count());
}
}  // namespace

// While runUntil() runs, it takes the jobs itself, one at a time, checking its predicate between
// them; the queued invocations then do nothing. When it ends, what is still ready is queued again.
struct QtMainExecutor::Driving {
    explicit Driving(QtMainExecutor& executor) : executor(executor), outer(executor.driving_) { executor.driving_ = true; }
    ~Driving() {
        executor.driving_ = outer;
        if (outer) return;
        {
            std::lock_guard lock(executor.mutex_);
            if (!executor.closed_ && !executor.ready_.empty()) executor.queuePumpLocked();
        }
        executor.rearm();
    }
    QtMainExecutor& executor;
    bool outer;
};

QtMainExecutor::QtMainExecutor(std::shared_ptr<Clock> clock, std::size_t workers)
    : clock_(clock ? std::move(clock) : sharedClock()),
      manual_(dynamic_cast<ManualClock*>(clock_.get())),
      mainThread_(std::this_thread::get_id()),
      context_(std::make_unique<QObject>()),
      workers_(workers) {
    wake_ = new QTimer(context_.get());
    wake_->setSingleShot(true);
    wake_->setTimerType(Qt::PreciseTimer);
    QObject::connect(wake_, &QTimer::timeout, context_.get(), [this] { timerWoke(); });
    waitEnd_ = new QTimer(context_.get());
    waitEnd_->setSingleShot(true);
    waitEnd_->setTimerType(Qt::PreciseTimer);
}

QtMainExecutor::~QtMainExecutor() {
    // Work in progress finishes first (asked to stop): it may use the frames of the tasks that wait for it.
    cancelTasks();
    workers_.shutdown();
    destroyTasks();
    std::deque<Job> ready;
    std::map<std::pair<TimePoint, TimerId>, Job> timers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready.swap(ready_);
        timers.swap(timers_);
        timerDue_.clear();
    }
    // No invocation is queued any more: the ones still waiting go with their context.
    context_.reset();
    // The jobs go here, outside the lock.
}

void QtMainExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ready_.push_back(std::move(job));
    queuePumpLocked();
}

MainExecutor::TimerId QtMainExecutor::schedule(TimePoint due, Job job) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        id = nextTimer_++;
        timers_.emplace(std::make_pair(due, id), std::move(job));
        timerDue_.emplace(id, due);
    }
    requestRearm();
    return id;
}

void QtMainExecutor::cancelTimer(TimerId id) {
    Job dropped;
    {
        std::lock_guard lock(mutex_);
        auto found = timerDue_.find(id);
        if (found == timerDue_.end()) return;
        auto node = timers_.extract(std::make_pair(found->second, id));
        timerDue_.erase(found);
        if (node) dropped = std::move(node.mapped());
    }
    // The wake-up timer may now fire for nothing; it rearms itself then.
}

void QtMainExecutor::runInBackground(Job work, Job then) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        ++inFlight_;
    }
    workers_.submit([this, work = std::move(work), then = std::move(then)]() mutable {
        try {
            work();
        } catch (...) {
            reportFailure(std::current_exception());
        }
        // Posted and no longer in flight in one step: the loop never sees neither.
        std::lock_guard lock(mutex_);
        --inFlight_;
        if (closed_) return;
        ready_.push_back(std::move(then));
        queuePumpLocked();
    });
}

void QtMainExecutor::answerAwaited() {
    std::lock_guard lock(mutex_);
    ++awaitedAnswers_;
}

void QtMainExecutor::answerEnded() {
    std::lock_guard lock(mutex_);
    --awaitedAnswers_;
    nudgeLocked();
}

void QtMainExecutor::setAnswersHoldTheClock(bool hold) {
    std::lock_guard lock(mutex_);
    answersHoldTheClock_ = hold;
}

bool QtMainExecutor::runUntil(const std::function<bool()>& predicate, Duration limit) {
    return loop(predicate, addClamped(clock_->now(), limit), std::min(limit, longestRealWait));
}

void QtMainExecutor::run() { loop(nullptr, std::nullopt, Duration::max()); }

void QtMainExecutor::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    nudgeLocked();
}

std::size_t QtMainExecutor::inFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

std::size_t QtMainExecutor::pendingTimers() {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t QtMainExecutor::awaitedAnswers() {
    std::lock_guard lock(mutex_);
    return awaitedAnswers_;
}

bool QtMainExecutor::loop(const std::function<bool()>& predicate, std::optional<TimePoint> deadline,
                          Duration realLimit) {
    Driving driving(*this);
    std::optional<std::chrono::steady_clock::time_point> realDeadline;
    if (manual_ && realLimit != Duration::max())
        realDeadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(realLimit);

    for (;;) {
        if (predicate && predicate()) return true;
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return false;
            }
            moveDueTimersLocked(clock_->now());
            if (!ready_.empty()) {
                job = std::move(ready_.front());
                ready_.pop_front();
            }
        }
        if (job) {
            runJob(job);
            continue;
        }

        // Nothing of ours is ready: the toolkit's own events (D-Bus answers, windows, deferred
        // deletes) get their turn, without waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (predicate && predicate()) return true;

        std::optional<Duration> wait;
        {
            std::lock_guard lock(mutex_);
            TimePoint now = clock_->now();
            moveDueTimersLocked(now);
            if (!ready_.empty() || stopRequested_) continue;
            if (deadline && now >= *deadline) return false;
            if (manual_) {
                bool held = inFlight_ > 0 || (answersHoldTheClock_ && awaitedAnswers_ > 0);
                if (!held && !timers_.empty()) {
                    TimePoint next = timers_.begin()->first.first;
                    if (deadline && next > *deadline) return false;
                    manual_->set(next);
                    continue;
                }
                // Work of other threads is still to come: wait for it in real time.
                if (realDeadline) {
                    auto left = *realDeadline - std::chrono::steady_clock::now();
                    if (left <= Duration::zero()) return false;
                    wait = std::chrono::duration_cast<Duration>(left);
                }
            } else {
                Duration until = longestWait;
                if (!timers_.empty()) until = std::min<Duration>(until, timers_.begin()->first.first - now);
                if (deadline) until = std::min<Duration>(until, *deadline - now);
                wait = until;
            }
        }
        waitForEvents(wait);
    }
}

void QtMainExecutor::waitForEvents(std::optional<Duration> wait) {
    if (wait) waitEnd_->start(intervalOf(*wait));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    waitEnd_->stop();
}

void QtMainExecutor::runJob(Job& job) {
    try {
        job();
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

void QtMainExecutor::pump() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        pumpQueued_ = false;
        if (driving_ || closed_) return;
        moveDueTimersLocked(clock_->now());
        if (ready_.empty()) return;
        job = std::move(ready_.front());
        ready_.pop_front();
        // One job per invocation: the toolkit's events queued meanwhile come before the next.
        if (!ready_.empty()) queuePumpLocked();
    }
    runJob(job);
}

void QtMainExecutor::timerWoke() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        moveDueTimersLocked(clock_->now());
        if (!ready_.empty()) queuePumpLocked();
    }
    rearm();
}

void QtMainExecutor::rearm() {
    std::optional<int> interval;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (!timers_.empty()) {
            Duration until = timers_.begin()->first.first - clock_->now();
            // A manual clock moves only when told to: its timers need a turn once they are due.
            if (!manual_ || until <= Duration::zero()) interval = intervalOf(until);
        }
    }
    if (interval)
        wake_->start(*interval);
    else
        wake_->stop();
}

void QtMainExecutor::requestRearm() {
    if (isMainThread()) return rearm();
    std::lock_guard lock(mutex_);
    if (closed_) return;
    QMetaObject::invokeMethod(context_.get(), [this] { rearm(); }, Qt::QueuedConnection);
}

void QtMainExecutor::queuePumpLocked() {
    if (pumpQueued_) return;
    pumpQueued_ = true;
    QMetaObject::invokeMethod(context_.get(), [this] { pump(); }, Qt::QueuedConnection);
}

void QtMainExecutor::moveDueTimersLocked(TimePoint now) {
    // Due timers join the ready jobs in the order they fall due.
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        timerDue_.erase(node.key().second);
        ready_.push_back(std::move(node.mapped()));
    }
}

void QtMainExecutor::nudgeLocked() {
    // An event of no consequence ends a wait of runUntil(), which then looks again.
    if (closed_ || isMainThread()) return;
    QMetaObject::invokeMethod(context_.get(), [] {}, Qt::QueuedConnection);
}

}  // namespace Platform::Async
