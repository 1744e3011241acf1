/*
 * Checks how a client gets, renews and loses its tokens: by password, two-factor challenge, single
 * sign-on, refresh and logout, with device approval as a further gate. Tests act as the client
 * through post and get, and as the administrator or browser through the service object, which
 * approves devices, completes sessions or issues tokens directly. Tokens taken from an answer are
 * then tried on a data request, to show whether they really work. Time moves by the emulator's
 * clock, so expiry needs no waiting. Accounts must exist before a sign-in or issueTokens.
 */
#include "tests/Emulator/EmulatorFixture.h"

namespace EmulatorTest {
namespace {

class SignInTest : public EmulatorFixture {};

// The defaults match the account that account() builds, so credentials() alone is a correct
// sign-in. The loginId is fixed, and tests for another user write out their own body.
json credentials(const std::string& password = "p@ss-word", const std::string& domain = "acme") {
    return {{"domain", domain}, {"loginId", "taro"}, {"password", password}};
}

TEST_F(SignInTest, PasswordSignInAnswersTokensThatOpenTheDataRequests) {
    auto details = account();
    details.requiresDeviceApproval = false;  // the exception: no device needed, none reported
    service->addAccount(details);
    EXPECT_EQ(post("drive/auth/login", credentials("wrong")).status, 401);
    // An unknown company answers 404 before the password matters, while a wrong password for a
    // known account answers 401.
    EXPECT_EQ(post("drive/auth/login", {{"domain", "other"}, {"loginId", "taro"}, {"password", "x"}}).status, 404);

    auto signedIn = post("drive/auth/login", credentials("p@ss-word", "ACME"));  // company compared without case
    ASSERT_EQ(signedIn.status, 200);
    EXPECT_EQ(signedIn.body["userId"], 7);
    EXPECT_EQ(signedIn.body["max_folder_depth"], 3);
    EXPECT_FALSE(signedIn.body.contains("device_status"));
    std::string access = signedIn.body["userAccessToken"];
    // The token works without a device only because approval was switched off for this account.
    EXPECT_EQ(get("nodes/index-with-limit", access).status, 200);
    EXPECT_EQ(get("nodes/index-with-limit", "not-a-token").status, 401);

    // The client API key is checked before anything else, and refused with 403 (not a user's fault).
    auto noKey = answer(http->Get("/api/v1/healthcheck"));
    EXPECT_EQ(noKey.status, 403);
    EXPECT_EQ(noKey.body["errors"]["code"], "INVALID_API_TOKEN");
    EXPECT_EQ(get("healthcheck").status, 200);
}

TEST_F(SignInTest, FirstLoginAndTwoFactorSetUpAreRefusedWithTheirStatuses) {
    auto first = account();
    first.firstTimeLogin = true;
    service->addAccount(first);
    // A second account with its own user id and login, so that both refusals can be tested side by
    // side.
    auto setUp = account(8, "hanako");
    setUp.twoFactorSetupRequired = true;
    service->addAccount(setUp);
    auto refused = post("drive/auth/login", credentials());
    EXPECT_EQ(refused.status, 403);
    // Other refusals share the status 403, so a client has to tell them apart by this code.
    EXPECT_EQ(refused.body["errors"]["code"], "FIRST_TIME_LOGIN");
    EXPECT_EQ(post("drive/auth/login", {{"domain", "acme"}, {"loginId", "hanako"}, {"password", "p@ss-word"}}).status, 412);
}

TEST_F(SignInTest, TwoFactorChallengeTakesTheCodeOrASingleUseRecoveryCode) {
    auto details = account();
    // Setting a code is what makes the password sign-in answer a challenge instead of tokens.
    details.totpCode = "123456";
    details.recoveryCodes = {"rc-1"};
    // The fixture's addAccount, unlike the service's, also leaves the default headers with an
    // approved device. Without it the device check would get in the way of the tokens expected
    // below.
    addAccount(details);

    auto challenge = post("drive/auth/login", credentials());
    // A challenge is answered with 200 as well, so the status alone doesn't mean that the user is
    // signed in.
    ASSERT_EQ(challenge.status, 200);
    EXPECT_EQ(challenge.body["two_factor"], true);
    EXPECT_FALSE(challenge.body.contains("userAccessToken"));
    std::string totp = challenge.body["totp_token"];
    // A wrong code doesn't spend the challenge: the next call passes with the same totp_token.
    EXPECT_EQ(post("drive/auth/two-factor-challenge/code", {{"totp_token", totp}, {"totp_code", "000000"}}).status, 401);
    auto passed = post("drive/auth/two-factor-challenge/code", {{"totp_token", totp}, {"totp_code", "123456"}});
    ASSERT_EQ(passed.status, 200);
    EXPECT_TRUE(passed.body.contains("userAccessToken"));
    // The challenge is spent with its success.
    EXPECT_EQ(post("drive/auth/two-factor-challenge/code", {{"totp_token", totp}, {"totp_code", "123456"}}).status, 401);

    std::string second = post("drive/auth/login", credentials()).body["totp_token"];
    EXPECT_EQ(post("drive/auth/two-factor-challenge/recovery", {{"totp_token", second}, {"recovery_code", "rc-1"}}).status, 200);
    // A fresh challenge, so the refusal below can only come from the recovery code, which the
    // second challenge used up.
    std::string third = post("drive/auth/login", credentials()).body["totp_token"];
    EXPECT_EQ(post("drive/auth/two-factor-challenge/recovery", {{"totp_token", third}, {"recovery_code", "rc-1"}}).status, 401);

    // A challenge lasts ten minutes on the emulator's clock.
    std::string late = post("drive/auth/login", credentials()).body["totp_token"];
    // One minute past the limit. The code sent next is the right one, so the age of the challenge
    // is what refuses it.
    clock->advance(std::chrono::minutes(11));
    EXPECT_EQ(post("drive/auth/two-factor-challenge/code", {{"totp_token", late}, {"totp_code", "123456"}}).status, 401);
}

TEST_F(SignInTest, SingleSignOnPollFollowsTheBrowserSession) {
    addAccount(account());
    const std::string session = "3f2b8c1e-0000-4000-8000-000000000001";
    // A session the emulator hasn't heard of reads as still open, not as an error. Comparing the
    // whole body also shows that nothing besides the result is sent.
    EXPECT_EQ(post("drive/auth/sso", {{"sessionId", session}}).body, json({{"result", 0}}));
    service->completeSSO(session, 7);
    auto done = post("drive/auth/sso", {{"sessionId", session}});
    EXPECT_EQ(done.body["result"], 1);
    EXPECT_EQ(done.body["userId"], 7);
    EXPECT_TRUE(done.body.contains("userAccessToken") && done.body.contains("refreshToken"));
    EXPECT_FALSE(done.body.contains("two_factor"));
    // The tokens are handed out once.
    EXPECT_EQ(post("drive/auth/sso", {{"sessionId", session}}).body["result"], 0);

    service->failSSO("other-session");
    // The poll has three results: 0 while open, 1 when completed and 2 when failed.
    EXPECT_EQ(post("drive/auth/sso", {{"sessionId", "other-session"}}).body["result"], 2);
}

TEST_F(SignInTest, DeviceApprovalGatesSignInDataAndRefresh) {
    auto details = account();
    details.requiresDeviceApproval = true;
    // Added through the service, so no device comes with the account and the test can walk through
    // every state from unregistered on.
    service->addAccount(details);

    auto unknown = post("drive/auth/login", credentials());
    ASSERT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body["device_status"], "not_registered");
    EXPECT_FALSE(unknown.body.contains("userAccessToken"));
    std::string application = unknown.body["device_application_token"];

    // Characters beyond the Basic Multilingual Plane are refused as invalid input.
    EXPECT_EQ(post("drive/device-applications", {{"device_application_token", application}, {"message", "よろしく🙏"}}).status, 422);
    // Succeeds with the token of the refused application above, so invalid input doesn't spend it.
    auto applied = post("drive/device-applications", {{"device_application_token", application}, {"message", "新しいMac"}});
    ASSERT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body["device_status"], "pending");
    std::string device = applied.body["device_token"];
    // The application token is single use.
    EXPECT_EQ(post("drive/device-applications", {{"device_application_token", application}}).status, 400);

    // Signs in anew on every call and sends the device token, so the answer shows the device's
    // state at that moment.
    auto loginAs = [&] { return post("drive/auth/login", credentials(), headers({}, device)).body; };
    EXPECT_EQ(loginAs()["device_status"], "pending");

    // Issued directly, since a sign-in gives no tokens while the device is pending. The same
    // access token is used through all the states below, which shows that the device is checked on
    // each data request and not just at sign-in.
    auto tokens = service->issueTokens(7);
    auto dataWith = [&](const std::string& token) {
        return answer(http->Get("/api/v1/nodes/index-with-limit", headers(token, device)));
    };
    EXPECT_EQ(dataWith(tokens.accessToken).body["errors"]["code"], "DEVICE_APPROVAL_PENDING");
    // Sends no device token, so the answer is "not registered" although the user has a device
    // pending.
    auto noDevice = get("nodes/index-with-limit", tokens.accessToken);
    EXPECT_EQ(noDevice.status, 403);
    EXPECT_EQ(noDevice.body["errors"]["code"], "DEVICE_NOT_REGISTERED");

    service->rejectDevice(device, "個人のPCは不可");
    auto rejected = loginAs();
    EXPECT_EQ(rejected["device_status"], "rejected");
    EXPECT_EQ(rejected["rejection_reason"], "個人のPCは不可");
    // A rejected device gets an application token again, as an unregistered one does.
    EXPECT_FALSE(rejected["device_application_token"].get<std::string>().empty());
    EXPECT_EQ(dataWith(tokens.accessToken).body["errors"]["code"], "DEVICE_REJECTED");

    // Approval works straight from the rejected state and keeps the same device token; further
    // down it also lifts a stop.
    service->approveDevice(device);
    auto approved = loginAs();
    EXPECT_EQ(approved["device_status"], "approved");
    EXPECT_TRUE(approved.contains("userAccessToken"));
    EXPECT_EQ(dataWith(tokens.accessToken).status, 200);

    service->stopDevice(device);
    EXPECT_EQ(dataWith(tokens.accessToken).body["errors"]["code"], "DEVICE_STOPPED");
    // The refresh token itself is still valid. The device's state refuses it, with 403 where a
    // spent token would give 401.
    auto refresh = post("drive/auth/refresh", {{"refreshToken", tokens.refreshToken}}, headers({}, device));
    EXPECT_EQ(refresh.status, 403);
    EXPECT_EQ(refresh.body["errors"]["code"], "DEVICE_STOPPED");
    EXPECT_EQ(loginAs()["device_status"], "stopped");

    // A denied single sign-on stays open, so the user may poll again once the device is approved.
    service->completeSSO("s1", 7);
    EXPECT_EQ(post("drive/auth/sso", {{"sessionId", "s1"}}, headers({}, device)).body["device_status"], "stopped");
    service->approveDevice(device);
    EXPECT_TRUE(post("drive/auth/sso", {{"sessionId", "s1"}}, headers({}, device)).body.contains("userAccessToken"));
}

TEST_F(SignInTest, RefreshTokensAreSingleUseAndTokensExpireOnTheClock) {
    addAccount(account());
    auto first = service->issueTokens(7);
    auto renewed = post("drive/auth/refresh", {{"refreshToken", first.refreshToken}});
    ASSERT_EQ(renewed.status, 200);
    std::string access = renewed.body["userAccessToken"], refresh = renewed.body["refreshToken"];
    // A refresh replaces both tokens, so a client has to store the new pair.
    EXPECT_NE(refresh, first.refreshToken);
    // The spent refresh token and the access token issued with it no longer work.
    EXPECT_EQ(post("drive/auth/refresh", {{"refreshToken", first.refreshToken}}).status, 401);
    EXPECT_EQ(get("nodes/index-with-limit", first.accessToken).status, 401);
    EXPECT_EQ(get("nodes/index-with-limit", access).status, 200);

    // Takes the access token past its lifetime, while the refresh token from the same answer still
    // works.
    clock->advance(std::chrono::seconds(3601));
    EXPECT_EQ(get("nodes/index-with-limit", access).status, 401);
    auto again = post("drive/auth/refresh", {{"refreshToken", refresh}});
    ASSERT_EQ(again.status, 200);
    std::string latest = again.body["userAccessToken"];
    // Ends the access tokens without moving the clock, so the refresh tokens keep their age.
    service->expireAccessTokens();
    EXPECT_EQ(get("nodes/index-with-limit", latest).status, 401);

    // A new session, so that the refresh token tried below is unused and fails for its expiry
    // alone.
    auto session = service->issueTokens(7);
    service->expireRefreshTokens();
    EXPECT_EQ(post("drive/auth/refresh", {{"refreshToken", session.refreshToken}}).status, 401);
}

TEST_F(SignInTest, LogoutEndsTheSession) {
    addAccount(account());
    auto tokens = service->issueTokens(7);
    EXPECT_EQ(post("drive/auth/logout", json(), headers(tokens.accessToken)).status, 200);
    EXPECT_EQ(get("nodes/index-with-limit", tokens.accessToken).status, 401);
    // Logout ends the refresh token along with the access token, so the session can't be renewed.
    EXPECT_EQ(post("drive/auth/refresh", {{"refreshToken", tokens.refreshToken}}).status, 401);
    EXPECT_EQ(post("drive/auth/logout", json(), headers(tokens.accessToken)).status, 401);
    // An expired access token ends nothing, as on every authenticated endpoint.
    auto expired = service->issueTokens(7);
    service->expireAccessTokens();
    EXPECT_EQ(post("drive/auth/logout", json(), headers(expired.accessToken)).status, 401);
    // The refused logout left the session alone: its refresh token still works.
    EXPECT_EQ(post("drive/auth/refresh", {{"refreshToken", expired.refreshToken}}).status, 200);
}

TEST_F(SignInTest, AnAccountNeedsAnApprovedDeviceUnlessToldOtherwise) {
    Emulator::Account details = account();
    ASSERT_TRUE(details.requiresDeviceApproval);  // the default of every account, seeded ones too
    addAccount(details);
    auto tokens = service->issueTokens(7);
    EXPECT_EQ(get("nodes/index-with-limit", tokens.accessToken).status, 200);  // with the approved device
    // A missing device token and an unknown one get the same answer, so both count as not
    // registered.
    for (const std::string& sent : {std::string(), std::string("unknown-device")}) {
        auto refused = answer(http->Get("/api/v1/nodes/index-with-limit", headers(tokens.accessToken, sent)));
        EXPECT_EQ(refused.status, 403) << sent;
        EXPECT_EQ(refused.body["errors"]["code"], "DEVICE_NOT_REGISTERED") << sent;
    }
    // An empty header is no header, on the sign-in endpoints as well.
    auto empty = post("drive/auth/login", credentials(), headers({}, std::string()));
    EXPECT_EQ(empty.body["device_status"], "not_registered");

    // The seeded account says nothing about approval and has no device, so the default applies and
    // its valid token is refused with 403.
    service->seed(json::parse(R"({"accounts": [{"company": "acme", "loginId": "jiro", "password": "pw", "userId": 9}]})"));
    auto seededTokens = service->issueTokens(9);
    EXPECT_EQ(answer(http->Get("/api/v1/nodes/index-with-limit", headers(seededTokens.accessToken, std::string()))).status, 403);
}

}  // namespace
}  // namespace EmulatorTest
