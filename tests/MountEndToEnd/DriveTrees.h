#pragma once
// Trees of paths and contents, as the end-to-end tests compare the mount's with the service's.

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

inline std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::nullopt;
    return text;
}

// The tree under `top` as readdir(3) gives it, with each file's contents unless only the names are wanted.
inline Tree localTree(const std::filesystem::path& top, bool withContents = true) {
    namespace fs = std::filesystem;
    Tree tree;
    std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& folder, const std::string& prefix) {
        for (const auto& name : listed(folder)) {
            fs::path path = folder / name;
            std::string relative = prefix + name;
            if (fs::is_directory(fs::symlink_status(path))) {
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
