/*
 * Works out the user's folders from the environment and the desktop's user-dirs.dirs file. home is
 * the gate: underHome and documents both ask it first and give no answer without it. Names
 * supplied by callers pass through SafePath before they are paired with a parent folder. Nothing
 * here creates a folder or tests that it exists.
 */
#include "Platform/UserLibrary.h"

#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/SafePath.h"

#include <sstream>

namespace fs = std::filesystem;

namespace Platform::UserLibrary {

namespace {

// An XDG folder, only when the home is absolute (the fallbacks lie under it).
std::optional<fs::path> underHome(std::optional<fs::path> folder) {
    // What is tested is that a home exists, not that the folder lies inside it: an absolute
    // /srv/data passes.
    if (!home() || !folder || !folder->is_absolute()) return std::nullopt;
    return folder->lexically_normal();
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: a double-quoted text holding "$HOME/…" or an
// absolute path, with backslash escapes. Anything else is no value; a value naming the home itself
// switches the folder off.
std::optional<fs::path> documentsFromUserDirs(const fs::path& homeFolder) {
    auto config = underHome(Environment::configHome());
    if (!config) return std::nullopt;
    auto text = Files::readAll(*config / "user-dirs.dirs");
    if (!text) return std::nullopt;
    // The last usable line wins. A malformed later line leaves an earlier value standing, while
    // one naming the home clears it.
    std::optional<fs::path> found;
    std::istringstream lines(*text);
    const std::string key = "XDG_DOCUMENTS_DIR=";
    for (std::string line; std::getline(lines, line);) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string quoted = line.substr(start + key.size());
        while (!quoted.empty() && (quoted.back() == ' ' || quoted.back() == '\t' || quoted.back() == '\r')) quoted.pop_back();
        // The length test refuses a lone quote, which would otherwise count as both the opening
        // and the closing one.
        if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') continue;
        std::string value;
        for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
            // The bound keeps the closing quote out of reach: a backslash right before it is
            // stored as text.
            if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
            value.push_back(quoted[i]);
        }
        fs::path path;
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
            // "$HOME" has five characters, so "$HOME/Docs" is cut at 6 and leaves "Docs". The
            // slash has to go, because an absolute right-hand side would replace the home folder.
            path = homeFolder / value.substr(value.size() > 5 ? 6 : 5);
        } else if (!value.empty() && value.front() == '/') {
            path = value;
        } else {
            continue;
        }
        path = path.lexically_normal();
        // A trailing slash leaves an empty file name. Removing it makes "/home/ann/" equal to the
        // home "/home/ann" in the comparison that follows.
        if (path.filename().empty()) path = path.parent_path();
        if (path == homeFolder) {
            // Without a value, documents falls back to the Documents folder under the home.
            found.reset();  // switched off
            continue;
        }
        found = path;
    }
    return found;
}

// The name is joined without a check, as the callers in this file pass fixed texts.
std::optional<fs::path> dataFolder(const char* name) {
    auto data = underHome(Environment::dataHome());
    if (!data) return std::nullopt;
    return *data / name;
}

}  // namespace

std::optional<fs::path> home() {
    auto folder = Environment::homeDirectory();
    if (!folder || !folder->is_absolute()) return std::nullopt;
    fs::path normal = folder->lexically_normal();
    // Drops a trailing slash, the form documentsFromUserDirs compares with. The root has an empty
    // file name too and is left alone.
    if (normal.filename().empty() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

std::optional<fs::path> documents() {
    auto homeFolder = home();
    if (!homeFolder) return std::nullopt;
    if (auto configured = documentsFromUserDirs(*homeFolder)) return configured;
    return *homeFolder / "Documents";
}

std::optional<Place> libraryPlace(LibraryFolder folder, std::string_view name) {
    // Checked before the folder is looked up, so an unfit name gives no place whichever folder is
    // asked for.
    if (!SafePath::isSafeComponent(name)) return std::nullopt;
    std::optional<fs::path> parent;
    switch (folder) {
        case LibraryFolder::applicationSupport: parent = underHome(Environment::applicationSupportDirectory()); break;
        case LibraryFolder::caches: parent = underHome(Environment::cacheHome()); break;
        case LibraryFolder::httpStorages: return std::nullopt;
    }
    if (!parent) return std::nullopt;
    return Place{*parent, std::string(name)};
}

std::optional<Place> settingsSuite(std::string_view name) {
    if (!SafePath::isSafeComponent(name)) return std::nullopt;
    auto config = underHome(Environment::configHome());
    if (!config) return std::nullopt;
    return Place{*config, std::string(name)};
}

std::optional<fs::path> launchersFolder() { return dataFolder("applications"); }

std::optional<fs::path> fileManagerScriptsFolder() {
    auto folder = dataFolder("nautilus");
    if (!folder) return std::nullopt;
    return *folder / "scripts";
}

std::optional<fs::path> fileManagerServiceMenusFolder() {
    auto folder = dataFolder("kio");
    if (!folder) return std::nullopt;
    return *folder / "servicemenus";
}

}  // namespace Platform::UserLibrary
