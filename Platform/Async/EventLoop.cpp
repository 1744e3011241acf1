#include "Platform/Async/EventLoop.h"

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

EventLoop::EventLoop(std::shared_ptr<Clock> clock, std::size_t workers)
    : clock_(clock ? std::move(clock) : sharedClock()),
      manual_(dynamic_cast<ManualClock*>(clock_.get())),
      mainThread_(std::this_thread::get_id()),
      workers_(workers) {}

EventLoop::~EventLoop() {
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

void EventLoop::post(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return;
    }
    ready_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

MainExecutor::TimerId EventLoop::schedule(TimePoint due, Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return 0;
    }
    TimerId id = nextTimer_++;
    timers_.emplace(std::make_pair(due, id), std::move(job));
    timerDue_.emplace(id, due);
    lock.unlock();
    changed_.notify_all();
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    Job dropped;
    {
        std::lock_guard lock(mutex_);
        auto found = timerDue_.find(id);
        if (found == timerDue_.end()) return;
        auto node = timers_.extract(std::make_pair(found->second, id));
        timerDue_.erase(found);
        if (node) dropped = std::move(node.mapped());
    }
}

void EventLoop::runInBackground(Job work, Job then) {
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
        {
            // Posted and no longer in flight in one step: the loop never sees neither.
            std::lock_guard lock(mutex_);
            --inFlight_;
            if (!closed_) ready_.push_back(std::move(then));
        }
        changed_.notify_all();
    });
}

void EventLoop::answerAwaited() {
    std::lock_guard lock(mutex_);
    ++awaitedAnswers_;
}

void EventLoop::answerEnded() {
    {
        std::lock_guard lock(mutex_);
        --awaitedAnswers_;
    }
    changed_.notify_all();
}

void EventLoop::setAnswersHoldTheClock(bool hold) {
    {
        std::lock_guard lock(mutex_);
        answersHoldTheClock_ = hold;
    }
    changed_.notify_all();
}

bool EventLoop::runUntil(const std::function<bool()>& predicate, Duration limit) {
    return loop(predicate, addClamped(clock_->now(), limit), std::min(limit, longestRealWait));
}

void EventLoop::run() { loop(nullptr, std::nullopt, Duration::max()); }

void EventLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
}

std::size_t EventLoop::inFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

std::size_t EventLoop::pendingTimers() {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t EventLoop::awaitedAnswers() {
    std::lock_guard lock(mutex_);
    return awaitedAnswers_;
}

bool EventLoop::loop(const std::function<bool()>& predicate, std::optional<TimePoint> deadline, Duration realLimit) {
    mainThread_ = std::this_thread::get_id();
    std::optional<std::chrono::steady_clock::time_point> realDeadline;
    if (manual_ && realLimit != Duration::max())
        realDeadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(realLimit);

    for (;;) {
        if (predicate && predicate()) return true;
        Job job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopRequested_) {
                    stopRequested_ = false;
                    return false;
                }
                TimePoint now = clock_->now();
                // Due timers join the ready jobs in the order they fall due.
                while (!timers_.empty() && timers_.begin()->first.first <= now) {
                    auto node = timers_.extract(timers_.begin());
                    timerDue_.erase(node.key().second);
                    ready_.push_back(std::move(node.mapped()));
                }
                if (!ready_.empty()) {
                    job = std::move(ready_.front());
                    ready_.pop_front();
                    break;
                }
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
                    if (!realDeadline) {
                        changed_.wait(lock);
                    } else if (changed_.wait_until(lock, *realDeadline) == std::cv_status::timeout) {
                        return false;
                    }
                    continue;
                }
                Duration wait = longestWait;
                if (!timers_.empty()) wait = std::min<Duration>(wait, timers_.begin()->first.first - now);
                if (deadline) wait = std::min<Duration>(wait, *deadline - now);
                changed_.wait_for(lock, wait);
            }
        }
        try {
            job();
        } catch (...) {
            reportFailure(std::current_exception());
        }
    }
}

}  // namespace Platform::Async
