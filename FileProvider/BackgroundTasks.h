#pragma once
// The extension's work that outlives the request that started it (fetching contents; the uploads of
// creations and modifications): one thread per task, which the task's progress cancels. The
// extension keeps one group; when the system lets the extension go, the group cancels what still
// runs and waits for it, so no task outlives the extension's process state.
#include "Platform/FileProvider/Progress.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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
    BackgroundTasks() = default;
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs `work` on a new thread. The work reads the progress's stop token to notice cancellation.
    // Throws std::system_error when no thread can be started (the work has not run then).
    void start(std::shared_ptr<Platform::FileProvider::Progress> progress, std::function<void()> work);
    // Cancels the progress of every task still running and waits for their threads. A task that
    // calls this from its own thread is not waited for.
    void cancelAndWait();
    // Tasks still running (finished ones are joined here and on the next start).
    std::size_t count();

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<Platform::FileProvider::Progress> progress;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    // Joins the threads of finished tasks; mutex held.
    void reapFinished();

    std::mutex mutex_;
    std::list<Task> tasks_;
};
