#pragma once
// ZipWriter: the CRC-32 of ZIP, gzip and PNG (CRC-32/ISO-HDLC). The archive writer that builds on
// it belongs to the application.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ZipWriter {

std::uint32_t crc32(std::string_view bytes);
// The CRC-32 of a file's contents, read in 1 MiB blocks so a file of any size is never held whole.
// Throws std::system_error when the file cannot be opened or read.
std::uint32_t crc32(const std::filesystem::path& file);

}  // namespace ZipWriter
