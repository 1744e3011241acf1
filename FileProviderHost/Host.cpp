/*
 * Keeps one runtime for each started domain and routes management calls to it by the domain's
 * identifier. Domains recorded in the registry are started by make(), later ones by addDomain, and
 * both go through startDomain, which joins folder, extension and runtime. Extensions and callers
 * hold the host weakly through small managers, so a call made after the host is gone is answered
 * with domainNotFound or null. The map of runtimes is guarded by mutex_, which is let go before a
 * runtime is called; retryMutex_ guards the stop flag of the retry thread, which the destructor
 * joins before it stops the runtimes.
 */
#include "FileProviderHost/Host.h"

#include "Shared/DriveSharedStateAccounts.h"

#include "FileProviderHost/DomainRegistry.h"
#include "FileProviderHost/DomainRuntime.h"
#include "FileProviderHost/HostLog.h"
#include "Platform/SafePath.h"
#include "Shared/DriveAccountKey.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

namespace FileProviderHost {

namespace {

// The manager of one domain: every call goes to the domain's runtime while the host lives.
class HostDomainManager final : public FP::DomainManager {
public:
    HostDomainManager(std::weak_ptr<Host> host, FP::Domain domain) : host_(std::move(host)), domain_(std::move(domain)) {}

    const FP::Domain& domain() const override { return domain_; }

    // The completion is moved only on the branch that returns, so it is still whole for the error
    // line below. The forwarding calls after this one rely on the same shape.
    void signalEnumerator(const FP::ItemIdentifier& container, FP::ErrorCompletion completion) override {
        if (auto runtime = find()) return runtime->signalEnumerator(container, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    void signalErrorResolved(const FP::Error& error, FP::ErrorCompletion completion) override {
        if (auto runtime = find()) return runtime->signalErrorResolved(error, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    // The options are left unnamed because the runtime is not given them.
    void requestModificationOfFields(FP::ItemFields fields, const FP::ItemIdentifier& identifier, FP::ModifyItemOptions,
                                     FP::ErrorCompletion completion) override {
        if (auto runtime = find()) return runtime->requestModificationOfFields(fields, identifier, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    void getUserVisibleURL(const FP::ItemIdentifier& identifier,
                           std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) override {
        if (auto runtime = find()) return runtime->getUserVisibleURL(identifier, std::move(completion));
        completion(std::nullopt, FP::makeError(FP::Error::Code::domainNotFound));
    }
    // The runtime answers at once here, without taking the completion. An item it does not know
    // gives nonExistentItem, kept apart from a domain that is not running.
    void getUserInfo(const FP::ItemIdentifier& identifier,
                     std::function<void(std::optional<FP::UserInfo>, std::exception_ptr)> completion) override {
        auto runtime = find();
        if (!runtime) return completion(std::nullopt, FP::makeError(FP::Error::Code::domainNotFound));
        if (auto info = runtime->userInfo(identifier)) return completion(std::move(info), nullptr);
        completion(std::nullopt, FP::Error::nonExistentItem(identifier).pointer());
    }
    // Needs the host but no running runtime: the path is worked out from the domain's identifier
    // alone.
    std::optional<fs::path> temporaryDirectory() override {
        auto host = host_.lock();
        if (!host) return std::nullopt;
        return host->temporaryDirectory(domain_);
    }
    // There is no completion to carry an error, so a domain that is not running yields an
    // enumerator that fails once it is asked for items.
    std::shared_ptr<FP::Enumerator> enumeratorForPendingItems() override {
        if (auto runtime = find()) return runtime->pendingItemsEnumerator();
        return std::make_shared<Failing>();
    }
    void waitForChangesOnItemsBelowItem(const FP::ItemIdentifier& identifier, FP::ErrorCompletion completion) override {
        if (auto runtime = find()) return runtime->waitForChangesBelow(identifier, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    void disconnect(const std::string& reason, FP::DisconnectionOptions options, FP::ErrorCompletion completion) override {
        if (auto runtime = find()) return runtime->disconnect(reason, options, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    void reconnect(FP::ErrorCompletion completion) override {
        if (auto runtime = find()) return runtime->reconnect(std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }

private:
    class Failing final : public FP::Enumerator {
    public:
        void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page) override {
            observer->finishEnumeratingWithError(FP::makeError(FP::Error::Code::domainNotFound));
        }
    };
    // Looked up anew on each call: a manager handed out before its domain was removed and added
    // again reaches the new runtime. The shared pointer keeps the runtime alive through the call
    // even if removeDomain takes it out of the map meanwhile.
    std::shared_ptr<DomainRuntime> find() {
        auto host = host_.lock();
        return host ? host->runtime(domain_.identifier) : nullptr;
    }
    std::weak_ptr<Host> host_;
    // A copy from when the manager was made. A display name changed later through addDomain does
    // not show in domain(), but lookups go by the identifier and still succeed.
    FP::Domain domain_;
};

// What the extensions are given as their manager: the host's, held weakly so the host owns its
// extensions and not the other way round.
class ManagerProxy final : public FP::Manager {
public:
    explicit ManagerProxy(std::weak_ptr<Host> host) : host_(std::move(host)) {}
    void addDomain(const FP::Domain& domain, FP::ErrorCompletion completion) override {
        if (auto host = host_.lock()) return host->addDomain(domain, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    void removeDomain(const FP::Domain& domain, FP::ErrorCompletion completion) override {
        if (auto host = host_.lock()) return host->removeDomain(domain, std::move(completion));
        completion(FP::makeError(FP::Error::Code::domainNotFound));
    }
    void removeDomain(const FP::Domain& domain, FP::DomainRemovalMode mode,
                      std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) override {
        if (auto host = host_.lock()) return host->removeDomain(domain, mode, std::move(completion));
        completion(std::nullopt, FP::makeError(FP::Error::Code::domainNotFound));
    }
    void getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> completion) override {
        if (auto host = host_.lock()) return host->getDomains(std::move(completion));
        completion({}, FP::makeError(FP::Error::Code::domainNotFound));
    }
    // Null once the host is gone, as there is no completion to report through.
    std::shared_ptr<FP::DomainManager> managerForDomain(const FP::Domain& domain) override {
        auto host = host_.lock();
        return host ? host->managerForDomain(domain) : nullptr;
    }
    void getIdentifierForUserVisibleFile(
        const fs::path& url,
        std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> completion) override {
        if (auto host = host_.lock()) return host->getIdentifierForUserVisibleFile(url, std::move(completion));
        completion(std::nullopt, std::nullopt, FP::makeError(FP::Error::Code::domainNotFound));
    }

private:
    std::weak_ptr<Host> host_;
};

// The mode is set on a directory that was already there too, so one left with wider rights is
// narrowed at the next start.
void makePrivateDirectory(const fs::path& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::shared_ptr<Host> Host::make(HostConfiguration configuration) {
    std::shared_ptr<Host> host(new Host(std::move(configuration)));
    // Cannot move into the constructor: startDomain hands out weak_from_this(), which is empty
    // until a shared_ptr owns the host.
    host->startRegisteredDomains();
    // An interval of zero starts no thread; due work then runs only when runDueWork() is called
    // from elsewhere.
    if (host->configuration_.retryCheckInterval.count() > 0) {
        // A shared pointer here would keep the host alive for as long as the thread runs, and the
        // thread ends only in the destructor. The raw pointer holds because the destructor joins
        // before the members go.
        host->retryThread_ = std::thread([raw = host.get()] { raw->retryLoop(); });
    }
    return host;
}

Host::Host(HostConfiguration configuration) : configuration_(std::move(configuration)) {
    makePrivateDirectory(configuration_.directory);
    registry_ = std::make_unique<DomainRegistry>(configuration_.directory / "domains.json");
}

Host::~Host() {
    {
        std::lock_guard lock(retryMutex_);
        // Set under the lock: otherwise the loop could test the flag, miss the notification just
        // before it sleeps, and hold up the join for a whole interval.
        stopping_ = true;
    }
    retryWake_.notify_all();
    if (retryThread_.joinable()) retryThread_.join();
    std::map<std::string, std::shared_ptr<DomainRuntime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        // Taken out in one step so that stop() runs with mutex_ free.
        runtimes.swap(runtimes_);
    }
    for (auto& [id, runtime] : runtimes) runtime->stop();
}

void Host::retryLoop() {
    std::unique_lock lock(retryMutex_);
    while (!stopping_) {
        // Returns the flag's value: true when stopping, false when the interval has run out. A
        // spurious wake-up does not cut the wait short.
        if (retryWake_.wait_for(lock, configuration_.retryCheckInterval, [&] { return stopping_; })) break;
        // Released during the work so the destructor can set the flag without waiting for it. The
        // interval counts from the end of the work: with 5 seconds between rounds and 2 of work,
        // rounds begin 7 seconds apart.
        lock.unlock();
        runDueWork();
        lock.lock();
    }
}

void Host::startRegisteredDomains() {
    for (const auto& record : registry_->all()) {
        try {
            startDomain(record.domain);
        } catch (const std::exception& e) {
            // One domain that fails does not keep the others from starting. Its record stays in
            // the registry, so the next host or another addDomain can try it again.
            hostLog("domain: 開始できません " + record.domain.identifier + ": " + e.what());
        }
    }
}

// Expects a domain with no runtime in the map, since the entry is overwritten. Throws if the
// runtime cannot start, leaving no entry behind.
std::shared_ptr<DomainRuntime> Host::startDomain(const FP::Domain& domain) {
    // A stored record wins over the domain passed in, so the state it had in an earlier run is
    // carried over; only an unknown domain begins as active.
    auto record = registry_->find(domain.identifier).value_or(DomainRecord{domain, DomainRecord::State::active, {}});
    fs::path folder = domainFolder(domain);
    makePrivateDirectory(folder);
    std::shared_ptr<FP::ReplicatedExtension> extension;
    // With no factory, or one that throws, the extension stays null and the runtime is still made
    // and started.
    if (configuration_.extensionFactory) {
        try {
            extension = configuration_.extensionFactory(domain, std::make_shared<ManagerProxy>(weak_from_this()));
        } catch (const std::exception& e) {
            hostLog("domain: 拡張を作れません " + domain.identifier + ": " + e.what());
        }
    }
    DomainRegistry* registry = registry_.get();
    // The wrappers add the domain to what the runtime reports. An unset callback is passed on as
    // an empty function, which can be tested for; a wrapper round it would look callable and throw
    // when called.
    auto runtime = std::make_shared<DomainRuntime>(
        record, folder, userVisibleFolder(domain), extension,
        RuntimeSettings{configuration_.retryInitialDelay, configuration_.retryMaximumDelay,
                        configuration_.presentError ? std::function<void(std::exception_ptr)>(
                                                          [present = configuration_.presentError, domain](std::exception_ptr e) {
                                                              present(domain, e);
                                                          })
                                                    : nullptr,
                        configuration_.notify ? std::function<void(const std::string&, const std::string&)>(
                                                    [notify = configuration_.notify, domain](const std::string& title,
                                                                                             const std::string& body) {
                                                        notify(domain, title, body);
                                                    })
                                              : nullptr},
        [registry](const DomainRecord& changed) {
            try {
                registry->put(changed);
            } catch (const std::exception& e) {
                hostLog(std::string("domain: 登録を記録できません: ") + e.what());
            }
        });
    {
        std::lock_guard lock(mutex_);
        // Entered before start(), so calls that come back through a manager while it runs find the
        // runtime. The lock is already released by then, so they do not wait on it.
        runtimes_[domain.identifier] = runtime;
    }
    try {
        runtime->start();
    } catch (...) {
        // A replica that cannot be opened serves nothing rather than something unrecorded.
        {
            std::lock_guard lock(mutex_);
            runtimes_.erase(domain.identifier);
        }
        // The entry goes first so that no new caller finds the runtime while it stops. The error
        // is passed on: startRegisteredDomains logs it, addDomain hands it to its completion.
        runtime->stop();
        throw;
    }
    return runtime;
}

std::shared_ptr<DomainFileSystem> Host::fileSystem(const std::string& domainIdentifier) {
    auto runtime = this->runtime(domainIdentifier);
    return runtime ? std::make_shared<DomainFileSystem>(runtime) : nullptr;
}

// Named by the identifier and not the display name, so a rename leaves the replica's own data
// where it is.
fs::path Host::domainFolder(const FP::Domain& domain) const {
    return Platform::SafePath::join(configuration_.directory / "domains", domain.identifier);
}

fs::path Host::temporaryDirectory(const FP::Domain& domain) const { return DomainRuntime::stagingFolder(domainFolder(domain)); }

// Depends on the display name, which is why addDomain passes a fresh path along when the name
// changes.
fs::path Host::userVisibleFolder(const FP::Domain& domain) const {
    return configuration_.userVisibleDirectory / FP::folderNameForDisplayName(domain.displayName, domain.identifier);
}

std::shared_ptr<DomainRuntime> Host::runtime(const std::string& domainIdentifier) {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(domainIdentifier);
    return it == runtimes_.end() ? nullptr : it->second;
}

void Host::runDueWork() {
    std::vector<std::shared_ptr<DomainRuntime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        // Copied so that long work does not hold mutex_. A runtime removed after the copy still
        // gets its call, kept alive by the copy.
        for (auto& [id, runtime] : runtimes_) runtimes.push_back(runtime);
    }
    for (auto& runtime : runtimes) runtime->runDueWork();
}

// MARK: Manager

void Host::addDomain(const FP::Domain& domain, FP::ErrorCompletion completion) {
    // An account's domain names its account by a key that becomes a folder name: only a real key.
    const std::string prefix = DriveSharedState::domainIdentifierPrefix;
    // An identifier shorter than the prefix compares unequal and does not throw: against a prefix
    // of five characters, one of three is compared as three. One equal to the prefix passes this
    // test and leaves an empty key for isAccountKey to judge.
    const bool namesAccount = domain.identifier.compare(0, prefix.size(), prefix) == 0;
    if (!FP::isValidDomainIdentifier(domain.identifier) ||
        (namesAccount && !DriveSharedState::isAccountKey(std::string_view(domain.identifier).substr(prefix.size())))) {
        completion(FP::makeError(FP::Error::Code::invalidDomain));
        return;
    }
    std::exception_ptr error;
    try {
        // Adding a running domain again makes no second runtime: it takes over a changed name and
        // resumes the one there.
        if (auto existing = runtime(domain.identifier)) {
            if (existing->domain().displayName != domain.displayName) {
                existing->setDisplayName(domain.displayName, userVisibleFolder(domain));
            }
            existing->resumeAfterAdd();
        } else {
            // Recorded first, so startDomain finds this record. If the start then fails, the
            // record stays and the completion gets the error.
            registry_->put(DomainRecord{domain, DomainRecord::State::active, {}});
            startDomain(domain);
            hostLog("domain: 登録 " + domain.identifier);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Outside the try, so an exception thrown by the completion itself does not lead to a second
    // call of it.
    completion(error);
}

void Host::removeDomain(const FP::Domain& domain, FP::ErrorCompletion completion) {
    removeDomain(domain, FP::DomainRemovalMode::removeAll,
                 [completion = std::move(completion)](std::optional<fs::path>, std::exception_ptr error) { completion(error); });
}

void Host::removeDomain(const FP::Domain& domain, FP::DomainRemovalMode mode,
                        std::function<void(std::optional<fs::path>, std::exception_ptr)> completion) {
    std::shared_ptr<DomainRuntime> removed;
    {
        // Finding and erasing under one lock lets only one of two simultaneous removals have the
        // runtime; the other gets domainNotFound.
        std::lock_guard lock(mutex_);
        if (auto it = runtimes_.find(domain.identifier); it != runtimes_.end()) {
            removed = it->second;
            runtimes_.erase(it);
        }
    }
    if (!removed) {
        completion(std::nullopt, FP::makeError(FP::Error::Code::domainNotFound));
        return;
    }
    // Stopped before its data is removed, and outside mutex_.
    removed->stop();
    std::optional<fs::path> preserved;
    std::exception_ptr error;
    try {
        // The registry comes before the data: if removing the data fails, the domain is not
        // started again by the next host; if this line fails, the data has not been touched.
        registry_->remove(domain.identifier);
        preserved = removed->removeLocalData(mode);
        hostLog("domain: 削除 " + domain.identifier);
    } catch (...) {
        error = std::current_exception();
    }
    completion(preserved, error);
}

void Host::getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> completion) {
    std::vector<FP::Domain> domains;
    // Read from the registry and not from the running map, so a domain that could not be started
    // is listed too.
    for (const auto& record : registry_->all()) domains.push_back(record.domain);
    completion(std::move(domains), nullptr);
}

// Checks only the form of the identifier. A manager can be had before its domain is added, and
// begins to work once the runtime is there.
std::shared_ptr<FP::DomainManager> Host::managerForDomain(const FP::Domain& domain) {
    if (!FP::isValidDomainIdentifier(domain.identifier)) return nullptr;
    return std::make_shared<HostDomainManager>(weak_from_this(), domain);
}

void Host::getIdentifierForUserVisibleFile(
    const fs::path& url,
    std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> completion) {
    std::vector<std::shared_ptr<DomainRuntime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, runtime] : runtimes_) runtimes.push_back(runtime);
    }
    for (auto& runtime : runtimes) {
        // The first runtime that knows the path answers, and the rest are not asked. A path that
        // none of them knows ends in noSuchItem.
        if (auto identifier = runtime->identifierForUserVisibleFile(url)) {
            completion(identifier, runtime->domain().identifier, nullptr);
            return;
        }
    }
    completion(std::nullopt, std::nullopt, FP::makeError(FP::Error::Code::noSuchItem));
}

}  // namespace FileProviderHost
