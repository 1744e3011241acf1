// What comes from the extension: listings of folders, the working set's changes, and contents.
#include "FileProviderHost/DomainRuntimeInternal.h"
#include "FileProviderHost/HostLog.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Completion.h"
#include "Platform/Memory.h"
#include "Platform/SafePath.h"
#include "Platform/Unicode.h"

#include <atomic>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace FileProviderHost {

// Reads every page of a listing, then hands the items over once. Each page has an observer of its
// own, so an answer that comes twice can never be taken for the next page's.
class DomainRuntime::ListingObserver final : public std::enable_shared_from_this<ListingObserver> {
public:
    using Done = std::function<void(std::vector<FP::ItemPointer>, std::exception_ptr)>;
    ListingObserver(std::shared_ptr<FP::Enumerator> enumerator, Done done)
        : enumerator_(std::move(enumerator)),
          done_(FP::once<std::vector<FP::ItemPointer>, std::exception_ptr>(std::move(done),
                                                                           [] { hostLog("enumerate: 二度目の終了通知を無視"); })) {}

    void start() { request(FP::Page::initialSortedByName()); }

private:
    class PageObserver final : public FP::EnumerationObserver {
    public:
        explicit PageObserver(std::shared_ptr<ListingObserver> listing) : listing_(std::move(listing)) {}
        void didEnumerateItems(std::vector<FP::ItemPointer> items) override {
            if (!finished_.load()) listing_->add(std::move(items));
        }
        void finishEnumeratingUpToPage(std::optional<FP::Page> nextPage) override {
            if (finished_.exchange(true)) return hostLog("enumerate: 二度目の終了通知を無視");
            if (nextPage) return listing_->request(*nextPage);
            listing_->finish(nullptr);
        }
        void finishEnumeratingWithError(std::exception_ptr error) override {
            if (finished_.exchange(true)) return hostLog("enumerate: 二度目の終了通知を無視");
            listing_->finish(std::move(error));
        }

    private:
        std::shared_ptr<ListingObserver> listing_;
        std::atomic<bool> finished_{false};
    };

    void request(const FP::Page& page) { enumerator_->enumerateItems(std::make_shared<PageObserver>(shared_from_this()), page); }
    void add(std::vector<FP::ItemPointer> items) {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item) items_.push_back(std::move(item));
        }
    }
    std::vector<FP::ItemPointer> take() {
        std::lock_guard lock(mutex_);
        return std::move(items_);
    }
    void finish(std::exception_ptr error) {
        auto items = take();
        const std::size_t count = items.size();
        done_(std::move(items), std::move(error));
        // The items of a large listing (the whole working set is listed again after every change
        // past the service's limit) are freed by now. Their pages go back to the system, or the
        // heap keeps the listing's peak, and fragments of it, for good.
        if (count >= largeListing) Platform::Memory::releaseFreed();
    }

    static constexpr std::size_t largeListing = 1000;
    std::shared_ptr<FP::Enumerator> enumerator_;
    std::function<void(std::vector<FP::ItemPointer>, std::exception_ptr)> done_;
    std::mutex mutex_;
    std::vector<FP::ItemPointer> items_;
};

// Gathers the changes since an anchor and hands them over once.
class DomainRuntime::ChangesObserver final : public FP::ChangeObserver {
public:
    using Done = std::function<void(std::vector<FP::ItemPointer>, std::vector<FP::ItemIdentifier>,
                                    std::optional<FP::SyncAnchor>, bool, std::exception_ptr)>;
    explicit ChangesObserver(Done done)
        : done_(FP::once<std::vector<FP::ItemPointer>, std::vector<FP::ItemIdentifier>, std::optional<FP::SyncAnchor>, bool,
                         std::exception_ptr>(std::move(done), [] { hostLog("enumerate: 二度目の終了通知を無視"); })) {}

    void didUpdateItems(std::vector<FP::ItemPointer> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item) updates_.push_back(std::move(item));
        }
    }
    void didDeleteItemsWithIdentifiers(std::vector<FP::ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        deletions_.insert(deletions_.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChanges(FP::SyncAnchor upTo, bool moreComing) override {
        auto [updates, deletions] = take();
        done_(std::move(updates), std::move(deletions), std::move(upTo), moreComing, nullptr);
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        auto [updates, deletions] = take();
        done_(std::move(updates), std::move(deletions), std::nullopt, false, std::move(error));
    }

private:
    std::pair<std::vector<FP::ItemPointer>, std::vector<FP::ItemIdentifier>> take() {
        std::lock_guard lock(mutex_);
        return {std::move(updates_), std::move(deletions_)};
    }
    Done done_;
    std::mutex mutex_;
    std::vector<FP::ItemPointer> updates_;
    std::vector<FP::ItemIdentifier> deletions_;
};

// MARK: Applying what the extension describes

void DomainRuntime::applyProperties(ReplicaItem& item, const FP::ItemRecord& record, bool contentsAreCurrent) {
    bool placeIsLocal = item.deleted || item.trashed;
    if (!record.parentItemIdentifier.isTrashContainer() && !item.identifier.isRootContainer()) {
        item.remoteParent = record.parentItemIdentifier;
    }
    if (!placeIsLocal && !FP::contains(item.dirty, FP::ItemFields::filename)) setName(item, record.filename);
    if (!placeIsLocal && !FP::contains(item.dirty, FP::ItemFields::parentItemIdentifier) &&
        !record.parentItemIdentifier.isTrashContainer() && !item.identifier.isRootContainer()) {
        setParent(item, record.parentItemIdentifier);
    }
    if (record.contentType) {
        item.contentType = record.contentType->identifier();
        item.isFolder = *record.contentType == FP::UniformType::folder();
    }
    bool unsent = item.hasUnsentContents();
    bool newContents = record.itemVersion && item.version && record.itemVersion->contentVersion != item.version->contentVersion;
    if (record.itemVersion) item.version = record.itemVersion;
    if (newContents && !contentsAreCurrent && !unsent && item.contentFile && writersOf(item) == 0) {
        // The local copy is of an older version: the next open fetches the new one.
        removeContentFile(item);
    }
    if (!unsent) {
        item.documentSize = record.documentSize;
        if (record.contentModificationDate) item.contentModificationDate = record.contentModificationDate;
        if (record.creationDate) item.creationDate = record.creationDate;
    }
    item.flags = record.fileSystemFlags;
    item.capabilities = record.capabilities;
    item.decorations = record.decorations;
    item.userInfo = record.userInfo;
}

void DomainRuntime::applyRemote(const FP::ItemRecord& record, std::uint64_t describedAt) {
    if (record.itemIdentifier.isRootContainer()) {
        applyProperties(root_, record, true);
        rootItemKnown_ = true;
        return;
    }
    if (!record.itemIdentifier.isItem()) return;
    if (record.parentItemIdentifier.isTrashContainer()) {
        applyRemoteDeletion(record.itemIdentifier);
        return;
    }
    // A name no file can have is never taken in: the kernel refuses a folder's listing whole for one
    // entry holding "/", and a path built from such a name leaves the folder. What the replica holds of
    // the item stays as it was.
    if (!Platform::SafePath::isSafeComponent(record.filename)) {
        hostLog("replica: ファイル名にできない名前の項目は取り込まない " + record.itemIdentifier.rawValue());
        return;
    }
    if (auto gone = goneHere_.find(record.itemIdentifier); gone != goneHere_.end() && gone->second > describedAt) {
        // Described before its deletion here was answered: the extension no longer has it.
        return;
    }
    remoteSeen_[record.itemIdentifier] = ++remoteSequence_;
    if (auto* item = find(record.itemIdentifier)) {
        // A deletion made here wins over what the extension still describes.
        if (item->deleted || item->trashed) return;
        if (record.itemVersion != item->version || record.filename != item->filename || record.parentItemIdentifier != item->parent) {
            noteChange(*item);
        }
        // A listing of the whole working set describes thousands of items again, nearly all as they
        // were: only what changed is written.
        const ReplicaItem before = *item;
        applyProperties(*item, record, false);
        item->synced = true;
        if (item->parent != before.parent || item->filename != before.filename) arrived(*item);
        trackPending(*item);
        if (!(*item == before)) persist(*item);
        return;
    }
    ReplicaItem item;
    item.identifier = record.itemIdentifier;
    item.parent = record.parentItemIdentifier;
    item.synced = true;
    item.isFolder = record.isFolder();
    applyProperties(item, record, false);
    insert(item);
    auto* inserted = find(record.itemIdentifier);
    arrived(*inserted);
    persist(*inserted);
}

void DomainRuntime::displace(const FP::ItemIdentifier& parent, const std::string& name, const ReplicaItem& movedAside) {
    ReplicaItem* there = visibleChild(parent, name);
    if (!there) there = canonicalTwin(parent, name);
    if (there && there->key != movedAside.key) {
        if (there->synced && !there->isFolder && there->version) {
            there->knownContents = ownContentsOnly;
            persist(*there);
        }
        return;
    }
    // Not here yet: the working-set sync the extension asks for after such an answer brings it.
    displaced_[{parent, Platform::Unicode::nfc(name)}] = workingSetGeneration_;
    persistDisplaced();
}

void DomainRuntime::arrived(ReplicaItem& item) {
    if (displaced_.empty() || item.isFolder) return;
    auto it = displaced_.find({item.parent, Platform::Unicode::nfc(item.filename)});
    if (it == displaced_.end()) return;
    displaced_.erase(it);
    persistDisplaced();
    item.knownContents = ownContentsOnly;
}

void DomainRuntime::forgetDisplacedBefore(std::uint64_t generation) {
    const auto before = displaced_.size();
    std::erase_if(displaced_, [&](const auto& entry) { return entry.second < generation; });
    if (displaced_.size() != before) persistDisplaced();
}

void DomainRuntime::persistDisplaced() {
    if (displaced_.empty()) return persistMeta("displaced", std::nullopt);
    nlohmann::json places = nlohmann::json::array();
    for (const auto& [place, generation] : displaced_) places.push_back({place.first.encoded(), place.second});
    persistMeta("displaced", places.dump());
}

void DomainRuntime::applyRemoteDeletion(const FP::ItemIdentifier& identifier) {
    auto* item = find(identifier);
    if (!item || identifier.isRootContainer()) return;
    noteChange(*item);
    if ((item->deleted || item->trashed) && operations_.count(identifier) == 0) {
        eraseDeletedHere(identifier);
        return;
    }
    keepOrErase(identifier);
}

void DomainRuntime::applyRemoteDeletions(const std::vector<FP::ItemIdentifier>& identifiers) {
    deletedNow_ = {identifiers.begin(), identifiers.end()};
    struct Forget {
        std::set<FP::ItemIdentifier>& ids;
        ~Forget() { ids.clear(); }
    } forget{deletedNow_};
    for (const auto& id : identifiers) applyRemoteDeletion(id);
}

bool DomainRuntime::savesOverReplaced(const ReplicaItem& item) {
    if (item.isFolder || !item.contentFile) return false;
    for (ItemKey key : replaced_) {
        const auto* other = find(key);
        if (other && other->deleted && other->after == item.identifier) return true;
    }
    return false;
}

void DomainRuntime::giveBackReplaced(const FP::ItemIdentifier& replacing) {
    for (auto it = replaced_.begin(); it != replaced_.end();) {
        auto* other = find(*it);
        if (!other || !other->after) {
            it = replaced_.erase(it);
            continue;
        }
        ++it;
        if (*other->after != replacing || !other->deleted || operations_.count(other->identifier) > 0) continue;
        // Its deletion was the second half of a save that never got there: the other side still has
        // it as it was, and so does this replica.
        hostLog("sync: 置き換えた保存が届かなかったため置き換えられた項目を戻す " + other->identifier.rawValue());
        other->deleted = false;
        other->after.reset();
        other->releaseHold();
        trackPending(*other);
        persist(*other);
        noteChange(*other);
    }
}

bool DomainRuntime::returnToRemoteParent(const FP::ItemIdentifier& identifier, const FP::ItemIdentifier& goneFolder) {
    auto* item = find(identifier);
    if (!item || !item->synced || item->deleted || item->trashed || !item->remoteParent) return false;
    // Moved here and not sent yet, or on its way: until the move is answered, the extension has it
    // in its own folder.
    auto underWay = operations_.find(identifier);
    const bool moved = FP::contains(item->dirty, FP::ItemFields::parentItemIdentifier) ||
                       (underWay != operations_.end() && FP::contains(underWay->second->fields, FP::ItemFields::parentItemIdentifier));
    if (!moved || *item->remoteParent == goneFolder) return false;
    auto* place = find(*item->remoteParent);
    if (!place || !place->isFolder || place->deleted || place->trashed) return false;
    // Its own folder goes too, on the other side: there is nothing to go back to.
    std::size_t steps = 0;
    for (auto* up = place; up && !up->identifier.isRootContainer() && steps <= items_.size(); up = find(up->parent), ++steps) {
        if (deletedNow_.count(up->identifier) > 0) return false;
    }
    // Only the move made here put it in the folder that went: on the other side it is still in its
    // own, and the move can no longer be made.
    hostLog("sync: 移動先が相手側で消えたため元の場所に戻す " + identifier.rawValue());
    setParent(*item, *item->remoteParent);
    item->dirty &= ~FP::ItemFields::parentItemIdentifier;
    trackPending(*item);
    persist(*item);
    return true;
}

// MARK: The working set

DomainRuntime::Calls DomainRuntime::startWorkingSetSync() {
    Calls calls;
    if (!isActive()) return calls;
    if (workingSetBusy_) {
        workingSetAgain_ = true;
        return calls;
    }
    workingSetBusy_ = true;
    workingSetAgain_ = false;
    workingSetRetryAt_.reset();
    workingSetAskedAt_ = remoteSequence_;
    std::uint64_t generation = ++workingSetGeneration_;
    auto self = shared_from_this();
    auto extension = extension_;
    std::optional<FP::SyncAnchor> anchor = anchor_;
    if (!anchor) listingStartSequence_ = remoteSequence_;
    calls.push_back([self, extension, generation, anchor] {
        std::shared_ptr<FP::Enumerator> enumerator;
        try {
            enumerator = extension->enumerator(FP::ItemIdentifier::workingSet(), {});
        } catch (...) {
            self->workingSetListed(generation, std::nullopt, {}, std::current_exception());
            return;
        }
        if (anchor) {
            enumerator->enumerateChanges(
                std::make_shared<ChangesObserver>([self, generation, enumerator](auto updates, auto deletions, auto upTo,
                                                                                 bool moreComing, std::exception_ptr error) {
                    self->workingSetChanged(generation, std::move(updates), std::move(deletions), std::move(upTo),
                                            moreComing, std::move(error));
                }),
                *anchor);
            return;
        }
        // The anchor is taken before the listing, so what changes while it runs comes as changes after it.
        enumerator->currentSyncAnchor(FP::once<std::optional<FP::SyncAnchor>>(
            [self, generation, enumerator](std::optional<FP::SyncAnchor> current) {
                auto observer = std::make_shared<ListingObserver>(
                    enumerator, [self, generation, current](std::vector<FP::ItemPointer> items, std::exception_ptr error) {
                        self->workingSetListed(generation, current, std::move(items), std::move(error));
                    });
                observer->start();
            }));
    });
    return calls;
}

void DomainRuntime::enumerationFailed(const std::exception_ptr& error) {
    auto e = FP::Error::from(error);
    if (e && e->is(FP::Error::Code::notAuthenticated)) {
        pause();
        return;
    }
    workingSetAttempts_ += 1;
    workingSetRetryAt_ = Platform::clock().now() + backoff(workingSetAttempts_);
    workingSetHold_ = e;
    hostLog("enumerate: 作業セットの列挙に失敗、後で再試行 " + domain_.identifier);
}

void DomainRuntime::workingSetListed(std::uint64_t generation, std::optional<FP::SyncAnchor> anchor,
                                     std::vector<FP::ItemPointer> items, std::exception_ptr error) {
    Lock lock(mutex_);
    if (stopped_ || generation != workingSetGeneration_) {
        finish(lock, {});
        return;
    }
    workingSetBusy_ = false;
    Calls calls;
    std::vector<FP::ItemRecord> records;
    if (!error) error = takeRecords(items, {}, records);
    if (error) {
        enumerationFailed(error);
    } else {
        std::set<FP::ItemIdentifier> listed;
        try {
            for (const auto& record : records) {
                listed.insert(record.itemIdentifier);
                applyRemote(record, workingSetAskedAt_);
            }
            // What the extension no longer lists is gone, unless it changed after the listing began.
            std::vector<FP::ItemIdentifier> missing;
            for (const auto& [id, item] : items_) {
                if (!item.synced || listed.count(id) > 0) continue;
                auto seen = remoteSeen_.find(id);
                if (seen != remoteSeen_.end() && seen->second > listingStartSequence_) continue;
                missing.push_back(id);
            }
            applyRemoteDeletions(missing);
            forgetDisplacedBefore(generation);
            anchor_ = anchor;
            persistMeta("anchor", anchor ? std::optional<std::string>(anchor->bytes) : std::nullopt);
        } catch (const std::exception& e) {
            hostLog(std::string("replica: 列挙を記録できません: ") + e.what());
        }
        workingSetAttempts_ = 0;
        workingSetHold_.reset();
        if (workingSetAgain_) calls = startWorkingSetSync();
    }
    forgetAnsweredDeletions();
    Calls sends = pump();
    calls.insert(calls.end(), sends.begin(), sends.end());
    finish(lock, std::move(calls));
}

void DomainRuntime::workingSetChanged(std::uint64_t generation, std::vector<FP::ItemPointer> updates,
                                      std::vector<FP::ItemIdentifier> deletions, std::optional<FP::SyncAnchor> anchor,
                                      bool moreComing, std::exception_ptr error) {
    Lock lock(mutex_);
    if (stopped_ || generation != workingSetGeneration_) {
        finish(lock, {});
        return;
    }
    workingSetBusy_ = false;
    Calls calls;
    std::vector<FP::ItemRecord> records;
    if (!error) error = takeRecords(updates, deletions, records);
    if (error) {
        auto e = FP::Error::from(error);
        if (e && e->is(FP::Error::Code::syncAnchorExpired)) {
            // Everything is listed again from the first page; what the listing lacks is gone.
            anchor_.reset();
            persistMeta("anchor", std::nullopt);
            calls = startWorkingSetSync();
        } else {
            enumerationFailed(error);
        }
    } else {
        try {
            for (const auto& record : records) applyRemote(record, workingSetAskedAt_);
            applyRemoteDeletions(deletions);
            if (!moreComing) forgetDisplacedBefore(generation);
            if (anchor && anchor != anchor_) {
                anchor_ = anchor;
                persistMeta("anchor", anchor->bytes);
            }
        } catch (const std::exception& e) {
            hostLog(std::string("replica: 変更を記録できません: ") + e.what());
        }
        workingSetAttempts_ = 0;
        workingSetHold_.reset();
        if (moreComing || workingSetAgain_) calls = startWorkingSetSync();
    }
    forgetAnsweredDeletions();
    Calls sends = pump();
    calls.insert(calls.end(), sends.begin(), sends.end());
    finish(lock, std::move(calls));
}

// MARK: Folder listings

DomainRuntime::Calls DomainRuntime::startListing(const FP::ItemIdentifier& folder,
                                                 std::function<void(std::vector<FP::ItemPointer>, std::exception_ptr)> done) {
    auto extension = extension_;
    return {[extension, folder, done] {
        std::shared_ptr<FP::Enumerator> enumerator;
        try {
            enumerator = extension->enumerator(folder, {});
        } catch (...) {
            done({}, std::current_exception());
            return;
        }
        std::make_shared<ListingObserver>(enumerator, done)->start();
    }};
}

void DomainRuntime::listingFinished(ItemKey folderKey, std::vector<FP::ItemPointer> items, std::exception_ptr error) {
    Lock lock(mutex_);
    auto it = listings_.find(folderKey);
    std::shared_ptr<Listing> listing = it != listings_.end() ? it->second : nullptr;
    if (it != listings_.end()) listings_.erase(it);
    auto* folderItem = find(folderKey);
    std::vector<FP::ItemRecord> records;
    if (!stopped_ && !error && folderItem) error = takeRecords(items, {}, records);
    if (!stopped_ && !error && folderItem) {
        const FP::ItemIdentifier folder = folderItem->identifier;
        try {
            std::set<FP::ItemIdentifier> listed;
            for (const auto& record : records) {
                listed.insert(record.itemIdentifier);
                applyRemote(record, listing ? listing->startSequence : 0);
            }
            std::vector<FP::ItemIdentifier> missing;
            for (const auto& id : childrenOf(folder)) {
                auto* item = find(id);
                if (!item || !item->synced || listed.count(id) > 0) continue;
                auto seen = remoteSeen_.find(id);
                if (listing && seen != remoteSeen_.end() && seen->second > listing->startSequence) continue;
                missing.push_back(id);
            }
            applyRemoteDeletions(missing);
            listed_.insert(folder);
            persistMeta("listed", std::nullopt);
        } catch (const std::exception& e) {
            hostLog(std::string("replica: 一覧を記録できません: ") + e.what());
        }
    } else if (error) {
        auto e = FP::Error::from(error);
        if (e && e->is(FP::Error::Code::notAuthenticated)) pause();
    }
    if (listing) {
        listing->done = true;
        listing->error = error;
    }
    forgetAnsweredDeletions();
    Calls calls = pump();
    finish(lock, std::move(calls));
}

// MARK: Contents

std::string DomainRuntime::adoptFetchedFile(const fs::path& file) {
    std::string name = Platform::Files::randomHex(16);
    fs::path target = contentPath(name);
    std::error_code ec;
    fs::rename(file, target, ec);
    if (ec) {
        // Another file system (an extension that staged it outside the temporary directory it was
        // given): copy, then let the original go. A copy cut short (a full disk) leaves nothing, and
        // says why.
        Platform::Files::copyFile(file, target);
        fs::remove(file, ec);
    }
    ::chmod(target.c_str(), 0600);
    // The replica records the file as the item's contents next: it must be on the disk first, or a
    // crash could leave a recorded item with an empty or partial file.
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = fd >= 0 && ::fsync(fd) == 0;
    int syncError = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        fs::remove(target, ec);
        throw std::system_error(syncError, std::generic_category(), "cannot flush fetched contents");
    }
    return name;
}

void DomainRuntime::fetch(ItemKey key, const FP::Request& request, std::stop_token stop) {
    Lock lock(mutex_);
    for (;;) {
        auto* item = find(key);
        if (stopped_ || !item || item->deleted || item->trashed) fail(ENOENT, "no such item");
        if (item->isFolder) fail(EISDIR, "folder");
        if (item->contentFile) return;
        throwIfUnusable(lock);
        std::shared_ptr<Fetch> current;
        if (auto it = fetches_.find(key); it != fetches_.end()) {
            current = it->second;
        } else {
            current = std::make_shared<Fetch>();
            fetches_[key] = current;
            auto version = item->version;
            FP::ItemIdentifier identifier = item->identifier;
            auto self = shared_from_this();
            auto completion = FP::once<std::optional<fs::path>, FP::ItemPointer, std::exception_ptr>(
                [self, key, current](std::optional<fs::path> file, FP::ItemPointer result, std::exception_ptr error) {
                    self->fetchCompleted(key, current, std::move(file), std::move(result), std::move(error));
                },
                [identifier] { hostLog("fetch: 二度目の完了通知を無視 " + identifier.rawValue()); });
            auto extension = extension_;
            std::shared_ptr<FP::Progress> progress;
            Calls calls{[&] { progress = extension->fetchContents(identifier, version, request, completion); }};
            lock.unlock();
            callExtension(calls);
            lock.lock();
            current->progress = progress;
        }
        std::shared_ptr<FP::Progress> progress = current->progress;
        // The caller gave up: the fetch is cancelled and finishes in the background. The callback may
        // run the extension's cancellation at once, which may answer at once: never under the lock.
        lock.unlock();
        {
            std::stop_callback cancel(stop, [progress] {
                if (progress) progress->cancel();
            });
            lock.lock();
            changed_.wait(lock, stop, [&] { return current->done || stopped_; });
            lock.unlock();
        }
        lock.lock();
        if (stopped_) fail(EIO, "domain removed");
        // A caller that gave up hears so, whatever the cancelled fetch answered meanwhile.
        if (!current->done || stop.stop_requested()) fail(EINTR, "interrupted");
        if (current->error) throw std::system_error(errnoFor(current->error), std::generic_category(), "fetch failed");
    }
}

void DomainRuntime::fetchCompleted(ItemKey key, const std::shared_ptr<Fetch>& fetch, std::optional<fs::path> file,
                                   FP::ItemPointer result, std::exception_ptr error) {
    Lock lock(mutex_);
    if (auto it = fetches_.find(key); it != fetches_.end() && it->second == fetch) fetches_.erase(it);
    auto discard = [&] {
        std::error_code ec;
        if (file) fs::remove(*file, ec);
    };
    auto* item = find(key);
    Calls calls;
    if (error) {
        auto e = FP::Error::from(error);
        if (e && e->is(FP::Error::Code::notAuthenticated)) pause();
        // The extension no longer has it: it leaves here too, in the same step as the open fails,
        // so a listing never shows what cannot be opened.
        if (e && e->is(FP::Error::Code::noSuchItem) && !stopped_ && item && !item->deleted && !item->trashed) {
            const FP::ItemIdentifier gone = item->identifier;
            applyRemoteDeletion(gone);
        }
        discard();
    } else if (!file) {
        error = FP::Error::fileProvider(FP::Error::Code::noSuchItem).pointer();
    } else if (stopped_ || !item || item->contentFile || item->deleted || item->trashed) {
        discard();
    } else {
        try {
            item->contentFile = adoptFetchedFile(*file);
            if (result) applyProperties(*item, FP::ItemRecord::of(*result), true);
            struct stat info {};
            if (::stat(contentPath(*item->contentFile).c_str(), &info) == 0 && !item->hasUnsentContents()) {
                if (item->documentSize != static_cast<std::int64_t>(info.st_size)) noteChange(*item);
                item->documentSize = static_cast<std::int64_t>(info.st_size);
            }
            persist(*item);
        } catch (...) {
            error = std::current_exception();
            discard();
            if (errnoFor(error) == ENOSPC) calls = fetchDidNotFit(*item);
        }
    }
    fetch->done = true;
    fetch->error = error;
    finish(lock, std::move(calls));
}

DomainRuntime::Calls DomainRuntime::fetchDidNotFit(const ReplicaItem& item) {
    hostLog("fetch: 空き容量が足りず取得した内容を置けない " + item.identifier.rawValue());
    if (!settings_.notify) return {};
    const std::string body =
        item.filename + "は、ディスクの空き容量が足りないため開けません。空き容量を増やしてから、もう一度開いてください。";
    return {[notify = settings_.notify, body] { notify("ディスクの空き容量が足りません。", body); }};
}

}  // namespace FileProviderHost
