#pragma once
// Joins names and ids that come from outside (the service, a domain identifier) onto a directory
// without letting them leave it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Platform::SafePath {

struct UnsafeComponent : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// True for a non-empty name without "/" or NUL that is neither "." nor "..".
bool isSafeComponent(std::string_view name);
// base / name; throws UnsafeComponent when the name is not a safe component.
std::filesystem::path join(const std::filesystem::path& base, std::string_view name);

}  // namespace Platform::SafePath
