#pragma once
// Byte counts as the file manager shows file sizes: decimal units (1 KB = 1000 bytes), whole
// kilobytes, megabytes with one decimal and larger units with two, trailing zeros dropped.
#include <cstdint>
#include <string>

namespace Platform::ByteCount {

// "0 バイト", "1 バイト", "999 バイト", "1 KB", "1 MB", "1.5 MB", "107.37 GB"; a negative count gives
// the text of its magnitude with "-".
std::string fileStyle(std::int64_t bytes);

}  // namespace Platform::ByteCount
