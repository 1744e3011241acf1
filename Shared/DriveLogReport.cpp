/*
 * Builds the bytes of a log report archive and the details that go with it. makeReportArchive
 * reads each log and diagnostic through one reused buffer, adds it to a ZIP stream and notes its
 * entry name, then fills in the report's fields and puts the encoded report in front of those
 * entries. The caller supplies the account, which reportAccount can find by trying its sources in
 * order. toJSON and fromJSON use the same key names and have to change together.
 */
#include "Shared/DriveLogReport.h"

#include "Platform/LocalTime.h"
#include "Platform/SystemVersion.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSettings.h"
#include "Shared/ISO8601Date.h"
#include "Shared/JSONCoding.h"
#include "Shared/ZipWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace DriveLog {

namespace {

// Reads whole files one after another into one buffer that keeps its room (and is never cleared
// first), with each file's modification time from the same open file.
class FileReader {
public:
    // False when the file cannot be opened or read (deleted since it was listed, say).
    bool read(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // After a false result the object may still hold an earlier file's bytes or part of this
        // one, so bytes() and modified() are meaningful only after true.
        if (fd < 0) return false;
        // Resetting the size but not the capacity lets this file overwrite the last one without a
        // new allocation.
        size_ = 0;
        hasModified_ = false;
        struct stat info {};
        if (::fstat(fd, &info) == 0) {
            hasModified_ = true;
            modified_ = Platform::TimePoint(std::chrono::seconds(info.st_mtim.tv_sec)) +
                        std::chrono::duration_cast<Platform::TimePoint::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec));
            // Sizing ahead spares a large file the repeated doubling below. Other kinds of file,
            // such as pipes, report no useful size.
            if (S_ISREG(info.st_mode)) ensureRoom(static_cast<std::size_t>(info.st_size) + 1);
        }
        // To the end, whatever the size said: the day's log file may grow while it is read.
        for (;;) {
            // A read into zero free bytes returns 0 and would look like the end of the file, so at
            // least 64 KiB is kept free. A 10-byte file in a new reader gets room for 11 bytes,
            // then 65536, then 131072 before the read that finds the end, as 65526 free bytes are
            // too few.
            if (capacity_ - size_ < 65536) ensureRoom(std::max<std::size_t>(2 * capacity_, size_ + 65536));
            const ssize_t n = ::read(fd, buffer_.get() + size_, capacity_ - size_);
            // A signal interrupted the call before any byte arrived, so the same read is tried
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            size_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return true;
    }
    // The view points into the buffer: the next read() may overwrite or free those bytes, so use
    // them before it.
    std::string_view bytes() const { return {buffer_.get(), size_}; }
    std::optional<Platform::TimePoint> modified() const {
        return hasModified_ ? std::optional<Platform::TimePoint>(modified_) : std::nullopt;
    }

private:
    void ensureRoom(std::size_t room) {
        if (room <= capacity_) return;
        // The new room is left uninitialised, because the copy and later reads fill it and size_
        // marks how much is valid.
        auto larger = std::make_unique_for_overwrite<char[]>(room);
        if (size_ > 0) std::memcpy(larger.get(), buffer_.get(), size_);
        buffer_ = std::move(larger);
        capacity_ = room;
    }

    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0, size_ = 0;
    bool hasModified_ = false;
    Platform::TimePoint modified_;
};

}  // namespace

// ---- Report ----

nlohmann::json Report::toJSON() const {
    nlohmann::json out = nlohmann::json::object();  // a sorted map: the keys come out in order
    // An absent optional leaves its key out of the object altogether, rather than writing null.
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

// Reads back what toJSON writes. A missing "LogFiles" becomes an empty list, while the keys read
// with the required helpers must be present.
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
        // The archive is still made in this case, with its logs but without readable details.
        return "{}";
    }
}

// ---- The archive ----

std::string makeReportArchive(const std::optional<DriveSharedState::Account>& account,
                              const std::optional<std::string>& description,
                              const std::optional<std::vector<File>>& logFiles,
                              const std::vector<fs::path>& diagnostics, Platform::TimePoint now) {
    // No list means every log file, but a list that is given and empty means no logs at all.
    std::vector<File> logs = logFiles ? *logFiles : files();
    std::stable_sort(logs.begin(), logs.end());

    // Each file is compressed as soon as it is read, so only one file's bytes are held at a time;
    // report.json, which lists what could be read, goes in front at the end.
    Report report;
    ZipWriter::Stream entries;
    {
        // The inner block frees the read buffer before the final archive is put together.
        FileReader reader;
        for (const File& log : logs) {
            if (!reader.read(log.url)) continue;  // deleted or unreadable since it was listed
            // Just the last path component is used, so no folder of this machine shows in the
            // entry name. The name is moved into the list after add has used it.
            std::string name = log.url.filename().string();
            entries.add(name, reader.bytes(), reader.modified().value_or(now));
            report.logFiles.push_back(std::move(name));
        }
        for (const fs::path& diagnostic : diagnostics) {
            if (!reader.read(diagnostic)) continue;
            // The prefix keeps a diagnostic from sharing an entry name with a log file called the
            // same.
            std::string name = "diagnostics/" + diagnostic.filename().string();
            entries.add(name, reader.bytes(), now);
            report.logFiles.push_back(std::move(name));
        }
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
    ZipWriter::Stream archive;
    archive.add("report.json", report.encoded(), now);
    // The entries are moved into the archive, so the first stream must not be used after this.
    archive.append(std::move(entries));
    return std::move(archive).finish();
}

std::string shareArchiveName(Platform::TimePoint now) {
    // When the local time cannot be worked out, default components are used, so a name is still
    // returned.
    auto c = Platform::LocalTime::components(now).value_or(Platform::LocalTime::Components{});
    char buffer[64];
    // Zero padding makes names sort by time: month 3 and day 5 give "0305". With a four-digit year
    // the name takes 36 characters, well within the buffer.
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
    // Both halves are needed: a company without a login id, or the reverse, counts as no account.
    if (company && !company->empty() && loginId && !loginId->empty())
        return DriveSharedState::Account{*company, *loginId, std::nullopt};
    return std::nullopt;
}

}  // namespace DriveLog
