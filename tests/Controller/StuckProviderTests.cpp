// The application with the drive's real manager client while the drive's process is there but stuck
// (it takes connections on its socket and never answers): the window's thread never waits for that
// process, and the quit's disconnection, the removal of the domain and a poll cycle end within their
// bounds, the provider's silence being a failed call.
#include "ControllerFixture.h"
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "tests/support/WedgedProvider.h"

#include <condition_variable>
#include <mutex>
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

    // Runs `body` (on this thread, the window's) and counts the waits for the stuck process that held
    // the window: a call made on this thread (every call to the process ends in its logged time-out),
    // or an answer this thread waited for. Each time-out is held back, on the calling thread, until
    // the loop has run a job posted then, or `body` has ended: had the window waited for that answer,
    // it could run nothing, and the answer is counted after 30 s instead of hanging. How busy the
    // machine is changes when the job runs, never the count.
    int waitsOfTheWindowWhile(const std::function<void()>& body) {
        struct Watch {
            std::mutex mutex;
            std::condition_variable changed;
            bool ended = false;
            int waits = 0;
        };
        auto watch = std::make_shared<Watch>();
        const auto window = std::this_thread::get_id();
        auto record = journal.sink();
        Platform::UnifiedLog::setSink([watch, window, record, this](const Platform::UnifiedLog::Entry& entry) {
            record(entry);
            if (entry.message.find("mount: the domain's process did not answer") == std::string::npos) return;
            if (std::this_thread::get_id() == window) {
                std::lock_guard lock(watch->mutex);
                ++watch->waits;
                return;
            }
            // Posted under the watch's lock: once `body` has ended, nothing here touches the loop.
            std::unique_lock lock(watch->mutex);
            if (watch->ended) return;
            auto ran = std::make_shared<bool>(false);
            loop->post([watch, ran] {
                {
                    std::lock_guard lock(watch->mutex);
                    *ran = true;
                }
                watch->changed.notify_all();
            });
            if (!watch->changed.wait_for(lock, 30s, [&] { return *ran || watch->ended; })) ++watch->waits;
        });
        body();
        {
            std::lock_guard lock(watch->mutex);
            watch->ended = true;
        }
        watch->changed.notify_all();
        Platform::UnifiedLog::setSink(record);
        std::lock_guard lock(watch->mutex);
        return watch->waits;
    }

    std::unique_ptr<VelmoraTest::WedgedProvider> provider;
};

TEST_F(StuckProviderTest, QuittingEndsWithinItsFiveSecondsAndTheWindowKeepsAnswering) {
    const TimePoint started = clock->now();
    EXPECT_EQ(waitsOfTheWindowWhile([&] { run(controller->disconnectForQuit(5), 1min); }), 0);
    EXPECT_LE(clock->now() - started, 5s);
    EXPECT_TRUE(logged("切断に失敗またはタイムアウト: そのまま終了します"));
    EXPECT_FALSE(controller->isPolling.get());
}

TEST_F(StuckProviderTest, RemovingTheDomainEndsKeepingUnsentFilesAndTheWindowKeepsAnswering) {
    const TimePoint started = clock->now();
    std::optional<fs::path> kept = fs::path("unset");
    EXPECT_EQ(waitsOfTheWindowWhile([&] { kept = run(controller->removeDomainPreservingUnsent(domain()), 1min); }), 0);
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
    EXPECT_EQ(waitsOfTheWindowWhile([&] { run(controller->pollOnce(true), 1min); }), 0);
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
