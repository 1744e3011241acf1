/*
 * Removes directory trees and moves entries without replacing what stands at the target. A move
 * first tries one rename that refuses an existing target; where the file system lacks that flag it
 * claims the new name with a hard link or a fresh directory, and across file systems it copies the
 * entry and then removes the source. Removal and copying recurse through open directory
 * descriptors and look names up relative to them, treating a symbolic link as an entry of its own.
 * Failures travel as error codes taken from errno, which has to be read before a later call
 * overwrites it.
 */
#include "Platform/FileTree.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace Platform::FileTree {

namespace {

// Owns one file descriptor, with -1 for none. It cannot be copied, since two owners would close
// the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    // Closes now and answers whether the close succeeded (a written file's last error shows here).
    bool close() noexcept { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

std::error_code errnoCode(int value) { return {value, std::generic_category()}; }
std::error_code lastError() { return errnoCode(errno); }
// Lets removal go on past a failure and still report the earliest one, which is usually the cause
// of those after it.
void keepFirst(std::error_code& first, std::error_code error) {
    if (!first && error) first = error;
}

std::mutex renameMutex;
// Callers hold renameMutex while they use the reference.
RenameCall& renameOverride() {
    static RenameCall call;
    return call;
}

// The replacement is copied under the lock and called outside it, so a replacement that itself
// calls setRenameForTesting does not deadlock.
int callRename(const char* from, const char* to, unsigned flags) {
    RenameCall call;
    {
        std::lock_guard lock(renameMutex);
        call = renameOverride();
    }
    return call ? call(from, to, flags) : systemRename(from, to, flags);
}

int openDirectory(int dirFd, const char* name) {
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open directory, without "." and "..".
std::error_code listNames(int dirFd, std::vector<std::string>& names) {
    // Opening "." gives a descriptor with its own read position, and closedir can then close it
    // while the caller's dirFd stays open.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return lastError();
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        auto error = lastError();
        ::close(copy);
        return error;
    }
    std::error_code error;
    for (;;) {
        // readdir returns null both at the end and on failure; errno cleared beforehand tells the
        // two apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) error = lastError();
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return error;
}

// Empties the directory but leaves the directory itself to the caller. The names are collected
// before anything is deleted, so deletions cannot disturb the listing, and names read before a
// listing error are still removed.
void removeContents(int dirFd, std::error_code& first) {
    std::vector<std::string> names;
    keepFirst(first, listNames(dirFd, names));
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing counts as removed.
            if (errno != ENOENT) keepFirst(first, lastError());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Descriptor child(openDirectory(dirFd, name.c_str()));
            if (child.valid()) {
                removeContents(child.get(), first);
                child.reset();
            } else if (errno == ELOOP || errno == ENOTDIR) {
                // Replaced by a link or a file since the look: that entry goes, nothing behind it.
                if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) keepFirst(first, lastError());
                continue;
            }
            // Also reached when the directory could not be opened, for example for lack of read
            // access: an empty one still goes, and otherwise this call's error is recorded.
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keepFirst(first, lastError());
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            keepFirst(first, lastError());
        }
    }
}

std::error_code copyEntry(int srcDir, const char* srcName, int dstDir, const char* dstName);

std::error_code copyFile(int srcDir, const char* srcName, const struct stat& st, int dstDir, const char* dstName) {
    Descriptor in(::openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return lastError();
    // O_EXCL makes an existing entry an error, which keeps the no-replace rule during a copy. Mode
    // 0600 keeps other users out until the final mode is set.
    Descriptor out(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return lastError();
    std::error_code error;
    std::vector<char> buffer(1 << 16);
    while (!error) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            break;
        }
        if (n == 0) break;
        // A write may take less than it was given: of 65536 bytes read, a first write of 40000
        // leaves 25536 for the next round.
        for (ssize_t done = 0; done < n && !error;) {
            ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno != EINTR) error = lastError();
                continue;
            }
            done += w;
        }
    }
    // fchmod is not subject to the umask, so the copy gets the source's exact permission bits. The
    // times follow the writes, which would have changed them.
    if (!error && ::fchmod(out.get(), st.st_mode & 07777) != 0) error = lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!error && ::futimens(out.get(), times) != 0) error = lastError();
    // The source goes once the copy stands, so the copy must be on the disk first.
    if (!error && ::fsync(out.get()) != 0) error = lastError();
    if (!out.close() && !error) error = lastError();
    // The exclusive open proved that this call created the file, so removing it cannot hit someone
    // else's entry.
    if (error) ::unlinkat(dstDir, dstName, 0);
    return error;
}

std::error_code copyLink(int srcDir, const char* srcName, const struct stat& st, int dstDir, const char* dstName) {
    // readlinkat adds no terminator and cuts a long target silently, so a full buffer may mean a
    // cut text. A size of 10 gives 11 bytes: an answer of 10 is complete, an answer of 11 doubles
    // the buffer to 22. A reported size of 0 starts with 256.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
        if (n < 0) return lastError();
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);  // changed meanwhile; read again
    }
    if (::symlinkat(target.c_str(), dstDir, dstName) != 0) return lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW);  // some file systems keep no link times
    return {};
}

std::error_code copyDirectory(int srcDir, const char* srcName, const struct stat& st, int dstDir, const char* dstName) {
    Descriptor source(openDirectory(srcDir, srcName));
    if (!source.valid()) return lastError();
    // Fails when the name exists, so the cleanup below works on a directory made here. The owner
    // has full access while it is being filled.
    if (::mkdirat(dstDir, dstName, 0700) != 0) return lastError();
    Descriptor target(openDirectory(dstDir, dstName));
    std::error_code error = target.valid() ? std::error_code() : lastError();
    std::vector<std::string> names;
    if (!error) error = listNames(source.get(), names);
    for (const auto& name : names) {
        if (error) break;
        error = copyEntry(source.get(), name.c_str(), target.get(), name.c_str());
    }
    // Mode and times last: the entries written above would change the times, and a folder without
    // write access could not have received them.
    if (!error && ::fchmod(target.get(), st.st_mode & 07777) != 0) error = lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!error && ::futimens(target.get(), times) != 0) error = lastError();
    if (error) {
        // Cleanup errors are dropped so that the caller gets the error that stopped the copy.
        std::error_code ignored;
        if (target.valid()) removeContents(target.get(), ignored);
        target.reset();
        ::unlinkat(dstDir, dstName, AT_REMOVEDIR);
    }
    return error;
}

// Copies one entry into a new one of that name; what it made is removed again when it fails.
std::error_code copyEntry(int srcDir, const char* srcName, int dstDir, const char* dstName) {
    // The entry itself is examined, so a link is copied as a link and not as what it points to.
    struct stat st {};
    if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (S_ISREG(st.st_mode)) return copyFile(srcDir, srcName, st, dstDir, dstName);
    if (S_ISLNK(st.st_mode)) return copyLink(srcDir, srcName, st, dstDir, dstName);
    if (S_ISDIR(st.st_mode)) return copyDirectory(srcDir, srcName, st, dstDir, dstName);
    return std::make_error_code(std::errc::not_supported);  // devices, sockets and pipes are not copied
}

// The source is untouched until the whole copy has succeeded. An existing target makes the copy
// fail, so the no-replace rule holds here too.
std::error_code moveByCopy(const fs::path& from, const fs::path& to) {
    if (auto error = copyEntry(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) return error;
    removeTree(from);  // what cannot be removed stays where it was; the copy stands
    return {};
}

// The rename without RENAME_NOREPLACE, still never over an existing entry.
std::error_code moveWithoutFlag(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return lastError();
    if (S_ISDIR(st.st_mode)) {
        // A directory may replace an empty directory only: make a fresh one, then rename onto it.
        if (::mkdir(to.c_str(), 0700) != 0) return lastError();
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        // Saved before rmdir can overwrite errno.
        int error = errno;
        ::rmdir(to.c_str());
        // Another program put something into the fresh directory, so the name counts as taken; the
        // rmdir above fails on it and leaves it there.
        if (error == ENOTEMPTY) return std::make_error_code(std::errc::file_exists);
        if (error == EXDEV) return moveByCopy(from, to);
        return errnoCode(error);
    }
    // linkat refuses an existing target, which stands in for the missing flag. For a moment both
    // names exist; if the old one cannot be unlinked, the new one is taken back.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
        if (::unlink(from.c_str()) == 0) return {};
        int error = errno;
        ::unlink(to.c_str());
        return errnoCode(error);
    }
    int error = errno;
    if (error == EXDEV || error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
        // No hard links here (or across file systems): a copy made exclusively.
        return moveByCopy(from, to);
    }
    return errnoCode(error);
}

}  // namespace

int systemRename(const char* from, const char* to, unsigned flags) noexcept {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// An empty call brings systemRename back.
void setRenameForTesting(RenameCall call) {
    std::lock_guard lock(renameMutex);
    renameOverride() = std::move(call);
}

// A path that does not exist counts as success, and a link is removed without touching its target.
std::error_code removeTree(const fs::path& path) noexcept {
    try {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : lastError();
        if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? std::error_code() : lastError();
        Descriptor dir(openDirectory(AT_FDCWD, path.c_str()));
        std::error_code first;
        if (dir.valid()) {
            removeContents(dir.get(), first);
            dir.reset();
        } else if (errno == ELOOP || errno == ENOTDIR) {
            return ::unlink(path.c_str()) == 0 || errno == ENOENT ? std::error_code() : lastError();
        } else {
            first = lastError();
        }
        // Entries left below make this fail with ENOTEMPTY, but an earlier error such as EACCES
        // stays the one reported.
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) keepFirst(first, lastError());
        return first;
    } catch (...) {
        // Collecting names allocates and may throw, which must not leave a noexcept function.
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code moveNoReplace(const fs::path& from, const fs::path& to) noexcept {
    try {
        // Checks and renames in one step, so no other program can create the target in between.
        if (callRename(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
        int error = errno;
        if (error == EEXIST) return std::make_error_code(std::errc::file_exists);
        // The file system does not know the flag.
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return moveWithoutFlag(from, to);
        if (error == EXDEV) return moveByCopy(from, to);
        return errnoCode(error);
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

}  // namespace Platform::FileTree
