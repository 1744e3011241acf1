#pragma once
// One registered domain at work: its extension instance, its replica and the state machine that
// sends local changes, enumerates remote ones, fetches contents and keeps what the errors hold back.
// Internal to the host. Locking: one mutex guards the replica and the state; the extension is never
// called with it held (an extension may answer on the calling thread). The replica's file is written
// after that mutex is released, under a mutex of its own that is always taken first.
#include "FileProviderHost/DomainFileSystem.h"
#include "FileProviderHost/DomainRegistry.h"
#include "FileProviderHost/Replica.h"
#include "Platform/FileProvider/Manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace FileProviderHost {

struct RuntimeSettings {
    std::chrono::seconds retryInitialDelay{30};
    std::chrono::seconds retryMaximumDelay{600};
    // HostConfiguration::presentError for this domain.
    std::function<void(std::exception_ptr)> presentError;
    // HostConfiguration::notify for this domain: a title and a body.
    std::function<void(const std::string&, const std::string&)> notify;
    // Changes sent to the extension at once; the rest wait their turn. Each one the extension works on
    // holds a thread, a connection and a copy of the contents, so a thousand new files are not a
    // thousand of each.
    std::size_t maximumOperations = 8;
};

class DomainRuntime : public std::enable_shared_from_this<DomainRuntime> {
public:
    using StateChanged = std::function<void(const DomainRecord&)>;

    DomainRuntime(DomainRecord record, std::filesystem::path folder, std::filesystem::path userVisibleFolder,
                  std::shared_ptr<FP::ReplicatedExtension> extension, RuntimeSettings settings, StateChanged stateChanged);
    ~DomainRuntime();

    // Where files on their way into the domain's contents wait (the host's snapshots, and what the
    // extension stages there as the manager's temporary directory): beside the contents, on their
    // file system, so a fetched file is moved in by a rename.
    static std::filesystem::path stagingFolder(const std::filesystem::path& domainFolder) { return domainFolder / "staging"; }

    // Loads the replica and starts the working set's enumeration.
    void start();
    // Invalidates the extension; waiters complete with domain-not-found; later completions are dropped.
    void stop();
    const FP::Domain& domain() const { return domain_; }
    DomainRecord record();
    std::filesystem::path userVisibleFolder();

    // MARK: Manager calls
    void setDisplayName(const std::string& displayName, const std::filesystem::path& userVisibleFolder);
    // Adding the domain again ends a pause.
    void resumeAfterAdd();
    void signalEnumerator(const FP::ItemIdentifier& container, FP::ErrorCompletion completion);
    void signalErrorResolved(const FP::Error& error, FP::ErrorCompletion completion);
    void requestModificationOfFields(FP::ItemFields fields, const FP::ItemIdentifier& identifier,
                                     FP::ErrorCompletion completion);
    void getUserVisibleURL(const FP::ItemIdentifier& identifier,
                           std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion);
    std::optional<FP::ItemIdentifier> identifierForUserVisibleFile(const std::filesystem::path& url);
    // The item's user info as the extension last described it (empty when it gave none); nothing
    // for an unknown, deleted or trashed item.
    std::optional<FP::UserInfo> userInfo(const FP::ItemIdentifier& identifier);
    std::shared_ptr<FP::Enumerator> pendingItemsEnumerator();
    void waitForChangesBelow(const FP::ItemIdentifier& identifier, FP::ErrorCompletion completion);
    void disconnect(const std::string& reason, FP::DisconnectionOptions options, FP::ErrorCompletion completion);
    void reconnect(FP::ErrorCompletion completion);
    // Removes the replica's folder. Files with unsent contents are copied first into a new folder
    // beside the drive's folder (also with removeAll: nothing unsent is dropped); answers it.
    std::optional<std::filesystem::path> removeLocalData(FP::DomainRemovalMode mode);
    void runDueWork();

    // MARK: File system (DomainFileSystem's calls)
    Entry stat(std::string_view path, std::stop_token stop);
    Entry stat(FileHandle handle);
    std::vector<Entry> list(std::string_view path, std::stop_token stop);
    FileHandle open(std::string_view path, OpenMode mode, const FP::Request& request, std::stop_token stop);
    FileHandle create(std::string_view path, std::stop_token stop, bool recorded);
    std::string read(FileHandle handle, std::uint64_t offset, std::size_t size);
    std::size_t read(FileHandle handle, std::uint64_t offset, char* buffer, std::size_t size);
    std::string contentsIdentity(FileHandle handle);
    void setChangeListener(std::function<void(std::vector<std::string>)> listener);
    void write(FileHandle handle, std::uint64_t offset, std::string_view bytes);
    void append(FileHandle handle, std::string_view bytes);
    void truncate(FileHandle handle, std::uint64_t size);
    void flush(FileHandle handle);
    void close(FileHandle handle);
    Entry makeDirectory(std::string_view path, std::stop_token stop);
    void rename(std::string_view from, std::string_view to, std::stop_token stop, bool replace);
    void removeFile(std::string_view path, std::stop_token stop);
    void removeDirectory(std::string_view path, std::stop_token stop);
    void moveToTrash(std::string_view path, std::stop_token stop);

private:
    using Lock = std::unique_lock<std::mutex>;
    using Calls = std::vector<std::function<void()>>;
    struct Operation;
    struct OpenFile;
    // Writes at the offset, or at the end of the handle's contents when there is none.
    void writeContents(FileHandle handle, std::optional<std::uint64_t> offset, std::string_view bytes);
    struct Fetch;
    struct Listing;
    class ListingObserver;
    class ChangesObserver;

    // MARK: Replica index (mutex held)
    static constexpr ItemKey rootKey = 1;
    ReplicaItem* find(const FP::ItemIdentifier& identifier);
    // The item a key names, under whatever identifier it has now; none once it is gone.
    ReplicaItem* find(ItemKey key);
    // The item at a key that a path resolved to before the lock was taken again: ENOENT once gone.
    ReplicaItem& found(ItemKey key);
    bool isActive() const { return !stopped_ && record_.state == DomainRecord::State::active; }
    // Held back for good, itself or through a new folder that holds it: excluded from sync, or
    // refused until it changes. Such an item is not waiting to be sent.
    bool isKeptHereForGood(const ReplicaItem& item);
    // Another child whose name is the same text in another Unicode form: the service holds one name
    // for both, so the drive cannot hold both either.
    ReplicaItem* canonicalTwin(const FP::ItemIdentifier& parent, std::string_view name);
    static bool renamedSince(const ReplicaItem& item, const Operation& operation);
    bool isPending(const ReplicaItem& item) const { return item.hasPendingWork() || operations_.count(item.identifier) > 0; }
    int writersOf(const ReplicaItem& item) const;
    void fetchCompleted(ItemKey key, const std::shared_ptr<Fetch>& fetch,
                        std::optional<std::filesystem::path> file, FP::ItemPointer item, std::exception_ptr error);
    void insert(ReplicaItem item);
    void erase(const FP::ItemIdentifier& identifier);
    void eraseSubtree(const FP::ItemIdentifier& identifier);
    // Erases an item deleted here, with what it holds, remembering them in goneHere_.
    void eraseDeletedHere(const FP::ItemIdentifier& identifier);
    // Forgets the deletions no listing or change report still on its way was asked for before.
    void forgetAnsweredDeletions();
    // Every change of an indexed item's folder or name goes through here, so the folder's index
    // of names stays true.
    void setPlace(ReplicaItem& item, const FP::ItemIdentifier& parent, const std::string& filename);
    void setParent(ReplicaItem& item, const FP::ItemIdentifier& parent) { setPlace(item, parent, item.filename); }
    void setName(ReplicaItem& item, const std::string& filename) { setPlace(item, item.parent, filename); }
    void indexChild(const ReplicaItem& item);
    void unindexChild(const ReplicaItem& item);
    // The identifiers of a folder's children (a copy: the caller may change the folder).
    std::vector<FP::ItemIdentifier> childrenOf(const FP::ItemIdentifier& parent) const;
    ReplicaItem& rekey(ReplicaItem& item, const FP::ItemIdentifier& identifier);
    // Record a change for the replica's file; it is written by save() once the mutex is released.
    void persist(const ReplicaItem& item);
    void unpersist(const FP::ItemIdentifier& identifier);
    void persistMeta(const std::string& key, const std::optional<std::string>& value);
    // Writes every change recorded up to `upTo` (changeCount_ when it was read), with whatever else
    // is recorded by then, in one transaction: many calls' changes cost one commit. Mutex not held;
    // returns once they are in the file: true. A write that fails is logged, its changes stay
    // recorded for the next save, and the answer is false.
    bool save(std::uint64_t upTo);
    // Unlocks, then saves what was recorded until then; answers as save does.
    bool unlockAndSave(Lock& lock);
    // Unlocks, then saves what the handle changed (OpenFile::recorded); answers as save does.
    bool unlockAndSave(Lock& lock, const OpenFile& file);
    // The open file of a handle (mutex held); EBADF when there is none, or when `writing` and it is
    // not open for writing.
    std::shared_ptr<OpenFile> openFile(FileHandle handle, bool writing = false);
    // Before a handle's first change of the contents: the replica's file records its item as being
    // written, so a restart that finds the handle never closed sets what it wrote aside. Mutex not
    // held; EIO when that cannot be recorded.
    void startWriting(const std::shared_ptr<OpenFile>& file);
    // An open whose item could not be recorded: closes the handle it made and fails with EIO.
    // Mutex not held.
    [[noreturn]] void failWithoutHandle(FileHandle handle);
    // A call that made a new item (a folder, a file open as `handle`) and whose save failed: unless
    // a save since wrote it after all (true: the call succeeds), the item is taken back, with the
    // handle, so that the call answers EIO with nothing of it left or sent. Mutex not held.
    bool recordedOrTakenBack(ItemKey key, std::uint64_t recorded, std::optional<FileHandle> handle = std::nullopt);
    void trackPending(const ReplicaItem& item);
    std::vector<ReplicaItem*> visibleChildren(const FP::ItemIdentifier& parent);
    bool hasVisibleChildren(const FP::ItemIdentifier& parent);
    ReplicaItem* visibleChild(const FP::ItemIdentifier& parent, std::string_view name);
    bool isDescendant(const FP::ItemIdentifier& identifier, const FP::ItemIdentifier& ancestor);
    std::optional<std::filesystem::path> relativePath(const FP::ItemIdentifier& identifier);
    Entry entry(const ReplicaItem& item);
    FP::ItemIdentifier newLocalIdentifier();
    std::filesystem::path contentPath(const std::string& contentFile) const;
    void removeContentFile(ReplicaItem& item);
    // Records the item's present path for the change listener: what it shows is about to change by
    // something other than a call of the file system view.
    void noteChange(const ReplicaItem& item);

    // MARK: Paths (may block on enumerations; mutex not held on entry)
    std::vector<std::string> components(std::string_view path);
    // The item at the path, each folder on the way listed first; throws ENOENT.
    ItemKey resolve(std::string_view path, std::stop_token stop);
    // The parent folder (listed) and the last component.
    std::pair<ItemKey, std::string> resolveParent(std::string_view path, std::stop_token stop);
    void ensureListed(ItemKey folder, std::stop_token stop);
    // The extension's limit of folder levels, if it has one (the extension is asked: mutex not held).
    std::optional<std::int64_t> folderDepthLimit();
    // EMLINK when an item placed at the path (its folders and files below included) would lie deeper
    // than the limit allows: the service would refuse it for good. Mutex held.
    void refuseBeyondDepthLimit(std::optional<std::int64_t> limit, std::string_view path, const ReplicaItem* placed,
                                bool isFolder);
    void ensureRootItem(std::stop_token stop);
    void throwIfUnusable(Lock& lock);

    // Contents whose write never ended (the process went first) are set aside as a new item beside
    // theirs, never sent over the service's version; answers the calls that follow (notices, and a
    // fresh description of each item that shows the service's version again).
    Calls setAsideCutOffWrites();
    // A free name beside the others in the folder: the name itself, else with " 2", " 3"… before
    // its extension.
    std::string freeName(const FP::ItemIdentifier& parent, const std::string& name);
    // Asks the extension for the item as it stands and applies it, unless local contents override it.
    std::function<void()> redescribe(ItemKey key);

    // MARK: Local changes (mutex held)
    void markLocalChange(ReplicaItem& item, FP::ItemFields fields);
    void deleteLocally(ReplicaItem& item, bool trash);
    // deleteLocally for one item; answers the items below it whose operations are under way, which
    // are deleted in turn.
    std::vector<FP::ItemIdentifier> deleteOneLocally(ReplicaItem& item, bool trash);
    FP::Capabilities capabilitiesOf(const ReplicaItem& item) const;

    // MARK: Sending (mutex held; calls run after unlocking)
    Calls pump();
    bool isReady(const ReplicaItem& item, Platform::TimePoint now);
    bool isBlockedByHeldDependency(const ReplicaItem& item);
    // The new folder above the item that is held back (the nearest one): nothing below it can be
    // sent before it is.
    ReplicaItem* heldNewFolderAbove(const ReplicaItem& item);
    // What the item, not under way itself, waits for and is held back: a new folder above it, the
    // save that replaced it, or the item the extension still knows by its place. None when the
    // item can be sent as soon as it is ready.
    ReplicaItem* heldItemAhead(const ReplicaItem& item);
    // The extension may still know `other` by the place `item` now has: its former place, or the
    // place its operation under way was sent with (or passes through).
    bool holdsPlaceOf(const ReplicaItem& other, const ReplicaItem& item);
    // A pending item the extension still knows by the place this item now takes (the first by
    // identifier when several do).
    ReplicaItem* formerOccupant(const ReplicaItem& item);
    // Its next change gives the extension the item at a place (a creation, a rename or a move).
    static bool takesPlace(const ReplicaItem& item);
    // A rename and move whose passing place (the new folder under the old name, or the old folder
    // under the new name) another item's operation under way holds.
    bool passesThroughBusyPlace(const ReplicaItem& item);
    // The save of the replaced item's place that its deletion waits for: the item that replaced it,
    // or whatever replaced that in turn, while under way or still to be sent; none once every one is
    // answered or gone here.
    ReplicaItem* awaitedReplacement(const ReplicaItem& item);
    // What the item's change that gives it its place says it replaces there: the item the extension
    // knows by that place that a save over the name replaced (directly, or through saves over it
    // the extension has not placed there yet) with the version held here, or none when the name was
    // free here.
    FP::Request::Replaced replacedAtPlace(const ReplicaItem& item);
    // A replaced item whose replacement is held back: it waits with it.
    bool waitsOnHeldItem(const ReplicaItem& item);
    // The operation is still the one under way for its item (not dropped since it was decided).
    bool isUnderWay(const Operation& operation) const;
    // An operation decided and not sent: no longer under way, its change waits to be sent again.
    void withdraw(const Operation& operation);
    std::optional<std::function<void()>> startOperation(ReplicaItem& item);
    void operationCompleted(FP::ItemIdentifier identifier, std::uint64_t operationId, FP::ItemPointer result,
                            FP::ItemFields stillToSend, bool shouldFetchContent, std::exception_ptr error);
    void applyOperationError(ReplicaItem& item, const Operation& operation, const std::exception_ptr& error);
    void hold(ReplicaItem& item, Hold reason, const FP::Error* error);
    void pause();
    // A user's access met the pause: the error panel, once per pause.
    void announcePause();
    std::chrono::seconds backoff(int attempts) const;
    // What a folder deleted here held below is fixed when the user deleted it: what the extension
    // reports of it since is never taken for known. Only this computer's own operations change what
    // it knows there (a save that was on its way): the answer to one, `item` as answered (sent as
    // `sentAs`), goes into what the deleted folders above it hold.
    void recordAnswerBelowDeletedFolders(const FP::ItemIdentifier& sentAs, const ReplicaItem& item);

    // MARK: Remote changes (mutex held)
    // `describedAt` is remoteSequence_ when the extension was asked for the record: a record asked
    // for before a deletion made here was answered describes an item that is no longer there.
    void applyRemote(const FP::ItemRecord& record, std::uint64_t describedAt);
    void applyRemoteDeletion(const FP::ItemIdentifier& identifier);
    // The deletions of one report or listing, each knowing what else goes with it.
    void applyRemoteDeletions(const std::vector<FP::ItemIdentifier>& identifiers);
    // Keeps an item with unsent data, or a file a program holds open for writing, as a new local
    // item; answers whether anything was kept.
    bool keepOrErase(const FP::ItemIdentifier& identifier);
    // keepOrErase for one item, once what lies below it is done (`keptBelow`: something there stayed).
    bool keepOrEraseOne(const FP::ItemIdentifier& identifier, bool keptBelow);
    // A file kept only because it was open for writing is written through: it stays, to be sent.
    void keepWrittenOpenFile(ItemKey key);
    // Its last writer closed: a file kept only because it was open, and never written, goes.
    void releaseKeptOpen(ItemKey key);

    // MARK: The tree (mutex held)
    // Why applying the report would break the replica's tree: a loop it makes, an item below a file, a
    // shown item moved nowhere or into a folder the report deletes. None when the tree stays a tree.
    std::optional<std::string> treeBreakIn(const std::vector<FP::ItemRecord>& records,
                                           const std::vector<FP::ItemIdentifier>& deletions);
    // The failure a report or listing refused for that reason is taken for (logged here): it is asked
    // for again as after any failed enumeration.
    static std::exception_ptr treeRefusal(const std::string& reason);
    // The records of a report or listing, into `records`, and the failure it is taken for when it
    // cannot be read or would break the tree (none: apply it).
    std::exception_ptr takeRecords(const std::vector<FP::ItemPointer>& items, const std::vector<FP::ItemIdentifier>& deletions,
                                   std::vector<FP::ItemRecord>& records);
    // The items below a folder, each once, nearest first: never by recursion, and a loop among
    // parents ends.
    std::vector<FP::ItemIdentifier> itemsBelow(const FP::ItemIdentifier& folder) const;
    // The items a save over their name replaced, when that save never got there (the item that took
    // the name is gone on the other side first, or the extension put it elsewhere): they are shown and
    // kept again, and their deletion, the second half of the save, is not sent.
    void giveBackReplaced(const FP::ItemIdentifier& replacing);
    // The user's save over a name lies in this item's contents, and only here: the item took the name
    // of another (an editor's scratch file renamed over the file it saves), and that rename still has
    // to reach the other side, which holds the contents under the scratch name only.
    bool savesOverReplaced(const ReplicaItem& item);
    // An item in a folder gone on the other side only by a move made here goes back to where the
    // extension has it; answers whether it went.
    bool returnToRemoteParent(const FP::ItemIdentifier& identifier, const FP::ItemIdentifier& goneFolder);
    // The extension's description of the item, except what local changes still to be sent override;
    // a new content version makes local contents dataless unless they are that version.
    void applyProperties(ReplicaItem& item, const FP::ItemRecord& record, bool contentsAreCurrent);
    // A file of this computer's was moved aside from the place (its creation or move met another's
    // file there, and it went beside it): the file that holds the place now, or comes to it from the
    // other side, was never seen here.
    void displace(const FP::ItemIdentifier& parent, const std::string& name, const ReplicaItem& movedAside);
    // The item came to its place from the other side: a place of a file moved aside makes it unseen.
    void arrived(ReplicaItem& item);
    // Forgets the places no working-set sync that began after them brought anything to: the file that
    // took the place is gone too.
    void forgetDisplacedBefore(std::uint64_t generation);
    void persistDisplaced();
    Calls startWorkingSetSync();
    void workingSetListed(std::uint64_t generation, std::optional<FP::SyncAnchor> anchor,
                          std::vector<FP::ItemPointer> items, std::exception_ptr error);
    void workingSetChanged(std::uint64_t generation, std::vector<FP::ItemPointer> updates,
                           std::vector<FP::ItemIdentifier> deletions, std::optional<FP::SyncAnchor> anchor,
                           bool moreComing, std::exception_ptr error);
    void enumerationFailed(const std::exception_ptr& error);
    void listingFinished(ItemKey folder, std::vector<FP::ItemPointer> items, std::exception_ptr error);
    Calls startListing(const FP::ItemIdentifier& folder, std::function<void(std::vector<FP::ItemPointer>, std::exception_ptr)> done);

    // MARK: Waiters (mutex held)
    bool isSettledBelow(ItemKey key);
    Calls settleWaiters();
    // Saves what the call changed, then runs its calls and the waiters' completions; unlocks.
    // Answers whether the save wrote the changes (a file system call then answers EIO).
    bool finish(Lock& lock, Calls calls);
    // Runs calls into the extension (mutex not held); none once the domain has stopped. stop() waits
    // for those under way, so nothing reaches the extension after it was invalidated, and every task
    // the extension started is one its invalidation cancels and waits for.
    void callExtension(Calls& calls);

    // MARK: Contents
    void fetch(ItemKey key, const FP::Request& request, std::stop_token stop);
    std::string adoptFetchedFile(const std::filesystem::path& file);
    // The fetched contents could not be moved in for want of room: logged, and the notice to give.
    Calls fetchDidNotFit(const ReplicaItem& item);
    std::optional<std::filesystem::path> snapshot(const ReplicaItem& item);

    FP::Domain domain_;
    DomainRecord record_;
    std::filesystem::path folder_;
    std::filesystem::path userVisibleFolder_;
    std::shared_ptr<FP::ReplicatedExtension> extension_;
    RuntimeSettings settings_;
    StateChanged stateChanged_;

    // Taken before mutex_, never while holding it: one writer of the replica's file at a time, in the
    // order the changes were recorded.
    std::mutex saveMutex_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool stopped_ = false;
    // Calls into the extension under way (see callExtension).
    int extensionCalls_ = 0;
    std::unique_ptr<ReplicaStore> store_;
    // Changes recorded and not yet handed to a save: an item's record (none: removed), meta values,
    // and whether the set of listed folders changed. changeCount_ counts every change recorded,
    // savedCount_ those in the file.
    std::unordered_map<FP::ItemIdentifier, std::optional<ReplicaItem>, FP::ItemIdentifierHash> unsaved_;
    std::map<std::string, std::optional<std::string>> unsavedMeta_;
    bool listedUnsaved_ = false;
    std::uint64_t changeCount_ = 0;
    std::atomic<std::uint64_t> savedCount_{0};
    std::unordered_map<FP::ItemIdentifier, ReplicaItem, FP::ItemIdentifierHash> items_;
    // Every key of an item in items_ (its own and merged ones) to its identifier now.
    std::unordered_map<ItemKey, FP::ItemIdentifier> keys_;
    ItemKey nextKey_ = rootKey + 1;
    // A folder's children by name, so finding one name or making a new one costs the same in a
    // folder of ten thousand as in an empty one. Names that are not in their composed Unicode form
    // (rare) are also filed under that form, for the check that a folder holds one form only.
    struct Children {
        std::unordered_multimap<std::string, FP::ItemIdentifier> byName;
        std::unordered_multimap<std::string, FP::ItemIdentifier> byComposedName;
    };
    std::unordered_map<FP::ItemIdentifier, Children, FP::ItemIdentifierHash> children_;
    std::set<FP::ItemIdentifier> pending_;
    // Keys of the few items that have a formerPlace, and of replaced items (an `after`), so that
    // finding them never walks every pending item. Kept loosely: an entry whose item no longer has
    // one is dropped when next met.
    std::unordered_set<ItemKey> relocated_;
    std::unordered_set<ItemKey> replaced_;
    // Files gone on the other side that a program still held open for writing, kept until it writes
    // or closes (see keepOrEraseOne).
    std::unordered_set<ItemKey> keptOpen_;
    std::map<FP::ItemIdentifier, std::shared_ptr<Operation>> operations_;
    std::uint64_t nextOperationId_ = 1;
    std::map<FileHandle, std::shared_ptr<OpenFile>> openFiles_;
    FileHandle nextHandle_ = 1;
    std::map<ItemKey, std::shared_ptr<Fetch>> fetches_;
    std::map<ItemKey, std::shared_ptr<Listing>> listings_;
    std::set<FP::ItemIdentifier> listed_;
    bool rootItemKnown_ = false;
    // The user has been told of the current pause (presentError); a new pause tells again.
    bool pauseAnnounced_ = false;
    // The log has said why reads fail during the current disconnection; a new one says it again.
    bool disconnectionAnnounced_ = false;
    ReplicaItem root_;
    // Items written by the remote side since this count began: a full listing removes only what it
    // knew before it started.
    std::uint64_t remoteSequence_ = 0;
    std::unordered_map<FP::ItemIdentifier, std::uint64_t, FP::ItemIdentifierHash> remoteSeen_;
    // Items deleted here and gone from the replica, each with the count when it went. A listing or
    // change report asked for before then may still describe them; they never come back through it.
    std::unordered_map<FP::ItemIdentifier, std::uint64_t, FP::ItemIdentifierHash> goneHere_;
    // What the report or listing being applied deletes: no item goes back into a folder it deletes.
    std::set<FP::ItemIdentifier> deletedNow_;
    // Places of files moved aside (see displace), each with the working-set sync started last when it
    // was: the next sync brings what took the place. Saved in the replica's meta "displaced".
    std::map<std::pair<FP::ItemIdentifier, std::string>, std::uint64_t> displaced_;

    // The working set's enumeration.
    std::optional<FP::SyncAnchor> anchor_;
    bool workingSetBusy_ = false;
    bool workingSetAgain_ = false;
    std::uint64_t workingSetGeneration_ = 0;
    std::uint64_t listingStartSequence_ = 0;
    // remoteSequence_ when the running working-set sync asked the extension.
    std::uint64_t workingSetAskedAt_ = 0;
    int workingSetAttempts_ = 0;
    std::optional<Platform::TimePoint> workingSetRetryAt_;
    std::optional<FP::Error> workingSetHold_;

    struct Waiter {
        ItemKey below = rootKey;
        FP::ErrorCompletion completion;
    };
    std::vector<Waiter> waiters_;

    // Told (after unlocking) the paths of items changed other than through the file system view.
    std::function<void(std::vector<std::string>)> changeListener_;
    std::vector<std::string> changedPaths_;
};

}  // namespace FileProviderHost
