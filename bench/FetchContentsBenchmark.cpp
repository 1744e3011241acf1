// Fetching a 256 MiB file's contents through the extension (store read, client, download address,
// the download over loopback into a private temporary file, hand-over) against bare libcurl
// downloading the same address from the emulator into a file in the same directory. Compare the
// two items' bytes_per_second. The flushed raw download shows what a flush to the disk adds, which
// the extension leaves to whoever takes the file over.
#include "bench/EmulatorWorld.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Keychain.h"
#include "Platform/UnifiedLog.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

constexpr std::int64_t fileSize = 256ll * 1024 * 1024;

struct World : EmulatorWorld {
    std::shared_ptr<FileProviderExtension> extension;
    fs::path runtime;

    World()
        : EmulatorWorld(Emulator::ServiceOptions{}, [](Emulator::Service& service) {
              service.seed(nlohmann::json::parse(R"({"drive": [{"type": "base", "name": "Big", "id": "big-base"}]})"));
              // Random contents, so nothing on the way can shortcut zeros.
              std::string contents;
              contents.reserve(fileSize);
              const std::string block = Platform::Files::randomBytes(1 << 20);
              while (std::int64_t(contents.size()) < fileSize) contents += block;
              service.withDrive([&](Emulator::Drive& drive) { return drive.add("big-base", "file", "big.bin", contents, std::string("big")); });
          }) {
        // Both sides write into the same private directory: the runtime directory, which the desktop
        // keeps in memory (tmpfs), as /dev/shm stands in for it here. VELMORA_BENCH_ON_DISK=1 puts it on
        // the disk instead, as where no runtime directory is set.
        const bool onDisk = std::getenv("VELMORA_BENCH_ON_DISK") != nullptr || !fs::exists("/dev/shm");
        runtime = onDisk ? root / "runtime" : fs::path("/dev/shm") / root.filename();
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
        Platform::UnifiedLog::setSink([](const Platform::UnifiedLog::Entry&) {});

        DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "bench", 1});
        DriveSharedState::saveSession(
            DriveSharedState::Session{"acme", "bench", tokens.accessToken, tokens.refreshToken, 1, std::nullopt, 10});
        auto client = DriveSharedState::makeAPIClient();
        if (!client || !DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt))
            throw std::runtime_error("cannot store the drive");
        extension = std::make_shared<FileProviderExtension>(FP::Domain{"VelmoraDrive.acme-1", "Velmora - bench"}, nullptr);
    }
    ~World() {
        extension.reset();
        std::error_code ec;
        fs::remove_all(runtime, ec);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_Fetch_FileProviderExtension(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        std::promise<std::optional<fs::path>> done;
        auto future = done.get_future();
        w.extension->fetchContents(FP::ItemIdentifier("big"), std::nullopt, FP::Request{fs::path("/usr/bin/cat")},
                                   [&](std::optional<fs::path> file, FP::ItemPointer, std::exception_ptr error) {
                                       done.set_value(error ? std::nullopt : file);
                                   });
        auto file = future.get();
        state.PauseTiming();
        std::error_code ec;
        if (!file || fs::file_size(*file, ec) != std::uintmax_t(fileSize)) state.SkipWithError("fetch failed");
        if (file) fs::remove(*file, ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// Bare libcurl, optionally flushing the file to the disk before it counts as downloaded (what the
// host does when it takes a fetched file over).
void rawDownload(benchmark::State& state, bool sync) {
    auto& w = world();
    auto address = DriveSharedState::makeAPIClient()->fetchDownloadURL("big");
    if (!address) {
        state.SkipWithError("no address");
        return;
    }
    CURL* easy = curl_easy_init();
    const fs::path target = Platform::Files::privateTemporaryDirectory() / "raw-download.bin";
    for (auto _ : state) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, address->c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, DriveAPIClient::userAgent().c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
        CURLcode result = curl_easy_perform(easy);
        if (sync) ::fsync(fd);
        ::close(fd);
        state.PauseTiming();
        std::error_code ec;
        if (result != CURLE_OK || fs::file_size(target, ec) != std::uintmax_t(fileSize)) state.SkipWithError("download failed");
        fs::remove(target, ec);
        state.ResumeTiming();
    }
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_Fetch_RawLibcurl(benchmark::State& state) { rawDownload(state, false); }
void BM_Fetch_RawLibcurlFlushed(benchmark::State& state) { rawDownload(state, true); }

// Alternated, so neither side always runs on a warmer machine.
BENCHMARK(BM_Fetch_RawLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Fetch_FileProviderExtension)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Fetch_RawLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Fetch_FileProviderExtension)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Fetch_RawLibcurlFlushed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
