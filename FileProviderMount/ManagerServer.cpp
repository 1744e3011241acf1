#include "FileProviderMount/ManagerServer.h"

#include "FileProviderMount/ManagerProtocol.h"
#include "Shared/DriveLog.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace FileProviderMount {

struct ManagerServer::State {
    fs::path socket;
    Handler handler;
    int listener = -1;
    int wake = -1;
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable idle;
    int serving = 0;
    bool saidFull = false;
    bool closed = false;

    void accept(const std::shared_ptr<State>& self) {
        for (;;) {
            {
                // Past the bound, the next callers wait in the socket's backlog until a request ends.
                std::unique_lock lock(mutex);
                if (serving >= maximumConnections && !saidFull) {
                    // Once until most have ended: a flood of callers is not a flood of lines.
                    saidFull = true;
                    DriveLog::log(DriveLog::Level::error, "mount: " + std::to_string(serving) +
                                                              " requests are served at once; the next callers wait");
                }
                if (serving < maximumConnections / 2) saidFull = false;
                idle.wait(lock, [&] { return serving < maximumConnections || closed; });
                if (closed) return;
            }
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ManagerProtocol::Connection connection(fd);
            // Only this user's programs may call the domain's manager.
            auto peer = ManagerProtocol::peerOf(fd);
            if (!peer || peer->uid != ::geteuid()) continue;
            {
                std::lock_guard lock(mutex);
                ++serving;
            }
            // The thread keeps the state alive until it has said it is done.
            std::thread([self, connection = std::move(connection), peer = *peer]() mutable {
                self->serve(connection, peer);
                std::lock_guard lock(self->mutex);
                --self->serving;
                self->idle.notify_all();
            }).detach();
        }
    }

    void serve(ManagerProtocol::Connection& connection, const ManagerProtocol::Peer& peer) {
        // A caller that connects and then sends nothing, or stops reading, holds this thread only so long.
        connection.setTimeout(peerTimeout);
        auto request = connection.receive(ManagerProtocol::maximumRequest);
        if (!request) return;
        json answer;
        try {
            answer = handler(*request, peer);
        } catch (...) {
            answer = json{{"error", ManagerProtocol::encodeError(std::current_exception())}};
        }
        connection.setTimeout(peerTimeout);
        connection.send(answer);
    }
    static constexpr std::chrono::milliseconds peerTimeout{10000};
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
    state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(state_->socket.c_str(), 0600) != 0 || ::listen(state_->listener, 16) != 0) {
        int error = errno;
        ::close(state_->listener);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    state_->wake = ::eventfd(0, EFD_CLOEXEC);
    state_->acceptor = std::thread([state = state_] { state->accept(state); });
}

void ManagerServer::close() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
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
