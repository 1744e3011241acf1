#pragma once
// The progress of one operation, shared by the side that does the work and the side that waits: unit
// counts, and cancellation with a handler that runs exactly once. Every member is thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace Platform::FileProvider {

class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount = 0) {
        return std::make_shared<Progress>(totalUnitCount);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);
    // completed / total, 0 while the total is 0.
    double fractionCompleted() const;

    // Asks the work to stop: the handler set at that moment runs once, on this thread. Later calls do
    // nothing.
    void cancel();
    bool isCancelled() const;
    // The handler that cancellation runs. Set after cancellation it runs at once, on this thread; a
    // handler replaced before cancellation never runs.
    void setCancellationHandler(std::function<void()> handler);
    // Requested when the progress is cancelled, for work that polls or waits on a stop token.
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    mutable std::mutex mutex_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    std::function<void()> handler_;
    std::stop_source stop_;
};

}  // namespace Platform::FileProvider
