// The renewal ahead of time and at launch: when it is due, what a device refusal keeps, and the
// session held when the renewed one cannot be read back.
#include "Shared/DriveSharedStateTokens.h"
#include "tests/Controller/ControllerFixture.h"


namespace ControllerTest {
namespace {

class RenewalTest : public ControllerFixture {};

TEST_F(RenewalTest, ASessionWithoutARenewalTimeIsRenewedAfterTheFirstCycle) {
    signIn();
    auto stored = *DriveSharedState::loadSession();
    // Without refreshedAt the session has no age to measure. The renewal must then count as due,
    // send one request and store a time, so that the next cycle has something to compare.
    stored.refreshedAt.reset();
    DriveSharedState::saveSession(stored);
    makeController();
    run(controller->refreshTokensIfNeeded());
    EXPECT_EQ(service->requests("drive/auth/refresh").size(), 1u);
    EXPECT_TRUE(DriveSharedState::loadSession()->refreshedAt);
}

TEST_F(RenewalTest, ADeviceRefusalKeepsTheTokensAndRecordsTheRestriction) {
    // Thirteen hours on the manual clock make the session old enough for the renewal ahead of
    // time.
    signIn(clock->now() - 13h);
    const std::string pending = service->registerDevice(7, Emulator::DeviceState::pending);
    // The stored device is still pending, so the service refuses the renewal because of the device
    // and not because of the tokens.
    DriveSharedState::saveDeviceCredential(DriveSharedState::DeviceCredential{pending},
                                           DriveSharedState::deviceKeychainAccount, DriveSharedState::legacyDeviceFile());
    makeController();
    run(controller->refreshTokensIfNeeded());
    EXPECT_TRUE(logged("先回り更新がデバイス制限で拒否されました（トークンは保持）"));
    // The stored pair must be the old one: dropping it on a device refusal would sign the user
    // out.
    EXPECT_EQ(DriveSharedState::loadSession()->accessToken, tokens.accessToken);
    EXPECT_EQ(controller->deviceRestriction.get(), DriveDeviceStatus::pending);
    EXPECT_TRUE(DriveSharedState::loadDeviceRestriction());
    EXPECT_TRUE(controller->session.get());
}

TEST_F(RenewalTest, ARenewedSessionThatCannotBeReadBackLeavesTheHeldSessionWithTheNewPair) {
    signIn(clock->now() - 13h);
    makeController();
    Emulator::Fault held;
    // Stops the refresh at a gate, which lets the test break the keychain between the rotation's
    // read and its end.
    held.hold = "refresh";
    service->addFault("drive/auth/refresh", held);
    bool done = false;
    spawn(*loop, [&]() -> Task<> {
        co_await controller->refreshTokensIfNeeded();
        done = true;
    });
    // Short turns of the loop (each waits at most a millisecond for the workers) until the refresh
    // waits at the gate.
    for (int i = 0; i < 20000 && service->heldRequests("refresh") == 0; ++i)
        (void)runUntil([&] { return service->heldRequests("refresh") == 1; }, 1ms);
    ASSERT_EQ(service->heldRequests("refresh"), 1u);
    // The rotation has read the session; from now on the keychain cannot be read.
    keychain->setFailure(Platform::Keychain::MemoryBackend::Operation::copyMatching, Platform::Keychain::interactionNotAllowed);
    service->release("refresh");
    ASSERT_TRUE(runUntil([&] { return done; }));
    // Readable again before the checks below, which load the session from the same keychain.
    keychain->setFailure(Platform::Keychain::MemoryBackend::Operation::copyMatching, std::nullopt);

    ASSERT_TRUE(controller->session.get()) << "still signed in";
    const auto stored = DriveSharedState::loadSession();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->accessToken, tokens.accessToken);
    // The held session must carry the stored pair although it could not be read back; with the old
    // pair it would go on using replaced tokens.
    EXPECT_EQ(controller->session.get()->accessToken, stored->accessToken);
    EXPECT_EQ(controller->session.get()->refreshToken, stored->refreshToken);
    ASSERT_TRUE(controller->session.get()->refreshedAt);
    EXPECT_LT(std::chrono::abs(*controller->session.get()->refreshedAt - clock->now()), 1s);
}

TEST_F(RenewalTest, OnlyTheLaunchsRenewalFillsInAMissingUserId) {
    // Both operations get the same session without a user ID. The launch's must leave 7 in the
    // stored session, the one ahead of time must leave it empty.
    for (bool launch : {false, true}) {
        SCOPED_TRACE(launch ? "launch" : "ahead of time");
        // Signs in anew each round, because the round before has rotated the tokens.
        signIn();
        auto stored = *DriveSharedState::loadSession();
        stored.userId.reset();
        DriveSharedState::saveSession(stored);
        DriveSharedState::rotateTokens(stored.accessToken, [&](const std::string& refreshToken) {
            return launch ? DriveController::launchRefreshOperation(refreshToken, {})
                          : DriveController::proactiveRefreshOperation(refreshToken, {});
        });
        EXPECT_EQ(DriveSharedState::loadSession()->userId, launch ? std::optional<std::int64_t>(7) : std::nullopt);
    }
}

}  // namespace
}  // namespace ControllerTest
