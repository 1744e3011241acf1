// The manager across processes: the application's calls reach the domain's own process over its
// socket; adding a domain starts the process, which mounts the drive; removing it unmounts and stops
// it; a killed process leaves a dead mount that the next start clears.
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/MountPoint.h"
#include "MountTestSupport.h"
#include "Platform/Defaults.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedState.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Programs.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WedgedProvider.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using namespace FileProviderMount;

namespace MountTest {
namespace {

using VelmoraTest::EnvironmentVariable;

// A desktop session of the test's own: a private bus, which the manager and the processes it
// starts are on, and the only one through which the processes' keychain answers.
class DesktopSession {
public:
    explicit DesktopSession(const fs::path& root)
        : bus_(root / "session"),
          live_(written(root / "live-bus", bus_.address())),
          keychain_("VELMORA_TEST_LIVE_BUS", live_.string()),
          session_("DBUS_SESSION_BUS_ADDRESS", bus_.address()) {}
    const std::string& address() const { return bus_.address(); }

private:
    static fs::path written(const fs::path& file, const std::string& address) {
        std::ofstream(file) << address;
        return file;
    }
    VelmoraTest::PrivateBus bus_;
    fs::path live_;
    EnvironmentVariable keychain_;
    EnvironmentVariable session_;
};

class ManagerProcessTest : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ManagerClientConfiguration configuration;
        configuration.executable = VELMORA_FP_TEST_DOMAIN;
        auto runtime = ManagerProtocol::runtimeDirectory();
        ASSERT_TRUE(runtime);
        configuration.locations = DomainLocations{root / "data" / "FileProvider", *runtime, root / "home"};
        manager = SocketManager::make(configuration);
        drive = root / "home" / "Velmora - taro";
    }
    void TearDown() override {
        // Nothing of a test outlives it: the manager's watch is gone first (else it starts the
        // process again once it is stopped, or is still looking when the program ends), then its
        // process is stopped and a mount it left is cleared.
        const auto configuration = manager->configuration();
        std::weak_ptr<SocketManager> watching = manager;
        manager.reset();
        for (int i = 0; i < 60000 && !watching.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(watching.expired());
        manager = SocketManager::make(configuration);  // one that watches nothing
        if (auto pid = processId()) {
            ::kill(*pid, SIGTERM);
            waitUntilStopped();
        }
        if (MountPoint::isMountPoint(drive)) MountPoint::unmount(drive);
        IsolatedTest::TearDown();
    }

    static void check(const std::exception_ptr& error) {
        if (error) ADD_FAILURE() << FP::describe(error);
    }
    template <typename... Values, typename Call>
    static std::tuple<Values...> await(Call&& call) {
        auto promise = std::make_shared<std::promise<std::tuple<Values...>>>();
        auto future = promise->get_future();
        call([promise](Values... values) { promise->set_value(std::make_tuple(std::move(values)...)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }
    std::exception_ptr add() {
        return std::get<0>(await<std::exception_ptr>([&](auto done) { manager->addDomain(domain, done); }));
    }
    std::optional<nlohmann::json> hello() {
        auto connection = ManagerProtocol::Connection::connect(
            ManagerProtocol::socketPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        if (!connection || !connection->send({{"call", "hello"}})) return std::nullopt;
        return connection->receive();
    }
    std::optional<pid_t> processId() {
        auto answer = hello();
        if (!answer) return std::nullopt;
        return answer->at("pid").get<pid_t>();
    }
    // Fails the test with the process's own reason when it could not mount.
    void expectMounted() {
        auto answer = hello();
        ASSERT_TRUE(answer) << "the domain's process does not answer";
        ASSERT_TRUE(answer->value("mounted", false)) << "the drive cannot be mounted on this machine: " << answer->value("mountError", "");
        EXPECT_EQ(answer->value("mountPoint", ""), drive.string());
        EXPECT_EQ(MountPoint::stateOf(drive), MountPoint::State::mounted);
    }
    // The process has ended once its lock is free.
    void waitUntilStopped() {
        Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        for (int i = 0; i < 30000 && !lock.tryLock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(lock.isLocked()) << "the domain's process did not stop";
    }
    // How many lines of the journal hold that text.
    int loggedCount(const std::string& part) {
        int n = 0;
        for (const auto& entry : journal.entries()) n += entry.message.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // The lines every program wrote to the log files, the domain's process among them.
    static std::vector<std::string> logFileLines() {
        std::vector<std::string> lines;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(DriveLog::logsDirectory(), ec)) {
            std::istringstream text(readFile(entry.path()));
            for (std::string line; std::getline(text, line);) lines.push_back(line);
        }
        return lines;
    }
    static int countOf(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.find(part) != std::string::npos; }));
    }
    // A call of the manager protocol as any program of the user can make it; none when it does not answer.
    std::optional<nlohmann::json> ask(const nlohmann::json& request) {
        auto connection = ManagerProtocol::Connection::connect(
            ManagerProtocol::socketPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        if (!connection || !connection->send(request)) return std::nullopt;
        return connection->receive();
    }
    // Who this test is to the domain's process, as its log names the sender of a call.
    static std::string asSender() {
        return "handed by pid " + std::to_string(::getpid()) + " (uid " + std::to_string(::geteuid()) + ")";
    }
    static bool isGone(pid_t pid) {
        for (int i = 0; i < 10000; ++i) {
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The domain's program, refusing to start while `refuse` exists.
    fs::path programRefusingWhile(const fs::path& refuse) {
        const fs::path program = root / "fp-domain.sh";
        writeFile(program, "#!/bin/sh\n[ -e '" + refuse.string() + "' ] && exit 3\nexec '" + VELMORA_FP_TEST_DOMAIN + "' \"$@\"\n");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }
    // What the application is told of this domain's process, in order.
    struct ServingStates {
        std::mutex mutex;
        std::vector<FP::Manager::DomainServing> states;
        std::vector<FP::Manager::DomainServing> get() {
            std::lock_guard lock(mutex);
            return states;
        }
    };
    std::shared_ptr<ServingStates> listenToServing() {
        auto told = std::make_shared<ServingStates>();
        manager->setDomainServingHandler([told, id = domain.identifier](const std::string& identifier, FP::Manager::DomainServing state) {
            std::lock_guard lock(told->mutex);
            if (identifier == id) told->states.push_back(state);
        });
        return told;
    }
    // A manager that looks at the domain's process every 20 ms, and starts it again at once when it ends.
    void watchClosely() {
        ManagerClientConfiguration configuration = manager->configuration();
        configuration.restartDelays = {std::chrono::milliseconds(0)};
        configuration.watchInterval = std::chrono::milliseconds(20);
        manager = SocketManager::make(configuration);
    }
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 30000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    }

    FP::Domain domain{"VelmoraDrive.acme-42", "Velmora - taro"};
    std::shared_ptr<SocketManager> manager;
    fs::path drive;
};

TEST_F(ManagerProcessTest, AddingADomainStartsItsProcessWhichMountsTheDriveAndRemovingItStopsIt) {
    EXPECT_FALSE(manager->managerForDomain(domain));  // not running: none
    check(add());
    expectMounted();
    auto pid = processId();
    ASSERT_TRUE(pid);
    EXPECT_EQ(runProgram({"ls", (drive / "Docs").string()}).output, "a.txt\n");
    EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "a.txt").string()}).output, "hello");
    auto [domains, listError] = await<std::vector<FP::Domain>, std::exception_ptr>([&](auto done) { manager->getDomains(done); });
    EXPECT_EQ(domains, std::vector<FP::Domain>{domain});

    // The domain's manager and the path lookups, across the socket.
    auto domainManager = manager->managerForDomain(domain);
    ASSERT_TRUE(domainManager);
    auto [url, urlError] = await<std::optional<fs::path>, std::exception_ptr>(
        [&](auto done) { domainManager->getUserVisibleURL(FP::ItemIdentifier::rootContainer(), done); });
    check(urlError);
    EXPECT_EQ(url, drive);
    auto [identifier, domainIdentifier, lookupError] =
        await<std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr>(
            [&](auto done) { manager->getIdentifierForUserVisibleFile(drive / "Docs" / "a.txt", done); });
    check(lookupError);
    ASSERT_TRUE(identifier);
    EXPECT_EQ(domainIdentifier, domain.identifier);
    auto [back, backError] = await<std::optional<fs::path>, std::exception_ptr>(
        [&](auto done) { domainManager->getUserVisibleURL(*identifier, done); });
    EXPECT_EQ(back, drive / "Docs" / "a.txt");
    // The user info the extension gave the item (none here), and no such item for an unknown one.
    auto [info, infoError] = await<std::optional<FP::UserInfo>, std::exception_ptr>(
        [&](auto done) { domainManager->getUserInfo(*identifier, done); });
    check(infoError);
    EXPECT_EQ(info, FP::UserInfo{});
    auto [unknownInfo, unknownError] = await<std::optional<FP::UserInfo>, std::exception_ptr>(
        [&](auto done) { domainManager->getUserInfo(FP::ItemIdentifier("no-such-node"), done); });
    EXPECT_FALSE(unknownInfo);
    auto unknown = FP::Error::from(unknownError);
    EXPECT_TRUE(unknown && unknown->is(FP::Error::Code::noSuchItem)) << FP::describe(unknownError);
    auto [none, noneDomain, noneError] = await<std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr>(
        [&](auto done) { manager->getIdentifierForUserVisibleFile(root / "elsewhere.txt", done); });
    EXPECT_FALSE(none);
    EXPECT_TRUE(noneError);

    // Disconnected, the domain keeps a change made in the drive pending; reconnected, it sends it.
    check(std::get<0>(await<std::exception_ptr>(
        [&](auto done) { domainManager->disconnect("maintenance", FP::DisconnectionOptions::temporary, done); })));
    writeFile(root / "new.txt", "new");
    EXPECT_EQ(runProgram({"cp", (root / "new.txt").string(), (drive / "Docs" / "new.txt").string()}).status, 0);
    // The listing is answered from a thread of the client's (its caller never waits on the process).
    struct Observer : FP::EnumerationObserver {
        std::vector<std::string> names;
        std::promise<bool> finished;
        void didEnumerateItems(std::vector<FP::ItemPointer> batch) override {
            for (auto& item : batch) names.push_back(item->filename());
        }
        void finishEnumeratingUpToPage(std::optional<FP::Page>) override { finished.set_value(true); }
        void finishEnumeratingWithError(std::exception_ptr) override { finished.set_value(false); }
    };
    auto pending = [&] {
        auto observer = std::make_shared<Observer>();
        auto finished = observer->finished.get_future();
        domainManager->enumeratorForPendingItems()->enumerateItems(observer, FP::Page::initialSortedByName());
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the pending listing did not finish";
            return std::vector<std::string>{};
        }
        EXPECT_TRUE(finished.get());
        return observer->names;
    };
    EXPECT_EQ(pending(), std::vector<std::string>{"new.txt"});
    check(std::get<0>(await<std::exception_ptr>([&](auto done) { domainManager->reconnect(done); })));
    check(std::get<0>(await<std::exception_ptr>([&](auto done) {
        domainManager->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(), done);
    })));
    check(std::get<0>(await<std::exception_ptr>(
        [&](auto done) { domainManager->signalEnumerator(FP::ItemIdentifier::workingSet(), done); })));
    EXPECT_TRUE(pending().empty());

    auto [preserved, removeError] = await<std::optional<fs::path>, std::exception_ptr>(
        [&](auto done) { manager->removeDomain(domain, FP::DomainRemovalMode::preserveDirtyUserData, done); });
    check(removeError);
    EXPECT_FALSE(preserved);
    EXPECT_TRUE(isGone(*pid));
    EXPECT_FALSE(MountPoint::isMountPoint(drive));
    EXPECT_FALSE(fs::exists(drive));
    EXPECT_FALSE(fs::exists(manager->configuration().locations.hostDirectory(domain.identifier)));
    EXPECT_FALSE(fs::exists(manager->configuration().locations.dataDirectory));  // the last drive leaves nothing
    EXPECT_FALSE(manager->managerForDomain(domain));
    auto [after, afterError] = await<std::vector<FP::Domain>, std::exception_ptr>([&](auto done) { manager->getDomains(done); });
    EXPECT_TRUE(after.empty());
}

TEST_F(ManagerProcessTest, AKilledProcessLeavesADeadMountThatTheNextStartClears) {
    check(add());
    expectMounted();
    auto pid = processId();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    waitUntilStopped();
    EXPECT_EQ(MountPoint::stateOf(drive), MountPoint::State::stale);
    EXPECT_FALSE(manager->managerForDomain(domain));  // not running: none

    manager->startRegisteredDomains();
    for (int i = 0; i < 30000 && !hello(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    expectMounted();
    EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "a.txt").string()}).output, "hello");

    // SIGTERM unmounts cleanly and leaves the registration for the next start, and the empty folder
    // (a program's mkdir -p must not make it again as a plain folder of the local disk).
    auto second = processId();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *pid);
    ::kill(*second, SIGTERM);
    waitUntilStopped();
    EXPECT_FALSE(MountPoint::isMountPoint(drive));
    EXPECT_EQ(MountPoint::stateOf(drive), MountPoint::State::folder);
    EXPECT_TRUE(fs::is_empty(drive));
    auto [domains, error] = await<std::vector<FP::Domain>, std::exception_ptr>([&](auto done) { manager->getDomains(done); });
    EXPECT_EQ(domains.size(), 1u);
}

TEST_F(ManagerProcessTest, AProcessThatEndsIsStartedAgainAFewTimesAndTheApplicationHearsOfBoth) {
    const fs::path refuse = root / "refuse";
    const fs::path program = programRefusingWhile(refuse);
    ManagerClientConfiguration configuration = manager->configuration();
    configuration.executable = program;
    configuration.restartDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
    configuration.watchInterval = std::chrono::milliseconds(20);
    manager = SocketManager::make(configuration);
    struct Told {
        std::mutex mutex;
        std::vector<bool> serving;
        std::vector<bool> get() {
            std::lock_guard lock(mutex);
            return serving;
        }
    };
    auto told = std::make_shared<Told>();
    manager->setDomainServingHandler([told, id = domain.identifier](const std::string& identifier, FP::Manager::DomainServing state) {
        std::lock_guard lock(told->mutex);
        if (identifier == id) {
            told->serving.push_back(state != FP::Manager::DomainServing::ended && state != FP::Manager::DomainServing::keepsEnding);
        }
    });
    // The waits between attempts are read on the process clock: it goes on as time does.
    auto eventually = [&](const std::function<bool()>& condition) {
        for (int i = 0; i < 30000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            clock->advance(std::chrono::milliseconds(1));
        }
        return condition();
    };
    auto logged = [&](const std::string& part) {
        int n = 0;
        for (const auto& entry : journal.entries()) n += entry.message.find(part) != std::string::npos ? 1 : 0;
        return n;
    };
    check(add());
    expectMounted();
    auto first = processId();
    ASSERT_TRUE(first);

    // Killed: a new process mounts the drive again and programs read it; the end and the return are told.
    ::kill(*first, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto answer = hello();
        return answer && answer->at("pid").get<pid_t>() != *first && answer->value("mounted", false);
    }));
    expectMounted();
    EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "a.txt").string()}).output, "hello");
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<bool>{false, true}; }));
    EXPECT_EQ(logged("mount: the drive's process has ended"), 1);
    EXPECT_EQ(logged("mount: starting the drive's process again, attempt 1 of 3"), 1);
    EXPECT_EQ(logged("mount: the drive's process serves again"), 1);

    // A process that cannot start is tried with the attempts left, then left ended, said once.
    writeFile(refuse, "");
    auto second = processId();
    ASSERT_TRUE(second);
    ::kill(*second, SIGKILL);
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<bool>{false, true, false, false}; }));
    EXPECT_EQ(logged("keeps ending; after 3 attempts it is started again in 300 s"), 1);
    EXPECT_EQ(logged("mount: starting the drive's process again, attempt"), 3);
    EXPECT_EQ(logged("mount: the drive's process cannot be started again"), 2);
    EXPECT_FALSE(hello());

    // Adding the domain again (the window's button) starts it and is told.
    fs::remove(refuse);
    check(add());
    expectMounted();
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<bool>{false, true, false, false, true}; }));

    // Removing the domain ends its process for good: nothing starts it again.
    auto [preserved, removeError] = await<std::optional<fs::path>, std::exception_ptr>(
        [&](auto done) { manager->removeDomain(domain, FP::DomainRemovalMode::removeAll, done); });
    check(removeError);
    EXPECT_FALSE(hello());
    EXPECT_EQ(logged("mount: starting the drive's process again, attempt"), 3);
    manager->setDomainServingHandler(nullptr);
}

TEST_F(ManagerProcessTest, AProcessThatKeepsEndingIsToldAndStartedAgainAfterTheBackOff) {
    const fs::path refuse = root / "refuse";
    const fs::path program = programRefusingWhile(refuse);
    ManagerClientConfiguration configuration = manager->configuration();
    configuration.executable = program;
    configuration.restartDelays = {std::chrono::milliseconds(0)};
    configuration.restartBackOff = std::chrono::minutes(5);
    configuration.watchInterval = std::chrono::milliseconds(20);
    manager = SocketManager::make(configuration);
    auto told = listenToServing();
    using State = FP::Manager::DomainServing;
    check(add());
    expectMounted();

    // Killed, and its program cannot start: the one attempt fails, and the application is told that
    // it keeps ending.
    writeFile(refuse, "");
    ::kill(*processId(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::ended, State::keepsEnding}; }));
    EXPECT_EQ(loggedCount("mount: starting the drive's process again, attempt 1 of 1"), 1);

    // Its program can start again; the watch waits out the back-off on the process clock, then starts it.
    fs::remove(refuse);
    clock->advance(std::chrono::minutes(5) - std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the watch looks meanwhile (it can only miss a start)
    EXPECT_EQ(loggedCount("mount: starting the drive's process again, attempt"), 1);
    EXPECT_FALSE(hello());
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::ended, State::keepsEnding, State::serving}; }));
    expectMounted();
    EXPECT_EQ(loggedCount("mount: starting the drive's process again, attempt 1 of 1"), 2);
    manager->setDomainServingHandler(nullptr);
}

TEST_F(ManagerProcessTest, AProcessWhoseDriveIsNotMountedIsToldToTheApplicationUntilItIsMountedAgain) {
    watchClosely();
    auto told = listenToServing();
    using State = FP::Manager::DomainServing;
    // Where the drive's folder should be, a file: the process serves, and cannot mount.
    writeFile(drive, "in the way");
    check(add());
    auto answer = hello();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->value("mounted", true));
    EXPECT_NE(answer->value("mountError", ""), "");
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::notMounted}; }));
    EXPECT_EQ(loggedCount("mount: the drive's process serves, but the drive is not mounted: "), 1);

    // Out of the way, adding the domain again (the window's button) mounts it, and that is told too.
    fs::remove(drive);
    check(add());
    expectMounted();
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::notMounted, State::serving}; }));
    manager->setDomainServingHandler(nullptr);
}

TEST_F(ManagerProcessTest, ARunningProcessThatCannotTellWhetherItReadsItsCredentialsIsEndedAndReplaced) {
    // The process of an earlier version, left running, does not know the call; one of them does not
    // even end on SIGTERM, and is killed past the bound. The one that ends on SIGTERM has all the time
    // a busy machine needs to end, the other a short bound, and as long again to be gone once killed.
    ManagerClientConfiguration configuration = manager->configuration();
    auto logged = [&](const std::string& part) {
        int n = 0;
        for (const auto& entry : journal.entries()) n += entry.message.find(part) != std::string::npos ? 1 : 0;
        return n;
    };
    struct Case {
        const char* mode;
        bool killed;
        std::chrono::milliseconds stopTimeout;
    };
    for (const Case& c : {Case{"--as-older", false, std::chrono::seconds(60)},
                          Case{"--as-older-ignoring-sigterm", true, std::chrono::seconds(2)}}) {
        SCOPED_TRACE(c.mode);
        configuration.stopTimeout = c.stopTimeout;
        manager = SocketManager::make(configuration);
        auto older = Platform::Process::spawn(VELMORA_FP_TEST_DOMAIN, {c.mode, "--domain", domain.identifier, "--runtime-directory",
                                                                       configuration.locations.runtimeDirectory.string()});
        ASSERT_TRUE(older);
        for (int i = 0; i < 30000 && processId() != older; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(processId(), older);

        check(add());
        expectMounted();
        EXPECT_NE(processId(), older);
        EXPECT_EQ(Platform::Process::wait(*older) == -1, c.killed);
        EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "a.txt").string()}).output, "hello");
        // Ended for the next case.
        ::kill(*processId(), SIGTERM);
        waitUntilStopped();
    }
    EXPECT_EQ(logged("mount: the running drive's process cannot read its credentials (it does not tell); it is ended"), 2);
    EXPECT_EQ(logged("mount: the drive's process did not end within"), 1);
    EXPECT_EQ(logged("mount: the drive's process did not end within 2000 ms; it is killed"), 1);
}

TEST_F(ManagerProcessTest, ARunningProcessWhoseKeychainAnswersLateIsKept) {
    // Its keychain answers only once the test lets it: always past the manager's bound, however busy
    // the machine.
    const fs::path answers = root / "keychain-answers";
    EnvironmentVariable slowKeychain("VELMORA_TEST_KEYCHAIN_GATE", answers.string());
    ManagerClientConfiguration configuration = manager->configuration();
    configuration.callTimeout = std::chrono::milliseconds(2000);
    configuration.stopTimeout = std::chrono::milliseconds(1000);
    manager = SocketManager::make(configuration);
    check(add());
    const auto started = processId();
    ASSERT_TRUE(started);

    // The application starts again and finds the process running; the keychain is still silent.
    manager = SocketManager::make(configuration);
    check(add());
    EXPECT_EQ(processId(), started);
    expectMounted();
    EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "a.txt").string()}).output, "hello");
    EXPECT_EQ(loggedCount("whether it reads its credentials; it is kept"), 1);
    EXPECT_EQ(loggedCount("it is ended and started again"), 0);
    writeFile(answers, "");  // the late answer lands, long after the manager decided
}

TEST_F(ManagerProcessTest, AProcessLeftOnAnEndedSessionBusReadsThroughTheNewOneAndProgramsWorkingInTheDriveGoOn) {
    // The session bus that is up now; the process's keychain answers only through it.
    std::optional<VelmoraTest::PrivateBus> firstSession(std::in_place, root / "first-session");
    const std::string firstBus = firstSession->address();
    const std::string secondBus = "unix:path=" + (root / "second-session" / "bus").string();
    const fs::path liveBus = root / "live-bus";
    writeFile(liveBus, firstBus);
    EnvironmentVariable keychainOfTheSession("VELMORA_TEST_LIVE_BUS", liveBus.string());
    std::optional<EnvironmentVariable> session;
    session.emplace("DBUS_SESSION_BUS_ADDRESS", firstBus);
    check(add());
    expectMounted();
    const auto serving = processId();
    ASSERT_TRUE(serving);

    // A writer holding a file open and a shell working in a drive folder; each goes on after the restart.
    const fs::path restarted = root / "restarted";
    const std::string untilRestarted = "while [ ! -e '" + restarted.string() + "' ]; do sleep 0.01; done\n";
    const std::string writer = "exec 3>\"$1/Docs/notes.txt\" || exit 1\n"
                               "printf first >&3 || exit 2\n"
                               ": > \"$2.ready\"\n" + untilRestarted +
                               "printf ' second' >&3 || exit 3\n"
                               "exec 3>&-\n"
                               "[ \"$(cat \"$1/Docs/notes.txt\")\" = 'first second' ] || exit 4\n";
    const std::string shell = "cd \"$1/Docs\" || exit 1\n"
                              ": > \"$2.ready\"\n" + untilRestarted +
                              "[ \"$(pwd)\" = \"$1/Docs\" ] || exit 2\n"
                              "ls > \"$2.listing\" || exit 3\n"
                              "printf made > made.txt || exit 4\n"
                              "[ \"$(cat made.txt a.txt)\" = madehello ] || exit 5\n";
    std::vector<pid_t> programs;
    for (const auto& [name, script] : {std::pair{"writer", writer}, std::pair{"shell", shell}}) {
        auto pid = Platform::Process::spawn("/bin/sh", {"-c", script, "sh", drive.string(), (root / name).string()});
        ASSERT_TRUE(pid);
        programs.push_back(*pid);
        for (int i = 0; i < 30000 && !fs::exists(root / (std::string(name) + ".ready")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(fs::exists(root / (std::string(name) + ".ready"))) << name;
    }

    // The user logs out (the first session's bus ends) and in again; the application starts on the new bus.
    const ManagerClientConfiguration configuration = manager->configuration();
    manager.reset();
    firstSession.reset();
    VelmoraTest::PrivateBus secondSession(root / "second-session");
    ASSERT_EQ(secondSession.address(), secondBus);
    writeFile(liveBus, secondBus);
    session.reset();
    session.emplace("DBUS_SESSION_BUS_ADDRESS", secondBus);
    manager = SocketManager::make(configuration);
    check(add());
    EXPECT_EQ(processId(), serving);
    writeFile(restarted, "");
    EXPECT_EQ(Platform::Process::wait(programs[0]), 0) << "the writer";
    EXPECT_EQ(Platform::Process::wait(programs[1]), 0) << "the shell";
    EXPECT_EQ(readFile(root / "shell.listing"), "a.txt\nnotes.txt\n");
    EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "notes.txt").string()}).output, "first second");
    expectMounted();
    EXPECT_EQ(processId(), serving);
    EXPECT_EQ(loggedCount("mount: the running drive's process was handed this session's bus"), 1);
    EXPECT_EQ(loggedCount("it is ended and started again"), 0);
    EXPECT_EQ(countOf(logFileLines(), "mount: the session is read through the session bus " + asSender() + " from now on: " + secondBus),
              1);
}

TEST_F(ManagerProcessTest, AnAddressThatIsNotABusOfThisUserThroughWhichTheSessionReadsIsRefusedAndLoggedWithItsSenderAndTheProcessReadsOnThroughItsOwn) {
    // The process reads through the session's bus.
    DesktopSession session(root);
    check(add());
    expectMounted();
    const auto serving = processId();
    ASSERT_TRUE(serving);

    // A socket that takes connections and never answers, and a bus that answers but is another user's
    // (in a folder that user can reach).
    VelmoraTest::WedgedProvider silent(root / "silent");
    std::string otherFolder = (fs::temp_directory_path() / "velmora-other-bus-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(otherFolder.data()));
    fs::permissions(otherFolder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::optional<VelmoraTest::PrivateBus> othersBus(std::in_place, fs::path(otherFolder) / "session", 65534);
    // And a bus of this user that answers, where the session's keychain does not.
    VelmoraTest::PrivateBus withoutTheSession(root / "without-the-session");
    const fs::path ran = root / "ran";
    struct Case {
        std::string address;
        std::string reason;
    };
    const std::string notUnix = "not one address of the unix transport";
    const std::vector<Case> cases = {
        {"not-a-bus-address", notUnix},
        {"", "not a bus address"},
        {std::string(5000, 'x'), "not a bus address"},
        // Transports that reach other machines or start a program.
        {"tcp:host=127.0.0.1,port=9", notUnix},
        {"unixexec:path=/usr/bin/touch,argv1=" + ran.string(), notUnix},
        {"autolaunch:", notUnix},
        {session.address() + ";unixexec:path=/usr/bin/touch,argv1=" + ran.string(), notUnix},
        {"unix:path=" + (root / "no-bus-here").string(), "it cannot be reached: "},
        {"unix:path=" + (root / "silent").string(), "it did not answer in time"},
        {othersBus->address(), "it is not this user's"},
        {withoutTheSession.address(), "the session cannot be read through it (keychain status " +
                                          std::to_string(Platform::Keychain::notAvailable) + ")"},
        // Text of another program's making reaches the log escaped: it cannot forge a line.
        {"not-a-bus\n2026-01-01 00:00:00 [fp] forged\x1b[31m", notUnix},
    };
    const std::string refused = "mount: the session bus " + asSender() + " is refused (";
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 100));
        auto answer = ask({{"call", "useSessionBus"}, {"address", c.address}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->contains("error"));
        // The bus it read through stays, and it reads.
        EXPECT_EQ(hello()->value("sessionBus", ""), session.address());
        EXPECT_EQ(ask({{"call", "credentials"}})->value("status", -1), Platform::Keychain::success);
        // One line for each, with its reason.
        std::vector<std::string> lines;
        for (const auto& line : logFileLines()) {
            if (line.find(refused) != std::string::npos) lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), ++asked);
        EXPECT_NE(lines.back().find(refused + c.reason), std::string::npos) << lines.back();
    }
    othersBus.reset();
    fs::remove_all(otherFolder);
    EXPECT_FALSE(fs::exists(ran));
    const auto lines = logFileLines();
    EXPECT_EQ(countOf(lines, "): not-a-bus\\u{000A}2026-01-01 00:00:00 [fp] forged\\u{001B}[31m"), 1);
    EXPECT_EQ(countOf(lines, "forged"), 1);
    EXPECT_EQ(countOf(lines, "from now on"), 0);
    // The drive went on serving throughout.
    EXPECT_EQ(processId(), serving);
    expectMounted();
    EXPECT_EQ(runProgram({"cat", (drive / "Docs" / "a.txt").string()}).output, "hello");
}

TEST_F(ManagerProcessTest, AProcessHandedABusItCannotReadThroughIsHandedTheApplicationsAgainBeforeTheWindowHearsOfIt) {
    DesktopSession session(root);
    watchClosely();
    auto told = std::make_shared<std::pair<std::mutex, std::vector<FP::Manager::DomainServing>>>();
    manager->setDomainServingHandler([told](const std::string&, FP::Manager::DomainServing state) {
        std::lock_guard lock(told->first);
        told->second.push_back(state);
    });
    check(add());
    expectMounted();

    // Another program hands it a bus through which the session reads, whose keychain then stops
    // answering (while the session's answers again): its next read fails.
    VelmoraTest::PrivateBus another(root / "another");
    writeFile(root / "live-bus", another.address());
    auto answer = ask({{"call", "useSessionBus"}, {"address", another.address()}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    writeFile(root / "live-bus", session.address());
    EXPECT_EQ(ask({{"call", "credentials"}})->value("status", 0), Platform::Keychain::notAvailable);

    // The watch finds it cannot read and hands it the application's bus again: it reads, and the
    // window is never told it cannot.
    bool back = false;
    for (int i = 0; i < 30000 && !back; ++i) {
        auto now = hello();
        back = now && now->value("sessionBus", "") == session.address() && now->value("credentialsStatus", -1) == Platform::Keychain::success;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(loggedCount("mount: the running drive's process was handed this session's bus"), 1);
    manager->setDomainServingHandler(nullptr);
    std::lock_guard lock(told->first);
    EXPECT_EQ(std::count(told->second.begin(), told->second.end(), FP::Manager::DomainServing::cannotReadCredentials), 0);
}

// The application's bus may not read the session at the moment it is handed (its keyring locked, or
// slow to answer): refused then, it is handed again each time the process says it cannot read,
// until it takes it. Each refusal is said once in the log, however often it is repeated.
TEST_F(ManagerProcessTest, AProcessThatCannotReadIsHandedTheApplicationsBusAgainUntilItTakesIt) {
    DesktopSession session(root);
    watchClosely();
    using State = FP::Manager::DomainServing;
    auto told = listenToServing();
    check(add());
    expectMounted();
    const auto serving = processId();

    // It reads through another program's bus; then no keychain answers, through either bus.
    VelmoraTest::PrivateBus another(root / "another");
    writeFile(root / "live-bus", another.address());
    auto answer = ask({{"call", "useSessionBus"}, {"address", another.address()}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    writeFile(root / "live-bus", "");
    EXPECT_EQ(ask({{"call", "credentials"}})->value("status", 0), Platform::Keychain::notAvailable);

    // The application hands its bus, which does not read the session now: refused, and the window
    // hears that the drive cannot read.
    const std::string refusal = "mount: the session bus " + asSender() + " is refused (the session cannot be read through it";
    ASSERT_TRUE(eventually([&] { return countOf(logFileLines(), refusal) == 1; }));
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::cannotReadCredentials}; }));
    // Its keyring answers again: handed once more, the bus is taken, and the drive reads.
    writeFile(root / "live-bus", session.address());
    ASSERT_TRUE(eventually([&] {
        auto now = hello();
        return now && now->value("sessionBus", "") == session.address() &&
               now->value("credentialsStatus", -1) == Platform::Keychain::success;
    }));
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::cannotReadCredentials, State::serving}; }));
    manager->setDomainServingHandler(nullptr);
    EXPECT_EQ(processId(), serving);
    const auto lines = logFileLines();
    EXPECT_EQ(countOf(lines, refusal), 1);
    EXPECT_EQ(loggedCount("mount: the running drive's process refused this session's bus"), 1);
    EXPECT_EQ(countOf(lines, "mount: the session is read through the session bus " + asSender() + " from now on: " + session.address()), 1);
}

// Any program of the user may disconnect the domain: the application hears of it, and of its
// reconnection, so the window says what the drive does.
TEST_F(ManagerProcessTest, ADomainAnotherProgramDisconnectsIsToldToTheApplicationUntilItIsConnectedAgain) {
    watchClosely();
    using State = FP::Manager::DomainServing;
    auto told = listenToServing();
    check(add());
    expectMounted();
    EXPECT_EQ(hello()->value("connected", false), true);

    auto answer = ask({{"call", "disconnect"}, {"reason", "another program"}, {"options", 1}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    EXPECT_EQ(hello()->value("connected", true), false);
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::disconnected}; }));
    answer = ask({{"call", "reconnect"}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    ASSERT_TRUE(eventually([&] { return told->get() == std::vector<State>{State::disconnected, State::serving}; }));
    manager->setDomainServingHandler(nullptr);
    EXPECT_EQ(loggedCount("mount: the drive's domain is disconnected"), 1);
}

TEST_F(ManagerProcessTest, WhatProgramsPutInTheDrivesFolderWhileNothingWasMountedIsTakenInByTheNextMount) {
    check(add());
    expectMounted();
    ASSERT_EQ(runProgram({"ls", (drive / "Docs").string()}).output, "a.txt\n");
    // The process ends (a quit, a replacement): the folder stays, so a program's mkdir -p finds it.
    ::kill(*processId(), SIGTERM);
    waitUntilStopped();
    ASSERT_TRUE(fs::is_directory(drive));
    EXPECT_EQ(MountPoint::stateOf(drive), MountPoint::State::folder);

    // What programs write meanwhile lands on the local disk.
    ASSERT_EQ(runProgram({"mkdir", "-p", (drive / "Docs" / "made" / "deeper").string()}).status, 0);
    writeFile(drive / "Docs" / "made" / "deeper" / "new.txt", "new");
    writeFile(drive / "Docs" / "a.txt", "written beside the drive's");
    writeFile(drive / "Docs" / "b.txt", "b");
    writeFile(drive / "top.txt", "beside the service's own folders");

    // The next start mounts all the same and takes it in; what would replace an item of the drive,
    // and what lies at its top level, is kept beside it.
    check(add());
    expectMounted();
    const fs::path kept = root / "home" / "Velmora - taro (未送信)";
    for (int i = 0; i < 30000 && fs::exists(kept / "Docs" / "b.txt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 30000 && fs::exists(kept / "Docs" / "made"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(readFile(drive / "Docs" / "made" / "deeper" / "new.txt"), "new");
    EXPECT_EQ(readFile(drive / "Docs" / "b.txt"), "b");
    EXPECT_EQ(readFile(drive / "Docs" / "a.txt"), "hello");
    EXPECT_EQ(readFile(kept / "Docs" / "a.txt"), "written beside the drive's");
    EXPECT_EQ(readFile(kept / "top.txt"), "beside the service's own folders");
    EXPECT_FALSE(fs::exists(drive / "top.txt"));
    EXPECT_FALSE(fs::exists(kept / "Docs" / "b.txt"));
    EXPECT_FALSE(fs::exists(kept / "Docs" / "made"));
}

TEST_F(ManagerProcessTest, TheProcessAnswersWhileItTakesFilesInAndATakeInCutShortGoesOnAtTheNextStart) {
    // The drive's listings wait for the test, as a slow service's or a loaded machine's do: taking in
    // what lies in its folder waits with them.
    const fs::path gate = root / "listings-answer";
    EnvironmentVariable slowListings("VELMORA_TEST_LISTING_GATE", gate.string());
    writeFile(drive / "Docs" / "b.txt", "b");
    writeFile(drive / "Docs" / "made" / "c.txt", "c");
    const fs::path setAside = root / "home" / "Velmora - taro (未送信)";
    const fs::path second = root / "home" / "Velmora - taro (未送信 2)";

    // Started, it answers once the drive is mounted, with the take-in still under way.
    check(add());
    expectMounted();
    EXPECT_EQ(readFile(setAside / "Docs" / "b.txt"), "b");

    // Killed while it waits.
    ::kill(*processId(), SIGKILL);
    waitUntilStopped();

    // The next start takes in what the killed one left, from where it left it.
    writeFile(gate, "");
    check(add());
    expectMounted();
    for (int i = 0; i < 30000 && fs::exists(setAside); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(fs::exists(setAside));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(readFile(drive / "Docs" / "b.txt"), "b");
    EXPECT_EQ(readFile(drive / "Docs" / "made" / "c.txt"), "c");
    EXPECT_EQ(readFile(drive / "Docs" / "a.txt"), "hello");
}

TEST_F(ManagerProcessTest, ADriveFolderThatIsALinkOrAnotherUsersIsNeitherMountedOnNorTakenInFrom) {
    const fs::path elsewhere = root / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string mountError;
    };
    const std::vector<Case> cases = {
        {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, drive); }, "symbolic link"},
        {"a link to nowhere", [&] { fs::create_directory_symlink(root / "nowhere", drive); }, "symbolic link"},
        {"another user's folder",
         [&] {
             fs::create_directories(drive);
             writeFile(drive / "theirs.txt", "theirs");
             ASSERT_EQ(::chown(drive.c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(elsewhere / "theirs.txt", "theirs");
        fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        c.arrange();
        check(add());  // the domain is served; its drive is not shown
        auto answer = hello();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->value("mounted", true));
        EXPECT_NE(answer->value("mountError", "").find(c.mountError), std::string::npos) << answer->value("mountError", "");
        EXPECT_FALSE(MountPoint::isMountPoint(elsewhere));
        EXPECT_FALSE(MountPoint::isMountPoint(drive));
        EXPECT_EQ(readFile(elsewhere / "theirs.txt"), "theirs");
        EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        EXPECT_FALSE(fs::exists(root / "home" / "Velmora - taro (未送信)"));
        ::kill(*processId(), SIGTERM);
        waitUntilStopped();
        fs::remove_all(drive);
        fs::remove_all(elsewhere);
    }
}

TEST_F(ManagerProcessTest, TheSocketIsPrivateToTheUser) {
    check(add());
    auto socket = ManagerProtocol::socketPath(manager->configuration().locations.runtimeDirectory, domain.identifier);
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto host = manager->configuration().locations.hostDirectory(domain.identifier);
    ASSERT_EQ(::stat((host / "domains" / domain.identifier / "replica.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((host / "domains" / domain.identifier).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A request that is not one answers an error and leaves the process serving.
    auto connection = ManagerProtocol::Connection::connect(socket);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send({{"call", "no-such-call"}}));
    auto answer = connection->receive();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("error"));
    EXPECT_TRUE(hello());
}

TEST_F(ManagerProcessTest, DrivesAppearInTheHomeFolderUnlessTheSettingNamesAnother) {
    auto settings = Platform::Defaults::suite(DriveSharedState::appGroupIdentifier());
    struct Case {
        std::optional<std::string> setting;
        fs::path expected;
    };
    std::vector<Case> cases = {
        {std::nullopt, *Platform::Environment::homeDirectory()},
        {(root / "Drives").string(), root / "Drives"},
        {"relative/Drives", *Platform::Environment::homeDirectory()},  // only an absolute path is taken
    };
    for (const auto& c : cases) {
        settings->set(userVisibleDirectorySetting, c.setting ? nlohmann::json(*c.setting) : nlohmann::json());
        auto locations = DomainLocations::standard();
        ASSERT_TRUE(locations);
        EXPECT_EQ(locations->userVisibleDirectory, c.expected) << c.setting.value_or("(none)");
        EXPECT_EQ(locations->runtimeDirectory, manager->configuration().locations.runtimeDirectory);
    }
}

}  // namespace
}  // namespace MountTest
