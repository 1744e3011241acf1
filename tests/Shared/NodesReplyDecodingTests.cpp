// The folder listing is read without building a JSON tree; it must accept and refuse exactly what
// the tree-based decoding of the same record does.
#include "Shared/NodeListingResponses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// The reference the other readers are measured against: parse into a tree first, then decode the
// record. Only DecodingError becomes nullopt, so any other exception still fails the test.
std::optional<NodesResponse> viaTree(const std::string& text) {
    try {
        return NodesResponse::fromJSON(JSONCoding::parse(text));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Decodes straight from the text, with refusal reported as nullopt in the same way so that the two
// results can be compared.
std::optional<NodesResponse> streamed(const std::string& text) {
    try {
        return NodesResponse::decode(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// The same text read back from a file, as a whole listing is.
std::optional<NodesResponse> fromFile(const std::string& text,
                                      NodesResponse::CutNodes cutNodes = NodesResponse::CutNodes::kept) {
    // The process id keeps test programs running side by side apart. Within one process each call
    // reuses the name, so calls must not overlap.
    auto file = std::filesystem::temp_directory_path() / ("velmora-reply-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // decodeFile opens the path. Binary mode keeps the bytes as given, invalid UTF-8 included.
    std::ofstream(file, std::ios::binary) << text;
    std::optional<NodesResponse> reply;
    try {
        reply = NodesResponse::decodeFile(file, cutNodes);
    } catch (const DecodingError&) {
        // The error is held here and not passed on, so that the file is removed after a refusal
        // too.
        reply.reset();
    }
    std::filesystem::remove(file);
    return reply;
}

// What is left of a cut listing once its nodes are dropped: an empty list, with the flag still
// telling the caller that the limit was exceeded.
const NodesResponse cutReply{{}, true};

TEST(NodesReplyDecoding, AgreesWithTheTreeDecodingOnEveryShape) {
    // A node with its optional fields filled, plus unknown members with nesting of their own
    // ("owner", and "x" inside fileProtected) that a reader has to skip as a whole without losing
    // its place.
    const std::string full =
        R"({"nodeId":"n","nodeType":"FOLDER","name":"a","parentDirectory":"/D","parentNodeId":"p",)"
        R"("creationTime":"c","lastAccessTime":"l","lastWriteTime":"w","changeTime":"t","size":12,)"
        R"("allocationSize":4096,"attributes":16,"serverTimestamp":"s","driveTimestamp":638000000000000000,)"
        R"("driveId":"d","isTemporaryFile":false,"viewPermission":true,"editPermission":false,)"
        R"("adminPermission":true,"virusScanStatus":-1,"fileProtected":{"userId":7,"userName":"u","x":[1]},)"
        R"("hash":"h","promotedFromParentNodeId":"q","owner":{"deep":[{"a":null}]}})";
    // The members are appended after nodeId, nodeType and name, so they must begin with a comma,
    // and naming one of those three again makes a duplicate key.
    auto node = [](const std::string& members) {
        return R"({"nodes":[{"nodeId":"n","nodeType":"file","name":"a")" + members + "}]}";
    };
    // The list does not say which replies are valid; the tree decoding decides, and the others
    // must agree. Duplicate keys are the hard part, because a tree has settled them before a field
    // is checked, while a streaming reader meets both values, as in "size":"x","size":5. The sizes
    // probe the edges of a signed 64-bit integer: 9223372036854775807 is the largest, and
    // 18446744073709551615 is beyond it.
    const std::vector<std::string> replies = {
        R"({"nodes":[]})",
        R"({"nodes":[)" + full + "," + full + R"(],"exceedsLimit":true,"more":{"a":[1,2,{"b":3}]}})",
        R"({"nodes":[],"exceedsLimit":null})",
        R"({"nodes":[],"exceedsLimit":"yes"})",
        R"({"nodes":[],"exceedsLimit":[true]})",
        R"({"nodes":null})",
        R"({"nodes":{}})",
        R"({"nodes":"x"})",
        R"({"nodes":[1]})",
        R"({"nodes":[[]]})",
        R"({"nodes":"x","nodes":[]})",
        R"({"nodes":[],"nodes":{"a":1}})",
        R"({})",
        R"([])",
        R"("nodes")",
        R"({"nodes":[]} trailing)",
        R"({"nodes":[{"nodeId":"n","name":"a"}]})",
        R"({"nodes":[{"nodeId":null,"nodeType":"file","name":"a"}]})",
        R"({"nodes":[{"nodeId":1,"nodeType":"file","name":"a"}]})",
        node(R"(,"size":"12")"),
        node(R"(,"size":12.0)"),
        node(R"(,"size":12.5)"),
        node(R"(,"size":18446744073709551615)"),
        node(R"(,"size":9223372036854775807)"),
        node(R"(,"size":-9223372036854775808)"),
        node(R"(,"size":1e300)"),
        node(R"(,"size":[12])"),
        node(R"(,"size":null)"),
        node(R"(,"size":"x","size":5)"),
        node(R"(,"size":5,"size":"x")"),
        node(R"(,"name":"b")"),
        node(R"(,"isTemporaryFile":1)"),
        node(R"(,"viewPermission":null)"),
        node(R"(,"fileProtected":null)"),
        node(R"(,"fileProtected":{})"),
        node(R"(,"fileProtected":[])"),
        node(R"(,"fileProtected":"u")"),
        node(R"(,"fileProtected":{"userId":"7"})"),
        node(R"(,"fileProtected":{"userId":"7"},"fileProtected":{"userName":"v"})"),
        node(R"(,"fileProtected":{"userName":"v"},"fileProtected":null)"),
        node(R"(,"nodeType":"symlink")"),
        node(R"(,"hash":{"crc":"1"})"),
        R"({"nodes":[{"nodeId":"n","nodeType":"file","name":"a"},{"nodeId":"m","nodeType":"file"}]})",
        "{\"nodes\":[{\"nodeId\":\"\xff\",\"nodeType\":\"file\",\"name\":\"a\"}]}",
        R"({"nodes":[{"nodeId":"\u00e9","nodeType":"file","name":"\ud83d\ude00"}]})",
        R"({"nodes":[{"nodeId":"n","nodeType":"file","name":"\"nodeId\""}],"x":{"nodeId":1}})",
    };
    for (const auto& text : replies) {
        SCOPED_TRACE(text);
        auto expected = viaTree(text);
        auto got = streamed(text);
        // Must end the test on disagreement, since both optionals are dereferenced further down.
        ASSERT_EQ(got.has_value(), expected.has_value());
        // Placed before the early continue, so the file reader is compared on refused replies as
        // well.
        EXPECT_EQ(fromFile(text), got);
        if (!got) continue;
        // A caller that lists a cut folder again gets none of its nodes, and any other reply as it is.
        EXPECT_EQ(fromFile(text, NodesResponse::CutNodes::dropped), got->exceedsLimit == true ? cutReply : *got);
        EXPECT_EQ(got->exceedsLimit, expected->exceedsLimit);
        ASSERT_EQ(got->nodes.size(), expected->nodes.size());
        for (std::size_t i = 0; i < got->nodes.size(); ++i) {
            // Encoded text and field equality are checked separately, since either could agree
            // while the other differs.
            EXPECT_EQ(got->nodes[i].encode(), expected->nodes[i].encode());
            EXPECT_EQ(got->nodes[i], expected->nodes[i]);
        }
    }
}

// A cut reply whose nodes are dropped is not decoded: a node in it that could not be read does not
// fail it. Only a reply whose outline is plain is taken as cut; any other is decoded whole, and
// judged as it would be without the option.
TEST(NodesReplyDecoding, ACutReplyWhoseNodesAreDroppedIsNotDecodedButItsOutlineIsJudged) {
    // Serves as a probe: its nodeId is a number, so decoding it always fails. A case that holds it
    // and still yields cutReply proves that the nodes were passed over; nullopt shows that the
    // reply was refused.
    const std::string badNode = R"({"nodeId":1,"nodeType":"file","name":"a"})";
    const std::string goodNode = R"({"nodeId":"n","nodeType":"file","name":"a"})";
    const NodesResponse good{{DriveNode::decode(goodNode)}, std::nullopt};
    // Differs from good only in the flag: false was stated in the reply, whereas nullopt means
    // absent or null.
    NodesResponse goodNotCut = good;
    goodNotCut.exceedsLimit = false;
    struct Case {
        std::string text;
        // The expected reply when cut nodes are dropped; nullopt stands for a DecodingError.
        std::optional<NodesResponse> dropped;
    };
    const std::vector<Case> cases = {
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":true})", cutReply},
        {"{\"exceedsLimit\" : true ,\n \"nodes\":[" + badNode + "," + goodNode + R"(],"x":{"y":["}]\""]}})", cutReply},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":false,"exceedsLimit":true})", cutReply},
        {R"({"nodes":{"a":[)" + badNode + R"(]},"nodes":[],"exceedsLimit":true})", cutReply},
        // Not cut, or not plainly so: decoded whole.
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":true,"exceedsLimit":false})", std::nullopt},
        {R"({"nodes":[)" + goodNode + R"(],"exceedsLimit":true,"exceedsLimit":null})", good},
        {R"({"nodes":[)" + goodNode + R"(],"exceedsLimit":true,"exceedsLimi\u0074":false})", goodNotCut},
        {R"({"nodes":[)" + goodNode + R"(],"x":{"exceedsLimit":true}})", good},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":"true"})", std::nullopt},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":truer})", std::nullopt},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":true,})", std::nullopt},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":,"exceedsLimit":true})", std::nullopt},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":true} {})", std::nullopt},
        {R"({"nodes":[)" + badNode + R"(,"exceedsLimit":true})", std::nullopt},
        {R"({"nodes":[)" + badNode + R"(],"exceedsLimit":true)", std::nullopt},
        {R"({"nodes":")" + badNode + R"(","exceedsLimit":true})", std::nullopt},
        {R"({"nodes":null,"exceedsLimit":true})", std::nullopt},
        {R"({"exceedsLimit":true})", std::nullopt},
        {R"([{"nodes":[],"exceedsLimit":true}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fromFile(c.text, NodesResponse::CutNodes::dropped), c.dropped);
    }
}

TEST(NodesReplyDecoding, AReplyFileThatCannotBeReadIsADecodingError) {
    // A path that does not exist and a directory both surface as DecodingError, so a caller
    // handles an unreadable file just like a malformed reply.
    EXPECT_THROW(NodesResponse::decodeFile("/nonexistent/velmora/reply.json"), DecodingError);
    EXPECT_THROW(NodesResponse::decodeFile(std::filesystem::temp_directory_path()), DecodingError);
}

}  // namespace
