// The controller's full tree sync of a drive of 100,000 nodes into an empty store, against the
// service emulator running in a process of its own (this program started again with --emulator),
// so the memory counted is the client's alone. Each iteration starts from an empty database; the
// counters give the resident memory before the first run and the highest peak of a run (VmHWM,
// reset through /proc/self/clear_refs before each run).
#include "Emulator/Service.h"
#include "Platform/Async/Async.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Keychain.h"
#include "Platform/Process.h"
#include "Platform/UnifiedLog.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveController.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string apiKey = "bench-key-0123456789abcdef0123456";
constexpr std::size_t nodeCount = 100000;

// The child: the emulator with the bulk drive and an account, its address and tokens written to
// `out`, serving until SIGTERM.
int runEmulator(const fs::path& out) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Emulator::Service service(Emulator::ServiceOptions{apiKey, nullptr, {}, false});
    service.seedBulk(nodeCount);
    Emulator::Account account;
    account.company = "acme";
    account.loginId = "bench";
    account.password = "bench-password";
    account.userId = 1;
    account.requiresDeviceApproval = false;
    service.addAccount(account);
    auto tokens = service.issueTokens(1);
    service.start();
    Platform::Files::writeAtomically(out, service.baseURL() + "\n" + tokens.accessToken + "\n" + tokens.refreshToken + "\n");
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}

std::int64_t statusKilobytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        std::int64_t kb = 0;
        value >> kb;
        return kb;
    }
    return 0;
}

void resetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct World {
    fs::path root;
    pid_t emulator = 0;

    World() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-treesync-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        fs::path address = root / "emulator.txt";
        auto pid = Platform::Process::spawn(fs::read_symlink("/proc/self/exe").string(), {"--emulator", address.string()});
        if (!pid) throw std::runtime_error("cannot start the emulator");
        emulator = *pid;
        for (int i = 0; i < 1200 && !fs::exists(address); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(address);
        std::string baseURL, access, refresh;
        if (!(in >> baseURL >> access >> refresh)) throw std::runtime_error("the emulator did not start");

        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        DriveSharedState::resetAppGroupIdentifierForTesting();
        Platform::UnifiedLog::setSink([](const Platform::UnifiedLog::Entry&) {});
        Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
        fs::create_directories(DriveServiceConfiguration::fileURL().parent_path());
        Platform::Files::writeAtomically(DriveServiceConfiguration::fileURL(),
                                         nlohmann::json({{"apiBaseURL", baseURL}, {"apiKey", apiKey}}).dump());
        DriveServiceConfiguration::resetSharedForTesting();
        DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "bench", 1});
        DriveSharedState::saveSession(DriveSharedState::Session{"acme", "bench", access, refresh, 1,
                                                                Platform::clock().now(), std::nullopt});
    }
    ~World() {
        ::kill(emulator, SIGTERM);
        Platform::Process::wait(emulator);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // An empty store: the database and its journal files go.
    void emptyStore() {
        DriveSharedState::dropRetainedConnectionForTesting();
        fs::path db = DriveSharedState::metadataStoreFile();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
};

void BM_FullTreeSyncOf100000NodesIntoAnEmptyStore(benchmark::State& state) {
    World world;
    Platform::Async::EventLoop loop(Platform::sharedClock());
    auto controller = DriveController::make(DriveController::Parts::ofProcess(loop));
    std::int64_t peakKB = 0, baselineKB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world.emptyStore();
        malloc_trim(0);
        if (baselineKB == 0) baselineKB = statusKilobytes("VmRSS");
        resetPeakResidentMemory();
        state.ResumeTiming();

        controller->startTreeSync("ログイン");
        loop.runUntil([&] { return !controller->isTreeSyncing.get(); }, std::chrono::minutes(10));

        state.PauseTiming();
        peakKB = std::max(peakKB, statusKilobytes("VmHWM"));
        if (!DriveSharedState::isFullTreeSynced()) state.SkipWithError("the tree sync did not complete");
        state.ResumeTiming();
    }
    auto store = DriveSharedState::openMetadataStore();
    state.counters["nodes"] = static_cast<double>(store.allNodes().size());
    state.counters["rss_before_MB"] = static_cast<double>(baselineKB) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peakKB) / 1024.0;
}

}  // namespace

BENCHMARK(BM_FullTreeSyncOf100000NodesIntoAnEmptyStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--emulator") return runEmulator(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
