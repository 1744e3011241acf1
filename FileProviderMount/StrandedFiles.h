#pragma once
// What programs put in the drive's folder while nothing was mounted on it (the application quit, the
// drive's process replaced or crashed) lies on the local disk, where the mount would hide it and
// nothing would ever send it. Once the drive is mounted again it is moved out from under the mount
// into a folder beside the drive's, and from there taken into the drive, which sends it; what cannot
// be taken in (its name is taken in the drive, the drive refuses it, it lies at the drive's top level,
// which holds only the service's own folders, it is a link) stays in that folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace FileProviderMount::StrandedFiles {

// Moves every entry of the folder that `folderDescriptor` opens (the plain folder under the mount
// at `folder`, opened before it was mounted) into `into` when given (the folder of a take-in cut
// short, so one take-in goes on in one place), else into a new folder beside it, "<name> (未送信)" (a
// number added when taken), which `made` is told before anything is moved into it. Answers the folder
// moved into; none when the folder holds nothing. Throws std::system_error when an entry cannot be
// moved (what was moved stays in the folder moved into).
std::optional<std::filesystem::path> setAside(int folderDescriptor, const std::filesystem::path& folder,
                                              const std::optional<std::filesystem::path>& into = std::nullopt,
                                              const std::function<void(const std::filesystem::path&)>& made = {});

struct Outcome {
    int takenIn = 0;        // files copied whole into the drive and removed from the set-aside folder
    int kept = 0;           // files, links and empty folders left in the set-aside folder at the end
    bool cutShort = false;  // stopped before every entry was taken in or kept: it goes on another time
    // Why, counting the files (and other entries) below what was left:
    int nameTaken = 0;  // the drive holds another item of that name
    int topLevel = 0;   // at the drive's top level, which holds only the service's own folders
    int notFiles = 0;   // symbolic links (a folder swapped for one too), pipes, devices, sockets
    int failed = 0;     // the drive refused it, or it could not be read, written or checked
};

// Copies each file of `from` to the same place in the drive whose root `driveRoot` opens, making the
// folders on the way below the drive's top-level folders; what is left (see Outcome) stays in
// `from`. A file is taken in whole or not at all: copied under a temporary name that the drive never
// sends, checked against the source, put at its name (never over anything), and only then removed
// from `from`. A file open for writing, or written to while it is copied, waits until it is closed
// (what was written is never lost to a copy made before). Every folder is opened relative to its
// parent and no link is ever followed, so nothing outside `from` is read or removed. The temporary
// copies a take-in cut short left in the drive are removed. A stop asked for ends it soon (between
// two reads of a file, or while it waits); what was not taken in yet stays in `from`.
Outcome takeIn(const std::filesystem::path& from, int driveRoot, std::stop_token stop = {});

// Whether a name in the drive is one of the take-in's temporary copies, as it made it or as the drive
// kept one whose write was cut off ("… (書き込み途中).part", maybe with a number).
bool isTemporaryCopyName(std::string_view name);

}  // namespace FileProviderMount::StrandedFiles
