#pragma once
// The report archive: every bundle of logs that leaves the machine (an export to a file, a message
// to support, an automatic crash report) is one ZIP archive of "report.json", then the log files
// oldest first, then the stored diagnostics under "diagnostics/".
#include "Platform/Clock.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace DriveLog {

// The contents of "report.json". Its keys start with a capital letter and are written sorted.
struct Report {
    std::optional<std::string> description;  // "Description"
    std::string driveVersion;                 // "DriveVersion"
    std::string build;                        // "Build"
    std::string macOSVersion;                 // "MacOSVersion": this system's version, under the key the service reads
    std::string environment = "production";   // "Environment"
    std::optional<std::string> domain;        // "Domain"
    std::optional<std::string> loginId;       // "LoginId"
    bool verboseLogging = false;              // "VerboseLogging"
    std::vector<std::string> logFiles;        // "LogFiles": the archive's entry names after report.json
    std::string createdAt;                    // "CreatedAt": ISO 8601 in UTC, whole seconds

    bool operator==(const Report&) const = default;
    nlohmann::json toJSON() const;
    static Report fromJSON(const nlohmann::json& j);  // throws DecodingError
    // Pretty-printed with sorted keys; "{}" when it cannot be encoded (a text that is not UTF-8).
    std::string encoded() const;
};

// The archive's bytes. The log files (every file of files() when none are given) come oldest first
// whatever their order, each with its modification time; the diagnostics follow in the order given,
// modified `now`. A file that cannot be read is left out of the archive and of "LogFiles". Throws
// ZipWriter::LimitError when the files would pass the ZIP format's limits; nothing else.
std::string makeReportArchive(const std::optional<DriveSharedState::Account>& account,
                              const std::optional<std::string>& description,
                              const std::optional<std::vector<File>>& logFiles,
                              const std::vector<std::filesystem::path>& diagnostics, Platform::TimePoint now);

// "VelmoraDrive-log-yyyyMMdd-HHmmss.zip" in local time.
std::string shareArchiveName(Platform::TimePoint now);

// The account reports are attributed to: the process's current account, else active-account.json,
// else the remembered "company" and "loginId" when both are non-empty texts; else nothing.
std::optional<DriveSharedState::Account> reportAccount();

}  // namespace DriveLog
