/*
 * Sends a report archive to the log endpoints over HTTP. Each operation builds its POST through
 * makeRequest, which sets the address, timeout and token, and passes it through send, which throws
 * unless the status is a success. registerUpload gets the id that the later calls put in their
 * paths; upload then cuts the archive into chunks and sends them one by one. The object keeps no
 * progress between calls, so the caller holds the id and decides on commit or cancel.
 */
#include "Shared/DriveLogUploader.h"

#include "Platform/Files.h"
#include "Platform/LocalTime.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIError.h"
#include "Shared/JSONCoding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr std::chrono::seconds requestTimeout{60};

}  // namespace

// ---- Records ----

std::string DriveLogUploader::RegisterRequest::encode() const {
    return JSONCoding::dump({{"domain", domain}, {"loginId", loginId}, {"date", date}});
}

DriveLogUploader::RegisterResponse DriveLogUploader::RegisterResponse::decode(const std::string& body) {
    auto json = JSONCoding::parse(body);
    JSONCoding::requireObject(json, "RegisterResponse");
    return RegisterResponse{JSONCoding::requiredString(json, "uploadId")};
}

// ---- Requests ----

Platform::Http::Request DriveLogUploader::makeRequest(const std::string& path) const {
    Platform::Http::Request request;
    request.method = "POST";
    request.url = Platform::Http::joinURL(DriveAPIClient::baseURL(), path);
    request.timeout = requestTimeout;
    request.addHeader("Accept", "application/json");
    request.addHeader("X-V4-Api-Token", apiToken);
    return request;
}

// The id comes from the service, so it is encoded as one segment: "../x" cannot climb out of the path.
std::string DriveLogUploader::uploadPath(std::string_view fixed, const std::string& uploadId) {
    return DriveAPIClient::path(fixed, {uploadId});
}

// A response that comes back from here has a status from 200 to 299, so callers need no check of
// their own.
Platform::Http::Response DriveLogUploader::send(const Platform::Http::Request& request, std::stop_token stop) const {
    auto response = session->perform(request, std::move(stop));
    validate(response);
    return response;
}

std::string DriveLogUploader::registerUpload(const std::string& domain, const std::string& loginId,
                                             Platform::TimePoint date, std::stop_token stop) const {
    auto request = makeRequest("log");
    request.addHeader("Content-Type", "application/json");
    request.setBody(RegisterRequest{domain, loginId, registerDateString(date)}.encode());
    // The status is checked inside send before the body is parsed, so an error page is reported as
    // an HTTP error and not as bad JSON.
    return RegisterResponse::decode(send(request, std::move(stop)).body).uploadId;
}

void DriveLogUploader::upload(std::string_view archive, const std::string& uploadId, std::stop_token stop) const {
    // A null function is an empty std::function, which the loop tests before calling.
    upload(archive, uploadId, nullptr, std::move(stop));
}

void DriveLogUploader::upload(std::string_view archive, const std::string& uploadId,
                              const std::function<void(double)>& progress, std::stop_token stop) const {
    const auto size = static_cast<std::int64_t>(archive.size());
    // Rounds up: 26214400 bytes (25 MiB) plus 10485759, divided by 10485760, gives 3 chunks. An
    // empty archive gives 0, which max raises to 1.
    const std::int64_t chunkTotal = std::max<std::int64_t>(1, (size + chunkSize - 1) / chunkSize);
    for (std::int64_t chunkIndex = 1; chunkIndex <= chunkTotal; ++chunkIndex) {
        // Chunk numbers start at 1, offsets at 0. Chunk 3 of a 25 MiB archive runs from 20971520
        // to min(31457280, 26214400), so the last one holds 5 MiB.
        const std::int64_t from = (chunkIndex - 1) * chunkSize;
        const std::int64_t to = std::min(chunkIndex * chunkSize, size);
        const std::string boundary = makeBoundary();
        auto body = multipartChunkBody(boundary, chunkIndex, chunkTotal);
        auto request = makeRequest(uploadPath("log/file", uploadId));
        request.addHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        request.body.emplace_back(std::move(body.head));
        // The chunk is copied so that the request owns its bytes; one chunk's copy is made per
        // round, not the whole archive's.
        request.body.emplace_back(std::string(archive.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))));
        request.body.emplace_back(std::move(body.tail));
        // The token is copied, not moved, because later rounds need it. A throw here ends the loop
        // with earlier chunks already sent, which leaves the registered upload to the caller.
        send(request, stop);
        if (progress) progress(static_cast<double>(chunkIndex) / static_cast<double>(chunkTotal));
    }
}

void DriveLogUploader::commit(const std::string& uploadId, std::stop_token stop) const {
    send(makeRequest(uploadPath("log/commit", uploadId)), std::move(stop));
}

void DriveLogUploader::cancel(const std::string& uploadId, std::stop_token stop) const {
    send(makeRequest(uploadPath("log/cancel", uploadId)), std::move(stop));
}

// ---- Shared pieces ----

DriveLogUploader::MultipartChunkBody DriveLogUploader::multipartChunkBody(const std::string& boundary, std::int64_t index,
                                                                          std::int64_t total) {
    static constexpr const char* crlf = "\r\n";
    MultipartChunkBody body;
    // A delimiter line is "--" plus the boundary, and the empty line further down ends the part's
    // headers; the chunk's bytes must follow it directly.
    body.head = "--" + boundary + crlf;
    body.head += std::string("Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"") + crlf;
    body.head += std::string("Content-Type: application/octet-stream") + crlf;
    body.head += crlf;

    // This first line break belongs to the delimiter, not to the chunk, so the receiver gets the
    // chunk's exact bytes.
    body.tail = std::string(crlf) + "--" + boundary + crlf;
    body.tail += std::string("Content-Disposition: form-data; name=\"chunkIndex\"") + crlf;
    body.tail += crlf;
    body.tail += std::to_string(index) + crlf;
    body.tail += "--" + boundary + crlf;
    body.tail += std::string("Content-Disposition: form-data; name=\"chunkTotal\"") + crlf;
    body.tail += crlf;
    body.tail += std::to_string(total) + crlf;
    // The trailing "--" marks the end of the whole body; without it the form is incomplete.
    body.tail += "--" + boundary + "--" + crlf;
    return body;
}

std::string DriveLogUploader::makeBoundary() { return "----Velmora-" + Platform::Files::randomUUID(); }

std::string DriveLogUploader::registerDateString(Platform::TimePoint date) {
    // Falls back to default components when the local time cannot be worked out, as the archive's
    // name does.
    auto c = Platform::LocalTime::components(date).value_or(Platform::LocalTime::Components{});
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buffer;
}

void DriveLogUploader::validate(const Platform::Http::Response& response) {
    if (response.status < 100 || response.status > 999) throw DriveAPIError::invalidResponse();
    // Redirects are not successes here: a 302 that reaches this point is thrown as an HTTP error
    // like a 404.
    if (response.status >= 200 && response.status <= 299) return;
    throw DriveAPIError::http(static_cast<int>(response.status), response.body);
}
