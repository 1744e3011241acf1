/*
 * Keeps the counts, the cancelled flag and the handler under one mutex, and runs a handler with
 * that mutex released, whether cancel takes it or a late setter brings it.
 */
#include "Platform/FileProvider/Progress.h"

namespace Platform::FileProvider {

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
    std::lock_guard lock(mutex_);
    total_ = count;
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    std::lock_guard lock(mutex_);
    completed_ = count;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    // A negative total gives 0 too; 50 of 200 gives 0.25, and a completed count above the total
    // gives more than 1.
    if (total_ <= 0) return 0;
    return static_cast<double>(completed_) / static_cast<double>(total_);
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = std::move(handler_);
        handler_ = nullptr;
    }
    // Stop callbacks run inside this call on this thread, so one that reads the counts would
    // deadlock if the mutex were still held.
    stop_.request_stop();
    // Outside the lock: the handler may read the progress or cancel work that completes at once.
    if (handler) handler();
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            handler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

}  // namespace Platform::FileProvider
