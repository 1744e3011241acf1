#pragma once
// One kind of log line that comes in bursts: a bulk copy renames thousands of files, and a line per
// file would bury everything else. The first line of a burst is written as it is; the ones that
// follow while the burst lasts are only counted, and one summary line ("… ほか N 件") is written
// once no line of that kind has come for the quiet period. A line after a quiet period starts a
// new burst. Times come from the process clock; a background thread writes the summary of a burst
// that has ended without a later line, and flushIfQuiet() does the same on demand.
#include "Shared/DriveLog.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace DriveLog {

class Burst {
public:
    // `summaryPrefix` starts the summary line, followed by " ほか N 件".
    Burst(Level level, std::string summaryPrefix, Platform::Duration quiet);
    ~Burst();
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

    // Writes the line when it starts a burst; otherwise counts it.
    template <typename F>
        requires std::invocable<F> && std::convertible_to<std::invoke_result_t<F>, std::string>
    void log(F&& makeMessage) noexcept {
        if (counted()) return;
        DriveLog::log(level_, std::forward<F>(makeMessage));
    }
    // Writes the summary of a burst whose quiet period has passed.
    void flushIfQuiet() noexcept;

private:
    struct State;
    // Counts the line when a burst is under way; false when it starts one.
    bool counted() noexcept;
    Level level_;
    std::shared_ptr<State> state_;
};

}  // namespace DriveLog
