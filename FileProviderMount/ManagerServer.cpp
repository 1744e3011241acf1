#include "FileProviderMount/ManagerServer.h"

#include "FileProviderMount/ManagerProtocol.h"
#include "Shared/DriveLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace FileProviderMount {

namespace {

// A caller whose request is still arriving. It holds a descriptor and what it sent so far, never a
// thread: the acceptor reads every such caller as its bytes come.
struct Arriving {
    ManagerProtocol::Connection connection;
    ManagerProtocol::Peer peer;
    Clock::time_point deadline;
    std::string bytes;
};

// A whole request, waiting for a thread to serve it.
struct Request {
    ManagerProtocol::Connection connection;
    ManagerProtocol::Peer peer;
    json body;
};

enum class Reading { arriving, whole, broken };

// Reads what has arrived, without waiting: the 4-byte length, then up to that many bytes of JSON.
// Memory is taken as the bytes arrive, not as the length announces.
Reading readArrived(Arriving& caller, json& body) {
    for (;;) {
        std::size_t wanted = 4;
        if (caller.bytes.size() >= 4) {
            const auto* header = reinterpret_cast<const unsigned char*>(caller.bytes.data());
            const std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                       (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
            if (size > ManagerProtocol::maximumRequest) return Reading::broken;
            wanted = 4 + std::size_t(size);
        }
        if (caller.bytes.size() >= wanted && wanted > 4) {
            body = json::parse(caller.bytes.begin() + 4, caller.bytes.begin() + static_cast<std::ptrdiff_t>(wanted), nullptr, false);
            if (body.is_discarded() || !body.is_object()) return Reading::broken;
            return Reading::whole;
        }
        char chunk[64 << 10];
        const std::size_t room = std::min(sizeof chunk, wanted - caller.bytes.size());
        const ssize_t got = ::recv(caller.connection.fd(), chunk, room, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Reading::arriving;
        if (got <= 0) return Reading::broken;
        caller.bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

// Callers are read by the acceptor alone, all at once, whatever they hold back; only a whole request
// takes one of the serving threads. So a program that connects and sends nothing (or sends slowly)
// delays no one: the application's own call, sent whole as soon as it is connected, is read at once
// and served as soon as a thread is free, never behind idle callers. An idle caller is dropped once
// its bound has passed, or when maximumArriving newer callers have come since.
struct ManagerServer::State {
    static constexpr std::size_t maximumArriving = 256;
    static constexpr std::size_t maximumWaiting = 256;
    static constexpr int acceptsPerTurn = 16;
    static constexpr std::chrono::milliseconds peerTimeout{10000};

    fs::path socket;
    Handler handler;
    int listener = -1;
    int wake = -1;
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable idle;
    int serving = 0;
    std::deque<Request> waiting;  // whole requests beyond the bound of threads, in their order
    bool saidFull = false;
    bool closed = false;

    void accept(const std::shared_ptr<State>& self) {
        std::list<Arriving> arriving;  // oldest first
        // Out of descriptors with no idle caller to drop: new callers are taken a moment later, the
        // listener is not polled in a loop meanwhile.
        Clock::time_point acceptAfter = Clock::time_point::min();
        for (;;) {
            const bool accepting = Clock::now() >= acceptAfter;
            std::vector<pollfd> fds = {{listener, static_cast<short>(accepting ? POLLIN : 0), 0}, {wake, POLLIN, 0}};
            Clock::time_point next = accepting ? Clock::time_point::max() : acceptAfter;
            for (const auto& caller : arriving) {
                fds.push_back({caller.connection.fd(), POLLIN, 0});
                next = std::min(next, caller.deadline);
            }
            int timeout = -1;
            if (next != Clock::time_point::max()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            // Those that sent something (or hung up) are read before new ones come in.
            std::size_t at = 2;
            const auto now = Clock::now();
            for (auto it = arriving.begin(); it != arriving.end(); ++at) {
                json body;
                const Reading reading = fds[at].revents != 0 ? readArrived(*it, body) : Reading::arriving;
                if (reading == Reading::whole) {
                    dispatch(self, Request{std::move(it->connection), it->peer, std::move(body)});
                    it = arriving.erase(it);
                } else if (reading == Reading::broken || now >= it->deadline) {
                    it = arriving.erase(it);
                } else {
                    ++it;
                }
            }
            if (!accepting || fds[0].revents == 0) continue;
            for (int n = 0; n < acceptsPerTurn; ++n) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                    // The oldest idle caller makes room; with none, taking callers waits.
                    if (!arriving.empty()) {
                        arriving.pop_front();
                        continue;
                    }
                    acceptAfter = Clock::now() + std::chrono::milliseconds(100);
                }
                if (fd < 0) break;
                ManagerProtocol::Connection connection(fd);
                // Only this user's programs may call the domain's manager.
                auto peer = ManagerProtocol::peerOf(fd);
                if (!peer || peer->uid != ::geteuid()) continue;
                if (arriving.size() >= maximumArriving) arriving.pop_front();
                arriving.push_back(Arriving{std::move(connection), *peer, Clock::now() + peerTimeout, {}});
                // A caller that sent its request with the connection is read at once.
                json body;
                const Reading reading = readArrived(arriving.back(), body);
                if (reading == Reading::whole) {
                    dispatch(self, Request{std::move(arriving.back().connection), arriving.back().peer, std::move(body)});
                    arriving.pop_back();
                } else if (reading == Reading::broken) {
                    arriving.pop_back();
                }
            }
        }
    }

    // Serves the request on a thread of its own, or once one of the bound's threads is free.
    void dispatch(const std::shared_ptr<State>& self, Request request) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (serving >= maximumConnections) {
                if (!saidFull) {
                    // Once until most have ended: a flood of callers is not a flood of lines.
                    saidFull = true;
                    DriveLog::log(DriveLog::Level::error, "mount: " + std::to_string(serving) +
                                                              " requests are served at once; the next callers wait");
                }
                // Each waiting request holds a descriptor: past the bound, one more ends unanswered.
                if (waiting.size() < maximumWaiting) waiting.push_back(std::move(request));
                return;
            }
            ++serving;
        }
        // The thread keeps the state alive until it has said it is done.
        std::thread([self, request = std::move(request)]() mutable {
            for (;;) {
                self->serve(request);
                std::lock_guard lock(self->mutex);
                if (self->waiting.empty() || self->closed) {
                    --self->serving;
                    if (self->serving < maximumConnections / 2) self->saidFull = false;
                    self->idle.notify_all();
                    return;
                }
                request = std::move(self->waiting.front());
                self->waiting.pop_front();
            }
        }).detach();
    }

    void serve(Request& request) {
        json answer;
        try {
            answer = handler(request.body, request.peer);
        } catch (...) {
            answer = json{{"error", ManagerProtocol::encodeError(std::current_exception())}};
        }
        // A caller that stops reading holds this thread only so long.
        request.connection.setTimeout(peerTimeout);
        request.connection.send(answer);
    }
};

ManagerServer::ManagerServer(fs::path socket, Handler handler) : state_(std::make_shared<State>()) {
    state_->socket = std::move(socket);
    state_->handler = std::move(handler);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (state_->socket.native().size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
    }
    std::memcpy(address.sun_path, state_->socket.c_str(), state_->socket.native().size());
    // A socket left by a process that ended without removing it (the caller holds the domain's lock).
    struct stat st {};
    if (::lstat(state_->socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(state_->socket.c_str());
    // Not blocking: the acceptor takes the callers that are there, then goes back to reading the others.
    state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state_->listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(state_->socket.c_str(), 0600) != 0 || ::listen(state_->listener, 64) != 0) {
        int error = errno;
        ::close(state_->listener);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    state_->wake = ::eventfd(0, EFD_CLOEXEC);
    state_->acceptor = std::thread([state = state_] { state->accept(state); });
}

void ManagerServer::close() {
    std::deque<Request> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
        // Requests not yet being served end unanswered, as if the process had gone.
        dropped.swap(state_->waiting);
    }
    state_->idle.notify_all();
    ::eventfd_write(state_->wake, 1);
    if (state_->acceptor.joinable()) state_->acceptor.join();
    ::close(state_->listener);
    ::unlink(state_->socket.c_str());
}

ManagerServer::~ManagerServer() {
    close();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->serving == 0; });
    lock.unlock();
    ::close(state_->wake);
}

}  // namespace FileProviderMount
