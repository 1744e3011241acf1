/*
 * Checks how the client builds requests, reads answers and renews its tokens, against an emulated
 * service that records what arrives and can be given scripted faults. A 401 makes a call wait for
 * a refresh shared with the other callers, after which it resends once; the tests count requests,
 * stored updates and waiters to pin this down for success, refusal, outage and cancellation. The
 * fixture's `tokens` is the pair a client starts from and is not changed by a refresh inside the
 * client, so comparing the two tells old from new. Later tests cover logout, the health check, the
 * drive id and the version fallback.
 */
#include "tests/Client/ClientFixture.h"

#include "Platform/Bundle.h"
#include "Platform/Defaults.h"

#include <chrono>
#include <thread>

namespace ClientTest {
namespace {

class SendRuleTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        addAccount(account());
        tokens = service->issueTokens(7);
    }
    Emulator::TokenPair tokens;
};

// Keeps order and repeats, so comparing with a literal list also catches a moved or duplicated
// header.
std::vector<std::string> headerNames(const Platform::Http::Request& request) {
    std::vector<std::string> names;
    for (const auto& h : request.headers) names.push_back(h.name);
    return names;
}

TEST_F(SendRuleTest, RequestsAreFramedInOrderWithTheTokensOfTheMomentAndEncodedOutsideValues) {
    auto client = makeClient(tokens, "device-1");
    auto get = client->makeIndexRequest({});
    EXPECT_EQ(get.url, service->baseURL() + "nodes/index-with-limit");  // no query part at all
    EXPECT_EQ(headerNames(get), (std::vector<std::string>{"Accept", "Authorization", "X-V4-Api-Token", "X-Device-Token"}));
    EXPECT_EQ(get.headers[1].value, "Bearer " + tokens.accessToken);
    EXPECT_EQ(get.timeout, std::chrono::seconds(60));

    auto post = client->makeJSONPostRequest("nodes/modify", "{}");
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(headerNames(post),
              (std::vector<std::string>{"Accept", "Authorization", "X-V4-Api-Token", "X-Device-Token", "Content-Type"}));

    // The & and = inside the cursor become %26 and %3D; left raw, "a&b=c" would split into a
    // cursor "a" and a second parameter b.
    EXPECT_EQ(client->makeSyncChangesRequest({{"limit", "100"}, {"cursor", "a&b=c"}}).url,
              service->baseURL() + "nodes/sync-changes?limit=100&cursor=a%26b%3Dc");
    // An id from the service stays one segment; "." and ".." cannot climb out of the API.
    EXPECT_EQ(DriveAPIClient::path("nodes/commit", {"a/b?c d"}), "nodes/commit/a%2Fb%3Fc%20d");
    for (const char* id : {"..", ".", ""}) {
        EXPECT_THROW(DriveAPIClient::path("nodes/cancel", {id}), Platform::TransportError) << id;
    }
}

TEST_F(SendRuleTest, HeadersOnTheWireForEachKindOfRequest) {
    // Without a device token only an account that needs no approved device is served.
    auto open = account(8);
    open.loginId = "hanako";
    open.requiresDeviceApproval = false;
    service->addAccount(open);
    struct Case {
        std::string name;
        std::optional<std::string> deviceToken;
        std::int64_t userId;
    };
    for (const Case& c : {Case{"absent device token", std::nullopt, 8}, Case{"empty device token", std::string(), 8},
                          Case{"device token", device, 7}}) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        // The tokens belong to the row's user, so they are issued before the client is made from
        // them.
        tokens = service->issueTokens(c.userId);
        auto client = makeClient(tokens, c.deviceToken);
        listTop(*client);
        client->perform([&] { return client->makeJSONPostRequest("nodes/modify", "{}"); });
        // Saved before `tokens` is overwritten, since the recorded refresh body must hold the
        // token that was spent.
        const std::string spent = tokens.refreshToken;
        auto pair = DriveAPIClient::performRefresh(tokens.refreshToken, apiKey, c.deviceToken, *client->session());
        tokens = {pair.accessToken, pair.refreshToken};
        // performRefresh is static and hands the new pair to its caller, so a client holding the
        // new tokens has to be built for the logout.
        auto loggingOut = makeClient(tokens, c.deviceToken);
        loggingOut->logout();
        EXPECT_TRUE(DriveAPIClient::healthCheck(apiKey));
        EXPECT_THROW(DriveAPIClient::login("acme", "taro", "wrong", c.deviceToken), DriveAPIError);

        auto records = service->requests();
        // The calls above ran in the order of the table below, and the comparison goes by index,
        // so a missing or extra request must stop the test here.
        ASSERT_EQ(records.size(), 6u);
        // Absent and empty tokens both become "", which below means that no X-Device-Token header
        // may be sent.
        const std::string device = c.deviceToken && !c.deviceToken->empty() ? *c.deviceToken : "";
        struct Expect {
            std::string path, method, accept, authorization, contentType, device;
        };
        const std::string jsonType = "application/json";
        const std::vector<Expect> expected = {
            {"/api/v1/nodes/index-with-limit", "GET", jsonType, "Bearer", "", device},
            {"/api/v1/nodes/modify", "POST", jsonType, "Bearer", jsonType, device},
            {"/api/v1/drive/auth/refresh", "POST", jsonType, "", jsonType, device},
            {"/api/v1/drive/auth/logout", "POST", jsonType, "Bearer", "", device},
            {"/api/v1/healthcheck", "GET", "", "", "", ""},
            {"/api/v1/drive/auth/login", "POST", jsonType, "", jsonType, device},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& r = records[i];
            const auto& e = expected[i];
            SCOPED_TRACE(e.path);
            EXPECT_EQ(r.path, e.path);
            EXPECT_EQ(r.method, e.method);
            EXPECT_EQ(r.header("X-V4-Api-Token"), apiKey);
            EXPECT_EQ(r.header("User-Agent"), "Quorbel/1.0.0");
            if (e.accept.empty()) EXPECT_NE(r.header("Accept"), std::optional<std::string>(jsonType));
            else EXPECT_EQ(r.header("Accept"), e.accept);
            // "Bearer" has six characters, so just the scheme is compared; a missing header turns
            // into "" and matches the rows without authorization.
            EXPECT_EQ(r.header("Authorization").value_or("").substr(0, 6), e.authorization);
            EXPECT_EQ(r.header("Content-Type").value_or(""), e.contentType);
            EXPECT_EQ(r.header("X-Device-Token"), e.device.empty() ? std::nullopt : std::optional<std::string>(e.device));
        }
        EXPECT_EQ(json::parse(records[2].body.value_or("")), json({{"refreshToken", spent}}));
        EXPECT_EQ(records[3].bodyLength, 0u);
    }
}

TEST_F(SendRuleTest, AnswersAreValidatedAndDecodedOrPassedOnUnchanged) {
    auto client = makeClient(tokens, device);
    // These bytes cannot occur in UTF-8: as the body of a 500 they yield an error with an empty
    // body, and as the body of a 200 they are a decoding failure.
    const std::string notUTF8 = "\xff\xfe{";
    struct Case {
        std::string name;
        Emulator::Fault fault;
        DriveAPIError::Case kind;
        std::int64_t status;
        std::string body;
        std::optional<DriveDeviceStatus> device;
    };
    // In a 403, a device code turns the error into deviceRestricted, with status 0 and an empty
    // body. With another code or an unreadable body it remains a plain http error that keeps both.
    const std::vector<Case> refusals = {
        {"device rejected", answer(403, errorBody("DEVICE_REJECTED")), DriveAPIError::Case::deviceRestricted, 0, "",
         DriveDeviceStatus::rejected},
        {"device stopped", answer(403, errorBody("DEVICE_STOPPED")), DriveAPIError::Case::deviceRestricted, 0, "",
         DriveDeviceStatus::stopped},
        {"403 other code", answer(403, errorBody("FIRST_TIME_LOGIN")), DriveAPIError::Case::http, 403,
         errorBody("FIRST_TIME_LOGIN"), std::nullopt},
        {"403 unreadable", answer(403, "<html>"), DriveAPIError::Case::http, 403, "<html>", std::nullopt},
        {"500 not UTF-8", answer(500, notUTF8), DriveAPIError::Case::http, 500, "", std::nullopt},
        {"404", answer(404, "gone"), DriveAPIError::Case::http, 404, "gone", std::nullopt},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        service->addFault("nodes/index-with-limit", c.fault);
        auto error = apiError([&] { listTop(*client); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.body(), c.body);
        EXPECT_EQ(error.deviceStatus(), c.device);
    }

    // One body fails as JSON, one as text, and the last parses but has a number where the list
    // belongs; all must surface as the same exception type.
    for (const std::string& body : {std::string("not json"), notUTF8, std::string(R"({"nodes": 3})")}) {
        service->addFault("nodes/index-with-limit", answer(200, body));
        EXPECT_THROW(listTop(*client), DecodingError) << body;
    }
    service->addFault("nodes/index-with-limit", broken());
    EXPECT_THROW(listTop(*client), Platform::TransportError);

    // A 2xx other than 200 passes; the body decides.
    service->addFault("nodes/index-with-limit", answer(201, R"({"nodes": []})"));
    EXPECT_TRUE(listTop(*client).nodes.empty());
    // Requests were not cleared in this test, so the zero covers every answer above: none of them
    // may start a refresh.
    EXPECT_EQ(service->requests("drive/auth/refresh").size(), 0u);
}

// Holds the refresh until `expected` callers wait for it, so every call has met its 401 first.
DriveAPIClient::RotationCoordinator waitingCoordinator(DriveAPIClient** client, std::size_t expected,
                                                       std::atomic<int>* calls) {
    // Takes a pointer to the client pointer because the coordinator has to exist before the client
    // it is passed to; the test fills the pointer in before the first request.
    return [=](const std::string&, const DriveAPIClient::RefreshOperation& refresh) {
        ++*calls;
        // After 30 seconds the refresh goes ahead anyway, so missing waiters show up as failed
        // counts instead of a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((*client)->refreshWaiterCount() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reads the refresh token at the moment of the refresh, from the client and not from the
        // fixture's pair.
        return refresh((*client)->refreshToken());
    };
}

TEST_F(SendRuleTest, ConcurrentCallsMeetingA401ShareOneRefreshAndResendWithTheNewToken) {
    for (std::size_t callers : {2u, 10u}) {
        SCOPED_TRACE(callers);
        service->clearRequests();
        tokensUpdated = 0;
        DriveAPIClient* raw = nullptr;
        std::atomic<int> coordinatorCalls{0};
        auto client = makeClient(tokens, device, waitingCoordinator(&raw, callers, &coordinatorCalls));
        raw = client.get();
        service->expireAccessTokens();

        std::vector<std::jthread> threads;
        std::atomic<int> succeeded{0};
        for (std::size_t i = 0; i < callers; ++i)
            threads.emplace_back([&] {
                listTop(*client);
                ++succeeded;
            });
        // Destroying a jthread joins it, so all callers have finished before the counters are
        // read.
        threads.clear();

        EXPECT_EQ(succeeded, int(callers));
        EXPECT_EQ(coordinatorCalls, 1);
        EXPECT_EQ(service->requests("drive/auth/refresh").size(), 1u);
        EXPECT_EQ(tokensUpdated, 1);
        EXPECT_FALSE(client->hasInflightRefresh());
        EXPECT_EQ(client->refreshWaiterCount(), 0u);
        EXPECT_NE(client->accessToken(), tokens.accessToken);
        EXPECT_EQ(lastUpdate.accessToken, client->accessToken());
        EXPECT_EQ(lastUpdate.refreshToken, client->refreshToken());

        auto listings = service->requests("nodes/index-with-limit");
        // Each caller sends twice, once refused and once after the refresh: 4 listings for 2
        // callers, 20 for 10.
        ASSERT_EQ(listings.size(), 2 * callers);
        std::size_t refused = 0, resent = 0;
        for (const auto& r : listings) {
            // `tokens` still holds the pair from before the refresh here, which is how the refused
            // and the resent requests are told apart by their header.
            if (r.status == 401 && r.header("Authorization") == "Bearer " + tokens.accessToken) ++refused;
            if (r.status == 200 && r.header("Authorization") == "Bearer " + client->accessToken()) ++resent;
        }
        EXPECT_EQ(refused, callers);
        EXPECT_EQ(resent, callers);
        // Hands the renewed pair to the next round; the old refresh token has been spent.
        tokens = {client->accessToken(), client->refreshToken()};
    }
}

TEST_F(SendRuleTest, AFailedRefreshFailsEveryWaiterAndResendsNothing) {
    const std::size_t callers = 4;
    DriveAPIClient* raw = nullptr;
    std::atomic<int> coordinatorCalls{0};
    auto client = makeClient(tokens, device, waitingCoordinator(&raw, callers, &coordinatorCalls));
    raw = client.get();
    service->expireAccessTokens();
    // With the refresh token expired as well, the single refresh is refused and its failure has to
    // reach all four callers as notLoggedIn.
    service->expireRefreshTokens();

    std::atomic<int> notLoggedIn{0};
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < callers; ++i)
            threads.emplace_back([&] {
                if (apiError([&] { listTop(*client); }).kind() == DriveAPIError::Case::notLoggedIn) ++notLoggedIn;
            });
    }
    EXPECT_EQ(notLoggedIn, int(callers));
    EXPECT_EQ(service->requests("drive/auth/refresh").size(), 1u);
    EXPECT_EQ(service->requests("nodes/index-with-limit").size(), callers);  // no resend
    EXPECT_EQ(tokensUpdated, 0);
    EXPECT_EQ(client->accessToken(), tokens.accessToken);
    EXPECT_EQ(client->refreshToken(), tokens.refreshToken);
    EXPECT_FALSE(client->hasInflightRefresh());
}

TEST_F(SendRuleTest, ASecond401IsTheCallersAndALaterOneRefreshesAgain) {
    auto client = makeClient(tokens, device);  // no coordinator: the client refreshes directly
    // The first 401 starts the refresh and the second answers the resend, so the error must carry
    // "still"; "expired" would mean the call gave up without resending.
    service->addFault("nodes/index-with-limit", answer(401, R"({"message":"expired"})"));
    service->addFault("nodes/index-with-limit", answer(401, R"({"message":"still"})"));
    auto error = apiError([&] { listTop(*client); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.body(), R"({"message":"still"})");
    auto refreshes = service->requests("drive/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(json::parse(*refreshes[0].body), json({{"refreshToken", tokens.refreshToken}}));
    EXPECT_EQ(tokensUpdated, 1);

    // The refresh ended and was cleared: the next 401 starts another one, with the renewed token.
    service->expireAccessTokens();
    // Read before the next call, which spends this token and replaces it.
    const std::string renewedRefresh = client->refreshToken();
    listTop(*client);
    refreshes = service->requests("drive/auth/refresh");
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(json::parse(*refreshes[1].body), json({{"refreshToken", renewedRefresh}}));
    EXPECT_EQ(tokensUpdated, 2);
}

TEST_F(SendRuleTest, ARefreshTheServiceCouldNotServeKeepsTheSession) {
    // A maintenance 503 on the refresh is not a refusal: the caller learns the status, the tokens stay.
    auto client = makeClient(tokens, device);
    service->expireAccessTokens();
    service->addFault("drive/auth/refresh", answer(503, "maintenance"));
    auto error = apiError([&] { listTop(*client); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(client->accessToken(), tokens.accessToken);
    // One listing means that nothing is resent after the failed refresh.
    EXPECT_EQ(service->requests("nodes/index-with-limit").size(), 1u);
    // The refresh token was not spent, so the next call renews it.
    listTop(*client);
    EXPECT_NE(client->accessToken(), tokens.accessToken);
}

TEST_F(SendRuleTest, ACancelledWaiterLeavesButTheRefreshStillStoresTheTokens) {
    DriveAPIClient* raw = nullptr;
    std::atomic<bool> release{false};
    auto coordinator = [&](const std::string&, const DriveAPIClient::RefreshOperation& refresh) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Goes through `raw` because the refresh may run inside client.reset(), when the
        // unique_ptr itself is already null.
        return refresh(raw->refreshToken());
    };
    auto client = makeClient(tokens, device, DriveAPIClient::RotationCoordinator(coordinator));
    raw = client.get();
    service->expireAccessTokens();

    std::stop_source stop;
    std::optional<Platform::TransportError::Kind> failure;
    std::jthread caller([&] {
        try {
            client->send([&] { return client->makeIndexRequest({}); }, stop.get_token());
        } catch (const Platform::TransportError& e) {
            failure = e.kind;
        }
    });
    while (client->refreshWaiterCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The caller is known to be waiting by now, so the stop hits its wait for the refresh and not
    // its first request.
    stop.request_stop();
    caller.join();
    EXPECT_EQ(failure, Platform::TransportError::Kind::cancelled);
    EXPECT_TRUE(client->hasInflightRefresh());  // the job was not cancelled with its caller

    // Has to come before reset(): the coordinator loops until this is set, and destroying the
    // client waits for it.
    release = true;
    client.reset();  // waits for the job
    EXPECT_EQ(tokensUpdated, 1);
    EXPECT_EQ(service->requests("drive/auth/refresh").size(), 1u);
}

TEST_F(SendRuleTest, LogoutIgnoresEveryFailureAndLeavesTheTokens) {
    auto client = makeClient(tokens, device);
    service->addFault("drive/auth/logout", answer(500));
    client->logout();
    service->addFault("drive/auth/logout", answer(401));
    client->logout();
    EXPECT_EQ(service->requests("drive/auth/refresh").size(), 0u);  // no 401 rule
    // Comes last, because the emulator answers nothing afterwards; even a failed connection must
    // not escape from logout().
    service->stop();
    client->logout();  // offline
    EXPECT_EQ(client->accessToken(), tokens.accessToken);
    EXPECT_EQ(client->refreshToken(), tokens.refreshToken);
}

TEST_F(SendRuleTest, HealthCheckAnswersWhetherTheServiceAnswered2xx) {
    EXPECT_TRUE(DriveAPIClient::healthCheck(apiKey));
    EXPECT_FALSE(DriveAPIClient::healthCheck("wrong-key"));  // 403
    // A 204 counts as healthy even with an empty body, since the result depends on the status
    // being 2xx. A 503 gives false, while a connection that breaks gives no answer and throws.
    service->addFault("healthcheck", answer(204, ""));
    EXPECT_TRUE(DriveAPIClient::healthCheck(apiKey));
    service->addFault("healthcheck", answer(503));
    EXPECT_FALSE(DriveAPIClient::healthCheck(apiKey));
    service->addFault("healthcheck", broken());
    EXPECT_THROW(DriveAPIClient::healthCheck(apiKey), Platform::TransportError);
}

TEST_F(SendRuleTest, DriveIdIsMadeOnceAndKeptInTheProgramsOwnDefaults) {
    const std::string first = DriveAPIClient::driveId();
    // The length is that of a UUID in text form, 32 hex digits and 4 hyphens; index 14 is the
    // version digit, after 8 + 1 + 4 + 1 characters, so '7' means version 7.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first[14], '7');
    EXPECT_EQ(DriveAPIClient::driveId(), first);
    auto defaults = Platform::Defaults::standard();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->stringValue("VelmoraDrive.driveId"), first);
    // Each program keeps its own value.
    VelmoraTest::installIdentity("fp");
    const std::string extension = DriveAPIClient::driveId();
    EXPECT_NE(extension, first);
    // Back under the first identity the original value must return, which shows that the second
    // program's id did not replace it.
    VelmoraTest::installIdentity("app");
    EXPECT_EQ(DriveAPIClient::driveId(), first);
    // A stored empty text is returned as it is.
    defaults->set("VelmoraDrive.driveId", "");
    EXPECT_EQ(DriveAPIClient::driveId(), "");
}

TEST_F(SendRuleTest, ADriveIdTheDefaultsCannotKeepStaysTheSameForTheProcess) {
    writeFile(root / "blocked", "");  // a file where the configuration directory should be
    // No directory can be created below a regular file, so storing the id fails and the equal
    // second answer has to come from memory.
    setenv("XDG_CONFIG_HOME", (root / "blocked").c_str(), 1);
    const std::string id = DriveAPIClient::driveId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(DriveAPIClient::driveId(), id);
}

TEST(AppVersionTest, AnExecutableWithoutAVersionReportsZeros) {
    // An empty bundle has no version to report, so both numbers and the user agent fall back to
    // zeros.
    Platform::Bundle::setMain(Platform::BundleInfo{});
    EXPECT_EQ(AppVersion::shortVersion(), "0.0.0");
    EXPECT_EQ(AppVersion::build(), "0");
    EXPECT_EQ(DriveAPIClient::userAgent(), "Quorbel/0.0.0");
}

}  // namespace
}  // namespace ClientTest
