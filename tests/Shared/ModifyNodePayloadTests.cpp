/*
 * Covers both directions of changing a node on the service. ModifyNodePayload is built from a
 * stored DriveNode, a drive timestamp and a drive identifier, and fills whatever the node lacks
 * with defaults or the current time. The replies are decoded strictly, and error() then turns a
 * status and reason into an outcome, or into nothing on success. A reply to a deletion holds a
 * list whose entries are judged in the same way. The expected times depend on the fixture's fixed
 * clock, so the payload tests use the isolated fixture while the reply tests need none.
 */
#include "Shared/ModifyNodePayload.h"
#include "tests/support/TestEnvironment.h"

namespace {

class ModifyNodePayloadTest : public VelmoraTest::IsolatedTest {
protected:
    // Sets just the identifier, type and name; everything else stays as DriveNode leaves it, which
    // lets the tests see the payload's own defaults.
    static DriveNode node(NodeType type) {
        DriveNode n;
        n.nodeId = "n1";
        n.nodeType = type;
        n.name = "新しいフォルダ";
        return n;
    }
};

TEST_F(ModifyNodePayloadTest, MinimalNodeGetsEveryKeyWithDefaults) {
    // The clock stands at 2026-12-15 09:41:07.123 in Tokyo, 00:41:07.123 UTC.
    const auto payload = ModifyNodePayload(node(NodeType::folder), 42, "drive-1");
    // Times are written in UTC with seven fractional digits and no zone mark: 09:41:07.123 in
    // Tokyo, less nine hours, gives 00:41:07, and 123 ms becomes .1230000.
    const std::string now = "2026-12-15T00:41:07.1230000";
    // Absent values still appear: serverTimestamp, fileProtected and hash are sent as null, the
    // parents as empty strings, and all four times as the current time.
    EXPECT_EQ(payload.encode(),
              R"({"nodeId":"n1","nodeType":"folder","name":"新しいフォルダ","parentDirectory":"","parentNodeId":"",)"
              R"("creationTime":")" + now + R"(","lastAccessTime":")" + now + R"(","lastWriteTime":")" + now +
                  R"(","changeTime":")" + now +
                  R"(","size":0,"allocationSize":0,"attributes":16,"serverTimestamp":null,"driveTimestamp":42,)"
                  R"("isTemporaryFile":false,"viewPermission":true,"editPermission":true,"adminPermission":true,)"
                  R"("virusScanStatus":0,"fileProtected":null,"hash":null,"driveId":"drive-1"})");

    // Without stored attributes the type decides: 16 for base and folder, 128 for the others,
    // unknown included.
    const std::vector<std::pair<NodeType, std::int64_t>> attributes = {
        {NodeType::base, 16}, {NodeType::folder, 16}, {NodeType::file, 128}, {NodeType::shortcut, 128},
        {NodeType::unknown, 128}};
    for (const auto& [type, expected] : attributes) {
        const auto json = ModifyNodePayload(node(type), 0, "d").toJSON();
        EXPECT_EQ(json["attributes"], expected) << rawValue(type);
        EXPECT_EQ(json["nodeType"], rawValue(type));
        // The number of keys is the same for each type, since absent values keep their keys.
        EXPECT_EQ(json.size(), 22u);
        // This holds only while the JSON object keeps insertion order; sorted keys would put
        // virusScanStatus last.
        EXPECT_EQ(std::prev(json.end()).key(), "driveId");
    }
}

TEST_F(ModifyNodePayloadTest, StoredValuesAreCarriedOver) {
    DriveNode n = node(NodeType::file);
    n.parentDirectory = "/Docs";
    n.parentNodeId = "B";
    // Differs from parentNodeId on purpose, to show which of the two the payload prefers.
    n.promotedFromParentNodeId = "P";
    n.creationTime = "2024-05-01T03:04:05.0000000";
    n.lastWriteTime = "2024-05-02T03:04:05.0000000";
    n.size = 10;
    n.attributes = 128 | 32;
    n.serverTimestamp = "2024-05-03T03:04:05.123Z";
    // Must not reach the payload, which takes the identifier passed to its constructor.
    n.driveId = "another-installation";
    n.isTemporaryFile = true;
    n.viewPermission = false;
    n.editPermission = false;
    n.virusScanStatus = 4;
    n.fileProtected = FileProtected{7, "someone"};
    n.hash = "abc";

    const auto p = ModifyNodePayload(n, 638501294450000000, "this-installation");
    EXPECT_EQ(p.parentDirectory, "/Docs");
    EXPECT_EQ(p.parentNodeId, "P");  // the parent the service gave before placement
    EXPECT_EQ(p.creationTime, "2024-05-01T03:04:05.0000000");
    // The node has no access time, so the clock fills it in, while the stored creation and write
    // times are kept.
    EXPECT_EQ(p.lastAccessTime, "2026-12-15T00:41:07.1230000");
    EXPECT_EQ(p.lastWriteTime, "2024-05-02T03:04:05.0000000");
    EXPECT_EQ(p.changeTime, "2026-12-15T00:41:07.1230000");
    EXPECT_EQ(p.size, 10);
    // With no allocation size stored, the plain size stands in for it.
    EXPECT_EQ(p.allocationSize, 10);
    // The stored flags win over the default for the type: 128 | 32 = 160.
    EXPECT_EQ(p.attributes, 160);
    EXPECT_EQ(p.driveTimestamp, 638501294450000000);
    EXPECT_EQ(p.driveId, "this-installation");
    EXPECT_TRUE(p.isTemporaryFile);
    EXPECT_FALSE(p.viewPermission);
    EXPECT_FALSE(p.editPermission);
    // Never set on the node, so it defaults to true even though the view and edit permissions were
    // stored as false.
    EXPECT_TRUE(p.adminPermission);
    EXPECT_EQ(p.virusScanStatus, 4);

    const auto json = p.toJSON();
    EXPECT_EQ(json["serverTimestamp"], "2024-05-03T03:04:05.123Z");
    EXPECT_EQ(json["hash"], "abc");
    // Sent as null although the node has a value: this field is not carried over.
    EXPECT_TRUE(json["fileProtected"].is_null());
    // Its value already went out as parentNodeId and gets no key of its own.
    EXPECT_FALSE(json.contains("promotedFromParentNodeId"));

    // Without a promoted parent the payload falls back to the stored parent "B", and an explicit
    // allocation size now beats the size of 10.
    n.promotedFromParentNodeId.reset();
    n.allocationSize = 4096;
    const auto unplaced = ModifyNodePayload(n, 0, "d");
    EXPECT_EQ(unplaced.parentNodeId, "B");
    EXPECT_EQ(unplaced.allocationSize, 4096);
}

TEST(NodeModifyResponse, StatusToOutcome) {
    using C = DriveAPIError::Case;
    struct Case {
        std::int64_t status;
        std::optional<std::string> reason;
        std::optional<C> expected;
        // Compared only when syncFailed is expected; the other outcomes leave it at 0.
        std::int64_t errorStatus = 0;
    };
    // The reason matters only with status 3, and only in its exact lower-case spelling. Status 0
    // is a success even with "max_depth", and status 2 with the same reason stays syncFailed.
    // Unlisted statuses, negative ones too, become syncFailed and carry their number along.
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt},
        {0, "max_depth", std::nullopt},
        {1, std::nullopt, C::conflict},
        {2, std::nullopt, C::syncFailed, 2},
        {3, "max_depth", C::folderDepthLimit},
        {3, "over_limit_zone", C::folderDepthLimit},
        {3, "MAX_DEPTH", C::syncFailed, 3},
        {3, std::nullopt, C::syncFailed, 3},
        {2, "max_depth", C::syncFailed, 2},
        {7, std::nullopt, C::syncFailed, 7},
        {-1, std::nullopt, C::syncFailed, -1},
    };
    for (const auto& c : cases) {
        NodeModifyResponse r;
        r.status = c.status;
        r.reason = c.reason;
        const auto error = r.error();
        // Has to stop the test on a mismatch, because the code below dereferences both optionals
        // after checking just one.
        ASSERT_EQ(error.has_value(), c.expected.has_value()) << c.status;
        if (!error) continue;
        EXPECT_EQ(error->kind(), *c.expected) << c.status;
        if (c.expected == C::syncFailed) {
            EXPECT_EQ(error->status(), c.errorStatus);
        }
    }

    const auto conflict = NodeModifyResponse::decode(
        R"({"status":1,"conflictNode":{"nodeId":"n1","nodeType":"file","name":"a","serverTimestamp":"t2"}})");
    // The conflict error carries the service's version of the node, so a caller can read its newer
    // timestamp; without a conflictNode the error is still a conflict, but has no node.
    ASSERT_TRUE(conflict.error()->serverNode());
    EXPECT_EQ(conflict.error()->serverNode()->serverTimestamp, "t2");
    EXPECT_FALSE(NodeModifyResponse::decode(R"({"status":1})").error()->serverNode());
}

TEST(NodeModifyResponse, DecodingIsStrict) {
    const auto r = NodeModifyResponse::decode(
        R"({"status":0,"uploadId":"u1","targetNode":{"nodeId":"n1","nodeType":"file","name":"a"},"conflictNode":null,"x":1})");
    EXPECT_EQ(r.uploadId, "u1");
    ASSERT_TRUE(r.targetNode);
    EXPECT_FALSE(r.conflictNode);
    EXPECT_EQ(r.encode(), R"({"status":0,"uploadId":"u1","targetNode":{"nodeId":"n1","nodeType":"file","name":"a"}})");

    // A fault in a nested node fails the whole reply: the targetNode here lacks its nodeType, and
    // the conflictNode is an array.
    for (const char* bad : {R"({})", R"({"status":null})", R"({"status":"0"})", R"({"status":0.5})",
                            R"({"status":0,"reason":3})",
                            R"({"status":0,"targetNode":{"nodeId":"n1","name":"a"}})",
                            R"({"status":0,"conflictNode":[]})"}) {
        EXPECT_THROW(NodeModifyResponse::decode(bad), DecodingError) << bad;
    }

    const auto deleted = DeleteNodesResponse::decode(R"({"results":[{"status":0},{"status":2,"reason":"x"}]})");
    ASSERT_TRUE(deleted.results);
    ASSERT_EQ(deleted.results->size(), 2u);
    // An entry of the list maps like a single reply: status 2 gives an error that reports 2.
    EXPECT_EQ((*deleted.results)[1].error()->status(), 2);
    EXPECT_EQ(deleted.encode(), R"({"results":[{"status":0},{"status":2,"reason":"x"}]})");
    EXPECT_FALSE(DeleteNodesResponse::decode(R"({"results":null})").results);
    EXPECT_EQ(DeleteNodesResponse::decode("{}").encode(), "{}");
    // One entry without a status refuses the whole list, so no partial result comes back.
    EXPECT_THROW(DeleteNodesResponse::decode(R"({"results":[{"status":0},{}]})"), DecodingError);
}

}  // namespace
