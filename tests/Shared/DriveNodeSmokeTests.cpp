/*
 * Takes one small node through decode and encode: a null and an unknown key are dropped, "Folder"
 * returns as "folder", and a size sent as text is refused.
 */
#include "Shared/DriveNode.h"

#include <gtest/gtest.h>

namespace {

TEST(DriveNodeCoding, RoundTripsTheMinimalNode) {
    auto node = DriveNode::decode(R"({"nodeId":"n1","nodeType":"Folder","name":"Docs","parentNodeId":null,"owner":"x"})");
    EXPECT_EQ(node.nodeType, NodeType::folder);
    EXPECT_FALSE(node.parentNodeId);
    EXPECT_EQ(node.encode(), R"({"nodeId":"n1","nodeType":"folder","name":"Docs"})");
    EXPECT_THROW(DriveNode::decode(R"({"nodeId":"n1","nodeType":"file","name":"a","size":"12"})"), DecodingError);
}

}  // namespace
