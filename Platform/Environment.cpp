/*
 * Works out a user's directories from environment variables, falling back to the home directory
 * and, without HOME, to the account's entry. The XDG data, config and cache lookups share one
 * helper, and the group container is built on the data home. What cannot be determined comes back
 * as nullopt, and only applicationGroupContainer creates a directory.
 */
#include "Platform/Environment.h"

#include "Platform/Files.h"
#include "Platform/SafePath.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Platform::Environment {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so HOME="" goes on to the account lookup.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

namespace {
std::mutex accountHomeLookupMutex;
std::function<std::optional<fs::path>()>& accountHomeLookup() {
    static std::function<std::optional<fs::path>()> lookup;
    return lookup;
}
}  // namespace

void setAccountHomeLookupForTesting(std::function<std::optional<fs::path>()> lookup) {
    std::lock_guard lock(accountHomeLookupMutex);
    accountHomeLookup() = std::move(lookup);
}

std::optional<fs::path> homeDirectory() {
    if (auto home = variable("HOME")) return fs::path(*home);
    {
        // The lock is held while the lookup runs, so the lookup must not call
        // setAccountHomeLookupForTesting: std::mutex is not recursive.
        std::lock_guard lock(accountHomeLookupMutex);
        if (accountHomeLookup()) return accountHomeLookup()();
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    // getpwuid_r can return 0 with a null result when the user has no entry, so both are tested.
    // The strings of pw lie in buffer, so the path is copied out before returning.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr && pw.pw_dir != nullptr) {
        return fs::path(pw.pw_dir);
    }
    return std::nullopt;
}

// XDG requires these to be absolute; a relative value is ignored, as the base-directory rules say.
static std::optional<fs::path> xdg(const char* name, const char* fallback) {
    if (auto value = variable(name)) {
        fs::path p(*value);
        if (p.is_absolute()) return p;
    }
    // With HOME=/home/u and XDG_CACHE_HOME=cache, the relative value is passed over and the result
    // is /home/u/.cache.
    if (auto home = homeDirectory()) return *home / fallback;
    return std::nullopt;
}

std::optional<fs::path> dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> runtimeDirectory() {
    auto value = variable("XDG_RUNTIME_DIR");
    if (!value) return std::nullopt;
    fs::path p(*value);
    struct stat st {};
    // The order matters: st is read only after stat has filled it.
    if (!p.is_absolute() || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        return std::nullopt;
    }
    return p;
}

std::optional<fs::path> applicationGroupContainerLocation(const std::string& groupId) {
    auto data = dataHome();
    if (!data || !SafePath::isSafeComponent(groupId)) return std::nullopt;
    return *data / groupId;
}

std::optional<fs::path> applicationGroupContainer(const std::string& groupId) {
    auto location = applicationGroupContainerLocation(groupId);
    if (!location) return std::nullopt;
    fs::path container = *location;
    // The container holds the programs' state: closed to other users, also when it was made before.
    if (!Files::makePrivateDirectory(container)) return std::nullopt;
    return container;
}

std::optional<fs::path> applicationSupportDirectory() { return dataHome(); }

}  // namespace Platform::Environment
