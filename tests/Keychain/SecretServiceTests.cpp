// The keychain against a real Secret Service: a private gnome-keyring started by
// tests/support/with-keyring.sh, which runs every test of this program in its own process.
#include "Platform/Keychain.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "tests/support/KeychainContract.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Programs.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WedgedProvider.h"

#include <csignal>
#include <cstdlib>

namespace fs = std::filesystem;
using namespace DriveSharedState;

namespace {

class SecretServiceTest : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        // The keyring daemon keeps its files below the data directory the script gave it.
        const char* data = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/with-keyring.sh";
        ASSERT_NE(data, nullptr);
        keyringData = data;
        IsolatedTest::SetUp();
        keychain.reset();
        Platform::Keychain::setBackend(nullptr);  // the Secret Service
        DriveKeychain::deleteAll();
    }
    void TearDown() override {
        DriveKeychain::deleteAll();
        setCurrentAccount(std::nullopt);
        IsolatedTest::TearDown();
    }
    // True when some file below the directory holds the text as it is.
    static bool anyFileHolds(const fs::path& dir, const std::string& text) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && readFile(entry.path()).find(text) != std::string::npos) return true;
        }
        return false;
    }
    static Session makeSession(const std::string& accessToken) {
        return Session{"acme", "taro.yamada", accessToken, "refresh-" + accessToken, 42, std::nullopt, std::nullopt};
    }

    fs::path keyringData;
};

TEST_F(SecretServiceTest, SecretServiceKeepsTheContract) {
    Platform::Keychain::SecretServiceBackend backend;
    VelmoraTest::checkKeychainContract(backend);
    EXPECT_TRUE(journal.entries().empty());
}

TEST_F(SecretServiceTest, ABackendOnAGivenBusKeepsTheContractAndSharesTheItemsOfTheSessionsOwn) {
    // The bus named, as a process that outlived its desktop session is handed the next one's.
    Platform::Keychain::SecretServiceBackend onBus(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    VelmoraTest::checkKeychainContract(onBus);
    Platform::Keychain::SecretServiceBackend own;
    const Platform::Keychain::Query query{"svc", "acct", "group"};
    ASSERT_EQ(onBus.add(query, "through the given bus"), Platform::Keychain::success);
    std::string read;
    EXPECT_EQ(own.copyMatching(query, read), Platform::Keychain::success);
    EXPECT_EQ(read, "through the given bus");
    EXPECT_EQ(own.remove(query), Platform::Keychain::success);
    EXPECT_EQ(onBus.copyMatching(query, read), Platform::Keychain::itemNotFound);

    // A bus that has ended answers as no keychain at all.
    Platform::Keychain::SecretServiceBackend ended("unix:path=" + (root / "ended-bus").string());
    EXPECT_EQ(ended.copyMatching(query, read), Platform::Keychain::notAvailable);
}

TEST_F(SecretServiceTest, ABackendOnABusThatStopsAnsweringFailsEachCallWithinItsBound) {
    namespace K = Platform::Keychain;
    const K::Query query{"svc", "acct", "group"};
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    K::SecretServiceBackend onBus(address);
    ASSERT_EQ(onBus.add(query, "stored before"), K::success);

    // The keyring stops answering (stopped, or hung on its disk) while the bus still does; then a
    // socket that takes the connection and never answers at all. Whatever bound is given, each call
    // ends at it, as no answer in time.
    const auto keyring = VelmoraTest::secretServiceProcess();
    ASSERT_TRUE(keyring);
    VelmoraTest::WedgedProvider silent(root / "silent");
    std::string read;
    {
        ASSERT_EQ(::kill(*keyring, SIGSTOP), 0);
        std::shared_ptr<void> resumed(nullptr, [pid = *keyring](void*) { ::kill(pid, SIGCONT); });
        K::SecretServiceBackend stalled(address, std::chrono::milliseconds(500));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(stalled.copyMatching(query, read), K::timedOut);
        EXPECT_EQ(stalled.add(K::Query{"svc", "other", "group"}, "x"), K::timedOut);
        EXPECT_EQ(stalled.remove(query), K::timedOut);
        // At their own bound, long before the bus's default time-out of a call (25 s) would end one.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    }
    K::SecretServiceBackend onSilent("unix:path=" + (root / "silent").string(), std::chrono::milliseconds(500));
    EXPECT_EQ(onSilent.copyMatching(query, read), K::timedOut);

    // Answering again, the keyring has what it had.
    EXPECT_EQ(onBus.copyMatching(query, read), K::success);
    EXPECT_EQ(read, "stored before");
    EXPECT_EQ(onBus.remove(query), K::success);
}

// What a drive's process learns of a bus it is handed, by reading the session through it: only the
// session's own keyring has it. A plain session bus starts a keyring of its own, which answers that
// there is no such item, as a bus with no keyring at all cannot answer; neither is this process's
// last read.
TEST_F(SecretServiceTest, TheSessionReadsThroughABusOnlyWhereItsKeyringHoldsIt) {
    namespace K = Platform::Keychain;
    setActiveAccount(Account{"acme", "taro.yamada", 42});
    saveSession(makeSession("stored-access-5d1c"));
    const auto before = DriveKeychain::lastReadStatus();
    VelmoraTest::PrivateBus plain(root / "plain", std::nullopt, VelmoraTest::PrivateBus::Keyring::fresh);
    VelmoraTest::PrivateBus withoutKeyring(root / "without-keyring");
    struct Case {
        std::string name;
        std::string address;
        K::Status status;
    };
    const std::vector<Case> cases = {
        {"the session's own bus", std::getenv("DBUS_SESSION_BUS_ADDRESS"), K::success},
        {"a plain session bus", plain.address(), K::itemNotFound},
        {"a bus without a keyring", withoutKeyring.address(), K::notAvailable},
        {"a bus that has ended", "unix:path=" + (root / "ended-bus").string(), K::notAvailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A keyring started on the first call may be slow to come on a busy machine.
        K::SecretServiceBackend through(c.address, std::chrono::seconds(60));
        EXPECT_EQ(DriveKeychain::readStatus(sessionKeychainAccount(), through), c.status);
    }
    EXPECT_EQ(DriveKeychain::lastReadStatus(), before);
}

TEST_F(SecretServiceTest, SessionsAndDeviceCredentialLiveInTheKeyringOnly) {
    setActiveAccount(Account{"acme", "taro.yamada", 42});
    writeFile(currentAccountDirectory() / "session.json", makeSession("imported-access-1f3a").toJSON().dump());
    ASSERT_EQ(loadSession(), makeSession("imported-access-1f3a"));
    EXPECT_FALSE(fs::exists(currentAccountDirectory() / "session.json"));

    saveSession(makeSession("second-access-77c2"));  // the item exists: updated in place
    saveDeviceCredential(DeviceCredential{"device-token-9b0e"}, deviceKeychainAccount, legacyDeviceFile());
    EXPECT_EQ(loadSession(), makeSession("second-access-77c2"));
    EXPECT_EQ(loadDeviceCredential(), DeviceCredential{"device-token-9b0e"});
    for (const auto& entry : journal.entries()) EXPECT_EQ(entry.message.find("keychain: 保存失敗"), std::string::npos);

    for (const char* secret : {"imported-access-1f3a", "second-access-77c2", "device-token-9b0e"}) {
        EXPECT_FALSE(anyFileHolds(root, secret)) << secret;
        EXPECT_FALSE(anyFileHolds(keyringData, secret)) << secret;
    }

    signOutCleanup();
    EXPECT_EQ(loadSession(), std::nullopt);
    EXPECT_EQ(loadDeviceCredential(), DeviceCredential{"device-token-9b0e"});
    DriveKeychain::deleteAll();
    EXPECT_EQ(loadDeviceCredential(), std::nullopt);
    DriveKeychain::deleteAll();  // nothing left: silent
    for (const auto& entry : journal.entries()) EXPECT_EQ(entry.message.find("失敗"), std::string::npos) << entry.message;
}

TEST_F(SecretServiceTest, ProgramsShareTheItems) {
    setActiveAccount(Account{"acme", "taro.yamada", 42});
    EXPECT_EQ(runHelper({"session-expect", "none"}), 0);
    EXPECT_EQ(runHelper({"session-save", "from-helper", "refresh-from-helper"}), 0);
    ASSERT_TRUE(loadSession());
    EXPECT_EQ(loadSession()->accessToken, "from-helper");
    saveSession(makeSession("from-test"));
    EXPECT_EQ(runHelper({"session-expect", "from-test"}), 0);
    signOutCleanup();
    EXPECT_EQ(runHelper({"session-expect", "none"}), 0);
}

}  // namespace
