/*
 * Holds the clock of the process in one mutex-guarded slot, filled with the system clock on first
 * use and replaced through setClock(). The manual clock has a mutex of its own, which covers both
 * its time and its record of sleeps.
 */
#include "Platform/Clock.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace Platform {

TimePoint SystemClock::now() { return std::chrono::system_clock::now(); }

bool SystemClock::sleepFor(Duration duration, std::stop_token stop) {
    // A token without a stop state can never be signalled, so a plain sleep is enough.
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this local condition; the predicate stays false so that a spurious wakeup
    // goes back to waiting, and only the timeout or a stop request ends it.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::sleepFor(Duration duration, std::stop_token stop) {
    // A sleep refused here neither moves the time nor appears in sleeps().
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += std::chrono::duration_cast<TimePoint::duration>(duration);
    return true;
}

void ManualClock::set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

std::vector<Duration> ManualClock::sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

namespace {
std::mutex clockMutex;
std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}
}  // namespace

// The returned pointer shares ownership, so this clock outlives a later setClock() while the
// caller holds it.
std::shared_ptr<Clock> sharedClock() {
    std::lock_guard lock(clockMutex);
    return installedClock();
}

Clock& clock() {
    // The installed clock lives as long as the process or until a test replaces it between runs.
    std::lock_guard lock(clockMutex);
    return *installedClock();
}

void setClock(std::shared_ptr<Clock> c) {
    std::lock_guard lock(clockMutex);
    installedClock() = c ? std::move(c) : std::make_shared<SystemClock>();
}

double toUnixSeconds(TimePoint t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TimePoint fromUnixSeconds(double seconds) {
    // The cast truncates to the system clock's tick.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace Platform
