#include "FileProviderMount/ManagerClient.h"

#include "FileProviderMount/ManagerProtocol.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/ManagerConnection.h"
#include "Platform/Process.h"
#include "Shared/DriveLog.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using nlohmann::json;

namespace FileProviderMount {

namespace {

// A failed call to the domain's process. Its description is what a person reads (the registration's
// failure on the sign-in page); the log lines of the call say the rest.
FP::Error clientError(const std::string& description) { return FP::Error(ManagerProtocol::hostErrorDomain, 2, description); }
const char* const notAnsweringText = "ドライブのプロセスが時間内に応答しませんでした。";
const char* const notStoppingText = "ドライブのプロセスが時間内に終了しませんでした。";

// One call's outcome: the answer, or none (nothing listens, the connection broke, or the process
// did not answer within the call's bound).
struct Reply {
    std::optional<json> answer;
    bool timedOut = false;
};

// Every call is bounded: a process that is there but stuck (stopped, deadlocked, its disk hung)
// must not hold the caller, and the application's windows and its quit, for ever.
Reply call(const fs::path& socket, const json& request, std::chrono::milliseconds timeout) {
    Reply reply;
    auto connection = ManagerProtocol::Connection::connect(socket, timeout);
    if (!connection) return reply;
    if (connection->send(request)) reply.answer = connection->receive();
    if (!reply.answer && connection->timedOut()) {
        reply.timedOut = true;
        DriveLog::log(DriveLog::Level::error, "mount: the domain's process did not answer \"" + request.value("call", "") +
                                                  "\" within " + std::to_string(timeout.count()) + " ms");
    }
    return reply;
}

// The answer of a process that is there; none when none answers, or it answers an error.
std::optional<json> helloOf(const fs::path& socket, std::chrono::milliseconds timeout) {
    auto reply = call(socket, json{{"call", "hello"}}, timeout);
    if (!reply.answer || reply.answer->contains("error")) return std::nullopt;
    return reply.answer;
}

// An integer member of an answer; none when it is missing or not one.
template <typename Integer>
std::optional<Integer> integerIn(const json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<Integer>();
}

// How the process reads its credentials now: the keychain's status, none when it does not tell (an
// older process does not know the call); or that it did not answer in time, which says nothing
// about it (a keyring may be slow to answer), nor does a keychain that did not answer it in time.
struct CredentialsReply {
    std::optional<Platform::Keychain::Status> status;
    bool timedOut = false;
};

CredentialsReply credentialsStatus(const fs::path& socket, std::chrono::milliseconds timeout) {
    auto reply = call(socket, json{{"call", "credentials"}}, timeout);
    if (reply.timedOut) return CredentialsReply{std::nullopt, true};
    if (!reply.answer || reply.answer->contains("error")) return {};
    auto status = integerIn<Platform::Keychain::Status>(*reply.answer, "status");
    if (status == Platform::Keychain::timedOut) return CredentialsReply{std::nullopt, true};
    return CredentialsReply{status, false};
}

// The session bus of this process (the application's session); none when it has none.
std::optional<std::string> ownSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

// A process that reads through another bus than the application's is handed the application's: the
// one it was started on ends with its desktop session (and another program may have handed it one).
// It takes it only when the session reads through it. One that does not know the call keeps its own.
enum class HandOver { notNeeded, taken, refused };

HandOver handOverSessionBus(const fs::path& socket, const json& hello, std::chrono::milliseconds timeout, bool logRefusal = true) {
    auto own = ownSessionBus();
    auto theirs = hello.find("sessionBus");
    if (!own || theirs == hello.end() || !theirs->is_string() || *theirs == *own) return HandOver::notNeeded;
    auto reply = call(socket, json{{"call", "useSessionBus"}, {"address", *own}}, timeout);
    if (!reply.answer) return HandOver::refused;
    if (auto error = reply.answer->find("error"); error != reply.answer->end()) {
        auto description = error->is_object() ? error->find("description") : error->end();
        if (logRefusal) {
            DriveLog::log(DriveLog::Level::error,
                          "mount: the running drive's process refused this session's bus" +
                              (description != error->end() && description->is_string()
                                   ? ": " + DriveLog::escapedForLog(description->get<std::string>())
                                   : std::string()));
        }
        return HandOver::refused;
    }
    DriveLog::log(DriveLog::Level::info, "mount: the running drive's process was handed this session's bus");
    return HandOver::taken;
}

// The answer's result; its error thrown. A process that is not there is a domain not found; one that
// does not answer in time is a failed call.
json expect(const Reply& reply) {
    if (reply.timedOut) throw clientError(notAnsweringText);
    if (!reply.answer) throw FP::Error::fileProvider(FP::Error::Code::domainNotFound);
    const json& answer = *reply.answer;
    if (answer.contains("error")) std::rethrow_exception(ManagerProtocol::decodeError(answer.at("error")));
    return answer;
}

// The bounds of the calls to a domain's process: `call` for what it answers at once, `work` for
// what it answers once work of its own is done (adding, removing, disconnecting, settling changes).
struct Timeouts {
    std::chrono::milliseconds call;
    std::chrono::milliseconds work;
};

std::atomic<int> underWay{0};

// Calls that wait on another process run on a thread of their own; the completion runs there.
void detached(std::function<void()> body) {
    ++underWay;
    std::thread([body = std::move(body)] {
        body();
        --underWay;
    }).detach();
}

void sendExpectingNothing(const fs::path& socket, json request, std::chrono::milliseconds timeout,
                          FP::ErrorCompletion completion) {
    detached([socket, request = std::move(request), timeout, completion = std::move(completion)] {
        std::exception_ptr error;
        try {
            expect(call(socket, request, timeout));
        } catch (...) {
            error = std::current_exception();
        }
        completion(error);
    });
}

// The pending items of the domain's process, taken at the first page (on a thread of its own: the
// caller may be the application's main thread) and handed out in pages.
class RemotePendingItemsEnumerator final : public FP::Enumerator,
                                           public std::enable_shared_from_this<RemotePendingItemsEnumerator> {
public:
    RemotePendingItemsEnumerator(fs::path socket, std::chrono::milliseconds timeout)
        : socket_(std::move(socket)), timeout_(timeout) {}

    void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page page) override {
        const std::string prefix = "offset:";
        std::size_t start = 0;
        if (page.bytes.compare(0, prefix.size(), prefix) == 0) {
            try {
                start = std::stoull(page.bytes.substr(prefix.size()));
            } catch (...) {
                start = 0;
            }
        }
        if (start == 0 || !items_) {
            detached([self = shared_from_this(), observer = std::move(observer)] {
                try {
                    auto answer = expect(call(self->socket_, json{{"call", "pendingItems"}}, self->timeout_));
                    std::vector<FP::ItemRecord> items;
                    for (const auto& item : answer.at("items")) items.push_back(ManagerProtocol::decodeItem(item));
                    self->items_ = std::move(items);
                } catch (...) {
                    observer->finishEnumeratingWithError(std::current_exception());
                    return;
                }
                self->servePage(*observer, 0);
            });
            return;
        }
        servePage(*observer, start);
    }

private:
    // One enumeration asks for its pages one after another, so the items are never read and written at once.
    void servePage(FP::EnumerationObserver& observer, std::size_t start) {
        const std::string prefix = "offset:";
        auto size = static_cast<std::size_t>(std::max<std::int64_t>(1, observer.suggestedPageSize().value_or(1000)));
        start = std::min(start, items_->size());
        std::size_t end = std::min(items_->size(), start + size);
        std::vector<FP::ItemPointer> batch;
        for (std::size_t i = start; i < end; ++i) batch.push_back(FP::makeItem((*items_)[i]));
        observer.didEnumerateItems(std::move(batch));
        observer.finishEnumeratingUpToPage(end < items_->size() ? std::optional<FP::Page>(FP::Page{prefix + std::to_string(end)})
                                                                 : std::nullopt);
    }

    fs::path socket_;
    std::chrono::milliseconds timeout_;
    std::optional<std::vector<FP::ItemRecord>> items_;
};

class SocketDomainManager final : public FP::DomainManager {
public:
    SocketDomainManager(FP::Domain domain, fs::path socket, Timeouts timeouts)
        : domain_(std::move(domain)), socket_(std::move(socket)), timeouts_(timeouts) {}

    const FP::Domain& domain() const override { return domain_; }

    void signalEnumerator(const FP::ItemIdentifier& container, FP::ErrorCompletion completion) override {
        sendExpectingNothing(socket_, {{"call", "signalEnumerator"}, {"container", ManagerProtocol::encodeIdentifier(container)}},
                             timeouts_.call, std::move(completion));
    }
    void signalErrorResolved(const FP::Error& error, FP::ErrorCompletion completion) override {
        sendExpectingNothing(socket_, {{"call", "signalErrorResolved"}, {"error", ManagerProtocol::encodeError(error.pointer())}},
                             timeouts_.call, std::move(completion));
    }
    void requestModificationOfFields(FP::ItemFields fields, const FP::ItemIdentifier& identifier, FP::ModifyItemOptions options,
                                     FP::ErrorCompletion completion) override {
        sendExpectingNothing(socket_,
                             {{"call", "requestModificationOfFields"},
                              {"fields", static_cast<std::uint32_t>(fields)},
                              {"identifier", ManagerProtocol::encodeIdentifier(identifier)},
                              {"options", static_cast<std::uint32_t>(options)}},
                             timeouts_.call, std::move(completion));
    }
    void getUserVisibleURL(const FP::ItemIdentifier& identifier,
                           std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) override {
        detached([socket = socket_, timeout = timeouts_.call, identifier, completion = std::move(completion)] {
            std::optional<fs::path> url;
            std::exception_ptr error;
            try {
                url = fs::path(expect(call(socket,
                                           {{"call", "getUserVisibleURL"}, {"identifier", ManagerProtocol::encodeIdentifier(identifier)}},
                                           timeout))
                                   .at("url")
                                   .get<std::string>());
            } catch (...) {
                error = std::current_exception();
            }
            completion(url, error);
        });
    }
    void getUserInfo(const FP::ItemIdentifier& identifier,
                     std::function<void(std::optional<FP::UserInfo>, std::exception_ptr)> completion) override {
        detached([socket = socket_, timeout = timeouts_.call, identifier, completion = std::move(completion)] {
            std::optional<FP::UserInfo> info;
            std::exception_ptr error;
            try {
                info = expect(call(socket, {{"call", "userInfo"}, {"identifier", ManagerProtocol::encodeIdentifier(identifier)}},
                                   timeout))
                           .at("userInfo")
                           .get<FP::UserInfo>();
            } catch (...) {
                error = std::current_exception();
            }
            completion(info, error);
        });
    }
    std::shared_ptr<FP::Enumerator> enumeratorForPendingItems() override {
        return std::make_shared<RemotePendingItemsEnumerator>(socket_, timeouts_.call);
    }
    void waitForChangesOnItemsBelowItem(const FP::ItemIdentifier& identifier, FP::ErrorCompletion completion) override {
        sendExpectingNothing(socket_, {{"call", "waitForChangesBelow"}, {"identifier", ManagerProtocol::encodeIdentifier(identifier)}},
                             timeouts_.work, std::move(completion));
    }
    void disconnect(const std::string& reason, FP::DisconnectionOptions options, FP::ErrorCompletion completion) override {
        sendExpectingNothing(socket_, {{"call", "disconnect"}, {"reason", reason}, {"options", static_cast<std::uint32_t>(options)}},
                             timeouts_.work, std::move(completion));
    }
    void reconnect(FP::ErrorCompletion completion) override {
        sendExpectingNothing(socket_, {{"call", "reconnect"}}, timeouts_.work, std::move(completion));
    }

private:
    FP::Domain domain_;
    fs::path socket_;
    Timeouts timeouts_;
};

struct Child {
    std::atomic<bool> exited{false};
    std::atomic<int> status{0};
};

// Starts the program in a session of its own (it outlives the application), with default signal
// dispositions, and reaps it when it ends.
std::shared_ptr<Child> spawnDetached(const fs::path& executable, const std::vector<std::string>& arguments) {
    Platform::Process::SpawnAttributes attributes(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all = {executable.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int result = ::posix_spawn(&pid, executable.c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw clientError("ドライブのプロセスを起動できません（" + std::string(std::strerror(result)) + "）。");
    auto child = std::make_shared<Child>();
    std::thread([pid, child] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        child->exited = true;
    }).detach();
    return child;
}

}  // namespace

std::optional<ManagerClientConfiguration> ManagerClientConfiguration::standard() {
    auto self = Platform::Bundle::currentExecutable();
    auto locations = DomainLocations::standard();
    if (!self || !locations) return std::nullopt;
    ManagerClientConfiguration configuration;
    // Beside the running program in the installed bundle (Contents/bin); in a build tree, in the
    // extension's own folder.
    configuration.executable = self->parent_path() / "VelmoraDriveFP";
    fs::path buildTree = self->parent_path().parent_path() / "FileProvider" / "VelmoraDriveFP";
    if (::access(configuration.executable.c_str(), X_OK) != 0 && ::access(buildTree.c_str(), X_OK) == 0) {
        configuration.executable = buildTree;
    }
    configuration.locations = *locations;
    // A drive whose process ended (a crash, a kill) comes back by itself, a few times.
    configuration.restartDelays = {std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(30)};
    return configuration;
}

std::shared_ptr<FP::Manager> standardManager() {
    auto configuration = ManagerClientConfiguration::standard();
    if (!configuration) return nullptr;
    return SocketManager::make(std::move(*configuration));
}

void installManagerConnection() {
    // One manager for the process, made on first use: programs that never reach the manager pay nothing.
    auto shared = std::make_shared<std::pair<std::once_flag, std::shared_ptr<FP::Manager>>>();
    FP::setManagerFactory([shared] {
        std::call_once(shared->first, [&] { shared->second = standardManager(); });
        return shared->second;
    });
}

// MARK: Watching

struct SocketManager::Watch {
    struct Domain {
        bool serving = true;
        bool cannotReadCredentials = false;  // while serving, as its last read of them went
        bool mounted = true;                 // while serving, as its last answer said
        bool connected = true;               // while serving, as its last answer said
        std::optional<std::string> refusedOn;  // the bus it read through when it last refused this session's (said once)
        int attempts = 0;  // starts since the process last ended for good
        bool gaveUp = false;
        // On the process clock: the waits between attempts, and the back-off once they are spent.
        std::optional<Platform::TimePoint> nextAttempt;
        std::optional<Platform::TimePoint> servingSince;  // since it was started again
    };
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;  // the manager is gone: the thread stops
    bool threadStarted = false;
    std::map<std::string, Domain> domains;
    std::map<std::string, int> leftAlone;  // removals and replacements under way
    // One start or replacement of a domain's process at a time.
    std::map<std::string, std::shared_ptr<std::mutex>> starting;
    DomainServingHandler handler;

    std::shared_ptr<std::mutex> startingOf(const std::string& domainIdentifier) {
        std::lock_guard lock(mutex);
        auto& held = starting[domainIdentifier];
        if (!held) held = std::make_shared<std::mutex>();
        return held;
    }
};

// While it lives, the watch leaves the domain alone: it is being removed, or its process replaced.
class SocketManager::LeftAlone {
public:
    LeftAlone(std::shared_ptr<Watch> watch, std::string domainIdentifier)
        : watch_(std::move(watch)), domainIdentifier_(std::move(domainIdentifier)) {
        std::lock_guard lock(watch_->mutex);
        ++watch_->leftAlone[domainIdentifier_];
    }
    ~LeftAlone() {
        std::lock_guard lock(watch_->mutex);
        if (--watch_->leftAlone[domainIdentifier_] <= 0) watch_->leftAlone.erase(domainIdentifier_);
    }
    LeftAlone(const LeftAlone&) = delete;
    LeftAlone& operator=(const LeftAlone&) = delete;

private:
    std::shared_ptr<Watch> watch_;
    std::string domainIdentifier_;
};

SocketManager::SocketManager(ManagerClientConfiguration configuration)
    : configuration_(std::move(configuration)), watch_(std::make_shared<Watch>()) {}

SocketManager::~SocketManager() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->ended = true;
    }
    watch_->wake.notify_all();
}

std::shared_ptr<SocketManager> SocketManager::make(ManagerClientConfiguration configuration) {
    return std::shared_ptr<SocketManager>(new SocketManager(std::move(configuration)));
}

void SocketManager::setDomainServingHandler(DomainServingHandler handler) {
    std::lock_guard lock(watch_->mutex);
    watch_->handler = std::move(handler);
}

void SocketManager::watch(const std::string& domainIdentifier) {
    if (configuration_.restartDelays.empty()) return;
    bool startThread = false;
    bool backUp = false;
    DomainServingHandler handler;
    {
        std::lock_guard lock(watch_->mutex);
        auto it = watch_->domains.find(domainIdentifier);
        backUp = it != watch_->domains.end() &&
                 (!it->second.serving || it->second.cannotReadCredentials || !it->second.mounted || !it->second.connected);
        // Started (again) on purpose: every attempt is available once more.
        watch_->domains[domainIdentifier] = Watch::Domain{};
        startThread = !watch_->threadStarted;
        watch_->threadStarted = true;
        handler = watch_->handler;
    }
    if (backUp && handler) handler(domainIdentifier, DomainServing::serving);
    if (!startThread) return;
    // The thread holds the manager only while it looks, so the manager may go at any time.
    std::thread([weak = weak_from_this(), state = watch_, interval = configuration_.watchInterval] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait_for(lock, interval, [&] { return state->ended; });
            if (state->ended) return;
            lock.unlock();
            {
                auto self = weak.lock();
                if (!self) return;
                self->lookAtWatchedDomains();
            }
            lock.lock();
        }
    }).detach();
}

void SocketManager::lookAtWatchedDomains() {
    std::vector<std::string> identifiers;
    {
        std::lock_guard lock(watch_->mutex);
        for (const auto& [identifier, domain] : watch_->domains) identifiers.push_back(identifier);
    }
    for (const auto& identifier : identifiers) lookAt(identifier);
}

void SocketManager::lookAt(const std::string& domainIdentifier) {
    bool registered = false;
    try {
        registered = DomainRegistrations::find(configuration_.locations, domainIdentifier).has_value();
    } catch (...) {
        return;  // the registrations cannot be read now: nothing is decided on that
    }
    std::optional<json> hello;
    if (registered && FP::isValidDomainIdentifier(domainIdentifier)) {
        hello = helloOf(ManagerProtocol::socketPath(configuration_.locations.runtimeDirectory, domainIdentifier),
                        configuration_.callTimeout);
    }
    const bool running = hello.has_value();
    // What the process's own last read of its credentials gave: it tells whether it can work.
    auto credentials = hello ? integerIn<Platform::Keychain::Status>(*hello, "credentialsStatus") : std::nullopt;
    bool cannotRead = credentials && !ManagerProtocol::canReadCredentials(*credentials);
    // It may read through a bus other than this session's, left from its start or handed by another
    // program: it is handed this one again, every time it says it cannot read (this bus may not have
    // read the session at the last hand-over, and read it now), and asked afresh. The same refusal is
    // logged once while it stays on that bus.
    if (cannotRead) {
        auto field = hello->find("sessionBus");
        const std::string theirs = field != hello->end() && field->is_string() ? field->get<std::string>() : std::string();
        bool refusedBefore = false;
        {
            std::lock_guard lock(watch_->mutex);
            auto it = watch_->domains.find(domainIdentifier);
            refusedBefore = it != watch_->domains.end() && it->second.refusedOn == theirs;
        }
        const fs::path socket = ManagerProtocol::socketPath(configuration_.locations.runtimeDirectory, domainIdentifier);
        if (handOverSessionBus(socket, *hello, configuration_.callTimeout, !refusedBefore) == HandOver::refused) {
            std::lock_guard lock(watch_->mutex);
            if (auto it = watch_->domains.find(domainIdentifier); it != watch_->domains.end()) it->second.refusedOn = theirs;
        }
        if (auto fresh = credentialsStatus(socket, configuration_.callTimeout).status) {
            credentials = fresh;
            cannotRead = !ManagerProtocol::canReadCredentials(*fresh);
        }
    }
    // A drive not mounted takes what is put in its folder nowhere: it weighs more than the credentials.
    bool mounted = true;
    bool connected = true;
    if (hello) {
        auto field = hello->find("mounted");
        if (field != hello->end() && field->is_boolean()) mounted = field->get<bool>();
        field = hello->find("connected");
        if (field != hello->end() && field->is_boolean()) connected = field->get<bool>();
    }
    const std::string mountError = hello ? hello->value("mountError", std::string()) : std::string();
    const auto now = Platform::clock().now();
    const auto& delays = configuration_.restartDelays;
    std::optional<DomainServing> announce;
    bool restart = false;
    bool giveUp = false;
    int attempt = 0;
    DomainServingHandler handler;
    {
        std::lock_guard lock(watch_->mutex);
        auto it = watch_->domains.find(domainIdentifier);
        if (it == watch_->domains.end() || watch_->leftAlone.contains(domainIdentifier)) return;
        if (!registered) {
            watch_->domains.erase(it);
            return;
        }
        auto& domain = it->second;
        handler = watch_->handler;
        if (running) {
            if (!cannotRead) domain.refusedOn.reset();
            if (domain.servingSince && now - *domain.servingSince >= configuration_.restartsForgottenAfter) {
                domain.attempts = 0;
                domain.gaveUp = false;
                domain.servingSince.reset();
            }
            if (!domain.serving || domain.cannotReadCredentials != cannotRead || domain.mounted != mounted ||
                domain.connected != connected) {
                domain.serving = true;
                domain.cannotReadCredentials = cannotRead;
                domain.mounted = mounted;
                domain.connected = connected;
                announce = !mounted ? DomainServing::notMounted
                           : cannotRead ? DomainServing::cannotReadCredentials
                           : !connected ? DomainServing::disconnected
                                        : DomainServing::serving;
            }
        } else {
            if (domain.serving) {
                domain.serving = false;
                domain.cannotReadCredentials = false;
                domain.mounted = true;
                domain.connected = true;
                domain.servingSince.reset();
                domain.nextAttempt.reset();
                announce = DomainServing::ended;
            }
            if (domain.gaveUp && (!domain.nextAttempt || now >= *domain.nextAttempt)) {
                // Past the back-off: another round of attempts.
                domain.gaveUp = false;
                domain.attempts = 0;
                domain.nextAttempt.reset();
            }
            if (static_cast<std::size_t>(domain.attempts) >= delays.size()) {
                if (!domain.gaveUp) {
                    giveUp = true;
                    domain.gaveUp = true;
                    domain.nextAttempt = now + configuration_.restartBackOff;
                }
            } else if (!domain.gaveUp) {
                if (!domain.nextAttempt) domain.nextAttempt = now + delays[static_cast<std::size_t>(domain.attempts)];
                if (now >= *domain.nextAttempt) {
                    domain.nextAttempt.reset();
                    attempt = ++domain.attempts;
                    restart = true;
                }
            }
        }
    }
    const std::string which = " (" + domainIdentifier + ")";
    if (announce == DomainServing::ended) DriveLog::log(DriveLog::Level::error, "mount: the drive's process has ended" + which);
    if (announce == DomainServing::cannotReadCredentials) {
        DriveLog::log(DriveLog::Level::error, "mount: the drive's process cannot read its credentials (keychain status " +
                                                  std::to_string(*credentials) + ")" + which);
    }
    if (announce == DomainServing::disconnected) {
        DriveLog::log(DriveLog::Level::info, "mount: the drive's domain is disconnected" + which);
    }
    if (announce == DomainServing::notMounted) {
        DriveLog::log(DriveLog::Level::error, "mount: the drive's process serves, but the drive is not mounted" +
                                                  (mountError.empty() ? std::string() : ": " + DriveLog::escapedForLog(mountError)) + which);
    }
    if (announce && handler) handler(domainIdentifier, *announce);
    if (giveUp) {
        DriveLog::log(DriveLog::Level::error, "mount: the drive's process keeps ending; after " + std::to_string(delays.size()) +
                                                  " attempts it is started again in " +
                                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                     configuration_.restartBackOff)
                                                                     .count()) +
                                                  " s" + which);
        if (handler) handler(domainIdentifier, DomainServing::keepsEnding);
    }
    if (!restart) return;
    DriveLog::log(DriveLog::Level::info, "mount: starting the drive's process again, attempt " + std::to_string(attempt) +
                                             " of " + std::to_string(delays.size()) + which);
    try {
        ensureRunning(domainIdentifier);
    } catch (const std::exception& e) {
        DriveLog::log(DriveLog::Level::error, std::string("mount: the drive's process cannot be started again: ") + e.what() + which);
        return;
    }
    {
        std::lock_guard lock(watch_->mutex);
        auto it = watch_->domains.find(domainIdentifier);
        if (it == watch_->domains.end()) return;
        it->second.serving = true;
        it->second.cannotReadCredentials = false;
        it->second.mounted = true;
        it->second.connected = true;
        it->second.servingSince = Platform::clock().now();
        handler = watch_->handler;
    }
    DriveLog::log(DriveLog::Level::info, "mount: the drive's process serves again" + which);
    if (handler) handler(domainIdentifier, DomainServing::serving);
}

bool SocketManager::isRunning(const std::string& domainIdentifier) const {
    if (!FP::isValidDomainIdentifier(domainIdentifier)) return false;
    return helloOf(ManagerProtocol::socketPath(configuration_.locations.runtimeDirectory, domainIdentifier),
                   configuration_.callTimeout)
        .has_value();
}

bool SocketManager::ensureRunning(const std::string& domainIdentifier, Purpose purpose) {
    if (!FP::isValidDomainIdentifier(domainIdentifier)) throw FP::Error::fileProvider(FP::Error::Code::invalidDomain);
    // A second start meanwhile would find the process this one is ending, or the one it starts.
    auto starting = watch_->startingOf(domainIdentifier);
    std::lock_guard startLock(*starting);
    const auto& locations = configuration_.locations;
    const fs::path socket = ManagerProtocol::socketPath(locations.runtimeDirectory, domainIdentifier);
    auto hello = call(socket, json{{"call", "hello"}}, configuration_.callTimeout);
    std::optional<LeftAlone> replacing;
    if (hello.answer && !hello.answer->contains("error")) {
        // After a logout and login the process has outlived the session it was started in: it reads
        // through this session's bus from now on, and the mount, its open files and the working
        // folders in it live on.
        if (purpose == Purpose::serve) handOverSessionBus(socket, *hello.answer, configuration_.callTimeout);
        auto credentials = credentialsStatus(socket, configuration_.callTimeout);
        const auto& status = credentials.status;
        if (status && (ManagerProtocol::canReadCredentials(*status) || purpose == Purpose::remove)) return true;
        if (credentials.timedOut) {
            // A keyring slow to answer says nothing against the process, as a slow hello does not:
            // it is kept, and the watch hears of its own reads.
            DriveLog::log(DriveLog::Level::info, "mount: the running drive's process did not tell in time whether it reads "
                                                 "its credentials; it is kept (" + domainIdentifier + ")");
            return true;
        }
        // It answered that it cannot read them even through this session's bus, or it does not tell
        // (an older one): only a process started here can serve. Replacing it is the remedy, not a fault.
        DriveLog::log(DriveLog::Level::info,
                      "mount: the running drive's process cannot read its credentials (" +
                          (status ? "keychain status " + std::to_string(*status) : std::string("it does not tell")) +
                          "); it is ended and started again (" + domainIdentifier + ")");
        // Meanwhile the watch does not take the ended process for one to start again.
        replacing.emplace(watch_, domainIdentifier);
        stop(domainIdentifier, integerIn<pid_t>(*hello.answer, "pid").value_or(0));
    } else if (hello.timedOut) {
        // The process is there but stuck: a second one would only find the domain's lock held.
        throw clientError(notAnsweringText);
    }
    auto child = spawnDetached(configuration_.executable, {"--domain", domainIdentifier, "--data-directory",
                                                           locations.dataDirectory.string(), "--runtime-directory",
                                                           locations.runtimeDirectory.string(), "--user-visible-directory",
                                                           locations.userVisibleDirectory.string()});
    // The process answers once it has mounted the drive (or found it cannot).
    auto deadline = std::chrono::steady_clock::now() + configuration_.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (isRunning(domainIdentifier)) return false;
        // Status 0: another start of the same domain holds its lock; that one will answer.
        if (child->exited && child->status != 0) {
            throw clientError("ドライブのプロセスが終了しました（終了コード " + std::to_string(child->status.load()) + "）。");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw clientError(notAnsweringText);
}

namespace {

// Whether the domain's process ends within the bound: its lock is then free.
bool endsWithin(const ManagerClientConfiguration& configuration, const std::string& domainIdentifier,
                std::chrono::milliseconds bound) {
    Platform::Files::FileLock lock(ManagerProtocol::lockPath(configuration.locations.runtimeDirectory, domainIdentifier));
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!lock.tryLock()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lock.unlock();
    return true;
}

}  // namespace

void SocketManager::stop(const std::string& domainIdentifier, pid_t pid) {
    // Only the process the domain's socket answered for, never a group or this process.
    const bool known = pid > 0 && pid != ::getpid();
    if (known) ::kill(pid, SIGTERM);
    if (endsWithin(configuration_, domainIdentifier, configuration_.stopTimeout)) return;
    DriveLog::log(DriveLog::Level::error, "mount: the drive's process did not end within " +
                                              std::to_string(configuration_.stopTimeout.count()) + " ms; it is killed (" +
                                              domainIdentifier + ")");
    if (known) ::kill(pid, SIGKILL);
    if (!endsWithin(configuration_, domainIdentifier, configuration_.stopTimeout)) {
        throw clientError(notStoppingText);
    }
}

void SocketManager::addDomain(const FP::Domain& domain, FP::ErrorCompletion completion) {
    if (!FP::isValidDomainIdentifier(domain.identifier)) {
        completion(FP::makeError(FP::Error::Code::invalidDomain));
        return;
    }
    detached([self = shared_from_this(), domain, completion = std::move(completion)] {
        std::exception_ptr error;
        bool registered = false;
        try {
            DomainRegistrations::put(self->configuration_.locations, domain);
            registered = true;
            auto socket = ManagerProtocol::socketPath(self->configuration_.locations.runtimeDirectory, domain.identifier);
            // A process started here reads the registration, adds the domain to its host and mounts
            // it; one kept is told.
            if (self->ensureRunning(domain.identifier)) {
                expect(call(socket, {{"call", "addDomain"}, {"domain", ManagerProtocol::encodeDomain(domain)}},
                            self->configuration_.workTimeout));
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Registered, the domain is watched even when its process ended while it started.
        if (registered) self->watch(domain.identifier);
        completion(error);
    });
}

void SocketManager::removeDomain(const FP::Domain& domain, FP::ErrorCompletion completion) {
    removeDomain(domain, FP::DomainRemovalMode::removeAll,
                 [completion = std::move(completion)](std::optional<fs::path>, std::exception_ptr error) { completion(error); });
}

void SocketManager::removeDomain(const FP::Domain& domain, FP::DomainRemovalMode mode,
                                 std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) {
    detached([self = shared_from_this(), domain, mode, completion = std::move(completion)] {
        std::optional<fs::path> preserved;
        std::exception_ptr error;
        std::optional<LeftAlone> removing;
        try {
            const auto& locations = self->configuration_.locations;
            if (!FP::isValidDomainIdentifier(domain.identifier) || !DomainRegistrations::find(locations, domain.identifier)) {
                throw FP::Error::fileProvider(FP::Error::Code::domainNotFound);
            }
            // The process ends with the removal: it is not started again meanwhile.
            removing.emplace(self->watch_, domain.identifier);
            // Only the domain's process may touch its replica: it is started to remove it.
            self->ensureRunning(domain.identifier, Purpose::remove);
            auto answer = expect(call(ManagerProtocol::socketPath(locations.runtimeDirectory, domain.identifier),
                                      {{"call", "removeDomain"}, {"mode", static_cast<int>(mode)}},
                                      self->configuration_.workTimeout));
            if (answer.contains("preserved")) preserved = fs::path(answer["preserved"].get<std::string>());
            DomainRegistrations::remove(locations, domain.identifier);
            // Done when the process has ended: its lock is free again.
            if (!endsWithin(self->configuration_, domain.identifier, self->configuration_.stopTimeout)) {
                throw clientError(notStoppingText);
            }
            DomainRegistrations::removeEmptyDataDirectory(locations);
        } catch (...) {
            error = std::current_exception();
        }
        // Removed, the next look forgets the domain; still registered, it is watched again.
        removing.reset();
        completion(preserved, error);
    });
}

void SocketManager::getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> completion) {
    std::vector<FP::Domain> domains;
    std::exception_ptr error;
    try {
        domains = DomainRegistrations::all(configuration_.locations);
    } catch (...) {
        error = std::current_exception();
    }
    completion(std::move(domains), error);
}

std::shared_ptr<FP::DomainManager> SocketManager::managerForDomain(const FP::Domain& domain) {
    // Asked on the application's main thread: it looks for a listener and never waits for an answer.
    if (!FP::isValidDomainIdentifier(domain.identifier)) return nullptr;
    auto socket = ManagerProtocol::socketPath(configuration_.locations.runtimeDirectory, domain.identifier);
    if (!ManagerProtocol::isListening(socket)) return nullptr;
    return std::make_shared<SocketDomainManager>(domain, socket,
                                                 Timeouts{configuration_.callTimeout, configuration_.workTimeout});
}

void SocketManager::getIdentifierForUserVisibleFile(
    const fs::path& url,
    std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> completion) {
    detached([self = shared_from_this(), url, completion = std::move(completion)] {
        std::error_code ec;
        fs::path absolute = fs::weakly_canonical(fs::absolute(url), ec);
        if (ec) absolute = fs::absolute(url).lexically_normal();
        std::vector<FP::Domain> domains;
        try {
            domains = DomainRegistrations::all(self->configuration_.locations);
        } catch (...) {
        }
        for (const auto& domain : domains) {
            auto reply = call(ManagerProtocol::socketPath(self->configuration_.locations.runtimeDirectory, domain.identifier),
                              {{"call", "identifierForUserVisibleFile"}, {"path", absolute.string()}},
                              self->configuration_.callTimeout);
            if (!reply.answer || reply.answer->contains("error")) continue;
            const json& answer = *reply.answer;
            try {
                completion(ManagerProtocol::decodeIdentifier(answer.at("identifier")), answer.at("domain").get<std::string>(),
                           nullptr);
                return;
            } catch (...) {
            }
        }
        completion(std::nullopt, std::nullopt, FP::makeError(FP::Error::Code::noSuchItem));
    });
}

int SocketManager::callsUnderWay() { return underWay.load(); }

void SocketManager::startRegisteredDomains() {
    std::vector<FP::Domain> domains;
    try {
        domains = DomainRegistrations::all(configuration_.locations);
    } catch (const std::exception& e) {
        DriveLog::log(DriveLog::Level::error, std::string("mount: the registrations cannot be read: ") + e.what());
        return;
    }
    for (const auto& domain : domains) {
        detached([self = shared_from_this(), identifier = domain.identifier] {
            try {
                self->ensureRunning(identifier);
                self->watch(identifier);
            } catch (const std::exception& e) {
                DriveLog::log(DriveLog::Level::error, std::string("mount: a domain's process cannot be started: ") + e.what());
            }
        });
    }
}

}  // namespace FileProviderMount
