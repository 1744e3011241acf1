#include "FileProvider/DriveEnumerator.h"

#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Unicode.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateStore.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace FP = Platform::FileProvider;

namespace {

const std::string pageTokenPrefix = "vm-offset:";

// MARK: Log lines

std::string containerText(const FP::ItemIdentifier& container) { return DriveLog::escapedForLog(container.rawValue()); }

void logPaging(const FP::ItemIdentifier& container, std::int64_t count, std::int64_t pageSize, std::int64_t start) {
    DriveLog::log(DriveLog::Level::debug, [&] {
        return "enumerateItems[" + containerText(container) + "]: " + std::to_string(count) + " 件を " +
               std::to_string(pageSize) + " 件ずつ（offset " + std::to_string(start) + "）";
    });
}

void logAnchorExpired(const FP::ItemIdentifier& container, std::int64_t anchor) {
    DriveLog::log(DriveLog::Level::info, [&] {
        return "enumerateChanges[" + containerText(container) + "]: anchor " + std::to_string(anchor) + " 失効 → 再列挙";
    });
}

void logChanges(const FP::ItemIdentifier& container, std::int64_t anchor, std::int64_t current, std::size_t updates,
                std::size_t deletions) {
    DriveLog::log(DriveLog::Level::debug, [&] {
        return "enumerateChanges[" + containerText(container) + "]: " + std::to_string(anchor) + "→" +
               std::to_string(current) + " update=" + std::to_string(updates) + " delete=" + std::to_string(deletions);
    });
}

// MARK: Listing tasks

// Listing tasks run detached; the count lets a test or a benchmark wait until none is left.
struct ListingTasks {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

ListingTasks& listingTasks() {
    static ListingTasks* tasks = new ListingTasks;  // never destroyed: a task may end during exit
    return *tasks;
}

std::mutex journalHookMutex;
std::function<void()>& journalReadHook() {
    static std::function<void()> hook;
    return hook;
}

// A read transaction: the rows read inside it all come from one snapshot of the database, whatever
// other connections commit meanwhile.
class ReadTransaction {
public:
    explicit ReadTransaction(DriveMetadataStore& store) : store_(store) { store_.exec("BEGIN"); }
    ~ReadTransaction() {
        try {
            store_.exec("ROLLBACK");
        } catch (...) {
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    DriveMetadataStore& store_;
};

// One page of a listing: its items, the listing's item count and the page's (bounded) start.
struct ListingPage {
    std::vector<FP::ItemPointer> items;
    std::int64_t count = 0;
    std::int64_t start = 0;
};

std::int64_t boundedStart(std::int64_t start, std::int64_t count) { return std::clamp<std::int64_t>(start, 0, count); }

// Pages of one large folder are asked for in quick succession. One read connection kept for
// listings keeps the folder's index in its page cache from one page to the next, and with it where
// the folder's positions lie (its count and a node id every so many positions), so a page starts
// from a nearby id instead of counting and stepping over every row before it. Every page still reads
// in a transaction of its own and sees the database as it is now: the positions serve only while no
// other connection has committed since they were read, and another file at the path replaces it all.
class ListingConnection {
public:
    // Runs the body with the connection, under a lock (never held across the service). A failure
    // drops the connection, so the next request opens a fresh one.
    template <typename Body>
    void with(Body&& body) {
        std::lock_guard lock(mutex_);
        try {
            auto file = DriveSharedState::metadataStoreFile();
            auto identity = fileIdentity(file);
            if (!store_ || file_ != file || identity_ != identity || !identity) {
                store_.reset();
                positions_.clear();
                store_.emplace(DriveSharedState::openMetadataStore());
                store_->exec("PRAGMA cache_size = -16384");  // KiB: the index of a folder of some 100,000 items
                store_->closeWithStore();  // no other store is to inherit the larger cache
                file_ = file;
                identity_ = fileIdentity(file);
            }
            body(*store_);
        } catch (...) {
            store_.reset();
            positions_.clear();
            throw;
        }
    }

    // The container's positions in the database as the caller's read transaction sees it (the
    // caller has read from it already, so the data version is that of its snapshot).
    const DriveMetadataStore::Positions& positions(DriveMetadataStore& store, const DriveMetadataStore::Container& container) {
        std::string key = container.all ? "*" : container.parentNodeId ? "/" + *container.parentNodeId : "";
        std::int64_t version = store.dataVersion();
        auto found = positions_.find(key);
        if (found != positions_.end() && found->second.first == version) return found->second.second;
        auto read = store.positions(container, markStride);
        if (positions_.size() >= keptContainers) positions_.clear();
        auto& slot = positions_[key];
        slot = {version, std::move(read)};
        return slot.second;
    }

private:
    static constexpr std::size_t keptContainers = 8;
    static constexpr std::int64_t markStride = 256;

    static std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::filesystem::path& file) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) return std::nullopt;
        return std::make_pair(info.st_dev, info.st_ino);
    }

    std::mutex mutex_;
    std::optional<DriveMetadataStore> store_;
    std::filesystem::path file_;
    std::optional<std::pair<dev_t, ino_t>> identity_;
    std::map<std::string, std::pair<std::int64_t, DriveMetadataStore::Positions>> positions_;
};

ListingConnection& listingConnection() {
    static auto* connection = new ListingConnection;  // never destroyed: a listing may end during exit
    return *connection;
}

// A page of stored nodes read in node-id order.
ListingPage storedPage(ListingConnection& connection, DriveMetadataStore& store,
                       const DriveMetadataStore::Container& container, std::int64_t start, std::int64_t pageSize) {
    const auto& positions = connection.positions(store, container);
    ListingPage page;
    page.count = positions.count;
    page.start = boundedStart(start, page.count);
    page.items.reserve(static_cast<std::size_t>(std::min(pageSize, page.count - page.start)));
    store.visitPage(container, positions, page.start, pageSize,
                    [&](DriveNode&& node) { page.items.push_back(std::make_shared<DriveItem>(std::move(node))); });
    return page;
}

// A page cut from a whole listing the service gave, sorted by node id.
ListingPage pageOfListing(std::vector<DriveNode> nodes, std::int64_t start, std::int64_t pageSize) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const DriveNode& a, const DriveNode& b) { return a.nodeId < b.nodeId; });
    ListingPage page;
    page.count = static_cast<std::int64_t>(nodes.size());
    page.start = boundedStart(start, page.count);
    std::int64_t end = std::min(page.start + pageSize, page.count);
    for (auto node = nodes.begin() + page.start; node != nodes.begin() + end; ++node) {
        page.items.push_back(std::make_shared<DriveItem>(std::move(*node)));
    }
    return page;
}

// The service's listing of a folder (none: the root), stored on the way; without the nodes whose
// deletion here is still to be sent, which the store does not take back either. A listing the store
// refuses (it does not fit the folder or the tree) fails: what is shown is what is stored.
std::vector<DriveNode> fetchAndStore(DriveAPIClient& client, const std::optional<std::string>& folder) {
    auto listing = client.fetchIndex(folder, 1);
    DriveSharedState::applyListedFolder(listing.nodes, folder);
    std::set<std::string> pending;
    try {
        pending = DriveSharedState::openMetadataStore().pendingDeleteIds();
    } catch (...) {
        return std::move(listing.nodes);
    }
    std::erase_if(listing.nodes, [&](const DriveNode& node) { return pending.contains(node.nodeId); });
    return std::move(listing.nodes);
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

template <typename T, typename Report>
void reportInBatches(std::vector<T> all, std::int64_t batchSize, Report report) {
    for (std::size_t begin = 0; begin < all.size(); begin += static_cast<std::size_t>(batchSize)) {
        std::size_t end = std::min(all.size(), begin + static_cast<std::size_t>(batchSize));
        report(std::vector<T>(std::make_move_iterator(all.begin() + begin), std::make_move_iterator(all.begin() + end)));
    }
}

}  // namespace

// MARK: Formats

FP::Page DriveEnumerator::pageToken(std::int64_t offset) { return FP::Page{pageTokenPrefix + std::to_string(offset)}; }

std::int64_t DriveEnumerator::pageOffset(const FP::Page& page) {
    std::string text = Platform::Unicode::decodeLossy(page.bytes);
    if (!text.starts_with(pageTokenPrefix)) return 0;
    auto value = parseSignedDecimal(std::string_view(text).substr(pageTokenPrefix.size()));
    if (!value || *value < 0) return 0;
    return *value;
}

FP::SyncAnchor DriveEnumerator::syncAnchor(std::int64_t sequence) { return FP::SyncAnchor{std::to_string(sequence)}; }

std::optional<std::int64_t> DriveEnumerator::anchorSequence(const FP::SyncAnchor& anchor) {
    return parseSignedDecimal(Platform::Unicode::decodeLossy(anchor.bytes));
}

std::int64_t DriveEnumerator::boundedSize(std::optional<std::int64_t> suggested) {
    if (!suggested || *suggested < 1) return defaultPageSize;
    return std::min(*suggested, maximumPageSize);
}

bool DriveEnumerator::isRelevant(const DriveMetadataStore::JournalEntry& entry) const {
    switch (container_.kind()) {
        case FP::ItemIdentifier::Kind::workingSet: return true;
        case FP::ItemIdentifier::Kind::trashContainer: return false;
        case FP::ItemIdentifier::Kind::rootContainer: return !entry.parentNodeId.has_value();
        case FP::ItemIdentifier::Kind::item:
            return entry.parentNodeId == container_.rawValue() || entry.previousParentNodeId == container_.rawValue();
    }
    return false;
}

// MARK: Items

void DriveEnumerator::enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page page) {
    std::int64_t pageSize = boundedSize(observer->suggestedPageSize());
    std::int64_t start = pageOffset(page);
    auto& tasks = listingTasks();
    {
        std::lock_guard lock(tasks.mutex);
        ++tasks.running;
    }
    std::thread([self = DriveEnumerator(container_), observer = std::move(observer), start, pageSize] {
        self.listPage(observer, start, pageSize);
        auto& tasks = listingTasks();
        std::lock_guard lock(tasks.mutex);
        --tasks.running;
        tasks.ended.notify_all();
    }).detach();
}

void DriveEnumerator::listPage(const std::shared_ptr<FP::EnumerationObserver>& observer, std::int64_t start,
                               std::int64_t pageSize) const {
    // The client is needed even when the listing comes from the database: without a session nothing
    // is listed.
    auto client = DriveSharedState::makeAPIClient();
    if (!client) {
        observer->finishEnumeratingWithError(missingSessionError());
        return;
    }
    // What the database holds, read in one transaction: whether the full tree sync has completed, and
    // the page when the database is the source. A store error reads as not synced (the service then
    // lists the root and folders) and as an empty listing.
    bool synced = false;
    // Until the store has said otherwise, the tree counts as not synced.
    bool fromService = !container_.isWorkingSet() && !container_.isTrashContainer();
    ListingPage page;
    if (!container_.isTrashContainer()) {  // the trash is always empty
        try {
            auto& connection = listingConnection();
            connection.with([&](DriveMetadataStore& store) {
                ReadTransaction read(store);
                try {
                    synced = store.meta("full_tree_synced") == "1";
                } catch (const DriveMetadataStore::StoreError&) {
                    synced = false;
                }
                if (container_.isWorkingSet()) {
                    page = storedPage(connection, store, DriveMetadataStore::Container{std::nullopt, true}, start, pageSize);
                } else if (container_.isRootContainer()) {
                    fromService = !synced;
                    if (synced) page = storedPage(connection, store, DriveMetadataStore::Container{std::nullopt, false}, start, pageSize);
                } else {
                    std::optional<DriveNode> folder;
                    if (synced) {
                        try {
                            folder = store.node(container_.rawValue());
                        } catch (const DriveMetadataStore::StoreError&) {
                            folder.reset();  // a failed lookup counts as not stored
                        }
                    }
                    fromService = !folder;
                    if (folder) page = storedPage(connection, store, DriveMetadataStore::Container{container_.rawValue(), false}, start, pageSize);
                }
            });
        } catch (...) {
            page = ListingPage{};  // a listing the store could not read is empty
        }
    }
    if (fromService) {
        try {
            std::optional<std::string> folder;
            if (container_.isItem()) folder = container_.rawValue();
            page = pageOfListing(fetchAndStore(*client, folder), start, pageSize);
        } catch (...) {
            observer->finishEnumeratingWithError(FileProviderExtension::mapAuthAndDeviceErrors(std::current_exception()));
            return;
        }
    }

    observer->didEnumerateItems(std::move(page.items));
    std::optional<FP::Page> next;
    if (page.start + pageSize < page.count) next = pageToken(page.start + pageSize);
    if (pageSize < page.count) logPaging(container_, page.count, pageSize, page.start);
    observer->finishEnumeratingUpToPage(std::move(next));
}

void DriveEnumerator::waitForListingTasks() {
    auto& tasks = listingTasks();
    std::unique_lock lock(tasks.mutex);
    tasks.ended.wait(lock, [&] { return tasks.running == 0; });
}

// MARK: Changes

void DriveEnumerator::setJournalReadHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(journalHookMutex);
    journalReadHook() = std::move(hook);
}

void DriveEnumerator::enumerateChanges(std::shared_ptr<FP::ChangeObserver> observer, FP::SyncAnchor anchor) {
    auto since = anchorSequence(anchor);
    if (!since) {
        observer->finishEnumeratingWithError(FP::makeError(FP::Error::Code::syncAnchorExpired));
        return;
    }
    std::int64_t current = 0;
    std::size_t entryCount = 0;
    std::unordered_map<std::string, FP::ItemPointer> updates;
    std::unordered_set<std::string> deletions;
    bool expired = false;
    try {
        auto store = DriveSharedState::openMetadataStore();
        // The rows, the current sequence and the nodes come from one snapshot: a row committed after the
        // rows were read can never lie at or below the anchor this request finishes at.
        ReadTransaction read(store);
        auto entries = store.journalEntries(*since);
        {
            std::lock_guard lock(journalHookMutex);
            if (journalReadHook()) journalReadHook()();
        }
        current = store.currentAnchor();
        // An anchor beyond the journal's sequence was handed out by a database that has since been made
        // anew: its items may be long gone, so everything is listed again.
        if (!entries || *since > current) {
            expired = true;
        } else {
            entryCount = entries->size();
            for (const auto& entry : *entries) {
                if (!isRelevant(entry)) continue;
                if (entry.isDeletion) {
                    updates.erase(entry.nodeId);
                    deletions.insert(entry.nodeId);
                    continue;
                }
                std::optional<DriveNode> node;
                try {
                    node = store.node(entry.nodeId);
                } catch (const DriveMetadataStore::StoreError&) {
                    node.reset();
                }
                if (node) {
                    deletions.erase(entry.nodeId);
                    updates[entry.nodeId] = std::make_shared<DriveItem>(std::move(*node));
                } else {
                    updates.erase(entry.nodeId);
                    deletions.insert(entry.nodeId);
                }
            }
        }
    } catch (...) {
        expired = true;
    }
    if (expired) {
        logAnchorExpired(container_, *since);
        observer->finishEnumeratingWithError(FP::makeError(FP::Error::Code::syncAnchorExpired));
        return;
    }

    std::int64_t batchSize = boundedSize(observer->suggestedBatchSize());
    std::size_t updateCount = updates.size();
    std::size_t deletionCount = deletions.size();
    std::vector<FP::ItemPointer> updated;
    updated.reserve(updates.size());
    for (auto& [id, item] : updates) updated.push_back(std::move(item));
    std::vector<FP::ItemIdentifier> deleted;
    deleted.reserve(deletions.size());
    for (const auto& id : deletions) deleted.emplace_back(id);
    reportInBatches(std::move(updated), batchSize, [&](auto batch) { observer->didUpdateItems(std::move(batch)); });
    reportInBatches(std::move(deleted), batchSize,
                    [&](auto batch) { observer->didDeleteItemsWithIdentifiers(std::move(batch)); });
    if (entryCount > 0) logChanges(container_, *since, current, updateCount, deletionCount);
    observer->finishEnumeratingChanges(syncAnchor(current), false);
}

void DriveEnumerator::currentSyncAnchor(std::function<void(std::optional<FP::SyncAnchor>)> completion) {
    completion(syncAnchor(DriveSharedState::currentAnchor()));
}
