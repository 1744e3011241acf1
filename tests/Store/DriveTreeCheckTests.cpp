// The stored tree stays a tree rooted at the top (the base folders and the nodes without a parent):
// every writer of what the service reports checks its change against the whole stored tree, and one
// that would break it is refused whole, leaving the store as it was.
#include "Shared/DriveListingCheck.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/DriveTreeCheck.h"
#include "tests/Store/StoreTestSupport.h"

#include <functional>

using StoreTest::makeNode;
using StoreTest::scalar;

namespace {

DriveNode placedAt(DriveNode node, const std::string& directory) {
    node.parentDirectory = directory;
    return node;
}
DriveNode folder(const std::string& id, const std::string& parent, const std::string& directory) {
    return placedAt(makeNode(id, parent, NodeType::folder), directory);
}
DriveNode file(const std::string& id, const std::string& parent, const std::string& directory) {
    return placedAt(makeNode(id, parent, NodeType::file), directory);
}
DriveNode base(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto node = placedAt(makeNode(id, std::move(parent), NodeType::base, name), "/");
    return node;
}
DriveNode movedTo(DriveNode node, const std::string& parent, const std::string& directory) {
    node.parentNodeId = parent;
    node.parentDirectory = directory;
    return node;
}

// マイフォルダ (M) holds t6/sub, t3 with a.txt and sub3, and memo.txt; 共有フォルダ (S) holds 営業部.
const DriveNode my = base("M", "マイフォルダ");
const DriveNode shared = base("S", "共有フォルダ");
const DriveNode t6 = folder("t6", "M", "/マイフォルダ");
const DriveNode sub = folder("sub", "t6", "/マイフォルダ/t6");
const DriveNode t3 = folder("t3", "M", "/マイフォルダ");
const DriveNode aTxt = file("a.txt", "t3", "/マイフォルダ/t3");
const DriveNode sub3 = folder("sub3", "t3", "/マイフォルダ/t3");
const DriveNode memo = file("memo", "M", "/マイフォルダ");
const DriveNode sales = folder("sales", "S", "/共有フォルダ");
const std::vector<DriveNode> drive{my, shared, t6, sub, t3, aTxt, sub3, memo, sales};

class TreeCheckTest : public StoreTest::OpenStoreTestBase {
protected:
    void seed() {
        store->exec("DELETE FROM nodes");
        storeNodes(drive);
    }
    // Every row as it is, and the journal's length: a refused change leaves both alone.
    std::string snapshot() {
        std::string out;
        auto rows = store->prepare("SELECT node_id, parent_node_id, json FROM nodes ORDER BY node_id");
        while (rows.step()) out += rows.text(0) + "|" + rows.text(1) + "|" + std::string(rows.blob(2)) + "\n";
        return out + std::to_string(scalar(*store, "SELECT COUNT(*) FROM journal"));
    }
    // The last line logged says why the change was refused.
    bool saidWhy() {
        auto entries = journal.entries();
        return !entries.empty() && entries.back().message.starts_with("listing: サービスの答えを受け付けず、取得の失敗とする: ");
    }
};

DriveChangeBatch batchOf(std::vector<DriveNode> changes, std::vector<std::string> deletions = {}) {
    DriveChangeBatch batch;
    batch.changes = std::move(changes);
    batch.deletions = std::move(deletions);
    return batch;
}

// One way into the store: true when the change was taken, false when it was refused as not fitting.
using Apply = std::function<bool()>;

Apply listing(std::optional<std::string> folderId, std::vector<DriveNode> nodes) {
    return [=] {
        try {
            return DriveSharedState::applyListedFolder(nodes, folderId);
        } catch (const DriveListingCheck::Refused&) {
            return false;
        }
    };
}

Apply changes(DriveChangeBatch batch) {
    return [=] {
        // The engine's check before anything is made of the batch agrees with the batch's application.
        bool checked = true;
        try {
            DriveSharedState::checkRemoteChanges(batch);
        } catch (const DriveListingCheck::Refused&) {
            checked = false;
        }
        const auto result = DriveSharedState::applyRemoteChanges(batch, Platform::clock().now(), {});
        EXPECT_EQ(checked, result.committed);
        return result.committed;
    };
}

Apply fullTree(std::vector<DriveNode> tree) {
    return [=] { return DriveSharedState::replaceTree(tree, std::nullopt); };
}

std::vector<DriveNode> without(std::vector<DriveNode> nodes, const std::string& id) {
    std::erase_if(nodes, [&](const DriveNode& node) { return node.nodeId == id; });
    return nodes;
}
std::vector<DriveNode> with(std::vector<DriveNode> nodes, const DriveNode& replacing) {
    for (auto& node : nodes) {
        if (node.nodeId == replacing.nodeId) node = replacing;
    }
    return nodes;
}

TEST_F(TreeCheckTest, EveryShapeTheServiceMayReportPassesAndEveryOneThatBreaksTheTreeIsRefusedWhole) {
    DriveNode sub3InSales = movedTo(sub3, "sales", "/共有フォルダ/営業部");
    DriveNode sub3InSalesNamingMine = movedTo(sub3, "sales", "/マイフォルダ/t3");
    DriveNode loose = makeNode("loose", std::nullopt, NodeType::file);
    DriveNode looseFolder = makeNode("looseFolder", std::nullopt, NodeType::folder);
    DriveNode fresh = folder("fresh", "t6", "/マイフォルダ/t6");
    DriveNode inFresh = file("inFresh", "fresh", "/マイフォルダ/t6/fresh");
    DriveNode areaChild = file("areaChild", "area-M", "/マイフォルダ");
    struct Case {
        std::string name;
        Apply apply;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // What the service may answer.
        {"a folder's listing with the folder itself where it lies", listing("t6", {t6, sub}), true},
        {"a base folder's children naming the service's own parent id", listing("M", {t6, t3, memo, areaChild}), true},
        {"the top level with base folders naming a parent id, an empty one, and none, and a node without a parent",
         listing(std::nullopt, {base("M", "マイフォルダ", "area-top"), base("S", "共有フォルダ", ""), base("N", "新"), loose}), true},
        {"a change report holding a file and a folder without a parent", changes(batchOf({loose, looseFolder})), true},
        {"a folder moved within its base", changes(batchOf({movedTo(sub3, "t6", "/マイフォルダ/t6")})), true},
        {"a folder the service moved to another base, its path naming that base", changes(batchOf({sub3InSales})), true},
        {"a new folder listed after what it holds", changes(batchOf({inFresh, fresh})), true},
        {"a folder deleted with what it holds", changes(batchOf({}, {"t3"})), true},
        {"a node moved out of a folder deleted in the same report", changes(batchOf({movedTo(aTxt, "t6", "/マイフォルダ/t6")}, {"t3"})), true},
        {"the whole drive", fullTree(drive), true},
        {"the whole drive without a folder and what it held", fullTree(without(without(without(drive, "t3"), "a.txt"), "sub3")), true},
        // What would break the tree.
        {"a folder's listing holding the folder itself below its own sub-folder", listing("t6", {movedTo(t6, "sub", "/マイフォルダ/t6/sub"), sub}), false},
        {"a change report putting a folder below its own sub-folder", changes(batchOf({movedTo(t6, "sub", "/マイフォルダ/t6/sub")})), false},
        {"a change report putting a folder below itself", changes(batchOf({movedTo(sub3, "sub3", "/マイフォルダ/t3/sub3")})), false},
        {"a change report putting a folder below a file", changes(batchOf({movedTo(sub3, "a.txt", "/マイフォルダ/t3/a.txt")})), false},
        {"a file's listing holding a folder", listing("a.txt", {movedTo(sub3, "a.txt", "/マイフォルダ/t3/a.txt")}), false},
        {"a base folder's listing holding another base's folder", listing("M", {movedTo(sales, "area-S", "/共有フォルダ")}), false},
        {"a change report taking a folder below another base, its path naming its own", changes(batchOf({sub3InSalesNamingMine})), false},
        {"a change report putting a node below a parent that is nowhere", changes(batchOf({file("ghost", "nowhere", "/マイフォルダ/nowhere")})), false},
        {"a change report putting a node in a folder it deletes", changes(batchOf({file("late", "sub", "/マイフォルダ/t6/sub")}, {"t6"})), false},
        {"the whole drive with a loop", fullTree(with(drive, movedTo(t6, "sub", "/マイフォルダ/t6/sub"))), false},
        {"the whole drive holding a node whose folder it lacks", fullTree(without(drive, "t3")), false},
        {"the top level holding a node of a folder", listing(std::nullopt, {my, shared, t6}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed();
        const std::string before = snapshot();
        EXPECT_EQ(c.apply(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(snapshot(), before);
            EXPECT_TRUE(saidWhy());
        }
    }
}

// After the top level is stored, the base folders lie at the top whatever parent the service named, so
// the stored root lists them and their children are placed below them by their path.
TEST_F(TreeCheckTest, BaseFoldersNamingAParentLieAtTheTopAndTakeTheirChildren) {
    ASSERT_TRUE(DriveSharedState::applyListedFolder({base("M", "マイフォルダ", "area-top"), base("S", "共有フォルダ", "")}, std::nullopt));
    std::vector<std::string> top;
    for (const auto& node : store->children(std::nullopt)) top.push_back(node.nodeId);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"M", "S"}));
    EXPECT_EQ(store->node("M")->promotedFromParentNodeId, std::optional<std::string>("area-top"));

    ASSERT_TRUE(DriveSharedState::applyListedFolder({file("m1", "area-M", "/マイフォルダ")}, std::string("M")));
    EXPECT_EQ(store->node("m1")->parentNodeId, std::optional<std::string>("M"));
}

// No walk of the tree recurses: a chain of folders far deeper than any stack holds frames for is
// checked, and a loop the store already held (written before such changes were refused) ends the walk.
TEST_F(TreeCheckTest, ADeepTreeAndALoopTheStoreAlreadyHeldEndTheWalk) {
    std::vector<DriveNode> chain{my};
    std::string parent = "M";
    for (int depth = 0; depth < 10000; ++depth) {
        std::string id = "d" + std::to_string(depth);
        chain.push_back(makeNode(id, parent, NodeType::folder));
        parent = id;
    }
    chain.push_back(makeNode("deepest", parent, NodeType::file));
    EXPECT_TRUE(DriveSharedState::replaceTree(chain, std::nullopt));
    EXPECT_TRUE(DriveSharedState::applyRemoteChanges(batchOf({makeNode("beside", parent, NodeType::file)}), Platform::clock().now(), {}).committed);

    // A loop stored as it was before: a change below it is refused, the change that mends it is taken.
    seed();
    storeNodes({movedTo(t6, "sub", "/マイフォルダ/t6/sub")});
    EXPECT_FALSE(DriveSharedState::applyRemoteChanges(batchOf({file("late", "sub", "/マイフォルダ/t6/sub")}), Platform::clock().now(), {}).committed);
    EXPECT_TRUE(DriveSharedState::applyRemoteChanges(batchOf({t6}), Platform::clock().now(), {}).committed);
    EXPECT_EQ(store->node("t6")->parentNodeId, std::optional<std::string>("M"));
    EXPECT_EQ(store->subtree("M").size(), 7u);  // M, t6, sub, t3, a.txt, sub3, memo
}

}  // namespace
