#pragma once
// Generic-password items, the way the programs expect a keychain to behave: an item is found by its
// service, account and access group, added (refused when it already exists), read, updated (refused
// when it does not exist) and deleted, and every call answers a signed 32-bit status.
//
// The programs' items live in the desktop Secret Service (libsecret), under one schema whose
// attributes are "service", "account" and "access_group"; the add / duplicate / update / not-found
// rules are kept on top of it here. Tests install an in-memory backend, which can also be told to
// answer any status. Secrets never go to a plain file.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace Platform::Keychain {

// The status of a keychain call. The values follow the ones the programs have always logged.
using Status = std::int32_t;
inline constexpr Status success = 0;
inline constexpr Status ioError = -36;
inline constexpr Status parameterError = -50;
inline constexpr Status userCanceled = -128;
inline constexpr Status notAvailable = -25291;  // no keychain service could be reached
inline constexpr Status authFailed = -25293;
inline constexpr Status duplicateItem = -25299;
inline constexpr Status itemNotFound = -25300;
inline constexpr Status interactionNotAllowed = -25308;  // the keychain is locked and may not prompt
inline constexpr Status timedOut = -25390;  // the keychain service did not answer within the bound
inline constexpr Status decodeError = -26275;

// Which items a call concerns. An absent account matches every account of the service and group
// (reads answer one of them; deletion removes them all). Adding, updating and reading one item
// name its account.
struct Query {
    std::string service;
    std::optional<std::string> account;
    std::string accessGroup;
};

class Backend {
public:
    virtual ~Backend() = default;
    // duplicateItem when an item of the same service, account and group exists.
    virtual Status add(const Query& query, std::string_view data) = 0;
    // The secret of one matching item in `data`; itemNotFound when none matches.
    virtual Status copyMatching(const Query& query, std::string& data) = 0;
    // Replaces the secret of the matching item; itemNotFound when none matches.
    virtual Status update(const Query& query, std::string_view data) = 0;
    // Deletes every matching item; itemNotFound when none matches.
    virtual Status remove(const Query& query) = 0;
};

// The desktop Secret Service on the session bus (the user's default collection): the bus this
// process was started on, or the one at `busAddress`. A process that outlives its desktop session
// (a logout ends that bus) reads the same keyring through the bus of the next one. Every call on
// the given bus ends within `bound` (timedOut past it), however the bus or the service behind it
// fails to answer.
class SecretServiceBackend final : public Backend {
public:
    static constexpr std::chrono::milliseconds defaultBound{5000};

    SecretServiceBackend();
    explicit SecretServiceBackend(std::string busAddress, std::chrono::milliseconds bound = defaultBound);
    ~SecretServiceBackend() override;
    SecretServiceBackend(const SecretServiceBackend&) = delete;
    SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

    Status add(const Query& query, std::string_view data) override;
    Status copyMatching(const Query& query, std::string& data) override;
    Status update(const Query& query, std::string_view data) override;
    Status remove(const Query& query) override;

    // The bus given at construction; empty for the one this process was started on.
    const std::string& busAddress() const { return busAddress_; }
    // The schema the items are stored under (their "xdg:schema" attribute).
    static const char* schemaName();
    // Why the address is not one to read the keychain through, none when it is: one address of the
    // unix transport (no other transport: tcp reaches other machines, unixexec and autolaunch start
    // programs) whose peer takes a connection and answers as a message bus (the handshake and Hello)
    // within the bound. The reason names no secret.
    static std::optional<std::string> checkSessionBus(const std::string& address, std::chrono::milliseconds bound);

    // The Secret Service's calls made on a connection of this backend's own to the given bus.
    class Bus;

private:
    Status lookupItem(const Query& query, std::optional<std::string>& secret);
    Status storeItem(const Query& query, std::string_view data);

    std::string busAddress_;
    std::unique_ptr<Bus> bus_;
};

// Items in this process's memory, for unit tests. Any operation can be told to answer a status
// instead of doing its work.
class MemoryBackend final : public Backend {
public:
    enum class Operation { add, copyMatching, update, remove };

    Status add(const Query& query, std::string_view data) override;
    Status copyMatching(const Query& query, std::string& data) override;
    Status update(const Query& query, std::string_view data) override;
    Status remove(const Query& query) override;

    // From now on the operation answers `status` and changes nothing; nothing restores its work.
    void setFailure(Operation operation, std::optional<Status> status);
    // How often the operation was called (failed calls included).
    int calls(Operation operation) const;
    // The stored secret of one item, for inspection.
    std::optional<std::string> item(const std::string& service, const std::string& account,
                                    const std::string& accessGroup) const;
    std::size_t itemCount() const;

private:
    using Key = std::tuple<std::string, std::string, std::string>;  // service, account, group
    std::optional<Status> begin(Operation operation);
    static bool matches(const Key& key, const Query& query);

    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    std::map<Operation, std::optional<Status>> failures_;
    std::map<Operation, int> calls_;
};

// The backend every call below goes to: the Secret Service unless a test installed another.
std::shared_ptr<Backend> backend();
void setBackend(std::shared_ptr<Backend> backend);  // nullptr restores the Secret Service

Status add(const Query& query, std::string_view data);
Status copyMatching(const Query& query, std::string& data);
Status update(const Query& query, std::string_view data);
Status remove(const Query& query);

}  // namespace Platform::Keychain
