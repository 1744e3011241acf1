// The mounted drive against `rclone mount` of a local folder, side by side in one run:
// - sequential read of a 1 GiB file whose contents are already here (fetched), 1 MiB reads, the
//   kernel's page cache of the mounted file dropped before each pass so every byte goes through the
//   file system's server;
// - `ls -lR` (a stat of every entry) of 10,000 files in 100 folders, after the kernel's name and
//   attribute caches have expired (as when a person comes back to a folder);
// - the first read of a dataless 256 MiB file through the mount served by the drive's own extension
//   (open, fetch from the emulator over loopback, hand-over, every byte read back through the mount)
//   against bare libcurl downloading the same address into a file on the same disk. Each pass starts
//   from a fresh replica (the domain removed and added again, paused), so every read is a first one.
// The drive is served by the host with a small extension over a local folder (the same folder
// rclone mounts), so both sides read the same files from the same disk. rclone is installed by hand
// for benchmarks only (apt-get install rclone); without it the rclone side reports an error.
#include "bench/EmulatorWorld.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProviderHost/Host.h"
#include "FileProviderMount/FuseMount.h"
#include "FileProviderMount/MountPoint.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Keychain.h"
#include "Platform/Process.h"
#include "Platform/UnifiedLog.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

constexpr std::int64_t bigFileSize = 1ll << 30;
constexpr int folders = 100;
constexpr int filesPerFolder = 100;

// A read-only extension over a local folder: identifiers are relative paths; everything is listed in
// one page; contents are handed over as a hard link (a copy across file systems).
class LocalFolderExtension final : public FP::ReplicatedExtension, public std::enable_shared_from_this<LocalFolderExtension> {
public:
    LocalFolderExtension(fs::path source, fs::path scratch) : source_(std::move(source)), scratch_(std::move(scratch)) {}

    FP::ItemPointer itemAt(const std::string& relative) const {
        fs::path path = relative.empty() ? source_ : source_ / relative;
        FP::ItemRecord r;
        r.itemIdentifier = relative.empty() ? FP::ItemIdentifier::rootContainer() : FP::ItemIdentifier(relative);
        fs::path parent = fs::path(relative).parent_path();
        r.parentItemIdentifier = parent.empty() ? FP::ItemIdentifier::rootContainer() : FP::ItemIdentifier(parent.string());
        r.filename = relative.empty() ? "" : fs::path(relative).filename().string();
        bool folder = fs::is_directory(path);
        r.contentType = folder ? FP::UniformType::folder() : FP::UniformType::data();
        if (!folder) r.documentSize = static_cast<std::int64_t>(fs::file_size(path));
        r.itemVersion = FP::ItemVersion{"1", "1"};
        r.capabilities = FP::Capabilities::reading | FP::Capabilities::writing;
        r.fileSystemFlags = folder ? FP::FileSystemFlags::userReadable | FP::FileSystemFlags::userWritable |
                                         FP::FileSystemFlags::userExecutable
                                   : FP::FileSystemFlags::userReadable | FP::FileSystemFlags::userWritable;
        r.contentModificationDate = Platform::TimePoint(std::chrono::seconds(1'700'000'000));
        return FP::makeItem(r);
    }

    void invalidate() override {}
    std::shared_ptr<FP::Progress> item(const FP::ItemIdentifier& identifier, const FP::Request&, FP::ItemCompletion c) override {
        c(itemAt(identifier.isRootContainer() ? "" : identifier.rawValue()), nullptr);
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> fetchContents(const FP::ItemIdentifier& identifier, const std::optional<FP::ItemVersion>&,
                                                const FP::Request&, FP::FetchContentsCompletion c) override {
        fs::path target = scratch_ / Platform::Files::randomHex(8);
        std::error_code ec;
        fs::create_hard_link(source_ / identifier.rawValue(), target, ec);
        if (ec) fs::copy_file(source_ / identifier.rawValue(), target);
        c(target, itemAt(identifier.rawValue()), nullptr);
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> createItem(FP::ItemPointer, FP::ItemFields, std::optional<fs::path>, FP::CreateItemOptions,
                                             const FP::Request&, FP::ItemChangeCompletion c) override {
        c(nullptr, FP::ItemFields::none, false, FP::Error::featureUnsupportedError().pointer());
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> modifyItem(FP::ItemPointer, const FP::ItemVersion&, FP::ItemFields, std::optional<fs::path>,
                                             FP::ModifyItemOptions, const FP::Request&, FP::ItemChangeCompletion c) override {
        c(nullptr, FP::ItemFields::none, false, FP::Error::featureUnsupportedError().pointer());
        return FP::Progress::make();
    }
    std::shared_ptr<FP::Progress> deleteItem(const FP::ItemIdentifier&, const FP::ItemVersion&, FP::DeleteItemOptions,
                                             const FP::Request&, FP::ErrorCompletion c) override {
        c(FP::Error::featureUnsupportedError().pointer());
        return FP::Progress::make();
    }

    class Listing final : public FP::Enumerator {
    public:
        Listing(std::shared_ptr<LocalFolderExtension> extension, FP::ItemIdentifier container)
            : extension_(std::move(extension)), container_(std::move(container)) {}
        void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page) override {
            std::vector<FP::ItemPointer> items;
            if (!container_.isWorkingSet() && !container_.isTrashContainer()) {
                std::string relative = container_.isRootContainer() ? "" : container_.rawValue();
                for (const auto& entry : fs::directory_iterator(relative.empty() ? extension_->source_ : extension_->source_ / relative)) {
                    items.push_back(extension_->itemAt((fs::path(relative) / entry.path().filename()).lexically_normal().string()));
                }
            }
            observer->didEnumerateItems(std::move(items));
            observer->finishEnumeratingUpToPage(std::nullopt);
        }
        void enumerateChanges(std::shared_ptr<FP::ChangeObserver> observer, FP::SyncAnchor anchor) override {
            observer->finishEnumeratingChanges(anchor, false);
        }
        void currentSyncAnchor(std::function<void(std::optional<FP::SyncAnchor>)> completion) override {
            completion(FP::SyncAnchor{"0"});
        }

    private:
        std::shared_ptr<LocalFolderExtension> extension_;
        FP::ItemIdentifier container_;
    };
    std::shared_ptr<FP::Enumerator> enumerator(const FP::ItemIdentifier& container, const FP::Request&) override {
        return std::make_shared<Listing>(shared_from_this(), container);
    }

private:
    fs::path source_;
    fs::path scratch_;
};

void writeRandomFile(const fs::path& path, std::int64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block = Platform::Files::randomBytes(1 << 20);
    for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(block.size())) out << block;
    out.flush();
    ::sync();
}

int runQuietly(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct World {
    fs::path root;
    fs::path source;  // the local folder both sides serve
    std::shared_ptr<FileProviderHost::Host> host;
    std::unique_ptr<FileProviderMount::FuseMount> mount;
    fs::path drive;
    fs::path rcloneMount;
    pid_t rclone = -1;
    std::string rcloneError;

    World() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-mount-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive.fp", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        source = root / "source";
        fs::create_directories(source / "Tree");
        fs::create_directories(root / "scratch");
        writeRandomFile(source / "big.bin", bigFileSize);
        for (int f = 0; f < folders; ++f) {
            fs::path folder = source / "Tree" / ("folder-" + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < filesPerFolder; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "x";
        }

        auto extension = std::make_shared<LocalFolderExtension>(source, root / "scratch");
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = [extension](const FP::Domain&, std::shared_ptr<FP::Manager>) { return extension; };
        host = FileProviderHost::Host::make(configuration);
        FP::Domain domain{"bench", "Velmora Bench"};
        host->addDomain(domain, [](std::exception_ptr) {});
        drive = host->userVisibleFolder(domain);
        FileProviderMount::MountPoint::prepare(drive);
        FileProviderMount::MountOptions options;
        options.mountPoint = drive;
        options.spaceReference = root;
        mount = std::make_unique<FileProviderMount::FuseMount>(host->fileSystem(domain.identifier), options);
        mount->start();
        // Fetched once: the read measures a file whose contents are here.
        runQuietly({"cat", (drive / "big.bin").string()});
        runQuietly({"ls", "-lR", (drive / "Tree").string()});

        startRclone();
    }

    void startRclone() {
        auto rcloneProgram = Platform::Process::findInPath("rclone");
        if (!rcloneProgram) {
            rcloneError = "rclone is not installed (apt-get install rclone)";
            return;
        }
        rcloneMount = root / "rclone";
        fs::create_directories(rcloneMount);
        std::ofstream(root / "rclone.conf").flush();
        std::vector<std::string> arguments = {*rcloneProgram, "mount", source.string(), rcloneMount.string(), "--config",
                                              (root / "rclone.conf").string()};
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&rclone, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            rcloneError = "rclone cannot be started";
            return;
        }
        for (int i = 0; i < 1000 && !FileProviderMount::MountPoint::isMountPoint(rcloneMount); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!FileProviderMount::MountPoint::isMountPoint(rcloneMount)) rcloneError = "rclone did not mount";
        runQuietly({"ls", "-lR", (rcloneMount / "Tree").string()});
    }

    ~World() {
        if (rclone > 0) {
            runQuietly({"fusermount3", "-u", "-z", rcloneMount.string()});
            ::kill(rclone, SIGTERM);
            ::waitpid(rclone, nullptr, 0);
        }
        mount.reset();
        host.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

World& world() {
    static World w;
    return w;
}

void sequentialRead(benchmark::State& state, const fs::path& file) {
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the file");
            return;
        }
        // Nothing from the page cache: every byte comes through the mount's server.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        std::int64_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            total += n;
        }
        ::close(fd);
        if (total != bigFileSize) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bigFileSize);
}

void listRecursively(benchmark::State& state, const fs::path& folder) {
    for (auto _ : state) {
        state.PauseTiming();
        // The kernel's names and attributes (1 s in both) have expired.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        state.ResumeTiming();
        if (runQuietly({"ls", "-lR", folder.string()}) != 0) {
            state.SkipWithError("ls -lR failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * folders * filesPerFolder);
}

void BM_SequentialRead_Mount(benchmark::State& state) { sequentialRead(state, world().drive / "big.bin"); }
void BM_SequentialRead_Rclone(benchmark::State& state) {
    if (!world().rcloneError.empty()) return state.SkipWithError(world().rcloneError.c_str());
    sequentialRead(state, world().rcloneMount / "big.bin");
}
void BM_ListRecursive_Mount(benchmark::State& state) { listRecursively(state, world().drive / "Tree"); }
void BM_ListRecursive_Rclone(benchmark::State& state) {
    if (!world().rcloneError.empty()) return state.SkipWithError(world().rcloneError.c_str());
    listRecursively(state, world().rcloneMount / "Tree");
}

// MARK: First read of a dataless file, the drive's extension against the emulator

constexpr std::int64_t datalessSize = 256ll * 1024 * 1024;

struct FetchWorld : EmulatorWorld {
    std::shared_ptr<FileProviderHost::Host> host;
    std::unique_ptr<FileProviderMount::FuseMount> mount;
    FP::Domain domain{"VelmoraDrive.acme-1", "Velmora - bench"};
    fs::path drive;

    FetchWorld()
        : EmulatorWorld(Emulator::ServiceOptions{}, [](Emulator::Service& service) {
              service.seed(nlohmann::json::parse(R"({"drive": [{"type": "base", "name": "Big", "id": "big-base"}]})"));
              // Random contents, so nothing on the way can shortcut zeros.
              std::string contents;
              contents.reserve(datalessSize);
              const std::string block = Platform::Files::randomBytes(1 << 20);
              while (std::int64_t(contents.size()) < datalessSize) contents += block;
              service.withDrive([&](Emulator::Drive& drive) { return drive.add("big-base", "file", "big.bin", contents, std::string("big")); });
          }) {
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        Platform::Bundle::setMain(Platform::Bundle::make("com.ostrane-storage.velmora.drive.fp", "1.0.0", "1",
                                                         "QX7R2MWD4K.com.ostrane-storage.velmora.drive"));
        Platform::Keychain::setBackend(std::make_shared<Platform::Keychain::MemoryBackend>());
        Platform::UnifiedLog::setSink([](const Platform::UnifiedLog::Entry&) {});
        DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "bench", 1});
        DriveSharedState::saveSession(
            DriveSharedState::Session{"acme", "bench", tokens.accessToken, tokens.refreshToken, 1, std::nullopt, 10});
        auto client = DriveSharedState::makeAPIClient();
        if (!client || !DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt))
            throw std::runtime_error("cannot store the drive");
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = FileProviderExtension::factory();
        host = FileProviderHost::Host::make(configuration);
        drive = host->userVisibleFolder(domain);
    }
    ~FetchWorld() {
        unmount();
        host.reset();
    }

    // A fresh replica: the drive is listed, the file's contents are not here.
    void remount() {
        unmount();
        std::promise<void> removed;
        host->removeDomain(domain, FP::DomainRemovalMode::removeAll,
                           [&](std::optional<fs::path>, std::exception_ptr) { removed.set_value(); });
        removed.get_future().wait();
        std::promise<std::exception_ptr> added;
        host->addDomain(domain, [&](std::exception_ptr error) { added.set_value(error); });
        if (auto error = added.get_future().get()) std::rethrow_exception(error);
        FileProviderMount::MountPoint::prepare(drive);
        FileProviderMount::MountOptions options;
        options.mountPoint = drive;
        options.spaceReference = root;
        mount = std::make_unique<FileProviderMount::FuseMount>(host->fileSystem(domain.identifier), options);
        mount->start();
        if (runQuietly({"ls", "-l", (drive / "Big").string()}) != 0) throw std::runtime_error("the drive cannot be listed");
    }
    void unmount() {
        if (mount) mount->stop();
        mount.reset();
    }
};

FetchWorld& fetchWorld() {
    static FetchWorld w;
    return w;
}

void BM_FirstRead_Mount(benchmark::State& state) {
    auto& w = fetchWorld();
    std::vector<char> buffer(1 << 20);
    double openSeconds = 0, readSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        try {
            w.remount();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        int fd = ::open((w.drive / "Big" / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the file");
            return;
        }
        const auto opened = std::chrono::steady_clock::now();
        std::int64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
        ::close(fd);
        // Where the time goes: the open fetches the contents, the reads come through the mount.
        openSeconds += std::chrono::duration<double>(opened - start).count();
        readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        if (total != datalessSize) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * datalessSize);
    state.counters["open_ms"] = benchmark::Counter(openSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["read_ms"] = benchmark::Counter(readSeconds * 1000, benchmark::Counter::kAvgIterations);
}

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    size_t total = size * count, written = 0;
    while (written < total) {
        ssize_t n = ::write(fd, data + written, total - written);
        if (n <= 0) return 0;
        written += size_t(n);
    }
    return total;
}

void BM_FirstRead_RawLibcurl(benchmark::State& state) {
    auto& w = fetchWorld();
    auto address = DriveSharedState::makeAPIClient()->fetchDownloadURL("big");
    if (!address) return state.SkipWithError("no address");
    CURL* easy = curl_easy_init();
    const fs::path target = w.root / "raw-download.bin";
    for (auto _ : state) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, address->c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, DriveAPIClient::userAgent().c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
        CURLcode result = curl_easy_perform(easy);
        ::close(fd);
        state.PauseTiming();
        std::error_code ec;
        const auto size = fs::file_size(target, ec);
        fs::remove(target, ec);
        if (result != CURLE_OK || size != std::uintmax_t(datalessSize)) {
            const std::string why = "download failed: " + std::string(curl_easy_strerror(result)) + ", " + std::to_string(size) + " bytes";
            state.SkipWithError(why.c_str());
            break;
        }
        state.ResumeTiming();
    }
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(state.iterations() * datalessSize);
}

BENCHMARK(BM_SequentialRead_Mount)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SequentialRead_Rclone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ListRecursive_Mount)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ListRecursive_Rclone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Alternated, so neither side always runs on a warmer machine.
BENCHMARK(BM_FirstRead_RawLibcurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstRead_Mount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstRead_RawLibcurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstRead_Mount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
