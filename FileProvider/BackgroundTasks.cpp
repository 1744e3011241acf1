#include "FileProvider/BackgroundTasks.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <thread>
#include <utility>
#include <vector>

struct BackgroundTasks::State {
    struct Job {
        std::uint64_t id = 0;
        std::function<void()> work;
    };
    struct Running {
        std::uint64_t id = 0;
        std::shared_ptr<Platform::FileProvider::Progress> progress;
    };

    std::mutex mutex;
    // Wakes the waiting threads: a job was handed over, or the group ends.
    std::condition_variable work;
    std::list<Running> running;
    // Jobs handed to waiting threads and not taken yet; never more than there are waiting threads.
    std::deque<Job> handed;
    std::size_t waiting = 0;
    std::vector<std::thread> threads;
    // Set by cancelAndWait: each thread ends once it has nothing to run.
    bool ending = false;
    std::uint64_t nextId = 1;

    static void run(const std::shared_ptr<State>& state, Job job) {
        for (;;) {
            try {
                job.work();
            } catch (...) {
                // A task answers through its completion; nothing may escape its thread.
            }
            job.work = nullptr;  // what the work holds goes now, not when the next task comes
            std::unique_lock lock(state->mutex);
            state->running.remove_if([&](const Running& task) { return task.id == job.id; });
            if (state->ending) return;
            ++state->waiting;
            state->work.wait(lock, [&] { return !state->handed.empty() || state->ending; });
            --state->waiting;
            // A job handed over before the end was started: it runs all the same.
            if (state->handed.empty()) return;
            job = std::move(state->handed.front());
            state->handed.pop_front();
        }
    }
};

BackgroundTasks::BackgroundTasks() : state_(std::make_shared<State>()) {}

BackgroundTasks::~BackgroundTasks() { cancelAndWait(); }

std::shared_ptr<BackgroundTasks::State> BackgroundTasks::current() {
    std::lock_guard lock(mutex_);
    return state_;
}

void BackgroundTasks::start(std::shared_ptr<Platform::FileProvider::Progress> progress, std::function<void()> work) {
    auto state = current();
    std::lock_guard lock(state->mutex);
    const std::uint64_t id = state->nextId++;
    // The task's place is made before it can run: once the work runs, nothing here may fail, or the
    // caller would answer a request the work answers too.
    state->running.push_back(State::Running{id, std::move(progress)});
    if (state->waiting > state->handed.size()) {
        state->handed.push_back(State::Job{id, std::move(work)});
        state->work.notify_one();
        return;
    }
    try {
        state->threads.emplace_back(&State::run, state, State::Job{id, std::move(work)});
    } catch (...) {
        state->running.pop_back();
        throw;
    }
}

void BackgroundTasks::cancelAndWait() {
    std::shared_ptr<State> ended;
    {
        // Tasks started from here on belong to a group of their own, which this call does not wait for.
        std::lock_guard lock(mutex_);
        ended = std::exchange(state_, std::make_shared<State>());
    }
    std::vector<std::shared_ptr<Platform::FileProvider::Progress>> progresses;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(ended->mutex);
        for (const auto& task : ended->running) {
            if (task.progress) progresses.push_back(task.progress);
        }
        ended->ending = true;
        threads.swap(ended->threads);
        ended->work.notify_all();
    }
    for (auto& progress : progresses) progress->cancel();
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

std::size_t BackgroundTasks::count() {
    auto state = current();
    std::lock_guard lock(state->mutex);
    return state->running.size();
}
