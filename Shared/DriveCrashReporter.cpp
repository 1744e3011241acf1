/*
 * Notices that the previous run ended without clearing its marker and keeps a queue of crash
 * reports on disk, one per day. At start, detectAbnormalTermination must run before
 * writeRunMarker, which replaces the marker it reads; clearRunMarker at an orderly end leaves
 * nothing to detect. A detected Pending enters the queue through enqueue and stays until
 * removePending or repeated recordFailure calls take it out. Queue changes load the whole file,
 * alter the list and write it back, so they must run one after another. Diagnostic payloads are
 * kept apart, as files in the log folder.
 */
#include "Shared/DriveCrashReporter.h"

#include "Platform/Files.h"
#include "Platform/LocalTime.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/ISO8601Date.h"
#include "Shared/JSONCoding.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace DriveCrashReporter {

namespace {

Platform::TimePoint requiredDate(const nlohmann::json& object, const char* key) {
    auto date = ISO8601Date::date(JSONCoding::requiredString(object, key));
    // Thrown as a DecodingError because that is the type loadRunMarker and loadPending catch in
    // order to treat an unreadable file as absent.
    if (!date) throw DecodingError(std::string(key) + " is not an internet date-time");
    return *date;
}

// The marker and the queue: the folder made when missing, then the file replaced atomically.
void writeFile(const fs::path& file, const std::string& bytes) {
    // Once the base directory is retired, creating the parent folders would bring back what the
    // uninstall has deleted.
    if (DriveSharedState::isBaseDirectoryRetired()) return;
    // The code is not examined: if the folder could not be made, the write below fails too, and
    // that failure is absorbed there.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    try {
        Platform::Files::writeAtomically(file, bytes);
    } catch (...) {
        // The previous file stays.
    }
}

void removeFile(const fs::path& file) {
    std::error_code ec;
    // The error_code overload does not throw, and a file that is already gone counts as no error,
    // so callers need not check first.
    fs::remove(file, ec);
}

std::optional<RunMarker> loadRunMarker() {
    auto json = DriveSharedState::readJSON(runMarkerURL());
    if (!json) return std::nullopt;
    try {
        return RunMarker::fromJSON(*json);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Whether a process with that id exists, whoever owns it.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// "yyyy-MM-dd_HHmmss" in local time.
std::string diagnosticName(Platform::TimePoint t) {
    auto c = Platform::LocalTime::components(t).value_or(Platform::LocalTime::Components{});
    char buffer[48];
    // The zero-padded fields, largest unit first, make alphabetical order the order of time, which
    // diagnosticFiles relies on.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d_%02d%02d%02d.json", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buffer;
}

}  // namespace

// ---- Records ----

nlohmann::ordered_json RunMarker::toJSON() const {
    return {{"startedAt", ISO8601Date::string(startedAt)}, {"pid", pid}, {"version", version}};
}

RunMarker RunMarker::fromJSON(const nlohmann::json& j) {
    JSONCoding::requireObject(j, "RunMarker");
    RunMarker marker;
    marker.startedAt = requiredDate(j, "startedAt");
    // Read as 64 bits so that the range is checked before narrowing; 4294967297 would otherwise
    // turn into process id 1.
    const std::int64_t pid = JSONCoding::requiredInt64(j, "pid");
    // kill() reads 0 and negative ids as process groups, so they cannot name the previous run.
    if (pid <= 0 || pid > INT32_MAX) throw DecodingError("pid is not a process id");
    marker.pid = static_cast<std::int32_t>(pid);
    marker.version = JSONCoding::requiredString(j, "version");
    return marker;
}

nlohmann::ordered_json Pending::toJSON() const {
    nlohmann::ordered_json out = {{"day", day}, {"detectedAt", ISO8601Date::string(detectedAt)}, {"attempts", attempts}};
    // Written when known and otherwise left out, matching fromJSON, which accepts its absence but
    // throws when the member holds a malformed date.
    if (previousStartedAt) out["previousStartedAt"] = ISO8601Date::string(*previousStartedAt);
    return out;
}

Pending Pending::fromJSON(const nlohmann::json& j) {
    JSONCoding::requireObject(j, "Pending");
    Pending pending;
    pending.day = JSONCoding::requiredString(j, "day");
    pending.detectedAt = requiredDate(j, "detectedAt");
    pending.attempts = JSONCoding::requiredInt64(j, "attempts");
    if (JSONCoding::member(j, "previousStartedAt")) pending.previousStartedAt = requiredDate(j, "previousStartedAt");
    return pending;
}

// ---- Files ----

fs::path runMarkerURL() { return DriveSharedState::stateDirectory() / "app-running.json"; }
fs::path pendingURL() { return DriveSharedState::stateDirectory() / "crash-pending.json"; }
fs::path diagnosticsDirectory() { return DriveLog::logsDirectory() / "diagnostics"; }

// ---- The run marker ----

std::optional<Pending> detectAbnormalTermination(Platform::TimePoint now) {
    auto marker = loadRunMarker();
    if (!marker) return std::nullopt;
    // Removed before the checks below, so one marker leads to at most one report even if this run
    // also ends early.
    removeFile(runMarkerURL());
    // The marker's process still exists, so its run cannot be taken as ended. An id that the
    // system has since given to another process also ends here, without a report.
    if (processExists(marker->pid)) return std::nullopt;
    auto logs = DriveLog::files();
    Pending pending;
    // The day names the log that belongs to the report: the last one listed or, with no logs at
    // all, the local day on which the run began.
    pending.day = logs.empty() ? Platform::LocalTime::day(marker->startedAt) : logs.back().day;
    pending.detectedAt = now;
    pending.attempts = 0;
    pending.previousStartedAt = marker->startedAt;
    return pending;
}

void writeRunMarker(Platform::TimePoint now) {
    // The values follow the field order of RunMarker: start, process id, version.
    RunMarker marker{now, static_cast<std::int32_t>(::getpid()), AppVersion::shortVersion()};
    try {
        writeFile(runMarkerURL(), JSONCoding::dump(marker.toJSON()));
    } catch (const EncodingError&) {
        // Nothing is written.
    }
}

// To be called at an orderly end. The next start then finds no marker and
// detectAbnormalTermination returns nothing.
void clearRunMarker() { removeFile(runMarkerURL()); }

// ---- The queue ----

std::vector<Pending> loadPending() {
    auto json = DriveSharedState::readJSON(pendingURL());
    if (!json || !json->is_array()) return {};
    std::vector<Pending> queue;
    try {
        for (const auto& element : *json) queue.push_back(Pending::fromJSON(element));
    } catch (const DecodingError&) {
        // One unreadable entry makes the whole queue count as empty, including the entries already
        // read before it.
        return {};
    }
    return queue;
}

void savePending(const std::vector<Pending>& queue) {
    // An empty queue is stored as no file at all, which loadPending reads back as empty.
    if (queue.empty()) {
        removeFile(pendingURL());
        return;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& pending : queue) list.push_back(pending.toJSON());
    try {
        writeFile(pendingURL(), JSONCoding::dump(list));
    } catch (const EncodingError&) {
        // A day that is not UTF-8 cannot be written; the previous file stays.
    }
}

void enqueue(const Pending& pending) {
    auto queue = loadPending();
    // A day is queued once. The entry already there stays, along with its count of attempts, so
    // another crash on that day does not restart the count.
    if (std::any_of(queue.begin(), queue.end(), [&](const Pending& p) { return p.day == pending.day; })) return;
    queue.push_back(pending);
    savePending(queue);
}

void removePending(const std::string& day) {
    auto queue = loadPending();
    // A day that is not queued removes nothing, and the same list is written back.
    std::erase_if(queue, [&](const Pending& p) { return p.day == day; });
    savePending(queue);
}

void recordFailure(const std::string& day) {
    auto queue = loadPending();
    auto it = std::find_if(queue.begin(), queue.end(), [&](const Pending& p) { return p.day == day; });
    // Compared before counting: a hand-edited count at the largest integer must not overflow.
    if (it != queue.end()) {
        // The failure that would bring the count to maxAttempts drops the entry instead. If the
        // limit were 3, the count would go from 0 to 1 to 2 and the third failure would remove the
        // day.
        if (it->attempts >= maxAttempts - 1) {
            queue.erase(it);
        } else {
            ++it->attempts;
        }
    }
    savePending(queue);
}

// ---- Diagnostics ----

std::optional<fs::path> saveDiagnostic(std::string_view payload, Platform::TimePoint receivedAt) {
    // After the uninstall's last deletion the log folder is not made again.
    if (DriveSharedState::isBaseDirectoryRetired()) return std::nullopt;
    const fs::path folder = diagnosticsDirectory();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // Must come first, because mkdir creates a single level and fails when the parent is
        // missing. A failure here is not reported on its own but shows in the write below, which
        // then returns nothing.
        DriveLog::ensureLogsDirectory();  // 0700, like the folder below
        if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);  // the umask must not widen it
    }
    const fs::path file = folder / diagnosticName(receivedAt);
    try {
        Platform::Files::writeAtomically(file, payload);
    } catch (...) {
        return std::nullopt;
    }
    return file;
}

std::vector<fs::path> diagnosticFiles(const std::string& prefix) {
    const fs::path folder = diagnosticsDirectory();
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that does not exist yet is the ordinary case before the first diagnostic, and gives
    // an empty list.
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // A prefix such as "2024-05-01" picks one local day, and an empty prefix accepts any name.
        // The suffix test leaves out other files in the folder.
        if (name.starts_with(prefix) && name.ends_with(".json")) names.push_back(std::move(name));
    }
    // Directory order is unspecified. Sorting the names puts the oldest first: 2024-05-01_090000
    // comes before 2024-05-01_100000.
    std::sort(names.begin(), names.end());
    std::vector<fs::path> files;
    for (const auto& name : names) files.push_back(folder / name);
    return files;
}

std::string reportDescription(const Pending& pending) {
    std::string text = "Automatic crash report: the previous run ended abnormally. day=" + pending.day +
                       " detectedAt=" + ISO8601Date::string(pending.detectedAt);
    // The start time is added when known, so the text never shows an empty value. The number of
    // attempts is left out.
    if (pending.previousStartedAt) text += " previousStartedAt=" + ISO8601Date::string(*pending.previousStartedAt);
    return text;
}

}  // namespace DriveCrashReporter
