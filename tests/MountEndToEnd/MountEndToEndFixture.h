#pragma once
// The drive as a person has it, against the emulator: the real VelmoraDriveFP (with the drive's own
// extension) started through the manager, mounted and read with ordinary programs. Every program is
// a real process; they share the session through a real keyring (run through with-keyring.sh).
#include "Emulator/Service.h"
#include "FileProvider/DriveItem.h"
#include "FileProviderMount/FuseMount.h"
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/MountPoint.h"
#include "Platform/Files.h"
#include "Platform/Keychain.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Client/ClientFixture.h"
#include "tests/support/Programs.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace MountEndToEnd {

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using namespace FileProviderMount;
using ClientTest::json;

using Ran = VelmoraTest::ProgramResult;

// Runs a program (found in $PATH unless a path is given) and collects its standard output.
inline Ran run(const std::vector<std::string>& arguments) {
    Ran result = VelmoraTest::runProgram(arguments, VelmoraTest::Output::standardOutput);
    if (!result.started) ADD_FAILURE() << result.output;
    return result;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// While it lives, the programs this test starts (and the ones they start) join that session bus.
class ProgramsOnBus : public VelmoraTest::EnvironmentVariable {
public:
    explicit ProgramsOnBus(const std::string& address) : EnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", address) {}
};

class MountEndToEndTest : public ClientTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/with-keyring.sh";
        // The programs share the session through the keyring of with-keyring.sh.
        keychain.reset();
        Platform::Keychain::setBackend(nullptr);
        DriveKeychain::deleteAll();

        addAccount(account());
        service->seed({{"drive", json::parse(R"([
            {"type": "base", "name": "共有フォルダ", "id": "shared", "areaId": "area-shared", "children": [
                {"type": "file", "name": "a b.txt", "id": "A", "content": "alpha"},
                {"type": "file", "name": "it's.txt", "id": "Q", "content": "quoted"},
                {"type": "folder", "name": "docs", "id": "D", "children": [
                    {"type": "file", "name": "deep.txt", "id": "P", "content": "deep contents"}]}]},
            {"type": "base", "name": "マイフォルダ", "id": "M", "children": [
                {"type": "file", "name": "mine.txt", "id": "MINE", "content": "mine"}]}])")}});
        if (signInAtSetUp) signIn();

        makeManager();
        if (HasFatalFailure()) return;
        domain = FP::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(accountRecord), "Velmora - taro"};
        drive = manager->configuration().locations.userVisibleDirectory / domain.displayName;
    }

    void TearDown() override {
        stopDomainProcess();
        DriveKeychain::deleteAll();
        DriveSharedState::setCurrentAccount(std::nullopt);
        ClientFixture::TearDown();
    }

    // The application's manager of the drives, over the standard places as the environment names them.
    void makeManager() {
        ManagerClientConfiguration configuration;
        configuration.executable = VELMORA_FP;
        auto locations = DomainLocations::standard();
        ASSERT_TRUE(locations);
        configuration.locations = *locations;
        manager = SocketManager::make(configuration);
    }
    // The domain's process stops, and a mount it left is cleared.
    void stopDomainProcess() {
        if (auto answer = manager ? hello() : std::nullopt) {
            ::kill(answer->at("pid").get<pid_t>(), SIGTERM);
            Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
            for (int i = 0; i < 30000 && !lock.tryLock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (MountPoint::isMountPoint(drive)) MountPoint::unmount(drive);
    }

    // Signs in as acme / taro (user 7) with an approved device, as the application leaves it.
    void signIn() {
        storeDevice();
        auto tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(accountRecord);
        DriveSharedState::Session session;
        session.domain = accountRecord.domain;
        session.loginId = accountRecord.loginId;
        session.accessToken = tokens.accessToken;
        session.refreshToken = tokens.refreshToken;
        session.userId = 7;
        // The sign-in answers the account's folder depth limit, and the application keeps it.
        session.maxFolderDepth = account().maxFolderDepth;
        DriveSharedState::saveSession(session);
    }
    // The device credential of this machine, approved before.
    void storeDevice() {
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device}, DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }

    std::optional<json> hello() { return ask({{"call", "hello"}}); }
    // A call of the manager protocol to the domain's process; none when it does not answer.
    std::optional<json> ask(const json& request) {
        auto connection = ManagerProtocol::Connection::connect(
            ManagerProtocol::socketPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        if (!connection || !connection->send(request)) return std::nullopt;
        return connection->receive();
    }
    // The address of a session bus that has ended (a logout ends it): nothing listens there.
    std::string endedBus() const { return "unix:path=" + (root / "ended-bus").string(); }

    // The application adds the domain: VelmoraDriveFP starts with the drive's extension and mounts.
    void addDomain() {
        auto promise = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = promise->get_future();
        manager->addDomain(domain, [promise](std::exception_ptr error) { promise->set_value(error); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto error = future.get();
        ASSERT_FALSE(error) << FP::describe(error);
        auto answer = hello();
        ASSERT_TRUE(answer) << "the domain's process does not answer";
        ASSERT_TRUE(answer->value("mounted", false)) << "the drive cannot be mounted on this machine: " << answer->value("mountError", "");
        ASSERT_EQ(MountPoint::stateOf(drive), MountPoint::State::mounted);
    }

    std::string attribute(const fs::path& path, const char* name) {
        auto got = run({"getfattr", "--absolute-names", "--only-values", "-n", name, path.string()});
        EXPECT_EQ(got.status, 0) << name << " of " << path;
        return got.output;
    }
    // For what another process does in its own time (the domain's process enumerating the changes
    // it was signalled): looks again until it holds. The bound is far above what the drive needs even
    // on a machine busy with other work (an enumeration that fails there is tried again after 30 s):
    // it only ends a wait for what never comes.
    template <typename Predicate>
    static bool eventually(Predicate&& predicate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::optional<std::int64_t> protector(const std::string& id) {
        auto node = service->node(id);
        if (!node || !node->contains("fileProtected") || (*node)["fileProtected"].is_null()) return std::nullopt;
        return (*node)["fileProtected"].at("userId").get<std::int64_t>();
    }

    // Whether SetUp signs in (a fixture that signs in its own way sets it false in its constructor).
    bool signInAtSetUp = true;
    DriveSharedState::Account accountRecord{"acme", "taro", 7};
    std::shared_ptr<SocketManager> manager;
    FP::Domain domain;
    fs::path drive;
};

}  // namespace MountEndToEnd
