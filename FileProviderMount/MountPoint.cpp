#include "FileProviderMount/MountPoint.h"

#include "Platform/Process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace FileProviderMount::MountPoint {

namespace {

// A mount point as the mount table writes it: space, tab, newline and backslash in octal.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The absolute path without resolving the last component, which a dead mount would not answer for.
fs::path comparable(const fs::path& path) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    if (absolute.has_filename() == false) absolute = absolute.parent_path();
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : parent / absolute.filename();
}

}  // namespace

std::optional<std::string> mountType(const fs::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string wanted = comparable(path).string();
    std::string line;
    std::optional<std::string> found;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options… - type source super-options
        std::size_t start = 0;
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        auto end = line.find(' ', start);
        if (unescape(line.substr(start, end - start)) != wanted) continue;
        auto separator = line.find(" - ", end);
        if (separator == std::string::npos) continue;
        auto typeStart = separator + 3;
        // The last mount on the point is the one seen there.
        found = line.substr(typeStart, line.find(' ', typeStart) - typeStart);
    }
    return found;
}

bool isMountPoint(const fs::path& path) { return mountType(path).has_value(); }

State stateOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOTCONN || errno == ECONNABORTED) return State::stale;
        return isMountPoint(path) ? State::stale : State::absent;
    }
    if (!isMountPoint(path)) return State::folder;
    // The attributes of a mount's root may come from the kernel's cache; statfs always asks the
    // server, and a dead one answers "not connected".
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0 && (errno == ENOTCONN || errno == ECONNABORTED)) return State::stale;
    return State::mounted;
}

bool unmount(const fs::path& path) {
    std::string target = comparable(path).string();
    if (::geteuid() == 0) {
        ::umount2(target.c_str(), MNT_DETACH);
    } else if (auto fusermount = Platform::Process::findInPath("fusermount3")) {
        Platform::Process::run(*fusermount, {"-u", "-z", "-q", target});
    }
    return !isMountPoint(path);
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderHandle prepare(const fs::path& path) {
    switch (stateOf(path)) {
        case State::stale:
            // Only a drive's own dead mount is cleared; another file system's is left to its owner.
            if (mountType(path) != std::optional<std::string>(fileSystemType)) {
                throw std::runtime_error("another file system's dead mount is on the drive's folder");
            }
            if (!unmount(path)) {
                throw std::runtime_error("the drive's folder holds a dead mount that cannot be cleared (is fusermount3 of the package fuse3 installed?)");
            }
            break;
        case State::mounted:
            throw std::runtime_error("something else is mounted on the drive's folder");
        case State::absent: {
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
                throw std::runtime_error("the drive's folder cannot be made: " + std::string(std::strerror(errno)));
            }
            break;
        }
        case State::folder: break;
    }
    // A link put in the folder's place would have the drive mount onto, and take in, another folder's files.
    FolderHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd() < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw std::runtime_error("the drive's folder is a symbolic link; the drive is not mounted through it");
        }
        if (error == ENOTDIR) throw std::runtime_error("the drive's location is not a folder");
        throw std::runtime_error("the drive's folder cannot be opened: " + std::string(std::strerror(error)));
    }
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) throw std::runtime_error("the drive's folder cannot be read: " + std::string(std::strerror(errno)));
    if (st.st_uid != ::geteuid()) throw std::runtime_error("the drive's folder belongs to another user; the drive is not mounted on it");
    // Left read-only to its owner by the last unmount; mounting over it as a user takes write access.
    ::fchmod(folder.fd(), 0700);
    return folder;
}

}  // namespace FileProviderMount::MountPoint
