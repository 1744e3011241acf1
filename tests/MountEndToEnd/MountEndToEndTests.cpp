// The drive as a person has it: the application adds the account's domain through the manager, the
// real VelmoraDriveFP (with the drive's own extension) starts, mounts and fetches contents from the
// emulator, and VelmoraDriveFPUI protects and unprotects files of the mount. Every program is a
// real process; they share the session through a real keyring (run through with-keyring.sh).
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

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using namespace FileProviderMount;
using ClientTest::json;

struct Ran {
    int status = -1;
    std::string output;  // standard output
};

// Runs a program (found in $PATH unless a path is given) and collects its standard output.
Ran run(const std::vector<std::string>& arguments) {
    Ran result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << arguments[0] << " (is its package installed? getfattr comes with attr)";
        return result;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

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
        signIn();

        ManagerClientConfiguration configuration;
        configuration.executable = VELMORA_FP;
        auto locations = DomainLocations::standard();
        ASSERT_TRUE(locations);
        configuration.locations = *locations;
        manager = SocketManager::make(configuration);
        domain = FP::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(accountRecord), "Velmora - taro"};
        drive = configuration.locations.userVisibleDirectory / domain.displayName;
    }

    void TearDown() override {
        // The domain's process stops, and a mount it left is cleared.
        if (auto answer = hello()) {
            ::kill(answer->at("pid").get<pid_t>(), SIGTERM);
            Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
            for (int i = 0; i < 30000 && !lock.tryLock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (MountPoint::isMountPoint(drive)) MountPoint::unmount(drive);
        DriveKeychain::deleteAll();
        DriveSharedState::setCurrentAccount(std::nullopt);
        ClientFixture::TearDown();
    }

    // Signs in as acme / taro (user 7) with an approved device, as the application leaves it.
    void signIn() {
        auto tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(accountRecord);
        DriveSharedState::Session session;
        session.domain = accountRecord.domain;
        session.loginId = accountRecord.loginId;
        session.accessToken = tokens.accessToken;
        session.refreshToken = tokens.refreshToken;
        session.userId = 7;
        DriveSharedState::saveSession(session);
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device}, DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }

    std::optional<json> hello() {
        auto connection = ManagerProtocol::Connection::connect(
            ManagerProtocol::socketPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        if (!connection || !connection->send({{"call", "hello"}})) return std::nullopt;
        return connection->receive();
    }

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
    // it was signalled): looks again until it holds, for at most 30 s.
    template <typename Predicate>
    static bool eventually(Predicate&& predicate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

    DriveSharedState::Account accountRecord{"acme", "taro", 7};
    std::shared_ptr<SocketManager> manager;
    FP::Domain domain;
    fs::path drive;
};

TEST_F(MountEndToEndTest, OrdinaryProgramsListAndReadTheDriveWhoseContentsComeOnDemand) {
    addDomain();
    auto top = lines(run({"ls", drive.string()}).output);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"マイフォルダ", "共有フォルダ"}));
    auto shared = lines(run({"ls", (drive / "共有フォルダ").string()}).output);
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"a b.txt", "docs", "it's.txt"}));

    // Listed but never read: the file has its size and no contents here yet.
    const fs::path file = drive / "共有フォルダ" / "a b.txt";
    EXPECT_EQ(run({"stat", "-c", "%s %F", file.string()}).output, "5 regular file\n");
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::dataless), "1");
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::identifier), "A");
    EXPECT_EQ(json::parse(attribute(file, FileProviderMount::ExtendedAttribute::userInfo)).value("vmCanProtect", false), true);
    const auto downloads = service->requests().size();
    EXPECT_EQ(run({"cat", file.string()}).output, "alpha");
    EXPECT_GT(service->requests().size(), downloads);  // fetched from the service
    EXPECT_EQ(attribute(file, FileProviderMount::ExtendedAttribute::dataless), "0");

    // A deeper file copied out with cp; a second read is served from the local copy.
    ASSERT_EQ(run({"cp", (drive / "共有フォルダ" / "docs" / "deep.txt").string(), (root / "deep.txt").string()}).status, 0);
    EXPECT_EQ(readFile(root / "deep.txt"), "deep contents");
    const auto before = service->requests().size();
    EXPECT_EQ(run({"cat", file.string()}).output, "alpha");
    EXPECT_EQ(service->requests().size(), before);
}

TEST_F(MountEndToEndTest, TheActionExtensionProtectsAndUnprotectsFilesOfTheMount) {
    addDomain();
    const fs::path first = drive / "共有フォルダ" / "a b.txt";
    const fs::path second = drive / "共有フォルダ" / "it's.txt";
    ASSERT_EQ(run({"ls", (drive / "共有フォルダ").string()}).status, 0);  // the folder listed, as a file manager does
    EXPECT_EQ(attribute(first, FileProviderMount::ExtendedAttribute::decorations), "");

    auto protect = run({VELMORA_FPUI, "--print-result", "--action", "protect", first.string(), second.string()});
    EXPECT_EQ(protect.status, 0) << protect.output;
    EXPECT_EQ(protector("A"), 7);
    EXPECT_EQ(protector("Q"), 7);
    for (const char* id : {"A", "Q"}) {
        auto node = DriveSharedState::openMetadataStore().node(id);
        ASSERT_TRUE(node && node->fileProtected) << id;
        EXPECT_EQ(node->fileProtected->userId, 7);
    }
    // The domain's process was signalled and shows the protected-by-me decoration.
    for (const auto& path : {first, second}) {
        EXPECT_TRUE(eventually([&] {
            return attribute(path, FileProviderMount::ExtendedAttribute::decorations) == DriveItem::protectedByMeDecoration + "\n";
        })) << path;
    }
    EXPECT_EQ(json::parse(attribute(first, FileProviderMount::ExtendedAttribute::userInfo)).value("vmCanUnprotect", false), true);

    auto unprotect = run({VELMORA_FPUI, "--print-result", "--action", "unprotect", first.string()});
    EXPECT_EQ(unprotect.status, 0) << unprotect.output;
    EXPECT_FALSE(protector("A"));
    EXPECT_EQ(protector("Q"), 7);
    EXPECT_TRUE(eventually([&] { return attribute(first, FileProviderMount::ExtendedAttribute::decorations).empty(); }));

    // A path outside the drive maps to no item: the action is not offered, nothing is asked.
    writeFile(root / "elsewhere.txt", "x");
    const auto requests = service->requests("nodes/protect").size();
    auto outside = run({VELMORA_FPUI, "--print-result", "--action", "protect", (root / "elsewhere.txt").string()});
    EXPECT_NE(outside.status, 0) << outside.output;
    EXPECT_EQ(service->requests("nodes/protect").size(), requests);
}

}  // namespace
