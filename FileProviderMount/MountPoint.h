#pragma once
// The folder a drive is mounted on: whether something is mounted there, whether that mount is a
// dead one (its process crashed: every access answers "transport endpoint is not connected"), and
// clearing such a mount so the folder is usable again.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace FileProviderMount::MountPoint {

enum class State {
    absent,     // no such folder
    folder,     // a plain folder, nothing mounted on it
    mounted,    // a mount that answers
    stale,      // a mount whose server is gone
};

// The type the mount table gives the drive's mounts.
inline constexpr const char* fileSystemType = "fuse.velmora";

State stateOf(const std::filesystem::path& path);
// The type of the file system mounted at the path ("fuse.velmora", "ext4"…); none when nothing is.
std::optional<std::string> mountType(const std::filesystem::path& path);
// Whether the path is a mount point in this process's mount table.
bool isMountPoint(const std::filesystem::path& path);
// Detaches whatever is mounted there (a lazy unmount: directly as root, else with fusermount3).
// Answers whether nothing is mounted there afterwards.
bool unmount(const std::filesystem::path& path);
// A handle on a folder, closed with its owner.
class FolderHandle {
public:
    explicit FolderHandle(int descriptor = -1) : fd_(descriptor) {}
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Makes the folder ready to be mounted on: creates it (0700) when missing, clears a stale mount, and
// gives its owner write access again. Answers a handle on the folder, opened without following a
// link: mounting on it and moving out what it holds work on this folder, whatever the path leads to
// a moment later. Throws std::runtime_error, with a message for the log, when a live mount is there,
// the location is a symbolic link or not a folder, the folder belongs to another user, or it cannot
// be made. Files in it stay: the mount's owner moves them out from under the mount (see StrandedFiles).
FolderHandle prepare(const std::filesystem::path& path);

}  // namespace FileProviderMount::MountPoint
