// The application with the drive's real manager client while the drive's process is there but stuck
// (it takes connections on its socket and never answers): the main loop keeps answering within
// 100 ms, and the quit's disconnection, the removal of the domain and a poll cycle end within their
// bounds, the provider's silence being a failed call.
#include "ControllerFixture.h"
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "tests/support/WedgedProvider.h"

#include <thread>

namespace ControllerTest {
namespace {

using FileProviderMount::SocketManager;

class StuckProviderTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        service->seed({{"drive", {{{"type", "base"}, {"name", "Docs"}, {"id", "docs"}}}}});
        signIn();
        auto runtime = FileProviderMount::ManagerProtocol::runtimeDirectory();
        ASSERT_TRUE(runtime);
        FileProviderMount::ManagerClientConfiguration configuration;
        configuration.executable = "/nonexistent/VelmoraDriveFP";
        configuration.locations = FileProviderMount::DomainLocations{root / "data" / "FileProvider", *runtime, root / "home"};
        // Short bounds keep the test quick; the controller's own bounds run on the manual clock.
        configuration.callTimeout = 200ms;
        configuration.workTimeout = 300ms;
        configuration.startTimeout = 300ms;
        configuration.stopTimeout = 300ms;
        FileProviderMount::DomainRegistrations::put(configuration.locations, domain());
        provider = std::make_unique<VelmoraTest::WedgedProvider>(
            FileProviderMount::ManagerProtocol::socketPath(configuration.locations.runtimeDirectory, domain().identifier));
        managerOverride = SocketManager::make(configuration);
        makeController();
        ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }));
    }
    void TearDown() override {
        // Held calls see the end of their stream; none outlives the test.
        provider.reset();
        for (int i = 0; i < 5000 && SocketManager::callsUnderWay() > 0; ++i) std::this_thread::sleep_for(1ms);
        ControllerFixture::TearDown();
    }

    // Runs `body` while another thread posts a job to the main loop every 5 ms; gives the longest
    // time a job waited before it ran.
    std::chrono::milliseconds longestWaitWhile(const std::function<void()>& body) {
        struct Probe {
            bool measuring = true;
            std::chrono::steady_clock::duration longest{};
        };
        auto probe = std::make_shared<Probe>();
        std::jthread prober([this, probe](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const auto posted = std::chrono::steady_clock::now();
                loop->post([probe, posted] {
                    if (probe->measuring) probe->longest = std::max(probe->longest, std::chrono::steady_clock::now() - posted);
                });
                std::this_thread::sleep_for(5ms);
            }
        });
        body();
        prober.request_stop();
        prober.join();
        probe->measuring = false;
        return std::chrono::duration_cast<std::chrono::milliseconds>(probe->longest);
    }

    std::unique_ptr<VelmoraTest::WedgedProvider> provider;
};

TEST_F(StuckProviderTest, QuittingEndsWithinItsFiveSecondsAndTheWindowKeepsAnswering) {
    const TimePoint started = clock->now();
    auto longest = longestWaitWhile([&] { run(controller->disconnectForQuit(5), 10s); });
    EXPECT_LT(longest, 100ms);
    EXPECT_LE(clock->now() - started, 5s);
    EXPECT_TRUE(logged("切断に失敗またはタイムアウト: そのまま終了します"));
    EXPECT_FALSE(controller->isPolling.get());
}

TEST_F(StuckProviderTest, RemovingTheDomainEndsKeepingUnsentFilesAndTheWindowKeepsAnswering) {
    const TimePoint started = clock->now();
    std::optional<fs::path> kept = fs::path("unset");
    auto longest = longestWaitWhile([&] { kept = run(controller->removeDomainPreservingUnsent(domain()), 30s); });
    EXPECT_LT(longest, 100ms);
    EXPECT_LE(clock->now() - started, 10s);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(logged("ドメイン削除: 未送信または確認できない項目があるため退避ありで削除"));
    EXPECT_TRUE(loggedExactly("ドメイン削除: ドライブのプロセスが時間内に応答しませんでした。"))
        << "the removal failed, and said so in words";
    EXPECT_TRUE(logged("mount: the domain's process did not answer \"hello\" within 200 ms"));
}

// The sign-in page shows the registration's failure in words, not the error's domain and code.
TEST_F(StuckProviderTest, RegisteringTheDriveSaysInWordsThatItsProcessDoesNotAnswer) {
    run(controller->activateDrive());
    ASSERT_TRUE(waitUntil([&] { return controller->errorMessage->has_value(); }));
    EXPECT_EQ(controller->errorMessage->value(), "ドメイン登録に失敗: ドライブのプロセスが時間内に応答しませんでした。");
    EXPECT_TRUE(loggedExactly(std::string("ドメイン登録エラー詳細: domain=") + FileProviderMount::ManagerProtocol::hostErrorDomain +
                              " code=2 ドライブのプロセスが時間内に応答しませんでした。"));
    controller->stopPolling();
}

TEST_F(StuckProviderTest, APeriodicPollCycleEndsAndSyncsAndTheWindowKeepsAnswering) {
    syncTree();
    service->withDrive([](Emulator::Drive& drive) { drive.add("docs", "file", "new.txt", "n"); });
    const TimePoint started = clock->now();
    auto longest = longestWaitWhile([&] { run(controller->pollOnce(true), 1min); });
    EXPECT_LT(longest, 100ms);
    // Two listings of the pending items (the gate and the status list), each bounded to 10 s.
    EXPECT_LE(clock->now() - started, 20s + 1s);
    EXPECT_TRUE(controller->lastSyncAt.get()) << "the service's changes were fetched";
    EXPECT_TRUE(logged("変更検知: 更新 1 / 削除 0"));

    // The next cycle is not stuck behind this one.
    auto cycles = controller->cyclesStarted();
    run(controller->pollOnce(false), 1min);
    EXPECT_EQ(controller->cyclesStarted(), cycles + 1);
}

}  // namespace
}  // namespace ControllerTest
