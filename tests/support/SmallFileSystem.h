#pragma once
// A small file system (tmpfs) of its own on a folder while the object lives, to show what a full disk
// does to the drive: only a process allowed to mount (root, or one with CAP_SYS_ADMIN) can have one.
// A test asks mounted() and skips itself with why() when it cannot.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace VelmoraTest {

class SmallFileSystem {
public:
    // Makes the folder when missing and mounts a file system of `bytes` on it, private to this user.
    SmallFileSystem(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(::getuid()) +
                                    ",gid=" + std::to_string(::getgid());
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = "a file system cannot be mounted here (" + std::string(std::strerror(errno)) + ")";
        }
    }
    // Gone at once, even while something still holds a file of it open.
    ~SmallFileSystem() { unmount(); }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& folder() const { return folder_; }
    // Room made: the file system grows to `bytes`, keeping what it holds.
    bool resize(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        return mounted_ && ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    void unmount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace VelmoraTest
