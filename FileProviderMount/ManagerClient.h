#pragma once
// The file provider manager as the application and VelmoraDriveFPUI have it: every call reaches the
// domain's own VelmoraDriveFP process over its socket. Adding a domain registers it and starts its
// process (which mounts the drive); removing it has the process unmount, remove the local data and
// stop. A domain whose process is not running has no manager ("none"), and callers skip. Completions
// run once, on a thread of the client's, and every call ends within its bound.
#include "FileProviderMount/DomainLocations.h"
#include "Platform/FileProvider/Manager.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace FileProviderMount {

struct ManagerClientConfiguration {
    // The VelmoraDriveFP program to start for a domain.
    std::filesystem::path executable;
    DomainLocations locations;
    // How long a starting process may take to mount and answer, and a stopping one to end.
    std::chrono::milliseconds startTimeout{20000};
    std::chrono::milliseconds stopTimeout{20000};
    // A watched domain whose process ends while it is registered is started again after each of
    // these waits in turn; when it still ends, again after restartBackOff, for another round.
    // Empty (the default): an ended process stays ended. Both are read on the process clock.
    std::vector<std::chrono::milliseconds> restartDelays;
    std::chrono::milliseconds restartBackOff{300000};
    // How often the watched domains' processes are asked whether they answer.
    std::chrono::milliseconds watchInterval{2000};
    // A process that has answered this long since it was started again earns every attempt back.
    std::chrono::milliseconds restartsForgottenAfter{600000};
    // How long a running process may take to answer a call: one it answers at once (signals, the
    // drive's location, the pending items), and one it answers after work of its own (adding,
    // removing, disconnecting, settling changes). Past it the call fails, with a log line.
    std::chrono::milliseconds callTimeout{10000};
    std::chrono::milliseconds workTimeout{300000};

    // VelmoraDriveFP beside the running program, with the standard places; none when either is missing.
    static std::optional<ManagerClientConfiguration> standard();
};

class SocketManager final : public Platform::FileProvider::Manager, public std::enable_shared_from_this<SocketManager> {
public:
    static std::shared_ptr<SocketManager> make(ManagerClientConfiguration configuration);

    void addDomain(const Platform::FileProvider::Domain& domain, Platform::FileProvider::ErrorCompletion completion) override;
    void removeDomain(const Platform::FileProvider::Domain& domain, Platform::FileProvider::ErrorCompletion completion) override;
    void removeDomain(const Platform::FileProvider::Domain& domain, Platform::FileProvider::DomainRemovalMode mode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) override;
    void getDomains(std::function<void(std::vector<Platform::FileProvider::Domain>, std::exception_ptr)> completion) override;
    // None when no process listens on the domain's socket. Never waits for the process to answer:
    // calls of a process that is there but stuck fail at their bound.
    std::shared_ptr<Platform::FileProvider::DomainManager> managerForDomain(const Platform::FileProvider::Domain& domain) override;
    // Asks each running domain's process; no such item when none knows the path.
    void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<Platform::FileProvider::ItemIdentifier>, std::optional<std::string>,
                           std::exception_ptr)> completion) override;

    void setDomainServingHandler(DomainServingHandler handler) override;

    // Starts the process of every registered domain that is not running, or that runs but cannot
    // work for this session (at the application's launch).
    void startRegisteredDomains();
    // Whether the domain's process answers on its socket.
    bool isRunning(const std::string& domainIdentifier) const;
    const ManagerClientConfiguration& configuration() const { return configuration_; }
    // How many calls of this process's managers are waiting on a domain's process (each ends within
    // its bound).
    static int callsUnderWay();

    ~SocketManager() override;

private:
    struct Watch;
    explicit SocketManager(ManagerClientConfiguration configuration);
    // Starts the domain's process unless one answers already and can work for this session, and waits
    // until it answers. A running process may be left from an earlier run of the application in
    // another desktop session, whose bus ends with that session: it is handed this session's bus to
    // read the keychain through. One that then answers it cannot read its credentials (or does not
    // tell, an older one) is ended and replaced; one that does not answer in time is kept. For a
    // removal any process that answers is kept: removing needs no session. True when a running
    // process was kept. Throws.
    enum class Purpose { serve, remove };
    bool ensureRunning(const std::string& domainIdentifier, Purpose purpose = Purpose::serve);
    // Ends the domain's running process: SIGTERM, which unmounts the drive cleanly, then SIGKILL past
    // stopTimeout (the next start clears the mount it leaves). Done when the domain's lock is free. Throws.
    void stop(const std::string& domainIdentifier, pid_t pid);
    // Watching, with restartDelays: a domain whose process was started or found running is looked
    // at every watchInterval while it stays registered; one being removed or replaced is left alone.
    // A process that says it cannot read its credentials through a bus other than this session's is
    // handed this session's bus again.
    void watch(const std::string& domainIdentifier);
    class LeftAlone;
    void lookAtWatchedDomains();
    void lookAt(const std::string& domainIdentifier);
    ManagerClientConfiguration configuration_;
    std::shared_ptr<Watch> watch_;
};

// The manager of this user's drives for the application and VelmoraDriveFPUI; none when it cannot be
// had (no home, no private runtime folder, no program), and callers skip.
std::shared_ptr<Platform::FileProvider::Manager> standardManager();
// Installs standardManager() as this process's manager factory (Platform::FileProvider::connectManager),
// so its manager calls reach the domains' processes. Programs call it once at start.
void installManagerConnection();

}  // namespace FileProviderMount
