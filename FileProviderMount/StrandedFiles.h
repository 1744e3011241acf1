#pragma once
// What programs put in the drive's folder while nothing was mounted on it (the application quit, the
// drive's process replaced or crashed) lies on the local disk, where the mount would hide it and
// nothing would ever send it. Once the drive is mounted again it is moved out from under the mount
// into a folder beside the drive's, and from there taken into the drive, which sends it; what cannot
// be taken in (its name is taken in the drive, the drive refuses it) stays in that folder.
#include <filesystem>
#include <optional>

namespace FileProviderMount::StrandedFiles {

// Moves every entry of the folder that `folderDescriptor` opens (the plain folder under the mount
// at `folder`, opened before it was mounted) into a new folder beside it, "<name> (未送信)" (a number
// added when taken), and answers that folder; none when the folder holds nothing. Throws
// std::system_error when an entry cannot be moved (what was moved stays in the new folder).
std::optional<std::filesystem::path> setAside(int folderDescriptor, const std::filesystem::path& folder);

struct Outcome {
    int takenIn = 0;  // files copied into the drive and removed from the set-aside folder
    int kept = 0;     // files and other entries left in the set-aside folder
};

// Copies each file of `from` to the same place in the drive mounted at `drive`, making the folders on
// the way; a file whose name is taken there, or that the drive refuses, is kept in `from`. What was
// taken in is removed from `from`, and `from` itself once empty. Never replaces anything in the drive.
Outcome takeIn(const std::filesystem::path& from, const std::filesystem::path& drive);

}  // namespace FileProviderMount::StrandedFiles
