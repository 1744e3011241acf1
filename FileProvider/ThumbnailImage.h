#pragma once
// The picture of a thumbnail: an image file decoded by well-kept libraries (TurboJPEG, which scales
// while it decodes, libpng read row by row, libexif for the orientation), reduced by area averaging
// and written as a JPEG. Formats other than JPEG and PNG give no thumbnail.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ThumbnailImage {

// Images that declare more pixels are refused before anything is decoded. Beyond every camera in
// use, so only a hostile or broken header reaches it.
inline constexpr std::uint64_t maximumPixelCount = 200'000'000;
// An interlaced PNG is decoded whole (its passes cover the whole image), so it gets a lower cap.
inline constexpr std::uint64_t maximumInterlacedPixelCount = 16'777'216;
// Files larger than this are not read at all.
inline constexpr std::uintmax_t maximumFileSize = 64ull * 1024 * 1024;
inline constexpr int jpegQuality = 80;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The size of an image of `size` whose longer edge is brought down to `maxSide` (never enlarged),
// each edge at least 1.
Size fittedSize(Size size, int maxSide);

// A JPEG of the image, upright as its orientation says and fitted into maxSide × maxSide; nothing
// for any other format, an image beyond the pixel caps, or data the libraries cannot decode.
std::optional<std::string> makeJPEG(std::string_view imageData, int maxSide);
std::optional<std::string> makeJPEGFromFile(const std::filesystem::path& file, int maxSide);

}  // namespace ThumbnailImage
