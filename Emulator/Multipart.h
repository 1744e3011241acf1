#pragma once
// The multipart/form-data body of one uploaded chunk (file contents and log archives alike): a file
// part "chunk", then the text parts "chunkIndex" and "chunkTotal". Parsed strictly, so a client
// that frames the body wrongly is told so instead of having its bytes guessed at.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Emulator::Multipart {

struct MultipartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ChunkForm {
    std::string_view chunk;  // points into the parsed body
    std::int64_t chunkIndex = 0;
    std::int64_t chunkTotal = 0;
};

// The boundary parameter of a "multipart/form-data; boundary=…" content type; throws MultipartError.
std::string boundaryOf(std::string_view contentType);
// Throws MultipartError naming what is wrong.
ChunkForm parseChunkForm(std::string_view contentType, std::string_view body);

}  // namespace Emulator::Multipart
