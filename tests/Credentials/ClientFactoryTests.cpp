// The client factory against the emulator: what a fresh client carries, when there is none, and how
// its refreshes go through the stored session.
#include "tests/support/APIErrorCapture.h"
#include "CredentialsTestSupport.h"
#include "FactoryFixture.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateStore.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace DriveSharedState;

namespace {

// Drives the client factory and the shared client against an emulated service, and checks what
// they take from the stored session, device credential and configuration. A listing sent with an
// expired access token leads to a refresh, whose new pair is written to the stored session, so
// clients made later start from it. A refused refresh marks the session instead, and no client is
// made from it until a new sign-in. The placement tests at the end need no service: they call
// defaultNodePlacement directly against the metadata database.
class ClientFactoryTest : public CredentialsTest::FactoryFixture {};

using VelmoraTest::apiError;

TEST_F(ClientFactoryTest, ClientStartsFromTheStoredSessionDeviceAndConfiguredKey) {
    auto client = makeAPIClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->apiToken(), CredentialsTest::factoryAPIKey);
    EXPECT_EQ(client->accessToken(), tokens.accessToken);
    EXPECT_EQ(client->refreshToken(), tokens.refreshToken);
    EXPECT_EQ(client->deviceToken(), deviceToken);
    EXPECT_EQ(client->session()->configuration().maxConnectionsPerHost, 10);
    EXPECT_TRUE(client->nodePlacement());
    EXPECT_FALSE(client->hasInflightRefresh());
    listTop(*client);
    // The last recorded request is the listing just made, so these headers are what the client
    // really sends, not only what its accessors answer.
    auto sent = service->requests("nodes/index-with-limit").back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + tokens.accessToken);
    EXPECT_EQ(sent.header("X-Device-Token"), deviceToken);
    EXPECT_EQ(sent.header("X-V4-Api-Token"), CredentialsTest::factoryAPIKey);
    EXPECT_NE(makeAPIClient().get(), client.get());  // a new client per call
}

TEST_F(ClientFactoryTest, WithoutDeviceCredentialRequestsCarryNoDeviceToken) {
    // This empties the whole keychain, the session included, so the session has to be saved again.
    // Without it the factory would answer null and the missing device token would not be reached.
    DriveKeychain::deleteAll();
    saveSession(Session{"acme", "taro", tokens.accessToken, tokens.refreshToken, 7, std::nullopt, std::nullopt});
    auto client = makeAPIClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->deviceToken(), std::nullopt);
    EXPECT_EQ(apiError([&] { listTop(*client); }).deviceStatus(), DriveDeviceStatus::notRegistered);
    EXPECT_EQ(service->requests("nodes/index-with-limit").back().header("X-Device-Token"), std::nullopt);
}

TEST_F(ClientFactoryTest, NoClientWithoutSessionOrConfiguration) {
    int hookCalls = 0;
    setOnAuthExpired([&] { ++hookCalls; });
    fs::remove(DriveServiceConfiguration::fileURL());
    // The shared configuration is dropped together with its file, so that the factory has to look
    // for the file again.
    DriveServiceConfiguration::resetSharedForTesting();
    EXPECT_EQ(makeAPIClient(), nullptr);

    signOutCleanup();
    EXPECT_EQ(makeAPIClient(), nullptr);
    // A missing session is not an expired one: the hook belongs to marked sessions and stays
    // silent here.
    EXPECT_EQ(hookCalls, 0);
}

TEST_F(ClientFactoryTest, MarkedSessionGivesNoClientAndRunsTheHookOnEveryCall) {
    markAuthExpired(*loadSession());
    EXPECT_EQ(makeAPIClient(), nullptr);  // no hook installed (the application, the action extension)

    int hookCalls = 0;
    setOnAuthExpired([&] { ++hookCalls; });
    EXPECT_EQ(makeAPIClient(), nullptr);
    EXPECT_EQ(makeAPIClient(), nullptr);
    // The hook was installed after the mark was written, so both calls counted here come from the
    // factory. Marking announces a token once, but the factory runs the hook each time it turns a
    // caller away.
    EXPECT_EQ(hookCalls, 2);

    signIn();  // a new sign-in's token is not marked, though the file is still there
    EXPECT_TRUE(fs::exists(currentAccountDirectory() / "auth-expired.json"));
    EXPECT_TRUE(makeAPIClient());
    EXPECT_EQ(hookCalls, 2);
}

TEST_F(ClientFactoryTest, ASharedClientIsKeptWhileWhatItIsMadeFromIsUnchanged) {
    using Op = Platform::Keychain::MemoryBackend::Operation;
    SharedAPIClient shared(makeClientSession());
    auto first = shared.client();
    ASSERT_TRUE(first);
    // The count is taken after the first client is built. Twenty more requests for the client and
    // one loadSession must leave it as it is.
    const int reads = keychain->calls(Op::copyMatching);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(shared.client(), first);
    EXPECT_EQ(loadSession()->accessToken, tokens.accessToken);
    EXPECT_EQ(keychain->calls(Op::copyMatching), reads);  // neither the client nor the session read again

    // Its own renewal stores the new pair: the next job gets a client of it.
    service->expireAccessTokens();
    listTop(*first);
    auto renewed = shared.client();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, first);
    EXPECT_EQ(renewed->accessToken(), storedAccessToken());
    // The replacement is kept in its turn; only a change of the stored session brought a new
    // client.
    EXPECT_EQ(shared.client(), renewed);

    // A refused token: no client, and the hook runs as for a client made anew.
    int hookCalls = 0;
    setOnAuthExpired([&] { ++hookCalls; });
    markAuthExpired(*loadSession());
    // Marking runs the hook itself, so the count goes back to zero to leave only the call made by
    // shared.client().
    hookCalls = 0;
    EXPECT_EQ(shared.client(), nullptr);
    EXPECT_EQ(hookCalls, 1);

    signIn();
    // The mark holds the digest of the renewed token, so it does not cover the session of this
    // sign-in.
    auto signedIn = shared.client();
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->accessToken(), tokens.accessToken);
}

TEST_F(ClientFactoryTest, ExpiredAccessTokenIsRenewedOnceAndStoredForTheNextClient) {
    auto first = makeAPIClient();
    auto second = makeAPIClient();  // built before the renewal: starts with the old pair
    service->expireAccessTokens();
    listTop(*first);
    EXPECT_EQ(refreshRequests(), 1u);
    std::string renewed = first->accessToken();
    EXPECT_NE(renewed, tokens.accessToken);
    EXPECT_EQ(storedAccessToken(), renewed);
    ASSERT_TRUE(loadSession()->refreshedAt);
    EXPECT_EQ(loadSession()->maxFolderDepth, 10);

    // The old pair's 401 adopts the stored pair without a second refresh.
    listTop(*second);
    EXPECT_EQ(second->accessToken(), renewed);
    EXPECT_EQ(refreshRequests(), 1u);

    auto third = makeAPIClient();
    EXPECT_EQ(third->accessToken(), renewed);
    service->clearRequests();
    listTop(*third);
    // One request means that the listing was accepted at once. A token that had to be renewed
    // first would show as two, the refused listing and its repetition.
    EXPECT_EQ(service->requests("nodes/index-with-limit").size(), 1u);
}

TEST_F(ClientFactoryTest, RefusedRefreshMarksTheSessionAndNoClientIsBuiltAfterwards) {
    auto client = makeAPIClient();
    service->expireAccessTokens();
    // Both tokens have to expire: the first makes the listing ask for a refresh, the second makes
    // the service refuse it.
    service->expireRefreshTokens();
    EXPECT_EQ(apiError([&] { listTop(*client); }).kind(), DriveAPIError::Case::notLoggedIn);
    EXPECT_TRUE(isAuthExpired(*loadSession()));
    auto notifications = openMetadataStore().notifications(false);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].title, "認証エラーが発生しました。");
    EXPECT_EQ(makeAPIClient(), nullptr);
    // Still the one refresh of the failed listing: the factory stops at the mark without asking
    // the service again.
    EXPECT_EQ(refreshRequests(), 1u);
}

TEST_F(ClientFactoryTest, RefreshThatFailsWithoutARefusalKeepsTheSession) {
    struct Case {
        const char* what;
        Emulator::Fault fault;
    };
    auto status = [](int code) {
        Emulator::Fault fault;
        fault.status = code;
        fault.body = "{}";
        return fault;
    };
    Emulator::Fault broken;
    broken.status = 200;
    broken.body = R"({"userAccessToken":"a","refreshToken":"b"})";
    // The reply has a success status and would carry a valid pair, but it is cut short. If "a"
    // were stored all the same, the comparison with the old token below would fail.
    broken.truncateAfter = 5;
    const std::vector<Case> cases = {
        {"service unavailable", status(503)}, {"internal error", status(500)}, {"too many requests", status(429)},
        {"request timeout", status(408)},     {"connection lost", broken},
    };
    // Expiring once is enough for all the cases, because none of them gets a new pair and every
    // listing has to ask for a refresh.
    service->expireAccessTokens();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fault lasts for its own round only: the listing after the loop renews although no
        // fault is taken back.
        service->addFault("drive/auth/refresh", c.fault);
        auto client = makeAPIClient();
        ASSERT_TRUE(client);
        EXPECT_ANY_THROW(listTop(*client));
        EXPECT_EQ(storedAccessToken(), tokens.accessToken);
        EXPECT_FALSE(isAuthExpired(*loadSession()));
    }
    // This asks for more than isAuthExpired, which also answers false when the file names another
    // token.
    EXPECT_FALSE(fs::exists(currentAccountDirectory() / "auth-expired.json"));
    EXPECT_TRUE(openMetadataStore().notifications(false).empty());
    // Once the service answers again the same session renews normally.
    auto client = makeAPIClient();
    listTop(*client);
    EXPECT_NE(storedAccessToken(), tokens.accessToken);
}

}  // namespace

namespace {

class NodePlacementTest : public CredentialsTest::CredentialsTestBase {
protected:
    static DriveNode node(const std::string& id, NodeType type, const std::string& name,
                          std::optional<std::string> parentId, std::optional<std::string> parentDirectory) {
        DriveNode n;
        n.nodeId = id;
        n.nodeType = type;
        n.name = name;
        n.parentNodeId = std::move(parentId);
        n.parentDirectory = std::move(parentDirectory);
        return n;
    }
};

TEST_F(NodePlacementTest, NodesOfATopLevelFolderMoveUnderItsBaseNodeFromTheDatabase) {
    useAccount();
    {
        // The inner scope closes this store before defaultNodePlacement opens the database.
        auto store = openMetadataStore();
        store.writeNodeWithJournal(node("base-shared", NodeType::base, "共有フォルダ", std::nullopt, "/"));
    }
    auto inFolder = node("file-1", NodeType::file, "a.txt", "folder-shared", "/共有フォルダ");
    auto deeper = node("file-2", NodeType::file, "b.txt", "sub", "/共有フォルダ/sub");
    // A leftover value shows that the field is cleared for a node that does not move, not just
    // left alone.
    deeper.promotedFromParentNodeId = "stale";
    auto placed = defaultNodePlacement({inFolder, deeper});
    ASSERT_EQ(placed.size(), 2u);
    // The base node named 共有フォルダ in "/" has the path "/共有フォルダ", which is the parent directory of
    // file-1. Its parent changes from folder-shared to base-shared, and the old parent is kept in
    // promotedFromParentNodeId. The directory of file-2 is one level deeper, so its parent stays.
    EXPECT_EQ(placed[0].parentNodeId, "base-shared");
    EXPECT_EQ(placed[0].promotedFromParentNodeId, "folder-shared");
    EXPECT_EQ(placed[1].parentNodeId, "sub");
    EXPECT_EQ(placed[1].promotedFromParentNodeId, std::nullopt);
}

TEST_F(NodePlacementTest, DatabaseThatCannotBeOpenedLeavesTheNodesAsSent) {
    fs::create_directories(metadataStoreFile());  // a directory where the database should be
    auto inFolder = node("file-1", NodeType::file, "a.txt", "folder-shared", "/共有フォルダ");
    auto placed = defaultNodePlacement({inFolder});
    ASSERT_EQ(placed.size(), 1u);
    // The whole node is compared: without a database the parent is still folder-shared and no
    // earlier parent is noted.
    EXPECT_EQ(placed[0], inFolder);
}

}  // namespace
