#include "Platform/Async/WorkerPool.h"

#include <algorithm>

namespace Platform::Async {

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        return;  // `job` goes here, outside the lock
    }
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_.size() >= maxThreads_)
        available_.notify_one();
    else
        threads_.emplace_back([this] { work(); });
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The executor's jobs catch their own failures; a stray one must not end the thread.
        }
        job = Job();  // what the job holds goes before the next one starts
        lock.lock();
    }
}

void WorkerPool::shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    available_.notify_all();
    for (auto& thread : threads) thread.join();
}

}  // namespace Platform::Async
