/*
 * Builds random names under the staging directory and ties each folder made here to the lifetime
 * of its owner.
 */
#include "FileProvider/TemporaryItems.h"

#include "Platform/Files.h"
#include "Platform/SafePath.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace TemporaryItems {

std::string newUUIDText() { return Platform::Files::randomUUID(); }

std::filesystem::path newPath(std::string_view prefix) {
    return Platform::Files::stagingDirectory() / (std::string(prefix) + newUUIDText());
}

ScopedRemoval::~ScopedRemoval() {
    if (released_) return;
    // With an error_code, remove_all reports a file system failure there instead of throwing from
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::filesystem::path makeFolder(std::string_view prefix) {
    auto path = newPath(prefix);
    // mkdir also fails on an existing path, so a Folder never adopts, and later deletes,
    // another's.
    if (::mkdir(path.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a staging folder");
    return path;
}

}  // namespace

Folder::Folder(std::string_view prefix) : removal_(makeFolder(prefix)) {}

std::filesystem::path Folder::file(std::string_view name) const { return Platform::SafePath::join(path(), name); }

}  // namespace TemporaryItems
