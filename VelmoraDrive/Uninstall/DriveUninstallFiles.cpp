#include "VelmoraDrive/Uninstall/DriveUninstallFiles.h"

#include "Platform/Bundle.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/FileTree.h"
#include "Platform/SafePath.h"
#include "Platform/UserLibrary.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Shared/FileManagerEntries.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace fs = std::filesystem;
namespace Library = Platform::UserLibrary;

namespace DriveUninstall {

namespace {

// A name taken between the look and the move is looked for again; this many times at most.
constexpr int maximumMoveAttempts = 100;
// Launchers and scripts are small; a larger file of that name is not one the install wrote.
constexpr std::uintmax_t maximumEntrySize = 1 << 20;

fs::path normal(const fs::path& path) {
    fs::path n = path.lexically_normal();
    if (n.filename().empty() && n != n.root_path()) n = n.parent_path();
    return n;
}

// `inner` is `outer` or lies below it (both normal).
bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Whether deleting `place` would delete `other`: by the paths as written, and once the links on
// the way are resolved. The place's own last component stays unresolved: deleting a link leaves
// what it points to.
bool holds(const fs::path& place, const fs::path& other) {
    fs::path p = normal(place), o = normal(other);
    if (isWithin(o, p)) return true;
    std::error_code placeError, otherError;
    fs::path parent = fs::weakly_canonical(p.parent_path(), placeError);
    fs::path resolved = fs::weakly_canonical(o, otherError);
    if (placeError || otherError) return false;
    return isWithin(normal(resolved), normal(parent / p.filename()));
}

void logRefusal(const fs::path& place, const std::string& reason) {
    DriveLog::log(DriveLog::Level::error, [&] {
        return "uninstall: 削除しません（" + reason + "）: " + DriveLog::nameForLog(normal(place).filename().string());
    });
}

// Why no deletion may touch `place`, or none.
std::optional<std::string> refusal(const fs::path& place, const std::vector<fs::path>& keptPlaces) {
    auto home = Library::home();
    if (!home) return "ホームフォルダがわかりません";
    if (!place.is_absolute()) return "絶対パスではありません";
    fs::path p = normal(place);
    if (p == p.root_path()) return "ルートフォルダです";
    if (holds(p, *home)) return "ホームフォルダを含みます";
    for (const auto& kept : keptPlaces) {
        if (holds(p, kept)) return "未送信のファイルの保存先か競合コピーの退避先を含みます";
    }
    return std::nullopt;
}

// Why the base folder may not be deleted, or none.
std::optional<std::string> baseFolderRefusal(const fs::path& folder, const std::vector<fs::path>& keptPlaces) {
    if (!Library::home()) return "ホームフォルダがわかりません";
    if (!folder.is_absolute()) return "絶対パスではありません";
    fs::path f = normal(folder);
    if (f.filename() != "VelmoraDrive") return "名前が VelmoraDrive ではありません";
    std::vector<fs::path> parents;
    if (auto container = Platform::Environment::applicationGroupContainerLocation(DriveSharedState::appGroupIdentifier())) {
        parents.push_back(normal(*container));
    }
    if (auto support = Platform::Environment::applicationSupportDirectory()) parents.push_back(normal(*support));
    if (std::find(parents.begin(), parents.end(), f.parent_path()) == parents.end()) return "想定した場所の直下にありません";
    return refusal(f, keptPlaces);
}

// Deletes a place that must lie directly inside its parent.
void removePlace(const Library::Place& place, const std::vector<fs::path>& keptPlaces) {
    fs::path path = place.path();
    if (!Platform::SafePath::isSafeComponent(place.name) || !place.parent.is_absolute() ||
        normal(path).parent_path() != normal(place.parent)) {
        logRefusal(path, "想定した場所の直下にありません");
        return;
    }
    if (auto reason = refusal(path, keptPlaces)) {
        logRefusal(path, *reason);
        return;
    }
    Platform::FileTree::removeTree(normal(path));  // failures, a missing place included, are ignored
}

// The keys go from the shared settings; a suite left with nothing goes too. A key that is not there
// is not removed, so a second pass writes nothing and makes no suite again.
void removeSettingsKeys(const std::vector<fs::path>& keptPlaces) {
    auto& settings = DriveSettings::defaults();
    auto stored = settings.dictionary();
    for (const char* key : settingsKeys) {
        if (stored.contains(key)) settings.remove(key);
    }
    auto suite = Library::settingsSuite(DriveSharedState::appGroupIdentifier());
    if (suite && settings.dictionary().empty() && normal(suite->path()) == normal(settings.fileURL().parent_path())) {
        removePlace(*suite, keptPlaces);
    }
}

bool isTaken(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    // A place that cannot be looked at is taken as free; the move there then fails and says why.
    return !ec && status.type() != fs::file_type::not_found;
}

std::vector<fs::path> sortedEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

void collectBelow(const fs::path& folder, std::vector<fs::path>& items) {
    for (const auto& entry : sortedEntries(folder)) {
        std::error_code ec;
        auto status = fs::symlink_status(entry, ec);
        if (ec || !fs::is_directory(status)) continue;  // files, and links of any kind, are not entered
        if (entry.filename() == conflictBackupsName) {
            auto inside = sortedEntries(entry);
            items.insert(items.end(), inside.begin(), inside.end());
        } else {
            collectBelow(entry, items);
        }
    }
}

// A file of the install that starts a program of `bundle`: a regular file, not a link, naming the
// bundle's programs folder.
bool startsProgramOf(const fs::path& entry, const fs::path& bundle) {
    std::error_code ec;
    auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::is_regular_file(status) || fs::file_size(entry, ec) > maximumEntrySize || ec) return false;
    auto content = Platform::Files::readAll(entry);
    return content && content->find((normal(bundle) / "Contents" / "bin").string() + "/") != std::string::npos;
}

// service.json, when it lies in the user's own configuration folder (never a shared fallback).
std::optional<fs::path> serviceConfigurationFile() {
    auto config = Platform::Environment::configHome();
    if (!Library::home() || !config || !config->is_absolute()) return std::nullopt;
    fs::path file = normal(DriveServiceConfiguration::fileURL());
    if (file.parent_path().parent_path() != normal(*config) || file.parent_path().filename() != "VelmoraDrive") {
        return std::nullopt;
    }
    return file;
}

}  // namespace

bool isUsableBundleIdentifier(std::string_view identifier) { return Platform::SafePath::isSafeComponent(identifier); }

std::optional<fs::path> firstEvacuationFolder() {
    auto documents = Library::documents();
    if (!documents) return std::nullopt;
    return *documents / firstEvacuationFolderName;
}

std::optional<fs::path> secondEvacuationFolder() {
    auto home = Library::home();
    if (!home) return std::nullopt;
    return *home / secondEvacuationFolderName;
}

fs::path uniqueDestination(const std::string& name, const fs::path& folder) {
    fs::path candidate = folder / name;
    if (!isTaken(candidate)) return candidate;
    // The extension as the desktop reads it: after the last dot, never a leading dot (".bashrc").
    auto dot = name.rfind('.');
    bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    std::string base = hasExtension ? name.substr(0, dot) : name;
    std::string extension = hasExtension ? "." + name.substr(dot + 1) : "";
    for (unsigned long n = 2;; ++n) {
        candidate = folder / (base + " " + std::to_string(n) + extension);
        if (!isTaken(candidate)) return candidate;
    }
}

std::vector<fs::path> collectConflictBackupItems(const fs::path& folder) {
    std::vector<fs::path> items;
    collectBelow(folder, items);
    return items;
}

std::optional<fs::path> evacuateConflictCopies(const fs::path& from, const fs::path& to) {
    auto items = collectConflictBackupItems(from);
    if (items.empty()) return std::nullopt;
    int moved = 0;
    for (const auto& item : items) {
        if (moved == 0) {
            std::error_code ignored;
            fs::create_directories(to, ignored);
        }
        std::string name = item.filename().string();
        std::error_code error;
        for (int attempt = 0; attempt < maximumMoveAttempts; ++attempt) {
            // Someone may take the name between this look and the move: the move then refuses and
            // the next free name is looked for.
            error = Platform::FileTree::moveNoReplace(item, uniqueDestination(name, to));
            if (error != std::errc::file_exists) break;
        }
        if (!error) {
            ++moved;
            continue;
        }
        DriveLog::log(DriveLog::Level::error, [&] {
            return "uninstall: 競合コピーの退避に失敗 " + DriveLog::nameForLog(name) + " (" + error.message() + ")";
        });
    }
    if (moved == 0) return std::nullopt;
    return to;
}

std::vector<fs::path> moveUninstallLeftovers(const fs::path& baseFolder) {
    std::vector<fs::path> used;
    if (auto first = firstEvacuationFolder()) {
        if (auto folder = evacuateConflictCopies(baseFolder, *first)) used.push_back(*folder);
    }
    if (collectConflictBackupItems(baseFolder).empty()) return used;
    if (auto second = secondEvacuationFolder()) {
        if (auto folder = evacuateConflictCopies(baseFolder, *second)) used.push_back(*folder);
    }
    return used;
}

void removeStoredSettings(const fs::path& folder, const std::vector<fs::path>& keptPlaces) {
    DriveKeychain::deleteAll();
    removeSettingsKeys(keptPlaces);
    if (auto reason = baseFolderRefusal(folder, keptPlaces)) {
        logRefusal(folder, *reason);
        return;
    }
    fs::path base = normal(folder);
    Platform::FileTree::removeTree(base);
    // The group's container holds nothing else of the program's: it goes too once empty.
    if (base.parent_path().filename() == DriveSharedState::appGroupIdentifier()) ::rmdir(base.parent_path().c_str());
}

void deleteAppData(const fs::path& baseFolder, bool keep, const std::vector<fs::path>& keptPlaces) {
    if (keep) {
        DriveKeychain::deleteAll();
        removeSettingsKeys(keptPlaces);
    } else {
        removeStoredSettings(baseFolder, keptPlaces);
    }
    auto identifier = Platform::Bundle::main().identifier;
    if (!identifier) return;
    if (!isUsableBundleIdentifier(*identifier)) {
        DriveLog::log(DriveLog::Level::error, "uninstall: バンドル識別子が使えないため、識別子による場所は削除しません");
        return;
    }
    if (auto suite = Library::settingsSuite(*identifier)) removePlace(*suite, keptPlaces);
    for (const char* suffix : extensionIdentifierSuffixes) {
        if (auto suite = Library::settingsSuite(*identifier + suffix)) removePlace(*suite, keptPlaces);
    }
    using Folder = Library::LibraryFolder;
    const std::array<std::pair<Folder, std::string>, 4> places{{
        {Folder::applicationSupport, "VelmoraDrive"},
        {Folder::caches, *identifier},
        {Folder::httpStorages, *identifier},
        {Folder::httpStorages, *identifier + ".binarycookies"},
    }};
    for (const auto& [folder, name] : places) {
        auto place = Library::libraryPlace(folder, name);
        if (!place) continue;  // no counterpart here
        if (keep && normal(place->path()) == normal(baseFolder)) continue;
        removePlace(*place, keptPlaces);
    }
}

std::optional<fs::path> mainBundleLocation() {
    auto main = Platform::Bundle::main();
    if (main.bundlePath) return main.bundlePath;
    if (auto executable = Platform::Bundle::currentExecutable()) return Platform::Bundle::containing(*executable);
    return std::nullopt;
}

bool isInstalledBundle(const fs::path& bundle, const std::string& identifier) {
    std::error_code ec;
    if (normal(bundle).filename() != "VelmoraDrive.app" || !fs::is_directory(fs::symlink_status(bundle, ec)) || ec) {
        return false;
    }
    auto info = Platform::Bundle::readInfoDictionary(bundle);
    if (!info) return false;
    auto named = info->find("CFBundleIdentifier");
    return named != info->end() && named->is_string() && named->get<std::string>() == identifier;
}

std::vector<fs::path> itemsInstalledBeside(const fs::path& bundle, const std::string& identifier) {
    std::vector<fs::path> items;
    std::vector<fs::path> entries;
    if (isUsableBundleIdentifier(identifier + ".desktop")) {
        if (auto launchers = Library::launchersFolder()) entries.push_back(*launchers / (identifier + ".desktop"));
    }
    // The install's file-manager entries (the names it writes, FileManagerEntries.h).
    if (isUsableBundleIdentifier(identifier + FileManagerEntries::serviceMenuSuffix)) {
        if (auto menus = Library::fileManagerServiceMenusFolder()) {
            entries.push_back(*menus / (identifier + FileManagerEntries::serviceMenuSuffix));
        }
    }
    if (auto scripts = Library::fileManagerScriptsFolder()) {
        for (const char* name : FileManagerEntries::scriptNames) entries.push_back(*scripts / name);
    }
    for (const auto& entry : entries) {
        if (startsProgramOf(entry, bundle)) items.push_back(entry);
    }

    auto configuration = serviceConfigurationFile();
    if (!configuration) return items;
    std::error_code ec;
    auto status = fs::symlink_status(*configuration, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return items;
    items.push_back(*configuration);
    // The CA file goes with it only when it lies beside it: one named elsewhere is the user's own.
    auto text = Platform::Files::readAll(*configuration);
    auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    auto caFile = json.is_object() ? json.find("caFile") : json.end();
    if (json.is_object() && caFile != json.end() && caFile->is_string()) {
        fs::path ca = caFile->get<std::string>();
        auto caStatus = fs::symlink_status(ca, ec);
        if (ca.is_absolute() && normal(ca).parent_path() == configuration->parent_path() && !ec &&
            fs::exists(caStatus) && !fs::is_directory(caStatus) && normal(ca) != *configuration) {
            items.push_back(normal(ca));
        }
    }
    return items;
}

void removeEmptyConfigurationFolder() {
    if (auto configuration = serviceConfigurationFile()) ::rmdir(configuration->parent_path().c_str());
}

}  // namespace DriveUninstall
