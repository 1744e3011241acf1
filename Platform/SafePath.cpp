/*
 * Refuses an unfit name instead of repairing it, so a joined path is the base plus exactly one
 * component: "a/b" throws and is not split.
 */
#include "Platform/SafePath.h"

namespace Platform::SafePath {

bool isSafeComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::filesystem::path join(const std::filesystem::path& base, std::string_view name) {
    if (!isSafeComponent(name)) throw UnsafeComponent("unsafe path component");
    return base / std::string(name);
}

}  // namespace Platform::SafePath
