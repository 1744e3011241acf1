#pragma once
// The listening end of a domain's manager socket, in the domain's process: each connection is one
// request, served on a thread of its own (a wait may take long), from a peer of this user only.
// Any program of the user may connect, so what a connection holds is bounded: requests are read as
// their bytes arrive, all callers at once, up to ManagerProtocol::maximumRequest, and a caller that
// has not sent a whole one within a time-out is dropped; only whole requests are served, at most
// maximumConnections at once (the next ones wait until one ends). Idle callers take no thread, so
// the application's calls never wait behind them.
#include "FileProviderMount/ManagerProtocol.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace FileProviderMount {

class ManagerServer {
public:
    // Answers a request of the peer; a thrown exception answers as an error.
    using Handler = std::function<nlohmann::json(const nlohmann::json& request, const ManagerProtocol::Peer& peer)>;
    static constexpr int maximumConnections = 32;

    // Binds the socket (0600), replacing a leftover one, and starts accepting. Throws std::system_error.
    ManagerServer(std::filesystem::path socket, Handler handler);
    // Stops accepting and removes the socket, then waits for the requests being served.
    ~ManagerServer();
    ManagerServer(const ManagerServer&) = delete;
    ManagerServer& operator=(const ManagerServer&) = delete;

    // Stops accepting new requests and removes the socket (requests being served go on).
    void close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace FileProviderMount
