#define FUSE_USE_VERSION 35
#include "FileProviderMount/FuseMount.h"

#include "FileProviderHost/DomainFileSystem.h"
#include "Platform/Clock.h"
#include "Platform/Process.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <stop_token>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using FileProviderHost::Entry;
using FileProviderHost::OpenMode;

namespace FileProviderMount {

namespace {

// Fixed inodes of the desktop trash of the mount ("$topdir/.Trash-$uid" with files/ and info/): a
// move into files/ is a move of the item to the trash; info/ accepts the trash's notes and keeps
// none, as the drive's trash lives on the service.
constexpr fuse_ino_t trashIno = 2;
constexpr fuse_ino_t trashFilesIno = 3;
constexpr fuse_ino_t trashInfoIno = 4;
constexpr fuse_ino_t firstItemIno = 16;
// The inode number of a listed entry that was never looked up (as the kernel's own "unknown").
constexpr fuse_ino_t unknownIno = 0xffffffff;
// A handle that writes nowhere (a trash note).
constexpr std::uint64_t discardHandle = 0;
constexpr std::size_t maximumThreads = 64;

enum class Kind : std::uint8_t { item, trashNote };

struct Node {
    fuse_ino_t parent = 0;
    std::string name;
    std::uint64_t lookups = 0;
    Kind kind = Kind::item;
    bool linked = true;  // still reachable by its name
    // The contents the kernel's page cache of the node holds (see contentsIdentity), empty until opened.
    std::string contents;
};

// Drops the kernel's cached attributes of nodes whose items changed by something other than the
// mount; shared with the file system's change listener, so a late call finds the session gone.
struct Invalidator {
    std::mutex mutex;
    fuse_session* session = nullptr;  // none once the mount stops
    FuseMount::Impl* impl = nullptr;
};

struct DirectoryListing {
    std::vector<Entry> entries;
    bool isTrash = false;
};

int errnoOfCurrentException() {
    try {
        throw;
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
            return e.code().value() > 0 ? e.code().value() : EIO;
        }
        return EIO;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

timespec timespecOf(const std::optional<Platform::TimePoint>& time) {
    timespec out{};
    if (!time) return out;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
    out.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (out.tv_nsec < 0) {
        out.tv_nsec += 1'000'000'000;
        out.tv_sec -= 1;
    }
    return out;
}

// The owner's permission bits of an item: what its flags allow and its capabilities permit.
mode_t permissionsOf(const Entry& entry) {
    bool readable = FP::contains(entry.flags, FP::FileSystemFlags::userReadable) &&
                    FP::contains(entry.capabilities, FP::Capabilities::reading);
    bool writable = FP::contains(entry.flags, FP::FileSystemFlags::userWritable) &&
                    FP::contains(entry.capabilities, FP::Capabilities::writing);
    bool executable = FP::contains(entry.flags, FP::FileSystemFlags::userExecutable) || (entry.isDirectory && readable);
    return (readable ? S_IRUSR : 0) | (writable ? S_IWUSR : 0) | (executable ? S_IXUSR : 0);
}

std::optional<fs::path> executableOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char buffer[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::string attributeValue(const Entry& entry, std::string_view name) {
    if (name == ExtendedAttribute::identifier) return entry.identifier.rawValue();
    if (name == ExtendedAttribute::decorations) {
        std::string out;
        for (const auto& decoration : entry.decorations) out += decoration + "\n";
        return out;
    }
    if (name == ExtendedAttribute::userInfo) {
        nlohmann::json j = nlohmann::json::object();
        for (const auto& [key, value] : entry.userInfo) j[key] = value;
        return j.dump();
    }
    if (name == ExtendedAttribute::dataless) return entry.isDataless ? "1" : "0";
    if (name == ExtendedAttribute::uploaded) return entry.isUploaded ? "1" : "0";
    throw std::system_error(ENODATA, std::generic_category(), "no such attribute");
}

}  // namespace

struct FuseMount::Impl {
    std::shared_ptr<FileProviderHost::DomainFileSystem> fs;
    MountOptions options;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::string trashName = ".Trash-" + std::to_string(::getuid());
    // What an item the extension gives no date (the root, the trash folders) shows: the time the
    // drive was mounted, never the epoch.
    timespec mountedAt = timespecOf(Platform::clock().now());

    fuse_session* session = nullptr;
    int wake = -1;
    std::atomic<bool> serving{false};
    bool mounted = false;
    // A mount made by this process through the folder's handle: unmounted through its own handle,
    // wherever the folder is by then.
    int mountHandle = -1;
    void unmountThroughHandle() {
        if (mountHandle < 0) return;
        ::umount2(("/proc/self/fd/" + std::to_string(mountHandle)).c_str(), MNT_DETACH);
        ::close(mountHandle);
        mountHandle = -1;
    }
    // Requested when the mount stops: every wait of a request ends.
    std::stop_source stopping;
    // The waits under way, by the process that made the request, and the processes whose waits end
    // at once from the moment they are named (FuseMount::interruptWaitsOf).
    std::mutex waitsMutex;
    std::unordered_multimap<pid_t, std::stop_source*> waits;
    std::unordered_set<pid_t> interruptedProcesses;

    std::mutex threadsMutex;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool joining = false;

    std::mutex nodesMutex;
    std::unordered_map<fuse_ino_t, Node> nodes;
    std::map<std::pair<fuse_ino_t, std::string>, fuse_ino_t> names;
    fuse_ino_t nextIno = firstItemIno;

    // Listings the kernel holds open. A mount stopped while a program still has a folder open never
    // hears its releasedir, so the mount owns them and frees what is left when it goes.
    std::mutex listingsMutex;
    std::unordered_map<const DirectoryListing*, std::unique_ptr<DirectoryListing>> listings;

    std::shared_ptr<Invalidator> invalidator = std::make_shared<Invalidator>();

    // MARK: Serving threads

    void work() {
        fuse_buf buffer{};
        int fd = fuse_session_fd(session);
        // Each request wakes one waiting thread (EPOLLEXCLUSIVE) rather than every idle one, which
        // would all race for it; the wake-up event reaches them all.
        int events = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event request{};
        request.events = EPOLLIN | EPOLLEXCLUSIVE;
        request.data.u32 = 0;
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.u32 = 1;
        const bool exclusive = events >= 0 && ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &request) == 0 &&
                               ::epoll_ctl(events, EPOLL_CTL_ADD, wake, &stop) == 0;
        for (;;) {
            bool woken = false;
            if (exclusive) {
                epoll_event ready[2];
                int count = ::epoll_wait(events, ready, 2, -1);
                if (count < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                for (int i = 0; i < count; ++i) woken = woken || ready[i].data.u32 == 1;
            } else {
                pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                woken = fds[1].revents != 0;
            }
            if (woken || fuse_session_exited(session)) break;
            int received = fuse_session_receive_buf(session, &buffer);
            if (received == -EINTR || received == -EAGAIN) continue;
            if (received <= 0) {
                // Unmounted from outside (or the connection was aborted): every thread ends.
                serving = false;
                ::eventfd_write(wake, 1);
                break;
            }
            busy(true);
            fuse_session_process_buf(session, &buffer);
            busy(false);
        }
        if (events >= 0) ::close(events);
        std::free(buffer.mem);
    }

    // A thread that takes a request leaves none idle: another is started, so a request that waits
    // (a fetch, a listing) never holds up the others, nor the interruption that would end it.
    void busy(bool isBusy) {
        std::lock_guard lock(threadsMutex);
        if (!isBusy) {
            ++idle;
            return;
        }
        --idle;
        if (idle == 0 && !joining && threads.size() < maximumThreads) {
            ++idle;
            threads.emplace_back([this] { work(); });
        }
    }

    // MARK: Nodes

    std::optional<std::string> pathOf(fuse_ino_t ino) {
        std::lock_guard lock(nodesMutex);
        std::vector<const std::string*> parts;
        fuse_ino_t current = ino;
        // Each node names the folder it was found in; a walk longer than the table holds has met a loop.
        while (current != FUSE_ROOT_ID) {
            if (parts.size() > nodes.size()) return std::nullopt;
            auto it = nodes.find(current);
            if (it == nodes.end() || !it->second.linked || it->second.kind != Kind::item) return std::nullopt;
            parts.push_back(&it->second.name);
            current = it->second.parent;
        }
        std::string out;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + **it;
        return out.empty() ? std::string("/") : out;
    }

    std::string childPath(fuse_ino_t parent, const char* name) {
        auto base = pathOf(parent);
        if (!base) throw std::system_error(ENOENT, std::generic_category(), "stale folder");
        return (*base == "/" ? "" : *base) + "/" + name;
    }

    std::string itemPath(fuse_ino_t ino) {
        auto path = pathOf(ino);
        if (!path) throw std::system_error(ENOENT, std::generic_category(), "stale item");
        return *path;
    }

    fuse_ino_t remember(fuse_ino_t parent, const std::string& name) {
        std::lock_guard lock(nodesMutex);
        auto key = std::make_pair(parent, name);
        if (auto it = names.find(key); it != names.end()) {
            nodes[it->second].lookups += 1;
            return it->second;
        }
        fuse_ino_t ino = nextIno++;
        nodes[ino] = Node{parent, name, 1, Kind::item, true, {}};
        names[key] = ino;
        return ino;
    }

    fuse_ino_t rememberTrashNote() {
        std::lock_guard lock(nodesMutex);
        fuse_ino_t ino = nextIno++;
        nodes[ino] = Node{trashInfoIno, "", 1, Kind::trashNote, false, {}};
        return ino;
    }

    void forget(fuse_ino_t ino, std::uint64_t count) {
        if (ino < firstItemIno) return;
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(ino);
        if (it == nodes.end()) return;
        it->second.lookups = it->second.lookups > count ? it->second.lookups - count : 0;
        if (it->second.lookups > 0) return;
        if (it->second.linked) names.erase({it->second.parent, it->second.name});
        nodes.erase(it);
    }

    // The name no longer leads to the node (deleted, or replaced by a rename).
    void unlinkName(fuse_ino_t parent, const std::string& name) {
        std::lock_guard lock(nodesMutex);
        auto it = names.find({parent, name});
        if (it == names.end()) return;
        if (auto node = nodes.find(it->second); node != nodes.end()) node->second.linked = false;
        names.erase(it);
    }

    void moveName(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent, const std::string& newName) {
        std::lock_guard lock(nodesMutex);
        if (auto replaced = names.find({newParent, newName}); replaced != names.end()) {
            if (auto node = nodes.find(replaced->second); node != nodes.end()) node->second.linked = false;
            names.erase(replaced);
        }
        auto it = names.find({parent, name});
        if (it == names.end()) return;
        fuse_ino_t ino = it->second;
        names.erase(it);
        auto& node = nodes[ino];
        node.parent = newParent;
        node.name = newName;
        names[{newParent, newName}] = ino;
    }

    // The inode of a name the kernel already holds, without counting a lookup.
    std::optional<fuse_ino_t> knownIno(fuse_ino_t parent, const std::string& name) {
        std::lock_guard lock(nodesMutex);
        auto it = names.find({parent, name});
        if (it == names.end()) return std::nullopt;
        return it->second;
    }

    // Whether the kernel may keep the node's cached pages for an open of these contents: only when the
    // last open read the same contents (changes made through the mount keep the cache right; contents
    // that came from the other side since have another identity). Records them for the next open.
    bool keepsCache(fuse_ino_t ino, const std::string& contents) {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(ino);
        if (it == nodes.end()) return false;
        bool keep = !contents.empty() && it->second.contents == contents;
        it->second.contents = contents;
        return keep;
    }

    // The kernel's pages of the node miss what was written past them: the next open drops them.
    void dropCacheAtNextOpen(fuse_ino_t ino) {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(ino);
        if (it != nodes.end()) it->second.contents.clear();
    }

    std::string contentsOf(FileProviderHost::FileHandle handle) {
        try {
            return fs->contentsIdentity(handle);
        } catch (...) {
            return {};
        }
    }

    // The node the kernel knows at a path of the drive, if any.
    std::optional<fuse_ino_t> inoAt(std::string_view path) {
        std::lock_guard lock(nodesMutex);
        fuse_ino_t current = FUSE_ROOT_ID;
        std::size_t start = 0;
        while (start < path.size()) {
            auto end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            if (end > start) {
                auto it = names.find({current, std::string(path.substr(start, end - start))});
                if (it == names.end()) return std::nullopt;
                current = it->second;
            }
            start = end + 1;
        }
        return current;
    }

    // The kernel asks again for the attributes of what changed (a renamed or deleted item then answers
    // ENOENT at its old name; contents are dropped by the next open, see keepsCache).
    static void invalidate(const std::shared_ptr<Invalidator>& invalidator, const std::vector<std::string>& paths) {
        std::lock_guard lock(invalidator->mutex);
        if (!invalidator->session) return;
        for (const auto& path : paths) {
            if (auto ino = invalidator->impl->inoAt(path)) fuse_lowlevel_notify_inval_inode(invalidator->session, *ino, -1, 0);
        }
    }

    Kind kindOf(fuse_ino_t ino) {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(ino);
        return it == nodes.end() ? Kind::item : it->second.kind;
    }

    // MARK: Attributes

    struct stat attributes(const Entry& entry, fuse_ino_t ino) const {
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = (entry.isDirectory ? S_IFDIR : S_IFREG) | permissionsOf(entry);
        st.st_nlink = entry.isDirectory ? 2 : 1;
        st.st_uid = uid;
        st.st_gid = gid;
        st.st_size = entry.size;
        st.st_blksize = 4096;
        // A dataless file takes no room here.
        st.st_blocks = entry.isDataless ? 0 : (entry.size + 511) / 512;
        const auto& date = entry.modified ? entry.modified : entry.created;
        st.st_mtim = date ? timespecOf(date) : mountedAt;
        st.st_ctim = st.st_mtim;
        st.st_atim = st.st_mtim;
        return st;
    }

    struct stat trashAttributes(fuse_ino_t ino) const {
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = ino == trashIno || ino == trashFilesIno || ino == trashInfoIno ? (S_IFDIR | 0700) : (S_IFREG | 0600);
        st.st_nlink = S_ISDIR(st.st_mode) ? 2 : 1;
        st.st_uid = uid;
        st.st_gid = gid;
        st.st_blksize = 4096;
        st.st_mtim = st.st_ctim = st.st_atim = mountedAt;
        return st;
    }

    fuse_entry_param entryParam(fuse_ino_t ino, const struct stat& st) const {
        fuse_entry_param e{};
        e.ino = ino;
        e.generation = 1;
        e.attr = st;
        e.attr_timeout = options.cacheSeconds;
        e.entry_timeout = options.cacheSeconds;
        return e;
    }

    static bool isTrashArea(fuse_ino_t ino) { return ino == trashIno || ino == trashFilesIno || ino == trashInfoIno; }
};

namespace {

using Impl = FuseMount::Impl;

Impl& self(fuse_req_t req) { return *static_cast<Impl*>(fuse_req_userdata(req)); }

// A request's wait: ended when the kernel interrupts the request (the program was signalled) or the
// mount stops. Reply only after it is gone: the interruption callback must not outlive the request.
class Interruptible {
public:
    Interruptible(fuse_req_t req, Impl& impl)
        : req_(req), impl_(impl), process_(fuse_req_ctx(req)->pid), onStop_(impl.stopping.get_token(), [this] { stop_.request_stop(); }) {
        {
            std::lock_guard lock(impl_.waitsMutex);
            if (impl_.interruptedProcesses.count(process_) > 0) stop_.request_stop();
            impl_.waits.emplace(process_, &stop_);
        }
        fuse_req_interrupt_func(req_, &Interruptible::interrupted, this);
    }
    ~Interruptible() {
        fuse_req_interrupt_func(req_, nullptr, nullptr);
        std::lock_guard lock(impl_.waitsMutex);
        auto [first, last] = impl_.waits.equal_range(process_);
        for (auto it = first; it != last; ++it) {
            if (it->second == &stop_) {
                impl_.waits.erase(it);
                break;
            }
        }
    }
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;
    std::stop_token token() const { return stop_.get_token(); }

private:
    static void interrupted(fuse_req_t, void* data) { static_cast<Interruptible*>(data)->stop_.request_stop(); }
    fuse_req_t req_;
    Impl& impl_;
    pid_t process_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> onStop_;
};

// Runs the body with an interruptible wait; answers the errno of what it threw, 0 when it succeeded.
template <typename Body>
int attempt(fuse_req_t req, Body&& body) {
    Interruptible wait(req, self(req));
    try {
        body(wait.token());
        return 0;
    } catch (...) {
        return errnoOfCurrentException();
    }
}

// A call on a node the kernel found by its name, or one that makes a name in such a folder: ENOENT
// then says that name no longer leads to the item, which the drive moved or removed on its own (the
// service's answer, another computer's change). ESTALE has the kernel look the path up again and act
// on what the drive holds now, so stat, a listing and open agree at once; ENOENT would be taken for
// the answer about the name itself (an O_CREAT open in an existing folder answering ENOENT).
template <typename Body>
int attemptOnNode(fuse_req_t req, Body&& body) {
    int error = attempt(req, std::forward<Body>(body));
    return error == ENOENT ? ESTALE : error;
}

void initialize(void*, fuse_conn_info* conn) {
    // open(O_TRUNC) arrives as one open, so a replaced file is never fetched first.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Locks stay local to this machine.
    conn->want &= ~(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
    // Every page of a listing carries its entries' attributes: a listed folder needs no lookup per
    // entry afterwards (ls -l, file managers), however many pages it takes.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl& m = self(req);
    if (parent == FUSE_ROOT_ID && name == m.trashName) {
        auto e = m.entryParam(trashIno, m.trashAttributes(trashIno));
        fuse_reply_entry(req, &e);
        return;
    }
    if (parent == trashIno && (std::strcmp(name, "files") == 0 || std::strcmp(name, "info") == 0)) {
        fuse_ino_t ino = name[0] == 'f' ? trashFilesIno : trashInfoIno;
        auto e = m.entryParam(ino, m.trashAttributes(ino));
        fuse_reply_entry(req, &e);
        return;
    }
    if (Impl::isTrashArea(parent)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    Entry entry;
    int error = attempt(req, [&](std::stop_token stop) { entry = m.fs->stat(m.childPath(parent, name), stop); });
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_ino_t ino = m.remember(parent, name);
    auto e = m.entryParam(ino, m.attributes(entry, ino));
    fuse_reply_entry(req, &e);
}

void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    self(req).forget(ino, nlookup);
    fuse_reply_none(req);
}

void forgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    for (std::size_t i = 0; i < count; ++i) self(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Impl& m = self(req);
    if (Impl::isTrashArea(ino) || m.kindOf(ino) == Kind::trashNote) {
        auto st = m.trashAttributes(ino);
        fuse_reply_attr(req, &st, m.options.cacheSeconds);
        return;
    }
    Entry entry;
    int error = attemptOnNode(req, [&](std::stop_token stop) { entry = m.fs->stat(m.itemPath(ino), stop); });
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    auto st = m.attributes(entry, ino);
    fuse_reply_attr(req, &st, m.options.cacheSeconds);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    Impl& m = self(req);
    if (Impl::isTrashArea(ino) || m.kindOf(ino) == Kind::trashNote) {
        auto st = m.trashAttributes(ino);
        fuse_reply_attr(req, &st, m.options.cacheSeconds);
        return;
    }
    Entry entry;
    // Through an open file (ftruncate) the call is on the handle's item wherever it is now, and
    // ENOENT once it is gone: there is no name to look up again.
    const bool onHandle = fi && fi->fh != discardHandle;
    auto body = [&](std::stop_token stop) {
        std::string path = onHandle ? std::string() : m.itemPath(ino);
        entry = onHandle ? m.fs->stat(fi->fh) : m.fs->stat(path, stop);
        if ((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != m.uid) throw std::system_error(EPERM, std::generic_category(), "chown");
        if ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != m.gid) throw std::system_error(EPERM, std::generic_category(), "chgrp");
        // A mode is accepted and changes nothing, as times are: the owner's bits always show the
        // item's flags and capabilities (the service keeps no modes), and what they refuse stays
        // refused when the file is opened. Copying programs (rsync -a, cp -p, tar -x) set the mode
        // of each file they make, and would fail, or drop the file, for every executable or
        // read-only one.
        if (toSet & FUSE_SET_ATTR_SIZE) {
            if (entry.isDirectory) throw std::system_error(EISDIR, std::generic_category(), "truncate a folder");
            auto size = static_cast<std::uint64_t>(attr->st_size);
            if (onHandle) {
                m.fs->truncate(fi->fh, size);
            } else {
                auto handle = m.fs->open(path, OpenMode{true, size == 0, false}, {}, stop);
                try {
                    if (size != 0) m.fs->truncate(handle, size);
                } catch (...) {
                    m.fs->close(handle);
                    throw;
                }
                m.fs->close(handle);
            }
            entry = onHandle ? m.fs->stat(fi->fh) : m.fs->stat(path, stop);
        }
        // Access and modification times are the service's; setting them is accepted and has no effect.
    };
    int error = onHandle ? attempt(req, body) : attemptOnNode(req, body);
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    auto st = m.attributes(entry, ino);
    fuse_reply_attr(req, &st, m.options.cacheSeconds);
}

void readlink(fuse_req_t req, fuse_ino_t) { fuse_reply_err(req, EINVAL); }

void replyNewItem(fuse_req_t req, Impl& m, fuse_ino_t parent, const std::string& name, const Entry& entry) {
    fuse_ino_t ino = m.remember(parent, name);
    auto e = m.entryParam(ino, m.attributes(entry, ino));
    fuse_reply_entry(req, &e);
}

void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    Impl& m = self(req);
    // Only regular files: the drive holds no device files, pipes or sockets.
    if (!S_ISREG(mode) || Impl::isTrashArea(parent)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    Entry entry;
    int error = attemptOnNode(req, [&](std::stop_token stop) {
        auto handle = m.fs->create(m.childPath(parent, name), stop);
        try {
            entry = m.fs->stat(handle);
        } catch (...) {
            m.fs->close(handle);
            throw;
        }
        m.fs->close(handle);
    });
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    replyNewItem(req, m, parent, name, entry);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    Impl& m = self(req);
    if (Impl::isTrashArea(parent) || (parent == FUSE_ROOT_ID && name == m.trashName)) {
        fuse_reply_err(req, parent == trashIno || parent == FUSE_ROOT_ID ? EEXIST : EPERM);
        return;
    }
    Entry entry;
    int error = attemptOnNode(req, [&](std::stop_token stop) { entry = m.fs->makeDirectory(m.childPath(parent, name), stop); });
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    replyNewItem(req, m, parent, name, entry);
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl& m = self(req);
    if (parent == trashInfoIno) {
        fuse_reply_err(req, 0);  // the notes are not kept
        return;
    }
    if (Impl::isTrashArea(parent)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    int error = attempt(req, [&](std::stop_token stop) { m.fs->removeFile(m.childPath(parent, name), stop); });
    if (!error) m.unlinkName(parent, name);
    fuse_reply_err(req, error);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl& m = self(req);
    if (Impl::isTrashArea(parent) || (parent == FUSE_ROOT_ID && name == m.trashName)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    int error = attempt(req, [&](std::stop_token stop) { m.fs->removeDirectory(m.childPath(parent, name), stop); });
    if (!error) m.unlinkName(parent, name);
    fuse_reply_err(req, error);
}

void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    // The service keeps files and folders only.
    fuse_reply_err(req, EPERM);
}

void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName, unsigned int flags) {
    Impl& m = self(req);
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        fuse_reply_err(req, EINVAL);  // no exchange, no whiteout
        return;
    }
    if (parent == trashInfoIno && newParent == trashInfoIno) {
        fuse_reply_err(req, 0);
        return;
    }
    if (Impl::isTrashArea(parent) || newParent == trashIno || newParent == trashInfoIno ||
        (parent == FUSE_ROOT_ID && name == m.trashName)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if (newParent == trashFilesIno) {
        // The desktop's "move to trash".
        int error = attempt(req, [&](std::stop_token stop) { m.fs->moveToTrash(m.childPath(parent, name), stop); });
        if (!error) m.unlinkName(parent, name);
        fuse_reply_err(req, error);
        return;
    }
    if (newParent == FUSE_ROOT_ID && newName == m.trashName) {
        fuse_reply_err(req, EPERM);
        return;
    }
    int error = attempt(req, [&](std::stop_token stop) {
        using Replace = FileProviderHost::DomainFileSystem::Replace;
        m.fs->rename(m.childPath(parent, name), m.childPath(newParent, newName), stop,
                     (flags & RENAME_NOREPLACE) ? Replace::never : Replace::existing);
    });
    if (!error) m.moveName(parent, name, newParent, newName);
    fuse_reply_err(req, error);
}

// An O_APPEND write comes with the offset of the size the kernel holds, which lags behind contents the
// drive took from the other side until its notice lands: such a write goes to the end the drive holds
// instead, and bypasses the kernel's pages, which would hold it at the kernel's offset.
bool appends(int flags) { return (flags & O_APPEND) && (flags & O_ACCMODE) != O_RDONLY; }

OpenMode openModeOf(int flags) {
    OpenMode mode;
    int access = flags & O_ACCMODE;
    mode.write = access == O_WRONLY || access == O_RDWR;
    mode.truncate = mode.write && (flags & O_TRUNC);
    mode.read = access != O_WRONLY;
    return mode;
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Impl& m = self(req);
    if (Impl::isTrashArea(ino)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (m.kindOf(ino) == Kind::trashNote) {
        fi->fh = discardHandle;
        fuse_reply_open(req, fi);
        return;
    }
    FileProviderHost::FileHandle handle = 0;
    int error = attemptOnNode(req, [&](std::stop_token stop) {
        FP::Request request{executableOf(fuse_req_ctx(req)->pid)};
        handle = m.fs->open(m.itemPath(ino), openModeOf(fi->flags), request, stop);
    });
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = handle;
    // Contents unchanged since the last open are read again from the kernel's page cache; any other
    // open drops what the kernel holds.
    fi->keep_cache = m.keepsCache(ino, m.contentsOf(handle)) ? 1 : 0;
    fi->direct_io = appends(fi->flags) ? 1 : 0;
    if (fuse_reply_open(req, fi) != 0) m.fs->close(handle);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Impl& m = self(req);
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if (parent == trashInfoIno) {
        fuse_ino_t ino = m.rememberTrashNote();
        auto e = m.entryParam(ino, m.trashAttributes(ino));
        e.entry_timeout = 0;
        e.attr_timeout = 0;
        fi->fh = discardHandle;
        fuse_reply_create(req, &e, fi);
        return;
    }
    if (Impl::isTrashArea(parent) || (parent == FUSE_ROOT_ID && name == m.trashName)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    FileProviderHost::FileHandle handle = 0;
    Entry entry;
    int error = attemptOnNode(req, [&](std::stop_token stop) {
        std::string path = m.childPath(parent, name);
        try {
            // Answered before the replica's file holds the new item (written below, while the program
            // goes on): its write and its close wait for that.
            handle = m.fs->create(path, stop, false);
        } catch (const std::system_error& e) {
            // Made by someone else since the lookup: an open without O_EXCL opens it.
            if (e.code().value() != EEXIST || (fi->flags & O_EXCL)) throw;
            OpenMode mode = openModeOf(fi->flags);
            mode.meantToCreate = true;
            handle = m.fs->open(path, mode, {}, stop);
        }
        // The item the handle is on, in whatever state the service's answers left it by now.
        try {
            entry = m.fs->stat(handle);
        } catch (...) {
            m.fs->close(handle);
            throw;
        }
    });
    if (error) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_ino_t ino = m.remember(parent, name);
    auto e = m.entryParam(ino, m.attributes(entry, ino));
    fi->fh = handle;
    fi->keep_cache = m.keepsCache(ino, m.contentsOf(handle)) ? 1 : 0;
    fi->direct_io = appends(fi->flags) ? 1 : 0;
    if (fuse_reply_create(req, &e, fi) != 0) {
        m.fs->close(handle);
        m.forget(ino, 1);
        return;
    }
    try {
        m.fs->flush(handle);
    } catch (...) {
        // Closed already: the close wrote it.
    }
}

void read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    Impl& m = self(req);
    if (fi->fh == discardHandle) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    std::size_t n = 0;
    try {
        n = m.fs->read(fi->fh, static_cast<std::uint64_t>(offset), buffer.data(), size);
    } catch (...) {
        fuse_reply_err(req, errnoOfCurrentException());
        return;
    }
    fuse_reply_buf(req, buffer.data(), n);
}

void write(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t offset, fuse_file_info* fi) {
    Impl& m = self(req);
    if (fi->fh != discardHandle) {
        try {
            if (appends(fi->flags)) {
                m.fs->append(fi->fh, std::string_view(bytes, size));
                m.dropCacheAtNextOpen(ino);
            } else {
                m.fs->write(fi->fh, static_cast<std::uint64_t>(offset), std::string_view(bytes, size));
            }
        } catch (...) {
            fuse_reply_err(req, errnoOfCurrentException());
            return;
        }
    }
    fuse_reply_write(req, size);
}

// A close (and an fsync) answers once what the file's handle changed is in the replica's file.
void flushHandle(fuse_req_t req, fuse_file_info* fi) {
    if (fi->fh != discardHandle) {
        try {
            self(req).fs->flush(fi->fh);
        } catch (...) {
            // Nothing of the handle is left to wait for.
        }
    }
    fuse_reply_err(req, 0);
}

void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { flushHandle(req, fi); }

void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) { flushHandle(req, fi); }

void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    if (fi->fh != discardHandle) {
        // The last close of a written file sends it; a failure here has no one to hear it.
        try {
            self(req).fs->close(fi->fh);
        } catch (...) {
        }
    }
    fuse_reply_err(req, 0);
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Impl& m = self(req);
    auto listing = std::make_unique<DirectoryListing>();
    if (Impl::isTrashArea(ino)) {
        listing->isTrash = true;
    } else {
        int error = attemptOnNode(req, [&](std::stop_token stop) { listing->entries = m.fs->list(m.itemPath(ino), stop); });
        if (error) {
            fuse_reply_err(req, error);
            return;
        }
    }
    DirectoryListing* handle = listing.get();
    {
        std::lock_guard lock(m.listingsMutex);
        m.listings.emplace(handle, std::move(listing));
    }
    fi->fh = reinterpret_cast<std::uint64_t>(handle);
    if (fuse_reply_open(req, fi) != 0) {
        std::lock_guard lock(m.listingsMutex);
        m.listings.erase(handle);
    }
}

// One page of a listing from the snapshot taken at opendir: "." and "..", then the entries.
void readdirAny(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    Impl& m = self(req);
    auto* listing = reinterpret_cast<DirectoryListing*>(fi->fh);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    std::size_t total = listing->entries.size() + 2;
    if (listing->isTrash && ino == trashIno) total += 2;
    for (auto index = static_cast<std::size_t>(offset); index < total; ++index) {
        std::string name;
        struct stat st {};
        const Entry* entry = nullptr;
        if (index < 2) {
            name = index == 0 ? "." : "..";
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
        } else if (listing->isTrash) {
            name = index == 2 ? "files" : "info";
            st = m.trashAttributes(index == 2 ? trashFilesIno : trashInfoIno);
        } else {
            entry = &listing->entries[index - 2];
            name = entry->name;
            st.st_mode = entry->isDirectory ? S_IFDIR : S_IFREG;
            // An entry without an inode number is skipped by readdir(3) as a deleted one.
            if (!plus) st.st_ino = m.knownIno(ino, name).value_or(unknownIno);
        }
        auto next = static_cast<off_t>(index + 1);
        if (!plus) {
            std::size_t needed = fuse_add_direntry(req, nullptr, 0, name.c_str(), nullptr, 0);
            if (used + needed > size) break;
            fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, next);
            used += needed;
            continue;
        }
        std::size_t needed = fuse_add_direntry_plus(req, nullptr, 0, name.c_str(), nullptr, 0);
        if (used + needed > size) break;
        fuse_entry_param e{};
        if (entry) {
            // A listed entry counts as a lookup: the kernel forgets it like one.
            fuse_ino_t child = m.remember(ino, name);
            e = m.entryParam(child, m.attributes(*entry, child));
        } else if (index >= 2) {
            e = m.entryParam(st.st_ino, st);
        } else {
            e.attr = st;  // no lookup for "." and ".."
        }
        fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &e, next);
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
    readdirAny(req, ino, size, offset, fi, false);
}

void readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
    readdirAny(req, ino, size, offset, fi, true);
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Impl& m = self(req);
    std::unique_ptr<DirectoryListing> released;
    {
        std::lock_guard lock(m.listingsMutex);
        auto found = m.listings.find(reinterpret_cast<const DirectoryListing*>(fi->fh));
        if (found != m.listings.end()) {
            released = std::move(found->second);
            m.listings.erase(found);
        }
    }
    fuse_reply_err(req, 0);
}

void fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    if (::statvfs(self(req).options.spaceReference.c_str(), &st) != 0) {
        st = {};
        st.f_bsize = st.f_frsize = 4096;
    }
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
    Impl& m = self(req);
    // The drive keeps only its own user attributes. Saying so for the other namespaces (a security
    // label, an access list) lets ls -l stop asking every entry of the mount for them.
    if (std::strncmp(name, "user.", 5) != 0) {
        fuse_reply_err(req, ENOTSUP);
        return;
    }
    if (Impl::isTrashArea(ino) || m.kindOf(ino) == Kind::trashNote) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    std::string value;
    int error = attemptOnNode(req, [&](std::stop_token stop) { value = attributeValue(m.fs->stat(m.itemPath(ino), stop), name); });
    if (error) {
        fuse_reply_err(req, error);
    } else if (size == 0) {
        fuse_reply_xattr(req, value.size());
    } else if (value.size() > size) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.data(), value.size());
    }
}

void listxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
    Impl& m = self(req);
    std::string names;
    if (!Impl::isTrashArea(ino) && m.kindOf(ino) == Kind::item) {
        for (const char* name : {ExtendedAttribute::identifier, ExtendedAttribute::decorations, ExtendedAttribute::userInfo,
                                 ExtendedAttribute::dataless, ExtendedAttribute::uploaded}) {
            names.append(name);
            names.push_back('\0');
        }
    }
    if (size == 0) {
        fuse_reply_xattr(req, names.size());
    } else if (names.size() > size) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, names.data(), names.size());
    }
}

void setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t, int) {
    // The item's attributes are the drive's to say.
    fuse_reply_err(req, ENOTSUP);
}

void removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = initialize;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.forget_multi = forgetMulti;
    ops.getattr = getattr;
    ops.setattr = setattr;
    ops.readlink = readlink;
    ops.mknod = mknod;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.symlink = symlink;
    ops.rename = rename;
    ops.link = link;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.flush = flush;
    ops.release = release;
    ops.fsync = fsync;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.readdirplus = readdirplus;
    ops.releasedir = releasedir;
    ops.fsyncdir = fsyncdir;
    ops.statfs = statfs;
    ops.setxattr = setxattr;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.removexattr = removexattr;
    ops.create = create;
    return ops;
}

}  // namespace

FuseMount::FuseMount(std::shared_ptr<FileProviderHost::DomainFileSystem> fileSystem, MountOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->fs = std::move(fileSystem);
    impl_->options = std::move(options);
    impl_->nodes[FUSE_ROOT_ID] = Node{0, "", 1, Kind::item, true, {}};
}

namespace {

// Mounts the drive's file system onto the folder that the options' handle holds: the path is not
// looked at again, so a link put in the folder's place meanwhile does not redirect the mount. Answers
// the FUSE device serving it and a handle on the mount, which unmounts it wherever it is; none, with
// errno set, when it cannot be mounted so (EPERM: not as this user, who mounts through fusermount3).
std::optional<std::pair<int, int>> mountThroughHandle(const MountOptions& options) {
    struct stat st {};
    if (::fstat(options.folderHandle, &st) != 0) return std::nullopt;
    int context = ::fsopen("fuse", FSOPEN_CLOEXEC);
    if (context < 0) return std::nullopt;
    int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        const int error = errno;
        ::close(context);
        errno = error;
        return std::nullopt;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & S_IFMT);
    const std::vector<std::pair<std::string, std::string>> parameters = {
        {"source", options.fileSystemName}, {"subtype", "velmora"}, {"fd", std::to_string(device)}, {"rootmode", mode},
        {"user_id", std::to_string(::getuid())}, {"group_id", std::to_string(::getgid())}};
    bool made = true;
    for (const auto& [key, value] : parameters) {
        made = made && ::fsconfig(context, FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) == 0;
    }
    made = made && ::fsconfig(context, FSCONFIG_SET_FLAG, "default_permissions", nullptr, 0) == 0;
    made = made && ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    int mounted = made ? ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV) : -1;
    const bool placed = mounted >= 0 && ::move_mount(mounted, "", options.folderHandle, "",
                                                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
    const int error = errno;
    ::close(context);
    if (!placed) {
        if (mounted >= 0) ::close(mounted);
        ::close(device);
        errno = error;
        return std::nullopt;
    }
    return std::pair{device, mounted};
}

}  // namespace

FuseMount::~FuseMount() { stop(); }

const fs::path& FuseMount::mountPoint() const { return impl_->options.mountPoint; }

bool FuseMount::isServing() const { return impl_->serving; }

void FuseMount::interruptWaitsOf(pid_t process) {
    Impl& m = *impl_;
    std::lock_guard lock(m.waitsMutex);
    m.interruptedProcesses.insert(process);
    auto [first, last] = m.waits.equal_range(process);
    for (auto it = first; it != last; ++it) it->second->request_stop();
}

void FuseMount::start() {
    Impl& m = *impl_;
    if (m.session) return;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        throw MountError(std::string("cannot mount the drive: the device /dev/fuse is ") +
                         (errno == ENOENT ? "missing (load the fuse module, or give the container the device)"
                                          : "not usable by this user"));
    }
    if (::geteuid() != 0 && !Platform::Process::findInPath("fusermount3")) {
        throw MountError("cannot mount the drive: fusermount3 is missing (install the package fuse3)");
    }
    // The type in the mount table is then "fuse.velmora" (MountPoint::fileSystemType).
    std::vector<std::string> arguments = {"velmora-drive", "-o",
                                          "fsname=" + m.options.fileSystemName + ",subtype=velmora,default_permissions"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    auto ops = makeOperations();
    m.session = fuse_session_new(&args, &ops, sizeof ops, &m);
    fuse_opt_free_args(&args);
    if (!m.session) throw MountError("cannot mount the drive: the FUSE session could not be made");
    std::string mountPoint = m.options.mountPoint.string();
    if (m.options.folderHandle >= 0) {
        // Mounted here onto the folder the handle holds; the session is handed the device as
        // libfuse takes a mount made by its caller ("/dev/fd/N").
        if (auto mounted = mountThroughHandle(m.options)) {
            mountPoint = "/dev/fd/" + std::to_string(mounted->first);
            m.mountHandle = mounted->second;
        } else if (errno != EPERM && errno != ENOSYS) {
            const int error = errno;
            fuse_session_destroy(m.session);
            m.session = nullptr;
            throw MountError(std::string("cannot mount the drive: the kernel refused the mount (") + std::strerror(error) + ")");
        }
    }
    if (fuse_session_mount(m.session, mountPoint.c_str()) != 0) {
        m.unmountThroughHandle();
        fuse_session_destroy(m.session);
        m.session = nullptr;
        throw MountError(
            "cannot mount the drive: the kernel refused the mount (is /dev/fuse usable, and is fusermount3 of the package fuse3 "
            "installed?)");
    }
    m.mounted = true;
    m.serving = true;
    // Serving threads poll the device and a wake-up event, so stopping never depends on signals.
    int fd = fuse_session_fd(m.session);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m.wake = ::eventfd(0, EFD_CLOEXEC);
    {
        std::lock_guard lock(m.invalidator->mutex);
        m.invalidator->session = m.session;
        m.invalidator->impl = &m;
    }
    // Invalidating attributes takes no lock of the kernel's that a request could hold, so it may run
    // on any thread, a serving one too.
    m.fs->setChangeListener([invalidator = m.invalidator](std::vector<std::string> paths) { Impl::invalidate(invalidator, paths); });
    std::lock_guard lock(m.threadsMutex);
    m.idle = 2;
    for (int i = 0; i < 2; ++i) m.threads.emplace_back([&m] { m.work(); });
}

void FuseMount::stop() {
    Impl& m = *impl_;
    if (!m.session) return;
    m.fs->setChangeListener(nullptr);
    {
        std::lock_guard lock(m.invalidator->mutex);
        m.invalidator->session = nullptr;
    }
    // The serving threads end first (a request that waits is told to stop), then the unmount: the
    // device is closed with it, and nothing reads it afterwards.
    m.serving = false;
    m.stopping.request_stop();
    fuse_session_exit(m.session);
    if (m.wake >= 0) ::eventfd_write(m.wake, 1);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m.threadsMutex);
        m.joining = true;
        threads.swap(m.threads);
    }
    for (auto& thread : threads) thread.join();
    if (m.mounted) {
        // Lazy: a program that still has a file open inside sees the drive gone, and the folder is free.
        if (m.mountHandle >= 0) m.unmountThroughHandle();
        else fuse_session_unmount(m.session);
        m.mounted = false;
    }
    fuse_session_destroy(m.session);
    m.session = nullptr;
    {
        std::lock_guard lock(m.listingsMutex);
        m.listings.clear();
    }
    if (m.wake >= 0) ::close(m.wake);
    m.wake = -1;
}

}  // namespace FileProviderMount
