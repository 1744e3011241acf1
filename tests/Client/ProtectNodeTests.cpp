/*
 * Drives the client's protect and unprotect calls against the emulated service and checks both
 * directions: what the caller gets back and what was sent. The fixture seeds one shared folder
 * holding one file and keeps a token pair that the client's refresh callback updates. One table
 * covers the outcomes; each row resets the file's protection, queues its scripted answers, builds
 * a fresh client and makes one call, and the recorded requests are then compared with the node
 * that was passed in. The order matters, because the node is read after the protection is set and
 * the old access token is saved before the call.
 */
#include "tests/Client/ClientFixture.h"

#include <functional>

namespace ClientTest {
namespace {

class ProtectNodeTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        addAccount(account());
        service->seed({{"drive", json::parse(R"([
            {"type": "base", "name": "共有フォルダ", "id": "shared", "areaId": "area-shared", "children": [
                {"type": "file", "name": "report.pdf", "id": "report", "content": "r"}]}])")}});
        tokens = service->issueTokens(7);
    }

    DriveNode stored(const std::string& id) { return DriveNode::fromJSON(*service->node(id)); }
    // A client whose renewals go to the emulator, and whose placement marks every node it places.
    std::unique_ptr<DriveAPIClient> client() {
        // Storing the renewed pair back matters beyond the current call: the next row builds its
        // client from `tokens`, and a resend is checked against the access token found there.
        return makeClient(
            tokens, device,
            [this](const std::string&, const DriveAPIClient::RefreshOperation& refresh) {
                auto pair = refresh(tokens.refreshToken);
                tokens = {pair.accessToken, pair.refreshToken};
                return pair;
            },
            [](std::vector<DriveNode> nodes) {
                // Moves every node under "shared" and remembers where it was, so a returned node
                // with parent "area-shared" comes out with parent "shared" and
                // promotedFromParentNodeId "area-shared".
                for (auto& node : nodes) {
                    node.promotedFromParentNodeId = node.parentNodeId;
                    node.parentNodeId = "shared";
                }
                return nodes;
            });
    }

    Emulator::TokenPair tokens;
};

TEST_F(ProtectNodeTest, RequestsAnswersAndFailuresTable) {
    // The parent here differs from the one the placement assigns, so the later check for "shared"
    // fails if the client hands back the node without placing it.
    const std::string node = R"({"nodeId": "report", "nodeType": "file", "name": "report.pdf", "parentNodeId": "area-shared",
                                 "fileProtected": {"userId": 42, "userName": "佐藤"}})";
    struct Case {
        std::string name;
        std::string path;                                  // "nodes/protect" or "nodes/unprotect"
        std::function<void(DriveNode&)> shape;             // the node as the caller holds it
        std::vector<Emulator::Fault> answers;              // scripted, before the service's own answer
        std::size_t requests;                              // sent in all
        // Selects the branch: a value means the call must return, no value means it must throw,
        // with decodingError choosing DecodingError over a DriveAPIError. A row with neither must
        // fill in `error`, which is dereferenced.
        std::optional<std::int64_t> status = {};            // the answer's status, when it succeeds
        std::optional<std::string> protector = {};          // the answered node's fileProtected.userName
        std::optional<DriveAPIError::Case> error = {};
        std::int64_t errorStatus = 0;
        std::string errorBody = {};
        bool decodingError = false;
    };
    // The form a placed node has in the caller's hands: the request must name "area-shared" as
    // parent, not the "shared" that the placement put there.
    auto promoted = [](DriveNode& n) {
        n.promotedFromParentNodeId = "area-shared";
        n.parentNodeId = "shared";
    };
    auto asIs = [](DriveNode&) {};
    auto noParent = [](DriveNode& n) { n.parentNodeId.reset(); };
    // Answers are used up in order, and the service replies itself once they run out. With one 401
    // the resend reaches the service and succeeds; with two, the resend gets the second 401 and
    // the caller sees it. A status of 1 or 7 is still a successful reply, whereas a missing or
    // non-integer status is a decoding failure.
    const std::vector<Case> cases = {
        {"protect by the service", "nodes/protect", promoted, {}, 1, 0, "山田 太郎"},
        {"unprotect by the service", "nodes/unprotect", asIs, {}, 1, 0, std::nullopt},
        {"a node without a parent", "nodes/protect", noParent, {answer(200, R"({"status": 0})")}, 1, 0, std::nullopt},
        {"status 1 with a null node", "nodes/protect", asIs, {answer(200, R"({"status": 1, "targetNode": null})")}, 1, 1,
         std::nullopt},
        {"status 1 with a node", "nodes/unprotect", asIs, {answer(200, R"({"status": 1, "targetNode": )" + node + "}")}, 1, 1,
         "佐藤"},
        {"another status", "nodes/protect", asIs, {answer(200, R"({"status": 7})")}, 1, 7, std::nullopt},
        {"a node without a status", "nodes/protect", asIs, {answer(200, R"({"targetNode": )" + node + "}")}, 1,
         std::nullopt, std::nullopt, std::nullopt, 0, "", true},
        {"a status that is not an integer", "nodes/protect", asIs, {answer(200, R"({"status": "0"})")}, 1, std::nullopt,
         std::nullopt, std::nullopt, 0, "", true},
        {"a node that is not a node", "nodes/protect", asIs, {answer(200, R"({"status": 0, "targetNode": {"name": 3}})")},
         1, std::nullopt, std::nullopt, std::nullopt, 0, "", true},
        {"401, refreshed, sent once more", "nodes/protect", asIs, {answer(401)}, 2, 0, "山田 太郎"},
        {"401 twice", "nodes/unprotect", asIs, {answer(401, R"({"message": "no"})"), answer(401, R"({"message": "no"})")}, 2,
         std::nullopt, std::nullopt, DriveAPIError::Case::http, 401, R"({"message": "no"})"},
        {"403 with a device code", "nodes/protect", asIs, {answer(403, errorBody("DEVICE_STOPPED"))}, 1, std::nullopt,
         std::nullopt, DriveAPIError::Case::deviceRestricted},
        {"500 with its body", "nodes/protect", asIs, {answer(500, R"({"message": "down"})")}, 1, std::nullopt, std::nullopt,
         DriveAPIError::Case::http, 500, R"({"message": "down"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        // Earlier rows can leave the file protected, so each row starts from none and an unprotect
        // row then gets a protection to remove.
        service->withDrive([](Emulator::Drive& d) { d.setProtection("report", std::nullopt); });
        if (c.path == "nodes/unprotect") service->withDrive([](Emulator::Drive& d) { d.setProtection("report", 7, "山田 太郎"); });
        for (const auto& fault : c.answers) service->addFault(c.path, fault);
        // Read after the protection is set, so fileProtected in the sent node matches the state of
        // this row.
        DriveNode sent = stored("report");
        c.shape(sent);
        // Copied now because a refresh during the call overwrites `tokens`.
        const std::string accessBefore = tokens.accessToken;
        auto api = client();
        auto call = [&] { return c.path == "nodes/protect" ? api->protectNode(sent) : api->unprotectNode(sent); };

        if (c.status) {
            ProtectNodeResponse reply = call();
            EXPECT_EQ(reply.status, *c.status);
            if (c.protector) {
                ASSERT_TRUE(reply.targetNode && reply.targetNode->fileProtected);
                EXPECT_EQ(reply.targetNode->fileProtected->userName, c.protector);
            } else if (reply.targetNode) {
                // A row without a protector accepts an absent node as well as a node without
                // protection.
                EXPECT_FALSE(reply.targetNode->fileProtected);
            }
            // The node that comes back is the placed one.
            if (reply.targetNode) {
                EXPECT_EQ(reply.targetNode->parentNodeId, "shared");
            }
        } else if (c.decodingError) {
            EXPECT_THROW(call(), DecodingError);
        } else {
            auto error = apiError(call);
            EXPECT_EQ(error.kind(), *c.error);
            EXPECT_EQ(error.status(), c.errorStatus);
            if (error.kind() == DriveAPIError::Case::deviceRestricted) {
                EXPECT_EQ(error.deviceStatus(), DriveDeviceStatus::stopped);
            }
            EXPECT_EQ(error.body(), c.errorBody);
        }

        auto records = service->requests(c.path);
        ASSERT_EQ(records.size(), c.requests);
        for (std::size_t i = 0; i < records.size(); ++i) {
            auto body = json::parse(*records[i].body);
            EXPECT_EQ(records[i].header("Content-Type"), "application/json");
            EXPECT_EQ(records[i].header("X-Device-Token"), device);
            EXPECT_FALSE(body.contains("promotedFromParentNodeId"));
            if (sent.promotedFromParentNodeId) {
                EXPECT_EQ(body["parentNodeId"], *sent.promotedFromParentNodeId);
            } else if (sent.parentNodeId) {
                EXPECT_EQ(body["parentNodeId"], *sent.parentNodeId);
            } else {
                EXPECT_FALSE(body.contains("parentNodeId"));
            }
            // The node as it encodes itself: its other fields are sent as they are.
            EXPECT_EQ(body["nodeId"], "report");
            EXPECT_EQ(body["name"], "report.pdf");
            // Indexing a non-const json object with a missing key yields null, so for an
            // unprotected node both a null and a left-out fileProtected pass.
            EXPECT_EQ(body["fileProtected"], sent.fileProtected ? json(sent.fileProtected->toJSON()) : json());
        }
        // A resend carries the renewed token, the same body.
        if (records.size() == 2) {
            EXPECT_EQ(records[0].header("Authorization"), "Bearer " + accessBefore);
            EXPECT_EQ(records[1].header("Authorization"), "Bearer " + tokens.accessToken);
            EXPECT_NE(accessBefore, tokens.accessToken);
            EXPECT_EQ(records[0].body, records[1].body);
        }
    }
}

TEST_F(ProtectNodeTest, TheAnswerEncodesItsNodeOnlyWhenThereIsOne) {
    ProtectNodeResponse bare{1, std::nullopt};
    // Without a node the targetNode key is left out, not written as null.
    EXPECT_EQ(bare.encode(), R"({"status":1})");
    ProtectNodeResponse withNode{0, stored("report")};
    EXPECT_EQ(ProtectNodeResponse::decode(withNode.encode()), withNode);
}

}  // namespace
}  // namespace ClientTest
