#include "tests/Emulator/EmulatorFixture.h"

#include "Platform/Process.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <zlib.h>

namespace EmulatorTest {
namespace {

class FaultTest : public EmulatorFixture {
protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        service->addAccount(account());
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

TEST_F(FaultTest, TheRequestLogKeepsHeadersAndBodiesButOnlyLengthAndCRCOfChunks) {
    post("nodes/delete", json::array(), headers(token, "device-1"));
    auto deletes = service->requests("nodes/delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "POST");
    EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(deletes[0].header("X-Device-Token"), "device-1");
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
                          "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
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
    ASSERT_EQ(answer(http->Post(("/api/v1/log/file/" + uploadId).c_str(), headers(), chunkBody("b", "PK\x03\x04", 1, 1),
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
    service->seedBulk(100000);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return d.nodeCount(); }), 100002u);
    service->setListingLimit(1000);
    std::string bulk = *service->idForPath("/Bulk");
    auto page = get("nodes/index-with-limit?id=" + bulk, token);
    EXPECT_EQ(page.body["exceedsLimit"], true);
    EXPECT_EQ(page.body["nodes"].size(), 1000u);
    EXPECT_EQ(get("nodes/index-with-limit?id=" + bulk + "&depth=1", token).body["nodes"].size(), 991u);  // folders of 1 + 100 nodes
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
    auto login = client.Post("/api/v1/drive/auth/login", {{"X-V4-Api-Token", "K"}},
                             R"({"domain":"demo","loginId":"demo","password":"demo-password"})", "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);

    ::kill(*pid, SIGTERM);
    EXPECT_EQ(Platform::Process::wait(*pid), 0);
    EXPECT_EQ(readFile(output), base + "\n");
}

}  // namespace
}  // namespace EmulatorTest
