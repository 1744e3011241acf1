// The manager client against a domain's process that is there but stuck (it takes connections and
// never answers): the manager is had at once, and every call fails within its bound, with a log line,
// instead of holding its caller for ever.
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "Platform/FileProvider/Manager.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WedgedProvider.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using namespace FileProviderMount;
using namespace std::chrono_literals;

namespace MountTest {
namespace {

class StuckProcessTest : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        auto runtime = ManagerProtocol::runtimeDirectory();
        ASSERT_TRUE(runtime);
        configuration.executable = "/nonexistent/VelmoraDriveFP";  // a second process must never be started
        configuration.locations = DomainLocations{root / "data" / "FileProvider", *runtime, root / "home"};
        configuration.callTimeout = 200ms;
        configuration.workTimeout = 300ms;
        configuration.startTimeout = 300ms;
        configuration.stopTimeout = 300ms;
        manager = SocketManager::make(configuration);
        DomainRegistrations::put(configuration.locations, domain);
        provider = std::make_unique<VelmoraTest::WedgedProvider>(
            ManagerProtocol::socketPath(configuration.locations.runtimeDirectory, domain.identifier));
    }
    void TearDown() override {
        provider.reset();
        for (int i = 0; i < 5000 && SocketManager::callsUnderWay() > 0; ++i) std::this_thread::sleep_for(1ms);
        IsolatedTest::TearDown();
    }
    // The completion's error, waited for on the wall clock at most `limit`.
    template <typename Call>
    static std::exception_ptr failureWithin(std::chrono::milliseconds limit, Call&& call) {
        auto promise = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = promise->get_future();
        call([promise](std::exception_ptr error) { promise->set_value(error); });
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << limit.count() << " ms";
            return nullptr;
        }
        return future.get();
    }
    // Runs `body` and gives how many calls to the stuck process it waited out on this thread: each
    // such wait ends in the call's time-out, logged by the thread that waited.
    int waitsOnThisThreadWhile(const std::function<void()>& body) {
        auto waits = std::make_shared<std::atomic<int>>(0);
        const auto caller = std::this_thread::get_id();
        auto record = journal.sink();
        Platform::UnifiedLog::setSink([waits, caller, record](const Platform::UnifiedLog::Entry& entry) {
            record(entry);
            if (std::this_thread::get_id() == caller && entry.message.find("did not answer") != std::string::npos) ++*waits;
        });
        body();
        Platform::UnifiedLog::setSink(record);
        return waits->load();
    }
    bool logged(const std::string& text) {
        auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.message.find(text) != std::string::npos; });
    }

    ManagerClientConfiguration configuration;
    std::shared_ptr<SocketManager> manager;
    FP::Domain domain{"VelmoraDrive.acme-42", "Velmora - taro"};
    std::unique_ptr<VelmoraTest::WedgedProvider> provider;
};

class Observer final : public FP::EnumerationObserver {
public:
    explicit Observer(std::function<void(std::exception_ptr)> done) : done_(std::move(done)) {}
    void didEnumerateItems(std::vector<FP::ItemPointer>) override {}
    void finishEnumeratingUpToPage(std::optional<FP::Page>) override { done_(nullptr); }
    void finishEnumeratingWithError(std::exception_ptr error) override { done_(error); }

private:
    std::function<void(std::exception_ptr)> done_;
};

TEST_F(StuckProcessTest, TheDomainsManagerIsHadAtOnceAndEveryCallFailsWithinItsBound) {
    std::shared_ptr<FP::DomainManager> domainManager;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(waitsOnThisThreadWhile([&] { domainManager = manager->managerForDomain(domain); }), 0)
        << "asked without waiting for an answer";
    // Nor a wait without a bound, which would last until the stuck process lets go (90 s).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    ASSERT_TRUE(domainManager);

    using Done = std::function<void(std::exception_ptr)>;
    struct Case {
        const char* call;
        std::function<void(Done)> start;
    };
    const std::vector<Case> cases = {
        {"signalEnumerator", [&](Done done) { domainManager->signalEnumerator(FP::ItemIdentifier::workingSet(), done); }},
        {"getUserVisibleURL",
         [&](Done done) {
             domainManager->getUserVisibleURL(FP::ItemIdentifier::rootContainer(),
                                              [done](std::optional<fs::path>, std::exception_ptr e) { done(e); });
         }},
        {"pendingItems",
         [&](Done done) {
             // Asked from the caller's thread, answered from another: the caller never waits.
             EXPECT_EQ(waitsOnThisThreadWhile([&] {
                           domainManager->enumeratorForPendingItems()->enumerateItems(std::make_shared<Observer>(done),
                                                                                     FP::Page::initialSortedByName());
                       }),
                       0);
         }},
        {"waitForChangesBelow",
         [&](Done done) { domainManager->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(), done); }},
        {"disconnect",
         [&](Done done) { domainManager->disconnect("quit", FP::DisconnectionOptions::temporary, done); }},
        {"removeDomain", [&](Done done) { manager->removeDomain(domain, done); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The bound only keeps a call that never ends from hanging the test: the words and the log
        // line below tell that the call's own time-out ended it.
        auto error = failureWithin(30s, c.start);
        ASSERT_TRUE(error);
        EXPECT_EQ(FP::describe(error), "ドライブのプロセスが時間内に応答しませんでした。");
        EXPECT_TRUE(logged(std::string("mount: the domain's process did not answer \"") +
                           (std::string(c.call) == "removeDomain" ? "hello" : c.call) + "\" within "));
    }
    // The removal gave up on the stuck process without starting another or forgetting the domain.
    EXPECT_TRUE(DomainRegistrations::find(configuration.locations, domain.identifier));
}

TEST_F(StuckProcessTest, AReadPastItsDeadlineEndsAndSaysSo) {
    auto connection = ManagerProtocol::Connection::connect(
        ManagerProtocol::socketPath(configuration.locations.runtimeDirectory, domain.identifier), 200ms);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send({{"call", "hello"}}));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection->receive());
    EXPECT_TRUE(connection->timedOut());
    // Ended by its own deadline, long before the stuck process lets go of the connection (90 s).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

    // Nothing listening is no manager, and no wait either.
    provider.reset();
    EXPECT_FALSE(manager->managerForDomain(domain));
}

}  // namespace
}  // namespace MountTest
