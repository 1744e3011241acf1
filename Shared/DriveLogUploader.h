#pragma once
// DriveLogUploader: sends a report archive to the service's log endpoints. It registers an upload,
// sends the archive in chunks of 10 MiB as multipart form data, and the caller then commits or
// cancels it. Log calls carry the client API key as their only credential: never "Authorization"
// nor "X-Device-Token", so logs can be sent without a signed-in user, and a 401 is an error like
// any other (no token refresh).
//
// Calling order: registerUpload, upload, commit; when the upload or the commit fails after a
// registration, the caller sends cancel and reports the first failure, not the cancel's.
//
// The multipart chunk body (multipartChunkBody) is also the body of the service client's file
// uploads.
#include "Platform/Clock.h"
#include "Platform/Http.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

struct DriveLogUploader {
    std::string apiToken;
    std::shared_ptr<Platform::Http::Session> session;  // DriveAPIClient::sharedSession() in the programs

    static constexpr std::int64_t chunkSize = 10485760;  // 10 MiB

    struct RegisterRequest {
        std::string domain;
        std::string loginId;
        std::string date;  // registerDateString
        // Compact JSON {"domain", "loginId", "date"}; throws EncodingError for a text that is not UTF-8.
        std::string encode() const;
    };
    struct RegisterResponse {
        std::string uploadId;
        // Throws DecodingError when the body is not JSON or "uploadId" is missing or not a text.
        static RegisterResponse decode(const std::string& body);
    };

    // Every operation throws what went wrong: Platform::TransportError below HTTP (a stop request
    // gives `cancelled`), DriveAPIError::http for a status outside 200-299, and the coding errors of
    // the registration. Requests go strictly one after another; nothing is retried.

    // POST "log" with the account's domain and login id and `date` as registerDateString; answers
    // the upload id.
    std::string registerUpload(const std::string& domain, const std::string& loginId, Platform::TimePoint date,
                               std::stop_token stop = {}) const;
    // POST "log/file/<uploadId>" once per chunk, in order (an empty archive is one empty chunk), each
    // body with its own boundary. The progress form is told chunkIndex ÷ chunkTotal after each
    // accepted chunk, on the calling thread; its last call reports exactly 1.0.
    void upload(std::string_view archive, const std::string& uploadId, std::stop_token stop = {}) const;
    void upload(std::string_view archive, const std::string& uploadId, const std::function<void(double)>& progress,
                std::stop_token stop = {}) const;
    // POST "log/commit/<uploadId>" and "log/cancel/<uploadId>", without a body.
    void commit(const std::string& uploadId, std::stop_token stop = {}) const;
    void cancel(const std::string& uploadId, std::stop_token stop = {}) const;

    // The bytes before and after one chunk's bytes in a multipart/form-data body.
    struct MultipartChunkBody {
        std::string head;
        std::string tail;
    };
    // The head carries the "chunk" file part's headers; the tail closes it and adds the "chunkIndex"
    // and "chunkTotal" fields. Send with "Content-Type: multipart/form-data; boundary=" + boundary.
    static MultipartChunkBody multipartChunkBody(const std::string& boundary, std::int64_t index, std::int64_t total);
    // "----Velmora-" followed by a new random UUID in upper case.
    static std::string makeBoundary();
    // "yyyy-MM-dd'T'HH:mm:ss" in local time, without a zone.
    static std::string registerDateString(Platform::TimePoint date);
    // Returns for 200-299; throws DriveAPIError::http(status, body as UTF-8 text or "") otherwise,
    // and DriveAPIError::invalidResponse for an answer without an HTTP status.
    static void validate(const Platform::Http::Response& response);

private:
    static std::string uploadPath(std::string_view fixed, const std::string& uploadId);
    Platform::Http::Request makeRequest(const std::string& path) const;
    Platform::Http::Response send(const Platform::Http::Request& request, std::stop_token stop) const;
};
