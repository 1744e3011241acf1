#pragma once
// The extension's work that outlives the request that started it (fetching contents; the uploads of
// creations and modifications): each task runs at once on a thread of its own while it runs, which
// the task's progress cancels. A thread whose task ended waits for the next one instead of ending,
// so a thousand uploads do not start and end a thousand threads. The extension keeps one group;
// when the system lets the extension go, the group cancels what still runs and waits for it, so no
// task outlives the extension's process state.
#include "Platform/FileProvider/Progress.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// The completion, run at most once: later calls are dropped and `answered` tells whether it ran. A
// task's last-resort catch can then answer a failure without knowing whether the work answered
// before it threw, and the system never hears twice of one request.
template <typename... Args>
std::function<void(Args...)> answeringOnce(std::function<void(Args...)> completion,
                                           std::shared_ptr<std::atomic<bool>> answered) {
    return [completion = std::move(completion), answered = std::move(answered)](Args... args) {
        if (answered->exchange(true)) return;
        completion(std::move(args)...);
    };
}

class BackgroundTasks {
public:
    BackgroundTasks();
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs `work` at once, on a waiting thread or a new one. The work reads the progress's stop
    // token to notice cancellation. Throws std::system_error when no thread can be started (the work
    // has not run then).
    void start(std::shared_ptr<Platform::FileProvider::Progress> progress, std::function<void()> work);
    // Cancels the progress of every task still running, waits for them, and lets the waiting threads
    // end. A task that calls this from its own thread is not waited for.
    void cancelAndWait();
    // Tasks still running.
    std::size_t count();

private:
    struct State;
    std::shared_ptr<State> current();

    std::mutex mutex_;
    // The threads and tasks since the last cancelAndWait, shared with those threads: one that called
    // cancelAndWait from its task ends on its own, later.
    std::shared_ptr<State> state_;
};
