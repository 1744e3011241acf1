// The domain's socket against callers that hold it: any program of the user can connect, so the
// number of callers served at once and the size of a request are bounded, idle callers hold no
// one up, and a request's header is a claim that takes no memory before the bytes come.
#include "FileProviderMount/ManagerProtocol.h"
#include "FileProviderMount/ManagerServer.h"
#include "tests/support/TestEnvironment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace FileProviderMount;
using nlohmann::json;

namespace MountTest {
namespace {

class ManagerSocketTest : public VelmoraTest::IsolatedTest {
protected:
    std::optional<ManagerProtocol::Connection> connect() { return ManagerProtocol::Connection::connect(socket()); }
    fs::path socket() const { return root / "manager.sock"; }
    bool logged(const std::string& text) {
        auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.message.find(text) != std::string::npos; });
    }
};

TEST_F(ManagerSocketTest, AtMostTheBoundOfCallersIsServedAtOnceAndTheOthersAreServedInTurn) {
    // Every request is held until the test lets them go.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        int most = 0;
        bool open = false;
    };
    auto held = std::make_shared<Held>();
    ManagerServer server(socket(), [held](const json& request, const ManagerProtocol::Peer& peer) {
        std::unique_lock lock(held->mutex);
        held->most = std::max(held->most, ++held->inside);
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->open; });
        --held->inside;
        return json{{"echo", request.at("n")}, {"pid", peer.pid}};
    });
    const int callers = ManagerServer::maximumConnections + 8;
    std::vector<std::thread> threads;
    std::vector<std::optional<json>> answers(callers);
    auto letGo = [&] {
        {
            std::lock_guard lock(held->mutex);
            held->open = true;
        }
        held->changed.notify_all();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    };
    // However the test ends, the callers are let go.
    std::shared_ptr<void> atEnd(nullptr, [&](void*) { letGo(); });
    std::atomic<int> sent{0};
    for (int n = 0; n < callers; ++n) {
        threads.emplace_back([&, n] {
            auto connection = connect();
            if (!connection || !connection->send({{"call", "hello"}, {"n", n}})) return;
            ++sent;
            answers[n] = connection->receive();
        });
    }
    // The server has stopped taking callers once the bound is reached, and says so.
    for (int i = 0; i < 30000 && !logged("requests are served at once; the next callers wait"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(logged("mount: " + std::to_string(ManagerServer::maximumConnections) +
                       " requests are served at once; the next callers wait"));
    // Every caller has sent its request, and the bound's worth of them are being served.
    auto ready = [&] {
        std::lock_guard lock(held->mutex);
        return sent == callers && held->inside >= ManagerServer::maximumConnections;
    };
    for (int i = 0; i < 60000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ready());
    letGo();
    // Those that waited were served in turn; never more at once than the bound.
    for (int n = 0; n < callers; ++n) {
        ASSERT_TRUE(answers[n]) << n;
        EXPECT_EQ(answers[n]->value("echo", -1), n);
        EXPECT_EQ(answers[n]->value("pid", 0), ::getpid());
    }
    EXPECT_EQ(held->most, ManagerServer::maximumConnections);
}

// A program of the user that connects and sends nothing, or stops half-way through a request, many
// times over: the application's own call, sent whole, is answered while every one of them is still
// connected, long before any of them reaches the bound that drops it.
TEST_F(ManagerSocketTest, ACallIsAnsweredWhileManyIdleCallersHoldTheSocket) {
    ManagerServer server(socket(), [](const json& request, const ManagerProtocol::Peer&) { return json{{"echo", request.at("n")}}; });
    std::vector<ManagerProtocol::Connection> idle;
    const unsigned char partial[6] = {0, 0, 0, 16, '{', '"'};
    for (int n = 0; n < 3 * ManagerServer::maximumConnections; ++n) {
        auto connection = connect();
        ASSERT_TRUE(connection) << n;
        const std::size_t sent = static_cast<std::size_t>(n % 3) * 3;  // nothing, a part of the header, a part of the body
        if (sent > 0) {
            ASSERT_EQ(::send(connection->fd(), partial, sent, MSG_NOSIGNAL), static_cast<ssize_t>(sent));
        }
        idle.push_back(std::move(*connection));
    }
    auto call = connect();
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->send({{"call", "hello"}, {"n", 7}}));
    auto answer = call->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("echo", -1), 7);
    // None of them was dropped to make room: each is still connected, its answer still to come.
    for (std::size_t n = 0; n < idle.size(); ++n) {
        char byte = 0;
        EXPECT_EQ(::recv(idle[n].fd(), &byte, 1, MSG_DONTWAIT), -1) << n;
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << n;
    }
}

TEST_F(ManagerSocketTest, ARequestOverTheLimitIsNotReadWhileTheLargestRealOneIs) {
    ManagerServer server(socket(), [](const json& request, const ManagerProtocol::Peer&) { return json{{"path", request.at("path")}}; });
    // The largest request a program sends: a path as long as a path can be, every byte escaped in JSON.
    const std::string path = "/" + std::string(4094, '\x01');
    auto connection = connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send({{"call", "identifierForUserVisibleFile"}, {"path", path}}));
    auto answer = connection->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("path", ""), path);

    // One beyond the limit is not read: the connection ends without an answer.
    connection = connect();
    ASSERT_TRUE(connection);
    connection->send({{"call", "identifierForUserVisibleFile"}, {"path", std::string(ManagerProtocol::maximumRequest, 'a')}});
    EXPECT_FALSE(connection->receive());
}

TEST_F(ManagerSocketTest, AHeaderThatAnnouncesMoreThanTheLimitEndsTheReadAtOnce) {
    // A peer that announces a large message and sends nothing more: nothing is waited for.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ManagerProtocol::Connection reader(ends[0]);
    ManagerProtocol::Connection peer(ends[1]);
    const std::uint32_t announced = ManagerProtocol::maximumRequest + 1;
    const unsigned char header[4] = {static_cast<unsigned char>(announced >> 24), static_cast<unsigned char>(announced >> 16),
                                     static_cast<unsigned char>(announced >> 8), static_cast<unsigned char>(announced)};
    ASSERT_EQ(::write(peer.fd(), header, 4), 4);
    // The deadline only keeps a read that waits for the body from hanging the test.
    reader.setTimeout(std::chrono::seconds(30));
    EXPECT_FALSE(reader.receive(ManagerProtocol::maximumRequest));
    EXPECT_FALSE(reader.timedOut());
}

}  // namespace
}  // namespace MountTest
