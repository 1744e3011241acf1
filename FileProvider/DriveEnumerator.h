#pragma once
// DriveEnumerator: answers the system's three enumeration requests for one container (the root, the
// working set, the trash or a folder's node id): its items in pages, its changes since a sync anchor
// and the current anchor. It keeps nothing but its container; every request reads the database anew.
//
// Once the application's first full tree sync has completed the database is the source of every
// listing; before that the root and folders are listed from the service and stored on the way.
// Changes come from the journal only, whose sequence numbers are the sync anchors.
//
// Formats the system stores and hands back:
//   page token   "vm-offset:<n>": the index, in the listing sorted by node id, of the next page's first item
//   sync anchor  the decimal text of a journal sequence number, no prefix, no leading zeros
#include "Platform/FileProvider/Extension.h"
#include "Shared/DriveMetadataStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class DriveEnumerator final : public Platform::FileProvider::Enumerator {
public:
    // Pages and change batches hold the observer's suggested size within these bounds.
    static constexpr std::int64_t defaultPageSize = 2000;
    static constexpr std::int64_t maximumPageSize = 5000;

    explicit DriveEnumerator(Platform::FileProvider::ItemIdentifier container) : container_(std::move(container)) {}

    const Platform::FileProvider::ItemIdentifier& container() const { return container_; }

    void invalidate() override {}
    // Returns at once; a background task of its own, which nothing cancels, reports one page.
    void enumerateItems(std::shared_ptr<Platform::FileProvider::EnumerationObserver> observer,
                        Platform::FileProvider::Page page) override;
    // Reports every change since the anchor on the calling thread, then finishes at the sequence the
    // journal had when its rows were read. No service client is needed.
    void enumerateChanges(std::shared_ptr<Platform::FileProvider::ChangeObserver> observer,
                          Platform::FileProvider::SyncAnchor anchor) override;
    // The journal's current sequence (0 when it cannot be read), answered at once.
    void currentSyncAnchor(std::function<void(std::optional<Platform::FileProvider::SyncAnchor>)> completion) override;

    static Platform::FileProvider::Page pageToken(std::int64_t offset);
    // The offset a page starts at: 0 for the system's initial pages and for a token whose number is
    // missing, unreadable or negative.
    static std::int64_t pageOffset(const Platform::FileProvider::Page& page);
    static Platform::FileProvider::SyncAnchor syncAnchor(std::int64_t sequence);
    // A decimal with an optional sign and nothing else; nothing for any other text.
    static std::optional<std::int64_t> anchorSequence(const Platform::FileProvider::SyncAnchor& anchor);
    // A suggested size limited to 1…5000: none or below 1 gives 2000.
    static std::int64_t boundedSize(std::optional<std::int64_t> suggested);
    // Whether a journal row concerns this container: every row for the working set, none for the
    // trash, rows without a parent for the root, and for a folder the rows whose new or previous
    // parent it is.
    bool isRelevant(const DriveMetadataStore::JournalEntry& entry) const;

    // Waits until every listing task started so far has ended: at the process's end, and for tests
    // and benchmarks that must not leave one running.
    static void waitForListingTasks();
    // Runs between reading the journal's rows and reading its current sequence (tests only).
    static void setJournalReadHookForTesting(std::function<void()> hook);

private:
    void listPage(const std::shared_ptr<Platform::FileProvider::EnumerationObserver>& observer, std::int64_t start,
                  std::int64_t pageSize) const;

    Platform::FileProvider::ItemIdentifier container_;
};
