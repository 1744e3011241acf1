/*
 * Runs node deletion through the client against the emulator: how a reply becomes success or a
 * DriveAPIError, what the request body holds, and what a 401 leads to. Each test starts from two
 * files under Docs, one of them protected by user 99, and from a token pair for user 7. An answer
 * queued for nodes/delete replaces the emulator's own and is used up by one request. Where none is
 * queued the emulator decides, and the test then looks at what it still stores.
 */
#include "tests/Client/ClientFixture.h"

namespace ClientTest {
namespace {

class DeleteNodeTest : public ClientFixture {
protected:
    // The base class goes first because it creates the service that the other calls use.
    // addAccount also fills device when the account needs an approved one, and the tests pass it
    // to their clients.
    void SetUp() override {
        ClientFixture::SetUp();
        addAccount(account());
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children",
                           {{{"type", "file"}, {"name", "a.txt"}, {"id", "a"}, {"content", "a"}},
                            {{"type", "file"},
                             {"name", "locked.txt"},
                             {"id", "locked"},
                             {"content", "l"},
                             {"protectedBy", {{"userId", 99}, {"userName", "other"}}}}}}}}}});
        tokens = service->issueTokens(7);
    }

    // Reads the node as the emulator holds it at the moment. The lookup is dereferenced unchecked,
    // so the id must still exist: a node deleted earlier in the test cannot be fetched again.
    DriveNode stored(const std::string& id) { return DriveNode::fromJSON(*service->node(id)); }

    Emulator::TokenPair tokens;
};

// A 200 or 202 counts as done unless the results hold a status other than 0, even if the body
// cannot be read. The first such status decides: 0, 2, 1 gives syncFailed with 2. Status 1 alone
// means deletionProtected, but together with a conflictNode it is syncFailed.
TEST_F(DeleteNodeTest, ResultTable) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::optional<DriveAPIError::Case> error;  // nothing: the deletion counts as done
        // Zero means that the case does not compare the status.
        std::int64_t errorStatus = 0;
    };
    const std::string conflict = R"({"nodeId": "a", "nodeType": "file", "name": "a.txt"})";
    const std::vector<Case> cases = {
        {"empty body", 200, "", std::nullopt},
        {"not JSON", 200, "<html>ok</html>", std::nullopt},
        {"not a deletion reply", 200, R"({"results": "no"})", std::nullopt},
        {"no results", 200, "{}", std::nullopt},
        {"empty results", 200, R"({"results": []})", std::nullopt},
        {"all done", 202, R"({"results": [{"status": 0}, {"status": 0}]})", std::nullopt},
        {"first refusal counts", 200, R"({"results": [{"status": 0}, {"status": 2}, {"status": 1}]})",
         DriveAPIError::Case::syncFailed, 2},
        {"conflict with a node", 200, R"({"results": [{"status": 1, "conflictNode": )" + conflict + "}]}",
         DriveAPIError::Case::syncFailed, 1},
        {"protected", 200, R"({"results": [{"status": 1}]})", DriveAPIError::Case::deletionProtected},
        {"limit", 200, R"({"results": [{"status": 3, "reason": "max_depth"}]})", DriveAPIError::Case::syncFailed, 3},
        {"server error", 500, R"({"message": "down"})", DriveAPIError::Case::http, 500},
        {"device", 403, errorBody("DEVICE_REJECTED"), DriveAPIError::Case::deviceRestricted},
        {"forbidden", 403, errorBody("OTHER"), DriveAPIError::Case::http, 403},
    };
    auto client = makeClient(tokens, device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->addFault("nodes/delete", answer(c.status, c.body));
        if (!c.error) {
            EXPECT_NO_THROW(client->deleteNode(stored("a")));
            continue;
        }
        auto error = apiError([&] { client->deleteNode(stored("a")); });
        EXPECT_EQ(error.kind(), *c.error);
        if (c.errorStatus) {
            EXPECT_EQ(error.status(), c.errorStatus);
        }
    }
    EXPECT_TRUE(service->node("a"));  // every answer above was scripted
}

TEST_F(DeleteNodeTest, SendsOnePayloadAndTheServiceVerdictDecides) {
    auto client = makeClient(tokens, device);
    auto node = stored("a");
    // The two parents differ so that the body shows which one is sent.
    node.promotedFromParentNodeId = "area-docs";
    node.parentNodeId = "docs";
    client->deleteNode(node);
    EXPECT_FALSE(service->node("a"));
    auto records = service->requests("nodes/delete");
    ASSERT_EQ(records.size(), 1u);
    auto body = json::parse(*records[0].body);
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    // The count covers the fields not named below: one added to or dropped from the payload fails
    // here.
    EXPECT_EQ(body[0].size(), 22u);
    EXPECT_EQ(body[0]["nodeId"], "a");
    EXPECT_EQ(body[0]["parentNodeId"], "area-docs");  // the parent the service knows
    EXPECT_EQ(body[0]["driveId"], DriveAPIClient::driveId());

    // No answer is queued this time, so the refusal is the emulator's own, for a file seeded as
    // protected.
    auto error = apiError([&] { client->deleteNode(stored("locked")); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::deletionProtected);
    EXPECT_TRUE(service->node("locked"));
}

TEST_F(DeleteNodeTest, A401IsRefreshedAndTheIdenticalBodySentAgain) {
    // The refresh takes a while, so a body made again for the resend would carry a later drive time.
    auto client = makeClient(tokens, device,
                             [this](const std::string&, const DriveAPIClient::RefreshOperation& refresh) {
                                 clock->advance(std::chrono::seconds(5));
                                 auto pair = refresh(tokens.refreshToken);
                                 // The new pair is kept because the second refresh in this test
                                 // starts from tokens.refreshToken again.
                                 tokens = {pair.accessToken, pair.refreshToken};
                                 return pair;
                             });
    service->addFault("nodes/delete", answer(401));
    client->deleteNode(stored("a"));
    EXPECT_EQ(tokensUpdated, 1);
    auto records = service->requests("nodes/delete");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].body, records[1].body);
    EXPECT_NE(records[0].header("Authorization"), records[1].header("Authorization"));
    EXPECT_FALSE(service->node("a"));

    // A second 401 is not refreshed again.
    service->addFault("nodes/delete", answer(401));
    // The first 401 causes the refresh and this one meets the resend, which then surfaces as a
    // plain http error. One refresh for this deletion takes tokensUpdated from 1 to 2.
    service->addFault("nodes/delete", answer(401));
    auto error = apiError([&] { client->deleteNode(stored("locked")); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(tokensUpdated, 2);
}

}  // namespace
}  // namespace ClientTest
