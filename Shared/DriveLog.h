#pragma once
// DriveLog: the log facility of the three programs. Each line goes to the systemd journal and to
// the day's shared log file in the state directory's "logs" folder.
#include "Platform/Clock.h"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DriveLog {

enum class Level : std::uint8_t { debug = 0, info = 1, error = 2 };

inline constexpr const char* subsystem = "com.ostrane-storage.velmora.drive";
inline constexpr std::int64_t maxFileSize = 5 * 1024 * 1024;  // 5,242,880 bytes
inline constexpr int retentionDays = 30;
inline constexpr std::int64_t logPageTailBytes = 262144;      // what the log page reads per file

std::string levelText(Level level);
// "app", "fp" or "fpui" from the bundle identifier; computed once per process.
std::string category();

// Logs a message. Never throws and never reports a failure.
void log(Level level, const std::string& message) noexcept;
// The message may also be produced by a function; it is evaluated exactly once, whatever the level.
// A function that throws loses its line; the exception goes no further.
template <typename F>
    requires std::invocable<F> && std::convertible_to<std::invoke_result_t<F>, std::string>
void log(Level level, F&& makeMessage) noexcept {
    std::string message;
    try {
        message = static_cast<std::string>(makeMessage());
    } catch (...) {
        return;
    }
    log(level, message);
}
void logString(Level level, const std::string& message);

// The write path, public for the application's start-up and for tests.
std::filesystem::path logsDirectory();
void ensureLogsDirectory();
void appendLine(const std::string& line, Platform::TimePoint now);
std::filesystem::path currentFileURL(Platform::TimePoint now, std::int64_t lineBytes);
// Nothing when `now` falls on the day already rolled in this process; else the names removed.
std::optional<std::vector<std::string>> rollDayIfNeeded(Platform::TimePoint now);
// "yyyy-MM-dd_NNN.log"
std::string fileName(const std::string& day, std::int64_t sequence);

// One log file as a listing found it.
struct File {
    std::filesystem::path url;
    std::string day;
    std::int64_t sequence = 0;
    std::int64_t size = 0;

    std::string id() const { return url.filename().string(); }
    bool operator==(const File&) const = default;
    bool operator<(const File& other) const;
};

std::vector<File> files();
std::vector<File> files(const std::string& day);
std::int64_t totalSize();
// The complete lines among the last maxBytes bytes of a file.
std::vector<std::string> tail(const std::filesystem::path& url, std::int64_t maxBytes);
// Removes the log files whose day lies before now − 30 calendar days; answers their names.
std::vector<std::string> pruneExpiredFiles(Platform::TimePoint now);
void markDayRolled(Platform::TimePoint now);
// Moves "fplog.1.txt" and "fplog.txt" of earlier versions into the daily series.
std::vector<std::string> migrateLegacyLogs();

// Text from outside (a name, a service's answer, an error's description) as a log line may show
// it: control characters, line and paragraph separators and bidirectional controls become
// "\u{XXXX}", so it can neither start a line of its own nor reorder the line it is in.
std::string escapedForLog(std::string_view text);
// "report.pdf" → "r…(6).pdf": first character, length in characters, extension; what it keeps of
// the name is escaped as escapedForLog does.
std::string redactedName(std::string_view name);
// The name as a log line shows it: redacted unless verbose logging is on, escaped either way.
std::string nameForLog(std::string_view name);

void resetForTesting();

}  // namespace DriveLog

#include "Shared/DriveLogMessages.h"
