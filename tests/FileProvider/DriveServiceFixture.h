/*
 * Gives a test a live local service and then stores the address, key, session and device
 * credential where the extension looks them up by itself, so nothing has to be injected into the
 * code under test. SetUp goes outside in: the base fixture, the running service, the configuration
 * file that needs its URL, then the account whose issued tokens go into the saved session. User id
 * 7 ties the emulator's account, the device, the tokens and the session together. A derived
 * fixture calls this SetUp before its own steps and this TearDown after them, because the service
 * exists only in between.
 */
#pragma once
// The extension against the emulator: a running service on the test's manual clock with a small
// drive, the service configuration that points at it, and the account acme / taro (user 7) signed in
// as the application leaves it (account, session, approved device), selected for its domain.
#include "Emulator/Service.h"
#include "ExtensionTestSupport.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <memory>
#include <string>

namespace ExtensionTest {

inline const std::string serviceAPIKey = "fp-test-key-0123456789abcdef0123";

// base-shared "共有フォルダ" { sales "営業部" { quote, minutes, y2026 { plan } }, memo }
inline const char* const seededDrive = R"([
    {"type": "base", "name": "共有フォルダ", "id": "base-shared", "children": [
        {"type": "folder", "name": "営業部", "id": "sales", "children": [
            {"type": "file", "name": "見積書.xlsx", "id": "quote", "content": "quote v1"},
            {"type": "file", "name": "議事録.docx", "id": "minutes", "content": "minutes v1"},
            {"type": "folder", "name": "2026", "id": "y2026", "children": [
                {"type": "file", "name": "計画.txt", "id": "plan", "content": "plan"}]}]},
        {"type": "file", "name": "メモ.txt", "id": "memo", "content": "memo"}]}])";

class DriveServiceFixture : public ExtensionTestBase {
protected:
    void SetUp() override {
        ExtensionTestBase::SetUp();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{serviceAPIKey, clock, {}, true});
        service->start();
        writeFile(DriveServiceConfiguration::fileURL(),
                  nlohmann::json({{"apiBaseURL", service->baseURL()}, {"apiKey", serviceAPIKey}}).dump());
        // The shared configuration is reset only after the file is written, so that the next use
        // reads this service's URL and key, not those of an earlier test.
        DriveServiceConfiguration::resetSharedForTesting();
        Emulator::Account account;
        account.company = "acme";
        account.loginId = "taro";
        account.password = "p@ss-word";
        account.userId = 7;
        account.userName = "山田 太郎";
        service->addAccount(account);
        service->withDrive([](Emulator::Drive& drive) { drive.seed(nlohmann::json::parse(seededDrive)); });
        deviceToken = service->registerDevice(7);
        auto tokens = service->issueTokens(7);
        DriveSharedState::setActiveAccount(accountRecord());
        DriveSharedState::saveSession(
            DriveSharedState::Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7, std::nullopt, 10});
        DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{deviceToken},
                                               DriveSharedState::deviceKeychainAccount,
                                               DriveSharedState::legacyDeviceFile());
    }
    void TearDown() override {
        // The service is destroyed while the base fixture's state still stands, and the
        // configuration is reset so that its URL does not outlive it.
        service.reset();
        DriveServiceConfiguration::resetSharedForTesting();
        ExtensionTestBase::TearDown();
    }

    static DriveSharedState::Account accountRecord() { return DriveSharedState::Account{"acme", "taro", 7}; }
    // The identifier is built from the same accountRecord() that SetUp makes active, so the
    // extension opened for this domain finds the session saved there.
    static Platform::FileProvider::Domain accountDomain() {
        return Platform::FileProvider::Domain{DriveSharedState::domainIdentifierPrefix + DriveSharedState::accountKey(accountRecord()),
                                              "Velmora - taro"};
    }
    std::size_t listingRequests() { return service->requests("nodes/index-with-limit").size(); }

    std::unique_ptr<Emulator::Service> service;
    std::string deviceToken;
};

}  // namespace ExtensionTest
