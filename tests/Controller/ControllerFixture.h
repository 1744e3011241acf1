#pragma once
// The controller on a loop of the test's manual clock, against the emulator (account acme / taro,
// user 7, approved device), with the file provider host in-process (its scripted extension), a
// scripted notification centre, and the drive's files read through the host's file system view.
#include "FileProviderHost/Host.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/ZipWriter.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/ReconcilingChangeSource.h"
#include "tests/Async/AsyncFixture.h"
#include "tests/Client/ClientFixture.h"
#include "tests/FileProviderHost/ScriptedExtension.h"
#include "tests/support/HostLocalFiles.h"

#include <algorithm>
#include <future>

namespace ControllerTest {

using namespace AsyncTest;
namespace FP = Platform::FileProvider;
namespace fs = std::filesystem;
using DriveSharedState::Account;
using VelmoraTest::HostLocalFiles;

class ControllerFixture : public LoopFixture<ClientTest::ClientFixture> {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        addAccount(account());
        extension = std::make_shared<HostTest::ScriptedExtension>(root / "scratch");
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "data" / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = [this](const FP::Domain&, std::shared_ptr<FP::Manager>) { return extension; };
        configuration.retryCheckInterval = std::chrono::milliseconds(0);
        host = FileProviderHost::Host::make(configuration);
        notificationCenter = std::make_shared<Platform::ScriptedNotificationCenter>();
    }
    void TearDown() override {
        controller.reset();
        loop.reset();
        host.reset();
        extension->waitForAnswers();
        LoopFixture::TearDown();
    }

    // What a sign-in leaves: the account active, its session and the device credential stored.
    void signIn(std::optional<TimePoint> refreshedAt = std::nullopt) {
        tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(driveAccount);
        DriveSharedState::saveSession(DriveSharedState::Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7,
                                                                refreshedAt.value_or(clock->now()), std::nullopt});
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{device},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }

    std::shared_ptr<DriveController> makeController() {
        auto parts = DriveController::Parts::ofProcess(*loop);
        parts.fileProviderManager = managerOverride ? managerOverride : std::shared_ptr<FP::Manager>(host);
        parts.notificationCenter = notificationCenter;
        parts.localFiles = std::make_shared<HostLocalFiles>(host, domain());
        parts.workspace = workspace;
        if (adjustParts) adjustParts(parts);
        controller = DriveController::make(parts);
        return controller;
    }

    FP::Domain domain() const { return DriveController::makeDomain(driveAccount); }
    std::shared_ptr<FileProviderHost::DomainFileSystem> view() { return host->fileSystem(domain().identifier); }
    void registerDomain() {
        std::promise<std::exception_ptr> added;
        host->addDomain(domain(), [&](std::exception_ptr e) { added.set_value(e); });
        ASSERT_FALSE(added.get_future().get());
    }
    // Waits (on the wall clock, only for the host's threads) until the host has handed every change
    // to the extension.
    void settleHost() {
        auto done = std::make_shared<std::promise<void>>();
        host->managerForDomain(domain())->waitForChangesOnItemsBelowItem(
            FP::ItemIdentifier::rootContainer(), [done](std::exception_ptr) { done->set_value(); });
        ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }

    // The store as a completed tree sync leaves it, with the change feed starting now.
    void syncTree() {
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(client);
        auto tree = client->fetchFullTree();
        ASSERT_TRUE(DriveSharedState::replaceTree(tree, DriveSharedState::currentAnchor()));
        DriveSharedState::saveSyncState({ReconcilingChangeSource::defaultKind, ReconcilingChangeSource::cursorText(clock->now())});
    }
    std::shared_ptr<DriveAPIClient> newClient() { return std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient()); }

    DriveMetadataStore store() { return DriveSharedState::openMetadataStore(); }
    std::optional<DriveNode> stored(const std::string& id) { return store().node(id); }
    std::string id(const std::string& path) {
        auto found = service->idForPath(path);
        EXPECT_TRUE(found) << path;
        return found.value_or("");
    }

    // Runs the task on the loop to its end; its value, or its failure rethrown.
    template <typename T>
    T run(Task<T> task, Duration limit = 1h) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        spawn(*loop, [&, t = std::move(task)]() mutable -> Task<> {
            try {
                value.emplace(co_await std::move(t));
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done; }, limit));
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(Task<> task, Duration limit = 1h) {
        std::exception_ptr error;
        bool done = false;
        spawn(*loop, [&, t = std::move(task)]() mutable -> Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done; }, limit));
        if (error) std::rethrow_exception(error);
    }

    // Runs the loop until `predicate` holds, looking at it every 10 ms of wall time while the loop
    // waits for other threads (a held request): what the predicate reads may change there.
    bool waitUntil(const std::function<bool()>& predicate, std::chrono::seconds wallLimit = 30s) {
        const auto end = std::chrono::steady_clock::now() + wallLimit;
        while (std::chrono::steady_clock::now() < end)
            if (loop->runUntil(predicate, 10ms)) return true;
        return false;
    }
    // Lets `duration` pass on the manual clock, running whatever is due meanwhile.
    void pass(Duration duration) {
        bool passed = false;
        spawn(*loop, [&]() -> Task<> {
            co_await sleepFor(duration);
            passed = true;
        });
        ASSERT_TRUE(runUntil([&] { return passed; }, duration + 1s));
    }
    bool loggedExactly(const std::string& text) {
        auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == text; });
    }

    bool logged(const std::string& text) {
        auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.message.find(text) != std::string::npos; });
    }

    // Faults of the emulator's script.
    static Emulator::Fault answering(int status) {
        Emulator::Fault fault;
        fault.status = status;
        return fault;
    }
    static Emulator::Fault heldAt(const std::string& gate, std::optional<int> status = std::nullopt) {
        Emulator::Fault fault;
        fault.hold = gate;
        fault.status = status;
        return fault;
    }

    Account driveAccount{"acme", "taro", 7};
    Emulator::TokenPair tokens;
    std::shared_ptr<HostTest::ScriptedExtension> extension;
    std::shared_ptr<FileProviderHost::Host> host;
    std::shared_ptr<Platform::ScriptedNotificationCenter> notificationCenter;
    std::shared_ptr<Platform::ScriptedWorkspace> workspace = std::make_shared<Platform::ScriptedWorkspace>();
    std::shared_ptr<DriveController> controller;
    // The manager the controller is given instead of the host itself, when set.
    std::shared_ptr<FP::Manager> managerOverride;
    // Changes the parts before the controller is made.
    std::function<void(DriveController::Parts&)> adjustParts;
};

}  // namespace ControllerTest
