// Own-change bookkeeping on a real database: child changes, own folder moves above a node, and the
// names of conflict copies.
#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/Store/StoreTestSupport.h"

#include <chrono>

using StoreTest::makeNode;
using StoreTest::scalar;
using namespace std::chrono_literals;

namespace {

class OwnChangesTest : public StoreTest::OpenStoreTestBase {
protected:
    // A folder move recorded `agoSeconds` ago whose produced time stamp is `stamp`.
    void recordMove(const std::string& folderId, Platform::TimePoint stamp, double agoSeconds) {
        auto s = store->prepare("INSERT INTO own_folder_moves(folder_node_id, server_timestamp, at) VALUES(?, ?, ?)");
        s.bind(1, folderId).bind(2, DriveAPIDate::string(stamp)).bind(3, Platform::toUnixSeconds(clock->now()) - agoSeconds);
        s.run();
    }
    DriveNode nodeStamped(const std::string& id, const std::optional<std::string>& parent, Platform::TimePoint stamp,
                          NodeType type = NodeType::file) {
        auto node = makeNode(id, parent, type);
        node.serverTimestamp = DriveAPIDate::preciseString(stamp);
        return node;
    }
    struct ChildChangeRow {
        std::string cached;
        std::optional<std::string> produced;
        bool operator==(const ChildChangeRow&) const = default;
    };
    std::optional<ChildChangeRow> childChangeRow(const std::string& parent) {
        auto s = store->prepare("SELECT cached_server_timestamp, server_timestamp FROM own_child_changes WHERE parent_node_id = ?");
        s.bind(1, parent);
        std::optional<ChildChangeRow> row;
        while (s.step()) row = ChildChangeRow{s.text(0), s.optionalText(1)};
        return row;
    }

};

TEST_F(OwnChangesTest, ChildChangesRecordTheFolderVersionBeforeAndTheOneTheChangeProduced) {
    auto folder = makeNode("F", "b", NodeType::folder);
    folder.serverTimestamp = "2026-12-15T01:00:00.0000000";
    auto child = makeNode("c", "F");
    child.serverTimestamp = "2026-12-15T02:00:00.0000000";
    storeNodes({folder, child});

    // No parent list and no time stamp: the stored node's parent and time stamp.
    DriveSharedState::recordOwnChildChange("c", "update", std::nullopt, std::nullopt);
    EXPECT_EQ(childChangeRow("F"), (ChildChangeRow{"2026-12-15T01:00:00.0000000", "2026-12-15T02:00:00.0000000"}));
    EXPECT_EQ(store->syncDoneCount(clock->now()), 1);

    // Given parents: absent entries skipped, an unstored parent gets an empty cached stamp; a second
    // change in F replaces its row.
    DriveSharedState::recordOwnChildChange("c", "move", std::vector<std::optional<std::string>>{std::nullopt, "F", "X"},
                                           "2026-12-15T03:00:00.0000000");
    EXPECT_EQ(childChangeRow("F"), (ChildChangeRow{"2026-12-15T01:00:00.0000000", "2026-12-15T03:00:00.0000000"}));
    EXPECT_EQ(childChangeRow("X"), (ChildChangeRow{"", "2026-12-15T03:00:00.0000000"}));
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM own_child_changes"), 2);

    // A node that is not stored, without a time stamp: only the sync_done row.
    DriveSharedState::recordOwnChildChange("gone", "delete", std::vector<std::optional<std::string>>{}, std::nullopt);
    DriveSharedState::recordOwnChildChange("gone2", "delete", std::nullopt, std::nullopt);
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM own_child_changes"), 2);
    EXPECT_EQ(store->syncDoneCount(clock->now()), 3);
    EXPECT_EQ(StoreTest::text(*store, "SELECT kind FROM sync_done WHERE node_id = 'gone'"), "delete");
}

TEST_F(OwnChangesTest, AnOwnMoveAboveANodeCountsForTenMinutesWhenItMakesTheStoredVersionOlder) {
    Platform::TimePoint now = clock->now();
    struct Case {
        const char* what;
        Platform::TimePoint nodeStamp;
        std::vector<std::tuple<std::string, Platform::TimePoint, double>> moves;  // folder, stamp, recorded ago
        std::optional<Platform::TimePoint> expected;
    };
    Platform::TimePoint moveStamp = now - 300s;
    const std::vector<Case> cases{
        {"parent moved 5 minutes ago", now - 600s, {{"P", moveStamp, 300}}, moveStamp},
        {"inside the 1-second margin", moveStamp - 500ms, {{"P", moveStamp, 300}}, std::nullopt},
        {"just outside the margin", moveStamp - 1001ms, {{"P", moveStamp, 300}}, moveStamp},
        {"move recorded 11 minutes ago", now - 1200s, {{"P", now - 660s, 660}}, std::nullopt},
        {"two moved ancestors: the later", now - 1200s, {{"P", now - 500s, 500}, {"G", now - 200s, 200}}, now - 200s},
        {"a move of an unrelated folder", now - 1200s, {{"U", moveStamp, 300}}, std::nullopt},
    };
    auto grand = makeNode("G", "b", NodeType::folder);
    auto parent = makeNode("P", "G", NodeType::folder);
    storeNodes({grand, parent});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->exec("DELETE FROM own_folder_moves");
        for (const auto& [folder, stamp, ago] : c.moves) recordMove(folder, stamp, ago);
        auto node = nodeStamped("n", "P", c.nodeStamp);
        EXPECT_EQ(DriveSharedState::latestOwnAncestorFolderMove(node), c.expected);
    }

    // A node without a readable time stamp gets none.
    auto unstamped = makeNode("n", "P");
    unstamped.serverTimestamp.reset();
    EXPECT_EQ(DriveSharedState::latestOwnAncestorFolderMove(unstamped), std::nullopt);
}

TEST_F(OwnChangesTest, ConflictCopyNamesKeepTheLastExtensionApartAndJoinSafely) {
    auto at = localTime(2024, 3, 5, 14, 7, 9, 640);
    struct Case {
        const char* name;
        const char* expected;
    };
    for (const auto& c : {
             Case{"報告書.docx", "報告書 (競合コピー 2024-03-05 14.07.09).docx"},
             Case{"memo", "memo (競合コピー 2024-03-05 14.07.09)"},
             Case{"archive.tar.gz", "archive.tar (競合コピー 2024-03-05 14.07.09).gz"},
             Case{".bashrc", ".bashrc (競合コピー 2024-03-05 14.07.09)"},
             Case{"draft.", "draft. (競合コピー 2024-03-05 14.07.09)"},
         }) {
        EXPECT_EQ(conflictCopyName(c.name, at), c.expected) << c.name;
    }
    // Local time of the device: the same instant in another zone reads differently.
    setTimeZone("UTC");
    EXPECT_EQ(conflictCopyName("memo", at), "memo (競合コピー 2024-03-05 05.07.09)");

    std::filesystem::path dir = root / "ConflictBackups";
    EXPECT_EQ(conflictCopyPath(dir, "memo", at), dir / "memo (競合コピー 2024-03-05 05.07.09)");
    EXPECT_THROW(conflictCopyPath(dir, "../../escape", at), Platform::SafePath::UnsafeComponent);
}

TEST_F(OwnChangesTest, ALongNameLosesTheEndOfItsStemBetweenCharactersSoThatTheCopyIsStillAFileName) {
    auto at = localTime(2024, 3, 5, 14, 7, 9);
    const std::string mark = " (競合コピー 2024-03-05 14.07.09)";  // 38 bytes
    auto repeat = [](const std::string& part, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += part;
        return out;
    };
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // 255 - 42 = 213 bytes are left for the stem: 211 of "a" + 70 three-byte characters, since the
        // 71st would end at byte 214.
        {"a" + repeat("議", 83) + ".txt", "a" + repeat("議", 70) + mark + ".txt"},
        {repeat("x", 251) + ".txt", repeat("x", 213) + mark + ".txt"},
        {repeat("議", 85), repeat("議", 72) + mark},  // 216 of 217 bytes
        // The longest name that needs no cut keeps its stem whole.
        {repeat("x", 213) + ".txt", repeat("x", 213) + mark + ".txt"},
        // An extension too long to leave room for the stem is not kept apart.
        {"a." + repeat("x", 240), "a." + repeat("x", 215) + mark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = conflictCopyName(c.name, at);
        EXPECT_EQ(copy, c.expected);
        EXPECT_LE(copy.size(), 255u);
        // A second copy of the same second fits as well, its number inside the parentheses.
        std::string second = conflictCopyNameWithOrdinal(copy, 12);
        EXPECT_LE(second.size(), 255u);
        EXPECT_TRUE(Platform::Unicode::isValidUtf8(second));
        EXPECT_NE(second.find(" (競合コピー 2024-03-05 14.07.09 12)"), std::string::npos) << second;
    }
    EXPECT_EQ(conflictCopyNameWithOrdinal(repeat("議", 72) + mark, 2), repeat("議", 71) + " (競合コピー 2024-03-05 14.07.09 2)");
}

}  // namespace
