#include "Platform/Async/LoopCore.h"

#include <algorithm>

namespace Platform::Async {

namespace {
using namespace std::chrono_literals;
// Rereads the clock at least this often while waiting for a timer, so a wall clock set forward or
// back does not leave the loop asleep on a stale distance.
constexpr Duration longestWait = 60s;
// How long a loop on a manual clock waits for other threads at most.
constexpr Duration longestRealWait = 60s;

TimePoint addClamped(TimePoint t, Duration d) {
    if (d > TimePoint::max() - t) return TimePoint::max();
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}
}  // namespace

LoopCore::LoopCore(std::shared_ptr<Clock> clock, std::size_t workers)
    : clock_(clock ? std::move(clock) : sharedClock()),
      manual_(dynamic_cast<ManualClock*>(clock_.get())),
      mainThread_(std::this_thread::get_id()),
      workers_(workers) {}

LoopCore::~LoopCore() = default;

void LoopCore::close() noexcept {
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
    // The jobs go here, outside the lock.
}

void LoopCore::post(Job job) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ready_.push_back(std::move(job));
    wakeLocked(Change::jobReady);
}

MainExecutor::TimerId LoopCore::schedule(TimePoint due, Job job) {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    TimerId id = nextTimer_++;
    timers_.emplace(std::make_pair(due, id), std::move(job));
    timerDue_.emplace(id, due);
    wakeLocked(Change::timerAdded);
    return id;
}

void LoopCore::cancelTimer(TimerId id) {
    Job dropped;  // goes outside the lock
    std::lock_guard lock(mutex_);
    auto found = timerDue_.find(id);
    if (found == timerDue_.end()) return;
    auto node = timers_.extract(std::make_pair(found->second, id));
    timerDue_.erase(found);
    if (node) dropped = std::move(node.mapped());
    // A wait for the timer may now end for nothing; the loop then looks again.
}

void LoopCore::runInBackground(Job work, Job then) {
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
        wakeLocked(Change::jobReady);
    });
}

void LoopCore::answerAwaited() {
    std::lock_guard lock(mutex_);
    ++awaitedAnswers_;
}

void LoopCore::answerEnded() {
    std::lock_guard lock(mutex_);
    --awaitedAnswers_;
    if (!closed_) wakeLocked(Change::stateChanged);
}

void LoopCore::setAnswersHoldTheClock(bool hold) {
    std::lock_guard lock(mutex_);
    answersHoldTheClock_ = hold;
    if (!closed_) wakeLocked(Change::stateChanged);
}

bool LoopCore::runUntil(const std::function<bool()>& predicate, Duration limit) {
    return loop(predicate, addClamped(clock_->now(), limit), std::min(limit, longestRealWait));
}

void LoopCore::run() { loop(nullptr, std::nullopt, Duration::max()); }

void LoopCore::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    if (!closed_) wakeLocked(Change::stateChanged);
}

std::size_t LoopCore::inFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

std::size_t LoopCore::pendingTimers() {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t LoopCore::awaitedAnswers() {
    std::lock_guard lock(mutex_);
    return awaitedAnswers_;
}

void LoopCore::moveDueTimersLocked() { moveDueTimersLocked(clock_->now()); }

void LoopCore::moveDueTimersLocked(TimePoint now) {
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        timerDue_.erase(node.key().second);
        ready_.push_back(std::move(node.mapped()));
    }
}

Job LoopCore::takeReadyLocked() {
    moveDueTimersLocked();
    Job job;
    if (ready_.empty()) return job;
    job = std::move(ready_.front());
    ready_.pop_front();
    return job;
}

std::optional<TimePoint> LoopCore::firstTimerLocked() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

void LoopCore::runJob(Job& job) noexcept {
    try {
        job();
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

LoopCore::Step LoopCore::nextStepLocked(std::optional<TimePoint> deadline,
                                        std::optional<std::chrono::steady_clock::time_point> realDeadline,
                                        bool othersTurned, Job& job, std::optional<Duration>& wait) {
    for (;;) {
        if (stopRequested_) {
            stopRequested_ = false;
            return Step::end;
        }
        TimePoint now = clock_->now();
        moveDueTimersLocked(now);
        if (!ready_.empty()) {
            job = std::move(ready_.front());
            ready_.pop_front();
            return Step::run;
        }
        // Before the loop gives up at its deadline or moves the clock, what the executor's other
        // events bring (a queued refresh of a window) comes first.
        if (!othersTurned) return Step::turnOthers;
        if (deadline && now >= *deadline) return Step::end;
        if (manual_) {
            bool held = inFlight_ > 0 || (answersHoldTheClock_ && awaitedAnswers_ > 0);
            if (!held && !timers_.empty()) {
                TimePoint next = timers_.begin()->first.first;
                if (deadline && next > *deadline) return Step::end;
                manual_->set(next);
                continue;
            }
            // Work of other threads is still to come: wait for it in real time.
            wait.reset();
            if (realDeadline) {
                auto left = *realDeadline - std::chrono::steady_clock::now();
                if (left <= decltype(left)::zero()) return Step::end;
                wait = std::chrono::duration_cast<Duration>(left);
            }
            return Step::wait;
        }
        Duration until = longestWait;
        if (!timers_.empty()) until = std::min<Duration>(until, timers_.begin()->first.first - now);
        if (deadline) until = std::min<Duration>(until, *deadline - now);
        wait = until;
        return Step::wait;
    }
}

bool LoopCore::loop(const std::function<bool()>& predicate, std::optional<TimePoint> deadline, Duration realLimit) {
    loopStarts();
    struct Ends {
        LoopCore& core;
        ~Ends() { core.loopEnds(); }
    } ends{*this};
    std::optional<std::chrono::steady_clock::time_point> realDeadline;
    if (manual_ && realLimit != Duration::max())
        realDeadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(realLimit);

    bool othersTurned = false;  // since the last job or wait
    for (;;) {
        if (predicate && predicate()) return true;
        Job job;  // declared before the lock, so it goes after it is given up
        std::optional<Duration> wait;
        std::unique_lock lock(mutex_);
        switch (nextStepLocked(deadline, realDeadline, othersTurned, job, wait)) {
        case Step::run:
            lock.unlock();
            othersTurned = false;
            runJob(job);
            break;
        case Step::turnOthers:
            lock.unlock();
            othersTurned = true;
            turnOtherEvents();
            break;  // what they did is looked at before anything else
        case Step::end: return false;
        case Step::wait:
            othersTurned = false;
            waitLocked(lock, wait);
            break;
        }
    }
}

}  // namespace Platform::Async
