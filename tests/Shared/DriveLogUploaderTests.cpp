/*
 * Pins, byte for byte, the multipart text that goes before and after a chunk's raw bytes, so that
 * head, data and tail joined in that order form one complete form-data body.
 */
#include "Shared/DriveLogUploader.h"

#include <gtest/gtest.h>

namespace {

TEST(DriveLogUploader, MultipartChunkBodyBytes) {
    const std::string boundary = "----Velmora-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const auto body = DriveLogUploader::multipartChunkBody(boundary, 2, 13);
    EXPECT_EQ(body.head, "--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "\r\n");
    // The tail starts with CRLF because that line break belongs to the delimiter and not to the
    // chunk data; two extra dashes mark the closing boundary.
    EXPECT_EQ(body.tail, "\r\n--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"chunkIndex\"\r\n"
                             "\r\n"
                             "2\r\n"
                             "--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"chunkTotal\"\r\n"
                             "\r\n"
                             "13\r\n"
                             "--" + boundary + "--\r\n");
}

}  // namespace
