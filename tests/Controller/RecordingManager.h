/*
 * Wraps a host manager and forwards calls to it, while a test reads what the controller signalled
 * and decides when location answers come. managerForDomain hands out wrappers of the per-domain
 * managers; these write their signal lines into this manager's list and ask it whether a
 * getUserVisibleURL call is to wait. A test turns holding on, lets the controller ask, then
 * releases the held calls. The serving handler is the exception to the forwarding: it stays here,
 * and tellServing calls it.
 */
#pragma once
// The host's manager, passed through, with the signals the controller sends recorded in order:
// "signal <container>" and "resolved <code>".
#include "Platform/FileProvider/Manager.h"

#include <mutex>
#include <string>
#include <vector>

namespace ControllerTest {

// The domain wrappers keep a raw pointer to this object, so it must outlive them.
class RecordingManager final : public Platform::FileProvider::Manager {
    using ItemIdentifier = Platform::FileProvider::ItemIdentifier;
    using Domain = Platform::FileProvider::Domain;
    using ErrorCompletion = Platform::FileProvider::ErrorCompletion;

public:
    explicit RecordingManager(std::shared_ptr<Platform::FileProvider::Manager> inner) : inner_(std::move(inner)) {}

    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // recording.
    std::vector<std::string> signals() {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    void clearSignals() {
        std::lock_guard lock(mutex_);
        signals_.clear();
    }
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        signals_.push_back(std::move(line));
    }

    // While set, the drive's answers of where an item is wait until the test releases them.
    using LocationCompletion = std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)>;
    // Turning this off does not release what is already held; releaseLocations does that.
    void holdLocations(bool on) {
        std::lock_guard lock(mutex_);
        holdLocations_ = on;
    }
    std::size_t heldLocations() {
        std::lock_guard lock(mutex_);
        return heldLocations_.size();
    }
    // Leaves holdLocations_ as it is: a location asked for after the release is held again while
    // the flag is set.
    void releaseLocations() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            // Swapped out under the lock and run outside it. An answer may ask for another
            // location, which takes the same non-recursive mutex in heldLocation and would
            // deadlock.
            held.swap(heldLocations_);
        }
        // Runs the calls in the order they were held, on the thread that releases them.
        for (auto& answer : held) answer();
    }
    // Whether the answer was held (the call is then made at release).
    bool heldLocation(std::function<void()> call) {
        std::lock_guard lock(mutex_);
        if (!holdLocations_) return false;
        heldLocations_.push_back(std::move(call));
        return true;
    }

    // Tells the application how the process serving a domain stands, as the manager does when it
    // watches that process.
    void tellServing(const std::string& domainIdentifier, DomainServing state) {
        // Copied under the lock and called without it, so the handler may call back into this
        // object.
        DomainServingHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = servingHandler_;
        }
        if (handler) handler(domainIdentifier, state);
    }
    // Not forwarded to inner_: the controller hears of a serving state through this wrapper only
    // when a test calls tellServing.
    void setDomainServingHandler(DomainServingHandler handler) override {
        std::lock_guard lock(mutex_);
        servingHandler_ = std::move(handler);
    }

    void addDomain(const Domain& domain, ErrorCompletion completion) override { inner_->addDomain(domain, std::move(completion)); }
    void removeDomain(const Domain& domain, ErrorCompletion completion) override {
        inner_->removeDomain(domain, std::move(completion));
    }
    void removeDomain(const Domain& domain, Platform::FileProvider::DomainRemovalMode mode,
                      std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) override {
        inner_->removeDomain(domain, mode, std::move(completion));
    }
    void getDomains(std::function<void(std::vector<Domain>, std::exception_ptr)> completion) override {
        inner_->getDomains(std::move(completion));
    }
    // Defined at the end of the header, where RecordingDomainManager is a complete type.
    std::shared_ptr<Platform::FileProvider::DomainManager> managerForDomain(const Domain& domain) override;
    void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<ItemIdentifier>, std::optional<std::string>, std::exception_ptr)> completion) override {
        inner_->getIdentifierForUserVisibleFile(url, std::move(completion));
    }

private:
    std::shared_ptr<Platform::FileProvider::Manager> inner_;
    // Guards the members below it. inner_ is set once in the constructor and read without the
    // lock.
    std::mutex mutex_;
    std::vector<std::string> signals_;
    bool holdLocations_ = false;
    // Each entry is a whole call with its own copies of the arguments, ready to run later.
    std::vector<std::function<void()>> heldLocations_;
    DomainServingHandler servingHandler_;
};

class RecordingDomainManager final : public Platform::FileProvider::DomainManager {
    using ItemIdentifier = Platform::FileProvider::ItemIdentifier;
    using ErrorCompletion = Platform::FileProvider::ErrorCompletion;

public:
    RecordingDomainManager(RecordingManager* owner, std::shared_ptr<Platform::FileProvider::DomainManager> inner)
        : owner_(owner), inner_(std::move(inner)) {}

    const Platform::FileProvider::Domain& domain() const override { return inner_->domain(); }
    void signalEnumerator(const ItemIdentifier& container, ErrorCompletion completion) override {
        // Recorded before forwarding, so the line is in the list even if the completion runs at
        // once or reports an error.
        owner_->record("signal " + container.rawValue());
        inner_->signalEnumerator(container, std::move(completion));
    }
    void signalErrorResolved(const Platform::FileProvider::Error& error, ErrorCompletion completion) override {
        // Keeps the code alone: an error with code 5 becomes "resolved 5".
        owner_->record("resolved " + std::to_string(error.code()));
        inner_->signalErrorResolved(error, std::move(completion));
    }
    void requestModificationOfFields(Platform::FileProvider::ItemFields fields, const ItemIdentifier& identifier,
                                     Platform::FileProvider::ModifyItemOptions options, ErrorCompletion completion) override {
        inner_->requestModificationOfFields(fields, identifier, options, std::move(completion));
    }
    void getUserVisibleURL(const ItemIdentifier& identifier,
                           std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) override {
        auto inner = inner_;
        // Captures the inner manager and not this, so a held call still works after the wrapper is
        // gone. The completion is copied, since the call is either stored or made here.
        auto call = [inner, identifier, completion] { inner->getUserVisibleURL(identifier, completion); };
        // True means the call is now in the held list; making it here as well would answer the
        // completion twice.
        if (owner_->heldLocation(call)) return;
        call();
    }
    void getUserInfo(const ItemIdentifier& identifier,
                     std::function<void(std::optional<Platform::FileProvider::UserInfo>, std::exception_ptr)> completion) override {
        inner_->getUserInfo(identifier, std::move(completion));
    }
    std::shared_ptr<Platform::FileProvider::Enumerator> enumeratorForPendingItems() override {
        return inner_->enumeratorForPendingItems();
    }
    void waitForChangesOnItemsBelowItem(const ItemIdentifier& identifier, ErrorCompletion completion) override {
        inner_->waitForChangesOnItemsBelowItem(identifier, std::move(completion));
    }
    void disconnect(const std::string& reason, Platform::FileProvider::DisconnectionOptions options,
                    ErrorCompletion completion) override {
        inner_->disconnect(reason, options, std::move(completion));
    }
    void reconnect(ErrorCompletion completion) override { inner_->reconnect(std::move(completion)); }

private:
    // Not owned.
    RecordingManager* owner_;
    std::shared_ptr<Platform::FileProvider::DomainManager> inner_;
};

inline std::shared_ptr<Platform::FileProvider::DomainManager> RecordingManager::managerForDomain(const Domain& domain) {
    auto inner = inner_->managerForDomain(domain);
    // A domain the inner manager has no manager for stays null instead of becoming a wrapper
    // around nothing.
    if (!inner) return nullptr;
    // Makes a new wrapper at each call; wrappers of one domain still record into the same list.
    return std::make_shared<RecordingDomainManager>(this, std::move(inner));
}

}  // namespace ControllerTest
