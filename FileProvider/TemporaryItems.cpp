#include "FileProvider/TemporaryItems.h"

#include "Platform/Files.h"
#include "Platform/SafePath.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace TemporaryItems {

std::string newUUIDText() {
    std::string bytes = Platform::Files::randomBytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        auto byte = static_cast<unsigned char>(bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::filesystem::path newPath(std::string_view prefix) {
    return Platform::Files::privateTemporaryDirectory() / (std::string(prefix) + newUUIDText());
}

ScopedRemoval::~ScopedRemoval() {
    if (released_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::filesystem::path makeFolder(std::string_view prefix) {
    auto path = newPath(prefix);
    if (::mkdir(path.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a staging folder");
    return path;
}

}  // namespace

Folder::Folder(std::string_view prefix) : removal_(makeFolder(prefix)) {}

std::filesystem::path Folder::file(std::string_view name) const { return Platform::SafePath::join(path(), name); }

}  // namespace TemporaryItems
