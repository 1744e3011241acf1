#pragma once
// The emulator's own clock: the clock it was given (the test's manual clock, or the system clock)
// plus a settable offset, so tests can run the service ahead of or behind the client as a real
// service's clock would be. Stamps, token and link expiry and challenge windows all read it.
#include "Platform/Clock.h"

#include <atomic>
#include <memory>

namespace Emulator {

class OffsetClock final : public Platform::Clock {
public:
    explicit OffsetClock(std::shared_ptr<Platform::Clock> base) : base_(std::move(base)) {}

    Platform::TimePoint now() override { return base_->now() + Platform::Duration(offset_.load()); }
    bool sleepFor(Platform::Duration duration, std::stop_token stop = {}) override {
        return base_->sleepFor(duration, std::move(stop));
    }
    void setOffset(Platform::Duration offset) { offset_ = offset.count(); }
    Platform::Duration offset() const { return Platform::Duration(offset_.load()); }

private:
    std::shared_ptr<Platform::Clock> base_;
    std::atomic<Platform::Duration::rep> offset_{0};
};

}  // namespace Emulator
