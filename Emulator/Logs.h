#pragma once
// The log endpoints of the emulated service: "log" registers an upload, "log/file/<id>" takes its
// chunks in the multipart form of file uploads, "log/commit/<id>" and "log/cancel/<id>" end it.
// They take the client API key only: a request that carries "Authorization" or "X-Device-Token"
// (whatever its value) is refused with 400 and the reason is recorded, so a client that leaks a
// user's token to them fails its test. Every call must ask for "Accept: application/json".
//
// Chunks must arrive in order (1, 2, … with one chunkTotal); a commit needs all of them. Each
// committed upload is kept as a file (an archive the test can open with real tools) until the
// emulator goes.
#include "Emulator/Reply.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace Emulator {

struct LogUpload {
    std::string uploadId;
    std::string domain, loginId, date;
    std::string bytes;  // the chunks joined in order (empty when contents are not retained)
    std::size_t size = 0;
    std::uint32_t crc = 0;
    std::int64_t chunkTotal = 0;      // as the first chunk announced it
    std::int64_t chunksReceived = 0;
    bool committed = false;
    bool cancelled = false;
    std::optional<std::filesystem::path> file;  // the committed bytes on disk (retained contents only)
};

// A log request the emulator refused for what it carried rather than what it asked.
struct LogRefusal {
    std::string path;  // below the API base, e.g. "log/commit/<id>"
    std::string reason;
};

class LogUploads {
public:
    LogUploads() = default;
    ~LogUploads();  // removes the folder of committed uploads
    LogUploads(const LogUploads&) = delete;
    LogUploads& operator=(const LogUploads&) = delete;

    // One call below "log"; `contentType` is the request's own, `retain` keeps the bytes and files.
    Reply handle(const httplib::Request& request, const std::string& path, const std::string& contentType, bool retain);

    std::vector<LogUpload> uploads() const;  // in order of registration
    std::vector<LogRefusal> refusals() const { return refusals_; }
    // The next registration answers this id instead of a random one.
    void setNextUploadId(std::string uploadId) { nextUploadId_ = std::move(uploadId); }

private:
    Reply refuse(const std::string& path, int status, const std::string& reason, const std::string& code);
    Reply registerUpload(const httplib::Request& request, const std::string& contentType);
    Reply receiveChunk(LogUpload& upload, const httplib::Request& request, const std::string& contentType, bool retain);
    Reply commit(LogUpload& upload, bool retain);
    std::filesystem::path folder();

    std::map<std::string, LogUpload> uploads_;
    std::vector<std::string> order_;
    std::vector<LogRefusal> refusals_;
    std::optional<std::string> nextUploadId_;
    std::optional<std::filesystem::path> folder_;
    std::size_t filesWritten_ = 0;
};

}  // namespace Emulator
