/*
 * Turns file name extensions and stored identifiers into types by a linear search of one table,
 * and decides conformance from the identifier text alone. The extension lookup passes its find
 * through the conformance check. The identifier lookup also accepts the folder, data and general
 * image identifiers, which no extension leads to.
 */
#include "Platform/FileProvider/UniformType.h"

#include <array>
#include <utility>

namespace Platform::FileProvider {

namespace {

constexpr const char* folderIdentifier = "inode/directory";
constexpr const char* dataIdentifier = "application/octet-stream";
constexpr const char* imageIdentifier = "image/*";

// The image extensions a file manager and the thumbnailer meet in practice.
constexpr std::array<std::pair<const char*, const char*>, 16> imageExtensions{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"svg", "image/svg+xml"},
    {"jp2", "image/jp2"},
    {"tga", "image/x-tga"},
}};

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// substr stops at the end of a shorter text, so "text" compares unequal instead of throwing.
bool isImageIdentifier(std::string_view identifier) { return identifier.substr(0, 6) == "image/"; }

}  // namespace

UniformType UniformType::folder() { return UniformType(folderIdentifier); }
UniformType UniformType::data() { return UniformType(dataIdentifier); }
UniformType UniformType::image() { return UniformType(imageIdentifier); }

// The extension comes without its dot: "JPG" under image gives image/jpeg, but ".jpg" matches no
// entry and "jpg" under folder gives nothing.
std::optional<UniformType> UniformType::fromFilenameExtension(std::string_view extension, const UniformType& supertype) {
    for (const auto& [ext, type] : imageExtensions) {
        if (equalIgnoringASCIICase(extension, ext)) {
            UniformType found(type);
            if (found.conforms(supertype)) return found;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Compares with exact case, unlike the extension lookup, so "IMAGE/PNG" gives nothing.
std::optional<UniformType> UniformType::fromIdentifier(std::string_view identifier) {
    if (identifier == folderIdentifier || identifier == dataIdentifier || identifier == imageIdentifier) {
        return UniformType(std::string(identifier));
    }
    for (const auto& entry : imageExtensions) {
        if (identifier == entry.second) return UniformType(std::string(identifier));
    }
    return std::nullopt;
}

bool UniformType::conforms(const UniformType& supertype) const {
    if (*this == supertype) return true;
    // This test stands before the data test, which would otherwise let a folder pass as data. So
    // image/png conforms to both data and image, while data does not conform to image.
    if (identifier_ == folderIdentifier) return false;
    if (supertype.identifier_ == dataIdentifier) return true;
    if (supertype.identifier_ == imageIdentifier) return isImageIdentifier(identifier_);
    return false;
}

}  // namespace Platform::FileProvider
