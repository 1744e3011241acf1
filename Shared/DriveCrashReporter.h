#pragma once
// DriveCrashReporter: noticing that the previous run of the application ended abnormally, the queue
// of days whose logs go to support as automatic crash reports, the stored crash diagnostics, and
// the sending of the queued reports.
//
// Files, directly in the state directory unless named otherwise:
//   app-running.json    the run marker, written at start and removed at a normal quit
//   crash-pending.json  the queue, oldest first, at most one entry per day; never "[]" (removed instead)
//   logs/diagnostics/   one file per received diagnostic payload, "yyyy-MM-dd_HHmmss.json" (folder 0700)
// Dates in these files are ISO 8601 internet date-times in UTC with whole seconds.
//
// Nothing here reports a file or JSON error: an unreadable marker is no marker, an unreadable queue
// an empty queue, and a failed write leaves the previous file. No lock guards the files: the
// application changes them from its launch and from its one sending task, never both at once.
#include "Platform/Clock.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Http {
class Session;
}

namespace DriveCrashReporter {

struct RunMarker {
    Platform::TimePoint startedAt;
    std::int32_t pid = 0;
    std::string version;

    bool operator==(const RunMarker&) const = default;
    nlohmann::ordered_json toJSON() const;
    // Throws DecodingError (also for a date with a fraction of a second, or a pid that is not a
    // process id above 0).
    static RunMarker fromJSON(const nlohmann::json& j);
};

struct Pending {
    std::string day;  // "yyyy-MM-dd": the day whose log files are sent
    Platform::TimePoint detectedAt;
    std::int64_t attempts = 0;  // failed sending attempts so far
    std::optional<Platform::TimePoint> previousStartedAt;

    bool operator==(const Pending&) const = default;
    nlohmann::ordered_json toJSON() const;
    static Pending fromJSON(const nlohmann::json& j);  // throws DecodingError
};

// A day is tried at most this many times.
inline constexpr std::int64_t maxAttempts = 5;

std::filesystem::path runMarkerURL();
std::filesystem::path pendingURL();
std::filesystem::path diagnosticsDirectory();

// Consumes the marker of the previous run: a marker that decodes is removed, and when its process
// no longer exists the previous run ended abnormally. The report's day is the newest log file's
// day, else the day the previous run started. A marker that does not decode is left alone (the new
// marker replaces it) and gives nothing. A living process id (also one reused by another program,
// or one this user may not signal) counts as no crash.
std::optional<Pending> detectAbnormalTermination(Platform::TimePoint now);
// This run's marker: `now`, this process's id and the application's short version.
void writeRunMarker(Platform::TimePoint now);
void clearRunMarker();

std::vector<Pending> loadPending();
// Writes the queue, or removes the file for an empty one.
void savePending(const std::vector<Pending>& queue);
// Appends the entry unless its day is queued already (the first detection of a day stays).
void enqueue(const Pending& pending);
void removePending(const std::string& day);
// Counts a failed attempt for the day; the entry goes once it has failed maxAttempts times.
void recordFailure(const std::string& day);

// Stores one diagnostic payload byte for byte, named after the local time of receipt (a second
// payload within the same second replaces the first); answers its file, or nothing when the write
// failed. Any thread may call it.
std::optional<std::filesystem::path> saveDiagnostic(std::string_view payload, Platform::TimePoint receivedAt);
// The stored diagnostics whose names begin with the prefix and end in ".json", in name order (a
// day as prefix gives that day's payloads in time order).
std::vector<std::filesystem::path> diagnosticFiles(const std::string& prefix);

// "Automatic crash report: the previous run ended abnormally. day=… detectedAt=…[ previousStartedAt=…]"
std::string reportDescription(const Pending& pending);

// The days sent and the days that failed, each in queue order.
struct SendOutcome {
    std::vector<std::string> sent;
    std::vector<std::string> failed;
    bool operator==(const SendOutcome&) const = default;
};

// Sends one report per queued day, one after another: the day's log files and diagnostics in a
// report archive, registered, sent and committed through the log upload. A sent day leaves the
// queue; a failed one counts an attempt (a registered upload is cancelled first); a day without log
// files left is dropped and listed nowhere. Without an account nothing is read or sent. Throws
// nothing; logs nothing (the caller logs the outcome). A stop request ends the current request and
// the sending: that day and the days after it stay queued as they were, listed nowhere.
SendOutcome sendPendingReports(const std::string& apiKey, const std::shared_ptr<Platform::Http::Session>& session,
                               const std::optional<DriveSharedState::Account>& account, Platform::TimePoint now,
                               std::stop_token stop = {});

}  // namespace DriveCrashReporter
