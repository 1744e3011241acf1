#pragma once
// Where the desktop keeps a user's files: the XDG base directories.
#include <filesystem>
#include <optional>
#include <string>

namespace Platform::Environment {

std::optional<std::string> variable(const char* name);  // set and not empty
std::optional<std::filesystem::path> homeDirectory();
std::optional<std::filesystem::path> dataHome();     // $XDG_DATA_HOME, else ~/.local/share
std::optional<std::filesystem::path> configHome();   // $XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> runtimeDirectory();  // $XDG_RUNTIME_DIR when usable

// The shared container of an application group: $XDG_DATA_HOME/<group id>/, created on demand.
// None when the group id is not a single safe path component or there is no data home.
std::optional<std::filesystem::path> applicationGroupContainer(const std::string& groupId);
// The user's "Application Support" folder: the data home itself.
std::optional<std::filesystem::path> applicationSupportDirectory();

}  // namespace Platform::Environment
