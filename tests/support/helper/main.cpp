// velmora-test-helper: the other process of cross-process tests. It inherits the test's
// environment (HOME, XDG_*, TZ), so it sees the same state directory and settings.
//
//   log <app|fp|fpui> <count> <tag>      writes <count> info lines "<tag> <n>"
//   defaults-set <suite> <key> <json>    writes a value into a defaults suite
//   defaults-get <suite> <key>           prints the value's JSON (exit 3 when absent)
//   lock-hold <file> <ready-file> <ms>   holds a flock, signals readiness, sleeps, releases
//   state-lock-hold <ready-file> <ms> <done-file>
//                                        holds the state lock, signals readiness, sleeps, writes
//                                        <done-file> and releases
//   store-write <go-file> <count> <tag>  waits for <go-file>, then <count> times: writes node
//                                        "<tag>-<n>" with its journal row in one transaction and
//                                        queues a notification; exit 1 on any store error
//   store-open <go-file>                 waits for <go-file>, then opens the metadata store once
//   bundle-info <out-file>               writes the bundle information this executable resolves from
//                                        where it lies (compiled-in values "…helper", "0", "0") as JSON
//
// Credential commands act for the account recorded in active-account.json (none: the old layout)
// and use the process's real keychain, so the tests run them inside a private keyring session.
//   session-save <access> <refresh>      stores the session acme / taro.yamada with these tokens
//   credentials-save <access> <refresh> <device token>
//                                        stores the active account's session with these tokens, and
//                                        the device credential
//   session-expect <access|none>         exit 0 when the stored session's access token is this one
//                                        (or, for "none", when no session is stored); else 1
//   session-sign-out                     the local part of signing out (the session item goes)
//   client-make                          exit 0 when the client factory builds a client, 3 when not
//   client-list <ready-file> <go-file>   builds a client (exit 3 when none), writes <ready-file>,
//                                        waits for <go-file>, lists the drive's top level: exit 0 on
//                                        success, 4 when not signed in, 1 on any other failure
#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Platform/Files.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/NodeListingResponses.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/support/TestEnvironment.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
// Lets several helpers start their work together once the test has started them all.
void waitForFile(const std::string& path) {
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// As waitForFile, and also ends when the test that started this helper has ended (a failed test
// never makes the file).
void waitForFileWhileTheTestRuns(const std::string& path) {
    const pid_t test = ::getppid();
    while (!std::filesystem::exists(path) && ::getppid() == test) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string command = argv[1];
    if (command.starts_with("store-") || command == "state-lock-hold") VelmoraTest::installIdentity("app");
    if (command.starts_with("session-") || command.starts_with("client-") || command == "credentials-save") {
        VelmoraTest::installIdentity("app");
        DriveSharedState::setCurrentAccount(DriveSharedState::loadActiveAccount());
    }
    if (command == "session-save" && argc == 4) {
        DriveSharedState::Session session{"acme", "taro.yamada", argv[2], argv[3], 42, std::nullopt, std::nullopt};
        DriveSharedState::saveSession(session);
        return 0;
    }
    if (command == "session-sign-out" && argc == 2) {
        DriveSharedState::signOutCleanup();
        return 0;
    }
    if (command == "credentials-save" && argc == 5) {
        auto account = DriveSharedState::currentAccount();
        if (!account) return 3;
        DriveSharedState::Session session{account->domain, account->loginId, argv[2], argv[3], account->userId,
                                          std::nullopt, std::nullopt};
        if (!DriveSharedState::storeSession(session)) return 1;
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{argv[4]}, DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
        return DriveSharedState::loadDeviceCredential() ? 0 : 1;
    }
    if (command == "client-make" && argc == 2) return DriveSharedState::makeAPIClient() ? 0 : 3;
    if (command == "client-list" && argc == 4) {
        auto client = DriveSharedState::makeAPIClient();
        if (!client) return 3;
        Platform::Files::writeAtomically(argv[2], "ready");
        waitForFile(argv[3]);
        try {
            client->send<NodesResponse>([&] { return client->makeIndexRequest({{"depth", "1"}}); });
            return 0;
        } catch (const DriveAPIError& e) {
            if (e.kind() == DriveAPIError::Case::notLoggedIn) return 4;
            std::cerr << "client error: " << e.textualForm() << "\n";
        } catch (const std::exception& e) {
            std::cerr << "client error: " << e.what() << "\n";
        }
        return 1;
    }
    if (command == "session-expect" && argc == 3) {
        auto session = DriveSharedState::loadSession();
        if (std::string(argv[2]) == "none") return session ? 1 : 0;
        return session && session->accessToken == argv[2] ? 0 : 1;
    }
    if (command == "log" && argc == 5) {
        VelmoraTest::installIdentity(argv[2]);
        int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) DriveLog::log(DriveLog::Level::info, std::string(argv[4]) + " " + std::to_string(i));
        return 0;
    }
    if (command == "defaults-set" && argc == 5) {
        auto suite = Platform::Defaults::suite(argv[2]);
        if (!suite) return 4;
        suite->set(argv[3], nlohmann::json::parse(argv[4]));
        return 0;
    }
    if (command == "defaults-get" && argc == 4) {
        auto suite = Platform::Defaults::suite(argv[2]);
        if (!suite) return 4;
        auto v = suite->object(argv[3]);
        if (!v) return 3;
        std::cout << v->dump() << "\n";
        return 0;
    }
    // Holds the lock until the test makes the release file: however slowly a busy machine runs the
    // test, the lock is still held when the test looks.
    if (command == "lock-hold" && argc == 5) {
        Platform::Files::FileLock lock(argv[2]);
        if (!lock.lock()) return 5;
        Platform::Files::writeAtomically(argv[3], "ready");
        waitForFileWhileTheTestRuns(argv[4]);
        return 0;
    }
    if (command == "state-lock-hold" && argc == 5) {
        DriveSharedState::withStateLock([&] {
            Platform::Files::writeAtomically(argv[2], "ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
            Platform::Files::writeAtomically(argv[4], "done");
        });
        return 0;
    }
    if (command == "store-write" && argc == 5) {
        waitForFile(argv[2]);
        int count = std::stoi(argv[3]);
        std::string tag = argv[4];
        try {
            for (int i = 0; i < count; ++i) {
                DriveNode node;
                node.nodeId = tag + "-" + std::to_string(i);
                node.nodeType = NodeType::file;
                node.name = node.nodeId + ".txt";
                node.parentNodeId = "shared-parent";
                auto store = DriveSharedState::openMetadataStore();
                auto transaction = store.transaction();
                store.writeNodeWithJournal(node);
                transaction.commit();
                DriveSharedState::queueNotification(tag, std::to_string(i));
            }
        } catch (const DriveMetadataStore::StoreError& e) {
            std::cerr << "store error: " << e.text() << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "bundle-info" && argc == 3) {
        auto info = Platform::Bundle::resolveRunning(
            Platform::Bundle::make("com.ostrane-storage.velmora.drive.helper", "0", "0", "compiled"));
        nlohmann::json out = {{"identifier", info.identifier ? nlohmann::json(*info.identifier) : nlohmann::json()},
                              {"bundlePath", info.bundlePath ? nlohmann::json(info.bundlePath->string()) : nlohmann::json()},
                              {"info", info.infoDictionary}};
        Platform::Files::writeAtomically(argv[2], out.dump());
        return 0;
    }
    if (command == "store-open" && argc == 3) {
        waitForFile(argv[2]);
        try {
            DriveSharedState::openMetadataStore();
        } catch (const DriveMetadataStore::StoreError& e) {
            std::cerr << "store error: " << e.text() << "\n";
            return 1;
        }
        return 0;
    }
    return 2;
}
