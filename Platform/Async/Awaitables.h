#pragma once
// The waits of a task: a sleep on the executor's clock, blocking work on the worker pool, and a
// completion handler that any thread may answer. Each resumes the task on the main thread.
#include "Platform/Async/Task.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

namespace Platform::Async {

// `co_await sleepFor(d)`: true once `d` has passed on the executor's clock, false at once when the
// task is (or gets) cancelled. Never throws.
class [[nodiscard]] SleepAwaiter {
public:
    explicit SleepAwaiter(Duration duration) noexcept : duration_(duration) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter();

    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> self) {
        return start(*self.promise().context, self);
    }
    bool await_resume() const noexcept;

private:
    struct State;
    struct OnStop {
        std::shared_ptr<State> state;
        void operator()() const noexcept;
    };
    bool start(detail::TaskContext& context, std::coroutine_handle<> waiter);

    Duration duration_;
    std::shared_ptr<State> state_;
    std::optional<std::stop_callback<OnStop>> onStop_;
};

inline SleepAwaiter sleepFor(Duration duration) noexcept { return SleepAwaiter(duration); }

namespace detail {
// g++ 12 destroys twice the by-value captures of a lambda made inside a statement that awaits
// (any brace-initialised temporary with members to destroy, in fact). The callables below run
// while the task waits, so capturing by reference is always enough, and it is required.
template <typename F>
inline constexpr bool capturesByReference = std::is_trivially_destructible_v<F>;

template <typename F>
auto invokeWithStop(F& f, const std::stop_token& stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
        return f(stop);
    else
        return f();
}
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

// `co_await offload(f)`: runs `f(stopToken)` (or `f()`) on a worker thread and resumes on the main
// thread with its value or its exception. The task's cancellation reaches `f` only through the
// token: the task always waits for `f` to return, so `f` uses the task's locals by reference.
template <typename F>
class [[nodiscard]] OffloadAwaiter {
    using Result = decltype(detail::invokeWithStop(std::declval<F&>(), std::declval<const std::stop_token&>()));
    static_assert(!std::is_reference_v<Result>, "blocking work gives a value, not a reference");
    static_assert(detail::capturesByReference<F>, "capture by reference ([&]): the task waits for the work");

    struct State {
        std::optional<detail::Stored<Result>> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;  // main thread only
    };

public:
    explicit OffloadAwaiter(F f) : f_(std::move(f)) {}
    OffloadAwaiter(const OffloadAwaiter&) = delete;
    OffloadAwaiter& operator=(const OffloadAwaiter&) = delete;
    ~OffloadAwaiter() {
        if (state_) state_->waiter = {};
    }

    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> self) {
        detail::TaskContext& context = *self.promise().context;
        state_ = std::make_shared<State>();
        state_->waiter = self;
        context.executor->runInBackground(
            [state = state_, f = &f_, stop = context.stop] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        detail::invokeWithStop(*f, stop);
                        state->value.emplace();
                    } else {
                        state->value.emplace(detail::invokeWithStop(*f, stop));
                    }
                } catch (...) {
                    state->error = std::current_exception();
                }
            },
            [state = state_] {
                if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
            });
    }
    Result await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<Result>) return std::move(*state_->value);
    }

private:
    F f_;
    std::shared_ptr<State> state_;
};

template <typename F>
OffloadAwaiter<std::decay_t<F>> offload(F&& f) {
    return OffloadAwaiter<std::decay_t<F>>(std::forward<F>(f));
}

namespace detail {
// Shared by a waiting task and the handler it gave out; outlives either.
template <typename T>
struct CallbackState {
    std::mutex mutex;
    bool answered = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    MainExecutor* executor = nullptr;  // empty once the waiting task has gone
    std::coroutine_handle<> waiter;
    bool counted = false;  // the executor was told of the wait and not yet of its end

    void endCount() {
        if (counted) executor->answerEnded();
        counted = false;
    }
};
}  // namespace detail

// The handler given to the operation that `fromCallback` starts. Copyable, callable from any
// thread; the first answer (a value or a failure) counts, later ones are ignored. Each call tells
// whether it was the first.
template <typename T>
class Completion {
public:
    explicit Completion(std::shared_ptr<detail::CallbackState<T>> state) noexcept : state_(std::move(state)) {}

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool operator()(U value) const {
        return answer([&](detail::CallbackState<T>& s) { s.value.emplace(std::move(value)); });
    }
    template <typename U = T>
        requires std::is_void_v<U>
    bool operator()() const {
        return answer([](detail::CallbackState<T>& s) { s.value.emplace(); });
    }
    bool fail(std::exception_ptr error) const {
        return answer([&](detail::CallbackState<T>& s) { s.error = std::move(error); });
    }

private:
    template <typename Store>
    bool answer(Store&& store) const {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return false;
        state_->answered = true;
        store(*state_);
        if (state_->executor) {
            state_->executor->post([state = state_] {
                std::coroutine_handle<> waiter;
                {
                    std::lock_guard lock(state->mutex);
                    waiter = std::exchange(state->waiter, {});
                }
                if (waiter) waiter.resume();
            });
            state_->endCount();
        }
        return true;
    }

    std::shared_ptr<detail::CallbackState<T>> state_;
};

// `co_await fromCallback<T>(start)`: calls `start(completion)` (or `start(completion, stopToken)`)
// on the main thread and suspends until the completion is answered, from any thread. The task
// resumes on the main thread with the value, or rethrows the failure (an exception thrown by
// `start` counts as the answer unless one came first). Cancellation does not end the wait: an
// operation that can be cancelled takes the token and answers.
template <typename T, typename Start>
class [[nodiscard]] CallbackAwaiter {
    static_assert(detail::capturesByReference<Start>,
                  "capture by reference ([&]): start runs before the wait; copy into the handler it gives out");

public:
    explicit CallbackAwaiter(Start start)
        : start_(std::move(start)), state_(std::make_shared<detail::CallbackState<T>>()) {}
    CallbackAwaiter(const CallbackAwaiter&) = delete;
    CallbackAwaiter& operator=(const CallbackAwaiter&) = delete;
    ~CallbackAwaiter() {
        std::lock_guard lock(state_->mutex);
        if (state_->executor) state_->endCount();
        state_->executor = nullptr;
        state_->waiter = {};
    }

    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> self) {
        detail::TaskContext& context = *self.promise().context;
        {
            std::lock_guard lock(state_->mutex);
            state_->executor = context.executor;
            state_->waiter = self;
            state_->counted = true;
            context.executor->answerAwaited();
        }
        Completion<T> completion(state_);
        try {
            if constexpr (std::is_invocable_v<Start&, Completion<T>, std::stop_token>)
                start_(completion, context.stop);
            else
                start_(completion);
        } catch (...) {
            completion.fail(std::current_exception());
        }
    }
    T await_resume() {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    Start start_;
    std::shared_ptr<detail::CallbackState<T>> state_;
};

template <typename T, typename Start>
CallbackAwaiter<T, std::decay_t<Start>> fromCallback(Start&& start) {
    return CallbackAwaiter<T, std::decay_t<Start>>(std::forward<Start>(start));
}

}  // namespace Platform::Async
