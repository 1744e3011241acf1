#include "Shared/DriveLogReport.h"

#include "Platform/Files.h"
#include "Platform/LocalTime.h"
#include "Platform/SystemVersion.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSettings.h"
#include "Shared/ISO8601Date.h"
#include "Shared/JSONCoding.h"
#include "Shared/ZipWriter.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace DriveLog {

namespace {

std::optional<Platform::TimePoint> modificationTime(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return Platform::TimePoint(std::chrono::seconds(info.st_mtim.tv_sec)) +
           std::chrono::duration_cast<Platform::TimePoint::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace

// ---- Report ----

nlohmann::json Report::toJSON() const {
    nlohmann::json out = nlohmann::json::object();  // a sorted map: the keys come out in order
    if (description) out["Description"] = *description;
    out["DriveVersion"] = driveVersion;
    out["Build"] = build;
    out["MacOSVersion"] = macOSVersion;
    out["Environment"] = environment;
    if (domain) out["Domain"] = *domain;
    if (loginId) out["LoginId"] = *loginId;
    out["VerboseLogging"] = verboseLogging;
    out["LogFiles"] = logFiles;
    out["CreatedAt"] = createdAt;
    return out;
}

Report Report::fromJSON(const nlohmann::json& j) {
    using namespace JSONCoding;
    requireObject(j, "Report");
    Report report;
    report.description = optionalString(j, "Description");
    report.driveVersion = requiredString(j, "DriveVersion");
    report.build = requiredString(j, "Build");
    report.macOSVersion = requiredString(j, "MacOSVersion");
    report.environment = requiredString(j, "Environment");
    report.domain = optionalString(j, "Domain");
    report.loginId = optionalString(j, "LoginId");
    report.verboseLogging = requiredBool(j, "VerboseLogging");
    report.logFiles = optionalStringArray(j, "LogFiles").value_or(std::vector<std::string>{});
    report.createdAt = requiredString(j, "CreatedAt");
    return report;
}

std::string Report::encoded() const {
    try {
        return toJSON().dump(2);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

// ---- The archive ----

std::string makeReportArchive(const std::optional<DriveSharedState::Account>& account,
                              const std::optional<std::string>& description,
                              const std::optional<std::vector<File>>& logFiles,
                              const std::vector<fs::path>& diagnostics, Platform::TimePoint now) {
    std::vector<File> logs = logFiles ? *logFiles : files();
    std::stable_sort(logs.begin(), logs.end());

    Report report;
    ZipWriter writer;
    writer.entries.reserve(1 + logs.size() + diagnostics.size());
    writer.entries.push_back({"report.json", {}, now});  // filled once the list of names is known

    for (const File& log : logs) {
        auto bytes = Platform::Files::readAll(log.url);
        if (!bytes) continue;  // deleted or unreadable since it was listed
        std::string name = log.url.filename().string();
        report.logFiles.push_back(name);
        writer.entries.push_back({std::move(name), std::move(*bytes), modificationTime(log.url).value_or(now)});
    }
    for (const fs::path& diagnostic : diagnostics) {
        auto bytes = Platform::Files::readAll(diagnostic);
        if (!bytes) continue;
        std::string name = "diagnostics/" + diagnostic.filename().string();
        report.logFiles.push_back(name);
        writer.entries.push_back({std::move(name), std::move(*bytes), now});
    }

    report.description = description;
    report.driveVersion = AppVersion::shortVersion();
    report.build = AppVersion::build();
    report.macOSVersion = Platform::SystemVersion::operatingSystemVersionString();
    if (account) {
        report.domain = account->domain;
        report.loginId = account->loginId;
    }
    report.verboseLogging = DriveSettings::verboseLogging();
    report.createdAt = ISO8601Date::string(now);
    writer.entries.front().data = report.encoded();
    return writer.archiveData();
}

std::string shareArchiveName(Platform::TimePoint now) {
    auto c = Platform::LocalTime::components(now).value_or(Platform::LocalTime::Components{});
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "VelmoraDrive-log-%04d%02d%02d-%02d%02d%02d.zip", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buffer;
}

std::optional<DriveSharedState::Account> reportAccount() {
    if (auto current = DriveSharedState::currentAccount()) return current;
    if (auto active = DriveSharedState::loadActiveAccount()) return active;
    auto& settings = DriveSettings::defaults();
    auto company = settings.stringValue(DriveSettings::Key::company);
    auto loginId = settings.stringValue(DriveSettings::Key::loginId);
    if (company && !company->empty() && loginId && !loginId->empty())
        return DriveSharedState::Account{*company, *loginId, std::nullopt};
    return std::nullopt;
}

}  // namespace DriveLog
