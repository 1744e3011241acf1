#pragma once
// A small pool of threads for blocking work (the service client, the store). Threads start when
// work waits and all are busy, up to the limit, and stay until the pool goes.
#include "Platform/Async/Job.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Platform::Async {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t maxThreads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    void submit(Job job);
    // Lets running jobs finish, drops the ones still waiting, and joins the threads. Jobs
    // submitted afterwards are dropped.
    void shutdown();

private:
    void work();

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace Platform::Async
