#pragma once
// The host plays the system's part for file provider domains: it keeps the registry of domains,
// runs one extension instance per registered domain, keeps a replica of each domain's items in a
// folder of its own, serves the manager calls from it, and turns local file changes into the
// extension's calls (retrying or pausing per error), so the extension works as it would under the
// platform's own framework. A mount wraps a domain's file system view; tests drive it in-process.
#include "FileProviderHost/DomainFileSystem.h"
#include "Platform/FileProvider/Manager.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace FileProviderHost {

class DomainRegistry;

struct HostConfiguration {
    // The host's own folder: domains.json and one folder per domain with its replica and contents.
    std::filesystem::path directory;
    // Where the drives appear to the user: one folder per domain, named after its display name.
    std::filesystem::path userVisibleDirectory;
    Platform::FileProvider::ExtensionFactory extensionFactory;
    // "Later": the first retry after a failure, doubling per attempt up to the maximum.
    std::chrono::seconds retryInitialDelay{30};
    std::chrono::seconds retryMaximumDelay{600};
    // How often a background thread looks for retries that fell due; zero leaves that to runDueWork().
    std::chrono::milliseconds retryCheckInterval{1000};
    // The system's part in telling the user of a domain's error: the action extension's error
    // panel. Called, on the thread of the access, when a user's access to the drive is refused
    // because the domain waits for a sign-in; once per such pause. It must not block.
    std::function<void(const Platform::FileProvider::Domain&, std::exception_ptr)> presentError;
    // The system's part in telling the user what it did with their files on its own (contents whose
    // write was cut off, set aside under another name): a notice with a title and a body. Called
    // without the domain's lock; it must not block.
    std::function<void(const Platform::FileProvider::Domain&, const std::string& title, const std::string& body)> notify;
};

class Host final : public Platform::FileProvider::Manager, public std::enable_shared_from_this<Host> {
public:
    // Loads the registry and starts every registered domain.
    static std::shared_ptr<Host> make(HostConfiguration configuration);
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The file system view of a registered domain; none for an unknown identifier.
    std::shared_ptr<DomainFileSystem> fileSystem(const std::string& domainIdentifier);
    // The folder where the domain appears to the user.
    std::filesystem::path userVisibleFolder(const Platform::FileProvider::Domain& domain) const;
    // The domain's staging folder, beside its contents (the domain manager's temporary directory).
    std::filesystem::path temporaryDirectory(const Platform::FileProvider::Domain& domain) const;
    // Sends what is due: retries whose time has come, on the process clock.
    void runDueWork();

    // MARK: Manager
    void addDomain(const Platform::FileProvider::Domain& domain, Platform::FileProvider::ErrorCompletion completion) override;
    void removeDomain(const Platform::FileProvider::Domain& domain, Platform::FileProvider::ErrorCompletion completion) override;
    void removeDomain(const Platform::FileProvider::Domain& domain, Platform::FileProvider::DomainRemovalMode mode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) override;
    void getDomains(std::function<void(std::vector<Platform::FileProvider::Domain>, std::exception_ptr)> completion) override;
    std::shared_ptr<Platform::FileProvider::DomainManager> managerForDomain(const Platform::FileProvider::Domain& domain) override;
    void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<Platform::FileProvider::ItemIdentifier>, std::optional<std::string>,
                           std::exception_ptr)> completion) override;

    // The runtime of a registered domain (for the domain managers).
    std::shared_ptr<DomainRuntime> runtime(const std::string& domainIdentifier);

private:
    explicit Host(HostConfiguration configuration);
    void startRegisteredDomains();
    std::shared_ptr<DomainRuntime> startDomain(const Platform::FileProvider::Domain& domain);
    // The domain's own folder: its replica, contents and staging folder.
    std::filesystem::path domainFolder(const Platform::FileProvider::Domain& domain) const;
    void retryLoop();

    HostConfiguration configuration_;
    std::unique_ptr<DomainRegistry> registry_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<DomainRuntime>> runtimes_;

    std::mutex retryMutex_;
    std::condition_variable retryWake_;
    bool stopping_ = false;
    std::thread retryThread_;
};

}  // namespace FileProviderHost
