/*
 * Drops everything up to the last slash before looking for the dot, so "a.b/c" yields nothing.
 */
#include "FileProvider/PathExtension.h"

std::string pathExtension(std::string_view name) {
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    return std::string(name.substr(dot + 1));
}
