// The runtime's replica index, its life cycle and the manager calls it serves.
#include "FileProviderHost/DomainRuntimeInternal.h"
#include "FileProviderHost/HostLog.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Completion.h"
#include "Platform/Unicode.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace FileProviderHost {

namespace {

constexpr FP::Capabilities allCapabilities = FP::Capabilities::reading | FP::Capabilities::writing |
                                             FP::Capabilities::reparenting | FP::Capabilities::renaming |
                                             FP::Capabilities::deleting;

// The mode is set on a folder that already existed too, so one made with wider permissions is
// narrowed at the next start.
void makePrivateDirectory(const fs::path& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
}

// The pending items: a snapshot of the replica's unsent items, listed by name in pages.
class PendingItemsEnumerator final : public FP::Enumerator {
public:
    explicit PendingItemsEnumerator(std::vector<FP::ItemRecord> items) : items_(std::move(items)) {}

    // Pages are named by an offset into the snapshot. With 2500 items and a page size of 1000, the
    // first page ends with "offset:1000", the next with "offset:2000", and the third has no
    // successor. A page that does not begin with the prefix starts at item 0.
    void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page page) override {
        std::size_t start = 0;
        const std::string prefix = "offset:";
        if (page.bytes.compare(0, prefix.size(), prefix) == 0) {
            try {
                start = std::stoull(page.bytes.substr(prefix.size()));
            } catch (...) {
                start = 0;
            }
        }
        // At least one item per page: a suggested size of 0 or less would otherwise hand back the
        // same offset for ever.
        std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(1, observer->suggestedPageSize().value_or(1000)));
        // An offset beyond the end gives an empty last page instead of reading past the vector.
        start = std::min(start, items_.size());
        std::size_t end = std::min(items_.size(), start + size);
        std::vector<FP::ItemPointer> batch;
        for (std::size_t i = start; i < end; ++i) batch.push_back(FP::makeItem(items_[i]));
        observer->didEnumerateItems(std::move(batch));
        observer->finishEnumeratingUpToPage(end < items_.size() ? std::optional<FP::Page>(FP::Page{prefix + std::to_string(end)})
                                                                : std::nullopt);
    }

private:
    std::vector<FP::ItemRecord> items_;
};

// An extension that could not be made: every request fails.
class UnavailableExtension final : public FP::ReplicatedExtension {
public:
    // One error serves all requests. Each completion runs before its method returns, so a caller
    // must not hold a lock that its completion takes.
    static std::exception_ptr error() { return FP::Error::featureUnsupportedError().pointer(); }
    void invalidate() override {}
    std::shared_ptr<FP::Progress> item(const FP::ItemIdentifier&, const FP::Request&, FP::ItemCompletion c) override {
        c(nullptr, error());
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> fetchContents(const FP::ItemIdentifier&, const std::optional<FP::ItemVersion>&,
                                                const FP::Request&, FP::FetchContentsCompletion c) override {
        c(std::nullopt, nullptr, error());
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> createItem(FP::ItemPointer, FP::ItemFields, std::optional<fs::path>,
                                             FP::CreateItemOptions, const FP::Request&, FP::ItemChangeCompletion c) override {
        c(nullptr, FP::ItemFields::none, false, error());
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> modifyItem(FP::ItemPointer, const FP::ItemVersion&, FP::ItemFields, std::optional<fs::path>,
                                             FP::ModifyItemOptions, const FP::Request&, FP::ItemChangeCompletion c) override {
        c(nullptr, FP::ItemFields::none, false, error());
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> deleteItem(const FP::ItemIdentifier&, const FP::ItemVersion&, FP::DeleteItemOptions,
                                             const FP::Request&, FP::ErrorCompletion c) override {
        c(error());
        return FP::Progress::make();
    }
    // There is no completion to carry the error here, so it is thrown.
    std::shared_ptr<FP::Enumerator> enumerator(const FP::ItemIdentifier&, const FP::Request&) override {
        throw FP::Error::featureUnsupportedError();
    }
};

// The name a preserved copy whose write was cut off takes: "big.bin" → "big (書き込み途中).bin".
std::string cutOffCopyName(const std::string& name) {
    fs::path path(name);
    const std::string mark = " (書き込み途中)", extension = path.extension().string();
    std::string stem = path.stem().string();
    // Still a name every file system takes: the stem gives way, whole characters at a time.
    const std::size_t room = NAME_MAX - std::min<std::size_t>(NAME_MAX, mark.size() + extension.size() + 8);
    // The sizes are in bytes. For ".bin" and a NAME_MAX of 255, the mark takes 21 bytes, the
    // extension 4 and the spare 8, which leaves 222 for the stem. The spare lets freeName add a
    // number such as " 2" without passing the limit.
    if (stem.size() > room) {
        std::size_t keep = Platform::Unicode::graphemeCount(stem);
        while (keep > 0 && stem.size() > room) stem = Platform::Unicode::prefixGraphemes(stem, --keep);
    }
    return stem + mark + extension;
}

}  // namespace

// Translates a failure into the errno a program sees. A provider error is matched by its code;
// otherwise a std::system_error passes its own value through, and whatever remains becomes EIO.
int errnoFor(const std::exception_ptr& error) {
    auto e = FP::Error::from(error);
    if (!e) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::system_error& s) {
            // Values of other categories are not errno numbers, so they fall through to EIO.
            if (s.code().category() == std::generic_category() || s.code().category() == std::system_category()) {
                // A quota reached is a full disk to the program: there is no room for the file.
                return s.code().value() == EDQUOT ? ENOSPC : s.code().value();
            }
        } catch (...) {
        }
        return EIO;
    }
    if (e->is(FP::Error::Code::noSuchItem)) return ENOENT;
    if (e->is(FP::Error::Code::notAuthenticated)) return EACCES;
    if (e->is(FP::Error::Code::domainDisconnected)) return ENOLINK;
    if (e->is(FP::Error::Code::domainNotFound)) return ENOENT;
    if (e->isCore(FP::Error::fileReadNoPermission)) return EACCES;
    if (e->isCore(FP::Error::featureUnsupported)) return ENOTSUP;
    if (e->isCore(FP::Error::fileWriteOutOfSpace)) return ENOSPC;
    return EIO;
}

// domain_ is copied out of the record before record_ takes the record by move, so it has to be
// initialised first. A null extension is replaced by one that refuses requests, which spares the
// other methods a null check.
DomainRuntime::DomainRuntime(DomainRecord record, fs::path folder, fs::path userVisibleFolder,
                             std::shared_ptr<FP::ReplicatedExtension> extension, RuntimeSettings settings,
                             StateChanged stateChanged)
    : domain_(record.domain),
      record_(std::move(record)),
      folder_(std::move(folder)),
      userVisibleFolder_(std::move(userVisibleFolder)),
      extension_(extension ? std::move(extension) : std::make_shared<UnavailableExtension>()),
      settings_(settings),
      stateChanged_(std::move(stateChanged)) {
    // The root lives outside items_ and is its own parent. Walks towards the root must therefore
    // test for it, as following the parent would never leave it.
    root_.key = rootKey;
    root_.identifier = FP::ItemIdentifier::rootContainer();
    root_.parent = FP::ItemIdentifier::rootContainer();
    root_.isFolder = true;
    root_.synced = true;
    root_.contentType = FP::UniformType::folder().identifier();
}

DomainRuntime::~DomainRuntime() = default;

// Brings the replica back from disk and sets work going. Items are loaded before anything that
// looks them up, cut-off writes are set aside before sends are chosen, and the extension is first
// called from finish, once the lock is released and the changes are saved.
void DomainRuntime::start() {
    makePrivateDirectory(folder_);
    makePrivateDirectory(folder_ / "contents");
    makePrivateDirectory(stagingFolder(folder_));
    // Staged copies of a previous run were for operations that no longer run, and its extension's
    // downloads for fetches that no longer wait.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(stagingFolder(folder_), ec)) fs::remove_all(entry.path(), ec);
    {
        // Private from creation: the replica names every file of the drive.
        int fd = ::open((folder_ / "replica.sqlite").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    Lock lock(mutex_);
    store_ = std::make_unique<ReplicaStore>(folder_ / "replica.sqlite");
    for (auto& item : store_->loadAll()) {
        if (item.identifier.isRootContainer()) continue;
        insert(std::move(item));
    }
    // Needs the complete index, since a free name is sought among the siblings. It runs before
    // pump, so that a half-written file has its new name before pump looks for things to send.
    Calls setAside = setAsideCutOffWrites();
    if (auto anchor = store_->meta("anchor")) anchor_ = FP::SyncAnchor{*anchor};
    // Stored as a JSON array of pairs, an encoded parent identifier and a name. An entry of
    // another shape is skipped, and text that does not parse leaves the map empty.
    if (auto displaced = store_->meta("displaced")) {
        auto j = nlohmann::json::parse(*displaced, nullptr, false);
        if (j.is_array()) {
            for (const auto& e : j) {
                if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) continue;
                if (auto parent = FP::ItemIdentifier::fromEncoded(e[0].get<std::string>())) {
                    displaced_[{*parent, e[1].get<std::string>()}] = 0;
                }
            }
        }
    }
    // A plain array of encoded identifiers, the form in which save writes listed_.
    if (auto listed = store_->meta("listed")) {
        auto j = nlohmann::json::parse(*listed, nullptr, false);
        if (j.is_array()) {
            for (const auto& e : j) {
                if (!e.is_string()) continue;
                if (auto id = FP::ItemIdentifier::fromEncoded(e.get<std::string>())) listed_.insert(*id);
            }
        }
    }
    Calls calls = startWorkingSetSync();
    Calls sends = pump();
    calls.insert(calls.end(), sends.begin(), sends.end());
    calls.insert(calls.end(), setAside.begin(), setAside.end());
    finish(lock, std::move(calls));
}

// Deals with items whose writeOpen mark is still set from the previous run. An item unknown to the
// service is renamed; for one the service knows, the local bytes move to a new item and the old
// one goes back to the service's version. Returns calls for finish to run after the lock is
// released.
DomainRuntime::Calls DomainRuntime::setAsideCutOffWrites() {
    Calls calls;
    // The identifiers are gathered first because the loop below inserts into items_, which must
    // not happen while it is being iterated.
    std::vector<FP::ItemIdentifier> cut;
    for (const auto& [id, item] : items_) {
        if (item.writeOpen) cut.push_back(id);
    }
    for (const auto& id : cut) {
        auto* item = find(id);
        if (!item) continue;
        // Cleared in every case, and each branch persists the item, so the next start does not set
        // the same write aside again.
        item->writeOpen = false;
        // An unsynced item has its contents only here, so it counts as written even without the
        // contents bit in dirty.
        const bool written = !item->synced || FP::contains(item->dirty, FP::ItemFields::contents);
        if (item->isFolder || !item->contentFile || item->deleted || item->trashed || !written) {
            // Opened for writing and left as it was: nothing to set aside.
            persist(*item);
            continue;
        }
        const std::string original = item->filename;
        const std::string name = freeName(item->parent, cutOffCopyName(original));
        struct stat info {};
        // The size comes from the file itself, as the recorded one may predate the last bytes
        // written. A file that cannot be examined counts as 0 bytes.
        const std::int64_t size =
            ::stat(contentPath(*item->contentFile).c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
        if (!item->synced) {
            // Never on the service: the item itself is what the cut-off write left.
            setName(*item, name);
            item->contentType = typeFor(name, false);
            item->documentSize = size;
            item->releaseHold();
            trackPending(*item);
            persist(*item);
        } else {
            ReplicaItem copy;
            copy.identifier = newLocalIdentifier();
            copy.parent = item->parent;
            copy.filename = name;
            copy.contentType = item->contentType;
            // The bytes are handed over, not duplicated: the copy names the content file here and
            // the item lets go of it below. If both kept the name, removing one item's contents
            // would delete the other's.
            copy.contentFile = item->contentFile;
            copy.documentSize = size;
            copy.creationDate = copy.contentModificationDate = Platform::clock().now();
            insert(copy);
            persist(copy);
            // The item shows the service's version again, fetched when it is next opened; what programs
            // here wrote went aside.
            item->contentFile.reset();
            item->knownContents = ownContentsOnly;
            item->dirty &= ~FP::ItemFields::contents;
            item->baseVersion.reset();
            item->releaseHold();
            trackPending(*item);
            persist(*item);
            calls.push_back(redescribe(item->key));
        }
        hostLog("write: 書き込みが終わる前に止まった内容を別名の新しい項目として残す " + id.rawValue());
        if (settings_.notify) {
            std::string body = original + "への書き込みが終わる前にドライブが停止したため、書き込まれた内容を「" + name +
                               "」として保存しました。" +
                               (item->synced ? "サーバー上の" + original + "は変更していません。" : "");
            // Queued as a call, so the notification appears after the lock is released and the new
            // name has been put through a save.
            calls.push_back([notify = settings_.notify, body] { notify("書き込み途中のファイルを別名で保存しました", body); });
        }
    }
    return calls;
}

// Numbers go between stem and extension: with "a.txt" and "a 2.txt" taken, the answer is "a
// 3.txt". A name that differs only in its Unicode composition counts as taken too.
std::string DomainRuntime::freeName(const FP::ItemIdentifier& parent, const std::string& name) {
    auto taken = [&](const std::string& candidate) { return visibleChild(parent, candidate) || canonicalTwin(parent, candidate); };
    if (!taken(name)) return name;
    fs::path path(name);
    const std::string stem = path.stem().string(), extension = path.extension().string();
    for (int n = 2;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + extension;
        if (!taken(candidate)) return candidate;
    }
}

// Prepares a question to the extension about the item's current properties. Nothing is asked until
// the returned function runs, which must be without mutex_ held, because the answer locks it. The
// function keeps the runtime alive and remembers the key, which still finds the item if its
// identifier changes meanwhile.
std::function<void()> DomainRuntime::redescribe(ItemKey key) {
    auto* item = find(key);
    FP::ItemIdentifier identifier = item ? item->identifier : FP::ItemIdentifier::rootContainer();
    auto self = shared_from_this();
    auto extension = extension_;
    return [self, extension, identifier, key] {
        extension->item(identifier, {},
                        FP::once<FP::ItemPointer, std::exception_ptr>([self, key](FP::ItemPointer described, std::exception_ptr) {
                            if (!described) return;
                            Lock lock(self->mutex_);
                            auto* item = self->find(key);
                            // The answer may come late. An item that has since been given unsent
                            // contents, or been deleted or trashed, keeps its local state.
                            if (item && !self->stopped_ && !item->hasUnsentContents() && !item->deleted && !item->trashed) {
                                // Noted before the properties are applied, while the item still
                                // has the path that programs may have cached.
                                self->noteChange(*item);
                                self->applyProperties(*item, FP::ItemRecord::of(*described), false);
                                self->persist(*item);
                            }
                            self->finish(lock, {});
                        }));
    };
}

// Ends the runtime in a fixed order: no new extension calls, wait for those running, cancel the
// work in flight, invalidate the extension, then fail the waiters. It must not be called from
// inside an extension call, because it would wait for that very call.
void DomainRuntime::stop() {
    std::vector<FP::ErrorCompletion> completions;
    std::vector<std::shared_ptr<FP::Progress>> progresses;
    {
        Lock lock(mutex_);
        stopped_ = true;
        // callExtension checks stopped_ under this same lock before it counts a call, so once the
        // count is 0 it cannot rise again.
        changed_.wait(lock, [&] { return extensionCalls_ == 0; });
        for (auto& waiter : waiters_) completions.push_back(std::move(waiter.completion));
        waiters_.clear();
        for (auto& [id, operation] : operations_) {
            if (operation->progress) progresses.push_back(operation->progress);
        }
        for (auto& [id, fetch] : fetches_) {
            if (fetch->progress) progresses.push_back(fetch->progress);
        }
        changed_.notify_all();
    }
    // Cancelled and completed after the lock is gone, so a callback that takes mutex_ does not
    // deadlock.
    for (auto& progress : progresses) progress->cancel();
    extension_->invalidate();
    for (auto& completion : completions) completion(FP::makeError(FP::Error::Code::domainNotFound));
}

DomainRecord DomainRuntime::record() {
    Lock lock(mutex_);
    return record_;
}

fs::path DomainRuntime::userVisibleFolder() {
    Lock lock(mutex_);
    return userVisibleFolder_;
}

// MARK: Replica index

ReplicaItem* DomainRuntime::find(const FP::ItemIdentifier& identifier) {
    if (identifier.isRootContainer()) return &root_;
    auto it = items_.find(identifier);
    return it == items_.end() ? nullptr : &it->second;
}

// Goes from key to identifier to item. Keys stay the same when an item gets a new identifier, so
// open files and waiters hold keys; the key of a merged copy leads to the surviving item.
ReplicaItem* DomainRuntime::find(ItemKey key) {
    if (key == rootKey) return &root_;
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : find(it->second);
}

// For callers that cannot go on without the item: its absence is raised as ENOENT, not returned as
// null.
ReplicaItem& DomainRuntime::found(ItemKey key) {
    auto* item = find(key);
    if (!item) fail(ENOENT, "no such item");
    return *item;
}

// Adds an item, or replaces the one with the same identifier, and brings the indexes in line. It
// does not persist: start uses it for rows that come from the store, and others call persist
// themselves.
void DomainRuntime::insert(ReplicaItem item) {
    FP::ItemIdentifier id = item.identifier;
    if (auto* replaced = find(id)) {
        // Described again as a new item: it stays the item it was for whoever holds its key.
        item.key = replaced->key;
        item.mergedKeys = replaced->mergedKeys;
        // Taken out while the old parent and name are still known; after the overwrite its entry
        // could no longer be found.
        unindexChild(*replaced);
    } else {
        item.key = nextKey_++;
        item.mergedKeys.clear();
    }
    keys_.insert_or_assign(item.key, id);
    auto [it, inserted] = items_.insert_or_assign(id, std::move(item));
    (void)inserted;
    indexChild(it->second);
    // Keys of items with an `after` or a former place are kept apart, so that they can be visited
    // without walking the whole replica.
    if (it->second.after) replaced_.insert(it->second.key);
    if (it->second.formerPlace) relocated_.insert(it->second.key);
    trackPending(it->second);
}

// Files the child under its exact name, and under the composed form when that differs. A name
// spelled "e" plus a combining acute is also filed under the single character "é"; one already
// composed has no second entry.
void DomainRuntime::indexChild(const ReplicaItem& item) {
    auto& folder = children_[item.parent];
    folder.byName.emplace(item.filename, item.identifier);
    if (!Platform::Unicode::isAscii(item.filename)) {
        std::string composed = Platform::Unicode::nfc(item.filename);
        if (composed != item.filename) folder.byComposedName.emplace(std::move(composed), item.identifier);
    }
}

// The item must still carry the parent and name it was filed under, so this comes before any
// change to them. Several children can share a name, so the entry to drop is picked by identifier.
void DomainRuntime::unindexChild(const ReplicaItem& item) {
    auto it = children_.find(item.parent);
    if (it == children_.end()) return;
    auto drop = [&item](std::unordered_multimap<std::string, FP::ItemIdentifier>& index, const std::string& name) {
        auto [first, last] = index.equal_range(name);
        for (auto at = first; at != last; ++at) {
            if (at->second == item.identifier) {
                index.erase(at);
                return;
            }
        }
    };
    drop(it->second.byName, item.filename);
    if (!it->second.byComposedName.empty() && !Platform::Unicode::isAscii(item.filename)) {
        drop(it->second.byComposedName, Platform::Unicode::nfc(item.filename));
    }
    // A folder without entries loses its slot, so a missing slot and an empty folder mean the same
    // to readers.
    if (it->second.byName.empty() && it->second.byComposedName.empty()) children_.erase(it);
}

// Includes deleted and trashed children, unlike visibleChildren. The identifiers are copies, so
// the caller may erase items while going through them.
std::vector<FP::ItemIdentifier> DomainRuntime::childrenOf(const FP::ItemIdentifier& parent) const {
    std::vector<FP::ItemIdentifier> out;
    auto it = children_.find(parent);
    if (it == children_.end()) return out;
    out.reserve(it->second.byName.size());
    for (const auto& [name, id] : it->second.byName) out.push_back(id);
    return out;
}

// Removes one item with its content file and its index entries; children are eraseSubtree's
// business. The identifier is read again after the item is destroyed, so it must not be a
// reference into that item.
void DomainRuntime::erase(const FP::ItemIdentifier& identifier) {
    auto* item = find(identifier);
    if (!item || identifier.isRootContainer()) return;
    removeContentFile(*item);
    unindexChild(*item);
    pending_.erase(identifier);
    remoteSeen_.erase(identifier);
    // The value passed is ignored for "listed": the call only marks the set to be written again.
    if (listed_.erase(identifier) > 0) persistMeta("listed", std::nullopt);
    keys_.erase(item->key);
    for (ItemKey merged : item->mergedKeys) keys_.erase(merged);
    items_.erase(identifier);
    unpersist(identifier);
}

// The list of what lies below is taken first, since it is found through the child index that the
// loop takes apart.
void DomainRuntime::eraseSubtree(const FP::ItemIdentifier& identifier) {
    auto below = itemsBelow(identifier);
    // The deepest first, as they were found in reverse.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        children_.erase(*it);
        erase(*it);
    }
    children_.erase(identifier);
    erase(identifier);
}

// Erases a subtree and remembers when. Each identifier gets the new sequence number, so an answer
// to a question asked before the deletion can be recognised as older than it. The items below are
// recorded before eraseSubtree makes them impossible to find.
void DomainRuntime::eraseDeletedHere(const FP::ItemIdentifier& identifier) {
    if (identifier.isRootContainer()) return;
    const std::uint64_t at = ++remoteSequence_;
    goneHere_[identifier] = at;
    for (const auto& id : itemsBelow(identifier)) goneHere_[id] = at;
    eraseSubtree(identifier);
}

void DomainRuntime::forgetAnsweredDeletions() {
    if (goneHere_.empty()) return;
    // The oldest question still open: the running working-set sync, or a folder listing.
    std::uint64_t oldest = workingSetBusy_ ? workingSetAskedAt_ : remoteSequence_;
    // Suppose a deletion was given number 8 and a listing that started at 5 is still running: the
    // oldest is 5 and the entry stays. When that listing is done and no working-set sync runs, the
    // oldest is the current number, at least 8, and the entry goes.
    for (const auto& [key, listing] : listings_) {
        if (!listing->done) oldest = std::min(oldest, listing->startSequence);
    }
    std::erase_if(goneHere_, [&](const auto& entry) { return entry.second <= oldest; });
}

// Moves or renames in memory, keeping the child index in step: out under the old place, in under
// the new one. Saving the change is left to the caller.
void DomainRuntime::setPlace(ReplicaItem& item, const FP::ItemIdentifier& parent, const std::string& filename) {
    if (item.parent == parent && item.filename == filename) return;
    // The root and an item not in the index yet have no entry to move.
    const bool indexed = item.key != 0 && item.key != rootKey && find(item.identifier) == &item;
    if (indexed) unindexChild(item);
    item.parent = parent;
    item.filename = filename;
    if (indexed) indexChild(item);
}

// Gives an item another identifier and carries over what was recorded under the old one: keys,
// children, pending mark, running operation, listed mark and remote sequence. The reference passed
// in is dead afterwards; callers go on with the one returned.
ReplicaItem& DomainRuntime::rekey(ReplicaItem& item, const FP::ItemIdentifier& identifier) {
    FP::ItemIdentifier old = item.identifier;
    if (old == identifier) return item;
    unindexChild(item);
    // Moved out of the map at once, because both the old entry and a possible entry under the new
    // identifier are erased below.
    ReplicaItem moved = std::move(item);
    if (auto* other = find(identifier); other && other != &item) {
        // The extension's listing brought the new identifier first: the local item takes its place
        // (its children, if any, stay under the same identifier). Both were one item; whoever holds
        // the copy's key finds the item too.
        removeContentFile(*other);
        unindexChild(*other);
        pending_.erase(identifier);
        operations_.erase(identifier);
        moved.mergedKeys.push_back(other->key);
        moved.mergedKeys.insert(moved.mergedKeys.end(), other->mergedKeys.begin(), other->mergedKeys.end());
        items_.erase(identifier);
    }
    items_.erase(old);
    keys_.insert_or_assign(moved.key, identifier);
    // Keys taken over in earlier merges have to follow as well, or their holders would look for an
    // identifier that no longer exists.
    for (ItemKey merged : moved.mergedKeys) keys_.insert_or_assign(merged, identifier);
    unpersist(old);
    moved.identifier = identifier;
    if (auto it = children_.find(old); it != children_.end()) {
        Children kids = std::move(it->second);
        children_.erase(it);
        auto& folder = children_[identifier];
        folder.byName.merge(kids.byName);
        folder.byComposedName.merge(kids.byComposedName);
        // After the merge the folder holds children of both identifiers. Those already under the
        // new one have the right parent and are passed over.
        for (const auto& [name, kid] : folder.byName) {
            if (auto* child = find(kid); child && child->parent == old) {
                child->parent = identifier;
                // Its folder is another item now (made again after its deletion on the other side,
                // or answered by the extension): what held the child back was said of the old one.
                child->releaseHold();
                persist(*child);
            }
        }
    }
    if (pending_.erase(old) > 0) pending_.insert(identifier);
    if (auto it = operations_.find(old); it != operations_.end()) {
        auto operation = it->second;
        operations_.erase(it);
        operations_[identifier] = operation;
    }
    if (listed_.erase(old) > 0) {
        listed_.insert(identifier);
        persistMeta("listed", std::nullopt);
    }
    if (auto it = remoteSeen_.find(old); it != remoteSeen_.end()) {
        remoteSeen_[identifier] = it->second;
        remoteSeen_.erase(old);
    }
    auto& placed = items_.insert_or_assign(identifier, std::move(moved)).first->second;
    indexChild(placed);
    // With the item in place under its new identifier: looked for any earlier, the item itself (a
    // replaced one too) would be missing, and its entry dropped, leaving a stale `after` behind.
    for (auto it = replaced_.begin(); it != replaced_.end();) {
        auto* other = find(*it);
        if (!other || !other->after) {
            it = replaced_.erase(it);
            continue;
        }
        // An unsent item that named the old identifier in `after` is pointed to the new one, so
        // the link between them is kept.
        if (*other->after == old && pending_.count(other->identifier) > 0) {
            other->after = identifier;
            // The placed item is persisted once, after the loop.
            if (other != &placed) persist(*other);
        }
        ++it;
    }
    persist(placed);
    return placed;
}

// Puts a copy of the item in the queue for the next save; nothing reaches the disk here. A later
// call for the same item overwrites the earlier copy, so a save writes the latest state. Called
// with mutex_ held, after the change is complete.
void DomainRuntime::persist(const ReplicaItem& item) {
    if (!store_ || item.identifier.isRootContainer()) return;
    auto& slot = unsaved_[item.identifier];
    slot = item;
    if (auto it = operations_.find(item.identifier); it != operations_.end() && it->second->kind == Operation::Kind::modify) {
        // What is in flight is still unsent until the extension answers.
        slot->dirty |= it->second->fields;
        if (it->second->trash) slot->trashed = true;
    }
    ++changeCount_;
}

// An empty slot in unsaved_ stands for a row to delete. It overwrites a queued copy, so an item
// changed and then erased is not written back.
void DomainRuntime::unpersist(const FP::ItemIdentifier& identifier) {
    if (!store_ || identifier.isRootContainer()) return;
    unsaved_.insert_or_assign(identifier, std::nullopt);
    ++changeCount_;
}

void DomainRuntime::persistMeta(const std::string& key, const std::optional<std::string>& value) {
    if (!store_) return;
    if (key == "listed") {
        // Written whole from listed_ as it stands when saved.
        listedUnsaved_ = true;
    } else {
        unsavedMeta_.insert_or_assign(key, value);
    }
    ++changeCount_;
}

// Writes the queued changes, at least up to the given count, and tells whether they are in the
// file. The caller must not hold mutex_, which is taken here after saveMutex_. If one thread saves
// up to count 12, another waiting with 10 finds its changes written and returns without touching
// the store.
bool DomainRuntime::save(std::uint64_t upTo) {
    if (savedCount_.load() >= upTo) return true;
    std::lock_guard saving(saveMutex_);
    // A save that began meanwhile may have written these changes already.
    if (savedCount_.load() >= upTo) return true;
    decltype(unsaved_) items;
    decltype(unsavedMeta_) meta;
    std::optional<std::string> listed;
    ReplicaStore* store = nullptr;
    std::uint64_t count = 0;
    {
        Lock lock(mutex_);
        // The queues are swapped out under the lock and written without it, so file operations go
        // on while the store is busy.
        items.swap(unsaved_);
        meta.swap(unsavedMeta_);
        if (listedUnsaved_) {
            nlohmann::json j = nlohmann::json::array();
            for (const auto& id : listed_) j.push_back(id.encoded());
            listed = j.dump();
            listedUnsaved_ = false;
        }
        // Read in the same hold as the swap, so the number covers exactly the changes taken out.
        count = changeCount_;
        // The plain pointer stays valid without mutex_: removeLocalData takes saveMutex_ before it
        // drops the store. After that it is null, and the queued changes are let go.
        store = store_.get();
    }
    if (store) {
        try {
            store->batch([&] {
                for (const auto& [id, item] : items) {
                    if (item) {
                        store->put(*item);
                    } else {
                        store->remove(id);
                    }
                }
                for (const auto& [key, value] : meta) store->setMeta(key, value);
                if (listed) store->setMeta("listed", listed);
            });
        } catch (const std::exception& e) {
            hostLog(std::string("replica: 変更を記録できません: ") + e.what());
            // Kept for the next save, unless changed again meanwhile; the count stays where it was,
            // so no call takes these changes for written.
            Lock lock(mutex_);
            for (auto& [id, item] : items) unsaved_.try_emplace(id, std::move(item));
            for (auto& [key, value] : meta) unsavedMeta_.try_emplace(key, std::move(value));
            listedUnsaved_ = listedUnsaved_ || listed.has_value();
            return false;
        }
    }
    // Raised after the batch has returned; any earlier, a concurrent call could report changes as
    // saved while they were still being written.
    savedCount_.store(count);
    return true;
}

// Has to follow each change that can alter what isPending answers, because sends, waiters and the
// pending list go through pending_ and not through all items.
void DomainRuntime::trackPending(const ReplicaItem& item) {
    if (item.identifier.isRootContainer()) return;
    if (isPending(item)) {
        pending_.insert(item.identifier);
    } else {
        pending_.erase(item.identifier);
    }
}

// Counts handles, not programs: a file opened twice for writing gives 2. Matching by key keeps the
// count right across a change of identifier.
int DomainRuntime::writersOf(const ReplicaItem& item) const {
    int count = 0;
    for (const auto& [handle, file] : openFiles_) {
        if (file->writable && file->key == item.key) ++count;
    }
    return count;
}

// The map leaves one item per name and puts the names in order. The pointers lead into the
// replica, so they are good only while the lock is held and the items stay.
std::vector<ReplicaItem*> DomainRuntime::visibleChildren(const FP::ItemIdentifier& parent) {
    std::vector<ReplicaItem*> out;
    auto it = children_.find(parent);
    if (it == children_.end()) return out;
    std::map<std::string, ReplicaItem*> byName;
    for (const auto& [name, id] : it->second.byName) {
        auto* item = find(id);
        if (!item || item->deleted || item->trashed) continue;
        auto [slot, inserted] = byName.emplace(item->filename, item);
        // Two items of one name (a local one and the extension's copy of it before the create was
        // answered): the local one is shown.
        if (!inserted && isPending(*item) && !isPending(*slot->second)) slot->second = item;
    }
    for (auto& [name, item] : byName) out.push_back(item);
    return out;
}

ReplicaItem* DomainRuntime::visibleChild(const FP::ItemIdentifier& parent, std::string_view name) {
    // The same choice as visibleChildren makes, among the children of that one name.
    auto it = children_.find(parent);
    if (it == children_.end()) return nullptr;
    ReplicaItem* shown = nullptr;
    auto [first, last] = it->second.byName.equal_range(std::string(name));
    for (auto at = first; at != last; ++at) {
        auto* item = find(at->second);
        if (!item || item->deleted || item->trashed) continue;
        if (!shown || (isPending(*item) && !isPending(*shown))) shown = item;
    }
    return shown;
}

// Stops at the first child that shows, without building the list visibleChildren makes.
bool DomainRuntime::hasVisibleChildren(const FP::ItemIdentifier& parent) {
    auto it = children_.find(parent);
    if (it == children_.end()) return false;
    return std::any_of(it->second.byName.begin(), it->second.byName.end(), [this](const auto& entry) {
        auto* item = find(entry.second);
        return item && !item->deleted && !item->trashed;
    });
}

// Finds a sibling whose name looks the same but is spelled with other code points. Asked for a
// decomposed "é", it meets a composed one in byName; asked for the composed form, it meets a
// decomposed one in byComposedName. A child with exactly the name asked for is not a twin.
ReplicaItem* DomainRuntime::canonicalTwin(const FP::ItemIdentifier& parent, std::string_view name) {
    auto it = children_.find(parent);
    if (it == children_.end()) return nullptr;
    // A twin's name is either the composed form itself or filed under it.
    const std::string composed = Platform::Unicode::isAscii(name) ? std::string(name) : Platform::Unicode::nfc(name);
    for (const auto* index : {&it->second.byName, &it->second.byComposedName}) {
        auto [first, last] = index->equal_range(composed);
        for (auto at = first; at != last; ++at) {
            auto* item = find(at->second);
            if (item && !item->deleted && !item->trashed && item->filename != name) return item;
        }
    }
    return nullptr;
}

// An item is not its own descendant, so callers that want it included compare the identifiers too.
// With the root as ancestor the answer is true for any identifier, the root included.
bool DomainRuntime::isDescendant(const FP::ItemIdentifier& identifier, const FP::ItemIdentifier& ancestor) {
    if (ancestor.isRootContainer()) return true;
    FP::ItemIdentifier current = identifier;
    // No chain of parents is longer than the number of items, so a loop among them ends in false
    // instead of running for ever.
    for (std::size_t guard = 0; guard < items_.size() + 1; ++guard) {
        auto* item = find(current);
        if (!item || current.isRootContainer()) return false;
        if (item->parent == ancestor) return true;
        current = item->parent;
    }
    return false;
}

// Collects names from the item upwards and joins them in reverse: "c.txt", "b", "a" become
// a/b/c.txt. The root gives an empty path. Nothing is returned when the item or a folder above it
// is deleted, trashed or absent.
std::optional<fs::path> DomainRuntime::relativePath(const FP::ItemIdentifier& identifier) {
    std::vector<std::string> names;
    FP::ItemIdentifier current = identifier;
    for (std::size_t guard = 0; guard < items_.size() + 1; ++guard) {
        if (current.isRootContainer()) {
            fs::path out;
            for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
            return out;
        }
        auto* item = find(current);
        if (!item || item->deleted || item->trashed) return std::nullopt;
        // An item hidden behind another of the same name has no path of its own, since that path
        // leads to the one shown.
        if (visibleChild(item->parent, item->filename) != item) return std::nullopt;
        names.push_back(item->filename);
        current = item->parent;
    }
    return std::nullopt;
}

// Describes an item to a file system client, filling in what the extension left open: a size of 0,
// no decorations, and flags that let the user read and write, and also enter a folder.
Entry DomainRuntime::entry(const ReplicaItem& item) {
    Entry e;
    e.identifier = item.identifier;
    e.name = item.identifier.isRootContainer() ? "" : item.filename;
    e.isDirectory = item.isFolder;
    e.size = item.isFolder ? 0 : item.documentSize.value_or(0);
    e.modified = item.contentModificationDate;
    e.created = item.creationDate;
    e.flags = item.flags.value_or(item.isFolder ? FP::FileSystemFlags::userReadable | FP::FileSystemFlags::userWritable |
                                                      FP::FileSystemFlags::userExecutable
                                                : FP::FileSystemFlags::userReadable | FP::FileSystemFlags::userWritable);
    e.capabilities = capabilitiesOf(item);
    e.isDataless = !item.isFolder && !item.contentFile;
    e.isUploaded = !isPending(item);
    e.decorations = item.decorations.value_or(std::vector<FP::DecorationIdentifier>{});
    e.userInfo = item.userInfo.value_or(FP::UserInfo{});
    return e;
}

FP::Capabilities DomainRuntime::capabilitiesOf(const ReplicaItem& item) const {
    // A new local item has not been described by the extension yet: everything is allowed.
    return item.capabilities.value_or(allCapabilities);
}

FP::ItemIdentifier DomainRuntime::newLocalIdentifier() { return FP::ItemIdentifier("local/" + Platform::Files::randomHex(16)); }

fs::path DomainRuntime::contentPath(const std::string& contentFile) const { return folder_ / "contents" / contentFile; }

// A failed removal is ignored and the item forgets the file all the same, so it reads as dataless
// from here on. The caller persists the item.
void DomainRuntime::removeContentFile(ReplicaItem& item) {
    if (!item.contentFile) return;
    std::error_code ec;
    fs::remove(contentPath(*item.contentFile), ec);
    item.contentFile.reset();
}

// The path is worked out now, not when the listener runs, so a caller about to move an item calls
// this first to report the place it leaves. An item that is not visible has no path and adds
// nothing.
void DomainRuntime::noteChange(const ReplicaItem& item) {
    if (!changeListener_ || item.identifier.isRootContainer()) return;
    if (auto path = relativePath(item.identifier)) changedPaths_.push_back("/" + path->string());
}

// The count is read before the lock goes, so it includes whatever the caller changed under it. The
// lock is not taken again.
bool DomainRuntime::unlockAndSave(Lock& lock) {
    const std::uint64_t changes = changeCount_;
    lock.unlock();
    return save(changes);
}

// The common end of methods that change the replica; the lock is released on return. Waiters are
// settled and changed paths collected under the lock; then come the save, the extension calls, the
// listener and the completions, in that order. The result tells whether the changes are in the
// file.
bool DomainRuntime::finish(Lock& lock, Calls calls) {
    Calls completions = settleWaiters();
    // Before the waiters hear that things settled: what they see next must not be a stale cache.
    if (!changedPaths_.empty() && changeListener_) {
        completions.insert(completions.begin(), [listener = changeListener_, paths = std::move(changedPaths_)] { listener(paths); });
    }
    changedPaths_.clear();
    changed_.notify_all();
    // In the file before anything is asked of the extension or anyone hears of the change.
    const bool saved = unlockAndSave(lock);
    callExtension(calls);
    for (auto& completion : completions) completion();
    return saved;
}

void DomainRuntime::callExtension(Calls& calls) {
    // Counts a call out even when it throws; a count left too high would make stop wait for ever.
    struct UnderWay {
        DomainRuntime& runtime;
        ~UnderWay() {
            Lock lock(runtime.mutex_);
            if (--runtime.extensionCalls_ == 0) runtime.changed_.notify_all();
        }
    };
    for (auto& call : calls) {
        {
            Lock lock(mutex_);
            // Checked again for each call: a stop between two of them drops the rest.
            if (stopped_) return;
            ++extensionCalls_;
        }
        UnderWay underWay{*this};
        call();
    }
}

// MARK: Manager calls

void DomainRuntime::setDisplayName(const std::string& displayName, const fs::path& userVisibleFolder) {
    // stateChanged_ is called with the lock held here and in the methods below, so it must not
    // wait for anything that needs this lock.
    Lock lock(mutex_);
    record_.domain.displayName = displayName;
    domain_.displayName = displayName;
    userVisibleFolder_ = userVisibleFolder;
    if (stateChanged_) stateChanged_(record_);
}

// Only a paused domain is resumed. One that was disconnected stays so when it is added again, and
// waits for reconnect.
void DomainRuntime::resumeAfterAdd() {
    Lock lock(mutex_);
    Calls calls;
    if (record_.state == DomainRecord::State::paused) {
        record_.state = DomainRecord::State::active;
        if (stateChanged_) stateChanged_(record_);
        hostLog("domain: 再登録により再開 " + domain_.identifier);
        calls = startWorkingSetSync();
        Calls sends = pump();
        calls.insert(calls.end(), sends.begin(), sends.end());
    }
    finish(lock, std::move(calls));
}

// The completion reports that the signal was taken, not that the changes have arrived: the sync
// has at most been started by then.
void DomainRuntime::signalEnumerator(const FP::ItemIdentifier&, FP::ErrorCompletion completion) {
    Lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        completion(FP::makeError(FP::Error::Code::domainNotFound));
        return;
    }
    // Every container's changes reach the replica through the working set.
    Calls calls = startWorkingSetSync();
    finish(lock, std::move(calls));
    completion(nullptr);
}

void DomainRuntime::signalErrorResolved(const FP::Error& error, FP::ErrorCompletion completion) {
    Lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        completion(FP::makeError(FP::Error::Code::domainNotFound));
        return;
    }
    // Lifts the holds whose error has both the same domain and the same code; an item held for
    // another reason stays held. The loop walks pending_ itself, so nothing in it may add or
    // remove a pending item; persist touches other containers.
    for (const auto& id : pending_) {
        auto* item = find(id);
        if (!item) continue;
        bool released = item->hold == Hold::awaitingResolution || item->hold == Hold::collision || item->hold == Hold::retryLater;
        if (released && item->holdDomain == error.domain() && item->holdCode == error.code()) {
            item->hold = Hold::none;
            item->retryAt.reset();
            // The count of tries starts afresh, as the cause of the earlier failures is gone.
            item->attempts = 0;
            persist(*item);
        }
    }
    Calls calls;
    if (workingSetHold_ && workingSetHold_->domain() == error.domain() && workingSetHold_->code() == error.code()) {
        workingSetHold_.reset();
        workingSetRetryAt_.reset();
        calls = startWorkingSetSync();
    }
    Calls sends = pump();
    calls.insert(calls.end(), sends.begin(), sends.end());
    finish(lock, std::move(calls));
    completion(nullptr);
}

void DomainRuntime::requestModificationOfFields(FP::ItemFields fields, const FP::ItemIdentifier& identifier,
                                                FP::ErrorCompletion completion) {
    Lock lock(mutex_);
    auto* item = find(identifier);
    if (stopped_ || !item || item->identifier.isRootContainer() || item->deleted || item->trashed) {
        lock.unlock();
        completion(stopped_ ? FP::makeError(FP::Error::Code::domainNotFound)
                            : FP::Error::nonExistentItem(identifier).pointer());
        return;
    }
    // Contents are never asked for again: an item's kind follows its name at every listing here, so a
    // re-send after a change of extension would only upload the same bytes a second time (every file
    // a program saves through a temporary name, twice).
    FP::ItemFields resend = fields & ~FP::ItemFields::contents;
    // An item not yet on the service is still to be created there as a whole, so there is no
    // single field to send again.
    if (item->synced && FP::any(resend)) markLocalChange(*item, resend);
    Calls calls = pump();
    finish(lock, std::move(calls));
    completion(nullptr);
}

void DomainRuntime::getUserVisibleURL(const FP::ItemIdentifier& identifier,
                                      std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) {
    Lock lock(mutex_);
    std::optional<fs::path> url;
    if (!stopped_) {
        // The root is answered with the folder itself: joining an empty path would add a trailing
        // separator.
        if (auto relative = relativePath(identifier)) url = relative->empty() ? userVisibleFolder_ : userVisibleFolder_ / *relative;
    }
    lock.unlock();
    if (url) {
        completion(url, nullptr);
    } else {
        completion(std::nullopt, FP::Error::nonExistentItem(identifier).pointer());
    }
}

// Works on the text of the path and does not look at the disk, so symbolic links are not followed.
// Below /home/u/Drive, the path /home/u/Drive/a/b.txt is walked as "a", then "b.txt"; the folder
// itself gives "." and so the root; a path outside begins with ".." and gives nothing.
std::optional<FP::ItemIdentifier> DomainRuntime::identifierForUserVisibleFile(const fs::path& url) {
    Lock lock(mutex_);
    fs::path relative = url.lexically_normal().lexically_relative(userVisibleFolder_.lexically_normal());
    if (relative.empty()) return std::nullopt;
    FP::ItemIdentifier current = FP::ItemIdentifier::rootContainer();
    for (const auto& part : relative) {
        std::string name = part.string();
        if (name == "." || name.empty()) continue;
        if (name == "..") return std::nullopt;
        auto* child = visibleChild(current, name);
        if (!child) return std::nullopt;
        current = child->identifier;
    }
    return current;
}

// Nothing means there is no such visible item; an item without user info gives an empty one
// instead.
std::optional<FP::UserInfo> DomainRuntime::userInfo(const FP::ItemIdentifier& identifier) {
    Lock lock(mutex_);
    if (stopped_) return std::nullopt;
    auto* item = find(identifier);
    if (!item || item->deleted || item->trashed) return std::nullopt;
    return item->userInfo.value_or(FP::UserInfo{});
}

// The records are copied under the lock, so the enumerator can be paged through later without it
// and shows the state of this moment.
std::shared_ptr<FP::Enumerator> DomainRuntime::pendingItemsEnumerator() {
    Lock lock(mutex_);
    std::vector<FP::ItemRecord> records;
    for (const auto& id : pending_) {
        auto* item = find(id);
        // What is kept here for good (excluded, or refused until it changes) is never sent: it is
        // not waiting to be, and must not hold the sync status or the upload gate back.
        if (!item || isKeptHereForGood(*item)) continue;
        FP::ItemRecord record = item->record();
        // Behind a failure (a new folder above it that could not be made, or a held save it waits
        // for), it cannot be sent before that one is: it is listed with that failure as its own, so
        // it shows as failed and is not taken for waiting to be sent, which would also hold back
        // the fetch of the changes that may resolve it. It is still unsent.
        if (auto* ahead = heldItemAhead(*item)) {
            record.uploadingError = FP::Error(FP::Error::fileProviderDomain, static_cast<int>(FP::Error::Code::cannotSynchronize),
                                              "「" + ahead->filename + "」を送信できないため待機中")
                                        .pointer();
        }
        records.push_back(std::move(record));
    }
    // Offsets name the pages, so the order must be settled. Items of the same name, in different
    // folders for instance, are ordered by identifier.
    std::stable_sort(records.begin(), records.end(), [](const FP::ItemRecord& a, const FP::ItemRecord& b) {
        return a.filename != b.filename ? a.filename < b.filename : a.itemIdentifier < b.itemIdentifier;
    });
    return std::make_shared<PendingItemsEnumerator>(std::move(records));
}

void DomainRuntime::waitForChangesBelow(const FP::ItemIdentifier& identifier, FP::ErrorCompletion completion) {
    Lock lock(mutex_);
    auto* item = find(identifier);
    if (stopped_ || !item) {
        lock.unlock();
        completion(stopped_ ? FP::makeError(FP::Error::Code::domainNotFound) : FP::Error::nonExistentItem(identifier).pointer());
        return;
    }
    // Waits on the key, so a new file that gets its final identifier while being sent is still
    // found. finish then checks at once, and a place with nothing under way is answered before
    // this method returns.
    waiters_.push_back(Waiter{item->key, std::move(completion)});
    finish(lock, {});
}

void DomainRuntime::disconnect(const std::string& reason, FP::DisconnectionOptions options, FP::ErrorCompletion completion) {
    (void)options;  // a registration stays either way; the host drops it only when the domain is removed
    Lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        completion(FP::makeError(FP::Error::Code::domainNotFound));
        return;
    }
    // A paused domain stays paused, and a second disconnect does not replace the first reason.
    if (record_.state == DomainRecord::State::active) {
        record_.state = DomainRecord::State::disconnected;
        record_.disconnectReason = reason;
        disconnectionAnnounced_ = false;
        if (stateChanged_) stateChanged_(record_);
    }
    finish(lock, {});
    completion(nullptr);
}

void DomainRuntime::reconnect(FP::ErrorCompletion completion) {
    Lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        completion(FP::makeError(FP::Error::Code::domainNotFound));
        return;
    }
    // Changes made while disconnected stayed in the replica, so besides asking for the other
    // side's changes the sends are set going again.
    Calls calls;
    if (record_.state == DomainRecord::State::disconnected) {
        record_.state = DomainRecord::State::active;
        record_.disconnectReason.clear();
        if (stateChanged_) stateChanged_(record_);
        calls = startWorkingSetSync();
        Calls sends = pump();
        calls.insert(calls.end(), sends.begin(), sends.end());
    }
    finish(lock, std::move(calls));
    completion(nullptr);
}

// Drops the replica and its folder, after copying unsent contents into a new folder beside the
// user's. Returns that folder, or nothing when there was nothing to keep or no folder could be
// made. Paths are worked out under the lock, while the index is at hand; the copying is done
// without it.
std::optional<fs::path> DomainRuntime::removeLocalData(FP::DomainRemovalMode mode) {
    (void)mode;  // removeAll keeps unsent files all the same: what changed since the caller's check is not lost
    struct Unsent {
        fs::path relative;
        fs::path contents;
        bool cutOff = false;  // its write never ended: only part of it may be there
    };
    std::vector<Unsent> unsent;
    fs::path userVisibleFolder;
    {
        // Taken before mutex_, the order save uses; it also waits for a running save, which still
        // uses the store.
        std::lock_guard saving(saveMutex_);
        Lock lock(mutex_);
        userVisibleFolder = userVisibleFolder_;
        for (const auto& id : pending_) {
            auto* item = find(id);
            if (!item || !item->hasUnsentContents()) continue;
            if (auto relative = relativePath(id)) {
                unsent.push_back(Unsent{*relative, contentPath(*item->contentFile), item->writeOpen});
            }
        }
        // With the store gone, persist and its siblings do nothing, so later changes are not
        // queued for a file about to be removed.
        store_.reset();
        openFiles_.clear();
    }
    std::optional<fs::path> preserved;
    if (!unsent.empty()) {
        std::string base = userVisibleFolder.filename().string();
        fs::path parent = userVisibleFolder.parent_path();
        // For a folder "Drive" the names tried are "Drive (未送信)", "Drive (未送信 2)" and so on. mkdir
        // fails on an existing name, so a folder from an earlier removal is not mixed with this
        // one.
        for (int n = 1; n < 1000 && !preserved; ++n) {
            fs::path candidate = parent / (base + (n == 1 ? " (未送信)" : " (未送信 " + std::to_string(n) + ")"));
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (::mkdir(candidate.c_str(), 0700) == 0) preserved = candidate;
        }
        if (preserved) {
            for (const auto& [relative, contents, cutOff] : unsent) {
                fs::path target = *preserved / relative;
                // A copy whose write was cut off says so in its name, as a conflict copy does:
                // "big (書き込み途中).bin" is not mistaken for the whole file.
                if (cutOff) target.replace_filename(cutOffCopyName(target.filename().string()));
                std::error_code ec;
                fs::create_directories(target.parent_path(), ec);
                // A copy never replaces a file: a taken name gets a number.
                fs::path stem = target.stem(), extension = target.extension();
                // The stem is kept from before the loop, so the numbers replace each other:
                // "a.txt", "a 2.txt", "a 3.txt", not "a 2 3.txt".
                for (int n = 2; fs::exists(target, ec) && n < 1000; ++n) {
                    target = target.parent_path() / (stem.string() + " " + std::to_string(n) + extension.string());
                }
                if (!fs::copy_file(contents, target, fs::copy_options::none, ec)) {
                    hostLog("remove: 未送信のファイルを退避できません: " + ec.message());
                } else {
                    ::chmod(target.c_str(), 0600);
                }
            }
        } else {
            hostLog("remove: 退避先を作れません");
        }
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
    return preserved;
}

// Takes up what waited for a point in time: held items and the working-set sync. It has to be
// called repeatedly from outside, as no timer is set here.
void DomainRuntime::runDueWork() {
    Lock lock(mutex_);
    if (!isActive()) {
        // Nothing is retried while the domain is inactive, but finish still saves queued changes
        // and answers waiters.
        finish(lock, {});
        return;
    }
    auto now = Platform::clock().now();
    for (const auto& id : pending_) {
        auto* item = find(id);
        if (!item || !item->retryAt || *item->retryAt > now) continue;
        // Other holds do not end by time. The count of attempts is left as it is, unlike in
        // signalErrorResolved, because the cause may still be there.
        if (item->hold == Hold::retryLater || item->hold == Hold::awaitingResolution) {
            item->hold = Hold::none;
            item->retryAt.reset();
            persist(*item);
        }
    }
    Calls calls;
    if (workingSetRetryAt_ && *workingSetRetryAt_ <= now) {
        workingSetRetryAt_.reset();
        workingSetHold_.reset();
        calls = startWorkingSetSync();
    }
    Calls sends = pump();
    calls.insert(calls.end(), sends.begin(), sends.end());
    finish(lock, std::move(calls));
}

// MARK: Waiters

bool DomainRuntime::isSettledBelow(ItemKey key) {
    // A sync or a listing anywhere can still bring changes below this item, so neither is narrowed
    // down to the subtree.
    if (workingSetBusy_ || !listings_.empty()) return false;
    auto* below = find(key);
    // An item that is gone has nothing left to wait for, so its waiters are released.
    if (!below) return true;
    const FP::ItemIdentifier identifier = below->identifier;
    for (const auto& id : pending_) {
        if (!(id == identifier || isDescendant(id, identifier))) continue;
        auto* item = find(id);
        if (!item) continue;
        // An operation in flight keeps the waiter waiting, and so does an item that is free to be
        // sent. One that is held, or stuck behind a held one, does not, since a wait for it could
        // last until somebody resolves the error.
        if (operations_.count(id) > 0) return false;
        if (item->hold == Hold::none && !isBlockedByHeldDependency(*item) && !waitsOnHeldItem(*item)) return false;
    }
    return true;
}

// Takes out the waiters that are done and wraps their completions for finish to run without the
// lock. A waiter is erased as its completion is moved out, so it is answered once.
DomainRuntime::Calls DomainRuntime::settleWaiters() {
    Calls completions;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (isSettledBelow(it->below)) {
            completions.push_back([completion = std::move(it->completion)] { completion(nullptr); });
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    return completions;
}

}  // namespace FileProviderHost
