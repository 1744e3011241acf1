/*
 * Gives LoopCore its waiting and waking through one condition variable.
 */
#include "Platform/Async/EventLoop.h"

namespace Platform::Async {

EventLoop::EventLoop(std::shared_ptr<Clock> clock, std::size_t workers) : LoopCore(std::move(clock), workers) {}

// Closed here rather than in the base, because finishing workers may still call wakeLocked, which
// needs changed_.
EventLoop::~EventLoop() { close(); }

void EventLoop::wakeLocked(Change) { changed_.notify_all(); }

void EventLoop::waitLocked(std::unique_lock<std::mutex>& lock, std::optional<Duration> wait) {
    if (wait)
        changed_.wait_for(lock, *wait);
    else
        changed_.wait(lock);
}

}  // namespace Platform::Async
