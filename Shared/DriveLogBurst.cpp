#include "Shared/DriveLogBurst.h"

#include <thread>

namespace DriveLog {

struct Burst::State {
    Level level;
    std::string summaryPrefix;
    Platform::Duration quiet;
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;      // the Burst is gone: the thread stops
    bool watching = false;   // a thread waits for the burst's end
    std::optional<Platform::TimePoint> last;  // the last line of the burst under way
    std::int64_t unwritten = 0;               // lines counted since the first

    // The summary line, when the burst has ended; the burst is forgotten.
    std::optional<std::string> takeSummary(bool force) {
        if (!last) return std::nullopt;
        if (!force && Platform::clock().now() - *last < quiet) return std::nullopt;
        last.reset();
        std::int64_t count = unwritten;
        unwritten = 0;
        if (count == 0) return std::nullopt;
        return summaryPrefix + " ほか " + std::to_string(count) + " 件";
    }
};

Burst::Burst(Level level, std::string summaryPrefix, Platform::Duration quiet)
    : level_(level), state_(std::make_shared<State>()) {
    state_->level = level;
    state_->summaryPrefix = std::move(summaryPrefix);
    state_->quiet = quiet;
}

Burst::~Burst() {
    std::optional<std::string> summary;
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        summary = state_->takeSummary(true);
    }
    state_->wake.notify_all();
    if (summary) DriveLog::log(level_, *summary);
}

bool Burst::counted() noexcept {
    std::optional<std::string> summary;
    bool count = false;
    bool startWatching = false;
    {
        std::lock_guard lock(state_->mutex);
        // A burst whose quiet period passed without its summary being written ends here.
        summary = state_->takeSummary(false);
        const auto now = Platform::clock().now();
        if (state_->last) {
            ++state_->unwritten;
            count = true;
        }
        state_->last = now;
        if (count && !state_->watching && !state_->ended) startWatching = state_->watching = true;
    }
    if (summary) DriveLog::log(level_, *summary);
    if (startWatching) {
        try {
            // Wakes every quiet period while lines are counted; ends with the burst. It holds only the
            // shared state, so the Burst may go first.
            std::thread([state = state_] {
                std::unique_lock lock(state->mutex);
                for (;;) {
                    state->wake.wait_for(lock, state->quiet, [&] { return state->ended; });
                    if (state->ended) break;
                    auto summary = state->takeSummary(false);
                    if (summary) {
                        lock.unlock();
                        DriveLog::log(state->level, *summary);
                        lock.lock();
                    }
                    if (!state->last || state->unwritten == 0) break;
                }
                state->watching = false;
            }).detach();
        } catch (...) {
            std::lock_guard lock(state_->mutex);
            state_->watching = false;  // the next line or flushIfQuiet() writes the summary
        }
    }
    return count;
}

void Burst::flushIfQuiet() noexcept {
    std::optional<std::string> summary;
    {
        std::lock_guard lock(state_->mutex);
        summary = state_->takeSummary(false);
    }
    if (summary) DriveLog::log(level_, *summary);
}

}  // namespace DriveLog
