#pragma once
// The host's replica of one domain: every item it knows with its properties as the extension last
// described them and its local state (contents on disk, changes not yet sent, errors that hold them
// back), kept in replica.sqlite of the domain's folder so it outlives the process.
#include "Platform/FileProvider/Extension.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace FileProviderHost {

namespace FP = Platform::FileProvider;

// Why an item's pending change is not being sent.
enum class Hold : std::uint8_t {
    none,
    retryLater,          // a failure the host retries on its own schedule
    awaitingResolution,  // -1004 / -2005: when the error is resolved, or later
    collision,           // -1001: stays pending until the item changes or the error is resolved
    excluded,            // -2010: kept local until the item changes
    refused,             // 3328: kept local until the item changes
};

// What programs here knew at an item when it was contents of their own that no version on the other
// side holds at that name: an edit that went beside the item as a conflict copy, or a file of theirs
// that the drive moved aside for another's. No content version equals it (0xFF never occurs in UTF-8,
// and it differs from the version of an item never synced).
inline const std::string ownContentsOnly = "\xFF" "own-contents";

// Names one item for its whole life in this process, whatever identifiers the extension gives it
// meanwhile (a new item gets its node id when the service answers its creation). What a path
// resolves to and what a wait, an open file or a fetch holds across unlocking is a key, so no answer
// that lands in between can make an item look missing. Kept in memory only.
using ItemKey = std::uint64_t;

struct ReplicaItem {
    // Given when the item enters the runtime's index; 0 before.
    ItemKey key = 0;
    // Keys of copies of the item that were merged into it (the extension listed the identifier its
    // creation was answered with before the answer came): they lead here too.
    std::vector<ItemKey> mergedKeys;
    FP::ItemIdentifier identifier = FP::ItemIdentifier::rootContainer();
    FP::ItemIdentifier parent = FP::ItemIdentifier::rootContainer();
    // Where the extension last placed the item; differs from `parent` while a move made here is
    // still to be sent.
    std::optional<FP::ItemIdentifier> remoteParent;
    std::string filename;
    bool isFolder = false;
    std::optional<std::string> contentType;  // a UniformType identifier
    std::optional<std::int64_t> documentSize;
    std::optional<Platform::TimePoint> creationDate;
    std::optional<Platform::TimePoint> contentModificationDate;
    std::optional<FP::ItemVersion> version;
    std::optional<FP::FileSystemFlags> flags;
    std::optional<FP::Capabilities> capabilities;
    std::optional<std::vector<FP::DecorationIdentifier>> decorations;
    std::optional<FP::UserInfo> userInfo;

    // The file in the domain's contents folder that holds the item's local contents; none while the
    // file is dataless.
    std::optional<std::string> contentFile;
    bool synced = false;   // the extension knows the item (it listed or created it)
    // A creation of the item went to the extension. Whatever its answer, the other side may hold what
    // it made (an answer lost on its way), so a deletion of the item goes to the extension too.
    bool createSent = false;
    bool deleted = false;  // deleted here; the deletion is still to be sent
    bool trashed = false;  // moved to the trash here; still to be sent
    FP::ItemFields dirty = FP::ItemFields::none;  // changes of a synced item still to be sent
    // The version the unsent contents were written against.
    std::optional<FP::ItemVersion> baseVersion;
    // The contents programs here last knew at the item: the content version last opened for reading,
    // or saved from here, or `ownContentsOnly`. None while no program here has known the item. A later
    // version that no program opened since came from elsewhere unseen, and a save over it was not
    // made in the knowledge of it.
    std::optional<std::string> knownContents;
    Hold hold = Hold::none;
    std::string holdDomain;
    int holdCode = 0;
    int attempts = 0;
    std::optional<Platform::TimePoint> retryAt;
    // An atomic save's replaced item: its deletion waits until this item's change is sent.
    std::optional<FP::ItemIdentifier> after;
    // The name and folder the extension knows a renamed or moved item by, until it learns the new
    // ones: another item given that place meanwhile must not be sent before, or the extension takes
    // it for a save over this one.
    std::optional<std::pair<FP::ItemIdentifier, std::string>> formerPlace;
    // Written through a handle that is not closed yet (merely being open for writing does not
    // count). Still set when the replica is loaded again, the write was cut off (the process ended
    // first): the contents may be only part of what was written.
    bool writeOpen = false;
    // A folder deleted here: what it held below when it was, each item in the version it had. Its
    // deletion takes nothing else along on the other side.
    std::optional<std::vector<FP::Request::Held>> heldBelow;

    // Forgets what held the item back and its failed attempts: it is tried again at once.
    void releaseHold() {
        hold = Hold::none;
        holdDomain.clear();
        holdCode = 0;
        attempts = 0;
        retryAt.reset();
    }
    // Something of the item is still to be sent (or was held back).
    bool hasPendingWork() const { return !synced || deleted || trashed || FP::any(dirty); }
    // Local contents the extension has not received.
    bool hasUnsentContents() const {
        return !isFolder && contentFile && (!synced || FP::contains(dirty, FP::ItemFields::contents));
    }
    // The version a save here is made against: the one shown, unless programs here last knew other
    // contents at the item and none of them opened it since (then that version, as far as known).
    std::optional<FP::ItemVersion> versionSavedOver() const {
        if (!version || !knownContents || *knownContents == version->contentVersion) return version;
        return FP::ItemVersion{*knownContents, version->metadataVersion};
    }
    // The item as a template or a pending item: its properties, with the local values.
    FP::ItemRecord record() const;

    bool operator==(const ReplicaItem&) const = default;
};

class ReplicaStore {
public:
    // Opens (or creates) the replica database of a domain folder. Throws SQLite::Error.
    explicit ReplicaStore(const std::filesystem::path& file);
    ~ReplicaStore();
    ReplicaStore(const ReplicaStore&) = delete;
    ReplicaStore& operator=(const ReplicaStore&) = delete;

    std::vector<ReplicaItem> loadAll();
    void put(const ReplicaItem& item);
    void remove(const FP::ItemIdentifier& identifier);
    std::optional<std::string> meta(const std::string& key);
    void setMeta(const std::string& key, const std::optional<std::string>& value);
    // Runs the writes of the body in one transaction. Whatever fails, the body or the commit, the
    // transaction is rolled back before the error goes on: a commit that fails may leave it open, and
    // every later batch would then fail to begin.
    template <typename Body>
    void batch(Body&& body) {
        begin();
        try {
            body();
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }

private:
    void begin();
    void commit();
    void rollback();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace FileProviderHost
