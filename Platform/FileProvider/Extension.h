#pragma once
// The extension side of the framework: what the system asks of a replicated file provider extension
// and the observers its enumerators report to. Every completion handler is called exactly once, from
// any thread; an operation's progress lets the system cancel it.
#include "Platform/FileProvider/Domain.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/FileProvider/Item.h"
#include "Platform/FileProvider/Progress.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::FileProvider {

class Manager;

// A position in an item listing, chosen by the extension. The system starts at one of the initial
// pages, whose bytes no extension's page token begins with.
struct Page {
    std::string bytes;
    static Page initialSortedByName() { return Page{"\x01initial-page:name"}; }
    static Page initialSortedByDate() { return Page{"\x01initial-page:date"}; }
    bool operator==(const Page&) const = default;
};

// A point in an extension's change history, chosen by the extension.
struct SyncAnchor {
    std::string bytes;
    bool operator==(const SyncAnchor&) const = default;
};

// Who asked: the program whose file access made the system call the extension, when known.
struct Request {
    std::optional<std::filesystem::path> requestingExecutable;
    // A change that gives an item its name in a folder (a creation, a rename, a move), as this host
    // sends it: a save over an existing name replaced the item `identifier`, which the host held in
    // `version` (neither when the host found no such item). Absent when the sender does not say.
    struct Replaced {
        std::optional<ItemIdentifier> identifier;
        std::optional<ItemVersion> version;
    };
    std::optional<Replaced> replaced = std::nullopt;
    // A folder's deletion (or move to the trash), as this host sends it: every item the host held
    // below the folder when it was deleted here, each in the version it held. What lies below it
    // otherwise was never shown here. Absent when the sender does not say.
    struct Held {
        ItemIdentifier identifier;
        ItemVersion version;
        bool operator==(const Held&) const = default;
    };
    std::optional<std::vector<Held>> heldBelow = std::nullopt;
};

enum class CreateItemOptions : std::uint32_t { none = 0, mayAlreadyExist = 1 };
VELMORA_BITMASK_OPERATORS(CreateItemOptions)
enum class ModifyItemOptions : std::uint32_t { none = 0, mayAlreadyExist = 1 };
VELMORA_BITMASK_OPERATORS(ModifyItemOptions)
// `replacedByRename`: the item is deleted because another item was renamed onto its name (the old half
// of a save through a temporary name) and the host does not know whether the save kept the item's
// identity; any other deletion is the user's own. This host never sends such a deletion: it waits for
// the save's answer, and drops the deletion when the answer names the replaced item.
enum class DeleteItemOptions : std::uint32_t { none = 0, recursive = 1, replacedByRename = 2 };
VELMORA_BITMASK_OPERATORS(DeleteItemOptions)

struct ThumbnailSize {
    double width = 0;
    double height = 0;
};

using ItemPointer = std::shared_ptr<const Item>;
using ErrorCompletion = std::function<void(std::exception_ptr error)>;

// Receives one page of a listing: items (in one or more batches), then exactly one finish.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<ItemPointer> items) = 0;
    // Nothing for the last page.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
    // Nothing when the observer has no preference.
    virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

// Receives the changes since an anchor: updates and deletions (in batches), then exactly one finish.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<ItemPointer> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChanges(SyncAnchor upTo, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
    virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// Lists one container: its items page by page, its changes since an anchor, its current anchor.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() {}
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    // An enumerator without change tracking answers sync anchor expired.
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) {
        (void)anchor;
        observer->finishEnumeratingWithError(makeError(Error::Code::syncAnchorExpired));
    }
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
        completion(std::nullopt);
    }
};

// Answers of item lookups and of fetched contents.
using ItemCompletion = std::function<void(ItemPointer item, std::exception_ptr error)>;
// The fetched file belongs to the caller from then on.
using FetchContentsCompletion =
    std::function<void(std::optional<std::filesystem::path> contents, ItemPointer item, std::exception_ptr error)>;
// The item as the extension now knows it, the fields it still has to send, whether the system should
// fetch the contents again, or an error.
using ItemChangeCompletion =
    std::function<void(ItemPointer item, ItemFields stillToSend, bool shouldFetchContent, std::exception_ptr error)>;

// A file provider extension whose items the system keeps a replica of. The contents files the system
// hands over may be read until the completion runs.
class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;
    // The system no longer uses the extension.
    virtual void invalidate() = 0;
    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                           ItemCompletion completion) = 0;
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    const std::optional<ItemVersion>& requestedVersion,
                                                    const Request& request, FetchContentsCompletion completion) = 0;
    virtual std::shared_ptr<Progress> createItem(ItemPointer itemTemplate, ItemFields fields,
                                                 std::optional<std::filesystem::path> contents,
                                                 CreateItemOptions options, const Request& request,
                                                 ItemChangeCompletion completion) = 0;
    virtual std::shared_ptr<Progress> modifyItem(ItemPointer item, const ItemVersion& baseVersion,
                                                 ItemFields changedFields,
                                                 std::optional<std::filesystem::path> contents,
                                                 ModifyItemOptions options, const Request& request,
                                                 ItemChangeCompletion completion) = 0;
    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                                 DeleteItemOptions options, const Request& request,
                                                 ErrorCompletion completion) = 0;
    // The enumerator of a container (the root, the working set, the trash or a folder); throws the
    // error the system should see when there is none.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request) = 0;
};

// An extension that also serves thumbnails.
class Thumbnailing {
public:
    virtual ~Thumbnailing() = default;
    // One call per identifier (image bytes or nothing), then the completion.
    using PerThumbnail =
        std::function<void(const ItemIdentifier& identifier, std::optional<std::string> imageData, std::exception_ptr error)>;
    virtual std::shared_ptr<Progress> fetchThumbnails(std::vector<ItemIdentifier> identifiers, ThumbnailSize requestedSize,
                                                      PerThumbnail perThumbnail, ErrorCompletion completion) = 0;
};

// An extension whose service takes folders only so many levels deep. The system refuses an item that
// would lie deeper when it is made or moved, rather than holding a change the service can never take.
class FolderDepthLimited {
public:
    virtual ~FolderDepthLimited() = default;
    // The deepest level a folder may lie at, the root's children lying at level 0; a file may lie one
    // level deeper (in a folder of the deepest level). None: no limit.
    virtual std::optional<std::int64_t> maximumFolderDepth() = 0;
};

// Makes the extension instance of a domain; the manager is the system's, for the extension's own calls.
using ExtensionFactory =
    std::function<std::shared_ptr<ReplicatedExtension>(const Domain& domain, std::shared_ptr<Manager> manager)>;

}  // namespace Platform::FileProvider
