#pragma once
// Fixtures of the credential tests: a session, the state and account directories, log lines.
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "tests/support/TestEnvironment.h"

#include <string>
#include <vector>

namespace CredentialsTest {

inline DriveSharedState::Session makeSession(const std::string& accessToken = "access-old",
                                             const std::string& refreshToken = "refresh-old") {
    DriveSharedState::Session session;
    session.domain = "acme";
    session.loginId = "taro.yamada";
    session.accessToken = accessToken;
    session.refreshToken = refreshToken;
    session.userId = 42;
    return session;
}

class CredentialsTestBase : public VelmoraTest::IsolatedTest {
protected:
    static std::filesystem::path state() { return DriveSharedState::stateDirectory(); }
    // Makes acme / taro.yamada / 42 the current account and answers its directory.
    std::filesystem::path useAccount() {
        DriveSharedState::setActiveAccount(makeSession().account());
        return DriveSharedState::currentAccountDirectory();
    }
    void TearDown() override {
        DriveSharedState::setCurrentAccount(std::nullopt);
        IsolatedTest::TearDown();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : journal.entries()) out.push_back(e.message);
        return out;
    }
    // No log line may carry any of these texts.
    void expectNoLineHolds(const std::vector<std::string>& secrets) {
        for (const auto& line : messages()) {
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
};

}  // namespace CredentialsTest
