#pragma once
// A drive's process that is there but stuck: it listens on the domain's socket, takes every
// connection and never answers. After `releaseAfter` of wall time (and when it goes) it closes what
// it holds, so that code which waits on it without a bound ends (and its test fails) instead of
// hanging the test program. That is longer than any bound of the tests that use it: a call ended by
// the release fails as if the process had gone, so on a machine however busy, every call of a test
// still meets a process that does not answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace VelmoraTest {

class WedgedProvider {
public:
    explicit WedgedProvider(std::filesystem::path socket, std::chrono::milliseconds releaseAfter = std::chrono::seconds(90))
        : socket_(std::move(socket)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket_.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(socket_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0) {
            throw std::runtime_error("the wedged provider cannot listen");
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const auto releaseAt = std::chrono::steady_clock::now() + releaseAfter;
        thread_ = std::thread([this, releaseAt] {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(releaseAt - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    closeHeld();
                    left = std::chrono::milliseconds(10);  // from now on every connection is closed at once
                }
                pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
                if (fds[1].revents != 0) return;
                if (fds[0].revents & POLLIN) {
                    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    ++accepted_;
                    std::lock_guard lock(mutex_);
                    held_.push_back(fd);
                }
            }
        });
    }
    ~WedgedProvider() { stop(); }
    WedgedProvider(const WedgedProvider&) = delete;
    WedgedProvider& operator=(const WedgedProvider&) = delete;

    // Stops listening and closes every held connection: the callers see the end of their stream.
    void stop() {
        if (!thread_.joinable()) return;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        closeHeld();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(socket_.c_str());
    }
    // How many connections it took.
    int accepted() const { return accepted_; }

private:
    void closeHeld() {
        std::lock_guard lock(mutex_);
        for (int fd : held_) ::close(fd);
        held_.clear();
    }

    std::filesystem::path socket_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<int> held_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace VelmoraTest
