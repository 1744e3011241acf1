#pragma once
// The manager side of the framework, called by the application and the extensions: the registry of
// domains (class level) and the manager of one domain. Completions run exactly once, on any thread;
// no call waits on the domain's process before it returns: the answer comes through the completion
// or the observer.
// A manager that cannot be had is a null pointer, and callers skip what they meant to do.
#include "Platform/FileProvider/Domain.h"
#include "Platform/FileProvider/Extension.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::FileProvider {

class DomainManager {
public:
    virtual ~DomainManager() = default;
    virtual const Domain& domain() const = 0;

    // Asks the system to enumerate the container's changes (the working set carries every change).
    virtual void signalEnumerator(const ItemIdentifier& container, ErrorCompletion completion) = 0;
    // The cause of an error is gone: items held back by an error of that domain and code are tried again.
    virtual void signalErrorResolved(const Error& error, ErrorCompletion completion) = 0;
    // Asks the system to send the item's fields (its local contents) to the extension again.
    virtual void requestModificationOfFields(ItemFields fields, const ItemIdentifier& identifier,
                                             ModifyItemOptions options, ErrorCompletion completion) = 0;
    // Where the user sees the item (the root: the drive's folder); no such item when unknown.
    virtual void getUserVisibleURL(const ItemIdentifier& identifier,
                                   std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) = 0;
    // The user info the extension gave the item, which the file manager's action rules read; no such
    // item when the item is unknown. A manager that cannot tell answers feature unsupported.
    virtual void getUserInfo(const ItemIdentifier& identifier,
                             std::function<void(std::optional<UserInfo>, std::exception_ptr)> completion) {
        (void)identifier;
        completion(std::nullopt, Error::featureUnsupportedError().pointer());
    }
    // A folder on the file system of the domain's local copies, for the files the extension hands
    // the system (fetched contents) and stages on the way (upload snapshots): the system then moves a
    // handed-over file in, never copies it. None when the manager cannot tell. Answers at once.
    virtual std::optional<std::filesystem::path> temporaryDirectory() { return std::nullopt; }
    // The items with local changes the extension has not taken yet, or that it held back.
    virtual std::shared_ptr<Enumerator> enumeratorForPendingItems() = 0;
    // Completes once the changes below the item (the root: the whole drive) have been handed to the
    // extension and answered.
    virtual void waitForChangesOnItemsBelowItem(const ItemIdentifier& identifier, ErrorCompletion completion) = 0;
    // Stops serving the domain until it is reconnected; a temporary disconnection keeps the domain
    // registered for a later reconnection.
    virtual void disconnect(const std::string& reason, DisconnectionOptions options, ErrorCompletion completion) = 0;
    virtual void reconnect(ErrorCompletion completion) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;

    // Registers the domain (it lasts across launches); adding a registered domain again updates its
    // display name and resumes it when an authentication error paused it.
    virtual void addDomain(const Domain& domain, ErrorCompletion completion) = 0;
    // Removes the domain and its local copies (unsent files are never silently dropped).
    virtual void removeDomain(const Domain& domain, ErrorCompletion completion) = 0;
    // Removes the domain; the completion names the folder that keeps unsent files, if any was made.
    virtual void removeDomain(const Domain& domain, DomainRemovalMode mode,
                              std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> completion) = 0;
    virtual void getDomains(std::function<void(std::vector<Domain>, std::exception_ptr)> completion) = 0;
    // The manager of a domain; none when no manager can be had for it. Answers at once, without
    // waiting on the domain's process: the application asks it on its main thread.
    virtual std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) = 0;
    // How the process serving a registered domain stands: ended; serving; serving while it cannot
    // read the credentials its extension works with (nothing is sent or fetched then); serving
    // while its drive is not mounted (what is put in the drive's folder goes nowhere); or serving
    // a domain that is disconnected (by whichever program asked: nothing is sent or fetched until a
    // reconnection). Keeps ending: it ended again after each of the quick attempts to start it, and
    // is started again only after a longer wait.
    enum class DomainServing { ended, serving, cannotReadCredentials, notMounted, keepsEnding, disconnected };
    // Told, on any thread, when the process serving a registered domain ends, when it serves again
    // (the system starts an extension that ended again, a bounded number of times), when it can no
    // longer, or again, read its credentials, when its drive is found not mounted, or mounted again,
    // and when its domain is found disconnected, or connected again. A manager that cannot tell
    // never calls it. An empty handler stops the calls.
    using DomainServingHandler = std::function<void(const std::string& domainIdentifier, DomainServing state)>;
    virtual void setDomainServingHandler(DomainServingHandler handler) { (void)handler; }
    // The item and domain of a file the user sees.
    virtual void getIdentifierForUserVisibleFile(
        const std::filesystem::path& url,
        std::function<void(std::optional<ItemIdentifier> item, std::optional<std::string> domainIdentifier,
                           std::exception_ptr error)> completion) = 0;
};

}  // namespace Platform::FileProvider
