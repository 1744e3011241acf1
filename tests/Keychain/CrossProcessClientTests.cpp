// Clients of one stored session in several programs (the test helper), sharing the real keyring:
// one refresh for all of them, a refused refresh that stops every program from building one, and a
// program's kept session and client that follow another program's rotation or sign-out.
#include "Platform/Files.h"
#include "Platform/Keychain.h"
#include "Platform/Process.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Credentials/FactoryFixture.h"

#include <thread>

namespace fs = std::filesystem;
using namespace DriveSharedState;

namespace {

class CrossProcessClientTest : public CredentialsTest::FactoryFixture {
protected:
    void installKeychain() override {
        keychain.reset();
        Platform::Keychain::setBackend(nullptr);  // the Secret Service of with-keyring.sh
        DriveKeychain::deleteAll();
    }
    void TearDown() override {
        DriveKeychain::deleteAll();
        FactoryFixture::TearDown();
    }
    static void waitFor(const fs::path& file) {
        while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

TEST_F(CrossProcessClientTest, TwoProgramsMeetingA401ShareOneRefresh) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/with-keyring.sh";
    // A slow refresh, so that the second program's 401 arrives while the first holds the token lock.
    Emulator::Fault slow;
    slow.delay = std::chrono::milliseconds(400);
    service->addFault("drive/auth/refresh", slow);

    fs::path go = root / "go";
    std::vector<pid_t> helpers;
    for (const char* name : {"a", "b"}) {
        auto pid = Platform::Process::spawn(helperPath(), {"client-list", (root / name).string(), go.string()});
        ASSERT_TRUE(pid);
        helpers.push_back(*pid);
    }
    waitFor(root / "a");
    waitFor(root / "b");  // both clients hold the old pair
    service->expireAccessTokens();
    Platform::Files::writeAtomically(go, "go");
    for (pid_t pid : helpers) EXPECT_EQ(Platform::Process::wait(pid), 0);

    EXPECT_EQ(refreshRequests(), 1u);
    std::string renewed = storedAccessToken();
    EXPECT_NE(renewed, tokens.accessToken);
    auto listings = service->requests("nodes/index-with-limit");
    ASSERT_EQ(listings.size(), 4u);
    std::size_t refused = 0, resent = 0;
    for (const auto& r : listings) {
        if (r.status == 401 && r.header("Authorization") == "Bearer " + tokens.accessToken) ++refused;
        if (r.status == 200 && r.header("Authorization") == "Bearer " + renewed) ++resent;
    }
    EXPECT_EQ(refused, 2u);
    EXPECT_EQ(resent, 2u);
    EXPECT_FALSE(isAuthExpired(*loadSession()));
}

TEST_F(CrossProcessClientTest, RefusedRefreshInOneProgramLeavesNoClientInAny) {
    service->expireAccessTokens();
    service->expireRefreshTokens();
    fs::path go = root / "go";
    Platform::Files::writeAtomically(go, "go");
    EXPECT_EQ(runHelper({"client-list", (root / "ready").string(), go.string()}), 4);

    EXPECT_TRUE(isAuthExpired(*loadSession()));
    EXPECT_EQ(loadAuthExpiry()->accessToken, authExpiryDigest(tokens.accessToken));
    auto notifications = openMetadataStore().notifications(false);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].body, "再ログインしてください。");
    EXPECT_EQ(makeAPIClient(), nullptr);
    EXPECT_EQ(runHelper({"client-make"}), 3);
    EXPECT_EQ(refreshRequests(), 1u);

    signIn();  // a new sign-in anywhere lifts it for every program
    EXPECT_EQ(runHelper({"client-make"}), 0);
}

TEST_F(CrossProcessClientTest, AKeptSessionAndClientFollowAnotherProgramsRotationAndSignOut) {
    SharedAPIClient shared(makeClientSession());
    auto first = shared.client();
    ASSERT_TRUE(first);
    listTop(*first);
    EXPECT_EQ(shared.client(), first);  // kept while nothing changed
    EXPECT_EQ(loadSession()->accessToken, tokens.accessToken);

    // Another program meets a 401 and renews the pair under the token lock.
    service->expireAccessTokens();
    fs::path go = root / "go";
    Platform::Files::writeAtomically(go, "go");
    ASSERT_EQ(runHelper({"client-list", (root / "ready").string(), go.string()}), 0);
    ASSERT_EQ(refreshRequests(), 1u);
    const std::string renewed = storedAccessToken();
    ASSERT_NE(renewed, tokens.accessToken);

    EXPECT_EQ(loadSession()->accessToken, renewed);
    auto second = shared.client();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->accessToken(), renewed);
    listTop(*second);
    EXPECT_EQ(refreshRequests(), 1u);  // this program sent the renewed token at once
    auto last = service->requests("nodes/index-with-limit").back();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("Authorization"), "Bearer " + renewed);

    // Another program signs out: no session here, no client.
    ASSERT_EQ(runHelper({"session-sign-out"}), 0);
    EXPECT_EQ(loadSession(), std::nullopt);
    EXPECT_EQ(shared.client(), nullptr);
}

}  // namespace
