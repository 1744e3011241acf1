/*
 * Makes one process per runtime folder the application and turns a later start into a request to
 * that process. The constructor decides by a non-blocking file lock: the loser sends a fixed
 * message to the winner's socket, and in the winner listen and accept turn that message into the
 * onReopen callback on the Qt loop. The lock lasts as long as its descriptor, so this object has
 * to live as long as the program does.
 */
#include "VelmoraDrive/App/SingleInstance.h"

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* lockName = "app.lock";
constexpr const char* socketName = "app.sock";
// The array holds 8 bytes with its terminating zero, so sizeof message - 1 stands for the 7
// characters that are sent and expected.
constexpr const char message[] = "reopen\n";

bool socketAddress(const fs::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its terminating zero. Where sun_path has 108 bytes, as on Linux, 107
    // bytes of path fit and 108 are refused instead of being cut to another name.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool sendReopen(const fs::path& socketPath) {
    sockaddr_un address{};
    if (!socketAddress(socketPath, address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_NOSIGNAL makes a peer that has closed show up as a failed send instead of a SIGPIPE that
    // would end the process. True means the socket took all 7 bytes, not that the other side has
    // acted on them.
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, message, sizeof message - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message - 1);
    ::close(fd);
    return sent;
}

}  // namespace

fs::path SingleInstance::standardFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The empty path makes the constructor skip the lock, so the process runs as the first
    // instance and listen returns false.
    if (!runtime || !*runtime) return {};
    return fs::path(runtime) / "velmora-drive";
}

SingleInstance::SingleInstance(fs::path folder) : folder_(std::move(folder)) {
    if (folder_.empty()) return;
    ::mkdir(folder_.c_str(), 0700);
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
    // the lock beyond this process.
    lockFd_ = ::open((folder_ / lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return;  // no lock to be had: run as the one instance
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return;
    ::close(lockFd_);
    lockFd_ = -1;
    // Set before the attempts and not changed by their result: after at most 50 tries with pauses
    // of 100 ms, about 5 seconds, the caller exits in either case.
    outcome_ = Outcome::handedOver;
    // The running one may still be starting: it listens moments after it took the lock.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (sendReopen(folder_ / socketName)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

SingleInstance::~SingleInstance() {
    // The notifier goes before the descriptor it watches. The lock is released last, because a new
    // start could otherwise bind its own socket and have it unlinked here.
    notifier_.reset();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink((folder_ / socketName).c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::listen(std::function<void()> onReopen) {
    if (outcome_ != Outcome::first || folder_.empty() || listenFd_ >= 0) return false;
    onReopen_ = std::move(onReopen);
    const fs::path path = folder_ / socketName;
    sockaddr_un address{};
    if (!socketAddress(path, address)) return false;
    // Left by an instance that ended without tidying up; the lock says none runs now.
    ::unlink(path.c_str());
    // Non-blocking, so that the loop in accept ends when no connection waits instead of halting
    // the Qt loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Of the mode bits 0777, the mask 0177 leaves 0600 for the socket file. The mask applies to
    // the whole process, so it is put back right after bind.
    mode_t previous = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
    return true;
}

void SingleInstance::accept() {
    // One activation can stand for several waiting connections, so they are taken until accept4
    // fails.
    for (;;) {
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        bool sameUser = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
        // The message is a few bytes sent right after connecting; a peer that sends nothing soon is dropped.
        char buffer[16] = {};
        std::size_t received = 0;
        pollfd wait{client, POLLIN, 0};
        // A stream may deliver the message in pieces: 3 bytes and then 4 bring received to 7 and
        // end the loop. Each wait is limited to 1000 ms because this runs on the Qt loop.
        while (sameUser && received < sizeof message - 1 && ::poll(&wait, 1, 1000) > 0) {
            ssize_t n = ::recv(client, buffer + received, sizeof buffer - 1 - received, 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        ::close(client);
        // The buffer takes up to 15 bytes, so a longer message shows as a length other than 7 and
        // is ignored.
        if (sameUser && received == sizeof message - 1 && std::memcmp(buffer, message, received) == 0 && onReopen_) {
            onReopen_();
        }
    }
}
