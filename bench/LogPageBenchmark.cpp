// The log page's 2-second loader over a newest log file of 5 MiB: one pass that finds new lines
// (read the last 256 KiB, split, keep 500, redraw), one pass over an unchanged log (read, compare,
// nothing redrawn: the counter widget_updates must stay 0), against `tail -n 500` of the same file
// started as a process each time (process start included, its output discarded), which is what a
// person would otherwise run.
#include "Platform/Async/EventLoop.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Shared/DriveLog.h"
#include "VelmoraDrive/Views/LogPage.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
// Declared here because POSIX leaves that to the program; it is handed to posix_spawn so that tail
// runs with this process's environment.
extern char** environ;

namespace {

// The log directory that all three benchmarks share, built once. Lines appended by one benchmark
// stay in the newest file for those that run after it.
struct World {
    fs::path home;
    fs::path newest;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::unique_ptr<Platform::Async::EventLoop> loop;

    World() {
        char pattern[] = "/tmp/velmora-logpage-bench-XXXXXX";
        home = ::mkdtemp(pattern);
        // The variables are set before the first DriveLog call, so that paths derived from them
        // fall inside the temporary home, which the destructor removes.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        DriveLog::ensureLogsDirectory();
        std::ofstream(DriveLog::logsDirectory() / DriveLog::fileName("2026-12-15", 0)) << line(0);
        newest = DriveLog::logsDirectory() / DriveLog::fileName("2026-12-16", 0);
        std::ofstream out(newest);
        std::size_t written = 0;
        // Counts bytes, not characters, and stops after the line that reaches 5 MiB, so the file
        // is longer than that by less than one line.
        for (int i = 0; written < 5u * 1024 * 1024; ++i) {
            std::string l = line(i);
            out << l;
            written += l.size();
        }
        loop = std::make_unique<Platform::Async::EventLoop>(clock);
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    // The line holds multi-byte UTF-8, so a tail that starts at a fixed byte offset can begin in
    // the middle of a character.
    static std::string line(int i) {
        return "[2026-12-16 09:41:07.123] [app] [info] 同期: ポーリング完了 changes=" + std::to_string(i) +
               " anchor=184467 folder=r…(6).pdf\n";
    }
    // The temporary stream is closed at the end of the statement, so the line is in the file
    // before the next collectTail reads it.
    void append(int i) { std::ofstream(newest, std::ios::app) << line(i); }
};

// Built at the first call, which comes from a benchmark before its loop, so filling the log is not
// timed.
World& world() {
    static World w;
    return w;
}

void BM_LoaderPassWithNewLines(benchmark::State& state) {
    World& w = world();
    LogPage page(*w.loop, {});
    // Far above the indexes used to fill the file (5 MiB holds fewer than 100,000 such lines), so
    // an appended line differs from those.
    int next = 10'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        w.append(next++);
        state.ResumeTiming();
        page.apply(LogPage::collectTail());
    }
    benchmark::DoNotOptimize(page.lines().size());
}
BENCHMARK(BM_LoaderPassWithNewLines)->Unit(benchmark::kMicrosecond);

void BM_LoaderPassUnchanged(benchmark::State& state) {
    World& w = world();
    LogPage page(*w.loop, {});
    // The first pass fills the empty page. It has to come before the revision is noted, or that
    // one redraw would count as an update.
    page.apply(LogPage::collectTail());
    const int revision = page.textView()->document()->revision();
    for (auto _ : state) page.apply(LogPage::collectTail());
    state.counters["widget_updates"] = page.textView()->document()->revision() - revision;
}
BENCHMARK(BM_LoaderPassUnchanged)->Unit(benchmark::kMicrosecond);

void BM_TailProcess(benchmark::State& state) {
    World& w = world();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes pointers to writable characters, so the arguments live in named strings
    // that outlast the loop.
    std::string tail = "/usr/bin/tail", n = "-n", count = "500", file = w.newest.string();
    char* argv[] = {tail.data(), n.data(), count.data(), file.data(), nullptr};
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    double childSeconds = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        // On failure there is no child, and waiting with pid 0 would mean any child of the process
        // group, so the loop ends here.
        if (posix_spawn(&pid, tail.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("tail cannot be started");
            break;
        }
        int status = 0;
        // wait4 reaps this one child and reports its usage alone; the wait is inside the timed
        // loop, so the time covers tail until it exits.
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        childSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The CPU column is this process's share (the spawn); tail's own CPU time is counted here.
    state.counters["tail_cpu_us"] = benchmark::Counter(childSeconds * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TailProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is constructed, which is when Qt loads its platform
    // plugin. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
