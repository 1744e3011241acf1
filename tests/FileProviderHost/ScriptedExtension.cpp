/*
 * Plays both the remote service, a tree of nodes in memory, and the extension through which the
 * host sees it. Edits from a test and calls from the host change the same nodes and append ids to
 * a journal, whose sequence numbers serve as sync anchors. Fetch, create, modify and delete first
 * record the call, then use up a scripted failure if one waits, then act on the nodes, and answer
 * through deliver, which may hold, repeat, delay or move the answer to another thread. Shared
 * state is guarded by mutex_, which is released before an answer runs, so that a completion can
 * call back in.
 */
#include "ScriptedExtension.h"

#include "Platform/FileProvider/Completion.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace HostTest {

namespace {

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, not
// an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Pages of two items, so every listing of more than two items takes several pages.
class ScriptedEnumerator final : public FP::Enumerator {
public:
    // Keeps the extension alive as long as the enumerator. No position is kept here: it travels in
    // the page or anchor the host passes back.
    ScriptedEnumerator(std::shared_ptr<ScriptedExtension> extension, FP::ItemIdentifier container)
        : extension_(std::move(extension)), container_(std::move(container)) {}

    void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page page) override {
        if (auto error = extension_->takeFailure(ScriptedExtension::Call::enumerate)) {
            extension_->deliverEnumeration([observer, error] { observer->finishEnumeratingWithError(error); });
            return;
        }
        auto items = extension_->listing(container_);
        std::size_t start = 0;
        // The token is "p:" and the index of the next item; a page without that prefix starts at
        // 0. With five items the pages cover 0 to 2, 2 to 4 and 4 to 5, with tokens "p:2" and
        // "p:4" between them.
        if (page.bytes.rfind("p:", 0) == 0) start = std::stoul(page.bytes.substr(2));
        std::size_t end = std::min(items.size(), start + 2);
        // The listing is taken afresh for each page and may have shrunk. For "p:4" with three
        // items left, start is clamped to 3 and the batch is empty instead of reaching past the
        // end.
        std::vector<FP::ItemPointer> batch(items.begin() + static_cast<std::ptrdiff_t>(std::min(start, items.size())),
                                           items.begin() + static_cast<std::ptrdiff_t>(end));
        std::optional<FP::Page> next;
        if (end < items.size()) next = FP::Page{"p:" + std::to_string(end)};
        // Batch and finish form one answer, so holding, delaying or repeating it can't part them.
        // The captures are copies because it may run after this call has returned.
        extension_->deliverEnumeration([observer, batch, next] {
            observer->didEnumerateItems(batch);
            observer->finishEnumeratingUpToPage(next);
        });
    }

    void enumerateChanges(std::shared_ptr<FP::ChangeObserver> observer, FP::SyncAnchor anchor) override {
        // Shares its script with enumerateItems: a failure set for enumerate hits whichever of the
        // two comes first.
        if (auto error = extension_->takeFailure(ScriptedExtension::Call::enumerate)) {
            extension_->deliverEnumeration([observer, error] { observer->finishEnumeratingWithError(error); });
            return;
        }
        // The container plays no part here: changes from the whole tree are reported, whatever
        // this enumerator was made for.
        auto changes = extension_->changesSince(std::stoll(anchor.bytes));
        if (!changes) {
            extension_->deliverEnumeration(
                [observer] { observer->finishEnumeratingWithError(FP::makeError(FP::Error::Code::syncAnchorExpired)); });
            return;
        }
        auto [updates, deletions, upTo] = *changes;
        extension_->deliverEnumeration([observer, updates, deletions, upTo] {
            if (!updates.empty()) observer->didUpdateItems(updates);
            if (!deletions.empty()) observer->didDeleteItemsWithIdentifiers(deletions);
            observer->finishEnumeratingChanges(FP::SyncAnchor{std::to_string(upTo)}, false);
        });
    }

    void currentSyncAnchor(std::function<void(std::optional<FP::SyncAnchor>)> completion) override {
        // Read now, not when the answer runs, so an answer that was held back carries the anchor
        // from the time of the question.
        auto anchor = extension_->currentAnchor();
        extension_->deliverEnumeration([completion, anchor] { completion(FP::SyncAnchor{std::to_string(anchor)}); });
    }

private:
    std::shared_ptr<ScriptedExtension> extension_;
    FP::ItemIdentifier container_;
};

}  // namespace

ScriptedExtension::ScriptedExtension(fs::path scratch) : scratch_(std::move(scratch)) { fs::create_directories(scratch_); }

ScriptedExtension::~ScriptedExtension() = default;

// MARK: The service

std::string ScriptedExtension::addRemote(const std::string& parent, const std::string& name, bool folder,
                                         const std::string& contents, std::optional<FP::Capabilities> capabilities) {
    std::lock_guard lock(mutex_);
    Node n;
    // Ids come from a counter that only goes up, so a deleted node's id isn't given out again. The
    // parent isn't checked; an empty one means the root.
    n.id = "n" + std::to_string(nextId_++);
    n.parent = parent;
    n.name = name;
    n.folder = folder;
    n.contents = contents;
    n.capabilities = capabilities;
    nodes_[n.id] = n;
    journal(n.id);
    return n.id;
}

void ScriptedExtension::changeRemote(const std::string& id, const std::string& contents) {
    std::lock_guard lock(mutex_);
    nodes_.at(id).contents = contents;
    // The version goes up with the contents because itemOf builds both parts of the item version
    // from it. An unknown id makes at() throw.
    nodes_.at(id).version += 1;
    journal(id);
}

void ScriptedExtension::renameRemote(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    // The version stays, so the host sees the new name under an unchanged item version.
    nodes_.at(id).name = name;
    journal(id);
}

void ScriptedExtension::moveRemote(const std::string& id, const std::string& parent) {
    std::lock_guard lock(mutex_);
    // Any parent is taken, even a file or a folder below the moved one. HostTreeTest uses this to
    // script reports that break the tree.
    nodes_.at(id).parent = parent;
    journal(id);
}

void ScriptedExtension::deleteRemote(const std::string& id) {
    std::lock_guard lock(mutex_);
    // An id without a node still gets a journal entry and is reported as a deletion.
    eraseSubtree(id);
}

void ScriptedExtension::expireAnchors() {
    std::lock_guard lock(mutex_);
    journal_.clear();
    // The sequence moves on so that even the newest anchor given out expires. At sequence 7 the
    // minimum becomes 8: anchor 7 is refused, while a fresh currentAnchor of 8 is taken.
    minimumAnchor_ = ++sequence_;
}

std::optional<ScriptedExtension::Node> ScriptedExtension::node(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::optional<ScriptedExtension::Node> ScriptedExtension::childNamed(const std::string& parent, const std::string& name) {
    // No lock here, since children takes it and returns copies.
    for (const auto& n : children(parent)) {
        if (n.name == name) return n;
    }
    return std::nullopt;
}

std::vector<ScriptedExtension::Node> ScriptedExtension::children(const std::string& parent) {
    std::lock_guard lock(mutex_);
    std::vector<Node> out;
    for (const auto& [id, n] : nodes_) {
        if (n.parent == parent) out.push_back(n);
    }
    return out;
}

// The caller holds mutex_ and uses the pointer only under it, as it points into nodes_. Folders
// never match, and except leaves out the node that is itself being saved.
ScriptedExtension::Node* ScriptedExtension::fileNamed(const std::string& parent, const std::string& name,
                                                      const std::string& except) {
    for (auto& [id, n] : nodes_) {
        if (id != except && !n.folder && n.parent == parent && n.name == name) return &n;
    }
    return nullptr;
}

// Only the id is noted, not what happened; changesSince works that out from the nodes. The caller
// holds mutex_.
void ScriptedExtension::journal(const std::string& id) { journal_.emplace_back(++sequence_, id); }

void ScriptedExtension::eraseSubtree(const std::string& id) {
    // One pass over the nodes, then the subtree breadth first: a deep tree takes no stack.
    std::multimap<std::string, std::string> kids;
    for (const auto& [other, n] : nodes_) kids.emplace(n.parent, other);
    std::vector<std::string> below{id};
    // moveRemote can make a loop, and without this set the walk around it would never end.
    std::set<std::string> seen{id};
    for (std::size_t i = 0; i < below.size(); ++i) {
        auto [first, last] = kids.equal_range(below[i]);
        for (auto it = first; it != last; ++it) {
            if (seen.insert(it->second).second) below.push_back(it->second);
        }
    }
    // Children go before their parents: for Docs, t6 and sub the journal gets sub, t6, Docs.
    // changesSince sorts by id, so the host isn't told in this order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        nodes_.erase(*it);
        journal(*it);
    }
}

// MARK: Script and record

void ScriptedExtension::failNext(Call call, std::exception_ptr error, int times) {
    std::lock_guard lock(mutex_);
    // Appended behind failures already waiting for this call, and used up in that order, one per
    // call.
    for (int i = 0; i < times; ++i) failures_[call].push_back(error);
}

// Null means nothing is scripted. It takes mutex_ itself, so callers ask before they lock, and
// before they touch the nodes: a call that fails this way changes nothing.
std::exception_ptr ScriptedExtension::takeFailure(Call call) {
    std::lock_guard lock(mutex_);
    auto& queue = failures_[call];
    if (queue.empty()) return nullptr;
    auto error = queue.front();
    queue.erase(queue.begin());
    return error;
}

void ScriptedExtension::answerFromOtherThreads(bool on) {
    std::lock_guard lock(mutex_);
    otherThreads_ = on;
}

void ScriptedExtension::answerTwice(bool on) {
    std::lock_guard lock(mutex_);
    twice_ = on;
}

void ScriptedExtension::saveOverKeepsIdentity(bool on) {
    std::lock_guard lock(mutex_);
    saveOverKeepsIdentity_ = on;
}

void ScriptedExtension::holdFetches(bool on) {
    std::lock_guard lock(mutex_);
    holdFetches_ = on;
}

int ScriptedExtension::heldFetches() {
    std::lock_guard lock(mutex_);
    return heldFetches_;
}

std::vector<ScriptedExtension::Record> ScriptedExtension::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

int ScriptedExtension::count(Call call) {
    std::lock_guard lock(mutex_);
    // Calls answered with a scripted failure count too, since they are recorded before the failure
    // is taken. Lookups through item and enumerations are not recorded.
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Record& r) { return r.call == call; }));
}

// Fetches are recorded with an empty name, so they can't be counted by file name here.
int ScriptedExtension::count(Call call, const std::string& name) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Record& r) { return r.call == call && r.name == name; }));
}

void ScriptedExtension::waitForAnswers() {
    std::unique_lock lock(mutex_);
    // Waits for answers already given to a thread. Held answers aren't counted and don't block it.
    answered_.wait(lock, [&] { return runningAnswers_ == 0; });
}

void ScriptedExtension::holdAnswers(bool on) {
    std::lock_guard lock(mutex_);
    // Turning this off lets later answers through but leaves those already held until
    // releaseAnswers.
    holdAnswers_ = on;
}

void ScriptedExtension::holdEnumerations(bool on) {
    std::lock_guard lock(mutex_);
    holdEnumerations_ = on;
}

void ScriptedExtension::releaseEnumerations() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(mutex_);
        holdEnumerations_ = false;
        // Taken out under the lock and delivered after it, since deliver locks mutex_ itself. If
        // holdAnswers is on, they are held there again.
        answers.swap(heldEnumerations_);
    }
    for (auto& answer : answers) deliver(answer);
}

// Enumerations pass this gate before the general one in deliver, so a test can hold them back
// while other calls are answered.
void ScriptedExtension::deliverEnumeration(std::function<void()> answer) {
    {
        std::lock_guard lock(mutex_);
        if (holdEnumerations_) {
            heldEnumerations_.push_back(std::move(answer));
            return;
        }
    }
    deliver(std::move(answer));
}

void ScriptedExtension::releaseAnswers() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(mutex_);
        answers.swap(heldAnswers_);
    }
    // Run directly on the calling thread and once each, past the settings for threads, delay and
    // repeats. The hold stays on, so an answer that these bring about is held in its turn.
    for (auto& answer : answers) answer();
}

void ScriptedExtension::delayAnswers(std::chrono::microseconds maximum, unsigned seed) {
    std::lock_guard lock(mutex_);
    answerDelay_ = maximum;
    // The same seed draws the same row of delays. A maximum of zero switches delays off.
    delays_.seed(seed);
}

void ScriptedExtension::invalidate() {
    std::lock_guard lock(mutex_);
    // Remembers how many calls there were: after three calls, callsSinceInvalidation starts at
    // index 3 and gives only what came later.
    invalidatedAt_ = calls_.size();
}

std::vector<ScriptedExtension::Record> ScriptedExtension::callsSinceInvalidation() {
    std::lock_guard lock(mutex_);
    if (!invalidatedAt_) return {};
    return std::vector<Record>(calls_.begin() + static_cast<long>(*invalidatedAt_), calls_.end());
}

// The settings are read under the lock and the answer runs outside it. Held answers are stored
// once, before repeats are worked out.
void ScriptedExtension::deliver(std::function<void()> answer) {
    bool otherThreads, twice;
    std::chrono::microseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        if (holdAnswers_) {
            heldAnswers_.push_back(std::move(answer));
            return;
        }
        otherThreads = otherThreads_;
        twice = twice_;
        if (answerDelay_.count() > 0) {
            // A delay needs a thread of its own, so it overrides answerFromOtherThreads(false).
            otherThreads = true;
            delay = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, answerDelay_.count())(delays_));
        }
    }
    int times = twice ? 2 : 1;
    if (!otherThreads) {
        // Here the completion runs inside the host's own call, before that call has returned its
        // progress.
        for (int i = 0; i < times; ++i) answer();
        return;
    }
    for (int i = 0; i < times; ++i) {
        {
            std::lock_guard lock(mutex_);
            // Counted before the thread starts. Counting inside the thread would let
            // waitForAnswers see zero while an answer is still on its way.
            ++runningAnswers_;
        }
        // The thread is detached, so it holds the extension through self until it has answered and
        // lowered the count.
        std::thread([self = shared_from_this(), answer, delay] {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            answer();
            std::lock_guard lock(self->mutex_);
            --self->runningAnswers_;
            self->answered_.notify_all();
        }).detach();
    }
}

// MARK: The extension

FP::ItemPointer ScriptedExtension::itemOf(const Node& n) const {
    // Takes no lock: the caller either holds mutex_ or passes a copy of the node.
    FP::ItemRecord r;
    r.itemIdentifier = FP::ItemIdentifier(n.id);
    r.parentItemIdentifier = n.parent.empty() ? FP::ItemIdentifier::rootContainer() : FP::ItemIdentifier(n.parent);
    r.filename = n.name;
    r.contentType = n.folder ? FP::UniformType::folder() : FP::UniformType::data();
    if (!n.folder) r.documentSize = static_cast<std::int64_t>(n.contents.size());
    // One counter feeds both parts: version 3 gives "c3" and "m3". Renames and moves leave it
    // alone, so they don't show here.
    r.itemVersion = FP::ItemVersion{"c" + std::to_string(n.version), "m" + std::to_string(n.version)};
    r.capabilities = n.capabilities.value_or(FP::Capabilities::reading | FP::Capabilities::writing |
                                             FP::Capabilities::reparenting | FP::Capabilities::renaming |
                                             FP::Capabilities::deleting);
    r.fileSystemFlags = n.folder ? FP::FileSystemFlags::userReadable | FP::FileSystemFlags::userWritable |
                                       FP::FileSystemFlags::userExecutable
                                 : FP::FileSystemFlags::userReadable | FP::FileSystemFlags::userWritable;
    return FP::makeItem(r);
}

// The reverse of the step in itemOf: the root container becomes the empty parent that nodes use.
std::string ScriptedExtension::parentText(const FP::ItemIdentifier& parent) const {
    return parent.isRootContainer() ? "" : parent.rawValue();
}

std::vector<FP::ItemPointer> ScriptedExtension::listing(const FP::ItemIdentifier& container) {
    std::lock_guard lock(mutex_);
    std::vector<FP::ItemPointer> out;
    if (container.isTrashContainer()) return out;
    for (const auto& [id, n] : nodes_) {
        // The working set is every node at any depth, while other containers list only their
        // direct children.
        if (container.isWorkingSet() || n.parent == parentText(container)) out.push_back(itemOf(n));
    }
    return out;
}

std::optional<std::tuple<std::vector<FP::ItemPointer>, std::vector<FP::ItemIdentifier>, std::int64_t>>
ScriptedExtension::changesSince(std::int64_t anchor) {
    std::lock_guard lock(mutex_);
    if (anchor < minimumAnchor_) return std::nullopt;
    std::map<std::string, bool> touched;  // id → still there
    for (const auto& [seq, id] : journal_) {
        // Judged by the nodes as they are now, so several entries for one id become one report.
        // After anchor 4, entries 5 for n1, 6 for n2 and 7 for n1 give n1 and n2 once each, with 7
        // as the new anchor. A node added and deleted since then comes only as a deletion.
        if (seq > anchor) touched[id] = nodes_.count(id) > 0;
    }
    std::vector<FP::ItemPointer> updates;
    std::vector<FP::ItemIdentifier> deletions;
    for (const auto& [id, present] : touched) {
        if (present) {
            updates.push_back(itemOf(nodes_.at(id)));
        } else {
            deletions.emplace_back(id);
        }
    }
    return std::make_tuple(updates, deletions, sequence_);
}

std::int64_t ScriptedExtension::currentAnchor() {
    std::lock_guard lock(mutex_);
    return sequence_;
}

std::shared_ptr<FP::Progress> ScriptedExtension::item(const FP::ItemIdentifier& identifier, const FP::Request&,
                                                      FP::ItemCompletion completion) {
    FP::ItemPointer answer;
    {
        std::lock_guard lock(mutex_);
        // The root has no node of its own, so its item is made up here.
        if (identifier.isRootContainer()) {
            FP::ItemRecord r;
            r.filename = "Velmora";
            r.contentType = FP::UniformType::folder();
            r.capabilities = rootCapabilities;
            answer = FP::makeItem(r);
        } else if (auto it = nodes_.find(identifier.rawValue()); it != nodes_.end()) {
            answer = itemOf(it->second);
        }
    }
    // Either an item or noSuchItem is passed on, never both.
    deliver([completion, answer] {
        completion(answer, answer ? nullptr : FP::makeError(FP::Error::Code::noSuchItem));
    });
    return FP::Progress::make();
}

void ScriptedExtension::fetchInto(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    // Without a folder, fetched files go to the scratch directory again.
    fetchFolder_ = std::move(folder);
}

std::vector<ino_t> ScriptedExtension::handedOver() {
    std::lock_guard lock(mutex_);
    // Inode numbers in the order the files were handed over. A rename within one file system keeps
    // the number and a copy gets a new one, so a test can tell them apart.
    return handedOver_;
}

std::shared_ptr<FP::Progress> ScriptedExtension::fetchContents(const FP::ItemIdentifier& identifier,
                                                               const std::optional<FP::ItemVersion>&, const FP::Request&,
                                                               FP::FetchContentsCompletion completion) {
    auto progress = FP::Progress::make(1);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Record{Call::fetch, identifier.rawValue(), "", "", FP::ItemFields::none, std::nullopt, {}});
    }
    if (auto error = takeFailure(Call::fetch)) {
        deliver([completion, error] { completion(std::nullopt, nullptr, error); });
        return progress;
    }
    // Works on a copy, so the file is written without the lock, and the item sent with it
    // describes the same bytes even if the node changes meanwhile.
    std::optional<Node> n = node(identifier.rawValue());
    if (!n) {
        deliver([completion] { completion(std::nullopt, nullptr, FP::makeError(FP::Error::Code::noSuchItem)); });
        return progress;
    }
    bool hold;
    {
        std::lock_guard lock(mutex_);
        // Decided once, when the fetch comes in. Turning holdFetches off later doesn't finish a
        // fetch that is already held.
        hold = holdFetches_;
        if (hold) ++heldFetches_;
    }
    if (hold) {
        auto self = shared_from_this();
        // A held fetch is answered only through cancellation, which lowers the count and reports
        // operation_canceled. The handler keeps the extension alive.
        progress->setCancellationHandler([self, completion] {
            {
                std::lock_guard lock(self->mutex_);
                --self->heldFetches_;
            }
            self->deliver([completion] {
                completion(std::nullopt, nullptr, std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))));
            });
        });
        return progress;
    }
    fs::path file;
    {
        std::lock_guard lock(mutex_);
        // Draws on the same counter as the node ids, so two fetches of one item get separate
        // files.
        file = fetchFolder_.value_or(scratch_) / ("fetched-" + std::to_string(nextId_++));
    }
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is handed over.
    std::ofstream(file, std::ios::binary) << n->contents;
    {
        struct stat info {};
        std::lock_guard lock(mutex_);
        // Noted before the answer, because afterwards the host may have moved or removed the file.
        if (::stat(file.c_str(), &info) == 0) handedOver_.push_back(info.st_ino);
    }
    auto item = itemOf(*n);
    progress->setCompletedUnitCount(1);
    deliver([completion, file, item] { completion(file, item, nullptr); });
    return progress;
}

std::shared_ptr<FP::Progress> ScriptedExtension::createItem(FP::ItemPointer itemTemplate, FP::ItemFields fields,
                                                            std::optional<fs::path> contents, FP::CreateItemOptions,
                                                            const FP::Request&, FP::ItemChangeCompletion completion) {
    auto progress = FP::Progress::make(1);
    auto record = FP::ItemRecord::of(*itemTemplate);
    std::optional<std::string> bytes;
    // Read during the call, so that neither the record nor the new node depends on the host's file
    // later.
    if (contents) bytes = readAll(*contents);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Record{Call::create, record.itemIdentifier.rawValue(), record.filename,
                                parentText(record.parentItemIdentifier), fields, bytes, {}});
    }
    if (auto error = takeFailure(Call::create)) {
        deliver([completion, error] { completion(nullptr, FP::ItemFields::none, false, error); });
        return progress;
    }
    FP::ItemPointer answer;
    {
        std::unique_lock lock(mutex_);
        std::string parent = parentText(record.parentItemIdentifier);
        if (!parent.empty() && nodes_.count(parent) == 0) {
            // deliver locks mutex_ itself, so the lock has to go before the answer for an unknown
            // parent.
            lock.unlock();
            auto error = FP::Error::featureUnsupportedError().pointer();
            deliver([completion, error] { completion(nullptr, FP::ItemFields::none, false, error); });
            return progress;
        }
        // With this setting on, creating a file where one of that name exists writes into the
        // existing node: it keeps its id, its version goes up by one, and the answer carries that
        // id. With it off, a second node of the same name is added. Folders always become new
        // nodes.
        if (Node* saved = saveOverKeepsIdentity_ && !record.isFolder() ? fileNamed(parent, record.filename, "") : nullptr) {
            saved->contents = bytes.value_or("");
            saved->version += 1;
            journal(saved->id);
            answer = itemOf(*saved);
        } else {
            Node n;
            n.id = "n" + std::to_string(nextId_++);
            n.parent = parent;
            n.name = record.filename;
            n.folder = record.isFolder();
            n.contents = bytes.value_or("");
            nodes_[n.id] = n;
            journal(n.id);
            answer = itemOf(n);
        }
    }
    progress->setCompletedUnitCount(1);
    {
        std::lock_guard lock(mutex_);
        // The node is already in the tree and the journal, so while the answer is held, an
        // enumeration can report the new item before the host learns its id.
        if (holdCreations_) {
            heldCreations_.push_back([completion, answer] { completion(answer, FP::ItemFields::none, false, nullptr); });
            return progress;
        }
    }
    deliver([completion, answer] { completion(answer, FP::ItemFields::none, false, nullptr); });
    return progress;
}

void ScriptedExtension::holdCreations(bool on) {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        holdCreations_ = on;
        if (!on) held.swap(heldCreations_);
    }
    // Delivered outside the lock and only when the hold is turned off; the other holds in deliver
    // still apply.
    for (auto& answer : held) deliver(answer);
}

std::shared_ptr<FP::Progress> ScriptedExtension::modifyItem(FP::ItemPointer item, const FP::ItemVersion& baseVersion,
                                                            FP::ItemFields changedFields, std::optional<fs::path> contents,
                                                            FP::ModifyItemOptions, const FP::Request&,
                                                            FP::ItemChangeCompletion completion) {
    auto progress = FP::Progress::make(1);
    auto record = FP::ItemRecord::of(*item);
    std::optional<std::string> bytes;
    if (contents) bytes = readAll(*contents);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Record{Call::modify, record.itemIdentifier.rawValue(), record.filename,
                                record.parentItemIdentifier.isTrashContainer() ? "trash" : parentText(record.parentItemIdentifier),
                                changedFields, bytes, baseVersion});
    }
    if (auto error = takeFailure(Call::modify)) {
        deliver([completion, error] { completion(nullptr, FP::ItemFields::none, false, error); });
        return progress;
    }
    FP::ItemPointer answer;
    std::exception_ptr error;
    {
        // The base version is recorded but not compared, so a change made from an old version is
        // taken like any other.
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(record.itemIdentifier.rawValue());
        if (it == nodes_.end()) {
            error = FP::Error::nonExistentItem(record.itemIdentifier).pointer();
        } else if (record.parentItemIdentifier.isTrashContainer()) {
            // As the drive's extension does: a move to the trash is a deletion, answered as gone.
            std::string id = it->first;
            eraseSubtree(id);
            error = FP::Error::nonExistentItem(record.itemIdentifier).pointer();
        } else {
            Node& n = it->second;
            // Only fields named in changedFields are taken over; other differences in the item are
            // ignored.
            if (FP::contains(changedFields, FP::ItemFields::filename)) n.name = record.filename;
            if (FP::contains(changedFields, FP::ItemFields::parentItemIdentifier)) n.parent = parentText(record.parentItemIdentifier);
            // Contents named as changed but without a file leave the bytes and the version as they
            // were.
            if (FP::contains(changedFields, FP::ItemFields::contents) && bytes) {
                n.contents = *bytes;
                n.version += 1;
            }
            // Looked up after the new name and parent are in place, leaving out the node itself.
            // If n5 is renamed onto memo.txt, held by n2, then n2 gets the bytes of n5 and a
            // higher version, n5 is erased, and the host is answered with n2.
            Node* saved = saveOverKeepsIdentity_ && !n.folder ? fileNamed(n.parent, n.name, n.id) : nullptr;
            if (saved) {
                saved->contents = n.contents;
                saved->version += 1;
                journal(saved->id);
                answer = itemOf(*saved);
                const std::string renamed = n.id;
                eraseSubtree(renamed);
            } else {
                journal(n.id);
                answer = itemOf(n);
            }
        }
    }
    // Exactly one of answer and error is set by now, and the lock has been released.
    deliver([completion, answer, error] { completion(answer, FP::ItemFields::none, false, error); });
    return progress;
}

std::shared_ptr<FP::Progress> ScriptedExtension::deleteItem(const FP::ItemIdentifier& identifier, const FP::ItemVersion& base,
                                                            FP::DeleteItemOptions options, const FP::Request&,
                                                            FP::ErrorCompletion completion) {
    auto progress = FP::Progress::make(1);
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // The name is looked up before the node goes, so that removals can be counted by name. It
        // stays empty for an unknown id.
        if (auto it = nodes_.find(identifier.rawValue()); it != nodes_.end()) name = it->second.name;
        calls_.push_back(Record{Call::remove, identifier.rawValue(), name, "", FP::ItemFields::none, std::nullopt, base, options});
    }
    if (auto error = takeFailure(Call::remove)) {
        deliver([completion, error] { completion(error); });
        return progress;
    }
    {
        std::lock_guard lock(mutex_);
        // An id already gone still counts as success, and the check keeps a needless deletion out
        // of the journal. The options are only recorded: a folder goes with everything below it.
        if (nodes_.count(identifier.rawValue()) > 0) eraseSubtree(identifier.rawValue());
    }
    deliver([completion] { completion(nullptr); });
    return progress;
}

std::shared_ptr<FP::Enumerator> ScriptedExtension::enumerator(const FP::ItemIdentifier& container, const FP::Request&) {
    // shared_from_this needs the extension to be owned by a shared_ptr, as HostTestBase makes it.
    return std::make_shared<ScriptedEnumerator>(shared_from_this(), container);
}

}  // namespace HostTest
