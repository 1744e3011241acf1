// The report archive of 30 days of logs (about 150 MiB of log lines, a full 5 MiB file per day),
// made with the zip writer and written to a file as the export does, against `zip -q -r` at its
// default level on the same files. Goal: no slower than 1.2 times zip.
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogReport.h"
#include "Shared/ZipWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 30 files of at least 5 MiB give 157,286,400 bytes or slightly more. The day number goes straight
// into a November date, so 30 is also the highest count that gives valid dates.
constexpr int dayCount = 30;
constexpr std::size_t bytesPerDay = 5 * 1024 * 1024;

// Log lines as the programs write them: time stamps a few seconds apart, the process category and
// level, Japanese messages behind an area tag, counters, ids and redacted names.
std::string dayOfLog(int day, std::mt19937& random) {
    static const std::vector<std::string> templates = {
        "sync: ポーリング完了 変更 {n} 件 ({ms} ms)",
        "sync: フォルダ一覧を取得 id={id} 件数={n}",
        "createItem: アップロード開始 {name} size={size}",
        "createItem: アップロード完了 {name} id={id}",
        "modifyItem: 名前変更 {name} → {name}",
        "refresh: トークンを更新しました",
        "metadata: ジャーナル {n} 行を削除",
        "pendingDelete: 削除を送信 id={id} status=0",
        "fetchContents: ダウンロード完了 {name} ({size} bytes, {ms} ms)",
        "auth: セッションを読み込みました userId={n}",
        "同期状況: 失敗した項目の再送を依頼",
        "health: サービス応答 200 ({ms} ms)",
    };
    static const std::vector<std::string> names = {"見…(6).xlsx", "r…(6).pdf", "会…(12).docx", "I…(8).jpg", "p…(4).txt"};
    static const char* categories[] = {"app", "fp", "fpui"};
    static const char* levels[] = {"info", "info", "info", "debug", "error"};
    std::string out;
    // The spare 256 bytes leave room for the last line, which may cross the limit; lines are added
    // whole, so the text ends with a complete one.
    out.reserve(bytesPerDay + 256);
    int seconds = 0;
    char stamp[64];
    while (out.size() < bytesPerDay) {
        // Steps of 0 to 3 seconds. If the sum passes a day, the hour wraps and the date stays:
        // 86,405 seconds print as 00:00:05.
        seconds += static_cast<int>(random() % 4);
        std::snprintf(stamp, sizeof stamp, "[2026-11-%02d %02d:%02d:%02d.%03u] [%s] [%s] ", day, (seconds / 3600) % 24,
                      (seconds / 60) % 60, seconds % 60, static_cast<unsigned>(random() % 1000), categories[random() % 3],
                      levels[random() % 5]);
        std::string line = templates[random() % templates.size()];
        // Replaces each occurrence of a field and draws a new value for each, so a rename gets two
        // independent names. The search restarts at the beginning every time, which ends only
        // because no value contains its own placeholder.
        auto fill = [&](const std::string& field, auto make) {
            for (auto at = line.find(field); at != std::string::npos; at = line.find(field)) line.replace(at, field.size(), make());
        };
        fill("{n}", [&] { return std::to_string(random() % 500); });
        fill("{ms}", [&] { return std::to_string(random() % 3000); });
        fill("{size}", [&] { return std::to_string(random() % 50'000'000); });
        fill("{name}", [&] { return names[random() % names.size()]; });
        fill("{id}", [&] {
            char id[40];
            // The largest 32-bit draw times 7919 is about 3.4e13, below 2^48, so it fits the 12
            // hex digits. The id is 36 characters and fits the buffer with its terminator.
            std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-%04x-%012llx", static_cast<unsigned>(random() & 0xFFFF),
                          static_cast<unsigned long long>(random()) * 7919ULL);
            return std::string(id);
        });
        out += stamp + line + "\n";
    }
    return out;
}

// A private home with 30 days of logs in the state directory's log folder.
struct LogWorld {
    fs::path root;

    LogWorld() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer; root is taken from it afterwards.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        // The environment and the main bundle are set before the first DriveLog call, so that
        // paths derived from them are those of this private home.
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        DriveLog::ensureLogsDirectory();
        // A fixed seed, with one generator running through all days: repeated runs of a build pack
        // the same text, yet the days differ from each other.
        std::mt19937 random(20261215);
        for (int day = 1; day <= dayCount; ++day) {
            char name[32];
            std::snprintf(name, sizeof name, "2026-11-%02d", day);
            Platform::Files::writeAtomically(DriveLog::logsDirectory() / DriveLog::fileName(name, 0), dayOfLog(day, random));
        }
    }
    ~LogWorld() {
        // With an error code, a failed removal cannot throw out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static LogWorld& shared() {
        // Written once, at the first call, and removed when the program exits, together with the
        // archives the benchmarks put under root. Each benchmark calls this before its loop, so
        // creating the logs is not timed.
        static LogWorld world;
        return world;
    }
};

// The rates of all four benchmarks count these input bytes, not the archive's, so they compare
// directly even if the archives differ in size.
std::int64_t logBytes() { return DriveLog::totalSize(); }

void BM_ReportArchiveOf30DaysToFile(benchmark::State& state) {
    auto& world = LogWorld::shared();
    const fs::path out = world.root / "export.zip";
    std::size_t archiveSize = 0;
    for (auto _ : state) {
        // The whole archive is built in memory and then written, so both steps are in the time.
        std::string archive = DriveLog::makeReportArchive(std::nullopt, std::nullopt, std::nullopt, {}, Platform::clock().now());
        Platform::Files::writeAtomically(out, archive);
        archiveSize = archive.size();
    }
    state.SetBytesProcessed(state.iterations() * logBytes());
    state.counters["archiveMiB"] = static_cast<double>(archiveSize) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReportArchiveOf30DaysToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The archive without the file write.
void BM_ReportArchiveOf30DaysInMemory(benchmark::State& state) {
    // Called only so that the logs exist, even when a filter selects this benchmark alone.
    LogWorld::shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(DriveLog::makeReportArchive(std::nullopt, std::nullopt, std::nullopt, {}, Platform::clock().now()));
    state.SetBytesProcessed(state.iterations() * logBytes());
}
BENCHMARK(BM_ReportArchiveOf30DaysInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The writer alone, on entries already in memory.
void BM_ZipWriterOf30Days(benchmark::State& state) {
    LogWorld::shared();
    ZipWriter writer;
    // The files are read before the loop, which leaves disk access out of the time. Every
    // iteration packs the same entries again.
    for (const auto& file : DriveLog::files())
        writer.entries.push_back({file.id(), *Platform::Files::readAll(file.url), Platform::clock().now()});
    for (auto _ : state) benchmark::DoNotOptimize(writer.archiveData());
    state.SetBytesProcessed(state.iterations() * logBytes());
}
BENCHMARK(BM_ZipWriterOf30Days)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ZipToolOf30Days(benchmark::State& state) {
    auto& world = LogWorld::shared();
    const fs::path out = world.root / "zip-tool.zip";
    std::size_t archiveSize = 0;
    for (auto _ : state) {
        std::error_code ec;
        // zip updates an archive that already exists, so without this the later iterations would
        // do different work from the first.
        fs::remove(out, ec);
        // zip stores paths as given: run it from the log folder, as `cd logs && zip -q -r …  .`
        int status = Platform::Process::run("/bin/sh", {"-c", "cd \"$1\" && exec /usr/bin/zip -q -r \"$2\" .", "sh",
                                                        DriveLog::logsDirectory().string(), out.string()});
        if (status != 0) state.SkipWithError("zip failed");
        archiveSize = fs::file_size(out, ec);
    }
    state.SetBytesProcessed(state.iterations() * logBytes());
    state.counters["archiveMiB"] = static_cast<double>(archiveSize) / (1024.0 * 1024.0);
}
// Five iterations, as for the other three, instead of a count chosen by elapsed time.
BENCHMARK(BM_ZipToolOf30Days)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
