#pragma once
// Trees of paths and contents, as the end-to-end tests compare the mount's with the service's.

#include <map>
#include <string>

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

}  // namespace MountEndToEnd
