#include "tests/Emulator/EmulatorFixture.h"

#include "Platform/Process.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <zlib.h>

namespace EmulatorTest {
namespace {

// A raw connection to the emulator; a read that waits 10 s fails, so a fault shows as a time-out
// rather than a hanging test.
int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// What the emulator sent on the connection, and whether it closed it (rather than leaving the read
// to time out).
struct Received {
    std::string bytes;
    bool closed = false;
};

Received readUntilClosed(int fd) {
    Received received;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        received.closed = n == 0 || errno == ECONNRESET;
        return received;
    }
}

std::size_t answersIn(const std::string& bytes) {
    std::size_t count = 0;
    for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++count;
    return count;
}

class FaultTest : public EmulatorFixture {
protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        addAccount(account());
        service->seed({{"drive", json::parse(R"([{"type": "base", "name": "共有フォルダ", "children": [
            {"type": "file", "name": "big.bin", "id": "BIG", "size": 5000}]}])")}});
        token = service->issueTokens(7).accessToken;
    }
    std::string token;
};

TEST_F(FaultTest, ScriptedStatusesAreConsumedInOrderThenTheServiceBehaves) {
    Emulator::Fault unauthorized;
    unauthorized.status = 401;
    unauthorized.body = R"({"message":"Unauthenticated."})";
    Emulator::Fault unavailable;
    unavailable.status = 503;
    service->addFault("nodes/index-with-limit", unauthorized);
    service->addFault("nodes/index-with-limit", unavailable);

    auto first = get("nodes/index-with-limit", token);
    EXPECT_EQ(first.status, 401);
    EXPECT_EQ(first.body["message"], "Unauthenticated.");
    EXPECT_EQ(get("nodes/index-with-limit", token).status, 503);
    EXPECT_EQ(get("nodes/index-with-limit", token).status, 200);
    // Other paths were never affected, and a prefix pattern matches every path below it.
    Emulator::Fault gone;
    gone.status = 410;
    service->addFault("nodes/commit/*", gone);
    EXPECT_EQ(post("nodes/commit/any-upload", json(), token).status, 410);
    EXPECT_EQ(post("nodes/commit/any-upload", json(), token).status, 404);
    // A pattern with its query takes one folder's listing among the others, as sent.
    Emulator::Fault scripted;
    scripted.status = 200;
    scripted.body = R"({"nodes": [{"nodeId": "../../etc", "nodeType": "file", "name": "../x", "parentNodeId": null}]})";
    service->addFault("nodes/index-with-limit?id=BIG&depth=1", scripted);
    EXPECT_EQ(get("nodes/index-with-limit?depth=1", token).body["nodes"][0]["name"], "共有フォルダ");
    EXPECT_EQ(get("nodes/index-with-limit?id=BIG&depth=1", token).body["nodes"][0]["name"], "../x");
    EXPECT_TRUE(get("nodes/index-with-limit?id=BIG&depth=1", token).body["nodes"].empty());
}

TEST_F(FaultTest, DroppedConnectionsAndTruncatedBodiesReachTheClientAsTransportFailures) {
    Emulator::Fault drop;
    drop.dropConnection = true;
    service->addFault("healthcheck", drop);
    auto dropped = http->Get("/api/v1/healthcheck", headers());
    EXPECT_FALSE(dropped);

    Emulator::Fault truncate;
    truncate.truncateAfter = 10;
    service->addFault("nodes/index-with-limit", truncate);
    auto truncated = http->Get("/api/v1/nodes/index-with-limit", headers(token));
    EXPECT_FALSE(truncated);
    EXPECT_EQ(get("nodes/index-with-limit", token).status, 200);

    // A download link can be cut short too, keyed by the file's node id.
    service->addFault("download/BIG", truncate);
    std::string url = get("nodes/file/BIG", token).body["url"];
    std::string path = url.substr(service->origin().size());
    EXPECT_FALSE(http->Get(path.c_str()));
    auto whole = http->Get(path.c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 5000u);
}

TEST_F(FaultTest, AStalledAnswerIsReleasedByStop) {
    Emulator::Fault stall;
    stall.stallAfter = 100;
    stall.stallFor = std::chrono::minutes(10);
    service->addFault("download/BIG", stall);
    std::string url = get("nodes/file/BIG", token).body["url"];
    std::thread client([&] {
        httplib::Client c(service->origin());
        EXPECT_FALSE(c.Get(url.substr(service->origin().size()).c_str()));
    });
    while (service->requests().back().path.rfind("/download/", 0) != 0) std::this_thread::yield();
    service->stop();  // returns without waiting ten minutes, and the client sees a cut transfer
    client.join();
}

TEST_F(FaultTest, AHeldRequestWaitsAtItsGateUntilTheTestOpensIt) {
    Emulator::Fault hold;
    hold.hold = "second";
    service->addFault("healthcheck", hold);
    int heldStatus = 0;
    std::thread client([&] {
        httplib::Client c(service->origin());
        auto result = c.Get("/api/v1/healthcheck", keyOnlyHeaders());
        heldStatus = result ? result->status : -1;
    });
    while (service->heldRequests("second") == 0) std::this_thread::yield();
    // Recorded, not answered; other requests pass meanwhile.
    EXPECT_EQ(service->requests("healthcheck").size(), 1u);
    EXPECT_EQ(get("healthcheck").status, 200);
    EXPECT_EQ(heldStatus, 0);

    service->release("second");
    client.join();
    EXPECT_EQ(heldStatus, 200);
    EXPECT_EQ(service->heldRequests("second"), 0u);

    // A request still held when the service stops is cut, not left waiting.
    service->addFault("healthcheck", hold);
    Emulator::Fault other;
    other.hold = "never opened";
    service->addFault("nodes/index-with-limit", other);
    std::thread cut([&] {
        httplib::Client c(service->origin());
        EXPECT_FALSE(c.Get("/api/v1/nodes/index-with-limit", headers(token)));
    });
    while (service->heldRequests("never opened") == 0) std::this_thread::yield();
    service->stop();
    cut.join();
}

TEST_F(FaultTest, TheRequestLogKeepsHeadersAndBodiesButOnlyLengthAndCRCOfChunks) {
    post("nodes/delete", json::array(), headers(token));
    auto deletes = service->requests("nodes/delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "POST");
    EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(deletes[0].header("X-Device-Token"), device);
    EXPECT_EQ(deletes[0].body, "[]");
    EXPECT_EQ(deletes[0].status, 200);

    get("nodes/index-with-limit?id=x&depth=1", token);
    EXPECT_EQ(service->requests("nodes/index-with-limit").back().query, "id=x&depth=1");

    std::string payload(100000, 'z');
    std::string body = chunkBody("bnd", payload, 1, 1);
    postChunk("no-such-upload", body, "bnd", token);
    auto chunk = service->requests("nodes/file/no-such-upload").back();
    EXPECT_FALSE(chunk.body.has_value());
    EXPECT_EQ(chunk.bodyLength, body.size());
    EXPECT_EQ(chunk.bodyCRC, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    EXPECT_EQ(chunk.header("Content-Type"), "multipart/form-data; boundary=bnd");
    EXPECT_EQ(chunk.status, 404);

    service->clearRequests();
    EXPECT_TRUE(service->requests().empty());
}

// Some clients send a POST without a body and without Content-Length; a web server takes that as
// an empty body, and so must the emulator, and its log must show the request as sent.
TEST_F(FaultTest, APostWithoutContentLengthIsAnEmptyBody) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = "POST /api/v1/nodes/cancel/u1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey +
                          "\r\nAuthorization: Bearer " + token + "\r\nX-Device-Token: " + device +
                          "\r\nAccept: application/json\r\nUser-Agent: " + userAgent + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;  // an unknown upload, not a refused request
    auto logged = service->requests("nodes/cancel/u1");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_FALSE(logged[0].header("Content-Length"));
}

TEST_F(FaultTest, LogUploadsAndTheReleaseRecordNeedOnlyTheAPIKey) {
    auto registered = post("log", {{"domain", "acme"}, {"loginId", "taro"}, {"date", "2026-12-15T09:41:07"}});
    ASSERT_EQ(registered.status, 200);
    std::string uploadId = registered.body["uploadId"];
    ASSERT_EQ(answer(http->Post(("/api/v1/log/file/" + uploadId).c_str(), keyOnlyHeaders(), chunkBody("b", "PK\x03\x04", 1, 1),
                                "multipart/form-data; boundary=b"))
                  .status,
              200);
    EXPECT_EQ(post("log/commit/" + uploadId, json()).status, 200);
    auto logs = service->logUploads();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].bytes, "PK\x03\x04");
    EXPECT_TRUE(logs[0].committed);

    EXPECT_EQ(get("installers?platform=linux").status, 404);
    service->setRelease(json{{"platform", "linux"}, {"version", "2.0"}, {"moduleUrl", {{"x86_64", "https://example.invalid/a.tar.gz"}}}});
    EXPECT_EQ(get("installers?platform=linux").body["version"], "2.0");
    EXPECT_EQ(get("installers?platform=mac").status, 404);
}

TEST_F(FaultTest, TheBulkSeedBuildsALargeDriveThatPagesByTheLimit) {
    // Listing a drive of 100,000 nodes takes what the machine gives it (seconds under the sanitizers
    // on a busy machine): the test waits for the answers however long they take, not the client's
    // default 5 s, and a listing that never ends is the test run's own time-out.
    http->set_read_timeout(3600, 0);
    service->seedBulk(100000);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return d.nodeCount(); }), 100002u);
    service->setListingLimit(1000);
    std::string bulk = *service->idForPath("/Bulk");
    auto page = get("nodes/index-with-limit?id=" + bulk, token);
    EXPECT_EQ(page.body["exceedsLimit"], true);
    EXPECT_EQ(page.body["nodes"].size(), 1000u);
    EXPECT_EQ(get("nodes/index-with-limit?id=" + bulk + "&depth=1", token).body["nodes"].size(), 991u);  // folders of 1 + 100 nodes
}

// Each endpoint takes the headers the client sends it and nothing that would leak a token to it;
// a request that differs is refused with 400, and the request log says why.
TEST_F(FaultTest, HeadersAnEndpointMustNotOrMustReceiveAreChecked) {
    struct Case {
        std::string name, method, path;
        std::function<void(httplib::Headers&)> change;
        int status;
        std::string code;
    };
    auto without = [](const char* name) {
        return [name](httplib::Headers& h) { h.erase(name); };
    };
    auto with = [](const char* name, const char* value) {
        return [name, value](httplib::Headers& h) { h.emplace(name, value); };
    };
    auto agent = [](const char* value) {
        return [value](httplib::Headers& h) {
            h.erase("User-Agent");
            h.emplace("User-Agent", value);
        };
    };
    const std::string login = "drive/auth/login";
    const std::vector<Case> cases = {
        {"sign-in with a bearer token", "POST", login, with("Authorization", "Bearer x"), 400, "FORBIDDEN_HEADER"},
        {"refresh with a bearer token", "POST", "drive/auth/refresh", with("Authorization", "Bearer x"), 400, "FORBIDDEN_HEADER"},
        {"device application with a bearer token", "POST", "drive/device-applications", with("Authorization", "Bearer x"), 400,
         "FORBIDDEN_HEADER"},
        {"health check with a bearer token", "GET", "healthcheck", with("Authorization", "Bearer x"), 400, "FORBIDDEN_HEADER"},
        {"health check with a device token", "GET", "healthcheck", with("X-Device-Token", "d"), 400, "FORBIDDEN_HEADER"},
        {"release record with a bearer token", "GET", "installers?platform=mac", with("Authorization", "Bearer x"), 400,
         "FORBIDDEN_HEADER"},
        {"sign-in without Accept", "POST", login, without("Accept"), 400, "MISSING_ACCEPT"},
        {"sign-in accepting anything", "POST", login, [](httplib::Headers& h) {
             h.erase("Accept");
             h.emplace("Accept", "*/*");
         }, 400, "MISSING_ACCEPT"},
        {"data without Accept", "GET", "nodes/index-with-limit", without("Accept"), 400, "MISSING_ACCEPT"},
        {"data from another program", "GET", "nodes/index-with-limit", agent("curl/7.88"), 400, "MISSING_USER_AGENT"},
        {"data without a version", "GET", "nodes/index-with-limit", agent("Quorbel/"), 400, "MISSING_USER_AGENT"},
        {"health check from another program", "GET", "healthcheck", agent("curl/7.88"), 400, "MISSING_USER_AGENT"},
        {"log without Accept", "POST", "log", without("Accept"), 400, "MISSING_ACCEPT"},
        {"health check without Accept", "GET", "healthcheck", without("Accept"), 200, ""},
        {"sign-in with a device token", "POST", login, with("X-Device-Token", "d"), 200, ""},
        {"Accept among others", "GET", "nodes/index-with-limit", [](httplib::Headers& h) {
             h.erase("Accept");
             h.emplace("Accept", "text/plain, application/json;q=0.9");
         }, 200, ""},
    };
    const std::string body = json({{"domain", "acme"}, {"loginId", "taro"}, {"password", "p@ss-word"}}).dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        auto h = headers(c.path.starts_with("nodes/") ? token : std::string(), c.path.starts_with("nodes/") ? device : "");
        c.change(h);
        const std::string target = "/api/v1/" + c.path;
        auto result = c.method == "GET" ? http->Get(target.c_str(), h) : http->Post(target.c_str(), h, body, "application/json");
        auto got = answer(result);
        EXPECT_EQ(got.status, c.status);
        if (c.code.empty()) continue;
        EXPECT_EQ(got.body["errors"]["code"], c.code);
        auto records = service->requests();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, 400);
        EXPECT_FALSE(records[0].refusal.empty());
    }
}

TEST_F(FaultTest, BodiesAreBoundedBeforeTheyAreReadOrParsed) {
    // An announced length above the limit is refused before a byte of the body is read.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = "POST /api/v1/nodes/modify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 52428800\r\n\r\n[[[[";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    auto refused = service->requests("nodes/modify");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 413);
    EXPECT_EQ(refused[0].refusal, "The body is too large.");

    // JSON is parsed into memory: its size and its nesting are bounded well below any body.
    auto tooLarge = post("nodes/delete", json::array({std::string(2 << 20, 'x')}), token);
    EXPECT_EQ(tooLarge.status, 413);
    auto nested = answer(http->Post("/api/v1/nodes/delete", headers(token), std::string(64, '[') + std::string(64, ']'),
                                    "application/json"));
    EXPECT_EQ(nested.status, 400);
    EXPECT_EQ(nested.body["errors"]["code"], "MALFORMED_JSON");
    EXPECT_EQ(get("healthcheck").status, 200);
}

// Clients that send their requests a byte at a time get a thread each, not the workers every other
// request waits for, and lose their connection when the whole request is too long in coming.
TEST_F(FaultTest, SlowClientsCannotStarveTheOthers) {
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(service->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string start = "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
        slow.push_back(fd);
    }
    httplib::Client prompt(service->origin());
    prompt.set_read_timeout(std::chrono::seconds(4));  // below the server's own per-read time-out of 5 s
    auto answered = prompt.Get("/api/v1/healthcheck", keyOnlyHeaders());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    for (int fd : slow) ::close(fd);
}

// More clients sending their requests a byte at a time than there are workers: they wait off the
// workers, every other request is answered at once, and a slow one is answered when whole.
TEST_F(FaultTest, SlowClientsBeyondTheWorkersCannotStarveTheOthers) {
    Emulator::ServiceOptions options{apiKey, clock, {}, true};
    options.maxConnections = 4;
    Emulator::Service small(options);
    small.start();
    auto connectTo = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        timeval limit{10, 0};  // a failure shows as a time-out here rather than a hanging test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(small.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const std::string start = "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(connectTo());
        ASSERT_EQ(::send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    for (int round = 0; round < 3; ++round) {
        httplib::Client prompt(small.origin());
        prompt.set_read_timeout(std::chrono::seconds(4));  // below the server's own per-read time-out of 5 s
        auto answered = prompt.Get("/api/v1/healthcheck", keyOnlyHeaders());
        ASSERT_TRUE(answered) << "round " << round;
        EXPECT_EQ(answered->status, 200);
    }
    // A slow client that finishes its request is answered.
    const std::string rest = "X-V4-Api-Token: " + apiKey + "\r\nUser-Agent: " + userAgent + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(slow.front(), rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(slow.front(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    for (int fd : slow) ::close(fd);
}

// A head whose last line ends in a bare LF is not whole: the parser passes over such a line and waits
// for a blank line in CRLF. More such clients than workers wait off the workers, as slow heads do:
// another client is answered while every one of them is still waiting unanswered, not once a worker
// has given up on one. A head finished in CRLF is answered.
TEST_F(FaultTest, HeadsEndingInABareLineFeedWaitOffTheWorkersAsSlowHeadsDo) {
    Emulator::ServiceOptions options{apiKey, clock, {}, true};
    options.maxConnections = 2;
    Emulator::Service small(options);
    small.start();
    const std::string start = "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey +
                              "\r\nUser-Agent: " + userAgent + "\r\nConnection: close\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(connectTo(small.port()));
        const std::string head = start + (i % 2 ? "\n" : "X-Pad: p\n\n");
        ASSERT_EQ(::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    httplib::Client prompt(small.origin());
    prompt.set_read_timeout(std::chrono::seconds(60));  // whatever the machine's pace: what counts is what came first
    auto answered = prompt.Get("/api/v1/healthcheck", keyOnlyHeaders());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    for (int fd : slow) {
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a slow head was answered or closed first";
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    }
    // Finished with a blank line in CRLF, the head is read as the parser reads it: answered.
    ASSERT_EQ(::send(slow.front(), "\r\n", 2, MSG_NOSIGNAL), 2);
    auto reply = readUntilClosed(slow.front());
    EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 200 ", 0), 0u) << reply.bytes.substr(0, 300);
    for (int fd : slow) ::close(fd);
}

// A header line with an empty value ("X-Device-Token:") is seen as the service sees it: present,
// empty, refused where the header must not come, and kept in the request log.
TEST_F(FaultTest, EmptyTokenHeaderLinesAreSeenAndRecorded) {
    struct Case {
        std::string name, method, path, header;
        int status;
    };
    const std::vector<Case> cases = {
        {"health check with an empty device token", "GET", "healthcheck", "X-Device-Token", 400},
        {"health check with an empty bearer", "GET", "healthcheck", "Authorization", 400},
        {"log with an empty device token", "POST", "log", "X-Device-Token", 400},
        {"data with an empty bearer", "GET", "nodes/index-with-limit", "Authorization", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        int fd = connectTo(service->port());
        ASSERT_GE(fd, 0);
        std::string request = c.method + " /api/v1/" + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey +
                              "\r\nAccept: application/json\r\nUser-Agent: " + userAgent + "\r\n";
        if (c.path.starts_with("nodes/") && c.header != "X-Device-Token") request += "X-Device-Token: " + device + "\r\n";
        request += c.header + ":\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply;
        auto records = service->requests();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, c.status);
        EXPECT_EQ(records[0].header(c.header), std::optional<std::string>(""));
    }
}

TEST_F(FaultTest, ARequestTooLongInComingLosesItsConnectionButAnAnswerTakesItsTime) {
    Emulator::ServiceOptions options{apiKey, clock, {}, true};
    options.requestReadLimit = std::chrono::milliseconds(200);
    Emulator::Service strict(options);
    strict.start();
    strict.addAccount(account());
    const std::string token = strict.issueTokens(7).accessToken;
    const std::string approved = strict.registerDevice(7);

    // A head that ends in a bare LF is still coming too: the parser waits for a blank line in CRLF.
    for (const std::string start : {"GET /api/v1/healthcheck HTTP/1.1\r\n", "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\n"}) {
        SCOPED_TRACE(start);
        int fd = connectTo(strict.port());
        ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without an answer
        ::close(fd);
    }

    // A request being answered is not cut, however long its answer takes.
    Emulator::Fault slowAnswer;
    slowAnswer.delay = std::chrono::milliseconds(600);
    strict.addFault("nodes/index-with-limit", slowAnswer);
    httplib::Client client(strict.origin());
    EXPECT_EQ(answer(client.Get("/api/v1/nodes/index-with-limit", headers(token, approved))).status, 200);
}

// A request head is bounded: past its bytes, or one header line past the parser's own bound, it is
// answered 431 and the connection closes, by the thread that watches heads coming, so clients
// sending huge heads never hold the workers the others wait for.
TEST_F(FaultTest, HeadsPastTheirBoundAreAnswered431AndClosedWithoutHoldingTheWorkers) {
    Emulator::ServiceOptions options{apiKey, clock, {}, true};
    options.maxConnections = 2;
    Emulator::Service small(options);
    small.start();
    const std::string start = "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey +
                              "\r\nUser-Agent: " + userAgent + "\r\n";
    std::string manyLines;
    for (int i = 0; manyLines.size() < (70 << 10); ++i) manyLines += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    struct Case {
        std::string name, request;
    };
    const std::vector<Case> cases{
        {"one header line of 1 MB, never finished", start + "X-Big: " + std::string(1 << 20, 'a')},
        {"a whole head of 70 KiB in short lines", start + manyLines + "\r\n"},
        {"one whole header line of 9 KiB", start + "X-Long: " + std::string(9 << 10, 'l') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // More such clients than workers, each sending from a thread of its own.
        std::vector<int> clients;
        std::vector<std::thread> senders;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(connectTo(small.port()));
            senders.emplace_back([fd = clients.back(), &c] { ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL); });
        }
        for (int fd : clients) {
            auto reply = readUntilClosed(fd);
            EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 431 ", 0), 0u) << reply.bytes.substr(0, 300);
            EXPECT_NE(reply.bytes.find("Connection: close\r\n"), std::string::npos) << reply.bytes.substr(0, 300);
            EXPECT_NE(reply.bytes.find("HEADER_TOO_LARGE"), std::string::npos);
            EXPECT_TRUE(reply.closed);
        }
        httplib::Client prompt(small.origin());
        prompt.set_read_timeout(std::chrono::seconds(4));  // below the server's own per-read time-out of 5 s
        auto answered = prompt.Get("/api/v1/healthcheck", keyOnlyHeaders());
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, 200);
        for (auto& sender : senders) sender.join();
        for (int fd : clients) ::close(fd);
    }

    // A head within both bounds is answered.
    std::string within;
    for (int i = 0; within.size() < (60 << 10); ++i) within += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
    int fd = connectTo(small.port());
    const std::string request = start + within + "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    auto reply = readUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 200 ", 0), 0u) << reply.bytes.substr(0, 300);
}

// The thread that watches request heads may run late (a busy machine): a request that came while it
// was late is answered, not taken for a connection that stayed silent past the idle limit of 1 s.
TEST_F(FaultTest, ARequestThatCameWhileTheWatcherWasLateIsAnswered) {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = true, paused = false, released = false;
    Emulator::ServiceOptions options{apiKey, clock, {}, true};
    options.beforeHeadsJudged = [&](std::size_t waiting) {
        std::unique_lock lock(mutex);
        if (!armed || waiting == 0) return;
        armed = false;
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    Emulator::Service late(options);
    late.start();
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    // Whatever happens below, the watcher goes on before the service stops.
    std::unique_ptr<void, std::function<void(void*)>> releasing(&late, [&](void*) { release(); });
    // The connection waits for its head, and the watcher has looked at it and seen nothing yet.
    int fd = connectTo(late.port());
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return paused; });
    }
    const std::string request = "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey +
                                "\r\nUser-Agent: " + userAgent + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The watcher stays late past the idle limit, with the request already come.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    release();
    auto reply = readUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 200 ", 0), 0u) << reply.bytes.substr(0, 300);
}

// A request the parser cannot read gets one answer, and its connection closes with it: what follows
// is no request, and the connection is not held until the read limit.
TEST_F(FaultTest, ARequestThatCannotBeReadGetsOne400AndItsConnectionCloses) {
    const std::string nul(1, '\0');
    struct Case {
        std::string name, request;
    };
    const std::vector<Case> cases{
        {"a NUL in the target", "GET /api/v1/health" + std::string(1, '\0') + "check HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"},
        {"no version", "GET /api/v1/healthcheck\r\nHost: 127.0.0.1\r\n\r\n"},
        {"a request line ending in a bare LF", "GET /api/v1/healthcheck HTTP/1.1\nHost: 127.0.0.1\n\n"},
        // Each would pass its check were the value cut at the NUL.
        {"a NUL in the key's value", "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey + nul +
                                         "garbage\r\nAccept: application/json\r\nUser-Agent: " + userAgent + "\r\n\r\n"},
        {"a NUL in the agent's value", "GET /api/v1/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nX-V4-Api-Token: " + apiKey +
                                           "\r\nAccept: application/json\r\nUser-Agent: " + userAgent + nul + "evil\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(service->port());
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
        auto reply = readUntilClosed(fd);
        ::close(fd);
        EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 400 ", 0), 0u) << reply.bytes;
        EXPECT_EQ(answersIn(reply.bytes), 1u) << reply.bytes;
        EXPECT_NE(reply.bytes.find("Connection: close\r\n"), std::string::npos) << reply.bytes;
        EXPECT_EQ(reply.bytes.find("Keep-Alive"), std::string::npos) << reply.bytes;
        EXPECT_TRUE(reply.closed) << "the connection was held open";
    }
    EXPECT_EQ(get("healthcheck").status, 200);
}

class EmulatorProgramTest : public VelmoraTest::IsolatedTest {};

TEST_F(EmulatorProgramTest, WritesAPrivateConfigOnceListeningAndStopsOnSIGTERM) {
    auto config = root / "service.json";
    auto output = root / "out.txt";
    // The program prints its base URL on stdout; a small shell redirect captures it.
    auto pid = Platform::Process::spawn("/bin/sh", {"-c", std::string("exec \"$0\" --port 0 --seed \"$1\" --api-key K --write-config \"$2\" > \"$3\""),
                                                    VELMORA_SERVICE_EMULATOR, std::string(VELMORA_SOURCE_DIR) + "/Emulator/demo-seed.json",
                                                    config.string(), output.string()});
    ASSERT_TRUE(pid);
    for (int i = 0; i < 2000 && !std::filesystem::exists(config); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(config));
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    json written = json::parse(readFile(config));
    std::string base = written["apiBaseURL"];
    EXPECT_EQ(written["apiKey"], "K");
    EXPECT_TRUE(written.contains("ssoWebDomain") && written.contains("helpURL"));
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);

    httplib::Client client(base.substr(0, base.size() - std::string("/api/v1/").size()));
    auto login = client.Post("/api/v1/drive/auth/login",
                             {{"X-V4-Api-Token", "K"}, {"Accept", "application/json"}, {"User-Agent", "Quorbel/1.0.0"}},
                             R"({"domain":"demo","loginId":"demo","password":"demo-password"})", "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);

    ::kill(*pid, SIGTERM);
    EXPECT_EQ(Platform::Process::wait(*pid), 0);
    EXPECT_EQ(readFile(output), base + "\n");
}

}  // namespace
}  // namespace EmulatorTest
