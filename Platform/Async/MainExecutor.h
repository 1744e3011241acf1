#pragma once
// The main thread of the application as the runtime sees it: a queue of jobs run one at a time in
// the order they were posted, timers on the injectable clock, and a small pool for blocking work.
// `EventLoop` is our own implementation; a window toolkit's event loop implements the same
// interface through an adapter.
//
// Tasks spawned on an executor belong to it: destroying the executor destroys the tasks that are
// still suspended (their locals are destroyed as on any other exit), so a suspended task never
// outlives the thread that would resume it. An implementation's destructor calls `cancelTasks()`,
// stops its workers, calls `destroyTasks()`, and only then lets its queues go.
#include "Platform/Async/Job.h"
#include "Platform/Clock.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <unordered_map>

namespace Platform::Async {

// Where failures go that no one awaits: a spawned task that ended with an exception, a job that
// threw. The application routes them to its log; the default writes them to standard error.
using FailureSink = std::function<void(std::exception_ptr)>;

// The text of a failure: what() of a standard exception, else a fixed text.
std::string describeFailure(std::exception_ptr failure);

namespace detail {
struct TaskRegistry;
struct RootState;
}

class MainExecutor {
public:
    using TimerId = std::uint64_t;

    MainExecutor() = default;
    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;
    virtual ~MainExecutor();

    // Any thread. Jobs run on the main thread in the order they were posted, never inside post()
    // itself. Once the executor is going away, jobs are dropped.
    virtual void post(Job job) = 0;
    // Any thread. The job runs on the main thread once clock().now() has reached `due`; timers that
    // fall due together run in the order they were scheduled.
    virtual TimerId schedule(TimePoint due, Job job) = 0;
    // Any thread. Nothing happens when the timer has already run or was cancelled.
    virtual void cancelTimer(TimerId id) = 0;
    virtual Clock& clock() = 0;
    // Runs `work` on a worker thread, then posts `then` to the main thread. Until `then` is posted
    // the work counts as in flight (a manual clock does not jump meanwhile).
    virtual void runInBackground(Job work, Job then) = 0;
    // Any thread. A task waits for a completion handler (`fromCallback`) / the wait has ended (its
    // resumption is posted first). An executor may let such waits hold a manual clock.
    virtual void answerAwaited() {}
    virtual void answerEnded() {}

    // Replaces the failure sink (nullptr restores the default). Called on the main thread.
    void setFailureSink(FailureSink sink);
    // Hands a failure to the sink. Never throws: a sink that throws is ignored.
    void reportFailure(std::exception_ptr failure) noexcept;

protected:
    // Asks every spawned task to stop, so blocking work that reads its token returns soon.
    void cancelTasks() noexcept;
    // Destroys every task still suspended on this executor. Their frames may post or cancel
    // timers while they go, so the executor must still work when this runs.
    void destroyTasks() noexcept;

private:
    friend struct detail::TaskRegistry;
    std::mutex tasksMutex_;
    // The frames of the spawned tasks that have not ended, with what their handles share.
    std::unordered_map<void*, std::weak_ptr<detail::RootState>> tasks_;
    std::mutex sinkMutex_;
    FailureSink sink_;
};

}  // namespace Platform::Async
