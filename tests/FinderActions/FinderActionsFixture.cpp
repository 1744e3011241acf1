/*
 * Builds the surroundings in which an action controller runs: a seeded service, a signed-in
 * account with its stored nodes, an in-process host and a manager that wraps it. A test calls
 * signIn, then syncTree, then startHost, because the sync builds its client from the shared
 * account state and the host lists what the store holds by then. The host's questions are answered
 * from the store, which is opened again for each listing, so a node written by an action shows up
 * the next time the host asks. Signals from a controller go through the recording wrapper, which
 * notes them and hands them on to the host.
 */
#include "tests/FinderActions/FinderActionsFixture.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace FinderActionsTest {

namespace {

// Keeps the order of the nodes; no nodes give an empty list, which is still a valid page.
std::vector<FP::ItemPointer> itemsOf(const std::vector<DriveNode>& nodes) {
    std::vector<FP::ItemPointer> items;
    for (const auto& node : nodes) items.push_back(std::make_shared<DriveItem>(node));
    return items;
}

// The two special containers are tested before the last line, which would otherwise look for
// children of a node with their identifier. Top-level nodes are asked for with nullopt as the
// parent, not with the root's identifier.
std::vector<DriveNode> listing(const FP::ItemIdentifier& container) {
    auto store = DriveSharedState::openMetadataStore();
    if (container.isWorkingSet()) return store.allNodes();
    if (container.isRootContainer()) return store.children(std::nullopt);
    return store.children(container.rawValue());
}

// The journal's number as decimal text: 12 becomes "12".
FP::SyncAnchor currentAnchor() { return FP::SyncAnchor{std::to_string(DriveSharedState::currentAnchor())}; }

// Answers on the calling thread, before the call returns. It keeps the container's identifier and
// no nodes, so one enumerator used twice can give two different listings.
class StoreEnumerator final : public FP::Enumerator {
public:
    explicit StoreEnumerator(FP::ItemIdentifier container) : container_(std::move(container)) {}
    void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page) override {
        // An exception from the store becomes the enumeration's error, so the host gets an end to
        // its request instead of an exception out of this call.
        try {
            observer->didEnumerateItems(itemsOf(listing(container_)));
            // No next page: the call above gave the whole listing, whatever its length.
            observer->finishEnumeratingUpToPage(std::nullopt);
        } catch (...) {
            observer->finishEnumeratingWithError(std::current_exception());
        }
    }
    // Every node again: the host applies what it already has without harm.
    void enumerateChanges(std::shared_ptr<FP::ChangeObserver> observer, FP::SyncAnchor) override {
        try {
            // The anchor passed in is ignored, and only updates are reported: a node that has gone
            // from the store is not announced as deleted.
            observer->didUpdateItems(itemsOf(listing(container_)));
            observer->finishEnumeratingChanges(currentAnchor(), false);
        } catch (...) {
            observer->finishEnumeratingWithError(std::current_exception());
        }
    }
    // Unlike the two enumerations, this hands no error on: an exception while the anchor is read
    // goes to the caller.
    void currentSyncAnchor(std::function<void(std::optional<FP::SyncAnchor>)> completion) override {
        completion(currentAnchor());
    }

private:
    FP::ItemIdentifier container_;
};

// The host's domain manager, recording the signals it passes on.
class RecordingDomainManager final : public FP::DomainManager {
public:
    // The owner is a plain pointer, so the RecordingManager must outlive every domain manager it
    // gives out. The inner manager is shared and stays alive with this object.
    RecordingDomainManager(std::shared_ptr<FP::DomainManager> inner, RecordingManager* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    const FP::Domain& domain() const override { return inner_->domain(); }
    void signalEnumerator(const FP::ItemIdentifier& container, FP::ErrorCompletion completion) override {
        // Noted before it is passed on, so the signal is on record by the time the completion
        // runs, even if the host answers with an error.
        owner_->record(inner_->domain().identifier + " " + container.rawValue());
        inner_->signalEnumerator(container, completion);
    }
    void signalErrorResolved(const FP::Error& error, FP::ErrorCompletion completion) override {
        inner_->signalErrorResolved(error, completion);
    }
    void requestModificationOfFields(FP::ItemFields fields, const FP::ItemIdentifier& identifier,
                                     FP::ModifyItemOptions options, FP::ErrorCompletion completion) override {
        inner_->requestModificationOfFields(fields, identifier, options, completion);
    }
    void getUserVisibleURL(const FP::ItemIdentifier& identifier,
                           std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) override {
        inner_->getUserVisibleURL(identifier, completion);
    }
    void getUserInfo(const FP::ItemIdentifier& identifier,
                     std::function<void(std::optional<FP::UserInfo>, std::exception_ptr)> completion) override {
        // The qualified call skips virtual dispatch and runs the base class's own answer. The flag
        // is read on each call, so a test can switch it while a controller already holds this
        // object.
        if (owner_->userInfoUnsupported) return FP::DomainManager::getUserInfo(identifier, completion);
        inner_->getUserInfo(identifier, completion);
    }
    std::shared_ptr<FP::Enumerator> enumeratorForPendingItems() override { return inner_->enumeratorForPendingItems(); }
    void waitForChangesOnItemsBelowItem(const FP::ItemIdentifier& identifier, FP::ErrorCompletion completion) override {
        inner_->waitForChangesOnItemsBelowItem(identifier, completion);
    }
    void disconnect(const std::string& reason, FP::DisconnectionOptions options, FP::ErrorCompletion completion) override {
        inner_->disconnect(reason, options, completion);
    }
    void reconnect(FP::ErrorCompletion completion) override { inner_->reconnect(completion); }

private:
    std::shared_ptr<FP::DomainManager> inner_;
    RecordingManager* owner_;
};

}  // namespace

// MARK: StoreExtension

std::shared_ptr<FP::Progress> StoreExtension::item(const FP::ItemIdentifier& identifier, const FP::Request&,
                                                   FP::ItemCompletion completion) {
    // The root is answered without a look in the store. An identifier without a row gets an error
    // beside the null item, so the host can tell a missing node from a failed call.
    if (identifier.isRootContainer()) {
        completion(DriveItem::root(), nullptr);
    } else if (auto node = DriveSharedState::openMetadataStore().node(identifier.rawValue())) {
        completion(std::make_shared<DriveItem>(*node), nullptr);
    } else {
        completion(nullptr, FP::Error::nonExistentItem(identifier).pointer());
    }
    // The completion has already run here; the progress object only satisfies the interface.
    return std::make_shared<FP::Progress>();
}

std::shared_ptr<FP::Progress> StoreExtension::fetchContents(const FP::ItemIdentifier&, const std::optional<FP::ItemVersion>&,
                                                            const FP::Request&, FP::FetchContentsCompletion completion) {
    // Refused at once rather than left open, so a host that asks for contents gets an end to its
    // request. Tests on this fixture therefore cannot read a file's bytes through the drive.
    completion(std::nullopt, nullptr, FP::Error::featureUnsupportedError().pointer());
    return std::make_shared<FP::Progress>();
}

std::shared_ptr<FP::Progress> StoreExtension::createItem(FP::ItemPointer, FP::ItemFields, std::optional<fs::path>,
                                                         FP::CreateItemOptions, const FP::Request&,
                                                         FP::ItemChangeCompletion completion) {
    // No item, no fields and no fetch go with the error, which is the whole answer. modifyItem
    // refuses in the same way.
    completion(nullptr, FP::ItemFields::none, false, FP::Error::featureUnsupportedError().pointer());
    return std::make_shared<FP::Progress>();
}

std::shared_ptr<FP::Progress> StoreExtension::modifyItem(FP::ItemPointer, const FP::ItemVersion&, FP::ItemFields,
                                                         std::optional<fs::path>, FP::ModifyItemOptions, const FP::Request&,
                                                         FP::ItemChangeCompletion completion) {
    completion(nullptr, FP::ItemFields::none, false, FP::Error::featureUnsupportedError().pointer());
    return std::make_shared<FP::Progress>();
}

std::shared_ptr<FP::Progress> StoreExtension::deleteItem(const FP::ItemIdentifier&, const FP::ItemVersion&,
                                                         FP::DeleteItemOptions, const FP::Request&,
                                                         FP::ErrorCompletion completion) {
    completion(FP::Error::featureUnsupportedError().pointer());
    return std::make_shared<FP::Progress>();
}

std::shared_ptr<FP::Enumerator> StoreExtension::enumerator(const FP::ItemIdentifier& container, const FP::Request&) {
    // The container is not checked here; it is looked up in the store when the enumeration runs.
    return std::make_shared<StoreEnumerator>(container);
}

// MARK: RecordingManager

std::shared_ptr<FP::DomainManager> RecordingManager::managerForDomain(const FP::Domain& domain) {
    // The host decides whether it knows the domain. Its null is passed on as null, since a wrapper
    // around nothing would look like a working manager and crash on first use.
    auto inner = host_->managerForDomain(domain);
    if (!inner) return nullptr;
    return std::make_shared<RecordingDomainManager>(std::move(inner), this);
}

std::vector<std::string> RecordingManager::signals() {
    // The copy is made under the lock, so the caller can walk through it while other threads go on
    // recording.
    std::lock_guard lock(mutex_);
    return signals_;
}

void RecordingManager::record(const std::string& signal) {
    std::lock_guard lock(mutex_);
    signals_.push_back(signal);
}

// MARK: The fixture

void FinderActionsFixture::SetUp() {
    // Set up first, since the service and the clock used below are inherited from it.
    ClientFixture::SetUp();
    VelmoraTest::installIdentity("fpui");
    // These caches are static, so entries from an earlier test in the same process would otherwise
    // still be there.
    DriveItem::resetCachesForTesting();
    addAccount(account());
    // The tests rely on these shapes: L is protected by user 99, not by the signed-in user 7; P
    // lies one folder deeper than A; MINE is outside the shared folder; and the name of S2 begins
    // with the whole name of the shared folder, while S2 has no areaId.
    service->seed({{"drive", json::parse(R"([
        {"type": "base", "name": "共有フォルダ", "id": "shared", "areaId": "area-shared", "children": [
            {"type": "file", "name": "a.txt", "id": "A", "content": "a"},
            {"type": "file", "name": "b b.txt", "id": "B", "content": "b"},
            {"type": "file", "name": "c'c.txt", "id": "C", "content": "c"},
            {"type": "file", "name": "locked.txt", "id": "L", "content": "l",
             "protectedBy": {"userId": 99, "userName": "佐藤"}},
            {"type": "folder", "name": "docs", "id": "D", "children": [
                {"type": "file", "name": "deep.txt", "id": "P", "content": "p"}]}]},
        {"type": "base", "name": "マイフォルダ", "id": "M", "children": [
            {"type": "file", "name": "mine.txt", "id": "MINE", "content": "m"}]},
        {"type": "base", "name": "共有フォルダ2", "id": "S2", "children": [
            {"type": "file", "name": "near.txt", "id": "NEAR", "content": "n"}]}])")}});
    // Timers follow the fixture's clock, so a 30 s wait in an action costs the test no real 30 s.
    loop = std::make_unique<QtMainExecutor>(clock);
    // The host answers from its own threads: the manual clock waits for it.
    loop->setAnswersHoldTheClock(true);
    // Derived from accountRecord, so the host's domain belongs to the same account that signIn
    // makes active.
    domain = FP::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(accountRecord),
                        "Velmora - taro"};
}

void FinderActionsFixture::TearDown() {
    // The loop goes before the base fixture whose clock it was made on. The manager holds a share
    // of the host, so the host can end only when both pointers have been dropped.
    loop.reset();
    host.reset();
    manager.reset();
    DriveSharedState::setCurrentAccount(std::nullopt);
    DriveItem::resetCachesForTesting();
    ClientFixture::TearDown();
}

void FinderActionsFixture::signIn(std::optional<std::int64_t> sessionUserId) {
    // The tokens are for user 7 whatever sessionUserId says. With nullopt the service still knows
    // the caller, while the stored session does not name one.
    auto tokens = service->issueTokens(7);
    DriveSharedState::setActiveAccount(accountRecord);
    DriveSharedState::Session session;
    session.domain = accountRecord.domain;
    session.loginId = accountRecord.loginId;
    session.accessToken = tokens.accessToken;
    session.refreshToken = tokens.refreshToken;
    session.userId = sessionUserId;
    DriveSharedState::saveSession(session);
    DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device},
                                           DriveSharedState::deviceKeychainAccount, DriveSharedState::legacyDeviceFile());
    // A test may sign in more than once, with another user id; items cached under the earlier
    // session must not survive that.
    DriveItem::resetCachesForTesting();
}

void FinderActionsFixture::syncTree() {
    auto client = DriveSharedState::makeAPIClient();
    // An ASSERT in a helper leaves the helper only: the test that called it runs on.
    ASSERT_TRUE(client);
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
}

void FinderActionsFixture::startHost() {
    FileProviderHost::HostConfiguration configuration;
    configuration.directory = root / "data" / "host";
    configuration.userVisibleDirectory = root / "home";
    // The extension has no state of its own and reads the store, so one instance is as good as
    // another.
    configuration.extensionFactory = [](const FP::Domain&, std::shared_ptr<FP::Manager>) {
        return std::make_shared<StoreExtension>();
    };
    configuration.retryCheckInterval = std::chrono::milliseconds(0);
    host = FileProviderHost::Host::make(configuration);
    std::exception_ptr added;
    host->addDomain(domain, [&](std::exception_ptr error) { added = error; });
    ASSERT_FALSE(added);
    drive = host->userVisibleFolder(domain);
    manager = std::make_shared<RecordingManager>(host);
    // The replica learns the folders as a file manager would show them.
    auto files = host->fileSystem(domain.identifier);
    // Parents come before their children: "共有フォルダ" is listed before "共有フォルダ/docs", and "" is the
    // root. A folder added to the seed needs a place here too if the replica is to know its files.
    for (const char* folder : {"", "共有フォルダ", "共有フォルダ/docs", "マイフォルダ", "共有フォルダ2"}) files->list(folder);
}

std::shared_ptr<DriveActionViewController> FinderActionsFixture::makeController(std::optional<std::string> domainIdentifier) {
    // The callback captures the fixture, so a controller must not complete its request after the
    // fixture is gone.
    ExtensionContext context{std::move(domainIdentifier), [this] { completions.push_back("complete"); }};
    // The copy gives the controller its own share of the manager, which resetting the fixture's
    // member does not take away. Before startHost it is null.
    std::shared_ptr<FP::Manager> connection = manager;
    return std::make_shared<DriveActionViewController>(*loop, std::move(context), [connection] { return connection; });
}

std::shared_ptr<DriveActionViewController> FinderActionsFixture::run(const std::string& actionIdentifier,
                                                                     std::vector<ActionItem> items) {
    auto controller = makeController(domain.identifier);
    controller->prepareForAction(actionIdentifier, std::move(items));
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. If the time
    // limit passes, the test fails but still gets the controller.
    EXPECT_TRUE(runUntil([&] { return controller->isActionTaskDone(); }));
    return controller;
}

std::vector<ActionItem> FinderActionsFixture::ids(const std::vector<std::string>& nodeIds) {
    std::vector<ActionItem> items;
    // The ids are not checked against the store: "ghost" makes an item with no node behind it,
    // which the tests of failed lookups use.
    for (const auto& id : nodeIds) items.push_back(ActionItem{FP::ItemIdentifier(id), ""});
    return items;
}

std::optional<DriveNode> FinderActionsFixture::stored(const std::string& id) {
    return DriveSharedState::openMetadataStore().node(id);
}

std::vector<std::string> FinderActionsFixture::notifications() {
    std::vector<std::string> out;
    for (const auto& row : DriveSharedState::openMetadataStore().notifications(false)) out.push_back(row.title + " / " + row.body);
    // Turned round so that new rows come at the end: a test can note the count before an action
    // and compare only what follows it.
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> FinderActionsFixture::logLines() {
    std::vector<std::string> out;
    for (const auto& entry : journal.entries()) out.push_back(entry.message);
    return out;
}

// An anchor taken just before an action leaves out earlier writes. A node written twice appears
// once, as the result is a set.
std::set<std::string> FinderActionsFixture::journalSince(std::int64_t since) {
    auto store = DriveSharedState::openMetadataStore();
    return DriveSharedState::changedNodeIds(store, since);
}

}  // namespace FinderActionsTest
