#include "FileProviderMount/StrandedFiles.h"

#include "FileProviderMount/MountPoint.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Shared/DriveLog.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace FileProviderMount::StrandedFiles {

namespace {

using Descriptor = MountPoint::FolderHandle;

constexpr std::string_view temporaryPrefix = ".velmora-takein-";
constexpr std::string_view temporaryExtension = ".part";  // a name the drive never sends
constexpr std::size_t temporaryIdLength = 16;
constexpr std::size_t copyBuffer = 256 * 1024;
// The set-aside tree comes from the user's folder: a walk holds two descriptors a level, and goes no
// deeper than this (deeper than any drive's folder depth limit); what lies below is kept.
constexpr int deepestLevel = 128;

void takeInLog(DriveLog::Level level, const std::string& message) { DriveLog::log(level, "take-in: " + message); }

// The names in the folder the descriptor opens (which it leaves open and where it was), sorted, so a
// take-in goes through a folder in the same order every time.
std::vector<std::string> namesIn(int folderDescriptor) {
    std::vector<std::string> names;
    int own = ::openat(folderDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "open the folder");
    DIR* listing = ::fdopendir(own);
    if (!listing) {
        int error = errno;
        ::close(own);
        throw std::system_error(error, std::generic_category(), "list the folder");
    }
    while (auto* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Nothing about the contents changed between the two looks.
bool unchanged(const struct stat& before, const struct stat& after) {
    return sameFile(before, after) && before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

ssize_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Whether any process this one may look at has the file open for writing (/proc/<pid>/fd and
// fdinfo). What leases cannot tell (a file of another user, a file system without them) is asked so.
bool openForWritingElsewhere(const struct stat& file) {
    DIR* processes = ::opendir("/proc");
    if (!processes) return false;
    bool found = false;
    while (auto* process = ::readdir(processes)) {
        const std::string pid = process->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* descriptors = ::opendir(fds.c_str());
        if (!descriptors) continue;
        while (auto* descriptor = ::readdir(descriptors)) {
            const std::string fd = descriptor->d_name;
            if (fd == "." || fd == "..") continue;
            struct stat st {};
            if (::stat((fds + "/" + fd).c_str(), &st) != 0 || !sameFile(st, file)) continue;
            auto info = Platform::Files::readAll("/proc/" + pid + "/fdinfo/" + fd);
            if (!info) continue;
            auto at = info->find("flags:");
            if (at == std::string::npos) continue;
            const long flags = std::strtol(info->c_str() + at + 6, nullptr, 8);
            if ((flags & O_ACCMODE) != O_RDONLY) {
                found = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (found) break;
    }
    ::closedir(processes);
    return found;
}

// Whether the file is written to, for a descriptor opened read-only on it. Where it can, it holds a
// read lease: the kernel refuses one while any process has the file open for writing, and breaks it
// (F_GETLEASE then answers F_UNLCK, and the opener waits until the lease is let go with the
// descriptor) at the next open for writing or truncation, so while the lease holds nobody writes.
class Writers {
public:
    enum class State { none, writing };

    explicit Writers(int fd, const struct stat& file) : fd_(fd), file_(file) {
        // The kernel tells a broken lease with SIGIO, whose default ends the process; the lease is
        // read with F_GETLEASE instead.
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGIO, SIG_IGN);
        if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
            leased_ = true;
        } else {
            writing_ = errno == EAGAIN || openForWritingElsewhere(file_);
        }
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    bool leased() const { return leased_; }
    // Anyone writing now (with a lease: since it was taken, or about to).
    bool writing() {
        if (writing_) return true;
        if (leased_) writing_ = ::fcntl(fd_, F_GETLEASE) != F_RDLCK;
        return writing_;
    }
    // The same, for the last look before the source goes: without a lease, the processes are looked
    // at again.
    bool writingNow() { return writing() || (!leased_ && (writing_ = openForWritingElsewhere(file_))); }

private:
    int fd_;
    struct stat file_;
    bool leased_ = false;
    bool writing_ = false;
};

#if defined(VELMORA_TEST_BUILD)
// VELMORA_TEST_TAKE_IN_GATE names a file: each copy waits, once its first piece is in the drive,
// until that file exists (or it is asked to stop), so a test can end the take-in or the drive at
// that point.
void holdForTests(const std::stop_token& stop) {
    const char* gate = std::getenv("VELMORA_TEST_TAKE_IN_GATE");
    if (!gate) return;
    // Bounded, so a test that never opens the gate leaves no process behind for good.
    for (int i = 0; i < 60000 && !stop.stop_requested() && ::access(gate, F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
#else
void holdForTests(const std::stop_token&) {}
#endif

// One level of the set-aside tree on the way down: its descriptor and where it was found.
struct Level {
    Descriptor fd;
    std::string name;
    struct stat st {};
};

class TakeIn {
public:
    TakeIn(int driveRoot, std::stop_token stop) : driveRoot_(driveRoot), stop_(std::move(stop)) {
        wake_ = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    Outcome run(const fs::path& from) {
        Level root;
        root.fd = Descriptor(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.fd.fd() < 0 || ::fstat(root.fd.fd(), &root.st) != 0) {
            // Nothing to take in from: no such folder, or a link in its place.
            outcome_.cutShort = errno != ENOENT && errno != ELOOP && errno != ENOTDIR;
            return outcome_;
        }
        levels_.push_back(std::move(root));
        std::stop_callback waking(stop_, [this] { ::eventfd_write(wake_.fd(), 1); });
        walkFolder(driveRoot_, true);
        // Files being written wait until they are closed, then are taken in.
        while (!waiting_.empty() && !stopped()) {
            auto paths = std::move(waiting_);
            waiting_.clear();
            if (!waitForWriters(paths)) {
                waiting_ = std::move(paths);
                break;
            }
            for (const auto& path : paths) {
                if (stopped()) {
                    waiting_.push_back(path);
                    continue;
                }
                retry(path);
            }
        }
        if (stopped() || !waiting_.empty()) outcome_.cutShort = true;
        if (!outcome_.cutShort) {
            // Counted as they are at the end, wherever they came from (a folder swapped for a link
            // while the take-in was inside it included).
            Left left = countLeft(levels_.front().fd.fd(), 0);
            outcome_.kept = left.all;
            outcome_.notFiles = left.notFiles;
        }
        return outcome_;
    }

private:
    enum class Result { takenIn, nameTaken, failed, writing, notFile, gone, stopped };

    bool stopped() const { return stop_.stop_requested(); }

    // The folder walked now still lies where it was found, below the set-aside folder: one moved
    // away meanwhile is no longer walked, nor is anything removed from it.
    bool inPlace() const {
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            struct stat st {};
            if (::fstatat(levels_[i - 1].fd.fd(), levels_[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode) || !sameFile(st, levels_[i].st)) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> relativePath(const std::string& name) const {
        std::vector<std::string> path;
        for (std::size_t i = 1; i < levels_.size(); ++i) path.push_back(levels_[i].name);
        path.push_back(name);
        return path;
    }

    // Takes in what the folder of the deepest level holds into the drive's folder `target`.
    void walkFolder(int target, bool topLevel) {
        // The temporary copies a take-in cut short left here: never sent, no longer of use.
        if (!topLevel) removeTemporaryCopies(target);
        std::vector<std::string> names;
        try {
            names = namesIn(levels_.back().fd.fd());
        } catch (const std::system_error& e) {
            takeInLog(DriveLog::Level::error, std::string("a folder cannot be listed: ") + e.what());
            return;
        }
        for (const auto& name : names) {
            if (stopped()) return;
            if (!inPlace()) {
                takeInLog(DriveLog::Level::info, "a folder was moved away while it was taken in: the rest of it stays");
                return;
            }
            struct stat st {};
            if (::fstatat(levels_.back().fd.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                folderEntry(target, topLevel, name);
            } else if (!S_ISREG(st.st_mode)) {
                continue;  // never followed nor copied; counted with what is left at the end
            } else if (topLevel) {
                ++outcome_.topLevel;
            } else {
                count(takeInFile(target, name), name);
            }
        }
    }

    void count(Result result, const std::string& name) {
        switch (result) {
            case Result::takenIn: ++outcome_.takenIn; break;
            case Result::nameTaken: ++outcome_.nameTaken; break;
            case Result::failed: ++outcome_.failed; break;
            case Result::writing: waiting_.push_back(relativePath(name)); break;
            case Result::notFile:
            case Result::gone:
            case Result::stopped: break;
        }
    }

    // Opens the set-aside folder `name` of the deepest level as a new level, and the drive's folder of
    // that name in `target` (made when missing, except at the top level); what it cannot be is counted.
    std::optional<Descriptor> enterFolder(int target, bool topLevel, const std::string& name) {
        const int parent = levels_.back().fd.fd();
        Level level;
        level.name = name;
        level.fd = Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (level.fd.fd() < 0) {
            // Swapped for a link (or a file) since it was looked at: never followed.
            if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) ++outcome_.failed;
            return std::nullopt;
        }
        if (::fstat(level.fd.fd(), &level.st) != 0) {
            ++outcome_.failed;
            return std::nullopt;
        }
        // Kept whole: the files below count (links and the like are counted at the end).
        auto keep = [&](int& reason) {
            Left left = countLeft(level.fd.fd(), 1);
            reason += left.all - left.notFiles;
            return std::nullopt;
        };
        if (static_cast<int>(levels_.size()) >= deepestLevel) return keep(outcome_.failed);
        struct stat there {};
        if (::fstatat(target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (topLevel) return keep(outcome_.topLevel);
            if (::mkdirat(target, name.c_str(), 0700) != 0 && errno != EEXIST) {
                takeInLog(DriveLog::Level::info, std::string("the drive takes no folder there: ") + std::strerror(errno));
                return keep(outcome_.failed);
            }
        } else if (!S_ISDIR(there.st_mode)) {
            return keep(outcome_.nameTaken);
        }
        // O_PATH: opening a folder of the drive for reading would wait for its listing.
        Descriptor folder(::openat(target, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd() < 0) return keep(outcome_.failed);
        levels_.push_back(std::move(level));
        return folder;
    }

    void folderEntry(int target, bool topLevel, const std::string& name) {
        auto folder = enterFolder(target, topLevel, name);
        if (!folder) return;
        walkFolder(folder->fd(), false);
        leaveFolder();
    }

    // Back up one level; the folder goes once all of it was taken in.
    void leaveFolder() {
        Level level = std::move(levels_.back());
        levels_.pop_back();
        if (inPlace()) {
            struct stat st {};
            if (::fstatat(levels_.back().fd.fd(), level.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, level.st)) {
                ::unlinkat(levels_.back().fd.fd(), level.name.c_str(), AT_REMOVEDIR);
            }
        }
    }

    // What is left below a folder, without following links: files, links and other entries, and
    // empty folders (a folder below the set-aside folder counts at least as one).
    struct Left {
        int all = 0;
        int notFiles = 0;  // of which links, pipes, devices, sockets
    };
    static Left countLeft(int folder, int depth) {
        Left left;
        std::vector<std::string> names;
        try {
            names = namesIn(folder);
        } catch (const std::system_error&) {
            names.clear();
        }
        for (const auto& name : names) {
            struct stat st {};
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Descriptor below;
            if (S_ISDIR(st.st_mode) && depth < deepestLevel) {
                below = Descriptor(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (below.fd() >= 0) {
                Left inside = countLeft(below.fd(), depth + 1);
                left.all += inside.all;
                left.notFiles += inside.notFiles;
            } else {
                ++left.all;
                if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ++left.notFiles;
            }
        }
        if (left.all == 0 && depth > 0) left.all = 1;
        return left;
    }

    static void removeTemporaryCopies(int target) {
        Descriptor listing(::openat(target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing.fd() < 0) return;
        std::vector<std::string> names;
        try {
            names = namesIn(listing.fd());
        } catch (const std::system_error&) {
            return;
        }
        for (const auto& name : names) {
            if (isTemporaryCopyName(name)) ::unlinkat(target, name.c_str(), 0);
        }
    }

    // The file `name` of the deepest level into the drive's folder `target`, whole or not at all.
    Result takeInFile(int target, const std::string& name) {
        const int folder = levels_.back().fd.fd();
        // O_NONBLOCK: a pipe swapped in meanwhile must not hold the take-in; it is no file.
        Descriptor in(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (in.fd() < 0) return errno == ENOENT ? Result::gone : errno == ELOOP ? Result::notFile : Result::failed;
        struct stat before {};
        if (::fstat(in.fd(), &before) != 0) return Result::failed;
        if (!S_ISREG(before.st_mode)) return Result::notFile;
        Writers writers(in.fd(), before);
        if (writers.writing()) return Result::writing;

        struct stat there {};
        if (::fstatat(target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            // The same contents at the name (this take-in's own copy, put there before it was cut
            // short): nothing is lost with the source.
            if (!S_ISREG(there.st_mode) || there.st_size != before.st_size) return Result::nameTaken;
            auto same = sameContents(in.fd(), target, name, writers);
            if (same != Result::takenIn) return same;
            return removeSource(in.fd(), before, name, writers);
        }

        const std::string temporary = std::string(temporaryPrefix) + Platform::Files::randomHex(temporaryIdLength / 2) +
                                      std::string(temporaryExtension);
        // On every path but the last, the temporary copy goes again (once closed).
        struct Leftover {
            int target;
            const std::string& name;
            bool made = false;
            bool kept = false;
            ~Leftover() {
                if (made && !kept) ::unlinkat(target, name.c_str(), 0);
            }
        } leftover{target, temporary};
        struct Output {
            int fd;
            ~Output() {
                if (fd >= 0) ::close(fd);
            }
            // The drive answers a refused save at the close.
            bool close() { return ::close(std::exchange(fd, -1)) == 0; }
        } out{::openat(target, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (out.fd < 0) return Result::failed;
        leftover.made = true;

        Platform::Digest::Sha256 read;
        std::int64_t copied = 0;
        auto cut = readThrough(in.fd(), writers, [&](std::string_view piece) {
            read.update(piece);
            if (!writeAll(out.fd, piece.data(), piece.size())) return false;
            if (copied == 0) holdForTests(stop_);
            copied += static_cast<std::int64_t>(piece.size());
            return true;
        });
        if (cut) return *cut;
        if (!out.close()) return Result::failed;
        if (stopped()) return Result::stopped;

        // What the drive holds under the temporary name is what was read, and the source is as it was
        // when the copy began: no writer since, nothing changed.
        auto check = checkCopy(target, temporary, copied, read.hex(), writers);
        if (check != Result::takenIn) return check;
        struct stat after {};
        if (::fstat(in.fd(), &after) != 0) return Result::failed;
        if (!unchanged(before, after) || after.st_size != copied || writers.writingNow()) return Result::writing;
        if (stopped()) return Result::stopped;

        if (::renameat2(target, temporary.c_str(), target, name.c_str(), RENAME_NOREPLACE) != 0) {
            return errno == EEXIST ? Result::nameTaken : Result::failed;
        }
        leftover.kept = true;
        return removeSource(in.fd(), before, name, writers);
    }

    // Reads the file to its end a piece at a time, handing each piece on; none once all of it was
    // read, else why it ended early: a stop, a writer of the source, a failed read or a piece refused.
    template <typename Piece>
    std::optional<Result> readThrough(int fd, Writers& writers, Piece&& piece) {
        std::vector<char> buffer(copyBuffer);
        for (;;) {
            if (stopped()) return Result::stopped;
            if (writers.writing()) return Result::writing;
            ssize_t got = readSome(fd, buffer.data(), buffer.size());
            if (got < 0) return Result::failed;
            if (got == 0) return std::nullopt;
            if (!piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return Result::failed;
        }
    }

    // The temporary copy read back: `size` bytes whose digest is `digest`.
    Result checkCopy(int target, const std::string& temporary, std::int64_t size, const std::string& digest, Writers& writers) {
        Descriptor copy(::openat(target, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (copy.fd() < 0) return Result::failed;
        Platform::Digest::Sha256 written;
        std::int64_t total = 0;
        auto cut = readThrough(copy.fd(), writers, [&](std::string_view piece) {
            written.update(piece);
            total += static_cast<std::int64_t>(piece.size());
            return true;
        });
        if (cut) return *cut;
        if (total != size || written.hex() != digest) {
            takeInLog(DriveLog::Level::error, "a copy in the drive differs from what was read: the file stays set aside");
            return Result::failed;
        }
        return Result::takenIn;
    }

    // Whether the drive's file `name` holds the same bytes as the source (whose size it has).
    Result sameContents(int source, int target, const std::string& name, Writers& writers) {
        Descriptor theirs(::openat(target, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (theirs.fd() < 0) return Result::nameTaken;
        std::vector<char> mine(copyBuffer), other(copyBuffer);
        for (off_t offset = 0;;) {
            if (stopped()) return Result::stopped;
            if (writers.writing()) return Result::writing;
            ssize_t got = ::pread(source, mine.data(), mine.size(), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Result::failed;
            std::size_t have = 0;
            while (have < static_cast<std::size_t>(got)) {
                ssize_t n = ::pread(theirs.fd(), other.data() + have, static_cast<std::size_t>(got) - have, offset + static_cast<off_t>(have));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return Result::nameTaken;
                have += static_cast<std::size_t>(n);
            }
            if (std::memcmp(mine.data(), other.data(), have) != 0) return Result::nameTaken;
            if (got == 0) return Result::takenIn;
            offset += got;
        }
    }

    // The drive holds the file whole at its name: the source goes, unless it is no longer the file
    // copied (or no longer in the set-aside folder), or someone is about to write to it.
    Result removeSource(int source, const struct stat& before, const std::string& name, Writers& writers) {
        struct stat now {};
        if (::fstat(source, &now) != 0 || !unchanged(before, now) || writers.writingNow()) {
            // Written to after the copy was put in place: the source stays, with what was added.
            return Result::writing;
        }
        const int folder = levels_.back().fd.fd();
        struct stat named {};
        if (!inPlace() || ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, before)) {
            return Result::takenIn;  // what lies at the name now is another file, left for the count
        }
        if (::unlinkat(folder, name.c_str(), 0) != 0) {
            takeInLog(DriveLog::Level::error, std::string("a file taken in cannot be removed from the set-aside folder: ") +
                                                  std::strerror(errno));
        }
        return Result::takenIn;
    }

    // Opens the levels on the way to a file left waiting, and tries it again.
    void retry(const std::vector<std::string>& path) {
        const std::size_t base = levels_.size();
        std::vector<Descriptor> targets;
        int target = driveRoot_;
        bool reached = true;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto folder = enterFolder(target, i == 0, path[i]);
            if (!folder) {
                reached = false;
                break;
            }
            targets.push_back(std::move(*folder));
            target = targets.back().fd();
        }
        if (reached && path.size() > 1) count(takeInFile(target, path.back()), path.back());
        while (levels_.size() > base) leaveFolder();
    }

    // Waits until one of the files left waiting may no longer be written to (closed, moved, removed),
    // or a stop. False when stopped, or when no file can be watched (the files then wait for the next
    // take-in).
    bool waitForWriters(const std::vector<std::vector<std::string>>& paths) {
        Descriptor notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (notify.fd() < 0) {
            takeInLog(DriveLog::Level::error, std::string("files being written cannot be watched: ") + std::strerror(errno));
            return false;
        }
        bool free = false;
        std::size_t watches = 0;
        for (const auto& path : paths) {
            Descriptor file = openPath(path);
            if (file.fd() < 0) {
                free = true;  // gone or moved: its round settles it
                continue;
            }
            const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
            if (::inotify_add_watch(notify.fd(), self.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
                continue;
            }
            ++watches;
            // Looked at once the watch is there, so a close in between is not missed.
            Descriptor readable(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat st {};
            if (readable.fd() < 0 || ::fstat(readable.fd(), &st) != 0) {
                free = true;
            } else {
                Writers writers(readable.fd(), st);
                // Without a lease a change is only seen when it comes: the next one is waited for.
                if (writers.leased() && !writers.writing()) free = true;
            }
        }
        if (!free && watches == 0) {
            takeInLog(DriveLog::Level::error, std::string("files being written cannot be watched: ") + std::strerror(errno));
            return false;
        }
        while (!free && !stopped()) {
            pollfd fds[2] = {{notify.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
            if (fds[0].revents != 0) free = true;
        }
        return !stopped();
    }

    // A file below the set-aside folder, opened without following any link, only to be pointed at.
    Descriptor openPath(const std::vector<std::string>& path) const {
        Descriptor current(::openat(levels_.front().fd.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t i = 0; current.fd() >= 0 && i < path.size(); ++i) {
            const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (i + 1 < path.size() ? O_DIRECTORY : 0);
            current = Descriptor(::openat(current.fd(), path[i].c_str(), flags));
        }
        struct stat st {};
        if (current.fd() >= 0 && (::fstat(current.fd(), &st) != 0 || !S_ISREG(st.st_mode))) return Descriptor();
        return current;
    }

    int driveRoot_;
    std::stop_token stop_;
    Descriptor wake_;
    std::vector<Level> levels_;
    std::vector<std::vector<std::string>> waiting_;
    Outcome outcome_;
};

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

Outcome takeIn(const fs::path& from, int driveRoot, std::stop_token stop) {
    TakeIn walk(driveRoot, stop);
    Outcome outcome = walk.run(from);
    // Stopped, the drive went away under it: what failed meanwhile was not refused by the drive.
    if (stop.stop_requested()) outcome.cutShort = true;
    if (!outcome.cutShort) ::rmdir(from.c_str());
    return outcome;
}

bool isTemporaryCopyName(std::string_view name) {
    if (!name.starts_with(temporaryPrefix) || !name.ends_with(temporaryExtension)) return false;
    std::string_view rest = name.substr(temporaryPrefix.size());
    if (rest.size() < temporaryIdLength + temporaryExtension.size()) return false;
    std::string_view id = rest.substr(0, temporaryIdLength);
    if (id.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    rest.remove_prefix(temporaryIdLength);
    // As made, or as the drive kept a copy whose write was cut off: "<id> (書き込み途中).part", "… 2.part".
    return rest == temporaryExtension || rest.starts_with(" ");
}

}  // namespace FileProviderMount::StrandedFiles
