#pragma once
// A running emulator on the test's manual clock, and a raw HTTP client that speaks to it.
#include "Emulator/Service.h"
#include "tests/support/TestEnvironment.h"

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

namespace EmulatorTest {

using nlohmann::json;

inline const std::string apiKey = "test-key-0123456789abcdef01234567";

class EmulatorFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{apiKey, clock, {}, true});
        service->start();
        http = std::make_unique<httplib::Client>(service->origin());
    }
    void TearDown() override {
        http.reset();
        service.reset();
        IsolatedTest::TearDown();
    }

    // An account as the service usually has them: data requests need an approved device.
    Emulator::Account account(std::int64_t userId = 7, const std::string& loginId = "taro") {
        Emulator::Account details;
        details.company = "acme";
        details.loginId = loginId;
        details.password = "p@ss-word";
        details.userId = userId;
        details.userName = "山田 太郎";
        details.maxFolderDepth = 3;
        return details;
    }
    // Adds the account and, when it needs one, an approved device that `headers` then sends.
    void addAccount(const Emulator::Account& details) {
        service->addAccount(details);
        if (details.requiresDeviceApproval) device = service->registerDevice(details.userId);
    }

    // The headers the client sends. No device token given: the fixture's approved device, if any.
    httplib::Headers headers(const std::string& accessToken = {}, std::optional<std::string> deviceToken = std::nullopt) {
        httplib::Headers h{{"X-V4-Api-Token", apiKey}, {"Accept", "application/json"}, {"User-Agent", userAgent}};
        if (!accessToken.empty()) h.emplace("Authorization", "Bearer " + accessToken);
        const std::string sent = deviceToken.value_or(device);
        if (!sent.empty()) h.emplace("X-Device-Token", sent);
        return h;
    }

    // What the client sends where only the API key belongs: the health check, the release record
    // and the log endpoints.
    httplib::Headers keyOnlyHeaders() { return {{"X-V4-Api-Token", apiKey}, {"Accept", "application/json"}, {"User-Agent", userAgent}}; }
    static bool keyOnly(const std::string& path) {
        return path.starts_with("healthcheck") || path.starts_with("installers") || path == "log" || path.starts_with("log/");
    }

    struct Answer {
        int status = 0;  // 0: no HTTP answer
        json body;
        std::string raw;
    };
    static Answer answer(const httplib::Result& result) {
        if (!result) return Answer{};
        Answer a{result->status, json::parse(result->body, nullptr, false), result->body};
        return a;
    }
    Answer post(const std::string& path, const json& body, const httplib::Headers& h) {
        return answer(http->Post(("/api/v1/" + path).c_str(), h, body.dump(), "application/json"));
    }
    Answer post(const std::string& path, const json& body, const std::string& accessToken = {}) {
        return post(path, body, keyOnly(path) ? keyOnlyHeaders() : headers(accessToken));
    }
    Answer get(const std::string& path, const std::string& accessToken = {}) {
        return answer(http->Get(("/api/v1/" + path).c_str(), keyOnly(path) ? keyOnlyHeaders() : headers(accessToken)));
    }

    // The payload the client sends for a node as the service lists it: every one of its 22 keys,
    // the optional ones as null.
    static json payload(const json& node) {
        const std::string now = "2026-12-15T00:41:07.1230000";
        const bool folder = node.value("nodeType", "") != "file";
        auto orNull = [&](const char* key) { return node.contains(key) ? node[key] : json(nullptr); };
        return {{"nodeId", node["nodeId"]},
                {"nodeType", node["nodeType"]},
                {"name", node["name"]},
                {"parentDirectory", node.value("parentDirectory", "")},
                {"parentNodeId", node.value("parentNodeId", "")},
                {"creationTime", node.value("creationTime", now)},
                {"lastAccessTime", node.value("lastAccessTime", now)},
                {"lastWriteTime", node.value("lastWriteTime", now)},
                {"changeTime", node.value("changeTime", now)},
                {"size", node.value("size", 0)},
                {"allocationSize", node.value("allocationSize", node.value("size", 0))},
                {"attributes", node.value("attributes", folder ? 16 : 128)},
                {"serverTimestamp", orNull("serverTimestamp")},
                {"driveTimestamp", 639012345678900000},
                {"isTemporaryFile", false},
                {"viewPermission", true},
                {"editPermission", true},
                {"adminPermission", true},
                {"virusScanStatus", 0},
                {"fileProtected", nullptr},
                {"hash", orNull("hash")},
                {"driveId", "drive-1"}};
    }
    static json moveBody(const json& target, const json& source) {
        return {{"targetNode", payload(target)}, {"sourceNode", payload(source)}, {"overwrittenNode", nullptr}};
    }

    // The chunk body a client sends: file part "chunk", then "chunkIndex" and "chunkTotal".
    static std::string chunkBody(const std::string& boundary, const std::string& bytes, int index, int total) {
        const std::string crlf = "\r\n";
        return "--" + boundary + crlf + "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"" + crlf +
               "Content-Type: application/octet-stream" + crlf + crlf + bytes + crlf + "--" + boundary + crlf +
               "Content-Disposition: form-data; name=\"chunkIndex\"" + crlf + crlf + std::to_string(index) + crlf + "--" +
               boundary + crlf + "Content-Disposition: form-data; name=\"chunkTotal\"" + crlf + crlf + std::to_string(total) +
               crlf + "--" + boundary + "--" + crlf;
    }
    Answer postChunk(const std::string& uploadId, const std::string& body, const std::string& boundary,
                     const std::string& accessToken) {
        return answer(http->Post(("/api/v1/nodes/file/" + uploadId).c_str(), headers(accessToken), body,
                                 ("multipart/form-data; boundary=" + boundary).c_str()));
    }

    static inline const std::string userAgent = "Quorbel/1.0.0";
    std::unique_ptr<Emulator::Service> service;
    std::unique_ptr<httplib::Client> http;
    std::string device;  // the approved device of the account added by addAccount
};

}  // namespace EmulatorTest
