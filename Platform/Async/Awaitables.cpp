#include "Platform/Async/Awaitables.h"

namespace Platform::Async {

// Main thread only, except `executor`, which never changes once set.
struct SleepAwaiter::State {
    MainExecutor* executor = nullptr;
    MainExecutor::TimerId timer = 0;
    std::coroutine_handle<> waiter;
    bool finished = false;
    bool slept = false;

    static void wake(const std::shared_ptr<State>& state, bool slept) {
        if (state->finished) return;
        state->finished = true;
        state->slept = slept;
        if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
    }
};

void SleepAwaiter::OnStop::operator()() const noexcept {
    // Any thread: the decision is taken on the main thread, where the timer may have won already.
    state->executor->post([state = state] {
        if (state->finished) return;
        state->executor->cancelTimer(state->timer);
        State::wake(state, false);
    });
}

bool SleepAwaiter::start(detail::TaskContext& context, std::coroutine_handle<> waiter) {
    if (context.stop.stop_requested()) return false;
    auto state = std::make_shared<State>();
    state->executor = context.executor;
    state->waiter = waiter;
    TimePoint now = context.executor->clock().now();
    TimePoint due = duration_ > TimePoint::max() - now
                        ? TimePoint::max()
                        : now + std::chrono::duration_cast<TimePoint::duration>(duration_);
    state->timer = context.executor->schedule(due, [state] { State::wake(state, true); });
    state_ = state;
    if (context.stop.stop_possible()) onStop_.emplace(context.stop, OnStop{state});
    return true;
}

bool SleepAwaiter::await_resume() const noexcept { return state_ && state_->slept; }

SleepAwaiter::~SleepAwaiter() {
    onStop_.reset();
    // Destroyed while still asleep: the task is going with its executor.
    if (state_ && !state_->finished) {
        state_->finished = true;
        state_->waiter = {};
        state_->executor->cancelTimer(state_->timer);
    }
}

bool detail::isCancellation(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace Platform::Async
