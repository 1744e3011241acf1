#pragma once
// A running emulator on the test's manual clock, a service configuration that points at it, and a
// signed-in account whose tokens a fresh DriveAPIClient starts from.
#include "tests/support/APIErrorCapture.h"
#include "Emulator/Service.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/NodeListingResponses.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ClientTest {

using nlohmann::json;

inline const std::string apiKey = "client-test-key-0123456789abcdef";

class ClientFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // A service beside real programs stamps its changes on the time they keep, or the programs'
        // polls (which ask what changed since their own time) never see them.
        service = std::make_unique<Emulator::Service>(
            Emulator::ServiceOptions{apiKey, serviceOnSystemClock ? nullptr : clock, retention, true});
        service->start();
        writeFile(DriveServiceConfiguration::fileURL(), json({{"apiBaseURL", service->baseURL()},
                                                              {"apiKey", apiKey},
                                                              {"ssoWebDomain", "sso.velmora.test"}})
                                                            .dump());
        DriveServiceConfiguration::resetSharedForTesting();
    }
    void TearDown() override {
        service.reset();
        IsolatedTest::TearDown();
    }

    // Set before SetUp: the emulator reads the system clock instead of the test's manual one.
    bool serviceOnSystemClock = false;

    // An account as the service usually has them: data requests need an approved device.
    Emulator::Account account(std::int64_t userId = 7) {
        Emulator::Account spec;
        spec.company = "acme";
        spec.loginId = "taro";
        spec.password = "p@ss-word";
        spec.userId = userId;
        spec.userName = "山田 太郎";
        return spec;
    }
    // Adds the account with an approved device (`device`) when it needs one.
    void addAccount(const Emulator::Account& details) {
        service->addAccount(details);
        if (details.requiresDeviceApproval) device = service->registerDevice(details.userId);
    }

    // A client over its own session with at most 10 connections per host, as the factory makes them.
    std::unique_ptr<DriveAPIClient> makeClient(const Emulator::TokenPair& tokens,
                                               std::optional<std::string> deviceToken = std::nullopt,
                                               std::optional<DriveAPIClient::RotationCoordinator> coordinator = std::nullopt,
                                               std::optional<DriveAPIClient::NodePlacement> placement = std::nullopt) {
        auto config = DriveAPIClient::makeSessionConfiguration();
        config.maxConnectionsPerHost = 10;
        return std::make_unique<DriveAPIClient>(
            apiKey, tokens.accessToken, tokens.refreshToken, std::move(deviceToken),
            [this](const std::string& access, const std::string& refresh) {
                ++tokensUpdated;
                lastUpdate = {access, refresh};
            },
            std::move(coordinator), std::make_shared<Platform::Http::Session>(config), std::move(placement));
    }

    // A minimal data request through the send rule: the drive's top level.
    static NodesResponse listTop(DriveAPIClient& client) {
        return client.send<NodesResponse>([&] { return client.makeIndexRequest({{"depth", "1"}}); });
    }

    static Emulator::Fault answer(int status, std::string body = "{}") {
        Emulator::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        return fault;
    }
    // The connection breaks in the middle of the answer. (A connection closed before any answer
    // is retried by curl on a new one, as a stale kept-alive connection would be.)
    static Emulator::Fault broken() {
        Emulator::Fault fault;
        fault.status = 200;
        fault.body = R"({"nodes": [], "status": "ok"})";
        fault.truncateAfter = 5;
        return fault;
    }
    static std::string errorBody(const std::string& code) {
        return json({{"message", "refused"}, {"errors", {{"message", "refused"}, {"code", code}}}}).dump();
    }

    Emulator::BodyRetention retention;  // set before SetUp to keep more of the request bodies
    std::unique_ptr<Emulator::Service> service;
    std::string device;  // the approved device of the account added by addAccount
    std::atomic<int> tokensUpdated{0};
    TokenPair lastUpdate;
};

using VelmoraTest::apiError;

}  // namespace ClientTest
