#include "FileProvider/BackgroundTasks.h"

#include <atomic>

BackgroundTasks::~BackgroundTasks() { cancelAndWait(); }

void BackgroundTasks::start(std::shared_ptr<Platform::FileProvider::Progress> progress, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    reapFinished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The task's place is made before its thread starts: once the work runs, nothing here may fail,
    // or the caller would answer a request the work answers too.
    tasks_.push_back(Task{std::thread(), std::move(progress), finished});
    try {
        tasks_.back().thread = std::thread([work = std::move(work), finished] {
            try {
                work();
            } catch (...) {
                // A task answers through its completion; nothing may escape its thread.
            }
            finished->store(true);
        });
    } catch (...) {
        tasks_.pop_back();
        throw;
    }
}

void BackgroundTasks::cancelAndWait() {
    std::list<Task> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(tasks_);
    }
    for (auto& task : running) {
        if (task.progress) task.progress->cancel();
    }
    for (auto& task : running) {
        if (!task.thread.joinable()) continue;
        if (task.thread.get_id() == std::this_thread::get_id()) {
            task.thread.detach();
        } else {
            task.thread.join();
        }
    }
}

std::size_t BackgroundTasks::count() {
    std::lock_guard lock(mutex_);
    reapFinished();
    return tasks_.size();
}

void BackgroundTasks::reapFinished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->finished->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}
