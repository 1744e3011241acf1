#pragma once
// Where the desktop keeps a user's files: the XDG base directories.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Platform::Environment {

std::optional<std::string> variable(const char* name);  // set and not empty
// $HOME, else the home of this user's entry in the password database.
std::optional<std::filesystem::path> homeDirectory();
// Tests stand in for the password database's answer; an empty function restores the database.
void setAccountHomeLookupForTesting(std::function<std::optional<std::filesystem::path>()> lookup);
std::optional<std::filesystem::path> dataHome();     // $XDG_DATA_HOME, else ~/.local/share
std::optional<std::filesystem::path> configHome();   // $XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> cacheHome();    // $XDG_CACHE_HOME, else ~/.cache
std::optional<std::filesystem::path> runtimeDirectory();  // $XDG_RUNTIME_DIR when usable

// The shared container of an application group: $XDG_DATA_HOME/<group id>/, created on demand
// with mode 0700 (an existing one is closed to group and others). None when the group id is not a
// single safe path component, there is no data home, or the container cannot be made.
std::optional<std::filesystem::path> applicationGroupContainer(const std::string& groupId);
// Where that container lies, without making it; none as above.
std::optional<std::filesystem::path> applicationGroupContainerLocation(const std::string& groupId);
// The user's "Application Support" folder: the data home itself.
std::optional<std::filesystem::path> applicationSupportDirectory();

}  // namespace Platform::Environment
