#pragma once
// UploadReporter: what the extension writes about an upload into the upload_progress rows, which
// the application reads for its sync-status list and its upload-aware poll gate.
//
// One reporter per upload attempt, owned by the operation that uploads: start() before the upload,
// report() from DriveAPIClient::uploadWithProgress after each chunk, finish() when it succeeded.
// Rows are written at most once a second while chunks go out (the last chunk always), each on a
// connection of its own; a store that cannot be opened or written is ignored. Failed rows are the
// operations' own (writeFailedUploadRow).
#include "Platform/Clock.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

class UploadReporter {
public:
    // `total` is the size of the snapshot that is uploaded.
    UploadReporter(std::string key, std::string name, std::optional<std::string> parentName, std::string kind,
                   std::int64_t total);
    // The same, with the snapshot file's size (0 when it cannot be read).
    static UploadReporter forFile(std::string key, std::string name, std::optional<std::string> parentName,
                                  std::string kind, const std::filesystem::path& snapshot);

    // "uploading", 0 of total.
    void start();
    // fraction = chunks sent / chunk count. Writes "uploading", fraction × total, when a second has
    // passed since the last row it wrote (on Platform::clock()), and always for the last chunk.
    void report(double fraction);
    // "done", total of total.
    void finish();

    const std::string& key() const { return key_; }
    const std::string& name() const { return name_; }
    const std::optional<std::string>& parentName() const { return parentName_; }
    const std::string& kind() const { return kind_; }
    std::int64_t total() const { return total_; }

    // The short reason of a failed row and of a refusal's log line; never a path, a name or a body
    // of the service.
    static std::string shortErrorText(const std::exception_ptr& error);

private:
    void write(std::int64_t bytesSent, bool done);

    std::string key_;
    std::string name_;
    std::optional<std::string> parentName_;
    std::string kind_;
    std::int64_t total_;
    std::optional<Platform::TimePoint> lastReported_;  // nothing: no row written by report yet
};

// The failed row an operation writes for its item: nothing sent of nothing, with the short reason
// of the error. Store failures are ignored.
void writeFailedUploadRow(const std::string& key, const std::string& name, const std::optional<std::string>& parentName,
                          const std::string& kind, const std::exception_ptr& error);
