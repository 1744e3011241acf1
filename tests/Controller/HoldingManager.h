/*
 * Calls about one domain pass through a HoldingDomainManager, which managerForDomain makes anew
 * for each request and which reads its settings from the HoldingManager that made it. A test can
 * therefore change a setting after the controller has its manager, and the next call follows it.
 * What is held back, counted or recorded gathers in the HoldingManager, where the test reads it or
 * answers it later. TableFileStates stands apart: it answers questions about single files from a
 * table the test fills.
 */
#pragma once
// A manager in front of the host that can hold answers back: a disconnection, the drive's location
// or the pending listing that never answers (or answers when the test says), a removal with a
// scripted answer. Everything else goes to the host.
#include "Platform/FileProvider/Manager.h"

#include <mutex>

namespace ControllerTest {

namespace FP = Platform::FileProvider;

// Must be owned by a shared_ptr, since managerForDomain hands out shared_from_this.
class HoldingManager final : public FP::Manager, public std::enable_shared_from_this<HoldingManager> {
public:
    explicit HoldingManager(std::shared_ptr<FP::Manager> host) : host_(std::move(host)) {}

    bool holdDisconnect = false;
    std::exception_ptr disconnectError;  // answered at once when set
    bool holdLocation = false;
    std::optional<std::filesystem::path> location;  // set: the drive's folder answered
    // Set: removals answer this folder instead of going to the host.
    std::optional<std::optional<std::filesystem::path>> removalAnswer;
    std::vector<FP::DomainRemovalMode> removals;
    // Completions end up here uncalled and are never taken out, so the test has to call them
    // itself if they are to be answered.
    std::vector<FP::ErrorCompletion> heldDisconnects;
    std::vector<std::string> disconnectReasons;
    // Set: the pending listing never finishes (its observers are kept, never called).
    bool holdPending = false;
    // Counts enumerations that were started, not enumerators that were handed out.
    int heldPendingListings = 0;
    std::vector<std::shared_ptr<FP::EnumerationObserver>> heldObservers;

    void addDomain(const FP::Domain& d, FP::ErrorCompletion c) override { host_->addDomain(d, std::move(c)); }
    void removeDomain(const FP::Domain& d, FP::ErrorCompletion c) override { host_->removeDomain(d, std::move(c)); }
    void removeDomain(const FP::Domain& d, FP::DomainRemovalMode mode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> c) override {
        // Recorded before the scripted answer is looked at, so both ways leave a trace. The
        // overload without a mode passes through unrecorded.
        removals.push_back(mode);
        // With a scripted answer the host isn't told, so the domain stays registered there.
        if (removalAnswer) return c(*removalAnswer, nullptr);
        host_->removeDomain(d, mode, std::move(c));
    }
    void getDomains(std::function<void(std::vector<FP::Domain>, std::exception_ptr)> c) override {
        // The count is raised before the comparison and so starts at 1, which is why a holdListing
        // of 0 holds nothing. With 2, the first listing passes, the second waits and the third
        // passes again.
        if (++listings == holdListing) {
            // Captures the host and not this manager, so it can still be run after the manager is
            // gone.
            heldListing = [host = host_, c = std::move(c)] { host->getDomains(c); };
            return;
        }
        host_->getDomains(std::move(c));
    }
    // The listing with this number (from 1) waits in heldListing until the test runs it.
    int holdListing = 0;
    int listings = 0;
    std::function<void()> heldListing;
    void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<FP::ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> c) override {
        host_->getIdentifierForUserVisibleFile(url, std::move(c));
    }
    // Defined below, where HoldingDomainManager is a complete type.
    std::shared_ptr<FP::DomainManager> managerForDomain(const FP::Domain& domain) override;

private:
    std::shared_ptr<FP::Manager> host_;
};

class HoldingDomainManager final : public FP::DomainManager {
public:
    HoldingDomainManager(std::shared_ptr<HoldingManager> owner, std::shared_ptr<FP::DomainManager> inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}
    const FP::Domain& domain() const override { return inner_->domain(); }
    void signalEnumerator(const FP::ItemIdentifier& c, FP::ErrorCompletion done) override {
        inner_->signalEnumerator(c, std::move(done));
    }
    void signalErrorResolved(const FP::Error& e, FP::ErrorCompletion done) override {
        inner_->signalErrorResolved(e, std::move(done));
    }
    void requestModificationOfFields(FP::ItemFields f, const FP::ItemIdentifier& i, FP::ModifyItemOptions o,
                                     FP::ErrorCompletion done) override {
        inner_->requestModificationOfFields(f, i, o, std::move(done));
    }
    void getUserVisibleURL(const FP::ItemIdentifier& i,
                           std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> done) override {
        // The completion is dropped uncalled, so the caller needs a time limit of its own. Holding
        // wins over a location that is also set.
        if (owner_->holdLocation) return;  // never answers
        if (owner_->location) return done(owner_->location, nullptr);
        inner_->getUserVisibleURL(i, std::move(done));
    }
    std::shared_ptr<FP::Enumerator> enumeratorForPendingItems() override {
        // Decided when the enumerator is made: changing holdPending later doesn't affect one
        // already handed out.
        if (owner_->holdPending) return std::make_shared<Silent>(owner_);
        return inner_->enumeratorForPendingItems();
    }
    void waitForChangesOnItemsBelowItem(const FP::ItemIdentifier& i, FP::ErrorCompletion done) override {
        inner_->waitForChangesOnItemsBelowItem(i, std::move(done));
    }
    void disconnect(const std::string& reason, FP::DisconnectionOptions options, FP::ErrorCompletion done) override {
        // The reason is recorded first, so a held or failed disconnection leaves it too. Holding
        // is tested before the error and wins if both are set.
        owner_->disconnectReasons.push_back(reason);
        if (owner_->holdDisconnect) return owner_->heldDisconnects.push_back(std::move(done));
        if (owner_->disconnectError) return done(owner_->disconnectError);
        inner_->disconnect(reason, options, std::move(done));
    }
    void reconnect(FP::ErrorCompletion done) override { inner_->reconnect(std::move(done)); }

private:
    class Silent final : public FP::Enumerator {
    public:
        explicit Silent(std::weak_ptr<HoldingManager> owner) : owner_(std::move(owner)) {}
        void enumerateItems(std::shared_ptr<FP::EnumerationObserver> observer, FP::Page) override {
            auto owner = owner_.lock();
            if (!owner) return;
            ++owner->heldPendingListings;
            owner->heldObservers.push_back(std::move(observer));
        }

    private:
        std::weak_ptr<HoldingManager> owner_;  // the observers it keeps hold this enumerator
    };

    std::shared_ptr<HoldingManager> owner_;
    std::shared_ptr<FP::DomainManager> inner_;
};

inline std::shared_ptr<FP::DomainManager> HoldingManager::managerForDomain(const FP::Domain& domain) {
    auto inner = host_->managerForDomain(domain);
    // A domain for which the host has no manager gives null here too, instead of a wrapper around
    // nothing.
    if (!inner) return nullptr;
    return std::make_shared<HoldingDomainManager>(shared_from_this(), inner);
}

// The drive's states as a table: paths not listed are neither dataless nor known to be uploaded.
class TableFileStates final : public DriveDomainRemoval::FileStates {
public:
    // An empty value in a listed entry means that the state is unknown, which differs from false.
    // For dataless it also differs from a path not listed, which answers false.
    struct Entry {
        std::optional<bool> dataless;
        std::optional<bool> uploaded;
    };
    std::optional<bool> isDataless(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        auto it = table.find(path);
        return it == table.end() ? std::optional<bool>(false) : it->second.dataless;
    }
    std::optional<bool> isUploaded(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        auto it = table.find(path);
        return it == table.end() ? std::nullopt : it->second.uploaded;
    }
    // Looked up by the path as written, so a key must be built the way the walk builds it, from
    // the same folder. The lock covers the lookups alone: fill the table while no walk is running.
    std::map<std::filesystem::path, Entry> table;

private:
    std::mutex mutex_;
};

}  // namespace ControllerTest
