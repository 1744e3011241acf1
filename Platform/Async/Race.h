#pragma once
// Two tasks run side by side; the first outcome decides.
//
// Both branches are spawned on the executor and stop when the task that runs the race is asked to
// stop. The race does not wait for the branch that comes second: it goes on running (cancelled by
// `race`, left alone by `firstResult`), so a branch must own what it uses, as a spawned task does.
#include "Platform/Async/Awaitables.h"

#include <array>

namespace Platform::Async {

namespace detail {

template <typename T>
bool answerWith(const Completion<T>& done, Outcome<T>&& outcome) {
    if (outcome.error) return done.fail(outcome.error);
    if constexpr (std::is_void_v<T>)
        return done();
    else
        return done(std::move(*outcome.value));
}

template <typename T>
Task<T> valueAfter(Duration delay, T value) {
    co_await sleepFor(delay);  // a sleep ended early by cancellation counts as ended
    co_return value;
}

}  // namespace detail

// The operation's value when it comes within `timeout`, else `fallback` once the time-out has
// passed. Neither side is cancelled by the other: a late operation runs to its end and its value is
// dropped (its failure goes to the failure sink); a time-out that comes second does nothing.
template <typename T>
Task<T> firstResult(Duration timeout, T fallback, Task<T> operation) {
    MainExecutor& executor = co_await currentExecutor();
    std::stop_token stop = co_await stopToken();
    co_return co_await fromCallback<T>([&](Completion<T> done) {
        MainExecutor* where = &executor;
        detail::spawnRoot(executor, std::move(operation), &stop, [done, where](detail::Outcome<T> outcome) {
            std::exception_ptr error = outcome.error;
            if (!detail::answerWith(done, std::move(outcome)) && error && !detail::isCancellation(error))
                where->reportFailure(error);
        });
        detail::spawnRoot(executor, detail::valueAfter(timeout, std::move(fallback)), &stop,
                          [done](detail::Outcome<T> outcome) { detail::answerWith(done, std::move(outcome)); });
    });
}

// The outcome (value or exception) of whichever task ends first; the other is cancelled at once
// and whatever it gives later is ignored.
template <typename T>
Task<T> race(Task<T> first, Task<T> second) {
    MainExecutor& executor = co_await currentExecutor();
    std::stop_token stop = co_await stopToken();
    co_return co_await fromCallback<T>([&](Completion<T> done) {
        // Both handles are in place before either branch starts: spawned tasks start on a later turn.
        auto branches = std::make_shared<std::array<TaskHandle, 2>>();
        auto onFinish = [done, branches](std::size_t loser) {
            return [done, branches, loser](detail::Outcome<T> outcome) {
                if (detail::answerWith(done, std::move(outcome))) (*branches)[loser].cancel();
            };
        };
        (*branches)[0] = TaskHandle(detail::spawnRoot(executor, std::move(first), &stop, onFinish(1)));
        (*branches)[1] = TaskHandle(detail::spawnRoot(executor, std::move(second), &stop, onFinish(0)));
    });
}

// The task's outcome, the task run on its own: the caller's cancellation does not reach it. For
// work that must end once begun, such as a sign-out that stops the very loop whose cycle began it.
template <typename T>
Task<T> shielded(Task<T> task) {
    MainExecutor& executor = co_await currentExecutor();
    co_return co_await fromCallback<T>([&](Completion<T> done) {
        detail::spawnRoot(executor, std::move(task), nullptr,
                          [done](detail::Outcome<T> outcome) { detail::answerWith(done, std::move(outcome)); });
    });
}

}  // namespace Platform::Async
