/*
 * Runs a host against one scripted extension, so a test can edit the remote tree and read what the
 * host made of it. SetUp makes the extension before the host, whose factory gives out that same
 * extension for each domain it starts, so remote nodes outlive a restart. A test adds the domain,
 * lets changes through with signal or settle, then reads the result by path or from the pending
 * items. The host's callbacks collect their findings in lists under one mutex.
 */
#pragma once
// The host in-process with the scripted extension: one domain, its file system view and its manager,
// and waits that end when the host has answered.
#include "FileProviderHost/Host.h"
#include "ScriptedExtension.h"
#include "tests/support/TestEnvironment.h"

#include <future>
#include <system_error>

namespace HostTest {

using FileProviderHost::DomainFileSystem;
using FileProviderHost::Host;
using Call = ScriptedExtension::Call;

class HostTestBase : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        extension = std::make_shared<ScriptedExtension>(root / "scratch");
        startHost();
    }
    void TearDown() override {
        // The fixture lets go of the host first, then waits for answers still running on other
        // threads, and only then does the base class tear down.
        host.reset();
        extension->waitForAnswers();
        IsolatedTest::TearDown();
    }
    void startHost() {
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "data" / "host";
        configuration.userVisibleDirectory = root / "home";
        // The extension is shared rather than made anew, so started tells how often and for which
        // domains the host asked for one.
        configuration.extensionFactory = [this](const FP::Domain& d, std::shared_ptr<FP::Manager>) {
            std::lock_guard lock(factoryMutex);
            started.push_back(d);
            return extension;
        };
        // Retries fall due on the manual clock; the tests run them.
        configuration.retryCheckInterval = std::chrono::milliseconds(0);
        configuration.presentError = [this](const FP::Domain& d, std::exception_ptr error) {
            // An error that Error::from can't read is noted as "?"; otherwise the text is the
            // error domain, a space and the code.
            auto e = FP::Error::from(error);
            std::lock_guard lock(factoryMutex);
            presented.emplace_back(d.identifier, e ? e->domain() + " " + std::to_string(e->code()) : "?");
        };
        configuration.notify = [this](const FP::Domain&, const std::string& title, const std::string& body) {
            std::lock_guard lock(factoryMutex);
            notices.push_back(title + "\n" + body);
        };
        host = Host::make(configuration);
    }
    // The new host gets the same directories, and the extension keeps its nodes, records and
    // scripted failures. The lists started, presented and notices are not cleared.
    void restartHost() {
        host.reset();
        extension->waitForAnswers();
        startHost();
    }
    // Relies on the completion running before addDomain returns: result is a local captured by
    // reference. Null means success.
    std::exception_ptr add(const FP::Domain& d) {
        std::exception_ptr result;
        host->addDomain(d, [&](std::exception_ptr e) { result = e; });
        return result;
    }
    std::vector<FP::Domain> domains() {
        std::vector<FP::Domain> out;
        host->getDomains([&](std::vector<FP::Domain> list, std::exception_ptr) { out = list; });
        return out;
    }
    std::shared_ptr<DomainFileSystem> fs() { return host->fileSystem(domain.identifier); }
    std::shared_ptr<FP::DomainManager> manager() { return host->managerForDomain(domain); }

    // Waits (on the wall clock, only for threads to answer) until the host has handed every change
    // to the extension and had its answers.
    void settle() {
        // Shared with the completion, so an answer that comes after the wait has timed out still
        // finds a living promise.
        auto done = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = done->get_future();
        manager()->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(),
                                                  [done](std::exception_ptr e) { done->set_value(e); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the host did not settle";
        EXPECT_FALSE(future.get());
    }
    void signal() {
        manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        settle();
    }
    // Doesn't wait for what the host does next; a test that depends on it calls settle afterwards.
    void resolve(FP::Error::Code code) {
        manager()->signalErrorResolved(FP::Error::fileProvider(code), [](std::exception_ptr) {});
    }
    std::vector<std::string> names(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& entry : fs()->list(path)) out.push_back(entry.name);
        return out;
    }
    std::vector<FP::ItemRecord> pendingItems() {
        struct Observer : FP::EnumerationObserver {
            std::vector<FP::ItemRecord> items;
            std::optional<FP::Page> next;
            bool finished = false;
            void didEnumerateItems(std::vector<FP::ItemPointer> batch) override {
                for (auto& i : batch) items.push_back(FP::ItemRecord::of(*i));
            }
            void finishEnumeratingUpToPage(std::optional<FP::Page> page) override {
                next = page;
                finished = true;
            }
            // An error leaves next empty, which ends the loop below with the items gathered so
            // far.
            void finishEnumeratingWithError(std::exception_ptr) override { finished = true; }
        };
        auto enumerator = manager()->enumeratorForPendingItems();
        auto observer = std::make_shared<Observer>();
        FP::Page page = FP::Page::initialSortedByName();
        for (;;) {
            // Both are cleared before each page. A next left over from the page before would make
            // the loop ask for that page again without end.
            observer->finished = false;
            observer->next.reset();
            enumerator->enumerateItems(observer, page);
            EXPECT_TRUE(observer->finished);
            if (!observer->next) break;
            page = *observer->next;
        }
        return observer->items;
    }
    // Gives 0 when body throws nothing. Exceptions other than std::system_error pass through to
    // the test.
    static int errnoOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::system_error& e) {
            return e.code().value();
        }
        return 0;
    }

    FP::Domain domain{"VelmoraDrive.acme-42", "Velmora - taro"};
    std::shared_ptr<ScriptedExtension> extension;
    std::shared_ptr<Host> host;
    // Guards started, presented and notices, which the host's callbacks fill.
    std::mutex factoryMutex;
    std::vector<FP::Domain> started;
    // The errors the host asked to show the user: domain identifier, error domain and code.
    std::vector<std::pair<std::string, std::string>> presented;
    // The notices the host gave the user: title, a line feed, body.
    std::vector<std::string> notices;
};

}  // namespace HostTest
