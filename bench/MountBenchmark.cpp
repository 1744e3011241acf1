// The drive as a person runs it, in one run, beside `rclone mount --vfs-cache-mode full` of
// `rclone serve webdav` on loopback (the same files) and a plain local folder (the physical limit):
// - the real VelmoraDrive program, signed in (a stored session and auto-login, as a person who signed
//   in before starts it), running its tree sync and its polling every 15 s beside the real
//   VelmoraDriveFP it starts, which serves the mount against the service emulator over loopback; so
//   listings come from the synced store, and each batch that goes past the service's change limit
//   makes the application sync the whole tree and the provider list its working set again;
// - rclone is installed by hand for this benchmark only (apt-get install rclone); without it its
//   column says so and the rest runs.
// Rows (sizes scale down with options, the defaults are the full figures):
//   `ls -lR` of folders × files, first (never listed) and again (within the cache time), with the
//   drive's time as a share of rclone's;
//   writing batches of small files until the last close, with the per-file cost early and late in
//   each batch; the CPU per batch of the provider, the application and the emulator (which counts
//   for the drive as `rclone serve` counts for rclone); the time until the service holds the batch;
//   VelmoraDriveFP's RSS after sign-in, after each batch once the application has synced it, and after idling;
//   the application's RSS at the same moments, beside the provider's;
//   the first read of a dataless file (open, first byte, whole read) against bare libcurl;
//   the warm re-read of a large file whose contents are here;
//   the peak RSS of TreeSyncBenchmark's full tree sync of 100,000 nodes (run as a program of its own).
// It needs a Secret Service of its own: run it through tests/support/with-keyring.sh --once.
// VELMORA_BENCH_FP names a wrapper to start instead of VelmoraDriveFP (heaptrack, perf record): the
// application is then run from a copy beside a link to the wrapper, where it looks for the provider.
// The machine's load is printed with the figures; nothing here is a pass or fail.
#include "bench/EmulatorWorld.h"
#include "FileProviderMount/DomainLocations.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/ManagerClient.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/MountPoint.h"
#include "Platform/Defaults.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateStore.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <numeric>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using Clock = std::chrono::steady_clock;

struct Options {
    int folders = 50;
    int filesPerFolder = 100;
    int batchFiles = 1000;
    int batches = 20;       // the drive's batches: 20 × 1,000 small files by default
    int rcloneBatches = 2;  // rclone's write-back is slow; two batches show its figure
    int fileKiB = 10;
    std::int64_t bigMiB = 1024;
    std::int64_t datalessMiB = 256;
    int datalessRuns = 2;
    int warmRuns = 3;
    int idleSeconds = 30;
    int uploadTimeoutSeconds = 300;
    // After a batch is held: at least one poll interval of the application, then until the provider
    // and the application have been idle for a second (at most this long).
    int settleSeconds = 120;
    int treeSync = 1;  // 0: TreeSyncBenchmark is not run
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// utime + stime of what a /proc stat file describes, in seconds.
double cpuSecondsIn(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Of a process.
double cpuSeconds(pid_t pid) { return cpuSecondsIn("/proc/" + std::to_string(pid) + "/stat"); }

// Of one thread of this process.
double threadCpuSeconds(pid_t tid) { return cpuSecondsIn("/proc/self/task/" + std::to_string(tid) + "/stat"); }

double rssMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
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

pid_t spawnQuietly(const std::vector<std::string>& arguments, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A figure, or why there is none.
struct Cell {
    std::string text = "–";
    static Cell seconds(double s) { return {format(s, "s")}; }
    static Cell milliseconds(double ms) { return {format(ms, "ms")}; }
    static Cell error(const std::string& why) { return {"error: " + why}; }
    static std::string format(double value, const char* unit) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, value < 10 ? "%.3g %s" : "%.0f %s", value, unit);
        return buffer;
    }
};

struct Row {
    std::string figure;
    Cell drive, rclone, local;
};

struct Table {
    std::vector<Row> rows;
    Row& row(const std::string& figure) {
        for (auto& r : rows) {
            if (r.figure == figure) return r;
        }
        rows.push_back({figure, {}, {}, {}});
        return rows.back();
    }
    void print(std::ostream& out) const {
        out << "| figure | drive | rclone over webdav | local |\n|---|---|---|---|\n";
        for (const auto& r : rows) out << "| " << r.figure << " | " << r.drive.text << " | " << r.rclone.text << " | " << r.local.text << " |\n";
    }
};

// `ls -lR`, its time in seconds (negative when it failed).
double listRecursively(const fs::path& folder) {
    auto start = Clock::now();
    if (runQuietly({"ls", "-lR", folder.string()}) != 0) return -1;
    return since(start);
}

struct WriteResult {
    double seconds = 0;       // until the last close
    double earlyMs = 0;       // mean per file over the first tenth
    double lateMs = 0;        // mean per file over the last tenth
    std::string error;
};

std::string fileName(int index) { return "file-" + std::to_string(index) + ".bin"; }

WriteResult writeSmallFiles(const fs::path& folder, int count, const std::string& contents) {
    WriteResult result;
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) {
        result.error = "mkdir: " + ec.message();
        return result;
    }
    std::vector<double> each;
    each.reserve(std::size_t(count));
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto fileStart = Clock::now();
        int fd = ::open((folder / fileName(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, contents.data(), contents.size()) != ssize_t(contents.size()) || ::close(fd) != 0) {
            result.error = std::string("write: ") + std::strerror(errno);
            return result;
        }
        each.push_back(since(fileStart) * 1000);
    }
    result.seconds = since(start);
    std::size_t tenth = std::max<std::size_t>(1, each.size() / 10);
    result.earlyMs = std::accumulate(each.begin(), each.begin() + long(tenth), 0.0) / double(tenth);
    result.lateMs = std::accumulate(each.end() - long(tenth), each.end(), 0.0) / double(tenth);
    return result;
}

struct ReadResult {
    double openMs = 0;
    double firstByteMs = 0;  // from the open's start to the first read's answer
    double seconds = 0;      // the whole read, from the open's start
    std::int64_t bytes = 0;
    std::string error;
};

ReadResult readWhole(const fs::path& file) {
    static std::vector<char> buffer(1 << 20);
    ReadResult result;
    auto start = Clock::now();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = std::string("open: ") + std::strerror(errno);
        return result;
    }
    result.openMs = since(start) * 1000;
    bool first = true;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        if (first) result.firstByteMs = since(start) * 1000;
        first = false;
        result.bytes += n;
    }
    ::close(fd);
    result.seconds = since(start);
    return result;
}

void writeRandomFile(const fs::path& path, std::int64_t size, const std::string& block) {
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t written = 0; written < size; written += std::int64_t(block.size())) out << block;
}

std::string repeated(const std::string& block, std::int64_t size) {
    std::string contents;
    contents.reserve(std::size_t(size));
    while (std::int64_t(contents.size()) < size) contents += block;
    contents.resize(std::size_t(size));
    return contents;
}

// Random contents, so nothing on the way can shortcut zeros.
const std::string& randomBlock() {
    static const std::string block = Platform::Files::randomBytes(1 << 20);
    return block;
}

struct Bench : EmulatorWorld {
    Options options;
    const std::string& block = randomBlock();
    std::string smallContents;
    fs::path source;  // the local folder: served by rclone, and read as the local column
    fs::path localWrites;

    DriveSharedState::Account account{"acme", "bench", 1};
    FileProviderMount::DomainLocations locations;
    FP::Domain domain;
    fs::path drive;
    pid_t application = -1, provider = -1;

    fs::path rcloneMount;
    pid_t rcloneServe = -1, rcloneMountProcess = -1;
    std::string rcloneError;

    Table table;

    explicit Bench(Options o)
        : EmulatorWorld(Emulator::ServiceOptions{}, [&o](Emulator::Service& service) { seedService(service, o); }), options(o) {
        smallContents = block.substr(0, std::size_t(options.fileKiB) * 1024);
    }

    static void seedService(Emulator::Service& service, const Options& o) {
        const std::string& block = randomBlock();
        service.withDrive([&](Emulator::Drive& d) {
            d.add("", "base", "Bench", std::nullopt, std::string("bench-base"));
            std::string tree = d.add("bench-base", "folder", "Tree");
            for (int f = 0; f < o.folders; ++f) {
                std::string folder = d.add(tree, "folder", "folder-" + std::to_string(f));
                for (int i = 0; i < o.filesPerFolder; ++i) d.add(folder, "file", "file-" + std::to_string(i) + ".txt", std::string("x"));
            }
            d.add("bench-base", "file", "big.bin", repeated(block, o.bigMiB << 20), std::string("big"));
            std::string dataless = repeated(block, o.datalessMiB << 20);
            for (int k = 0; k < o.datalessRuns; ++k) {
                d.add("bench-base", "file", "dataless-" + std::to_string(k) + ".bin", dataless, "dataless-" + std::to_string(k));
            }
            return 0;
        });
    }

    void prepareLocal() {
        source = root / "local";
        localWrites = root / "local-writes";
        fs::create_directories(source / "Tree");
        fs::create_directories(localWrites);
        for (int f = 0; f < options.folders; ++f) {
            fs::path folder = source / "Tree" / ("folder-" + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < options.filesPerFolder; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "x";
        }
        writeRandomFile(source / "big.bin", options.bigMiB << 20, block);
        ::sync();
    }

    // MARK: The drive

    // What a person who signed in before leaves (the session with auto-login on, the account's drive
    // registered), then the application started as a program of its own: it signs back in, starts
    // VelmoraDriveFP through its manager, syncs the whole tree and polls.
    void startDrive() {
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        fs::create_directories(root / "home");
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        DriveKeychain::deleteAll();
        DriveSharedState::setActiveAccount(account);
        DriveSharedState::saveSession(DriveSharedState::Session{"acme", "bench", tokens.accessToken, tokens.refreshToken, 1, std::nullopt, 10});
        DriveSettings::defaults().set(DriveSettings::Key::autoLogin, true);
        // It runs where it was built, not from an installed bundle.
        Platform::Defaults::standard()->set("AllowRunOutsideApplications", true);

        auto found = FileProviderMount::DomainLocations::standard();
        if (!found) throw std::runtime_error("no standard locations");
        locations = *found;
        domain = FP::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(account), "Velmora - bench"};
        drive = locations.userVisibleDirectory / domain.displayName;
        FileProviderMount::DomainRegistrations::put(locations, domain);

        application = spawnQuietly({applicationProgram()}, root / "application.log");
        if (application < 0) throw std::runtime_error("VelmoraDrive cannot be started");
        std::optional<nlohmann::json> answer;
        for (int i = 0; i < 1200 && !(answer = hello()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!answer) throw std::runtime_error("VelmoraDriveFP does not answer (see application.log)");
        for (int i = 0; i < 600 && !answer->value("mounted", false); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (auto again = hello()) answer = again;
        }
        if (!answer->value("mounted", false)) throw std::runtime_error("not mounted: " + answer->value("mountError", std::string()));
        provider = answer->at("pid").get<pid_t>();
        // Listings come from the synced store once the application's first full tree sync is done.
        for (int i = 0; i < 6000 && !DriveSharedState::isFullTreeSynced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!DriveSharedState::isFullTreeSynced()) throw std::runtime_error("the application's tree sync did not complete");
        settle();
        if (runQuietly({"ls", "-l", (drive / "Bench").string()}) != 0) throw std::runtime_error("the drive cannot be listed");
    }

    // The built application; with a wrapper for the provider, a copy of it beside a link to the
    // wrapper, where the application looks for VelmoraDriveFP.
    std::string applicationProgram() {
        const char* wrapper = std::getenv("VELMORA_BENCH_FP");
        if (!wrapper) return VELMORA_APP;
        fs::path bin = root / "bin";
        fs::create_directories(bin);
        fs::copy_file(VELMORA_APP, bin / "VelmoraDrive", fs::copy_options::overwrite_existing);
        fs::create_symlink(fs::absolute(wrapper), bin / "VelmoraDriveFP");
        return (bin / "VelmoraDrive").string();
    }

    std::optional<nlohmann::json> hello() {
        namespace MP = FileProviderMount::ManagerProtocol;
        auto connection = MP::Connection::connect(MP::socketPath(locations.runtimeDirectory, domain.identifier));
        if (!connection || !connection->send({{"call", "hello"}})) return std::nullopt;
        return connection->receive();
    }

    // The emulator's CPU: every thread of this process but the main one, which writes and reads the
    // files and looks at the service's drive.
    pid_t mainThread = ::gettid();
    double emulatorCpu() { return cpuSeconds(::getpid()) - threadCpuSeconds(mainThread); }
    double applicationCpu() { return application > 0 ? cpuSeconds(application) : 0; }

    // Waits for one poll interval of the application (15 s) and a little more, then until neither
    // the provider nor the application used CPU for a second: the application has seen the batch
    // (synced the whole tree again when it went past the change limit) and the provider has listed
    // what changed.
    void settle() {
        const auto deadline = Clock::now() + std::chrono::seconds(options.settleSeconds);
        std::this_thread::sleep_for(std::chrono::seconds(17));
        double before = cpuSeconds(provider) + applicationCpu();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            double now = cpuSeconds(provider) + applicationCpu();
            if (now - before < 0.02) return;
            before = now;
        }
    }

    // The application quits on SIGTERM (disconnecting the drive); the provider is ended after it.
    void stopDrive() {
        if (application > 0) {
            ::kill(application, SIGTERM);
            ::waitpid(application, nullptr, 0);
        }
        if (provider > 0) ::kill(provider, SIGTERM);
        for (int i = 0; i < 600 && provider > 0 && ::kill(provider, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (FileProviderMount::MountPoint::isMountPoint(drive)) FileProviderMount::MountPoint::unmount(drive);
    }

    // How many of the batch's files the service holds with all their bytes, looking on from the first
    // one it did not hold at the last look (the emulator serves no request while it is asked).
    std::map<std::string, int> heldSoFar;
    int heldByService(const std::string& folderName, int count) {
        int& held = heldSoFar[folderName];
        service->withDrive([&](Emulator::Drive& d) {
            for (; held < count; ++held) {
                auto id = d.idForPath("/Bench/" + folderName + "/" + fileName(held));
                if (!id) break;
                auto contents = d.content(*id);
                if (!contents || contents->size() != smallContents.size()) break;
            }
            return 0;
        });
        return held;
    }

    // MARK: rclone

    void startRclone() {
        auto program = Platform::Process::findInPath("rclone");
        if (!program) {
            rcloneError = "rclone is not installed (apt-get install rclone)";
            return;
        }
        rcloneMount = root / "rclone";
        fs::create_directories(rcloneMount);
        std::ofstream(root / "rclone.conf").flush();
        const std::string config = (root / "rclone.conf").string();
        const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        rcloneServe = spawnQuietly({*program, "serve", "webdav", source.string(), "--addr", address, "--config", config},
                                   root / "rclone-serve.log");
        for (int i = 0; i < 500 && runQuietly({"curl", "-s", "-o", "/dev/null", "http://" + address + "/"}) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        rcloneMountProcess = spawnQuietly({*program, "mount", ":webdav:", rcloneMount.string(), "--webdav-url", "http://" + address,
                                           "--vfs-cache-mode", "full", "--cache-dir", (root / "rclone-cache").string(), "--config", config},
                                          root / "rclone-mount.log");
        if (rcloneServe < 0 || rcloneMountProcess < 0) {
            rcloneError = "rclone cannot be started";
            return;
        }
        for (int i = 0; i < 1000 && !FileProviderMount::MountPoint::isMountPoint(rcloneMount); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!FileProviderMount::MountPoint::isMountPoint(rcloneMount)) rcloneError = "rclone did not mount";
    }

    void stopRclone() {
        if (rcloneMountProcess > 0) {
            runQuietly({"fusermount3", "-u", "-z", rcloneMount.string()});
            ::kill(rcloneMountProcess, SIGTERM);
            ::waitpid(rcloneMountProcess, nullptr, 0);
        }
        if (rcloneServe > 0) {
            ::kill(rcloneServe, SIGTERM);
            ::waitpid(rcloneServe, nullptr, 0);
        }
    }

    double rcloneCpu() { return cpuSeconds(rcloneServe) + cpuSeconds(rcloneMountProcess); }

    int heldByRclone(const std::string& folderName, int count) {
        int& held = heldSoFar["rclone/" + folderName];
        std::error_code ec;
        for (; held < count; ++held) {
            auto size = fs::file_size(source / folderName / fileName(held), ec);
            if (ec || size != smallContents.size()) break;
        }
        return held;
    }

    // MARK: Rows

    void listings() {
        const std::string tree = "ls -lR of " + std::to_string(options.folders) + " folders × " + std::to_string(options.filesPerFolder) + " files";
        auto cell = [](double s) { return s < 0 ? Cell::error("ls -lR failed") : Cell::seconds(s); };
        Row& first = table.row(tree + ", first");
        const double firstDrive = listRecursively(drive / "Bench" / "Tree");
        const double firstRclone = rcloneError.empty() ? listRecursively(rcloneMount / "Tree") : -1;
        first.drive = cell(firstDrive);
        if (firstDrive >= 0 && firstRclone > 0) first.drive.text += " (" + ratio(firstDrive, firstRclone) + " rclone's)";
        first.rclone = rcloneError.empty() ? cell(firstRclone) : Cell::error(rcloneError);
        first.local = cell(listRecursively(source / "Tree"));
        std::vector<double> d, r, l;
        for (int i = 0; i < 3; ++i) {
            d.push_back(listRecursively(drive / "Bench" / "Tree"));
            if (rcloneError.empty()) r.push_back(listRecursively(rcloneMount / "Tree"));
            l.push_back(listRecursively(source / "Tree"));
        }
        auto middle = [](std::vector<double> v) {
            if (v.empty()) return -1.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        Row& again = table.row(tree + ", again (median of 3, within the cache time)");
        again.drive = cell(middle(d));
        if (middle(d) >= 0 && middle(r) > 0) again.drive.text += " (" + ratio(middle(d), middle(r)) + " rclone's)";
        again.rclone = r.empty() ? Cell::error(rcloneError) : cell(middle(r));
        again.local = cell(middle(l));
    }

    ReadResult libcurlDownload(const std::string& nodeId) {
        ReadResult result;
        auto address = DriveSharedState::makeAPIClient()->fetchDownloadURL(nodeId);
        if (!address) {
            result.error = "no address";
            return result;
        }
        const fs::path target = root / "raw-download.bin";
        CURL* easy = curl_easy_init();
        auto start = Clock::now();
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        curl_easy_setopt(easy, CURLOPT_URL, address->c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, DriveAPIClient::userAgent().c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
        CURLcode code = curl_easy_perform(easy);
        ::close(fd);
        result.seconds = since(start);
        curl_easy_cleanup(easy);
        std::error_code ec;
        result.bytes = std::int64_t(fs::file_size(target, ec));
        fs::remove(target, ec);
        if (code != CURLE_OK) result.error = curl_easy_strerror(code);
        return result;
    }

    void datalessReads() {
        const std::int64_t size = options.datalessMiB << 20;
        std::vector<double> curlSeconds, driveSeconds, open, firstByte;
        std::string error;
        for (int k = 0; k < options.datalessRuns; ++k) {
            auto raw = libcurlDownload("dataless-" + std::to_string(k));
            if (!raw.error.empty() || raw.bytes != size) error = "libcurl: " + raw.error;
            curlSeconds.push_back(raw.seconds);
            auto read = readWhole(drive / "Bench" / ("dataless-" + std::to_string(k) + ".bin"));
            if (!read.error.empty() || read.bytes != size) error = "drive: " + (read.error.empty() ? "short read" : read.error);
            driveSeconds.push_back(read.seconds);
            open.push_back(read.openMs);
            firstByte.push_back(read.firstByteMs);
        }
        auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); };
        const std::string what = "first read of a dataless " + std::to_string(options.datalessMiB) + " MiB file";
        if (!error.empty()) {
            table.row(what).drive = Cell::error(error);
            return;
        }
        table.row(what + ": open / first byte").drive = {Cell::format(mean(open), "ms") + " / " + Cell::format(mean(firstByte), "ms")};
        table.row(what + ": whole read (libcurl in the local column)") = {
            what + ": whole read (libcurl in the local column)",
            {Cell::format(mean(driveSeconds), "s") + " (" + Cell::format(mean(curlSeconds) / mean(driveSeconds), "×") + " libcurl's speed)"},
            {},
            Cell::seconds(mean(curlSeconds))};
    }

    void warmReads() {
        const std::int64_t size = options.bigMiB << 20;
        const std::string what = "warm re-read of " + std::to_string(options.bigMiB) + " MiB (median of " + std::to_string(options.warmRuns) + ")";
        Row& cold = table.row("first read of the same file (downloaded / fetched once)");
        auto first = readWhole(drive / "Bench" / "big.bin");
        cold.drive = first.error.empty() && first.bytes == size ? Cell::seconds(first.seconds) : Cell::error(first.error + " short read");
        if (rcloneError.empty()) {
            auto r = readWhole(rcloneMount / "big.bin");
            cold.rclone = r.error.empty() && r.bytes == size ? Cell::seconds(r.seconds) : Cell::error(r.error + " short read");
        } else {
            cold.rclone = Cell::error(rcloneError);
        }
        std::vector<double> d, r, l;
        for (int i = 0; i < options.warmRuns; ++i) {
            auto a = readWhole(drive / "Bench" / "big.bin");
            d.push_back(a.bytes == size ? a.seconds : -1);
            if (rcloneError.empty()) {
                auto b = readWhole(rcloneMount / "big.bin");
                r.push_back(b.bytes == size ? b.seconds : -1);
            }
            auto c = readWhole(source / "big.bin");
            l.push_back(c.bytes == size ? c.seconds : -1);
        }
        auto median = [&](std::vector<double> v) {
            if (v.empty()) return Cell::error(rcloneError);
            std::sort(v.begin(), v.end());
            return v.front() < 0 ? Cell::error("short read") : Cell::seconds(v[v.size() / 2]);
        };
        Row& warm = table.row(what);
        warm.drive = median(d);
        warm.rclone = median(r);
        warm.local = median(l);
    }

    struct BatchFigures {
        WriteResult write;
        double heldSeconds = -1;
        double cpu = 0;  // until the batch is held
        // From the batch's start until the drive settled: provider, application, emulator.
        double providerCpu = 0, applicationCpu = 0, emulatorCpu = 0;
        double rss = 0;  // the provider's, once settled
        double applicationRss = 0;  // the application's, at the same moment
    };

    template <typename Held>
    BatchFigures batch(const fs::path& folder, const std::string& folderName, Held&& held, const std::function<double()>& cpu,
                       bool isDrive) {
        BatchFigures figures;
        const double cpuBefore = cpu();
        const double providerBefore = isDrive ? cpuSeconds(provider) : 0, applicationBefore = applicationCpu(),
                     emulatorBefore = emulatorCpu();
        auto start = Clock::now();
        figures.write = writeSmallFiles(folder, options.batchFiles, smallContents);
        if (!figures.write.error.empty()) return figures;
        const auto deadline = start + std::chrono::seconds(options.uploadTimeoutSeconds);
        while (held(folderName, options.batchFiles) < options.batchFiles) {
            if (Clock::now() > deadline) return figures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        figures.heldSeconds = since(start);
        figures.cpu = cpu() - cpuBefore;
        if (!isDrive) return figures;
        settle();
        figures.providerCpu = cpuSeconds(provider) - providerBefore;
        figures.applicationCpu = applicationCpu() - applicationBefore;
        figures.emulatorCpu = emulatorCpu() - emulatorBefore;
        figures.rss = rssMiB(provider);
        figures.applicationRss = rssMiB(application);
        return figures;
    }

    static double mean(const std::vector<double>& v) {
        return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    }
    static std::string ratio(double drive, double other) { return other > 0 ? Cell::format(drive / other, "×") : "–"; }

    void uploads() {
        const std::string n = std::to_string(options.batchFiles);
        const std::string kib = std::to_string(options.fileKiB);
        std::vector<std::string> rss, applicationRss;
        rss.push_back(Cell::format(rssMiB(provider), "MiB"));
        applicationRss.push_back(Cell::format(rssMiB(application), "MiB"));
        std::vector<std::string> settledCpu;
        std::vector<double> driveSeconds, rcloneSeconds, localSeconds;
        auto describe = [](const BatchFigures& f, std::vector<std::string>* out, std::vector<double>& seconds) {
            if (!f.write.error.empty()) {
                out[0].push_back("error: " + f.write.error);
                return;
            }
            seconds.push_back(f.write.seconds);
            out[0].push_back(Cell::format(f.write.seconds, "s"));
            out[1].push_back(Cell::format(f.write.earlyMs, "ms") + "→" + Cell::format(f.write.lateMs, "ms"));
            out[2].push_back(f.heldSeconds < 0 ? "not held in time" : Cell::format(f.cpu, "s"));
            out[3].push_back(f.heldSeconds < 0 ? "not held in time" : Cell::format(f.heldSeconds, "s"));
        };
        std::vector<std::string> driveFigures[4], rcloneFigures[4], localFigures[4];
        for (int b = 0; b < options.batches; ++b) {
            const std::string name = "Uploads-" + std::to_string(b);
            // rclone's and the local batches first, so that the drive's settling covers them too.
            if (b < options.rcloneBatches && rcloneError.empty()) {
                describe(batch(rcloneMount / name, name, [&](const std::string& f, int c) { return heldByRclone(f, c); },
                               [&] { return rcloneCpu(); }, false),
                         rcloneFigures, rcloneSeconds);
            }
            if (b < options.rcloneBatches) {
                describe(batch(localWrites / name, name, [](const std::string&, int c) { return c; }, [] { return 0.0; }, false),
                         localFigures, localSeconds);
            }
            auto figures = batch(drive / "Bench" / name, name, [&](const std::string& f, int c) { return heldByService(f, c); },
                                 [&] { return cpuSeconds(provider); }, true);
            describe(figures, driveFigures, driveSeconds);
            // A batch that failed or was not held in time did not settle: no figures of it.
            const bool settled = figures.rss > 0;
            rss.push_back(settled ? Cell::format(figures.rss, "MiB") : "–");
            applicationRss.push_back(settled ? Cell::format(figures.applicationRss, "MiB") : "–");
            settledCpu.push_back(settled ? Cell::format(figures.providerCpu, "s") + " / " + Cell::format(figures.applicationCpu, "s") +
                                               " / " + Cell::format(figures.emulatorCpu, "s")
                                         : "–");
            std::cerr << "batch " << b + 1 << " of " << options.batches << ": " << driveFigures[0].back() << ", RSS of the provider "
                      << rss.back() << ", of the application " << applicationRss.back() << "\n";
        }
        auto join = [](const std::vector<std::string>& v) {
            std::string out;
            for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
            return out.empty() ? std::string("–") : out;
        };
        const std::string files = n + " files of " + kib + " KiB";
        table.rows.push_back({"write " + files + " until the last close (per batch)",
                              {join(driveFigures[0]) + " (mean " + Cell::format(mean(driveSeconds), "s") + ", " +
                               ratio(mean(driveSeconds), mean(rcloneSeconds)) + " rclone's)"},
                              {rcloneError.empty() ? join(rcloneFigures[0]) : "error: " + rcloneError}, {join(localFigures[0])}});
        table.rows.push_back({"per file, first tenth → last tenth of each batch", {join(driveFigures[1])},
                              {join(rcloneFigures[1])}, {join(localFigures[1])}});
        table.rows.push_back({"CPU of the provider per " + n + " uploads until the service holds them (rclone: mount + serve)",
                              {join(driveFigures[2])}, {join(rcloneFigures[2])}, {}});
        table.rows.push_back({"CPU per batch until the drive settled: provider / application / emulator", {join(settledCpu)}, {}, {}});
        table.rows.push_back({"time until the service holds those " + n + " (per batch)", {join(driveFigures[3])},
                              {join(rcloneFigures[3])}, {}});
        std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
        rss.push_back(Cell::format(rssMiB(provider), "MiB"));
        applicationRss.push_back(Cell::format(rssMiB(application), "MiB"));
        const std::string moments =
            " RSS: before the batches, after each once settled, after " + std::to_string(options.idleSeconds) + " s idle";
        table.rows.push_back({"VelmoraDriveFP" + moments, {join(rss)}, {}, {}});
        table.rows.push_back({"VelmoraDrive (application)" + moments, {join(applicationRss)}, {}, {}});
    }

    // TreeSyncBenchmark's full tree sync of 100,000 nodes, run as a program of its own: its peak RSS.
    void treeSync() {
        Row& row = table.row("full tree sync of 100,000 nodes into an empty store, peak RSS (TreeSyncBenchmark)");
        const fs::path out = root / "tree-sync.json";
        int status = runQuietly({VELMORA_TREE_SYNC_BENCHMARK, "--benchmark_filter=BM_FullTreeSync.*nodes:100000/",
                                 "--benchmark_format=json", "--benchmark_out=" + out.string()});
        try {
            auto report = nlohmann::json::parse(Platform::Files::readAll(out).value_or("{}"));
            for (const auto& b : report.at("benchmarks")) {
                if (b.contains("peak_rss_MB")) {
                    row.drive = {Cell::format(b.at("peak_rss_MB").get<double>(), "MB") + " (the store of " +
                                 Cell::format(b.at("nodes").get<double>(), "nodes") + ")"};
                    return;
                }
            }
        } catch (const std::exception&) {
        }
        row.drive = Cell::error("TreeSyncBenchmark ended with status " + std::to_string(status));
    }
};

Options parse(int argc, char** argv) {
    Options o;
    std::map<std::string, int*> ints = {{"folders", &o.folders},         {"files-per-folder", &o.filesPerFolder},
                                        {"batch-files", &o.batchFiles},  {"batches", &o.batches},
                                        {"rclone-batches", &o.rcloneBatches}, {"file-kib", &o.fileKiB},
                                        {"dataless-runs", &o.datalessRuns}, {"warm-runs", &o.warmRuns},
                                        {"idle-seconds", &o.idleSeconds}, {"upload-timeout", &o.uploadTimeoutSeconds},
                                        {"settle-seconds", &o.settleSeconds}, {"tree-sync", &o.treeSync}};
    std::map<std::string, std::int64_t*> sizes = {{"big-mib", &o.bigMiB}, {"dataless-mib", &o.datalessMiB}};
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto equals = argument.find('=');
        if (argument.rfind("--", 0) != 0 || equals == std::string::npos) throw std::invalid_argument("unknown argument " + argument);
        std::string name = argument.substr(2, equals - 2);
        std::string value = argument.substr(equals + 1);
        if (auto it = ints.find(name); it != ints.end()) {
            *it->second = std::stoi(value);
        } else if (auto size = sizes.find(name); size != sizes.end()) {
            *size->second = std::stoll(value);
        } else {
            throw std::invalid_argument("unknown option --" + name);
        }
    }
    if (o.folders < 1 || o.filesPerFolder < 1 || o.batchFiles < 10 || o.batches < 1 || o.fileKiB < 1 || o.fileKiB > 1024 ||
        o.bigMiB < 1 || o.datalessMiB < 1 || o.datalessRuns < 1 || o.warmRuns < 1 || o.idleSeconds < 0 || o.settleSeconds < 17) {
        throw std::invalid_argument("an option is out of range");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "MountBenchmark: " << e.what()
                  << "\noptions: --folders= --files-per-folder= --batch-files= --batches= --rclone-batches= --file-kib= --big-mib= "
                     "--dataless-mib= --dataless-runs= --warm-runs= --idle-seconds= --upload-timeout= --settle-seconds= --tree-sync=0|1\n";
        return 2;
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::cerr << "MountBenchmark: run it through tests/support/with-keyring.sh --once (VelmoraDriveFP reads the session from a Secret Service)\n";
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string loadBefore = loadAverage();
    int status = 0;
    try {
        Bench bench(options);
        bench.prepareLocal();
        bench.startRclone();
        bench.startDrive();
        bench.table.rows.push_back({"VelmoraDriveFP RSS after sign-in (mounted, top folder listed)",
                                    {Cell::format(rssMiB(bench.provider), "MiB")}, {}, {}});
        try {
            bench.listings();
            bench.datalessReads();
            bench.warmReads();
            bench.uploads();
            if (options.treeSync) bench.treeSync();
        } catch (const std::exception& e) {
            std::cerr << "MountBenchmark: " << e.what() << "\n";
            status = 1;
        }
        std::cout << "load average before: " << loadBefore << ", after: " << loadAverage() << ", cores: " << std::thread::hardware_concurrency()
                  << "\n\n";
        bench.table.print(std::cout);
        bench.stopDrive();
        bench.stopRclone();
    } catch (const std::exception& e) {
        std::cerr << "MountBenchmark: " << e.what() << "\n";
        status = 1;
    }
    curl_global_cleanup();
    return status;
}
