/*
 * Keeps the failure sink and the registry of spawned tasks that executors share, each under its
 * own mutex. A root frame is entered when spawned and leaves at its end through release(), or is
 * taken out by destroyTasks(). Shutdown first asks the tasks to stop, then destroys whatever is
 * still registered.
 */
#include "Platform/Async/MainExecutor.h"

#include "Platform/Async/Task.h"

#include <iostream>
#include <vector>

namespace Platform::Async {

std::string describeFailure(std::exception_ptr failure) {
    // std::rethrow_exception() must not be given a null pointer.
    if (!failure) return "no failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "a failure of an unknown kind";
    }
}

MainExecutor::~MainExecutor() = default;

void MainExecutor::setFailureSink(FailureSink sink) {
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
}

void MainExecutor::reportFailure(std::exception_ptr failure) noexcept {
    FailureSink sink;
    {
        std::lock_guard lock(sinkMutex_);
        // Called from a copy, the sink may itself replace the sink or report without deadlocking
        // on this mutex.
        sink = sink_;
    }
    try {
        if (sink)
            sink(failure);
        else
            std::cerr << "unhandled task failure: " << describeFailure(failure) << std::endl;
    } catch (...) {
        // A failing sink must not end the loop that reported to it.
    }
}

void MainExecutor::cancelTasks() noexcept {
    std::vector<std::shared_ptr<detail::RootState>> states;
    {
        std::lock_guard lock(tasksMutex_);
        for (auto& [frame, state] : tasks_)
            if (auto alive = state.lock()) states.push_back(std::move(alive));
    }
    // Stop callbacks run inside request_stop() and may need tasksMutex_, so it is released by now.
    for (auto& state : states) state->stop.request_stop();
}

void MainExecutor::destroyTasks() noexcept {
    // One at a time, outside the lock: a frame that goes may end or spawn other tasks.
    for (;;) {
        void* frame = nullptr;
        {
            std::lock_guard lock(tasksMutex_);
            if (tasks_.empty()) return;
            frame = tasks_.begin()->first;
            // Erased before the frame is freed: a new frame could reuse the address, and emplace()
            // would keep the stale entry.
            tasks_.erase(tasks_.begin());
        }
        std::coroutine_handle<>::from_address(frame).destroy();
    }
}

void detail::TaskRegistry::adopt(MainExecutor& executor, std::coroutine_handle<> frame,
                                 const std::shared_ptr<RootState>& state) {
    std::lock_guard lock(executor.tasksMutex_);
    executor.tasks_.emplace(frame.address(), state);
}

bool detail::TaskRegistry::release(MainExecutor& executor, std::coroutine_handle<> frame) {
    std::lock_guard lock(executor.tasksMutex_);
    return executor.tasks_.erase(frame.address()) == 1;
}

}  // namespace Platform::Async
