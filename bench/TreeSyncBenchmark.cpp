// The controller against a drive of one base folder of bulk files, with the service emulator running in
// a process of its own (this program started again with --emulator), so the memory and CPU time
// counted are the client's alone.
//
// Full tree sync into an empty store, at 60,000, 100,000 and 120,000 nodes: the service lists at most
// 100,000 nodes at once, so the largest drive's listing comes back cut and the application lists the
// base folder level by level. Each iteration starts from an empty database; the counters give the
// resident memory before the first run and the highest peak of a run (VmHWM, reset through
// /proc/self/clear_refs before each run), and the CPU time of this process per run.
//
//     scripts/build bench && build/bench/bench/TreeSyncBenchmark --benchmark_filter=BM_FullTreeSync
//
// A size run after another starts from the heap the earlier one left; for its peak alone, run it by
// itself (--benchmark_filter='BM_FullTreeSync.*nodes:120000/').
//
// Idle poll cycle: the loop's periodic cycle when nothing changed on the service, after the tree and
// the change feed are in place; the counters give the service requests per cycle (from the
// emulator's request log) and the client's CPU time per cycle (every thread of this process).
#include "Emulator/Service.h"
#include "Platform/Async/Async.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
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
#include <sys/resource.h>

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
constexpr std::size_t idleNodeCount = 100000;

// The child: the emulator with a bulk drive of `nodeCount` nodes and an account, its address and
// tokens written to `out`, serving until SIGTERM.
int runEmulator(const fs::path& out, std::size_t nodeCount) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Emulator::Service service(Emulator::ServiceOptions{apiKey, nullptr, {}, false});
    // The drive was last changed an hour ago, so the change feed of an idle cycle is empty.
    service.setClockOffset(-std::chrono::hours(1));
    service.seedBulk(nodeCount);
    service.setClockOffset(Platform::Duration::zero());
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
    std::string baseURL;

    explicit World(std::size_t nodeCount) {
        std::string tmpl = (fs::temp_directory_path() / "velmora-treesync-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        fs::path address = root / "emulator.txt";
        auto pid = Platform::Process::spawn(fs::read_symlink("/proc/self/exe").string(),
                                            {"--emulator", address.string(), std::to_string(nodeCount)});
        if (!pid) throw std::runtime_error("cannot start the emulator");
        emulator = *pid;
        for (int i = 0; i < 1200 && !fs::exists(address); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(address);
        std::string access, refresh;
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
    // How many service requests the emulator has logged (its own control requests not counted; the
    // log keeps the newest 100,000).
    std::int64_t serviceRequests() {
        Platform::Http::Session session;
        Platform::Http::Request request;
        request.url = baseURL.substr(0, baseURL.find("/api/v1/")) + "/_emulator/requests";
        request.headers.push_back({"X-V4-Api-Token", apiKey});
        auto response = session.perform(request);
        const nlohmann::json records = nlohmann::json::parse(response.body);
        std::int64_t count = 0;
        for (const auto& record : records)
            if (record.value("path", "").find("/_emulator/") == std::string::npos) ++count;
        return count;
    }
    // An empty store: the database and its journal files go.
    void emptyStore() {
        DriveSharedState::dropRetainedConnectionForTesting();
        fs::path db = DriveSharedState::metadataStoreFile();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
};

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_FullTreeSyncIntoAnEmptyStore(benchmark::State& state) {
    World world(static_cast<std::size_t>(state.range(0)));
    Platform::Async::EventLoop loop(Platform::sharedClock());
    auto controller = DriveController::make(DriveController::Parts::ofProcess(loop));
    std::int64_t peakKB = 0, baselineKB = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world.emptyStore();
        malloc_trim(0);
        if (baselineKB == 0) baselineKB = statusKilobytes("VmRSS");
        resetPeakResidentMemory();
        state.ResumeTiming();

        const double cpuBefore = processCPUSeconds();
        controller->startTreeSync("ログイン");
        loop.runUntil([&] { return !controller->isTreeSyncing.get(); }, std::chrono::minutes(10));
        cpu += processCPUSeconds() - cpuBefore;

        state.PauseTiming();
        peakKB = std::max(peakKB, statusKilobytes("VmHWM"));
        if (!DriveSharedState::isFullTreeSynced()) state.SkipWithError("the tree sync did not complete");
        state.ResumeTiming();
    }
    auto store = DriveSharedState::openMetadataStore();
    state.counters["nodes"] = static_cast<double>(store.allNodes().size());
    state.counters["rss_before_MB"] = static_cast<double>(baselineKB) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peakKB) / 1024.0;
    // The application's own work, apart from the emulator's and from what else the machine runs.
    state.counters["client_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_IdlePollCycleOn100000Nodes(benchmark::State& state) {
    World world(idleNodeCount);
    Platform::Async::EventLoop loop(Platform::sharedClock());
    auto controller = DriveController::make(DriveController::Parts::ofProcess(loop));
    auto cycle = [&](bool periodic) {
        bool done = false;
        Platform::Async::spawn(loop, [&]() -> Platform::Async::Task<> {
            co_await controller->pollOnce(periodic);
            done = true;
        });
        loop.runUntil([&] { return done; }, std::chrono::minutes(10));
    };
    // The first cycle starts the change feed and asks for the tree; the second finds it in place.
    cycle(false);
    loop.runUntil([&] { return !controller->isTreeSyncing.get(); }, std::chrono::minutes(10));
    cycle(true);
    if (!DriveSharedState::isFullTreeSynced() || !controller->lastSyncAt.get()) {
        state.SkipWithError(DriveSharedState::isFullTreeSynced() ? "the change feed did not answer" : "the tree did not sync");
        return;
    }
    const std::int64_t requestsBefore = world.serviceRequests();
    const double cpuBefore = processCPUSeconds();
    for (auto _ : state) cycle(true);
    const double cpu = processCPUSeconds() - cpuBefore;
    const std::int64_t requests = world.serviceRequests() - requestsBefore;
    const auto cycles = static_cast<double>(state.iterations());
    state.counters["requests_per_cycle"] = static_cast<double>(requests) / cycles;
    state.counters["client_cpu_ms_per_cycle"] = cpu * 1000.0 / cycles;
    state.counters["client_cpu_s_per_day"] = cpu / cycles * (86400.0 / 15.0);
}

}  // namespace

BENCHMARK(BM_IdlePollCycleOn100000Nodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_FullTreeSyncIntoAnEmptyStore)
    ->ArgName("nodes")
    ->Arg(60000)
    ->Arg(100000)
    ->Arg(120000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--emulator") return runEmulator(argv[2], std::stoul(argv[3]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
