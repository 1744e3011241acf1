#pragma once
// A small extension for the host's tests: an in-memory service with a change journal, whose answers
// a test scripts (errors, answers from other threads, answers given twice, fetches that wait to be
// cancelled) and whose calls it records.
#include "Platform/FileProvider/Extension.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

namespace HostTest {

namespace FP = Platform::FileProvider;

class ScriptedExtension final : public FP::ReplicatedExtension,
                                public FP::FolderDepthLimited,
                                public std::enable_shared_from_this<ScriptedExtension> {
public:
    struct Node {
        std::string id;
        std::string parent;  // empty: the root
        std::string name;
        bool folder = false;
        std::string contents;
        int version = 1;
        std::optional<FP::Capabilities> capabilities;
    };
    enum class Call { create, modify, remove, fetch, enumerate };
    struct Record {
        Call call;
        std::string id;  // the item's identifier as the host sent it
        std::string name;
        std::string parent;
        FP::ItemFields fields = FP::ItemFields::none;
        std::optional<std::string> contents;
        FP::ItemVersion base;
        FP::DeleteItemOptions deleteOptions = FP::DeleteItemOptions::none;
    };

    explicit ScriptedExtension(std::filesystem::path scratch);
    ~ScriptedExtension() override;

    // MARK: The service, changed by another user
    std::string addRemote(const std::string& parent, const std::string& name, bool folder, const std::string& contents = "",
                          std::optional<FP::Capabilities> capabilities = std::nullopt);
    void changeRemote(const std::string& id, const std::string& contents);
    void renameRemote(const std::string& id, const std::string& name);
    // Puts the node in another folder as told, whatever that makes of the tree (a wrong answer).
    void moveRemote(const std::string& id, const std::string& parent);
    void deleteRemote(const std::string& id);
    // Empties the change journal: every anchor handed out expires.
    void expireAnchors();
    std::optional<Node> node(const std::string& id);
    std::optional<Node> childNamed(const std::string& parent, const std::string& name);
    std::vector<Node> children(const std::string& parent);

    // MARK: Script
    void failNext(Call call, std::exception_ptr error, int times = 1);
    void answerFromOtherThreads(bool on);
    void answerTwice(bool on);
    // Answers wait, in order, until released: the host meanwhile sees its operations under way.
    void holdAnswers(bool on);
    void releaseAnswers();
    // Listings and change reports are read when asked for, and their answers wait until released
    // while every other answer comes: what they describe is older than what happened meanwhile.
    void holdEnumerations(bool on);
    void releaseEnumerations();
    // Fetches wait until their progress is cancelled, then fail.
    void holdFetches(bool on);
    int heldFetches();
    // Fetched contents are written into this folder (none: the scratch folder given at construction).
    void fetchInto(std::optional<std::filesystem::path> folder);
    // The inode of every file a fetch handed over, in order.
    std::vector<ino_t> handedOver();
    // Answers to creations wait until the hold ends (then all are given, in order).
    void holdCreations(bool on);
    // Every answer comes from another thread after a random wait of up to `maximum` (from the seed),
    // so the answers land anywhere between the host's calls.
    void delayAnswers(std::chrono::microseconds maximum, unsigned seed);
    // A file created or renamed onto the name of another file in its folder saves over that file, as
    // the service does: the node keeps its identity, takes the new contents and is what the answer
    // names; a renamed node is gone once saved over the other.
    void saveOverKeepsIdentity(bool on);
    FP::Capabilities rootCapabilities = FP::Capabilities::reading | FP::Capabilities::writing;
    // The deepest level a folder may lie at (the root's children at level 0); none: no limit.
    std::optional<std::int64_t> folderDepthLimit;
    std::optional<std::int64_t> maximumFolderDepth() override { return folderDepthLimit; }

    // MARK: Record
    std::vector<Record> calls();
    int count(Call call);
    int count(Call call, const std::string& name);
    // Waits for every answer sent from another thread.
    void waitForAnswers();
    // The calls made since the host last invalidated the extension (none before that).
    std::vector<Record> callsSinceInvalidation();

    // MARK: The extension
    void invalidate() override;
    std::shared_ptr<FP::Progress> item(const FP::ItemIdentifier& identifier, const FP::Request& request,
                                       FP::ItemCompletion completion) override;
    std::shared_ptr<FP::Progress> fetchContents(const FP::ItemIdentifier& identifier,
                                                const std::optional<FP::ItemVersion>& requestedVersion,
                                                const FP::Request& request, FP::FetchContentsCompletion completion) override;
    std::shared_ptr<FP::Progress> createItem(FP::ItemPointer itemTemplate, FP::ItemFields fields,
                                             std::optional<std::filesystem::path> contents, FP::CreateItemOptions options,
                                             const FP::Request& request, FP::ItemChangeCompletion completion) override;
    std::shared_ptr<FP::Progress> modifyItem(FP::ItemPointer item, const FP::ItemVersion& baseVersion, FP::ItemFields changedFields,
                                             std::optional<std::filesystem::path> contents, FP::ModifyItemOptions options,
                                             const FP::Request& request, FP::ItemChangeCompletion completion) override;
    std::shared_ptr<FP::Progress> deleteItem(const FP::ItemIdentifier& identifier, const FP::ItemVersion& baseVersion,
                                             FP::DeleteItemOptions options, const FP::Request& request,
                                             FP::ErrorCompletion completion) override;
    std::shared_ptr<FP::Enumerator> enumerator(const FP::ItemIdentifier& container, const FP::Request& request) override;

    // For the enumerator.
    std::vector<FP::ItemPointer> listing(const FP::ItemIdentifier& container);
    // Updates and deletions since the anchor, and the anchor they end at; nothing when it expired.
    std::optional<std::tuple<std::vector<FP::ItemPointer>, std::vector<FP::ItemIdentifier>, std::int64_t>> changesSince(
        std::int64_t anchor);
    std::int64_t currentAnchor();
    std::exception_ptr takeFailure(Call call);
    // Runs the answer here or on another thread, once or twice as scripted.
    void deliver(std::function<void()> answer);
    // An enumeration's answer: held while enumerations are held, else delivered.
    void deliverEnumeration(std::function<void()> answer);

private:
    FP::ItemPointer itemOf(const Node& node) const;
    void journal(const std::string& id);
    void eraseSubtree(const std::string& id);
    // The file node other than `except` that holds the name in the folder (mutex held).
    Node* fileNamed(const std::string& parent, const std::string& name, const std::string& except);
    std::string parentText(const FP::ItemIdentifier& parent) const;

    std::filesystem::path scratch_;
    std::optional<std::filesystem::path> fetchFolder_;
    std::vector<ino_t> handedOver_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::string, Node> nodes_;
    std::vector<std::pair<std::int64_t, std::string>> journal_;
    std::int64_t sequence_ = 0;
    std::int64_t minimumAnchor_ = 0;
    int nextId_ = 1;
    std::map<Call, std::vector<std::exception_ptr>> failures_;
    bool otherThreads_ = false;
    bool twice_ = false;
    bool holdAnswers_ = false;
    bool holdEnumerations_ = false;
    std::vector<std::function<void()>> heldEnumerations_;
    std::vector<std::function<void()>> heldAnswers_;
    bool holdFetches_ = false;
    int heldFetches_ = 0;
    int runningAnswers_ = 0;
    bool holdCreations_ = false;
    bool saveOverKeepsIdentity_ = false;
    std::chrono::microseconds answerDelay_{0};
    std::minstd_rand delays_;
    std::vector<std::function<void()>> heldCreations_;
    std::vector<Record> calls_;
    std::optional<std::size_t> invalidatedAt_;
};

}  // namespace HostTest
