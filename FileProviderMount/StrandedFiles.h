#pragma once
// What programs put in the drive's folder while nothing was mounted on it (the application quit, the
// drive's process replaced or crashed) lies on the local disk, where the mount would hide it and
// nothing would ever send it. Once the drive is mounted again it is moved out from under the mount
// into a folder beside the drive's, and from there taken into the drive, which sends it; what cannot
// be taken in (its name is taken in the drive, the drive refuses it, it lies at the drive's top level,
// which holds only the service's own folders) stays in that folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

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
    int takenIn = 0;        // files copied into the drive and removed from the set-aside folder
    int kept = 0;           // files and other entries left in the set-aside folder
    bool cutShort = false;  // stopped before every entry was looked at
};

// Copies each file of `from` to the same place in the drive mounted at `drive`, making the folders on
// the way below the drive's top-level folders; a file or folder at the top level, one whose name is
// taken there, or that the drive refuses, is kept in `from`. What was taken in is removed from
// `from`, and `from` itself once empty. Never replaces anything in the drive. A stop asked for ends it
// between two reads of a file; what was not taken in yet stays in `from`.
Outcome takeIn(const std::filesystem::path& from, const std::filesystem::path& drive, std::stop_token stop = {});

}  // namespace FileProviderMount::StrandedFiles
