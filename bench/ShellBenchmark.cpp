// The application's shell against a bare Qt Widgets program, offscreen:
// - start to first paint: from making the whole application (controller with a stored session,
//   window, menu bar, tray, delegate, launch) to the first paint of its window, beside a bare
//   QMainWindow of 860 × 560 shown empty; the median of 20 starts each (goal: at most 1.5 times);
// - idle CPU: the signed-in application polling a service emulator in its own process for
//   VELMORA_IDLE_SECONDS (300 by default), its CPU time from /proc/self/stat beside the bare window
//   idle as long; counters report the share of one core (goal: at most 0.1 %).
// The keychain is in memory and the file provider manager absent, so only the shell is measured.
#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Platform/Keychain.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "VelmoraDrive/App/DriveApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMainWindow>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class FirstPaint final : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// CPU seconds (user + system) of this process.
double cpuSeconds() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A demo home with the emulator in its own process and the demo account signed in.
class World {
public:
    World() {
        char pattern[] = "/tmp/velmora-shell-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* dir : {"home", "config", "data", "runtime"}) fs::create_directories(root_ / dir);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
        const fs::path config = root_ / "config" / "VelmoraDrive" / "service.json";
        fs::create_directories(config.parent_path());
        std::string key = "0123456789abcdef0123456789abcdef";
        std::vector<std::string> args{VELMORA_SERVICE_EMULATOR, "--port", "0", "--seed", VELMORA_DEMO_SEED,
                                      "--api-key", key, "--write-config", config.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&emulator_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("emulator");
        for (int i = 0; i < 200 && !fs::exists(config); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto own = Platform::Defaults::standard();
        own->set("AllowRunOutsideApplications", true);
        own->set("DiskSpaceThresholdMB", 1);
        auto outcome = DriveAPIClient::login("demo", "demo", "demo-password", std::nullopt);
        auto& answer = std::get<DriveLoginOutcome::Success>(outcome.value).response;
        DriveSharedState::Account account{"demo", "demo", answer.userId};
        DriveSharedState::setActiveAccount(account);
        DriveSharedState::saveSession({"demo", "demo", answer.userAccessToken.value_or(""), answer.refreshToken.value_or(""),
                                       answer.userId, Platform::clock().now(), std::nullopt});
        DriveSettings::sharedSuite()->set(DriveSettings::Key::autoLogin, true);
        DriveSettings::sharedSuite()->set(DriveSettings::Key::openWindowOnStartup, true);
    }
    ~World() {
        ::kill(emulator_, SIGTERM);
        ::waitpid(emulator_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    fs::path root_;
    pid_t emulator_ = -1;
};

std::unique_ptr<DriveApp> makeApp() {
    DriveApp::Options options;
    options.useProcessManager = false;
    options.handleSignals = false;
    return std::make_unique<DriveApp>(options);
}

void waitForPaint(QWidget* window) {
    FirstPaint watcher;
    window->installEventFilter(&watcher);
    while (!watcher.painted) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    window->removeEventFilter(&watcher);
}

void BM_FirstPaintApplication(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto app = makeApp();
        app->launch();
        waitForPaint(app->window().widget());
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        // Let the launch task end before the next start.
        for (int i = 0; i < 200 && !app->delegate().isLaunchFinished(); ++i)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
}
BENCHMARK(BM_FirstPaintApplication)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_FirstPaintBareWindow(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto window = std::make_unique<QMainWindow>();
        window->resize(860, 560);
        window->show();
        waitForPaint(window.get());
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_FirstPaintBareWindow)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

double idleSeconds() {
    const char* text = std::getenv("VELMORA_IDLE_SECONDS");
    return text ? std::atof(text) : 300.0;
}

// Runs the Qt loop for the idle window and reports the CPU share of one core.
void idle(benchmark::State& state, const std::function<void()>& settle) {
    settle();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    const qint64 limit = static_cast<qint64>(idleSeconds() * 1000);
    while (timer.elapsed() < limit) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double cpu = cpuSeconds() - cpuBefore;
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / (static_cast<double>(timer.elapsed()) / 1000.0);
}

void BM_IdleCPUApplication(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        auto app = makeApp();
        idle(state, [&] {
            app->launch();
            while (!app->delegate().isLaunchFinished()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            if (!app->controller().isPolling.get()) state.SkipWithError("the application did not sign back in");
        });
    }
}
BENCHMARK(BM_IdleCPUApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleCPUBareWindow(benchmark::State& state) {
    for (auto _ : state) {
        QMainWindow window;
        idle(state, [&] {
            window.resize(860, 560);
            window.show();
            waitForPaint(&window);
        });
    }
}
BENCHMARK(BM_IdleCPUBareWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qt(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
