/*
 * Checks how drive nodes, the listing replies that carry them and server error bodies are read
 * from JSON, and how nodes are encoded, compared, given a path and placed under a base folder.
 * Node and listing decoding is strict and throws DecodingError, whereas error-body parsing answers
 * bad input with empty optionals. makeNode supplies small nodes, and fullNode one that fills every
 * key the encoder writes; the encoding and equality tests start from the full one. Table-driven
 * cases print their input or index on failure.
 */
#include "Shared/DriveNode.h"
#include "Shared/NodeListingResponses.h"
#include "Shared/ServerErrorBody.h"

#include <gtest/gtest.h>

namespace {

// One visible character in two UTF-8 spellings: U+304C in three bytes, or U+304B followed by
// U+3099 in six. A plain byte comparison would call them different, which is what the equality and
// placement tests rely on.
const std::string composedGa = "\xE3\x81\x8C";               // が
const std::string decomposedGa = "\xE3\x81\x8B\xE3\x82\x99";  // か + combining voiced mark

// Both parents default to absent, which the tests keep apart from an empty string. Fields without
// a parameter stay as DriveNode initialises them.
DriveNode makeNode(const std::string& id, NodeType type, const std::string& name,
                   std::optional<std::string> parentDirectory = std::nullopt,
                   std::optional<std::string> parentNodeId = std::nullopt) {
    DriveNode n;
    n.nodeId = id;
    n.nodeType = type;
    n.name = name;
    n.parentDirectory = std::move(parentDirectory);
    n.parentNodeId = std::move(parentNodeId);
    return n;
}

// Optional fields get a value even where it is false, because the key-order test expects the
// complete list and the equality test needs set fields to clear.
DriveNode fullNode() {
    DriveNode n = makeNode("n1", NodeType::file, "report.pdf", "/Docs", "p1");
    n.creationTime = "2024-05-01T03:04:05.000Z";
    n.lastAccessTime = "2024-05-01T03:04:06.000Z";
    n.lastWriteTime = "2024-05-01T03:04:07.000Z";
    n.changeTime = "2024-05-01T03:04:08.000Z";
    n.size = 10;
    n.allocationSize = 4096;
    n.attributes = 128 | 1;
    n.serverTimestamp = "2024-05-01T03:04:09.123Z";
    // Too large for 32 bits, so the round trip also shows that the field keeps a wider integer.
    n.driveTimestamp = 638501294450000000;
    n.driveId = "d1";
    n.isTemporaryFile = false;
    n.viewPermission = true;
    n.editPermission = false;
    n.adminPermission = true;
    n.virusScanStatus = 2;
    n.fileProtected = FileProtected{42, "山田"};
    n.hash = "cbf43926";
    n.promotedFromParentNodeId = "p0";
    return n;
}

TEST(DriveNodeDecoding, StrictTypesFailTheNode) {
    // Left without its closing brace so that a case can append more keys before closing the
    // object.
    const std::string head = R"({"nodeId":"n1","nodeType":"file","name":"a")";
    // The flag says whether decoding must succeed. Null counts as absent for an optional key but
    // fails for nodeType, and a present optional of the wrong type fails the whole node. Integers
    // are judged by value and range: 12.0 passes and 1.5 fails, while -9223372036854775808 is the
    // lowest 64-bit value and 9223372036854775808 is one above the highest.
    const std::vector<std::pair<std::string, bool>> cases = {
        {head + "}", true},
        {head + R"(,"size":12.0})", true},  // a whole number written with a point is still whole
        {head + R"(,"size":-9223372036854775808})", true},
        {head + R"(,"parentNodeId":null,"fileProtected":null,"owner":{"x":1}})", true},
        {head + R"(,"fileProtected":{"userName":null}})", true},
        {R"({"nodeId":"n1","name":"a"})", false},
        {R"({"nodeId":"n1","nodeType":null,"name":"a"})", false},
        {R"({"nodeId":7,"nodeType":"file","name":"a"})", false},
        {R"({"nodeId":"n1","nodeType":"file"})", false},
        {head + R"(,"size":"12"})", false},
        {head + R"(,"size":1.5})", false},
        {head + R"(,"size":9223372036854775808})", false},
        {head + R"(,"size":1e30})", false},
        {head + R"(,"attributes":true})", false},
        {head + R"(,"isTemporaryFile":1})", false},
        {head + R"(,"viewPermission":"true"})", false},
        {head + R"(,"parentDirectory":["/Docs"]})", false},
        {head + R"(,"fileProtected":"yes"})", false},
        {head + R"(,"fileProtected":{"userId":"42"}})", false},
        {R"(["not","an","object"])", false},
        {"not json", false},
    };
    for (const auto& [text, decodes] : cases) {
        if (decodes) {
            EXPECT_NO_THROW(DriveNode::decode(text)) << text;
        } else {
            EXPECT_THROW(DriveNode::decode(text), DecodingError) << text;
        }
    }
}

// Decoding ignores letter case and turns unrecognised text, even an empty string, into
// NodeType::unknown, so one new kind of node does not fail a reply. Leniency covers the text only:
// a missing or null nodeType still throws.
TEST(DriveNodeDecoding, NodeTypeIsLenientOnlyInJSON) {
    const std::vector<std::pair<std::string, NodeType>> cases = {
        {"base", NodeType::base},       {"Folder", NodeType::folder},   {"FILE", NodeType::file},
        {"shortCut", NodeType::shortcut}, {"symlink", NodeType::unknown}, {"", NodeType::unknown},
    };
    for (const auto& [text, expected] : cases) {
        auto node = DriveNode::decode(R"({"nodeId":"n","name":"a","nodeType":")" + text + "\"}");
        EXPECT_EQ(node.nodeType, expected) << text;
    }
    // The raw lookup wants the exact lower-case spelling and reports anything else as nullopt, not
    // as unknown.
    EXPECT_EQ(nodeTypeFromRaw("folder"), NodeType::folder);
    EXPECT_EQ(nodeTypeFromRaw("Folder"), std::nullopt);
    EXPECT_EQ(nodeTypeFromRaw("link"), std::nullopt);
}

TEST(DriveNodeEncoding, WritesTheKeysInDeclarationOrderAndRoundTrips) {
    const DriveNode node = fullNode();
    const auto encoded = node.toJSON();
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so comparing the vectors checks order as well as
    // content. A JSON object that sorted its keys would put adminPermission first and fail here.
    for (const auto& item : encoded.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "nodeId",        "nodeType",       "name",           "parentDirectory", "parentNodeId",
        "creationTime",  "lastAccessTime", "lastWriteTime",  "changeTime",      "size",
        "allocationSize", "attributes",    "serverTimestamp", "driveTimestamp", "driveId",
        "isTemporaryFile", "viewPermission", "editPermission", "adminPermission", "virusScanStatus",
        "fileProtected", "hash",           "promotedFromParentNodeId"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(encoded["fileProtected"].dump(), R"({"userId":42,"userName":"山田"})");

    const DriveNode back = DriveNode::decode(node.encode());
    EXPECT_EQ(back, node);
    // Comparing the text adds to the check above, since node equality accepts canonically
    // equivalent spellings and would not notice a changed byte sequence.
    EXPECT_EQ(back.encode(), node.encode());

    // A present but empty FileProtected is written as {}, while an absent one leaves the key out;
    // both of its members are omitted when unset.
    DriveNode partlyProtected = makeNode("n2", NodeType::file, "b");
    partlyProtected.fileProtected = FileProtected{};
    EXPECT_EQ(partlyProtected.encode(), R"({"nodeId":"n2","nodeType":"file","name":"b","fileProtected":{}})");
}

TEST(DriveNodeEncoding, TextThatIsNotUTF8FailsWithAnEncodingError) {
    // The byte FF never occurs in UTF-8. The node can hold such a name, so the error appears only
    // when it is encoded.
    DriveNode node = makeNode("n1", NodeType::file, std::string("bad\xFF.txt"));
    EXPECT_THROW(node.encode(), EncodingError);
}

TEST(DriveNodeEquality, TextsCompareByCanonicalEquivalenceAndHashAlike) {
    DriveNode composed = fullNode();
    composed.name = composedGa + ".txt";
    composed.parentDirectory = "/" + composedGa;
    composed.fileProtected->userName = composedGa;
    // Copied before the three texts are replaced, so the two nodes differ in nothing but the
    // spelling of those texts.
    DriveNode decomposed = composed;
    decomposed.name = decomposedGa + ".txt";
    decomposed.parentDirectory = "/" + decomposedGa;
    decomposed.fileProtected->userName = decomposedGa;
    EXPECT_EQ(composed, decomposed);
    // Equal nodes must give equal hashes, or a hash container would miss one spelling when
    // searched with the other. Folding text in the comparison therefore requires the same folding
    // in the hash.
    EXPECT_EQ(composed.hashValue(), decomposed.hashValue());

    // Each field takes part; an absent value differs from an empty or zero one.
    const std::vector<std::function<void(DriveNode&)>> changes = {
        [](DriveNode& n) { n.nodeId = "other"; },
        [](DriveNode& n) { n.nodeType = NodeType::folder; },
        [](DriveNode& n) { n.parentNodeId.reset(); },
        [](DriveNode& n) { n.size = 0; },
        [](DriveNode& n) { n.serverTimestamp = "2024-05-01T03:04:09.124Z"; },
        [](DriveNode& n) { n.editPermission.reset(); },
        [](DriveNode& n) { n.virusScanStatus = 3; },
        [](DriveNode& n) { n.fileProtected->userName = ""; },
        [](DriveNode& n) { n.fileProtected.reset(); },
        [](DriveNode& n) { n.hash = "CBF43926"; },
        [](DriveNode& n) { n.promotedFromParentNodeId.reset(); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy for each change means that a single altered field has to break equality by
        // itself. The hash case differs only in letter case, so canonical equivalence does not
        // extend to ignoring case.
        DriveNode changed = composed;
        changes[i](changed);
        EXPECT_FALSE(changed == composed) << "change " << i;
    }
}

TEST(DriveNodeFunctions, PathAndTopLevelFolder) {
    struct Case {
        NodeType type;
        std::optional<std::string> parent;
        std::string path;
        bool inTopLevel;
    };
    // A slash is added only when the parent does not already end in one: "/Docs" and "/Docs/" both
    // give "/Docs/a.txt", and "/Docs//" keeps its two. A base ignores its parent directory. The
    // top-level test counts non-empty components and wants exactly one, so "//Docs" passes, while
    // "/Docs/Sub" has two and "/" has none.
    const std::vector<Case> cases = {
        {NodeType::base, std::nullopt, "/a.txt", false},
        {NodeType::base, "/Docs", "/a.txt", false},
        {NodeType::file, "/Docs", "/Docs/a.txt", true},
        {NodeType::file, "/Docs/", "/Docs/a.txt", true},
        {NodeType::file, "//Docs", "//Docs/a.txt", true},
        {NodeType::file, "/Docs//", "/Docs//a.txt", true},
        {NodeType::folder, "/Docs/Sub", "/Docs/Sub/a.txt", false},
        {NodeType::file, "/", "/a.txt", false},
        {NodeType::file, "", "/a.txt", false},
        {NodeType::file, std::nullopt, "/a.txt", false},
    };
    for (const auto& c : cases) {
        DriveNode n = makeNode("n", c.type, "a.txt", c.parent);
        // The placeholder keeps an absent parent distinguishable from an empty one in the failure
        // message.
        EXPECT_EQ(n.path(), c.path) << c.parent.value_or("(none)");
        EXPECT_EQ(n.isInTopLevelFolder(), c.inTopLevel) << c.parent.value_or("(none)");
    }
    EXPECT_TRUE(makeNode("b", NodeType::base, "x").isContainer());
    EXPECT_TRUE(makeNode("f", NodeType::folder, "x").isContainer());
    EXPECT_FALSE(makeNode("s", NodeType::shortcut, "x").isContainer());
}

TEST(DriveNodeFunctions, PlacementUnderTheBaseFolder) {
    // Order matters here: the folder precedes the real base, so a search by name alone would pick
    // "F", and "B" must win over "B2" by coming first.
    const std::vector<DriveNode> candidates = {
        makeNode("F", NodeType::folder, "Docs"),  // a folder of that name is no base
        makeNode("B", NodeType::base, "Docs"),
        makeNode("B2", NodeType::base, "Docs"),   // only the first base of that name counts
        makeNode("G", NodeType::base, composedGa),
    };

    // "/Docs" matches base "B", so the parent changes from "P" to "B" and "P" is remembered as the
    // place it came from.
    DriveNode placed = makeNode("n", NodeType::file, "a", "/Docs", "P").promotedToBaseParent(candidates);
    EXPECT_EQ(placed.parentNodeId, "B");
    EXPECT_EQ(placed.promotedFromParentNodeId, "P");
    // Placing a node twice must change nothing; otherwise the remembered "P" would be overwritten
    // by "B".
    EXPECT_EQ(placed.promotedToBaseParent(candidates), placed);

    DriveNode withoutParent = makeNode("n", NodeType::file, "a", "/Docs").promotedToBaseParent(candidates);
    EXPECT_EQ(withoutParent.parentNodeId, "B");
    EXPECT_EQ(withoutParent.promotedFromParentNodeId, std::nullopt);

    // The parent is already the matching base, so the marker from an earlier placement survives.
    DriveNode alreadyThere = makeNode("n", NodeType::file, "a", "/Docs", "B");
    alreadyThere.promotedFromParentNodeId = "old";
    EXPECT_EQ(alreadyThere.promotedToBaseParent(candidates), alreadyThere);

    // A node below a subfolder keeps its own parent, but its leftover marker is cleared because it
    // no longer sits directly under a base.
    DriveNode deeper = makeNode("n", NodeType::file, "a", "/Docs/Sub", "S");
    deeper.promotedFromParentNodeId = "P";
    DriveNode deeperPlaced = deeper.promotedToBaseParent(candidates);
    EXPECT_EQ(deeperPlaced.promotedFromParentNodeId, std::nullopt);
    EXPECT_EQ(deeperPlaced.parentNodeId, "S");

    // With no matching base the node is left wholly untouched, marker included, unlike the deeper
    // node above.
    DriveNode noBase = makeNode("n", NodeType::file, "a", "/Other", "P");
    noBase.promotedFromParentNodeId = "kept";
    EXPECT_EQ(noBase.promotedToBaseParent(candidates), noBase);

    // "/Docs/" is in the top-level folder but does not name the base exactly.
    DriveNode trailing = makeNode("n", NodeType::file, "a", "/Docs/", "P");
    EXPECT_EQ(trailing.promotedToBaseParent(candidates), trailing);

    // A folder name sent in decomposed form still finds its base.
    DriveNode decomposedParent =
        makeNode("n", NodeType::file, "a", "/" + decomposedGa, "P").promotedToBaseParent(candidates);
    EXPECT_EQ(decomposedParent.parentNodeId, "G");
    EXPECT_EQ(decomposedParent.promotedFromParentNodeId, "P");

    // A base folder lies at the top whatever parent it names (an id, or ""): kept only to send back.
    for (const char* named : {"area-top", ""}) {
        DriveNode top = makeNode("B3", NodeType::base, "Top", "/", named).promotedToBaseParent(candidates);
        EXPECT_EQ(top.parentNodeId, std::nullopt);
        EXPECT_EQ(top.promotedFromParentNodeId, named);
        // The parent is absent by now, yet a second call must not clear the remembered value.
        EXPECT_EQ(top.promotedToBaseParent(candidates), top);
    }
}

TEST(NodeListingResponses, OneBadNodeFailsTheWholeReply) {
    const std::string good = R"({"nodeId":"n1","nodeType":"file","name":"a"})";
    const std::string bad = R"({"nodeId":"n2","nodeType":"file","name":"b","size":"12"})";
    const std::string noType = R"({"nodeId":"n3","name":"c"})";

    // The null and the unknown key are both accepted, and neither reappears when the reply is
    // encoded.
    auto listing = NodesResponse::decode(R"({"nodes":[)" + good + R"(],"exceedsLimit":null,"extra":1})");
    ASSERT_EQ(listing.nodes.size(), 1u);
    EXPECT_EQ(listing.exceedsLimit, std::nullopt);
    EXPECT_EQ(listing.encode(), R"({"nodes":[)" + good + "]}");

    // The nodes list is required, so null and a missing key both fail, and a good node beside a
    // bad one does not rescue the reply.
    const std::vector<std::string> failing = {
        R"({"nodes":[)" + good + "," + bad + "]}",
        R"({"nodes":[)" + noType + "]}",
        R"({"nodes":null})",
        R"({"exceedsLimit":true})",
        R"({"nodes":[],"exceedsLimit":"no"})",
    };
    for (const auto& text : failing) EXPECT_THROW(NodesResponse::decode(text), DecodingError) << text;

    auto changes = SyncChangesResponse::decode(R"({"changes":[)" + good + R"(],"deletions":["x"],"nextCursor":"c2"})");
    EXPECT_EQ(changes.nextCursor, "c2");
    EXPECT_EQ(changes.deletions, std::vector<std::string>{"x"});
    EXPECT_EQ(changes.hasMore, std::nullopt);
    EXPECT_EQ(SyncChangesResponse::decode(changes.encode()), changes);
    // Only nextCursor is required, and an empty string satisfies it. Lists that were not sent stay
    // out of the encoded text instead of becoming [].
    EXPECT_EQ(SyncChangesResponse::decode(R"({"nextCursor":""})").encode(), R"({"nextCursor":""})");
    EXPECT_THROW(SyncChangesResponse::decode(R"({"changes":[)" + bad + R"(],"nextCursor":"c"})"), DecodingError);
    EXPECT_THROW(SyncChangesResponse::decode(R"({"changes":[]})"), DecodingError);
    EXPECT_THROW(SyncChangesResponse::decode(R"({"nextCursor":"c","deletions":[1]})"), DecodingError);

    // Both keys are optional here, so an empty object is a valid reply and an absent list stays
    // distinct from an empty one.
    auto updated = UpdatedNodesResponse::decode(R"({})");
    EXPECT_EQ(updated.nodeIds, std::nullopt);
    EXPECT_EQ(updated.encode(), "{}");
    EXPECT_EQ(UpdatedNodesResponse::decode(R"({"nodeIds":["a","b"],"exceedsLimit":true})").encode(),
              R"({"nodeIds":["a","b"],"exceedsLimit":true})");
    EXPECT_THROW(UpdatedNodesResponse::decode(R"({"nodeIds":"a"})"), DecodingError);
}

TEST(ServerErrorBody, ParseReadsTheCodeOnlyFromTheErrorsObject) {
    using Result = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // Each result holds the message, then the code. The message inside errors wins over the outer
    // one, which serves as fallback when errors has none. A code outside errors is ignored.
    const std::vector<std::pair<std::string, Result>> cases = {
        {R"({"errors":{"code":"DEVICE_REJECTED"},"message":"m"})", {"m", "DEVICE_REJECTED"}},
        {R"({"message":"m","code":"X"})", {"m", std::nullopt}},
        {R"({"errors":{"message":"inner","code":"C"},"message":"outer"})", {"inner", "C"}},
        {R"({"errors":{},"message":"outer"})", {"outer", std::nullopt}},
        {R"({"errors":{"email":["taken"]}})", {std::nullopt, std::nullopt}},
        {R"({"errors":null,"message":null})", {std::nullopt, std::nullopt}},
        {R"({"errors":["x"],"message":"m"})", {std::nullopt, std::nullopt}},  // wrong type fails the body
        {R"({"message":5})", {std::nullopt, std::nullopt}},
        {R"("just a string")", {std::nullopt, std::nullopt}},
        {"<html>Bad Gateway</html>", {std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt}},
    };
    for (const auto& [body, expected] : cases) {
        // Parsing must not throw even for HTML or an empty body, since a failed request may be
        // answered by something other than the API.
        auto parsed = ServerErrorBody::parse(body);
        EXPECT_EQ(parsed.message, expected.first) << body;
        EXPECT_EQ(parsed.code, expected.second) << body;
    }
}

}  // namespace
