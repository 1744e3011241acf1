#pragma once
// Coroutines of the main thread. A `Task<T>` is lazy: it starts when it is awaited (it then runs
// in the awaiting task, shares its executor and its cancellation, and hands back its value or
// rethrows its exception) or when it is spawned (it then runs on its own, with its own
// cancellation, until it ends; a failure that no one awaits goes to the executor's failure sink).
//
// Cancellation is cooperative: cancelling asks, it never stops a task by force. The waits of the
// runtime read it (`sleepFor` answers false at once, `offload` hands it to the blocking call as a
// std::stop_token), and a task may ask with `isCancelled()` or `checkCancellation()`.
//
// Lifetimes: a task's frame holds its parameters, so a coroutine taking its arguments by value is
// safe to spawn; one holding references, or a lambda's captures, must not outlive them (spawn the
// lambda itself, `spawn(executor, [captures]() -> Task<> {…})`, which keeps it alive).
//
// g++ 12 destroys twice a brace-initialised temporary that has members to destroy (a struct built
// with {…}, a lambda capturing by value) when it is made in a statement that contains co_await.
// Name such a value in a statement of its own first; `offload` and `fromCallback` refuse lambdas
// that capture by value (capture by reference: the task waits for them).
#include "Platform/Async/MainExecutor.h"

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace Platform::Async {

// What `checkCancellation()` throws. A spawned task that ends with it is not reported as failed.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

template <typename T = void>
class Task;

namespace detail {

// What a task shares with the tasks it awaits: where it runs and whether it was asked to stop.
struct TaskContext {
    MainExecutor* executor = nullptr;
    std::stop_token stop;
};

struct PromiseBase {
    std::coroutine_handle<> continuation;  // the awaiting task
    TaskContext* context = nullptr;
    std::exception_ptr error;
    // While the awaiting task starts this one, an end reached without suspending returns to it
    // there instead of resuming it from inside: a loop of such awaits then needs no stack.
    bool startedInline = false;
    bool finished = false;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename P>
        void await_suspend(std::coroutine_handle<P> self) const noexcept {
            PromiseBase& promise = self.promise();
            promise.finished = true;
            if (promise.startedInline) return;
            // The awaiting task destroys this frame as it goes on: nothing of it is touched after.
            std::coroutine_handle<> next = promise.continuation;
            next.resume();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename P>
concept RuntimePromise = std::derived_from<P, PromiseBase>;

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <typename T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <typename U>
        requires std::convertible_to<U&&, T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    Outcome<T> takeOutcome() { return error ? Outcome<T>{std::nullopt, error} : Outcome<T>{std::move(value), nullptr}; }
};
template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
    Outcome<void> takeOutcome() const { return Outcome<void>{error}; }
};

// Starts the awaited task inside the awaiting one (see PromiseBase::startedInline).
template <typename Promise, bool Throwing>
struct TaskAwaiter {
    std::coroutine_handle<Promise> task;

    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> parent) {
        if (!task || task.promise().continuation) throw std::logic_error("awaiting an empty or already awaited task");
        Promise& child = task.promise();
        child.context = parent.promise().context;
        child.continuation = parent;
        child.startedInline = true;
        task.resume();
        if (child.finished) return false;
        child.startedInline = false;
        return true;
    }
    auto await_resume() {
        if constexpr (Throwing)
            return task.promise().take();
        else
            return task.promise().takeOutcome();
    }
};

template <typename T>
TaskAwaiter<typename Task<T>::promise_type, false> awaitOutcome(Task<T>&& task);

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
    static_assert(!std::is_reference_v<T>, "a task gives a value, not a reference");

public:
    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

    // Awaiting gives the task's value or rethrows its exception. A task is awaited once.
    detail::TaskAwaiter<promise_type, true> operator co_await() && noexcept { return {handle_}; }

private:
    friend detail::TaskAwaiter<promise_type, false> detail::awaitOutcome<T>(Task<T>&&);
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

    std::coroutine_handle<promise_type> handle_;
};

template <typename T>
detail::TaskAwaiter<typename Task<T>::promise_type, false> detail::awaitOutcome(Task<T>&& task) {
    return {task.handle_};
}

namespace detail {

struct TaskRegistry {
    static void adopt(MainExecutor& executor, std::coroutine_handle<> frame, const std::shared_ptr<RootState>& state);
    static bool release(MainExecutor& executor, std::coroutine_handle<> frame);
};

bool isCancellation(const std::exception_ptr& error) noexcept;

// What a spawned task shares with its handle.
struct RootState {
    explicit RootState(MainExecutor& executor) : executor(&executor) {
        context.executor = &executor;
        context.stop = stop.get_token();
    }
    struct ForwardStop {
        std::stop_source* target;
        void operator()() const noexcept { target->request_stop(); }
    };

    MainExecutor* executor;
    std::stop_source stop;
    TaskContext context;
    std::atomic<bool> done{false};
    std::coroutine_handle<> frame;  // main thread only; empty once the task has ended
    // A branch of a race also stops when the task that runs the race is asked to. Declared last,
    // so it is unlinked before the stop source goes.
    std::optional<std::stop_callback<ForwardStop>> parentLink;
};

// The frame of a spawned task: it awaits the task, hands over the outcome and destroys itself.
struct RootTask {
    struct promise_type : PromiseBase {
        MainExecutor* executor = nullptr;
        RootTask get_return_object() noexcept {
            return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        void return_void() const noexcept {}
        void unhandled_exception() noexcept { executor->reportFailure(std::current_exception()); }
        struct Final {
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<promise_type> self) const noexcept {
                TaskRegistry::release(*self.promise().executor, self);
                self.destroy();
            }
            void await_resume() const noexcept {}
        };
        Final final_suspend() const noexcept { return {}; }
    };
    std::coroutine_handle<promise_type> handle;
};

// Marks the task as ended however its frame goes: at its end, or destroyed with its executor.
struct EndMark {
    explicit EndMark(std::shared_ptr<RootState> state) noexcept : state(std::move(state)) {}
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    ~EndMark() {
        state->frame = {};
        state->done.store(true);
    }
    std::shared_ptr<RootState> state;
};

template <typename T, typename OnFinish>
RootTask runRoot(Task<T> task, std::shared_ptr<RootState> state, OnFinish onFinish) {
    EndMark mark{state};
    auto outcome = co_await awaitOutcome(std::move(task));
    onFinish(std::move(outcome));
}

// Spawns `task` on `executor`; it starts on a later turn of the main thread. `onFinish` gets its
// outcome on the main thread. With `parent`, the task also stops when `parent` is asked to.
template <typename T, typename OnFinish>
std::shared_ptr<RootState> spawnRoot(MainExecutor& executor, Task<T> task, const std::stop_token* parent,
                                     OnFinish onFinish) {
    auto state = std::make_shared<RootState>(executor);
    if (parent) state->parentLink.emplace(*parent, RootState::ForwardStop{&state->stop});
    RootTask root = runRoot<T>(std::move(task), state, std::move(onFinish));
    root.handle.promise().context = &state->context;
    root.handle.promise().executor = &executor;
    state->frame = root.handle;
    TaskRegistry::adopt(executor, root.handle, state);
    executor.post([state] {
        if (auto frame = state->frame) frame.resume();
    });
    return state;
}

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<Task<T>> : std::true_type {};

template <typename F>
Task<> callAndAwait(F makeTask) {
    (void)co_await makeTask();
}

// Reads the running task's context without suspending.
template <typename Read>
struct ContextRead {
    Read read;
    TaskContext* context = nullptr;
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> self) noexcept {
        context = self.promise().context;
        return false;
    }
    decltype(auto) await_resume() const { return read(*context); }
};

}  // namespace detail

// The handle of a spawned task. Dropping it neither cancels nor ends the task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::RootState> state) noexcept : state_(std::move(state)) {}

    // Any thread. Asks the task, and every task it awaits, to stop.
    void cancel() const noexcept {
        if (state_) state_->stop.request_stop();
    }
    bool isCancelled() const noexcept { return state_ && state_->stop.stop_requested(); }
    // True once the task has ended (or was destroyed with its executor), and for an empty handle.
    bool isDone() const noexcept { return !state_ || state_->done.load(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<detail::RootState> state_;
};

// Runs `task` on the main thread of `executor`, starting on a later turn (tasks start in the order
// they were spawned). A value it gives is dropped; a failure is reported to the failure sink.
template <typename T>
TaskHandle spawn(MainExecutor& executor, Task<T> task) {
    MainExecutor* where = &executor;
    return TaskHandle(detail::spawnRoot(executor, std::move(task), nullptr, [where](detail::Outcome<T> outcome) {
        if (outcome.error && !detail::isCancellation(outcome.error)) where->reportFailure(outcome.error);
    }));
}

// The same for a callable that makes the task (a coroutine lambda): the callable, and so its
// captures, live as long as the task.
template <typename F>
    requires std::invocable<F&> && detail::IsTask<std::invoke_result_t<F&>>::value
TaskHandle spawn(MainExecutor& executor, F makeTask) {
    return spawn(executor, detail::callAndAwait(std::move(makeTask)));
}

// Inside a task: `co_await currentExecutor()`, `co_await stopToken()`, `co_await isCancelled()`,
// `co_await checkCancellation()` (throws Cancelled once cancellation was asked).
inline auto currentExecutor() {
    return detail::ContextRead{[](detail::TaskContext& c) -> MainExecutor& { return *c.executor; }};
}
inline auto stopToken() {
    return detail::ContextRead{[](detail::TaskContext& c) { return c.stop; }};
}
inline auto isCancelled() {
    return detail::ContextRead{[](detail::TaskContext& c) { return c.stop.stop_requested(); }};
}
inline auto checkCancellation() {
    return detail::ContextRead{[](detail::TaskContext& c) {
        if (c.stop.stop_requested()) throw Cancelled();
    }};
}

}  // namespace Platform::Async
