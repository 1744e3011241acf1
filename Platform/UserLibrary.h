#pragma once
// The user's folders that the program names after the desktop it was first written for, mapped in
// one place: the home folder, Documents, the Library's "Application Support" and "Caches" (and
// "HTTPStorages", which has no counterpart: libcurl keeps no store of its own), the settings suites,
// and the folders an install writes launchers and file-manager actions into. Every answer is an
// absolute path; without an absolute home there is none, so nothing is ever looked for relative to
// the working directory. XDG variables that are unset, empty or relative fall back to their defaults
// under the home.
//
// Two more of the program's stores are mapped elsewhere: its defaults suites (Platform/Defaults.h,
// one folder per suite, see settingsSuite below) and its keychain items (Platform/Keychain.h, the
// items of one Secret Service schema).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::UserLibrary {

// $HOME (else this account's home from the password database), when absolute.
std::optional<std::filesystem::path> home();
// The Documents folder: XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (so a localised
// "ドキュメント" counts), else ~/Documents. It need not exist.
std::optional<std::filesystem::path> documents();

// An entry to delete, by its parent and its name in it, so that callers can check that it lies
// directly inside the parent they expect.
struct Place {
    std::filesystem::path parent;
    std::string name;
    std::filesystem::path path() const { return parent / name; }
};

// The folders of the user's Library.
enum class LibraryFolder {
    applicationSupport,  // $XDG_DATA_HOME
    caches,              // $XDG_CACHE_HOME
    httpStorages,        // none: nothing keeps an HTTP store here
};
// `name` in that folder; none when the folder has no counterpart, without a home, and for a name
// that is not one safe path component (empty, ".", "..", holding "/" or NUL).
std::optional<Place> libraryPlace(LibraryFolder folder, std::string_view name);

// The folder of the defaults suite `name` ($XDG_CONFIG_HOME/<name>), which holds that suite alone;
// none as above.
std::optional<Place> settingsSuite(std::string_view name);

// Where an install puts desktop launchers ($XDG_DATA_HOME/applications), file-manager scripts
// ($XDG_DATA_HOME/nautilus/scripts) and file-manager service menus ($XDG_DATA_HOME/kio/servicemenus).
std::optional<std::filesystem::path> launchersFolder();
std::optional<std::filesystem::path> fileManagerScriptsFolder();
std::optional<std::filesystem::path> fileManagerServiceMenusFolder();

}  // namespace Platform::UserLibrary
