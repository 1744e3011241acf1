#pragma once
// Trees of paths and contents, as the end-to-end tests compare the mount's with the service's.

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace MountEndToEnd {

// A tree as a path ("a/b.txt", relative to its top) to its contents; folders map to "/".
using Tree = std::map<std::string, std::string>;
inline constexpr const char* folderMark = "/";

// Only what differs: "+ path" only in the first, "- path" only in the second, "~ path" other contents.
inline std::string difference(const Tree& first, const Tree& second) {
    std::string out;
    for (const auto& [path, contents] : first) {
        auto it = second.find(path);
        if (it == second.end()) {
            out += "\n  + " + path;
        } else if (it->second != contents) {
            out += "\n  ~ " + path + " (" + contents.substr(0, 40) + " / " + it->second.substr(0, 40) + ")";
        }
    }
    for (const auto& [path, contents] : second) {
        if (!first.count(path)) out += "\n  - " + path;
    }
    return out;
}

// What readdir(3) gives, as a program sees it (nothing skipped, nothing added), sorted.
inline std::vector<std::string> listed(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A file's contents; none when it cannot be opened or read to its end. Read with read(2) rather than a
// stream: a file listed a moment ago may be gone in the middle of its read (the other computer deleted
// it), which a stream buffer reports by throwing instead of failing the read.
inline std::optional<std::string> readText(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            if (got < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The tree under `top` as readdir(3) gives it, with each file's contents unless only the names are wanted.
inline Tree localTree(const std::filesystem::path& top, bool withContents = true) {
    namespace fs = std::filesystem;
    Tree tree;
    std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& folder, const std::string& prefix) {
        for (const auto& name : listed(folder)) {
            fs::path path = folder / name;
            std::string relative = prefix + name;
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(path, ec))) {
                tree[relative] = folderMark;
                walk(path, relative + "/");
            } else {
                tree[relative] = withContents ? readText(path).value_or("<unreadable>") : std::string();
            }
        }
    };
    walk(top, "");
    return tree;
}

}  // namespace MountEndToEnd
