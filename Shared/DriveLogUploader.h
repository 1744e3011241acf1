#pragma once
// DriveLogUploader: the chunked multipart upload of the service. Here only the body of one chunk,
// which the file uploads of the service client use as well.
#include <cstdint>
#include <string>

namespace DriveLogUploader {

// The bytes before and after one chunk's bytes in a multipart/form-data body.
struct MultipartChunkBody {
    std::string head;
    std::string tail;
};

// The head carries the "chunk" file part's headers; the tail closes it and adds the "chunkIndex"
// and "chunkTotal" fields. Send with "Content-Type: multipart/form-data; boundary=" + boundary.
MultipartChunkBody multipartChunkBody(const std::string& boundary, std::int64_t index, std::int64_t total);

}  // namespace DriveLogUploader
