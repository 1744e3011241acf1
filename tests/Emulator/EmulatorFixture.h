#pragma once
// A running emulator on the test's manual clock, and a raw HTTP client that speaks to it.
#include "Emulator/Service.h"
#include "tests/support/TestEnvironment.h"

#include <httplib.h>

#include <memory>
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

    httplib::Headers headers(const std::string& accessToken = {}, const std::string& deviceToken = {}) {
        httplib::Headers h{{"X-V4-Api-Token", apiKey}, {"Accept", "application/json"}};
        if (!accessToken.empty()) h.emplace("Authorization", "Bearer " + accessToken);
        if (!deviceToken.empty()) h.emplace("X-Device-Token", deviceToken);
        return h;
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
        return post(path, body, headers(accessToken));
    }
    Answer get(const std::string& path, const std::string& accessToken = {}) {
        return answer(http->Get(("/api/v1/" + path).c_str(), headers(accessToken)));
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

    std::unique_ptr<Emulator::Service> service;
    std::unique_ptr<httplib::Client> http;
};

}  // namespace EmulatorTest
