#include "FileProviderMount/StrandedFiles.h"

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace FileProviderMount::StrandedFiles {

namespace {

// The names in the folder the descriptor opens (which it leaves open and where it was).
std::vector<std::string> namesIn(int folderDescriptor) {
    std::vector<std::string> names;
    int own = ::openat(folderDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "open the drive's folder");
    DIR* listing = ::fdopendir(own);
    if (!listing) {
        int error = errno;
        ::close(own);
        throw std::system_error(error, std::generic_category(), "list the drive's folder");
    }
    while (auto* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(listing);
    return names;
}

// A new folder beside the drive's, named as the one a removal keeps unsent files in.
fs::path newSetAsideFolder(const fs::path& folder) {
    const std::string base = folder.filename().string();
    for (int n = 1; n < 1000; ++n) {
        fs::path candidate = folder.parent_path() / (base + (n == 1 ? " (未送信)" : " (未送信 " + std::to_string(n) + ")"));
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "make the folder for the set-aside files");
    }
    throw std::system_error(EEXIST, std::generic_category(), "make the folder for the set-aside files");
}

// Copies the file to a new file `to` (never one that exists); true when every byte got there and
// the drive took the close.
bool copyInto(const fs::path& from, const fs::path& to, mode_t mode, const std::stop_token& stop) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool whole = true;
    char buffer[64 * 1024];
    for (;;) {
        if (stop.stop_requested()) {
            whole = false;
            break;
        }
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        for (ssize_t written = 0; whole && written < got;) {
            ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) whole = false;
            else written += put;
        }
        if (!whole) break;
    }
    ::close(in);
    // The drive answers a refused save at the close.
    if (::close(out) != 0) whole = false;
    // Only what is whole stays in the drive; the original is kept all the same.
    if (!whole) ::unlink(to.c_str());
    return whole;
}

// `topLevel`: `to` is the drive's root, whose entries are the service's own folders: nothing is made
// there, only what lies in those folders is taken in.
void takeInto(const fs::path& from, const fs::path& to, bool topLevel, Outcome& outcome, const std::stop_token& stop) {
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) {
            outcome.cutShort = true;
            return;
        }
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) continue;
        struct stat there {};
        const bool taken = ::lstat(target.c_str(), &there) == 0;
        if (S_ISDIR(st.st_mode)) {
            if (!taken && (topLevel || ::mkdir(target.c_str(), 0700) != 0)) {
                ++outcome.kept;
                continue;
            }
            if (taken && !S_ISDIR(there.st_mode)) {
                ++outcome.kept;
                continue;
            }
            takeInto(source, target, false, outcome, stop);
            ::rmdir(source.c_str());  // only once all of it was taken in
        } else if (S_ISREG(st.st_mode) && !topLevel && !taken && copyInto(source, target, st.st_mode, stop)) {
            ::unlink(source.c_str());
            ++outcome.takenIn;
        } else if (stop.stop_requested()) {
            outcome.cutShort = true;  // the copy was stopped: the file is still to be taken in
            return;
        } else {
            ++outcome.kept;
        }
    }
}

}  // namespace

std::optional<fs::path> setAside(int folderDescriptor, const fs::path& folder, const std::optional<fs::path>& into,
                                 const std::function<void(const fs::path&)>& made) {
    std::optional<fs::path> setAsideFolder = into;
    // A program working inside the folder may still add to it: it is looked at again until it is empty.
    for (int pass = 0; pass < 100; ++pass) {
        auto names = namesIn(folderDescriptor);
        if (names.empty()) break;
        if (!setAsideFolder) {
            setAsideFolder = newSetAsideFolder(folder);
            if (made) made(*setAsideFolder);
        }
        for (const auto& name : names) {
            // Made again after it was moved: beside the first, never over it.
            for (int n = 1;; ++n) {
                fs::path target = *setAsideFolder / (n == 1 ? name : name + " " + std::to_string(n));
                if (::renameat2(folderDescriptor, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
                if (errno == ENOENT) break;
                if (errno != EEXIST || n >= 1000) {
                    throw std::system_error(errno, std::generic_category(), "move a file out from under the drive");
                }
            }
        }
    }
    return setAsideFolder;
}

Outcome takeIn(const fs::path& from, const fs::path& drive, std::stop_token stop) {
    Outcome outcome;
    takeInto(from, drive, true, outcome, stop);
    // Stopped, the drive went away under it: what failed meanwhile was not refused by the drive.
    if (stop.stop_requested()) outcome.cutShort = true;
    ::rmdir(from.c_str());
    return outcome;
}

}  // namespace FileProviderMount::StrandedFiles
