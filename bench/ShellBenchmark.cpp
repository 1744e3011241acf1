// The application's shell against a bare Qt Widgets program (BareWindowProgram, an empty 860 × 560
// main window), each started as a process of its own, offscreen:
// - start to first paint: from starting the process to the first paint of its window; the
//   application starts as the program's main does (QApplication, the services, DriveApp, launch)
//   with a stored session of the demo account; the median of 20 starts each (goal: at most 1.5 times);
// - idle CPU: the signed-in application, polling a service emulator that runs in a process of its
//   own, and beside it the bare program, each left idle for VELMORA_IDLE_SECONDS (300 by default)
//   once settled (the application VELMORA_IDLE_SETTLE_SECONDS, 60 by default, after it signed in);
//   their CPU time from /proc/<pid>/stat gives the share of one core (goal: at most 0.1 %).
// The application runs as this program started again with --application. Its keychain is in memory
// and its file provider manager absent, so only the shell is measured: the time it takes to put the
// stored session into that keychain is measured by the child and taken off its start.
#include "Platform/Bundle.h"
#include "Platform/Defaults.h"
#include "Platform/Keychain.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "VelmoraDrive/App/DriveApp.h"
#include "VelmoraDrive/App/DriveAppServices.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::int64_t monotonicNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Ends `loop` at the first paint of the widget it watches.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QEventLoop& loop) : loop_(loop) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) loop_.quit();
        return false;
    }

private:
    QEventLoop& loop_;
};

// Runs the Qt loop until `done` holds, checking every 10 ms and sleeping in between.
void runUntil(const std::function<bool()>& done, int limitMs) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(10);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
}

// CPU seconds (user + system) of a process, from /proc/<pid>/stat.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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

const std::string apiKey = "0123456789abcdef0123456789abcdef";

// A demo home with the emulator in its own process and the demo account signed in; the session's
// tokens are handed to the application processes in VELMORA_BENCH_SESSION.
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
        std::vector<std::string> args{VELMORA_SERVICE_EMULATOR, "--port", "0", "--seed", VELMORA_DEMO_SEED,
                                      "--api-key", apiKey, "--write-config", config.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&emulator_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("emulator");
        for (int i = 0; i < 200 && !fs::exists(config); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto own = Platform::Defaults::standard();
        own->set("AllowRunOutsideApplications", true);
        own->set("DiskSpaceThresholdMB", 1);
        signIn();
        DriveSettings::sharedSuite()->set(DriveSettings::Key::autoLogin, true);
        DriveSettings::sharedSuite()->set(DriveSettings::Key::openWindowOnStartup, true);
    }
    // A new session for the next application process: each start renews its tokens, which spends
    // the refresh token it was given.
    void signIn() {
        auto outcome = DriveAPIClient::login("demo", "demo", "demo-password", std::nullopt);
        auto& answer = std::get<DriveLoginOutcome::Success>(outcome.value).response;
        DriveSharedState::Account account{"demo", "demo", answer.userId};
        DriveSharedState::setActiveAccount(account);
        DriveSharedState::saveSession({"demo", "demo", answer.userAccessToken.value_or(""), answer.refreshToken.value_or(""),
                                       answer.userId, Platform::clock().now(), std::nullopt});
        ::setenv("VELMORA_BENCH_SESSION",
                 (answer.userAccessToken.value_or("") + " " + answer.refreshToken.value_or("") + " " +
                  std::to_string(answer.userId.value_or(0)))
                     .c_str(),
                 1);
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

World& world() {
    static World shared;
    return shared;
}

// A program started with its standard output on a pipe, read a line at a time.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        started = monotonicNanoseconds();
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = ::fdopen(fds[0], "r");
        if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~Child() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::fclose(output_);
    }
    // The next line the program wrote, empty when it closed its output.
    std::string line() {
        char buffer[256];
        if (!std::fgets(buffer, sizeof buffer, output_)) return {};
        return buffer;
    }

    pid_t pid = -1;
    std::int64_t started = 0;

private:
    std::FILE* output_ = nullptr;
};

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }
std::string barePath() { return (fs::path(selfPath()).parent_path() / "BareWindowProgram").string(); }

// Milliseconds from the start of `child` to its first paint, from its line
// "painted <ns> [<setup ns> <phase ns>…]"; the application's phases (ends of: entering main, the
// QApplication, DriveApp with its services, launch()) go to `phases` as milliseconds from the start.
double startMilliseconds(Child& child, std::vector<double>* phases = nullptr) {
    std::istringstream fields(child.line());
    std::string word;
    std::int64_t painted = 0, setup = 0;
    if (!(fields >> word >> painted) || word != "painted") return -1;
    fields >> setup;
    for (std::int64_t at = 0; phases && fields >> at;) {
        // The keychain set-up runs right after main is entered.
        const std::int64_t shift = phases->empty() ? 0 : setup;
        phases->push_back(static_cast<double>(at - child.started - shift) / 1e6);
    }
    return static_cast<double>(painted - child.started - setup) / 1e6;
}

void BM_StartToFirstPaintApplication(benchmark::State& state) {
    for (auto _ : state) {
        world().signIn();
        Child child({selfPath(), "--application", "--first-paint"});
        std::vector<double> phases;
        const double ms = startMilliseconds(child, &phases);
        if (ms < 0) {
            state.SkipWithError("the application did not paint");
            break;
        }
        if (child.line() != "signed in\n") {
            state.SkipWithError("the application did not start signed in");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        if (phases.size() == 4) {
            state.counters["main_entered_ms"] = phases[0];
            state.counters["qapplication_ms"] = phases[1] - phases[0];
            state.counters["driveapp_made_ms"] = phases[2] - phases[1];
            state.counters["launch_ms"] = phases[3] - phases[2];
            state.counters["to_paint_ms"] = ms - phases[3];
        }
    }
}
BENCHMARK(BM_StartToFirstPaintApplication)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_StartToFirstPaintBareWindow(benchmark::State& state) {
    for (auto _ : state) {
        Child child({barePath()});
        const double ms = startMilliseconds(child);
        if (ms < 0) {
            state.SkipWithError("the bare program did not paint");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_StartToFirstPaintBareWindow)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

double idleSeconds() {
    const char* text = std::getenv("VELMORA_IDLE_SECONDS");
    return text ? std::atof(text) : 300.0;
}

// How long the signed-in application runs before its idle window: the emulator seeded the demo
// drive as it started, and the change feed reports those nodes (re-listing them) until they are older
// than its margin (30 s) and one more cycle (15 s) has run.
double settleSeconds() {
    const char* text = std::getenv("VELMORA_IDLE_SETTLE_SECONDS");
    return text ? std::atof(text) : 60.0;
}

// Waits for the program's "ready" line and `settle` seconds, then reports its CPU share of one core
// over the idle window.
void idle(benchmark::State& state, Child& child, double settle) {
    for (std::string line; (line = child.line()).rfind("ready", 0) != 0;) {
        if (line.empty()) return state.SkipWithError("the program ended before it was ready");
        if (line.rfind("not ready", 0) == 0) return state.SkipWithError(line.c_str());
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double before = cpuSeconds(child.pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds()));
    const double cpu = cpuSeconds(child.pid) - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / elapsed;
    state.counters["cpu_seconds"] = cpu;
}

void BM_IdleCPUApplication(benchmark::State& state) {
    for (auto _ : state) {
        world().signIn();
        Child child({selfPath(), "--application"});
        idle(state, child, settleSeconds());
    }
}
BENCHMARK(BM_IdleCPUApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleCPUBareWindow(benchmark::State& state) {
    for (auto _ : state) {
        Child child({barePath(), "--stay"});
        idle(state, child, 0);
    }
}
BENCHMARK(BM_IdleCPUBareWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The application process: as the program's main, with the stored session put into the in-memory
// keychain first. Writes "painted <ns> <setup ns> <phase ns>…" at the first paint of its window; then, with
// --first-paint, it ends; else it writes "ready" once the launch finished and it polls, and runs
// until SIGTERM.
int runApplication(int argc, char** argv, bool firstPaintOnly) {
    const std::int64_t setupStart = monotonicNanoseconds();
    std::vector<std::int64_t> phases{setupStart};
    Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
    std::istringstream session(std::getenv("VELMORA_BENCH_SESSION") ? std::getenv("VELMORA_BENCH_SESSION") : "");
    std::string access, refresh;
    std::int64_t userId = 0;
    session >> access >> refresh >> userId;
    {
        DriveSharedState::AccountScope scope(DriveSharedState::Account{"demo", "demo", userId});
        DriveSharedState::saveSession({"demo", "demo", access, refresh, userId, Platform::clock().now(), std::nullopt});
    }
    const std::int64_t setup = monotonicNanoseconds() - setupStart;

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Drive"));
    phases.push_back(monotonicNanoseconds());
    auto services = std::make_shared<DriveAppServices>();
    DriveApp::Options options;
    options.services = services;
    options.useProcessManager = false;
    DriveApp app(options);
    services->attach(app);
    phases.push_back(monotonicNanoseconds());
    {
        QEventLoop loop;
        FirstPaint watcher(loop);
        app.window().widget()->installEventFilter(&watcher);
        app.launch();
        phases.push_back(monotonicNanoseconds());
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        std::printf("painted %lld %lld", static_cast<long long>(monotonicNanoseconds()), static_cast<long long>(setup));
        for (std::int64_t at : phases) std::printf(" %lld", static_cast<long long>(at));
        std::printf("\n");
        std::fflush(stdout);
        app.window().widget()->removeEventFilter(&watcher);
    }
    if (firstPaintOnly) {
        runUntil([&] { return app.delegate().isLaunchFinished(); }, 30000);
        std::printf("%s\n", app.controller().session.get() ? "signed in" : "signed out");
        std::fflush(stdout);
        return 0;
    }
    runUntil([&] { return app.delegate().isLaunchFinished() && app.controller().isPolling.get(); }, 60000);
    if (app.controller().isPolling.get()) std::printf("ready\n");
    else std::printf("not ready: launch %s, polling %s\n", app.delegate().isLaunchFinished() ? "finished" : "running",
                     app.controller().isPolling.get() ? "yes" : "no");
    std::fflush(stdout);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    VELMORA_INSTALL_MAIN_BUNDLE();
    if (argc >= 2 && std::string(argv[1]) == "--application") {
        return runApplication(argc, argv, argc >= 3 && std::string(argv[2]) == "--first-paint");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
