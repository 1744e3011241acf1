#pragma once
// The extension's temporary files and folders: in the process's staging directory (0700, on the
// file system of the domain's local copies when the system named one, else the private temporary
// directory), named with a fixed prefix and a new upper-case UUID, and removed when the operation
// that made them ends, whatever the outcome, unless they are handed over.
#include <filesystem>
#include <string>
#include <string_view>

namespace TemporaryItems {

inline constexpr const char* fetchPrefix = "vmdrive-fetch-";        // contents handed to the system
inline constexpr const char* emptyPrefix = "vmdrive-empty-";        // stands for contents not given
inline constexpr const char* uploadPrefix = "vmdrive-up-";          // an upload's snapshot folder
inline constexpr const char* mergePrefix = "vmdrive-merge-";        // a merge's folder
inline constexpr const char* conflictPrefix = "vmdrive-conflict-";  // a conflict copy's folder

// A new random UUID in its canonical upper-case text form.
std::string newUUIDText();
// The staging directory / prefix + a new UUID. Nothing is created but the directory when missing.
std::filesystem::path newPath(std::string_view prefix);

// Removes a file or folder when it goes out of scope, unless released; errors are ignored.
class ScopedRemoval {
public:
    explicit ScopedRemoval(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScopedRemoval();
    ScopedRemoval(const ScopedRemoval&) = delete;
    ScopedRemoval& operator=(const ScopedRemoval&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The path is someone else's from now on.
    void release() { released_ = true; }

private:
    std::filesystem::path path_;
    bool released_ = false;
};

// A new folder (0700) at newPath(prefix), removed with its contents when this goes away. A staging
// folder holds one file named after the item, since a new node takes the uploaded file's name.
class Folder {
public:
    // Throws std::system_error when the folder cannot be made.
    explicit Folder(std::string_view prefix);
    const std::filesystem::path& path() const { return removal_.path(); }
    // The folder / name, through the safe join (throws Platform::SafePath::UnsafeComponent).
    std::filesystem::path file(std::string_view name) const;

private:
    ScopedRemoval removal_;
};

}  // namespace TemporaryItems
