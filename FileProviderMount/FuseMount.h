#pragma once
// One domain's drive mounted with FUSE 3 over the host's file system view, so a person's file
// manager and programs work in it: listings and attributes from the replica, contents fetched when a
// dataless file is opened (an interrupted open cancels the fetch), writes into the host's local
// copy sent when the file is closed, renames, deletions and moves into the desktop trash, the
// item's capabilities and flags as mode bits and EPERM/EACCES, and the item's state as read-only
// `user.` extended attributes. Symlinks, hard links, device files and mode changes beyond what the
// flags give are refused. The mount is private to the user (no allow_other).
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace FileProviderHost {
class DomainFileSystem;
}

namespace FileProviderMount {

// The extended attributes every item answers (read-only).
namespace ExtendedAttribute {
inline constexpr const char* identifier = "user.velmora.identifier";    // the item's identifier
inline constexpr const char* decorations = "user.velmora.decorations";  // one decoration per line
inline constexpr const char* userInfo = "user.velmora.userinfo";        // a JSON object of booleans
inline constexpr const char* dataless = "user.velmora.dataless";        // "1" or "0"
inline constexpr const char* uploaded = "user.velmora.uploaded";        // "1" or "0"
}  // namespace ExtendedAttribute

struct MountOptions {
    std::filesystem::path mountPoint;
    // The file system's name in the mount table.
    std::string fileSystemName = "velmora-drive";
    // A folder on the disk that holds the host's copies: statfs answers its free space.
    std::filesystem::path spaceReference = "/";
    // How long the kernel may keep names and attributes before asking again. Items changed other than
    // through the mount (the other side, a fetch) have their attributes dropped at once, and a name
    // that no longer leads to its item answers ENOENT, so this can be long.
    double cacheSeconds = 60.0;
    // A handle on the mount point (see MountPoint::prepare): where this process may mount (as root),
    // the mount goes onto the folder it holds, whatever the path leads to by then. Mounting as a user
    // goes through fusermount3, which refuses a link in the folder's place itself.
    int folderHandle = -1;
};

class MountError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FuseMount {
public:
    FuseMount(std::shared_ptr<FileProviderHost::DomainFileSystem> fileSystem, MountOptions options);
    // Unmounts when still mounted.
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Mounts at the mount point (an existing empty folder) and serves on threads of its own. Throws
    // MountError with a message that names what is missing (the device, the package).
    void start();
    // Unmounts and waits for the serving threads. Programs still inside the drive see it gone.
    void stop();
    // Whether the kernel still serves the mount (false once unmounted from outside).
    bool isServing() const;
    // From now until the mount stops, every wait of a request the process makes (a listing, a fetch)
    // ends at once, those under way too, as if the process had been interrupted; what needs no wait
    // is still done. A process asked to stop so finishes its work on the drive, and cleans up after
    // itself, while the drive is still there.
    void interruptWaitsOf(pid_t process);
    const std::filesystem::path& mountPoint() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace FileProviderMount
