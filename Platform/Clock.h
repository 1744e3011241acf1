#pragma once
// The process clock. Every time window of the system (5 s, 7 s, 15 s, 60 s, 600 s, 12 h…) reads it,
// so tests can drive those windows with a manual clock instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace Platform {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Waits for the duration; answers false when the stop token asked to stop first.
    virtual bool sleepFor(Duration duration, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() override;
    bool sleepFor(Duration duration, std::stop_token stop = {}) override;
};

// A clock that only moves when told to. A sleep moves it forward by the slept time at once,
// so loops that wait run to their end without real waiting.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));
    TimePoint now() override;
    bool sleepFor(Duration duration, std::stop_token stop = {}) override;
    void set(TimePoint t);
    void advance(Duration d);
    std::vector<Duration> sleeps();  // every sleep so far, in order

private:
    std::mutex mutex_;
    TimePoint now_;
    std::vector<Duration> sleeps_;
};

// The clock the process reads. Defaults to the system clock.
Clock& clock();
std::shared_ptr<Clock> sharedClock();
void setClock(std::shared_ptr<Clock> clock);  // nullptr restores the system clock

// Seconds since 1 January 1970 as a double, and back.
double toUnixSeconds(TimePoint t);
TimePoint fromUnixSeconds(double seconds);

}  // namespace Platform
