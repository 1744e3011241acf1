#include "Shared/DriveLogUploader.h"

namespace DriveLogUploader {

MultipartChunkBody multipartChunkBody(const std::string& boundary, std::int64_t index, std::int64_t total) {
    static constexpr const char* crlf = "\r\n";
    MultipartChunkBody body;
    body.head = "--" + boundary + crlf;
    body.head += std::string("Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"") + crlf;
    body.head += std::string("Content-Type: application/octet-stream") + crlf;
    body.head += crlf;

    body.tail = std::string(crlf) + "--" + boundary + crlf;
    body.tail += std::string("Content-Disposition: form-data; name=\"chunkIndex\"") + crlf;
    body.tail += crlf;
    body.tail += std::to_string(index) + crlf;
    body.tail += "--" + boundary + crlf;
    body.tail += std::string("Content-Disposition: form-data; name=\"chunkTotal\"") + crlf;
    body.tail += crlf;
    body.tail += std::to_string(total) + crlf;
    body.tail += "--" + boundary + "--" + crlf;
    return body;
}

}  // namespace DriveLogUploader
