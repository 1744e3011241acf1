/*
 * Checks the calls made without a client object: sign-in by password, second factor or single
 * sign-on, device application, and token refresh. Most tests are tables of scripted answers;
 * verify() runs one call, sorts its end into outcome, API error, decoding failure or transport
 * failure, and compares it with an Expect, using describe() to turn outcomes into text. A queued
 * answer is consumed by the next call to its path, so the tables queue one before each call. Other
 * tests run real flows against the emulator's state, and the last one replays many of them to
 * search the journal and the log files for secrets.
 */
#include "tests/Client/ClientFixture.h"

#include "Shared/DriveLog.h"

#include <filesystem>
#include <functional>

namespace ClientTest {
namespace {

// Has no SetUp of its own: scripted answers need no account, and the tests that rely on the
// service's own state add the accounts themselves.
class SignInTest : public ClientFixture {
protected:
    bool journalHas(const std::string& text) {
        for (const auto& entry : journal.entries())
            if (entry.message.find(text) != std::string::npos) return true;
        return false;
    }
};

// What a sign-in call is expected to end in.
struct Expect {
    // Decides which of the other fields are read: `check` for an outcome, errorCase to device for
    // an API error, and nothing further for the two failures.
    enum Kind { outcome, apiError, decoding, transport } kind = outcome;
    std::function<void(const std::string& what)> check{};  // for an outcome: checks it (given as text)
    DriveAPIError::Case errorCase = DriveAPIError::Case::invalidResponse;
    std::int64_t status = 0;
    std::string body{};
    std::optional<DriveDeviceStatus> device{};
};

Expect error(DriveAPIError::Case c, std::int64_t status = 0, std::string body = {}) {
    return Expect{Expect::apiError, {}, c, status, std::move(body), std::nullopt};
}
Expect restricted(DriveDeviceStatus status) {
    return Expect{Expect::apiError, {}, DriveAPIError::Case::deviceRestricted, 0, {}, status};
}
const Expect decodingFailure{Expect::decoding};
const Expect transportFailure{Expect::transport};

// Runs `call` and checks it against `expect`; `describe` turns the result into text for `check`.
template <typename Result>
void verify(const Expect& expect, const std::function<Result()>& call, const std::function<std::string(const Result&)>& describe) {
    // ASSERT_* returns from the enclosing void function, so a mismatch ends this check and the
    // table goes on with the next case. An exception of another type is not caught here and leaves
    // the test.
    try {
        Result result = call();
        // Must precede the next line: for the other kinds `check` is empty, and calling it would
        // throw std::bad_function_call and hide the actual answer.
        ASSERT_EQ(expect.kind, Expect::outcome) << "answered " << describe(result);
        expect.check(describe(result));
    } catch (const DriveAPIError& e) {
        ASSERT_EQ(expect.kind, Expect::apiError) << e.textualForm();
        EXPECT_EQ(e.kind(), expect.errorCase) << e.textualForm();
        EXPECT_EQ(e.status(), expect.status);
        EXPECT_EQ(e.body(), expect.body);
        EXPECT_EQ(e.deviceStatus(), expect.device);
    } catch (const DecodingError& e) {
        EXPECT_EQ(expect.kind, Expect::decoding) << e.what();
    } catch (const Platform::TransportError& e) {
        EXPECT_EQ(expect.kind, Expect::transport) << e.what();
    }
}

std::string describeDenial(const DriveDeviceDenial& d) {
    return "denied " + rawValue(d.status) + " token=" + d.applicationToken.value_or("<none>") +
           " reason=" + d.rejectionReason.value_or("<none>");
}

std::string describe(const DriveLoginOutcome& outcome) {
    if (auto* s = std::get_if<DriveLoginOutcome::Success>(&outcome.value)) return "success " + s->response.encode();
    if (auto* t = std::get_if<DriveLoginOutcome::TwoFactorRequired>(&outcome.value)) return "twoFactor " + t->totpToken;
    return describeDenial(std::get<DriveLoginOutcome::DeviceDenied>(outcome.value).denial);
}

std::string describe(const DriveSSOOutcome& outcome) {
    if (auto* s = std::get_if<DriveSSOOutcome::Success>(&outcome.value)) return "success " + s->response.encode();
    if (auto* d = std::get_if<DriveSSOOutcome::DeviceDenied>(&outcome.value)) return describeDenial(d->denial);
    if (std::holds_alternative<DriveSSOOutcome::Processing>(outcome.value)) return "processing";
    return "failed";
}

Expect is(const std::string& text) {
    // Captures a copy of the text, because the check runs after the temporary string passed in is
    // gone.
    return Expect{Expect::outcome, [text](const std::string& what) { EXPECT_EQ(what, text); }};
}

struct AnswerCase {
    std::string name;
    Emulator::Fault answer;
    Expect expect;
    std::string logged{};  // a log line the case must write
};

// The three sign-in endpoints must decide alike, in a fixed order: status code first, then a
// two-factor challenge, then the device status, then the tokens. That is why the first row gives a
// challenge although it also carries a rejected device and both tokens, and why an unknown
// "PENDING" is an error although tokens are there.
TEST_F(SignInTest, LoginAndTwoFactorAnswersBecomeOutcomesOrErrors) {
    const std::string tokens = R"("userAccessToken": "A", "refreshToken": "R")";
    auto ok = [](const std::string& body) { return answer(200, body); };
    const std::vector<AnswerCase> cases = {
        {"challenge wins over device and tokens",
         ok(R"({"two_factor": true, "totp_token": " T1 ", "device_status": "rejected", )" + tokens + "}"),
         is("twoFactor  T1 ")},
        {"challenge without token", ok(R"({"two_factor": true, "totp_token": ""})"), error(DriveAPIError::Case::invalidResponse)},
        {"challenge with absent token", ok(R"({"two_factor": true})"), error(DriveAPIError::Case::invalidResponse)},
        {"approved with tokens", ok(R"({"two_factor": false, "device_status": "approved", "userId": 7, )" + tokens + "}"),
         is(R"(success {"userId":7,"userAccessToken":"A","refreshToken":"R","two_factor":false,"device_status":"approved"})")},
        {"without refresh token", ok(R"({"userAccessToken": "A"})"), error(DriveAPIError::Case::invalidResponse)},
        {"empty tokens count as present", ok(R"({"userAccessToken": "", "refreshToken": ""})"),
         is(R"(success {"userAccessToken":"","refreshToken":""})")},
        {"pending without anything", ok(R"({"device_status": "pending"})"), is("denied pending token=<none> reason=<none>")},
        {"stopped with blank token", ok(R"({"device_status": "stopped", "device_application_token": "  "})"),
         is("denied stopped token= reason=<none>")},
        {"rejected with blank token", ok(R"({"device_status": "rejected", "device_application_token": " \n", "rejection_reason": "no"})"),
         error(DriveAPIError::Case::invalidResponse), "rejected"},
        {"rejected with padded token",
         ok(R"({"device_status": "rejected", "device_application_token": "\u3000app-1\n", "rejection_reason": " 私物 "})"),
         is("denied rejected token=app-1 reason= 私物 ")},
        {"not registered drops the reason",
         ok(R"({"device_status": "not_registered", "device_application_token": "app-2", "rejection_reason": "x"})"),
         is("denied not_registered token=app-2 reason=<none>")},
        {"not registered without token", ok(R"({"device_status": "not_registered"})"),
         error(DriveAPIError::Case::invalidResponse), "not_registered"},
        {"unknown status", ok(R"({"device_status": "PENDING", )" + tokens + "}"), error(DriveAPIError::Case::invalidResponse),
         "PENDING"},
        {"404", answer(404, R"({"message": "none"})"), error(DriveAPIError::Case::loginTargetNotFound)},
        {"401 keeps its body", answer(401, R"({"message":"bad password"})"),
         error(DriveAPIError::Case::http, 401, R"({"message":"bad password"})")},
        {"201 is not a sign-in", answer(201, "{" + tokens + "}"), error(DriveAPIError::Case::http, 201, "{" + tokens + "}")},
        {"wrong type", ok(R"({"userId": "42", )" + tokens + "}"), decodingFailure},
        {"broken connection", broken(), transportFailure},
    };
    // One lambda per endpoint hides the different arguments, so the same rows run against each: 18
    // rows times 3 endpoints make 54 calls.
    const std::vector<std::pair<std::string, std::function<DriveLoginOutcome()>>> operations = {
        {"drive/auth/login", [] { return DriveAPIClient::login("acme", "taro", "p@ss-word", std::nullopt); }},
        {"drive/auth/two-factor-challenge/code",
         [] { return DriveAPIClient::verifyTwoFactorCode("totp", "123456", std::string("dev")); }},
        {"drive/auth/two-factor-challenge/recovery",
         [] { return DriveAPIClient::verifyTwoFactorRecovery("totp", "rc-1", std::string()); }},
    };
    for (const auto& [path, call] : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path + ": " + c.name);
            service->addFault(path, c.answer);
            const auto before = journal.entries().size();
            verify<DriveLoginOutcome>(c.expect, call, [](const DriveLoginOutcome& o) { return describe(o); });
            const auto entries = journal.entries();
            // A named text demands exactly one new error line containing it; an empty one demands
            // that nothing was logged, so ordinary refusals such as a 401 stay out of the journal.
            if (!c.logged.empty()) {
                ASSERT_EQ(entries.size(), before + 1);
                EXPECT_EQ(entries.back().type, Platform::UnifiedLog::Type::error);
                EXPECT_NE(entries.back().message.find(c.logged), std::string::npos) << entries.back().message;
            } else {
                EXPECT_EQ(entries.size(), before);
            }
        }
    }
    // The bodies carry exactly the keys of their records.
    EXPECT_EQ(json::parse(*service->requests("drive/auth/login").front().body),
              json({{"domain", "acme"}, {"loginId", "taro"}, {"password", "p@ss-word"}}));
    // Comparing whole objects also fails on an extra key. front() is the request of the first row,
    // which is enough because the rows differ in their answers and not in what is sent.
    EXPECT_EQ(json::parse(*service->requests("drive/auth/two-factor-challenge/code").front().body),
              json({{"totp_token", "totp"}, {"totp_code", "123456"}}));
    EXPECT_EQ(json::parse(*service->requests("drive/auth/two-factor-challenge/recovery").front().body),
              json({{"totp_token", "totp"}, {"recovery_code", "rc-1"}}));
}

// The result number is looked at before anything else in the body: 0 is still running and 2 has
// failed, even with tokens present. For 1 and 3 the device status comes next and the tokens last,
// so a pending device is a denial although both tokens are there.
TEST_F(SignInTest, SingleSignOnPollAnswersBecomeOutcomesOrErrors) {
    const std::string tokens = R"("userAccessToken": "A", "refreshToken": "R")";
    // In "1 signed in" the expected text has no device_status although the answer said "approved":
    // this response does not carry it over, unlike the one from a password login.
    const std::vector<AnswerCase> cases = {
        {"0 with tokens is still running", answer(200, R"({"result": 0, "device_status": "pending", )" + tokens + "}"),
         is("processing")},
        {"2 with tokens failed", answer(200, R"({"result": 2, )" + tokens + "}"), is("failed")},
        {"1 signed in",
         answer(200, R"({"result": 1, "userId": 7, "loginId": "taro", "size": 5, "max_folder_depth": 4, "device_status": "approved", )" +
                         tokens + "}"),
         is(R"(success {"userId":7,"loginId":"taro","userAccessToken":"A","refreshToken":"R","size":5,"max_folder_depth":4})")},
        {"3 signed in", answer(200, R"({"result": 3, )" + tokens + "}"), is(R"(success {"userAccessToken":"A","refreshToken":"R"})")},
        {"device pending", answer(200, R"({"result": 1, "device_status": "pending", )" + tokens + "}"),
         is("denied pending token=<none> reason=<none>")},
        {"unknown device status", answer(200, R"({"result": 1, "device_status": "Approved"})"),
         error(DriveAPIError::Case::invalidResponse)},
        {"finished without refresh token", answer(200, R"({"result": 1, "userAccessToken": "A"})"),
         error(DriveAPIError::Case::invalidResponse)},
        {"no result", answer(200, "{" + tokens + "}"), decodingFailure},
        {"result not an integer", answer(200, R"({"result": "1"})"), decodingFailure},
        {"500", answer(500, "down"), error(DriveAPIError::Case::http, 500, "down")},
        {"404 is no login target here", answer(404, "none"), error(DriveAPIError::Case::http, 404, "none")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->addFault("drive/auth/sso", c.answer);
        verify<DriveSSOOutcome>(
            c.expect, [] { return DriveAPIClient::pollSSO("3f2b8c1e-0000-4000-8000-000000000001", std::nullopt); },
            [](const DriveSSOOutcome& o) { return describe(o); });
    }

    // Against the emulator's own sessions: running, finished, failed.
    addAccount(account());
    const std::string session = "9a1b2c3d-0000-4000-8000-00000000000a";
    // A session the service has not been told about counts as running, so a poll before
    // completeSSO() is answered with processing.
    EXPECT_EQ(describe(DriveAPIClient::pollSSO(session, device)), "processing");
    service->completeSSO(session, 7);
    auto done = DriveAPIClient::pollSSO(session, device);
    auto* success = std::get_if<DriveSSOOutcome::Success>(&done.value);
    ASSERT_NE(success, nullptr) << describe(done);
    EXPECT_EQ(success->response.userId, 7);
    EXPECT_FALSE(success->response.two_factor.has_value());
    EXPECT_TRUE(DriveAPIClient::healthCheck(apiKey));
    const std::string other = "9a1b2c3d-0000-4000-8000-00000000000b";
    service->failSSO(other);
    EXPECT_EQ(describe(DriveAPIClient::pollSSO(other, std::nullopt)), "failed");
    EXPECT_EQ(json::parse(*service->requests("drive/auth/sso").back().body), json({{"sessionId", other}}));
}

// A success needs a token that is not blank after trimming. The key device_token is taken when it
// is present, even if its value is blank, so the usable deviceToken in the first row is not
// consulted and the application fails.
TEST_F(SignInTest, DeviceApplicationAnswersGiveTheTokenOrALoggedFailure) {
    struct Case {
        std::string name;
        Emulator::Fault answer;
        std::optional<std::string> token;  // nothing: a failure
        DriveAPIError::Case failure = DriveAPIError::Case::deviceApplicationFailed;
        std::string logged{};
    };
    // A 200 that is not JSON ends like one without a token, as deviceApplicationFailed and not as
    // a DecodingError. The 422 has its own error case, and for both refused statuses the log line
    // must contain the number.
    const std::vector<Case> cases = {
        {"device_token wins even when blank", answer(200, R"({"device_token": " ", "deviceToken": "real"})"), std::nullopt,
         DriveAPIError::Case::deviceApplicationFailed, "device_token が無い"},
        {"deviceToken padded", answer(200, R"({"deviceToken": "\n dev-9 \n", "device_status": "pending"})"), "dev-9"},
        {"no token", answer(200, R"({"device_status": "pending"})"), std::nullopt, DriveAPIError::Case::deviceApplicationFailed,
         "device_token が無い"},
        {"not JSON", answer(200, "<html>"), std::nullopt, DriveAPIError::Case::deviceApplicationFailed, "device_token が無い"},
        {"422", answer(422, R"({"message":"emoji"})"), std::nullopt, DriveAPIError::Case::deviceApplicationInvalidInput, "422"},
        {"500", answer(500, "down"), std::nullopt, DriveAPIError::Case::deviceApplicationFailed, "500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->addFault("drive/device-applications", c.answer);
        const auto before = journal.entries().size();
        try {
            auto token = DriveAPIClient::applyForDevice("app-1", "", std::nullopt);
            EXPECT_EQ(std::optional<std::string>(token), c.token);
            EXPECT_EQ(journal.entries().size(), before);
        } catch (const DriveAPIError& e) {
            EXPECT_FALSE(c.token) << e.textualForm();
            EXPECT_EQ(e.kind(), c.failure);
            auto entries = journal.entries();
            // The size check guards the back() calls and also pins down that one failure writes
            // one line.
            ASSERT_EQ(entries.size(), before + 1);
            EXPECT_EQ(entries.back().type, Platform::UnifiedLog::Type::error);
            EXPECT_NE(entries.back().message.find(c.logged), std::string::npos) << entries.back().message;
        }
    }
    // The note is trimmed; a blank one leaves the key out.
    service->clearRequests();
    service->addFault("drive/device-applications", answer(200, R"({"device_token": "d"})"));
    service->addFault("drive/device-applications", answer(200, R"({"device_token": "d"})"));
    DriveAPIClient::applyForDevice("app-1", " \n\u3000", std::nullopt);
    DriveAPIClient::applyForDevice("app-1", "  お願いします\n", std::string("old-device"));
    auto sent = service->requests("drive/device-applications");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(*sent[0].body), json({{"device_application_token", "app-1"}}));
    EXPECT_EQ(json::parse(*sent[1].body), json({{"device_application_token", "app-1"}, {"message", "お願いします"}}));
    EXPECT_EQ(sent[1].header("X-Device-Token"), "old-device");
}

// Separates refusals, which end the session as notLoggedIn, from answers that say nothing about
// the token. 400, 401, 404, an unexpected 201 and a 200 lacking a token are refusals; 408, 429,
// 500, 502 and 503 keep their status and body as http errors, so the caller can tell an outage
// from a refusal. A 403 depends on its code: a device code gives deviceRestricted, another one
// notLoggedIn.
TEST_F(SignInTest, RefreshRefusalsSignOutButUnavailabilityKeepsTheSession) {
    const std::string tokens = R"({"userId": 7, "userAccessToken": "A2", "refreshToken": "R2"})";
    // The expected texts join both tokens with a space, so two empty tokens give " " and count as
    // a valid pair.
    const std::vector<AnswerCase> cases = {
        {"200", answer(200, tokens), is("A2 R2")},
        {"200 with empty tokens", answer(200, R"({"userAccessToken": "", "refreshToken": ""})"), is(" ")},
        {"200 without refresh token", answer(200, R"({"userAccessToken": "A2"})"), error(DriveAPIError::Case::notLoggedIn)},
        {"200 undecodable", answer(200, R"({"userId": "7"})"), decodingFailure},
        {"201", answer(201, tokens), error(DriveAPIError::Case::notLoggedIn)},
        {"400", answer(400, "{}"), error(DriveAPIError::Case::notLoggedIn)},
        {"401", answer(401, errorBody("INVALID_REFRESH_TOKEN")), error(DriveAPIError::Case::notLoggedIn)},
        {"404", answer(404, "{}"), error(DriveAPIError::Case::notLoggedIn)},
        {"403 device stopped", answer(403, errorBody("DEVICE_STOPPED")), restricted(DriveDeviceStatus::stopped)},
        {"403 device pending", answer(403, errorBody("DEVICE_APPROVAL_PENDING")), restricted(DriveDeviceStatus::pending)},
        {"403 other code", answer(403, errorBody("FIRST_TIME_LOGIN")), error(DriveAPIError::Case::notLoggedIn)},
        {"408", answer(408, "slow"), error(DriveAPIError::Case::http, 408, "slow")},
        {"429", answer(429, "busy"), error(DriveAPIError::Case::http, 429, "busy")},
        {"500", answer(500, "oops"), error(DriveAPIError::Case::http, 500, "oops")},
        {"502 from a proxy", answer(502, "<html>bad gateway</html>"), error(DriveAPIError::Case::http, 502, "<html>bad gateway</html>")},
        {"503 maintenance", answer(503, ""), error(DriveAPIError::Case::http, 503, "")},
        {"broken connection", broken(), transportFailure},
    };
    // performRefresh() works on a session supplied by the caller, whereas refresh() below takes
    // none; the table runs through both and expects the same ends.
    auto session = std::make_shared<Platform::Http::Session>(DriveAPIClient::makeSessionConfiguration());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->addFault("drive/auth/refresh", c.answer);
        verify<TokenPair>(
            c.expect, [&] { return DriveAPIClient::performRefresh("R1", apiKey, std::nullopt, *session); },
            [](const TokenPair& p) { return p.accessToken + " " + p.refreshToken; });
        // The first call used up the queued answer, so the second needs its own; without it the
        // emulator would judge "R1" itself.
        service->addFault("drive/auth/refresh", c.answer);
        verify<DriveLoginResponse>(
            c.expect, [] { return DriveAPIClient::refresh("R1", std::nullopt); },
            [](const DriveLoginResponse& r) { return r.userAccessToken.value_or("?") + " " + r.refreshToken.value_or("?"); });
    }
    // Against the emulator: the real renewal, then the spent token refused.
    addAccount(account());
    auto issued = service->issueTokens(7);
    auto renewed = DriveAPIClient::refresh(issued.refreshToken, device);
    EXPECT_EQ(renewed.userId, 7);
    EXPECT_NE(renewed.refreshToken, issued.refreshToken);
    EXPECT_EQ(apiError([&] { DriveAPIClient::refresh(issued.refreshToken, device); }).kind(),
              DriveAPIError::Case::notLoggedIn);
}

TEST_F(SignInTest, DeviceApprovalRunsEndToEndAgainstTheService) {
    auto spec = account();
    // Set before the account is handed over, so that the first login, which sends no device token,
    // is denied.
    spec.requiresDeviceApproval = true;
    service->addAccount(spec);

    auto first = DriveAPIClient::login("acme", "taro", "p@ss-word", std::nullopt);
    auto* denied = std::get_if<DriveLoginOutcome::DeviceDenied>(&first.value);
    ASSERT_NE(denied, nullptr) << describe(first);
    EXPECT_EQ(denied->denial.status, DriveDeviceStatus::notRegistered);
    ASSERT_TRUE(denied->denial.applicationToken);

    const std::string device = DriveAPIClient::applyForDevice(*denied->denial.applicationToken, "よろしく", std::nullopt);
    // Between application and approval the right password still gives a denial, now pending and
    // without an application token.
    EXPECT_EQ(describe(DriveAPIClient::login("acme", "taro", "p@ss-word", device)), "denied pending token=<none> reason=<none>");
    service->approveDevice(device);
    auto signedIn = DriveAPIClient::login("acme", "taro", "p@ss-word", device);
    auto* success = std::get_if<DriveLoginOutcome::Success>(&signedIn.value);
    ASSERT_NE(success, nullptr) << describe(signedIn);

    // A stopped device cannot renew the session; the refusal names the device, not the token.
    service->stopDevice(device);
    EXPECT_EQ(apiError([&] { DriveAPIClient::refresh(*success->response.refreshToken, device); }).deviceStatus(),
              DriveDeviceStatus::stopped);
}

TEST_F(SignInTest, SingleSignOnURL) {
    const std::string session = "0f8e0e5c-1d2b-4c3a-9e7f-123456789abc";
    EXPECT_EQ(DriveAPIClient::ssoLoginURL("Acme-01", session),
              "https://Acme-01.sso.velmora.test/saml/login?sessionId=" + session);
    // The space and the & are encoded, so the value cannot add a second query parameter.
    EXPECT_EQ(DriveAPIClient::ssoLoginURL("a", "x y&z"), "https://a.sso.velmora.test/saml/login?sessionId=x%20y%26z");
    // The company becomes a host name label: 63 characters are the most a DNS label may have, so
    // 64 is refused, along with a hyphen at either end, an underscore, a dot, a space, a non-ASCII
    // letter and an empty name. A refusal is an empty result, not an exception.
    EXPECT_TRUE(DriveAPIClient::ssoLoginURL(std::string(63, 'b'), session));
    for (const std::string& company : {std::string(64, 'b'), std::string("-acme"), std::string("acme-"), std::string("ac_me"),
                                      std::string("ac.me"), std::string("ac me"), std::string("äcme"), std::string()}) {
        EXPECT_FALSE(DriveAPIClient::ssoLoginURL(company, session)) << company;
    }
}

TEST(SignInHelpersTest, PasswordCharacters) {
    std::string printable;
    // Runs from '!' to '~', the 94 printable ASCII characters without the space; the loop ends at
    // 0x7F, which still fits a signed char.
    for (char c = 0x21; c <= 0x7E; ++c) printable += c;
    EXPECT_TRUE(DriveAPIClient::isAllowedPassword(printable));
    EXPECT_TRUE(DriveAPIClient::isAllowedPassword("x"));
    for (const std::string& text : {std::string(), std::string("pass word"), std::string("pass\tword"), std::string("ｐass"),
                                   std::string("pässword"), std::string("pass\x7f")}) {
        EXPECT_FALSE(DriveAPIClient::isAllowedPassword(text)) << text;
    }
}

TEST(SignInHelpersTest, LoginErrorMessages) {
    const std::string failed = "ログインに失敗しました";
    struct Case {
        std::string name;
        // A function and not an exception object, because the rows throw different types and
        // storing them by base class would slice them.
        std::function<void()> raise;
        std::string text;
    };
    // For 412 and 403 the status selects the text, and the bodies given here do not appear in it;
    // the 500 gets the general message. The timed-out row throws with an address but expects the
    // text made without one, so the address must not show up in the message.
    const std::vector<Case> cases = {
        {"412", [] { throw DriveAPIError::http(412, "anything"); },
         "法人設定により、二要素認証の設定が必須となりました。Web版でログインし、二要素認証の設定を行ってください。"},
        {"403", [] { throw DriveAPIError::http(403, "{}"); },
         "このアカウントはまだ初期登録が完了していません。Web版で初期登録を済ませた後、再度ログインしてください。"},
        {"500", [] { throw DriveAPIError::http(500, "x"); }, failed},
        {"invalid response", [] { throw DriveAPIError::invalidResponse(); }, failed},
        {"not found", [] { throw DriveAPIError::loginTargetNotFound(); },
         DriveAPIError::loginTargetNotFound().localizedDescription()},
        {"pending", [] { throw DriveAPIError::deviceRestricted(DriveDeviceStatus::pending); },
         noticeText(DriveDeviceStatus::pending).message},
        {"timed out", [] { throw Platform::TransportError(Platform::TransportError::Kind::timedOut, "http://x"); },
         userMessage(Platform::TransportError(Platform::TransportError::Kind::timedOut, ""))},
        {"decoding", [] { throw DecodingError("bad"); }, userMessage(DecodingError("bad"))},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(DriveAPIClient::loginErrorMessage(e), c.text) << c.name;
        }
    }
}

// Runs the flows that handle secrets, gathers the secrets as they are issued, and searches the
// logs at the end. A value has to be added to `secrets` to be looked for, so a new step that
// yields one needs its own push_back.
TEST_F(SignInTest, NoLogLineCarriesAPasswordCodeOrToken) {
    auto spec = account();
    spec.totpCode = "493817";
    spec.recoveryCodes = {"rc-5521-aa"};
    spec.requiresDeviceApproval = false;  // signs in with the other account's device
    service->addAccount(spec);
    auto approving = account(8);
    approving.loginId = "hanako";
    approving.password = "h4nako-secret";
    approving.requiresDeviceApproval = true;
    service->addAccount(approving);
    std::vector<std::string> secrets = {spec.password, approving.password, *spec.totpCode, spec.recoveryCodes[0]};

    auto denied =
        std::get<DriveLoginOutcome::DeviceDenied>(DriveAPIClient::login("acme", "hanako", approving.password, std::nullopt).value);
    secrets.push_back(*denied.denial.applicationToken);
    const std::string device = DriveAPIClient::applyForDevice(*denied.denial.applicationToken, "", std::nullopt);
    secrets.push_back(device);
    service->approveDevice(device);
    EXPECT_TRUE(std::holds_alternative<DriveLoginOutcome::Success>(
        DriveAPIClient::login("acme", "hanako", approving.password, device).value));

    auto challenge = std::get<DriveLoginOutcome::TwoFactorRequired>(DriveAPIClient::login("acme", "taro", spec.password, device).value);
    secrets.push_back(challenge.totpToken);
    // The wrong code does not use up the challenge: the next line succeeds with the same
    // totpToken.
    EXPECT_THROW(DriveAPIClient::verifyTwoFactorCode(challenge.totpToken, "000000", device), DriveAPIError);
    auto signedIn = std::get<DriveLoginOutcome::Success>(DriveAPIClient::verifyTwoFactorCode(challenge.totpToken, *spec.totpCode, device).value);
    secrets.push_back(*signedIn.response.userAccessToken);
    secrets.push_back(*signedIn.response.refreshToken);
    // A new challenge for the recovery code, since the first one has been completed.
    auto again = std::get<DriveLoginOutcome::TwoFactorRequired>(DriveAPIClient::login("acme", "taro", spec.password, device).value);
    DriveAPIClient::verifyTwoFactorRecovery(again.totpToken, spec.recoveryCodes[0], device);

    auto client = makeClient({*signedIn.response.userAccessToken, *signedIn.response.refreshToken}, device);
    // Forces a refresh inside listTop(), so the pair read from the client afterwards is a new one
    // that has to be searched for as well.
    service->expireAccessTokens();
    listTop(*client);
    secrets.push_back(client->accessToken());
    secrets.push_back(client->refreshToken());
    client->logout();
    // Failures that write log lines, with a secret-bearing request each.
    service->addFault("drive/device-applications", answer(500, "down"));
    EXPECT_THROW(DriveAPIClient::applyForDevice("app-secret-77", "", device), DriveAPIError);
    secrets.push_back("app-secret-77");
    // A rejected status without an application token is invalid and gets logged, so this failure
    // writes a line for a request holding the password.
    service->addFault("drive/auth/login", answer(200, R"({"device_status": "rejected"})"));
    EXPECT_THROW(DriveAPIClient::login("acme", "taro", spec.password, device), DriveAPIError);

    // The two failures above log a line each; without entries the search below would pass without
    // having looked at anything.
    ASSERT_GE(journal.entries().size(), 2u);
    for (const auto& entry : journal.entries())
        for (const auto& secret : secrets) EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
    std::size_t files = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(DriveLog::logsDirectory())) {
        if (!file.is_regular_file()) continue;
        ++files;
        const std::string text = readFile(file.path());
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << file.path();
    }
    // Likewise proves that the file search had something to read.
    EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace ClientTest
