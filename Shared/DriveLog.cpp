/*
 * Carries one message from log() to its two sinks: the unified log first, then a stamped line that
 * appendLine adds to the day's file. Before writing, appendLine prunes old files once per local
 * day and picks the newest file with room, starting a new one when the line would not fit. The
 * category cache and the last rolled day are process-wide, each under its own mutex, and the two
 * locks are never held together. Reporting removed files goes back through log(), so the day must
 * be marked as rolled before pruning starts.
 */
#include "Shared/DriveLog.h"

#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/LocalTime.h"
#include "Platform/UnifiedLog.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace DriveLog {

namespace {
std::mutex categoryMutex;
// Unset means not computed yet; an empty text is a computed result too, for a program without an
// identifier.
std::optional<std::string> cachedCategory;

std::mutex dayLock;
// Unset at start, so a process's first written line prunes whatever the day.
std::optional<std::string> lastRolledDay;

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test comes first: without it the subtraction would wrap for a text shorter than the
    // suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Other identifiers give their last component: in "a.b.." the last non-dot is at 2 and the dot
// before it at 1, so one character from 2 is taken, "b".
std::string computeCategory(const std::string& identifier) {
    if (endsWith(identifier, ".drive.fp")) return "fp";
    if (endsWith(identifier, ".drive.fpui")) return "fpui";
    if (endsWith(identifier, ".drive")) return "app";
    if (identifier.empty()) return "";
    // The last non-empty component between dots; a text of dots alone has none.
    auto end = identifier.find_last_not_of('.');
    if (end == std::string::npos) return "?";
    auto start = identifier.rfind('.', end);
    return identifier.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

Platform::UnifiedLog::Type unifiedType(Level level) {
    switch (level) {
        case Level::debug: return Platform::UnifiedLog::Type::debug;
        case Level::info: return Platform::UnifiedLog::Type::info;
        case Level::error: return Platform::UnifiedLog::Type::error;
    }
    return Platform::UnifiedLog::Type::info;
}
}  // namespace

std::string levelText(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::error: return "error";
    }
    return "info";
}

std::string category() {
    std::lock_guard lock(categoryMutex);
    if (!cachedCategory) cachedCategory = computeCategory(Platform::Bundle::main().identifier.value_or(""));
    return *cachedCategory;
}

void log(Level level, const std::string& message) noexcept {
    // The function is noexcept, so an exception leaving this block, from a failed allocation for
    // instance, would end the program.
    try {
        auto type = unifiedType(level);
        if (Platform::UnifiedLog::isEnabled(type)) {
            Platform::UnifiedLog::emit({Platform::Bundle::main().identifier.value_or(""), subsystem, category(), type,
                                        message});
        }
        // Only the file depends on verbose logging; a debug message has already gone to the
        // unified log if that takes the type.
        if (level == Level::debug && !DriveSettings::verboseLogging()) return;
        // One reading serves both the stamp and the choice of file, so a line written around
        // midnight lands in the file of the day it shows.
        auto now = Platform::clock().now();
        std::string line = "[" + Platform::LocalTime::timestamp(now) + "] [" + category() + "] [" +
                           levelText(level) + "] " + message + "\n";
        appendLine(line, now);
    } catch (...) {
        // The facility never fails its caller.
    }
}

void logString(Level level, const std::string& message) { log(level, message); }

fs::path logsDirectory() { return DriveSharedState::stateDirectory() / "logs"; }

void ensureLogsDirectory() { Platform::Files::makePrivateDirectory(logsDirectory()); }

std::string fileName(const std::string& day, std::int64_t sequence) {
    char buf[32];
    // Pads to three digits but never cuts: 7 gives "_007.log", 1000 gives "_1000.log".
    std::snprintf(buf, sizeof buf, "_%03lld.log", static_cast<long long>(sequence));
    return day + buf;
}

fs::path currentFileURL(Platform::TimePoint now, std::int64_t lineBytes) {
    std::string day = Platform::LocalTime::day(now);
    auto dayFiles = files(day);
    if (dayFiles.empty()) return logsDirectory() / fileName(day, 0);
    const File& last = dayFiles.back();
    // The limit itself is allowed: at 5,242,800 bytes a line of 80 still fits, one of 81 opens the
    // next number. A line is never split, so one above the limit gets a file to itself.
    if (last.size + lineBytes <= maxFileSize) return last.url;
    return logsDirectory() / fileName(day, last.sequence + 1);
}

void appendLine(const std::string& line, Platform::TimePoint now) {
    if (DriveSharedState::isBaseDirectoryRetired()) return;  // the journal has the line
    auto removed = rollDayIfNeeded(now);
    ensureLogsDirectory();
    fs::path url = currentFileURL(now, static_cast<std::int64_t>(line.size()));
    // O_APPEND puts each write at the current end, which several programs sharing the file depend
    // on; a file created here is for its owner only.
    int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the line is lost, and so is the retention line
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
    // Comes after the line is written and calls back into appendLine; that inner call finds the
    // day rolled and goes no deeper.
    if (removed && !removed->empty()) logRetention(static_cast<std::int64_t>(removed->size()));
}

std::optional<std::vector<std::string>> rollDayIfNeeded(Platform::TimePoint now) {
    std::string day = Platform::LocalTime::day(now);
    {
        std::lock_guard lock(dayLock);
        if (lastRolledDay == day) return std::nullopt;
        // Marked before pruning and under the lock, so of several threads only one prunes, and a
        // failed removal waits for the next day or process.
        lastRolledDay = day;
    }
    return pruneExpiredFiles(now);
}

// For a caller that has pruned by itself: later lines of the same day then skip the pruning.
void markDayRolled(Platform::TimePoint now) {
    std::string day = Platform::LocalTime::day(now);
    std::lock_guard lock(dayLock);
    lastRolledDay = day;
}

void resetForTesting() {
    {
        std::lock_guard lock(categoryMutex);
        cachedCategory.reset();
    }
    std::lock_guard lock(dayLock);
    lastRolledDay.reset();
}

}  // namespace DriveLog
