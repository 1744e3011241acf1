#pragma once
// The thumbnail cache: JPEG pictures of downloaded images in Thumbnails/ beside the account's
// database, one file per node, content version and side.
#include <cstdint>
#include <filesystem>
#include <string>

namespace Thumbnails {

// The only side written: the picture's longer edge is at most this many pixels.
inline constexpr int cachedSide = 2048;
// Images up to this size (20 MiB) get a thumbnail when they are downloaded.
inline constexpr std::int64_t maximumImageSize = 20'971'520;

// Thumbnails/ in the current account's directory (the state directory without one), made private
// (0700) when needed.
std::filesystem::path folder();
// The cache file of the key "<node id>-<content version>-<side>". The file is named by the key's
// SHA-256, so an id or a version that holds "/" or ".." cannot leave the folder.
std::filesystem::path cacheFile(const std::string& nodeId, const std::string& contentVersion, int side);

}  // namespace Thumbnails
