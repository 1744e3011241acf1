#pragma once
// The manager calls across processes: each domain's VelmoraDriveFP listens on a Unix socket of its
// own in the user's runtime folder (the socket 0600 in a 0700 folder, and both ends check that the
// other runs as the same user). One request per connection: a length-prefixed JSON object with a
// "call", answered by one object with "error" or the call's result.
#include "Platform/FileProvider/Extension.h"
#include "Platform/Keychain.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace FileProviderMount::ManagerProtocol {

namespace FP = Platform::FileProvider;

// $XDG_RUNTIME_DIR/velmora-drive, else /tmp/velmora-drive-<uid>; made 0700 and refused unless it is a
// folder of this user that no one else may enter. None when there is none.
std::optional<std::filesystem::path> runtimeDirectory();
// The domain's socket in the runtime folder; the name is a digest of the identifier, so any
// identifier fits a socket address.
std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory, const std::string& domainIdentifier);
// Held by the domain's running process: one process per domain.
std::filesystem::path lockPath(const std::filesystem::path& runtimeDirectory, const std::string& domainIdentifier);

nlohmann::json encodeDomain(const FP::Domain& domain);
FP::Domain decodeDomain(const nlohmann::json& j);
nlohmann::json encodeItem(const FP::ItemRecord& item);
FP::ItemRecord decodeItem(const nlohmann::json& j);
// A framework error keeps its domain, code and description; any other error becomes one of the
// host's domain with its text.
nlohmann::json encodeError(const std::exception_ptr& error);
std::exception_ptr decodeError(const nlohmann::json& j);
nlohmann::json encodeIdentifier(const FP::ItemIdentifier& identifier);
FP::ItemIdentifier decodeIdentifier(const nlohmann::json& j);

inline constexpr const char* hostErrorDomain = "VelmoraFileProviderHostErrorDomain";

// Whether a domain's process with this keychain status of reading its credentials can work: it read
// them. A missing item is no better than a keychain that does not answer: a process on a bus whose
// keyring is another session's (or a fresh one) finds nothing, and would work as signed out.
// "credentials" asks the process to read them now ({"status": …}); "hello" tells the status of its
// last read ("credentialsStatus") and whether its domain is connected ("connected").
bool canReadCredentials(Platform::Keychain::Status status);

// The process at the other end of a connected Unix socket, as the kernel tells (SO_PEERCRED).
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};
std::optional<Peer> peerOf(int fd);
// Whether the other end of a connected Unix socket runs as this process's user.
bool peerIsThisUser(int fd);

// The largest message either end sends (the pending items of a large drive), and the largest
// request a domain's process reads: requests carry an identifier, a path or a bus address, far
// below it.
inline constexpr std::uint32_t maximumMessage = 64u << 20;
inline constexpr std::uint32_t maximumRequest = 1u << 20;

// Whether a process listens on the socket, asked without waiting for it: a process that is there
// but does not answer (stopped, or busy with a full backlog) still counts as listening.
bool isListening(const std::filesystem::path& socket);

class Connection {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept
        : fd_(other.fd_), deadline_(other.deadline_), timedOut_(other.timedOut_) {
        other.fd_ = -1;
    }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A connection to the socket; none when nothing listens there, the listener is another user, or
    // (with a time-out) the listener does not take the connection in time.
    static std::optional<Connection> connect(const std::filesystem::path& socket,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // From now on, sending and receiving give up at the deadline (none: they wait for the peer).
    void setDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }
    void setTimeout(std::chrono::milliseconds timeout) { deadline_ = std::chrono::steady_clock::now() + timeout; }
    bool send(const nlohmann::json& message);
    // The next message; none at the end, on an error, past the deadline or for a message over the
    // size limit. Memory is taken as the message arrives, not as its header announces.
    std::optional<nlohmann::json> receive(std::uint32_t limit = maximumMessage);
    // Whether the last send or receive failed because the deadline passed.
    bool timedOut() const { return timedOut_; }
    int fd() const { return fd_; }

private:
    bool writeAll(const char* data, std::size_t size);
    bool readAll(char* data, std::size_t size);
    // Waits until the socket can be read (POLLIN) or written (POLLOUT); false past the deadline.
    bool ready(short events);

    int fd_ = -1;
    std::optional<Deadline> deadline_;
    bool timedOut_ = false;
};

}  // namespace FileProviderMount::ManagerProtocol
