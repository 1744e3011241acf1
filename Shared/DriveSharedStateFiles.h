#pragma once
// DriveSharedState: the JSON state-file writer and reader, their date convention, and the
// cross-process state lock.
#include "Platform/Clock.h"
#include "Platform/Files.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace DriveSharedState {

// State files count dates in seconds since 1 January 2001 00:00:00 UTC (a JSON number with fraction).
double referenceSeconds(Platform::TimePoint date);
Platform::TimePoint dateFromReferenceSeconds(double seconds);

// Writes the value as one compact JSON object, atomically (readers see the old or the new file,
// never a mixture) and 0600 from creation. A value that cannot be encoded writes nothing; every
// failure is ignored.
void writeJSON(const nlohmann::json& value, const std::filesystem::path& file);
void writeJSON(const nlohmann::ordered_json& value, const std::filesystem::path& file);
// A record with its own JSON coding (toJSON), written in its own key order.
template <typename Record>
    requires requires(const Record& r) { r.toJSON(); }
void writeJSON(const Record& record, const std::filesystem::path& file) {
    try {
        writeJSON(record.toJSON(), file);
    } catch (...) {
        // A record that cannot be encoded is not written.
    }
}
// The file's JSON, or nothing when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> readJSON(const std::filesystem::path& file);

// The state lock: an exclusive flock on ".lock" in the state directory, shared by every program and
// account. A lock file that cannot be opened runs the body unlocked. A nested call on a thread that
// already holds the lock runs its body directly (a second descriptor's flock would wait for this
// thread forever); other threads and processes still wait for each other.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // True when this object took the flock (false when nested or when the file could not be opened).
    bool ownsFileLock() const { return file_ && file_->isLocked(); }

private:
    std::optional<Platform::Files::FileLock> file_;
};

// Runs the body under the state lock and answers its result; the lock is released on every path.
template <typename Body>
auto withStateLock(Body&& body) -> std::invoke_result_t<Body> {
    StateLock lock;
    return std::forward<Body>(body)();
}

}  // namespace DriveSharedState
