#pragma once
// A running emulator on the test's manual clock, the service configuration that points at it, and a
// signed-in account (acme / taro, user 7, approved device) whose session is stored in the keychain
// as the application stores it at sign-in.
#include "Emulator/Service.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/NodeListingResponses.h"
#include "tests/support/TestEnvironment.h"

#include <memory>
#include <string>

namespace CredentialsTest {

inline const std::string factoryAPIKey = "factory-test-key-0123456789abcde";

class FactoryFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        installKeychain();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{factoryAPIKey, clock, {}, true});
        service->start();
        writeFile(DriveServiceConfiguration::fileURL(),
                  nlohmann::json({{"apiBaseURL", service->baseURL()}, {"apiKey", factoryAPIKey},
                                  {"ssoWebDomain", "sso.velmora.test"}})
                      .dump());
        DriveServiceConfiguration::resetSharedForTesting();

        Emulator::Account account;
        account.company = "acme";
        account.loginId = "taro";
        account.password = "p@ss-word";
        account.userId = 7;
        account.userName = "山田 太郎";
        account.requiresDeviceApproval = true;
        service->addAccount(account);
        deviceToken = service->registerDevice(7);
        signIn();
    }
    void TearDown() override {
        service.reset();
        DriveSharedState::setOnAuthExpired(nullptr);
        DriveSharedState::setCurrentAccount(std::nullopt);
        IsolatedTest::TearDown();
    }
    // The in-memory keychain of IsolatedTest unless a suite uses another.
    virtual void installKeychain() {}

    // What the application stores after a successful sign-in.
    void signIn() {
        tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(DriveSharedState::Account{"acme", "taro", 7});
        DriveSharedState::saveSession(
            DriveSharedState::Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7, std::nullopt, 10});
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{deviceToken},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }

    // A minimal data request through the client's send rule: the drive's top level.
    static NodesResponse listTop(DriveAPIClient& client) {
        return client.send<NodesResponse>([&] { return client.makeIndexRequest({{"depth", "1"}}); });
    }
    std::size_t refreshRequests() { return service->requests("drive/auth/refresh").size(); }
    std::string storedAccessToken() {
        auto session = DriveSharedState::loadSession();
        return session ? session->accessToken : "";
    }

    std::unique_ptr<Emulator::Service> service;
    std::string deviceToken;
    Emulator::TokenPair tokens;
};

}  // namespace CredentialsTest
