#pragma once
// The file work of the uninstall: the conflict copies that were never sent move to folders the user
// finds, and what the program keeps (settings, keychain items, state, caches, logs) is deleted.
// Everything is synchronous and never throws; failures are logged or ignored as each operation says.
//
// Nothing is deleted that could be someone else's: a place built from the bundle identifier needs a
// usable identifier, every place must lie directly inside the folder it belongs in, the home folder
// is never inside a deleted place, and neither is any folder the user keeps (the places where unsent
// files were preserved and the evacuation folders). A deletion never follows a symbolic link.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DriveUninstall {

// The folders below the base folder in which the file provider extension keeps conflict copies.
inline constexpr const char* conflictBackupsName = "ConflictBackups";
// In the Documents folder; and, for what could not go there, in the home folder.
inline constexpr const char* firstEvacuationFolderName = "VelmoraDrive";
inline constexpr const char* secondEvacuationFolderName = "VelmoraDrive の競合コピー";

// The extensions' bundle identifiers are the application's followed by these: each keeps a settings
// suite of its own (the file provider's holds the drive id it sends).
inline constexpr std::array<const char*, 2> extensionIdentifierSuffixes{".fp", ".fpui"};

// The keys removed from the shared settings, in this order.
inline constexpr std::array<const char*, 11> settingsKeys{
    "keepLoginInfo", "autoLogin",    "openWindowOnStartup", "showDriveAtLogin", "loginType",      "company",
    "loginId",       "notificationsEnabled", "verboseLogging", "shareLogsOnCrash", "MaxUploadSizeMB"};

std::optional<std::filesystem::path> firstEvacuationFolder();   // Documents/VelmoraDrive
std::optional<std::filesystem::path> secondEvacuationFolder();  // ~/VelmoraDrive の競合コピー

// A path in `folder` at which nothing exists, not even a dangling link: `name` itself, else, with
// n = 2, 3, …, the name's base + " " + n, then "." + its extension when it has one ("report 2.docx",
// "notes 2", "archive.tar 2.gz", ".bashrc 2").
std::filesystem::path uniqueDestination(const std::string& name, const std::filesystem::path& folder);

// The entries directly inside every folder named "ConflictBackups" below `folder`, hidden ones
// included, in name order. The walk enters no symbolic link, and a "ConflictBackups" that is itself
// a link is not listed, so nothing outside the folder is ever reached. Empty when it cannot be walked.
std::vector<std::filesystem::path> collectConflictBackupItems(const std::filesystem::path& folder);

// Moves every conflict copy below `from` into `to` (made with its parents before the first move),
// each at uniqueDestination of its name, never over an existing entry. An item that cannot be moved
// is logged and stays. Answers `to` when at least one item went there.
std::optional<std::filesystem::path> evacuateConflictCopies(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// The conflict copies of the base folder to Documents/VelmoraDrive, and what is left of them to
// ~/VelmoraDrive の競合コピー; answers the evacuation folders that received something, in that order.
std::vector<std::filesystem::path> moveUninstallLeftovers(const std::filesystem::path& baseFolder);

// Deletes the program's data. With `keep` the keychain items and the settings keys go and the base
// folder stays; without it removeStoredSettings of the base folder. Then, with a usable bundle
// identifier, the program's own settings suite and those of its two extensions (the identifier
// followed by ".fp" and ".fpui"), "Application Support/VelmoraDrive" and
// "Caches/<identifier>" ("HTTPStorages" has nothing here); with `keep`, a place that is the base
// folder itself is left. A place that holds one of `keptPlaces` (the user's folders: preserved
// unsent files, evacuation folders) is not deleted, with an error line. Deletion failures are ignored.
void deleteAppData(const std::filesystem::path& baseFolder, bool keep,
                   const std::vector<std::filesystem::path>& keptPlaces = {});

// Deletes every keychain item of the program, removes the settings keys (the shared suite goes
// when nothing else is left in it), then deletes `folder` with
// everything in it, provided it passes the base folder's guard (else an error line says why):
// absolute, named "VelmoraDrive", directly inside the group container or Application Support, not
// holding the home folder or any of `keptPlaces`, and an absolute home to begin with.
void removeStoredSettings(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keptPlaces = {});

// The running program's bundle folder, or none when it runs from elsewhere (a build tree).
std::optional<std::filesystem::path> mainBundleLocation();
// Whether `bundle` is the program as installed: a directory, not a link, named "VelmoraDrive.app",
// whose Contents/Info.plist names `identifier`.
bool isInstalledBundle(const std::filesystem::path& bundle, const std::string& identifier);
// What goes to the Trash with the installed bundle: the entries the install put beside it (the
// desktop launcher, the file-manager scripts and service menu), each only when it is a file that
// starts a program of this bundle, and the service configuration (service.json, and its CA file
// when that lies beside it).
std::vector<std::filesystem::path> itemsInstalledBeside(const std::filesystem::path& bundle, const std::string& identifier);
// The service configuration's folder, once it holds nothing more.
void removeEmptyConfigurationFolder();

// A bundle identifier places may be built from: not empty, no "/" or NUL, neither "." nor "..".
bool isUsableBundleIdentifier(std::string_view identifier);

}  // namespace DriveUninstall
