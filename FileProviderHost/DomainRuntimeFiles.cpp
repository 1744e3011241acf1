// The file system view of a domain: paths, listings, open files and the local changes they make.
#include "FileProviderHost/DomainRuntimeInternal.h"
#include "FileProviderHost/HostLog.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Completion.h"
#include "Platform/Unicode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace FileProviderHost {

namespace {

// Called from resolveParent() for the last part of a path that is about to be made or taken by a
// rename. Lookups through resolve() do not come here, so an item that already bears an unusual
// name stays reachable.
void validateName(std::string_view name) {
    // components() has already split at slashes, skipped empty parts and refused "." and "..", so
    // for a name from there the zero byte is the one test here that can still strike.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        fail(EINVAL, "invalid name");
    }
    // Names travel as text: bytes that are not UTF-8 could only reach the other side changed.
    if (!Platform::Unicode::isValidUtf8(name)) fail(EILSEQ, "the name is not UTF-8 text");
    // What every file system of this machine holds at most; a longer name could never come back.
    if (name.size() > NAME_MAX) fail(ENAMETOOLONG, "the name is longer than 255 bytes");
}

// pwrite may take fewer bytes than asked, so the rest is sent again from where it stopped: of 10
// bytes at offset 100, a result of 4 leaves 6 bytes for offset 104. An error in a later round
// throws although earlier bytes are already in the file.
void writeAll(int fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "write failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

// Each write(2) on a descriptor opened with O_APPEND lands at the file's end at that moment, whatever
// other descriptors wrote before it.
void appendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "write failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Asks the descriptor rather than a path, because the contents' file may have lost its name while
// the handle is still open.
std::int64_t sizeOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

std::optional<std::string> typeFor(std::string_view name, bool isFolder) {
    if (isFolder) return FP::UniformType::folder().identifier();
    // The last dot decides: "archive.tar.gz" gives "gz" and ".profile" gives "profile". An
    // extension without a known type falls back to the general data type.
    auto dot = name.rfind('.');
    std::string extension = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
    return FP::UniformType::fromFilenameExtension(extension, FP::UniformType::data())
        .value_or(FP::UniformType::data())
        .identifier();
}

// MARK: Paths

std::vector<std::string> DomainRuntime::components(std::string_view path) {
    // "/a//b/" gives {a, b}, and "/" gives an empty list, which resolve() takes as the root. The
    // loop also runs once with start equal to the path's size; substr() allows that and yields an
    // empty part, which is skipped.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (part == "." || part == "..") fail(EINVAL, "relative path component");
            out.emplace_back(part);
        }
        start = end + 1;
    }
    return out;
}

// The lock parameter shows that the caller holds mutex_. The three states give three error
// numbers, EIO, EACCES and ENOLINK, so a program can tell a removed domain from one waiting for a
// sign-in or one cut off.
void DomainRuntime::throwIfUnusable(Lock&) {
    if (stopped_) fail(EIO, "domain removed");
    if (record_.state == DomainRecord::State::paused) {
        announcePause();
        fail(EACCES, "not authenticated");
    }
    if (record_.state == DomainRecord::State::disconnected) {
        // Not ENOTCONN, which reads as a dead mount: the drive is there, disconnected on purpose.
        if (!disconnectionAnnounced_) {
            disconnectionAnnounced_ = true;
            hostLog("domain: 切断中のため手元にない内容は読めない（変更は再接続まで保留） " + domain_.identifier + ": " +
                    record_.disconnectReason);
        }
        fail(ENOLINK, "disconnected");
    }
}

// Asks the extension for the root's own properties until an answer has come once. A failure is not
// thrown: resolve() goes on with the root the replica has, and because rootItemKnown_ stays false
// the next path lookup asks again. Two threads may ask at the same time; the later answer is then
// applied over the earlier one.
void DomainRuntime::ensureRootItem(std::stop_token stop) {
    {
        Lock lock(mutex_);
        if (rootItemKnown_ || !isActive()) return;
    }
    struct Answer {
        bool done = false;
        FP::ItemPointer item;
        std::exception_ptr error;
    };
    // Shared with the completion, because the wait below can end by a stop request before the
    // extension answers; a late answer then still has somewhere to go.
    auto answer = std::make_shared<Answer>();
    auto self = shared_from_this();
    // Called without mutex_: the completion takes it, and an extension that answers on this same
    // thread would otherwise block itself.
    extension_->item(FP::ItemIdentifier::rootContainer(), {},
                     FP::once<FP::ItemPointer, std::exception_ptr>([self, answer](FP::ItemPointer item, std::exception_ptr error) {
                         Lock lock(self->mutex_);
                         answer->done = true;
                         answer->item = std::move(item);
                         answer->error = std::move(error);
                         self->changed_.notify_all();
                     }));
    Lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return answer->done || stopped_; });
    // The wait ended by a stop request or the domain's removal, so there is nothing to apply.
    if (!answer->done) return;
    if (answer->item) {
        applyProperties(root_, FP::ItemRecord::of(*answer->item), true);
        rootItemKnown_ = true;
    } else if (auto e = FP::Error::from(answer->error); e && e->is(FP::Error::Code::notAuthenticated)) {
        pause();
    }
}

void DomainRuntime::ensureListed(ItemKey folder, std::stop_token stop) {
    Lock lock(mutex_);
    // A listing that ends well does not return from the bottom of the loop. It goes round again
    // and leaves through the listed_ test, after looking the folder up anew, since it may have
    // been removed while the lock was free.
    for (;;) {
        if (stopped_) fail(EIO, "domain removed");
        auto* item = find(folder);
        if (!item) fail(ENOENT, "no such folder");
        if (listed_.count(item->identifier) > 0) return;
        if (!item->isFolder) fail(ENOTDIR, "not a folder");
        // A new local folder has nothing on the other side; a paused or disconnected domain shows
        // what the replica holds.
        if (!item->synced || !isActive()) {
            // A folder never listed shows empty while the domain waits for a sign-in: say why.
            if (item->synced && record_.state == DomainRecord::State::paused) announcePause();
            return;
        }
        std::shared_ptr<Listing> listing;
        // Callers that want the same folder at the same time join the listing under way, so the
        // extension is asked once and all of them wait on the same Listing object.
        if (auto it = listings_.find(folder); it != listings_.end()) {
            listing = it->second;
        } else {
            listing = std::make_shared<Listing>();
            listing->startSequence = remoteSequence_;
            listings_[folder] = listing;
            auto self = shared_from_this();
            Calls calls = startListing(item->identifier, [self, folder](std::vector<FP::ItemPointer> items, std::exception_ptr error) {
                self->listingFinished(folder, std::move(items), std::move(error));
            });
            // The extension runs without mutex_, as its answer may arrive during the call. The
            // entry is already in listings_ by then, so another caller finds it and does not start
            // a second listing.
            lock.unlock();
            callExtension(calls);
            lock.lock();
        }
        changed_.wait(lock, stop, [&] { return listing->done || stopped_; });
        if (stopped_) fail(EIO, "domain removed");
        // Neither finished nor removed: the caller's stop request ended the wait. The listing
        // itself goes on and can serve a later caller.
        if (!listing->done) fail(EINTR, "interrupted");
        if (listing->error) {
            // What the replica knows stays visible when the extension cannot list the folder now.
            if (auto* listed = find(folder); listed && hasVisibleChildren(listed->identifier)) return;
            throw std::system_error(errnoFor(listing->error), std::generic_category(), "listing failed");
        }
    }
}

// Walks down one part at a time, listing each folder before searching it. For "/a/b" the root is
// listed and "a" found, which must be a folder as a part follows it; then "a" is listed and "b"
// found. The last item is not listed, so callers that need its children call ensureListed()
// themselves. Between steps a key is kept, not a pointer, because the lock is given up each time.
ItemKey DomainRuntime::resolve(std::string_view path, std::stop_token stop) {
    auto parts = components(path);
    ensureRootItem(stop);
    ItemKey current = rootKey;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        ensureListed(current, stop);
        Lock lock(mutex_);
        auto* child = visibleChild(found(current).identifier, parts[i]);
        if (!child) fail(ENOENT, "no such item");
        if (i + 1 < parts.size() && !child->isFolder) fail(ENOTDIR, "not a folder");
        current = child->key;
    }
    return current;
}

// The last part need not exist: "/a/b/c" gives the key of "/a/b" and the name "c", and "/c" gives
// the root and "c". The lock is free on return, so callers look the parent up again and repeat the
// folder test.
std::pair<ItemKey, std::string> DomainRuntime::resolveParent(std::string_view path, std::stop_token stop) {
    auto parts = components(path);
    if (parts.empty()) fail(EINVAL, "the root has no parent");
    std::string name = parts.back();
    validateName(name);
    std::string parentPath;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parentPath += "/" + parts[i];
    ItemKey parent = resolve(parentPath, stop);
    {
        Lock lock(mutex_);
        if (!found(parent).isFolder) fail(ENOTDIR, "not a folder");
    }
    // Without the listing, the callers' search for a name already in use would miss items that so
    // far exist on the other side alone.
    ensureListed(parent, stop);
    return {parent, name};
}

// Gives no value when the extension sets no limit, and refuseBeyondDepthLimit() then returns at
// once. The callers ask before they take mutex_, so the extension is not called while it is held.
std::optional<std::int64_t> DomainRuntime::folderDepthLimit() {
    auto* limited = dynamic_cast<FP::FolderDepthLimited*>(extension_.get());
    return limited ? limited->maximumFolderDepth() : std::nullopt;
}

// Folders and files are measured apart. With a limit of 2, "/a/b/c" lies at level 2 and may be a
// folder; "/a/b/c/d" at level 3 may be a file but not a folder; a file one level further down is
// refused as well. mutex_ must be held, since the walk below reads the replica.
void DomainRuntime::refuseBeyondDepthLimit(std::optional<std::int64_t> limit, std::string_view path,
                                           const ReplicaItem* placed, bool isFolder) {
    if (!limit) return;
    // The root's children lie at level 0.
    const auto depth = static_cast<std::int64_t>(components(path).size()) - 1;
    // -1 stands for "none of this kind" and passes the test at the end for any limit from 0 up.
    std::int64_t deepestFolder = isFolder ? depth : -1;
    std::int64_t deepestFile = isFolder ? -1 : depth;
    if (placed && isFolder) {
        // A folder moved carries everything below it along.
        std::vector<std::pair<FP::ItemIdentifier, std::int64_t>> below{{placed->identifier, depth}};
        while (!below.empty()) {
            auto [folder, level] = below.back();
            below.pop_back();
            for (const auto& id : childrenOf(folder)) {
                auto* child = find(id);
                if (!child || child->deleted || child->trashed) continue;
                if (child->isFolder) {
                    deepestFolder = std::max(deepestFolder, level + 1);
                    below.emplace_back(id, level + 1);
                } else {
                    deepestFile = std::max(deepestFile, level + 1);
                }
            }
        }
    }
    // A file may lie in a folder of the deepest level; written so that no sum can overflow.
    if (deepestFolder > *limit || deepestFile - 1 > *limit) fail(EMLINK, "deeper than the folder depth limit");
}

// MARK: Reading

Entry DomainRuntime::stat(std::string_view path, std::stop_token stop) {
    ItemKey key = resolve(path, stop);
    Lock lock(mutex_);
    return entry(found(key));
}

// A handle holds its item's key, not its path, so this still answers for the same item after a
// rename.
Entry DomainRuntime::stat(FileHandle handle) {
    Lock lock(mutex_);
    return entry(found(openFile(handle)->key));
}

std::vector<Entry> DomainRuntime::list(std::string_view path, std::stop_token stop) {
    ItemKey key = resolve(path, stop);
    {
        Lock lock(mutex_);
        if (!found(key).isFolder) fail(ENOTDIR, "not a folder");
    }
    // resolve() has listed the folders on the way but not this last one.
    ensureListed(key, stop);
    Lock lock(mutex_);
    std::vector<Entry> out;
    for (auto* child : visibleChildren(found(key).identifier)) out.push_back(entry(*child));
    return out;
}

// Opens the item's contents file, fetching it first when the replica has none. Opening for writing
// changes nothing in the item's write state unless it truncates; otherwise startWriting() does
// that at the first write, so a program that opens for writing and writes nothing sends no change.
FileHandle DomainRuntime::open(std::string_view path, OpenMode mode, const FP::Request& request, std::stop_token stop) {
    ItemKey key = resolve(path, stop);
    Lock lock(mutex_);
    auto* item = &found(key);
    if (item->isFolder) fail(EISDIR, "folder");
    if (mode.write) {
        if (item->flags && !FP::contains(*item->flags, FP::FileSystemFlags::userWritable)) fail(EACCES, "read-only");
        if (!FP::contains(capabilitiesOf(*item), FP::Capabilities::writing)) fail(EPERM, "not writable");
    } else if (!FP::contains(capabilitiesOf(*item), FP::Capabilities::reading)) {
        fail(EPERM, "not readable");
    }
    // Contents that are about to be emptied need not be fetched: an empty file takes their place.
    bool replacing = mode.write && mode.truncate;
    if (!item->contentFile) {
        if (replacing) {
            std::string name = Platform::Files::randomHex(16);
            int fd = ::open(contentPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) fail(errno, "cannot create contents");
            ::close(fd);
            item->contentFile = name;
        } else {
            // A fetch can take long and must not hold up the rest of the domain. The item may
            // change or vanish meanwhile, so it is looked up again and its contents file tested
            // once more.
            lock.unlock();
            fetch(key, request, stop);
            lock.lock();
            item = &found(key);
            if (!item->contentFile) fail(ENOENT, "no such item");
        }
    }
    int fd = ::open(contentPath(*item->contentFile).c_str(), (mode.write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open contents");
    // Applies when the local bytes are those of the item's version. A handle that can read records
    // that version as known to the user; one that truncates does not, as it sees none of the old
    // bytes. The comparison keeps repeated opens of the same version from recording a change each
    // time.
    if (item->synced && item->version && !item->hasUnsentContents()) {
        const std::string& shown = item->version->contentVersion;
        if (mode.meantToCreate && item->knownContents != shown) {
            // The caller found the name free a moment ago: nothing of what came there since is known to it.
            item->knownContents = ownContentsOnly;
            persist(*item);
        } else if (mode.read && !replacing && item->knownContents != shown) {
            item->knownContents = shown;
            persist(*item);
        }
    }
    auto file = std::make_shared<OpenFile>();
    file->key = key;
    file->fd = fd;
    file->writable = mode.write;
    file->contents = *item->contentFile;
    if (replacing) {
        if (::ftruncate(fd, 0) != 0) fail(errno, "cannot truncate");
        // Emptied: a write under way until this handle closes.
        file->wrote = true;
        item->writeOpen = true;
        item->documentSize = 0;
        item->contentModificationDate = Platform::clock().now();
        markLocalChange(*item, FP::ItemFields::contents);
    }
    // The count of changes so far, which includes those just made above. The save must reach this
    // number before the caller gets the handle.
    file->recorded = changeCount_;
    FileHandle handle = nextHandle_++;
    openFiles_[handle] = std::move(file);
    // The item is in the replica's file before the caller has the handle.
    if (!unlockAndSave(lock)) failWithoutHandle(handle);
    return handle;
}

// Makes an empty file and returns it open for reading and writing. Unlike makeDirectory() it does
// not call pump(): the item is still being written, and close() starts the pending work once that
// has ended. With recorded false the caller does not wait for the save here.
FileHandle DomainRuntime::create(std::string_view path, std::stop_token stop, bool recorded) {
    auto [parentKey, name] = resolveParent(path, stop);
    const auto limit = folderDepthLimit();
    // The contents' file is made before the replica is held (a name of its own, no one else's to
    // take), and goes again when the item is not made.
    auto file = std::make_shared<OpenFile>();
    file->contents = Platform::Files::randomHex(16);
    file->fd = ::open(contentPath(file->contents).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file->fd < 0) fail(errno, "cannot create contents");
    file->writable = true;
    file->wrote = true;
    // Each refusal below leaves by an exception, and the destructor then removes the contents
    // file. The flag is set just before the item that refers to the file is inserted.
    struct Unmade {
        const fs::path path;
        bool made = false;
        ~Unmade() {
            std::error_code ec;
            if (!made) fs::remove(path, ec);
        }
    } unmade{contentPath(file->contents)};
    Lock lock(mutex_);
    refuseBeyondDepthLimit(limit, path, nullptr, false);
    auto* parent = &found(parentKey);
    const FP::ItemIdentifier parentId = parent->identifier;
    if (!parent->isFolder) fail(ENOTDIR, "not a folder");
    if (!FP::contains(capabilitiesOf(*parent), FP::Capabilities::writing)) fail(EPERM, "folder takes no new items");
    // Tested under the same hold of the lock as the insert below, so two callers cannot both find
    // the name free. The second test catches a name that differs in form but counts as the same.
    if (visibleChild(parentId, name) || canonicalTwin(parentId, name)) fail(EEXIST, "exists");
    ReplicaItem item;
    item.identifier = newLocalIdentifier();
    item.parent = parentId;
    item.filename = name;
    item.isFolder = false;
    item.contentType = typeFor(name, false);
    item.contentFile = file->contents;
    item.documentSize = 0;
    item.creationDate = item.contentModificationDate = Platform::clock().now();
    item.writeOpen = true;
    unmade.made = true;
    insert(item);
    file->key = find(item.identifier)->key;
    persist(item);
    file->recorded = changeCount_;
    // Both are copied now, because file is moved into the table below and the lock is given up
    // before they are used.
    const ItemKey key = file->key;
    const std::uint64_t made = file->recorded;
    FileHandle handle = nextHandle_++;
    openFiles_[handle] = std::move(file);
    if (recorded) {
        // Taking the item back is tried when the save fails. The call still succeeds if another
        // save has written the record in the meantime.
        failUnlessSaved(unlockAndSave(lock) || recordedOrTakenBack(key, made, handle));
    } else {
        // Every call on the handle waits for the item to be in the replica's file, so no write to
        // it is answered before a restart would find it.
        lock.unlock();
    }
    return handle;
}

std::string DomainRuntime::read(FileHandle handle, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    // Cut to what was really read, so the result is shorter than asked near the end of the file
    // and empty beyond it.
    out.resize(read(handle, offset, out.data(), size));
    return out;
}

std::size_t DomainRuntime::read(FileHandle handle, std::uint64_t offset, char* buffer, std::size_t size) {
    std::shared_ptr<OpenFile> file;
    {
        Lock lock(mutex_);
        // The shared pointer keeps the open file alive during the read, which runs without the
        // lock, even if another thread closes the handle.
        file = openFile(handle);
    }
    // Goes on until the buffer is full or the file ends. With 12 bytes in the file, a read of 10
    // from offset 5 gets 7, then 0 at offset 12, and returns 7.
    std::size_t total = 0;
    while (total < size) {
        ssize_t n = ::pread(file->fd, buffer + total, size - total, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "read failed");
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void DomainRuntime::setChangeListener(std::function<void(std::vector<std::string>)> listener) {
    Lock lock(mutex_);
    changeListener_ = std::move(listener);
    // Paths gathered so far are dropped, so a new listener does not receive changes from before it
    // was set.
    changedPaths_.clear();
}

std::string DomainRuntime::contentsIdentity(FileHandle handle) {
    Lock lock(mutex_);
    // The name of the contents file as it was at opening. The item may be given another one later,
    // but this handle stays on its own, so two handles with equal results work on the same bytes.
    return openFile(handle)->contents;
}

void DomainRuntime::failWithoutHandle(FileHandle handle) {
    // Not the caller's: the handle must not keep its item open.
    try {
        // Closing saves as well and may fail for the same reason; that error is swallowed so that
        // the caller gets the one below.
        close(handle);
    } catch (const std::system_error&) {
    }
    fail(EIO, "the change could not be written to the replica's file");
}

// Called after a failed save of a new item. Returns true if the record has reached the replica's
// file after all. Otherwise it returns false, whether the item was removed again or had to stay,
// and the caller reports an error in both cases.
bool DomainRuntime::recordedOrTakenBack(ItemKey key, std::uint64_t recorded, std::optional<FileHandle> handle) {
    Calls completions;
    {
        // No save runs meanwhile: one that had taken the item's record would write it after it
        // was taken back.
        std::lock_guard saving(saveMutex_);
        Lock lock(mutex_);
        if (savedCount_.load() >= recorded) return true;
        // The creator's own handle goes before the writers are counted, so those found below
        // belong to somebody else.
        if (handle) openFiles_.erase(*handle);
        auto* item = find(key);
        // Already in use (something made in the new folder, another writer): it stays, and is
        // written with the next save.
        if (!item || item->synced || !childrenOf(item->identifier).empty() || writersOf(*item) > 0) return false;
        const FP::ItemIdentifier id = item->identifier;
        operations_.erase(id);
        eraseSubtree(id);
        completions = settleWaiters();
        changed_.notify_all();
    }
    // Run after both locks are released, since a completion may call back into the runtime.
    for (auto& completion : completions) completion();
    return false;
}

// Does its work at the first write or truncation through a handle and returns at once for later
// ones. The callers run it before they touch the contents: the item is saved as being written
// before the first byte changes, so a restart in between finds it marked.
void DomainRuntime::startWriting(const std::shared_ptr<OpenFile>& file) {
    Lock lock(mutex_);
    if (file->wrote) return;
    file->wrote = true;
    auto* item = find(file->key);
    if (!item) return;
    item->writeOpen = true;
    // The counterpart is releaseKeptOpen() in close().
    keepWrittenOpenFile(item->key);
    persist(*item);
    file->recorded = changeCount_;
    failUnlessSaved(unlockAndSave(lock, *file));
}

void DomainRuntime::write(FileHandle handle, std::uint64_t offset, std::string_view bytes) {
    writeContents(handle, offset, bytes);
}

void DomainRuntime::append(FileHandle handle, std::string_view bytes) { writeContents(handle, std::nullopt, bytes); }

// No offset means append. The work has three steps: get the descriptor under the lock, write
// without it, then take it again to update the item. Slow writes therefore do not hold up other
// calls on the domain.
void DomainRuntime::writeContents(FileHandle handle, std::optional<std::uint64_t> offset, std::string_view bytes) {
    std::shared_ptr<OpenFile> file;
    int appendFd = -1;
    {
        Lock lock(mutex_);
        file = openFile(handle, true);
        if (!offset) {
            if (file->appendFd < 0) {
                // The very file the handle is on, though the drive may have put other contents in the
                // item's place (and removed this file's name) since it was opened.
                std::string self = "/proc/self/fd/" + std::to_string(file->fd);
                // A second descriptor, because on Linux pwrite() on one opened with O_APPEND
                // ignores the offset and writes at the end. With O_APPEND on the handle's own
                // descriptor, writes at a given place would go wrong. It is opened at the first
                // append and kept for the next ones.
                file->appendFd = ::open(self.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (file->appendFd < 0) fail(errno, "cannot open the contents for appending");
            }
            appendFd = file->appendFd;
        }
    }
    startWriting(file);
    if (offset) {
        writeAll(file->fd, *offset, bytes);
    } else {
        appendAll(appendFd, bytes);
    }
    Lock lock(mutex_);
    if (auto* item = find(file->key)) {
        // Read back from the file, because the end of this write need not be the end of the file:
        // other writes may have gone further.
        item->documentSize = sizeOf(file->fd);
        item->contentModificationDate = Platform::clock().now();
        // The change is recorded once; size and date are written when the file is closed. A new item's
        // create carries its contents, unless the create is already under way.
        bool tracked = (item->synced || operations_.count(item->identifier) > 0)
                           ? FP::contains(item->dirty, FP::ItemFields::contents)
                           : true;
        if (!tracked || item->hold != Hold::none) {
            markLocalChange(*item, FP::ItemFields::contents);
            file->recorded = changeCount_;
        }
    }
    // If nothing was marked, file->recorded is still the number of an earlier change, so a long
    // run of writes does not need a new save for each one.
    failUnlessSaved(unlockAndSave(lock, *file));
}

// Unlike a write, this marks the contents as changed each time. A size beyond the present end
// extends the file with zero bytes.
void DomainRuntime::truncate(FileHandle handle, std::uint64_t size) {
    std::shared_ptr<OpenFile> file;
    {
        Lock lock(mutex_);
        file = openFile(handle, true);
    }
    startWriting(file);
    if (::ftruncate(file->fd, static_cast<off_t>(size)) != 0) fail(errno, "truncate failed");
    Lock lock(mutex_);
    if (auto* item = find(file->key)) {
        item->documentSize = static_cast<std::int64_t>(size);
        item->contentModificationDate = Platform::clock().now();
        markLocalChange(*item, FP::ItemFields::contents);
        file->recorded = changeCount_;
    }
    failUnlessSaved(unlockAndSave(lock, *file));
}

void DomainRuntime::flush(FileHandle handle) {
    Lock lock(mutex_);
    auto file = openFile(handle);
    // The bytes were handed to the contents file by the writes themselves. What is waited for here
    // is the item's record, up to the last change made through this handle.
    failUnlessSaved(unlockAndSave(lock, *file));
}

// The caller must hold mutex_ for the lookup. The returned pointer may be used after the lock is
// released, even when the handle is closed meanwhile.
std::shared_ptr<DomainRuntime::OpenFile> DomainRuntime::openFile(FileHandle handle, bool writing) {
    auto it = openFiles_.find(handle);
    if (it == openFiles_.end()) fail(EBADF, "bad handle");
    if (writing && !it->second->writable) fail(EBADF, "not open for writing");
    return it->second;
}

bool DomainRuntime::unlockAndSave(Lock& lock, const OpenFile& file) {
    // Copied while the lock is held, as another thread may write through the same handle and raise
    // the number.
    const std::uint64_t recorded = file.recorded;
    lock.unlock();
    return save(recorded);
}

void DomainRuntime::close(FileHandle handle) {
    Lock lock(mutex_);
    auto file = openFile(handle);
    // Removed before the search below, so the handle does not count itself as a remaining writer.
    openFiles_.erase(handle);
    Calls calls;
    if (file->writable) {
        auto* item = find(file->key);
        // The write this handle made has ended, unless another handle that wrote is still open.
        const bool stillWritten = std::any_of(openFiles_.begin(), openFiles_.end(), [&](const auto& open) {
            return open.second->key == file->key && open.second->wrote;
        });
        if (item) {
            if (file->wrote && !stillWritten) item->writeOpen = false;
            // With the size and date the writes left.
            persist(*item);
            releaseKeptOpen(file->key);
        }
        // Pending work that waited for the writing to end can start now. The calls are collected
        // under the lock and handed to finish().
        calls = pump();
    }
    failUnlessSaved(finish(lock, std::move(calls)));
}

// MARK: Changing

Entry DomainRuntime::makeDirectory(std::string_view path, std::stop_token stop) {
    auto [parentKey, name] = resolveParent(path, stop);
    const auto limit = folderDepthLimit();
    Lock lock(mutex_);
    refuseBeyondDepthLimit(limit, path, nullptr, true);
    auto* parent = &found(parentKey);
    const FP::ItemIdentifier parentId = parent->identifier;
    if (!parent->isFolder) fail(ENOTDIR, "not a folder");
    if (!FP::contains(capabilitiesOf(*parent), FP::Capabilities::writing)) fail(EPERM, "folder takes no new items");
    if (visibleChild(parentId, name) || canonicalTwin(parentId, name)) fail(EEXIST, "exists");
    ReplicaItem item;
    item.identifier = newLocalIdentifier();
    item.parent = parentId;
    item.filename = name;
    item.isFolder = true;
    item.contentType = typeFor(name, true);
    item.creationDate = item.contentModificationDate = Platform::clock().now();
    insert(item);
    persist(item);
    const std::uint64_t recorded = changeCount_;
    const ItemKey key = find(item.identifier)->key;
    // A folder just made here has nothing to fetch, so it counts as listed at once. ensureListed()
    // then returns early for it, also after it has been synced.
    listed_.insert(item.identifier);
    // Its attributes as they are now, in the same hold: the caller's next look may already find
    // the item under the identifier the service gave it.
    Entry made = entry(*find(item.identifier));
    Calls calls = pump();
    failUnlessSaved(finish(lock, std::move(calls)) || recordedOrTakenBack(key, recorded));
    return made;
}

// All refusals come before the first change, so a rename that is not allowed leaves both items as
// they were. An item in the way is then deleted locally, the source takes its place, and just the
// fields that differ are marked for sending.
void DomainRuntime::rename(std::string_view from, std::string_view to, std::stop_token stop, bool replace) {
    ItemKey sourceKey = resolve(from, stop);
    auto [targetParentKey, targetName] = resolveParent(to, stop);
    const auto limit = folderDepthLimit();
    Lock lock(mutex_);
    auto* source = &found(sourceKey);
    auto* parent = &found(targetParentKey);
    const FP::ItemIdentifier sourceId = source->identifier;
    const FP::ItemIdentifier targetParent = parent->identifier;
    if (sourceId.isRootContainer()) fail(EBUSY, "the root cannot move");
    if (!parent->isFolder) fail(ENOTDIR, "not a folder");
    // Moving "/a" to "/a/b/c" would cut the folder off from the root.
    if (targetParent == sourceId || isDescendant(targetParent, sourceId)) fail(EINVAL, "into itself");
    auto* existing = visibleChild(targetParent, targetName);
    if (existing && !replace) fail(EEXIST, "exists");
    // The source already has this place and name, so there is nothing to do.
    if (existing == source) return;
    // An item may be renamed to another form of its own name; the same clash with a different item
    // is refused.
    if (auto* twin = canonicalTwin(targetParent, targetName); twin && twin != source) fail(EEXIST, "the name exists in another form");
    bool moves = source->parent != targetParent;
    bool renames = source->filename != targetName;
    if (moves) refuseBeyondDepthLimit(limit, to, source, source->isFolder);
    FP::Capabilities capabilities = capabilitiesOf(*source);
    if (moves && (!FP::contains(capabilities, FP::Capabilities::reparenting) ||
                  !FP::contains(capabilitiesOf(*parent), FP::Capabilities::writing))) {
        fail(EPERM, "cannot move");
    }
    if (renames && !FP::contains(capabilities, FP::Capabilities::renaming)) fail(EPERM, "cannot rename");
    if (existing) {
        if (existing->isFolder) {
            if (!source->isFolder) fail(EISDIR, "a folder is in the way");
            if (hasVisibleChildren(existing->identifier)) fail(ENOTEMPTY, "the folder in the way is not empty");
        } else if (source->isFolder) {
            fail(ENOTDIR, "a file is in the way");
        }
        if (!FP::contains(capabilitiesOf(*existing), FP::Capabilities::deleting)) fail(EPERM, "cannot replace");
        // An atomic save: the replaced item's deletion goes after the renamed item's change.
        const FP::ItemIdentifier existingId = existing->identifier;
        existing->after = sourceId;
        replaced_.insert(existing->key);
        deleteLocally(*existing, false);
        // For example, A was never sent and had itself replaced S, so S waits for A. When B is
        // renamed over A, A vanishes at once and S would wait for an item that no longer exists;
        // it is made to wait for B.
        if (!find(existingId)) {
            // Never sent, it is gone at once: what it had replaced waits for this save instead.
            for (ItemKey key : replaced_) {
                if (auto* earlier = find(key); earlier && earlier->after == existingId) {
                    earlier->after = sourceId;
                    persist(*earlier);
                }
            }
        }
    }
    // The first place is kept through several moves: going from a to b to c before the change is
    // sent still leaves a here. It must be read before setPlace() overwrites it.
    if (source->synced && !source->formerPlace) {
        source->formerPlace.emplace(source->parent, source->filename);
        relocated_.insert(source->key);
    }
    setPlace(*source, targetParent, targetName);
    FP::ItemFields fields = FP::ItemFields::none;
    if (renames) fields |= FP::ItemFields::filename;
    if (moves) fields |= FP::ItemFields::parentItemIdentifier;
    markLocalChange(*source, fields);
    Calls calls = pump();
    failUnlessSaved(finish(lock, std::move(calls)));
}

void DomainRuntime::removeFile(std::string_view path, std::stop_token stop) {
    ItemKey key = resolve(path, stop);
    Lock lock(mutex_);
    auto* item = &found(key);
    // Comes before the folder test, so the root gives EBUSY and not EISDIR.
    if (key == rootKey) fail(EBUSY, "the root");
    if (item->isFolder) fail(EISDIR, "folder");
    if (!FP::contains(capabilitiesOf(*item), FP::Capabilities::deleting)) fail(EPERM, "cannot delete");
    deleteLocally(*item, false);
    Calls calls = pump();
    failUnlessSaved(finish(lock, std::move(calls)));
}

void DomainRuntime::removeDirectory(std::string_view path, std::stop_token stop) {
    ItemKey key = resolve(path, stop);
    if (key == rootKey) fail(EBUSY, "the root");
    // A folder not listed yet could look empty although it has children on the other side, so it
    // is listed before the test for visible children.
    ensureListed(key, stop);
    Lock lock(mutex_);
    auto* item = &found(key);
    if (!item->isFolder) fail(ENOTDIR, "not a folder");
    if (hasVisibleChildren(item->identifier)) fail(ENOTEMPTY, "not empty");
    if (!FP::contains(capabilitiesOf(*item), FP::Capabilities::deleting)) fail(EPERM, "cannot delete");
    deleteLocally(*item, false);
    Calls calls = pump();
    failUnlessSaved(finish(lock, std::move(calls)));
}

// Takes files and folders alike, and unlike removeDirectory() does not ask that a folder be empty:
// its contents go along. Either of the two capabilities is enough.
void DomainRuntime::moveToTrash(std::string_view path, std::stop_token stop) {
    ItemKey key = resolve(path, stop);
    Lock lock(mutex_);
    auto* item = &found(key);
    if (key == rootKey) fail(EBUSY, "the root");
    FP::Capabilities capabilities = capabilitiesOf(*item);
    if (!FP::contains(capabilities, FP::Capabilities::deleting) && !FP::contains(capabilities, FP::Capabilities::trashing)) {
        fail(EPERM, "cannot trash");
    }
    deleteLocally(*item, true);
    Calls calls = pump();
    failUnlessSaved(finish(lock, std::move(calls)));
}

}  // namespace FileProviderHost
