#pragma once
// The action extension against its real peers: the emulator over loopback, the account's store and
// session, the host in process with an extension that describes the stored nodes as the file
// provider extension does (DriveItem: decorations and the actions' user info), a manager that
// records the signals it passes on, and the runtime on QtMainExecutor with the manual clock.
#include "FileProvider/DriveItem.h"
#include "FileProviderHost/Host.h"
#include "FinderActions/ActionSelection.h"
#include "FinderActions/DriveActionViewController.h"
#include "Platform/Desktop/QtMainExecutor.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Client/ClientFixture.h"

#include <atomic>
#include <mutex>

namespace FinderActionsTest {

namespace FP = Platform::FileProvider;
using namespace std::chrono_literals;
using ClientTest::json;
using Platform::Async::QtMainExecutor;

// Lists the account's stored nodes: the root's, a folder's, the working set (every node) and its
// changes (every node again, up to the journal's anchor). Nothing else is served.
class StoreExtension final : public FP::ReplicatedExtension {
public:
    void invalidate() override {}
    std::shared_ptr<FP::Progress> item(const FP::ItemIdentifier& identifier, const FP::Request&,
                                       FP::ItemCompletion completion) override;
    std::shared_ptr<FP::Progress> fetchContents(const FP::ItemIdentifier&, const std::optional<FP::ItemVersion>&,
                                                const FP::Request&, FP::FetchContentsCompletion completion) override;
    std::shared_ptr<FP::Progress> createItem(FP::ItemPointer, FP::ItemFields, std::optional<std::filesystem::path>,
                                             FP::CreateItemOptions, const FP::Request&,
                                             FP::ItemChangeCompletion completion) override;
    std::shared_ptr<FP::Progress> modifyItem(FP::ItemPointer, const FP::ItemVersion&, FP::ItemFields,
                                             std::optional<std::filesystem::path>, FP::ModifyItemOptions, const FP::Request&,
                                             FP::ItemChangeCompletion completion) override;
    std::shared_ptr<FP::Progress> deleteItem(const FP::ItemIdentifier&, const FP::ItemVersion&, FP::DeleteItemOptions,
                                             const FP::Request&, FP::ErrorCompletion completion) override;
    std::shared_ptr<FP::Enumerator> enumerator(const FP::ItemIdentifier& container, const FP::Request&) override;
};

// The host's manager, with every enumerator signal recorded (container identifiers, in order).
class RecordingManager final : public FP::Manager {
public:
    explicit RecordingManager(std::shared_ptr<FP::Manager> host) : host_(std::move(host)) {}
    void addDomain(const FP::Domain& domain, FP::ErrorCompletion completion) override { host_->addDomain(domain, completion); }
    void removeDomain(const FP::Domain& domain, FP::ErrorCompletion completion) override {
        host_->removeDomain(domain, completion);
    }
    void removeDomain(const FP::Domain& domain, FP::DomainRemovalMode mode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) override {
        host_->removeDomain(domain, mode, completion);
    }
    void getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> completion) override {
        host_->getDomains(completion);
    }
    std::shared_ptr<FP::DomainManager> managerForDomain(const FP::Domain& domain) override;
    void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> completion)
        override {
        host_->getIdentifierForUserVisibleFile(url, completion);
    }

    // "<domain> <container>" per signal.
    std::vector<std::string> signals();
    void record(const std::string& signal);
    // Answer user-info requests as a manager that cannot give them.
    std::atomic<bool> userInfoUnsupported{false};

private:
    std::shared_ptr<FP::Manager> host_;
    std::mutex mutex_;
    std::vector<std::string> signals_;
};

class FinderActionsFixture : public ClientTest::ClientFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Signs in as acme / taro with the session's user id (none: a session that has not learnt it).
    void signIn(std::optional<std::int64_t> sessionUserId = 7);
    // The service's whole drive into the store, as a full tree sync writes it.
    void syncTree();
    // Starts the host with the account's domain; its replica knows the stored tree.
    void startHost();

    std::shared_ptr<DriveActionViewController> makeController(std::optional<std::string> domain);
    // Runs the action as the file manager would start it, until its task has ended.
    std::shared_ptr<DriveActionViewController> run(const std::string& actionIdentifier, std::vector<ActionItem> items);
    static std::vector<ActionItem> ids(const std::vector<std::string>& nodeIds);
    bool runUntil(const std::function<bool()>& predicate, Platform::Duration limit = 1h) {
        return loop->runUntil(predicate, limit);
    }
    // For a condition that another thread makes true without telling the loop (the emulator holding
    // a request): the loop runs in short turns, the clock never passing 10 ms, until it holds.
    bool runUntilSeen(const std::function<bool()>& predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!runUntil(predicate, 10ms))
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }

    std::filesystem::path visible(const std::string& relative) const { return drive / relative; }
    std::optional<DriveNode> stored(const std::string& id);
    // The notification rows, oldest first: "title / body".
    std::vector<std::string> notifications();
    std::vector<std::string> logLines();
    std::int64_t anchor() { return DriveSharedState::currentAnchor(); }
    // The node ids of the journal rows after an anchor.
    std::set<std::string> journalSince(std::int64_t since);
    std::size_t requests(const std::string& path) { return service->requests(path).size(); }

    DriveSharedState::Account accountRecord{"acme", "taro", 7};
    FP::Domain domain;
    std::filesystem::path drive;  // where the host shows the domain
    std::shared_ptr<FileProviderHost::Host> host;
    std::shared_ptr<RecordingManager> manager;
    std::unique_ptr<QtMainExecutor> loop;
    std::vector<std::string> completions;  // one "complete" per completed request
};

}  // namespace FinderActionsTest
