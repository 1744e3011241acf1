/*
 * Makes the program start at login by keeping one autostart entry file. That file is the whole
 * state: status() reads it afresh, registerItem() replaces it and unregisterItem() deletes it. All
 * three get its path from entryFile(), where no path means not registered, an Error, or nothing to
 * do, in that order. The scripted variant at the end keeps its registration in a bool instead.
 */
#include "Platform/Desktop/LoginItem.h"

#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/SafePath.h"

#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Platform {

AutostartLoginItem::AutostartLoginItem(std::string desktopFileId, std::string name, fs::path executable)
    : desktopFileId_(std::move(desktopFileId)), name_(std::move(name)), executable_(std::move(executable)) {}

std::optional<fs::path> AutostartLoginItem::entryFile() const {
    auto config = Environment::configHome();
    if (!config) return std::nullopt;
    try {
        // The id becomes a file name, so one that join() rejects as a path component is treated
        // like a missing configuration directory.
        return SafePath::join(*config / "autostart", desktopFileId_ + ".desktop");
    } catch (const SafePath::UnsafeComponent&) {
        return std::nullopt;
    }
}

LoginItem::Status AutostartLoginItem::status() const {
    auto file = entryFile();
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return Status::notRegistered;
    auto content = Files::readAll(*file);
    if (!content) return Status::notRegistered;
    // An entry the user switched off in the desktop's start-up settings is not a running login item.
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::notRegistered;
    }
    return Status::enabled;
}

void AutostartLoginItem::registerItem() {
    auto file = entryFile();
    if (!file) throw Error("自動起動の設定フォルダがわかりません");
    if (executable_.empty() || !executable_.is_absolute()) {
        throw Error("起動するプログラムの場所がわかりません: " + executable_.string());
    }
    std::string entry;
    try {
        // The entry is written anew in full, so registering again also turns on an entry that
        // carried Hidden=true or the disabled autostart key.
        entry = DesktopEntry::applicationEntry(name_, executable_, "X-GNOME-Autostart-enabled=true\n");
    } catch (const std::invalid_argument&) {
        throw Error("起動するプログラムの場所に使えない文字があります: " + executable_.string());
    }

    fs::path folder = file->parent_path();
    std::error_code ec;
    auto folderStatus = fs::status(folder, ec);
    // Checked separately to give a clearer message when a file occupies the folder's path. A
    // folder that does not exist yet passes this test and is created below.
    if (fs::exists(folderStatus) && !fs::is_directory(folderStatus)) {
        throw Error("自動起動のフォルダを作れません（同じ名前のファイルがあります）: " + folder.string());
    }
    fs::create_directories(folder, ec);
    if (ec) throw Error("自動起動のフォルダを作れません: " + folder.string() + "（" + ec.message() + "）");
    try {
        Files::writeAtomically(*file, entry, 0644);
    } catch (const std::system_error& e) {
        throw Error("自動起動の設定を書き込めません: " + file->string() + "（" + e.code().message() + "）");
    }
}

void AutostartLoginItem::unregisterItem() {
    auto file = entryFile();
    if (!file) return;
    std::error_code ec;
    fs::remove(*file, ec);
    // An entry that is already gone is the wanted result, so removing it twice is no error.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw Error("自動起動の設定を削除できません: " + file->string() + "（" + ec.message() + "）");
    }
}

void ScriptedLoginItem::registerItem() {
    // Counted before the failure check, so attempts that throw show up in changes too.
    ++changes;
    if (failure) throw Error(*failure);
    registered = true;
}

void ScriptedLoginItem::unregisterItem() {
    ++changes;
    if (failure) throw Error(*failure);
    registered = false;
}

}  // namespace Platform
