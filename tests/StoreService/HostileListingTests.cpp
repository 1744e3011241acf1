// Listings whose ids the local database must keep apart however the service spells them.
#include "tests/StoreService/StoreServiceFixture.h"

#include "Shared/DriveListingCheck.h"

namespace {

class HostileListingTest : public StoreServiceTest::StoreServiceFixture {};

TEST_F(HostileListingTest, AnIdHoldingANulIsNotTheIdBeforeIt) {
    const std::string planted("base-shared\0x", 13);
    auto tree = client->fetchFullTree();
    service->withDrive([&](Emulator::Drive& drive) { return drive.add("sales", "file", "planted.txt", "x", planted); });
    // The service's listing that holds such an id is refused whole: none of it is stored.
    EXPECT_THROW(syncFullTree(), DriveListingCheck::Refused);
    EXPECT_FALSE(stored(planted));

    // The database keeps the id apart from the one before its NUL all the same, whatever gives it one.
    DriveNode node;
    node.nodeId = planted;
    node.nodeType = NodeType::file;
    node.name = "planted.txt";
    node.parentNodeId = "sales";
    tree.push_back(node);
    ASSERT_TRUE(DriveSharedState::replaceTree(tree, std::nullopt));

    auto base = stored("base-shared");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->nodeType, NodeType::base);
    EXPECT_EQ(base->name, "共有フォルダ");
    EXPECT_EQ(store().children(std::string("base-shared")).size(), 3u);  // 営業部, 保護, メモ.txt

    auto file = stored(planted);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->nodeId, planted);
    EXPECT_EQ(file->name, "planted.txt");
    EXPECT_EQ(file->parentNodeId, std::optional<std::string>("sales"));
}

}  // namespace
