#include "FileProviderMount/DomainProcess.h"

#include "FileProviderHost/DomainRuntime.h"
#include "FileProviderHost/Host.h"
#include "FileProviderMount/FuseMount.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/ManagerServer.h"
#include "FileProviderMount/MountPoint.h"
#include "FileProviderMount/StrandedFiles.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/Process.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using nlohmann::json;

namespace FileProviderMount {

namespace {

void mountLog(DriveLog::Level level, const std::string& message) { DriveLog::log(level, "mount: " + message); }

// Waits for a completion handler's single call.
template <typename... Values>
class Answer {
public:
    std::function<void(Values...)> handler() {
        return [promise = promise_](Values... values) { promise->set_value(std::make_tuple(std::move(values)...)); };
    }
    std::tuple<Values...> get() { return future_.get(); }

private:
    std::shared_ptr<std::promise<std::tuple<Values...>>> promise_ = std::make_shared<std::promise<std::tuple<Values...>>>();
    std::future<std::tuple<Values...>> future_ = promise_->get_future();
};

json answerOf(const std::exception_ptr& error, json result = json::object()) {
    if (error) return json{{"error", ManagerProtocol::encodeError(error)}};
    return result;
}

// The pending items, every page of the host's enumerator.
std::vector<FP::ItemRecord> pendingItems(FP::DomainManager& manager) {
    struct Collector : FP::EnumerationObserver {
        std::vector<FP::ItemRecord> items;
        std::optional<FP::Page> next;
        std::exception_ptr error;
        void didEnumerateItems(std::vector<FP::ItemPointer> batch) override {
            for (auto& item : batch) items.push_back(FP::ItemRecord::of(*item));
        }
        void finishEnumeratingUpToPage(std::optional<FP::Page> page) override { next = std::move(page); }
        void finishEnumeratingWithError(std::exception_ptr e) override { error = e; }
    };
    auto enumerator = manager.enumeratorForPendingItems();
    auto collector = std::make_shared<Collector>();
    FP::Page page = FP::Page::initialSortedByName();
    for (;;) {
        collector->next.reset();
        enumerator->enumerateItems(collector, page);
        if (collector->error) std::rethrow_exception(collector->error);
        if (!collector->next) break;
        page = *collector->next;
    }
    return collector->items;
}

// The action extension's program: beside this one in the installed bundle (Contents/bin); in a
// build tree, in its own folder.
std::optional<fs::path> actionExtensionExecutable() {
    auto self = Platform::Bundle::currentExecutable();
    if (!self) return std::nullopt;
    for (const fs::path& candidate : {self->parent_path() / "VelmoraDriveFPUI",
                                      self->parent_path().parent_path() / "FinderActions" / "VelmoraDriveFPUI"}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// What the file manager would show for a domain's error: the action extension's error panel, in a
// process of its own. Never waits for it (the caller holds the domain's state); a thread reaps it.
void presentErrorPanel(const FP::Domain& domain, const std::exception_ptr& error) {
    auto e = FP::Error::from(error);
    auto program = actionExtensionExecutable();
    if (!e || !program) {
        mountLog(DriveLog::Level::info, "the error panel cannot be shown for " + domain.identifier);
        return;
    }
    auto child = Platform::Process::spawn(program->string(), {"--error", e->domain(), std::to_string(e->code())});
    if (!child) {
        mountLog(DriveLog::Level::error, "the error panel cannot be started");
        return;
    }
    mountLog(DriveLog::Level::info, "the drive needs a sign-in: the error panel is shown");
    std::thread([pid = *child] { Platform::Process::wait(pid); }).detach();
}

// The take-in runs in a process of its own: its copies are calls that this process serves, and a
// thread of this process waiting on one would keep it from ever ending when it is killed or crashes
// (the kernel waits for the answer, and the answer would come from the process that is ending).
// The child is handed the drive's root as descriptor 3 and tells its outcome on its standard output.
// A stop asked for is sent to it, and `stopping` is told its process (so that its waits on the drive
// end); it then ends soon, having removed its temporary copy. A child that cannot be started or does
// not tell counts as cut short: what is set aside waits for the next mount.
StrandedFiles::Outcome takeInElsewhere(const fs::path& setAside, int driveRoot, std::stop_token stop,
                                       const std::function<void(pid_t)>& stopping) {
    StrandedFiles::Outcome cutShort;
    cutShort.cutShort = true;
    auto self = Platform::Bundle::currentExecutable();
    if (!self) return cutShort;
    int passed = ::fcntl(driveRoot, F_DUPFD_CLOEXEC, 10);
    int out[2];
    if (passed < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        if (passed >= 0) ::close(passed);
        return cutShort;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, passed, 3);
    std::vector<std::string> arguments = {self->string(), "--take-in", setAside.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(passed);
    if (spawned != 0) {
        ::close(out[0]);
        mountLog(DriveLog::Level::error, std::string("the take-in cannot be started: ") + std::strerror(spawned));
        return cutShort;
    }
    std::string told;
    {
        std::stop_callback stopped(stop, [child, &stopping] {
            ::kill(child, SIGTERM);
            if (stopping) stopping(child);
        });
        char buffer[256];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            told.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Its output ends with it: the stop above can no longer reach another process of that number.
    ::close(out[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Its last line: whatever else the program prints comes before.
    while (!told.empty() && told.back() == '\n') told.pop_back();
    const std::string last = told.substr(told.find_last_of('\n') == std::string::npos ? 0 : told.find_last_of('\n') + 1);
    StrandedFiles::Outcome outcome;
    int cut = 1;
    if (std::sscanf(last.c_str(), "%d %d %d %d %d %d %d", &outcome.takenIn, &outcome.kept, &cut, &outcome.nameTaken,
                    &outcome.topLevel, &outcome.notFiles, &outcome.failed) != 7) {
        return cutShort;
    }
    outcome.cutShort = cut != 0 || stop.stop_requested();
    return outcome;
}

// What the notice says of the files left: each reason with its count.
std::string reasonsForWhatWasLeft(const StrandedFiles::Outcome& outcome) {
    std::string reasons;
    auto add = [&](const char* reason, int count) {
        if (count <= 0) return;
        reasons += (reasons.empty() ? "" : "・") + std::string(reason) + " " + std::to_string(count) + " 件";
    };
    add("同じ名前の項目がある", outcome.nameTaken);
    add("ドライブの最上位に置かれた", outcome.topLevel);
    add("シンボリックリンクなどファイルでない", outcome.notFiles);
    add("ドライブが受け付けなかった・読み書きできなかった", outcome.failed);
    add("取り込みの間に置かれた・移された",
        outcome.kept - outcome.nameTaken - outcome.topLevel - outcome.notFiles - outcome.failed);
    return reasons;
}

class DomainService {
public:
    DomainService(FP::Domain domain, DomainLocations locations, FP::ExtensionFactory factory, CredentialsReader credentials)
        : domain_(std::move(domain)), locations_(std::move(locations)), credentials_(std::move(credentials)) {
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) sessionBus_ = bus;
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = locations_.hostDirectory(domain_.identifier);
        configuration.userVisibleDirectory = locations_.userVisibleDirectory;
        configuration.extensionFactory = std::move(factory);
        configuration.presentError = presentErrorPanel;
        // The drive's own notices reach the user as the application's banners and list.
        configuration.notify = [](const FP::Domain&, const std::string& title, const std::string& body) {
            try {
                DriveSharedState::queueNotification(title, body);
            } catch (const std::exception& e) {
                mountLog(DriveLog::Level::error, std::string("a notice cannot be queued: ") + e.what());
            }
        };
        host_ = FileProviderHost::Host::make(configuration);
        Answer<std::exception_ptr> added;
        host_->addDomain(domain_, added.handler());
        if (auto error = std::get<0>(added.get())) std::rethrow_exception(error);
    }

    // Unmounts and stops the host: waits of other processes end with domain not found.
    void shutdown() {
        unmount();
        std::shared_ptr<FileProviderHost::Host> host;
        {
            std::lock_guard lock(hostMutex_);
            host.swap(host_);
        }
        host.reset();
        if (removed_) {
            std::error_code ec;
            fs::remove_all(locations_.hostDirectory(domain_.identifier), ec);
        }
    }

    bool removed() const { return removed_; }

    // The host while it runs; a request never holds it across a wait, so stopping it ends the wait.
    std::shared_ptr<FileProviderHost::Host> host() {
        std::lock_guard lock(hostMutex_);
        if (!host_) throw FP::Error::fileProvider(FP::Error::Code::domainNotFound);
        return host_;
    }

    // Mounts the drive. What programs put in its folder while nothing was mounted is taken in after
    // (in the background: the process answers meanwhile, however much there is).
    void mount() {
        std::lock_guard lock(mountMutex_);
        mountError_.clear();
        fs::path folder = host()->userVisibleFolder(currentDomain());
        std::optional<fs::path> setAside;
        try {
            // The plain folder stays reachable through its handle once the mount covers it, so what
            // programs put there while nothing was mounted is moved out, never hidden.
            auto under = MountPoint::prepare(folder);
            MountOptions options;
            options.mountPoint = folder;
            options.spaceReference = locations_.hostDirectory(domain_.identifier);
            options.folderHandle = under.fd();
            auto mount = std::make_unique<FuseMount>(host()->fileSystem(domain_.identifier), options);
            mount->start();
            mount_ = std::move(mount);
            folder_ = std::move(under);
            mountLog(DriveLog::Level::info, "the drive is mounted");
            // A take-in cut short (the process ended meanwhile) goes on, in the folder it had.
            setAside = StrandedFiles::setAside(folder_.fd(), folder, unfinishedTakeIn(),
                                               [this](const fs::path& made) { recordTakeIn(made); });
        } catch (const std::exception& e) {
            if (mount_) {
                // Mounted over files that could not be moved out: they would be hidden, and never sent.
                mount_->stop();
                mount_.reset();
            }
            folder_ = MountPoint::FolderHandle();
            // The domain is still served (its pending changes go on being sent); the drive is not shown.
            mountError_ = e.what();
            mountLog(DriveLog::Level::error, std::string("the drive cannot be mounted: ") + e.what());
            return;
        }
        if (!setAside) return;
        // Into the drive as mounted now: the copies never land in the folder under it, nor elsewhere.
        // (O_PATH: opening the drive's root for reading would wait for its listing.)
        driveRoot_ = MountPoint::FolderHandle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat root {};
        struct stat under {};
        if (driveRoot_.fd() < 0 || ::fstat(driveRoot_.fd(), &root) != 0 || ::fstat(folder_.fd(), &under) != 0 ||
            root.st_dev == under.st_dev) {
            driveRoot_ = MountPoint::FolderHandle();
            mountLog(DriveLog::Level::error, "the drive's folder no longer leads to the drive: what was set aside waits for the next mount");
            return;
        }
        // (The mount outlives the thread: unmounting waits for it.)
        takeIn_ = std::jthread([this, from = *setAside, folder, mount = mount_.get()](std::stop_token stop) {
            takeIn(from, folder, *mount, stop);
        });
    }

    // Unmounts the drive. Its folder stays (read-only to its owner) unless the drive leaves it for
    // good, removed or moved: a folder made again by a program in the gap (mkdir -p) would take
    // what the program writes next onto the local disk.
    void unmount(bool leavingTheFolder = false) {
        std::lock_guard lock(mountMutex_);
        if (!mount_) return;
        fs::path folder = mount_->mountPoint();
        // A take-in under way stops (what it did not take in yet stays set aside for the next mount),
        // and ends before the mount does: its temporary copy goes with it, rather than be kept by the
        // drive as a write cut off.
        takeIn_.request_stop();
        if (takeIn_.joinable()) takeIn_.join();
        mount_->stop();
        mount_.reset();
        driveRoot_ = MountPoint::FolderHandle();
        if (leavingTheFolder) ::rmdir(folder.c_str());
        else ::fchmod(folder_.fd(), 0500);
        folder_ = MountPoint::FolderHandle();
        mountLog(DriveLog::Level::info, "the drive is unmounted");
    }

    // Where a take-in that has not ended keeps what it set aside: it goes on at the next mount.
    fs::path takeInRecord() const { return locations_.hostDirectory(domain_.identifier) / "take-in"; }

    void recordTakeIn(const fs::path& setAside) { Platform::Files::writeAtomically(takeInRecord(), setAside.string()); }

    std::optional<fs::path> unfinishedTakeIn() const {
        auto recorded = Platform::Files::readAll(takeInRecord());
        if (!recorded || recorded->empty()) return std::nullopt;
        fs::path setAside = *recorded;
        struct stat st {};
        // Moved or removed by the user meanwhile: nothing is left to take in from it.
        if (::lstat(setAside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::error_code ec;
            fs::remove(takeInRecord(), ec);
            return std::nullopt;
        }
        return setAside;
    }

    // Takes what lay in the drive's folder into the drive; what it cannot take stays where it was
    // set aside, and the user is told where.
    void takeIn(const fs::path& setAside, const fs::path& folder, FuseMount& mount, std::stop_token stop) {
        auto outcome = takeInElsewhere(setAside, driveRoot_.fd(), stop, [&mount](pid_t child) { mount.interruptWaitsOf(child); });
        mountLog(DriveLog::Level::info, std::to_string(outcome.takenIn) + " files left in the drive's folder while it was not "
                                        "mounted were taken into the drive; " + std::to_string(outcome.kept) + " kept beside it");
        if (outcome.cutShort) {
            mountLog(DriveLog::Level::info, "the take-in stopped before its end; it goes on at the next mount");
            return;
        }
        std::error_code ec;
        fs::remove(takeInRecord(), ec);
        if (outcome.kept == 0) return;
        try {
            DriveSharedState::queueNotification(
                "ドライブに取り込めなかったファイルがあります",
                "ドライブが表示されていない間に「" + folder.filename().string() + "」に置かれたファイルのうち、同じ名前の項目がある" +
                    "などで取り込めなかったものを「" + setAside.string() + "」に残しました。残した " + std::to_string(outcome.kept) +
                    " 件の内訳: " + reasonsForWhatWasLeft(outcome) + "。");
        } catch (const std::exception& e) {
            mountLog(DriveLog::Level::error, std::string("a notice cannot be queued: ") + e.what());
        }
    }

    json handle(const json& request, const ManagerProtocol::Peer& peer) {
        const std::string call = request.at("call").get<std::string>();
        if (call == "hello") {
            std::lock_guard lock(mountMutex_);
            json answer{{"domain", ManagerProtocol::encodeDomain(currentDomain())}, {"pid", ::getpid()},
                        {"mounted", mount_ != nullptr && mount_->isServing()}};
            if (mount_) answer["mountPoint"] = mount_->mountPoint().string();
            if (!mountError_.empty()) answer["mountError"] = mountError_;
            // Any program of the user may have disconnected it: the application shows what it does.
            if (auto runtime = hostRuntime()) {
                answer["connected"] = runtime->record().state != FileProviderHost::DomainRecord::State::disconnected;
            }
            if (credentials_.lastRead) {
                if (auto status = credentials_.lastRead()) answer["credentialsStatus"] = *status;
            }
            if (credentials_.useSessionBus) {
                std::lock_guard busLock(busMutex_);
                answer["sessionBus"] = sessionBus_;
            }
            return answer;
        }
        if (call == "useSessionBus") return useSessionBus(request.at("address").get<std::string>(), peer);
        if (call == "credentials") {
            // Asked afresh: the application decides on it whether this process can work for its session.
            return json{{"status", credentials_.readNow ? credentials_.readNow() : Platform::Keychain::success}};
        }
        if (call == "addDomain") return addDomain(ManagerProtocol::decodeDomain(request.at("domain")));
        if (call == "removeDomain") return removeDomain(static_cast<FP::DomainRemovalMode>(request.value("mode", 0)));
        if (call == "identifierForUserVisibleFile") {
            Answer<std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr> answer;
            host()->getIdentifierForUserVisibleFile(fs::path(request.at("path").get<std::string>()), answer.handler());
            auto [identifier, domain, error] = answer.get();
            if (error || !identifier) return answerOf(error ? error : FP::makeError(FP::Error::Code::noSuchItem));
            return json{{"identifier", ManagerProtocol::encodeIdentifier(*identifier)}, {"domain", domain.value_or("")}};
        }
        auto manager = host()->managerForDomain(currentDomain());
        if (!manager) return answerOf(FP::makeError(FP::Error::Code::domainNotFound));
        if (call == "signalEnumerator") {
            Answer<std::exception_ptr> answer;
            manager->signalEnumerator(ManagerProtocol::decodeIdentifier(request.at("container")), answer.handler());
            return answerOf(std::get<0>(answer.get()));
        }
        if (call == "signalErrorResolved") {
            auto error = FP::Error::from(ManagerProtocol::decodeError(request.at("error")));
            Answer<std::exception_ptr> answer;
            manager->signalErrorResolved(*error, answer.handler());
            return answerOf(std::get<0>(answer.get()));
        }
        if (call == "requestModificationOfFields") {
            Answer<std::exception_ptr> answer;
            manager->requestModificationOfFields(static_cast<FP::ItemFields>(request.at("fields").get<std::uint32_t>()),
                                                 ManagerProtocol::decodeIdentifier(request.at("identifier")),
                                                 static_cast<FP::ModifyItemOptions>(request.value("options", 0u)),
                                                 answer.handler());
            return answerOf(std::get<0>(answer.get()));
        }
        if (call == "getUserVisibleURL") {
            Answer<std::optional<fs::path>, std::exception_ptr> answer;
            manager->getUserVisibleURL(ManagerProtocol::decodeIdentifier(request.at("identifier")), answer.handler());
            auto [url, error] = answer.get();
            if (error || !url) return answerOf(error ? error : FP::makeError(FP::Error::Code::noSuchItem));
            return json{{"url", url->string()}};
        }
        if (call == "userInfo") {
            Answer<std::optional<FP::UserInfo>, std::exception_ptr> answer;
            manager->getUserInfo(ManagerProtocol::decodeIdentifier(request.at("identifier")), answer.handler());
            auto [info, error] = answer.get();
            if (error) return answerOf(error);
            return json{{"userInfo", info.value_or(FP::UserInfo{})}};
        }
        if (call == "pendingItems") {
            json items = json::array();
            for (const auto& item : pendingItems(*manager)) items.push_back(ManagerProtocol::encodeItem(item));
            return json{{"items", items}};
        }
        if (call == "waitForChangesBelow") {
            Answer<std::exception_ptr> answer;
            manager->waitForChangesOnItemsBelowItem(ManagerProtocol::decodeIdentifier(request.at("identifier")), answer.handler());
            return answerOf(std::get<0>(answer.get()));
        }
        if (call == "disconnect") {
            const std::string reason = request.value("reason", "");
            Answer<std::exception_ptr> answer;
            manager->disconnect(reason, static_cast<FP::DisconnectionOptions>(request.value("options", 0u)), answer.handler());
            auto error = std::get<0>(answer.get());
            // The drive stays mounted: what reads and writes meet until the reconnection is said here.
            if (!error) {
                mountLog(DriveLog::Level::info, "the drive is disconnected, contents not here cannot be read (ENOLINK) "
                                                "and changes wait for the reconnection: " + DriveLog::escapedForLog(reason));
            }
            return answerOf(error);
        }
        if (call == "reconnect") {
            Answer<std::exception_ptr> answer;
            manager->reconnect(answer.handler());
            return answerOf(std::get<0>(answer.get()));
        }
        return answerOf(FP::Error::featureUnsupportedError().pointer());
    }

private:
    // The domain's runtime in the host while it runs; none once stopped.
    std::shared_ptr<FileProviderHost::DomainRuntime> hostRuntime() {
        std::shared_ptr<FileProviderHost::Host> host;
        {
            std::lock_guard lock(hostMutex_);
            host = host_;
        }
        return host ? host->runtime(currentDomain().identifier) : nullptr;
    }

    FP::Domain currentDomain() {
        std::lock_guard lock(domainMutex_);
        return domain_;
    }

    // Adding the domain again updates its display name (the drive moves to the folder of the new
    // name) and resumes a paused domain.
    json addDomain(const FP::Domain& domain) {
        if (domain.identifier != domain_.identifier) return answerOf(FP::makeError(FP::Error::Code::invalidDomain));
        fs::path before = host()->userVisibleFolder(currentDomain());
        Answer<std::exception_ptr> added;
        host()->addDomain(domain, added.handler());
        if (auto error = std::get<0>(added.get())) return answerOf(error);
        {
            std::lock_guard lock(domainMutex_);
            domain_ = domain;
        }
        bool mounted;
        {
            std::lock_guard lock(mountMutex_);
            mounted = mount_ != nullptr && mount_->isServing();
        }
        if (host()->userVisibleFolder(domain) != before || !mounted) {
            unmount(host()->userVisibleFolder(domain) != before);
            mount();
        }
        return json::object();
    }

    // The application's session bus, for a process that outlived the session it was started in. Any
    // program of the user can send one: the bus read through so far stays until the new one has
    // proved to be a bus of this user that answers, through which the session itself reads. A bus
    // whose keyring answers that there is no such item is refused like one without a keyring: the
    // session would read as signed out through it.
    json useSessionBus(const std::string& address, const ManagerProtocol::Peer& peer) {
        if (!credentials_.useSessionBus) return answerOf(FP::Error::featureUnsupportedError().pointer());
        const std::string from = "handed by pid " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) + ")";
        std::optional<std::string> refusal;
        if (address.empty() || address.size() > 4096 || address.find('\0') != std::string::npos) {
            refusal = "not a bus address";
        } else {
            std::lock_guard lock(busMutex_);
            if (address == sessionBus_) return json::object();
        }
        const auto deadline = std::chrono::steady_clock::now() + busCheckBound;
        if (!refusal) refusal = Platform::Keychain::SecretServiceBackend::checkSessionBus(address, busCheckBound);
        if (!refusal && credentials_.readThrough) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto status = left.count() > 0 ? credentials_.readThrough(address, left) : Platform::Keychain::timedOut;
            if (status != Platform::Keychain::success) {
                refusal = "the session cannot be read through it (keychain status " + std::to_string(status) + ")";
            }
        }
        if (refusal) {
            const std::string line = "the session bus " + from + " is refused (" + DriveLog::escapedForLog(*refusal) +
                                     "): " + DriveLog::escapedForLog(address.substr(0, 4096));
            // The application hands its bus again while this process cannot read: the same refusal
            // of the same sender is said once.
            bool said;
            {
                std::lock_guard lock(busMutex_);
                said = line == lastRefusal_;
                lastRefusal_ = line;
            }
            if (!said) mountLog(DriveLog::Level::error, line);
            throw std::invalid_argument("not a session bus: " + *refusal);
        }
        {
            std::lock_guard lock(busMutex_);
            credentials_.useSessionBus(address);
            sessionBus_ = address;
            lastRefusal_.clear();
        }
        mountLog(DriveLog::Level::info, "the session is read through the session bus " + from + " from now on: " +
                                            DriveLog::escapedForLog(address));
        resumeWorkHeldForTheSession();
        return json::object();
    }
    static constexpr std::chrono::milliseconds busCheckBound = Platform::Keychain::SecretServiceBackend::defaultBound;

    // What waited while the session could not be read goes on now that it can: items held for a
    // retry are sent at once, and a domain paused for want of a session resumes (one that is signed
    // out indeed pauses again at its next call).
    void resumeWorkHeldForTheSession() {
        try {
            Answer<std::exception_ptr> added;
            host()->addDomain(currentDomain(), added.handler());
            added.get();
            if (auto manager = host()->managerForDomain(currentDomain())) {
                Answer<std::exception_ptr> released;
                manager->signalErrorResolved(FP::Error::fileProvider(FP::Error::Code::serverUnreachable), released.handler());
                released.get();
            }
        } catch (const std::exception& e) {
            mountLog(DriveLog::Level::error, std::string("what waited for the session cannot be resumed: ") + e.what());
        }
    }

    json removeDomain(FP::DomainRemovalMode mode) {
        unmount(true);
        Answer<std::optional<fs::path>, std::exception_ptr> answer;
        host()->removeDomain(currentDomain(), mode, answer.handler());
        auto [preserved, error] = answer.get();
        if (error) return answerOf(error);
        removed_ = true;
        // The process ends once the answer is on its way.
        ::kill(::getpid(), SIGTERM);
        json result = json::object();
        if (preserved) result["preserved"] = preserved->string();
        return result;
    }

    std::mutex domainMutex_;
    FP::Domain domain_;
    DomainLocations locations_;
    CredentialsReader credentials_;
    std::mutex busMutex_;
    std::string sessionBus_;  // the bus the credentials are read through
    std::string lastRefusal_;  // the line of the last bus refused, since one was taken
    std::mutex hostMutex_;
    std::shared_ptr<FileProviderHost::Host> host_;
    std::mutex mountMutex_;
    std::unique_ptr<FuseMount> mount_;
    MountPoint::FolderHandle folder_;     // the folder mounted on, opened before the mount
    MountPoint::FolderHandle driveRoot_;  // the mount's root, while a take-in runs
    std::jthread takeIn_;
    std::string mountError_;
    std::atomic<bool> removed_{false};
};

}  // namespace

int runDomainProcess(const std::string& domainIdentifier, const DomainLocations& locations, FP::ExtensionFactory factory,
                     CredentialsReader credentials) {
    // Every thread started from here on leaves these signals to the wait at the end.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        // An ignored signal inherited from the starter would never reach the wait.
        std::signal(s, SIG_DFL);
        sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (!FP::isValidDomainIdentifier(domainIdentifier) || !Platform::Files::makePrivateDirectory(locations.runtimeDirectory)) {
        mountLog(DriveLog::Level::error, "no usable runtime folder or domain identifier");
        return exitUnusable;
    }
    Platform::Files::FileLock lock(ManagerProtocol::lockPath(locations.runtimeDirectory, domainIdentifier));
    if (!lock.tryLock()) {
        mountLog(DriveLog::Level::info, "the domain's process is already running");
        return 0;
    }
    auto domain = DomainRegistrations::find(locations, domainIdentifier);
    if (!domain) {
        mountLog(DriveLog::Level::error, "the domain is not registered");
        return exitNotRegistered;
    }
    std::shared_ptr<DomainService> service;
    std::unique_ptr<ManagerServer> server;
    try {
        service = std::make_shared<DomainService>(*domain, locations, std::move(factory), std::move(credentials));
        service->mount();
        // Listening last: a caller that reaches the socket finds the drive mounted.
        server = std::make_unique<ManagerServer>(ManagerProtocol::socketPath(locations.runtimeDirectory, domainIdentifier),
                                                 [service](const json& request, const ManagerProtocol::Peer& peer) {
                                                     return service->handle(request, peer);
                                                 });
    } catch (const std::exception& e) {
        mountLog(DriveLog::Level::error, std::string("the domain cannot be served: ") + e.what());
        if (service) service->shutdown();
        return exitUnusable;
    }
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    mountLog(DriveLog::Level::info, "stopping (signal " + std::to_string(received) + ")");
    server->close();
    service->shutdown();
    bool removed = service->removed();
    server.reset();  // the requests being served have ended with the host
    if (!removed) mountLog(DriveLog::Level::info, "stopped");
    return 0;
}

int runTakeIn(const fs::path& setAside) {
    // Asked to stop (the drive is unmounted): the file being copied is not left in the drive.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto stop = std::make_shared<std::stop_source>();
    std::thread([stop, signals] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        stop->request_stop();
    }).detach();
    // The drive's root, handed over by the domain's process.
    auto outcome = StrandedFiles::takeIn(setAside, 3, stop->get_token());
    std::printf("%d %d %d %d %d %d %d\n", outcome.takenIn, outcome.kept, outcome.cutShort ? 1 : 0, outcome.nameTaken,
                outcome.topLevel, outcome.notFiles, outcome.failed);
    std::fflush(stdout);
    return 0;
}

int runDomainProcessMain(int argc, char** argv, FP::ExtensionFactory factory, CredentialsReader credentials) {
    if (argc == 3 && std::string(argv[1]) == "--take-in") return runTakeIn(argv[2]);
    std::optional<std::string> domain;
    auto locations = DomainLocations::standard().value_or(DomainLocations{});
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--domain") {
            domain = value;
        } else if (option == "--data-directory" && fs::path(value).is_absolute()) {
            locations.dataDirectory = value;
        } else if (option == "--runtime-directory" && fs::path(value).is_absolute()) {
            locations.runtimeDirectory = value;
        } else if (option == "--user-visible-directory" && fs::path(value).is_absolute()) {
            locations.userVisibleDirectory = value;
        } else {
            mountLog(DriveLog::Level::error, "unknown option " + option);
            return exitUnusable;
        }
    }
    if (!domain) {
        mountLog(DriveLog::Level::error, "usage: VelmoraDriveFP --domain <identifier>");
        return exitUnusable;
    }
    if (locations.dataDirectory.empty() || locations.runtimeDirectory.empty() || locations.userVisibleDirectory.empty()) {
        mountLog(DriveLog::Level::error, "no home, data or runtime folder");
        return exitUnusable;
    }
    // The folder as paths reach it after links are followed, so a path given back maps to an item.
    std::error_code ec;
    if (auto resolved = fs::weakly_canonical(locations.userVisibleDirectory, ec); !ec) locations.userVisibleDirectory = resolved;
    return runDomainProcess(*domain, locations, std::move(factory), std::move(credentials));
}

}  // namespace FileProviderMount
