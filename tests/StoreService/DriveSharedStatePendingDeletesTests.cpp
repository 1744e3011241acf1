// Deferred deletions sent to the emulator: the delay, accepted deletions, refusals that restore the
// node (with its subtree as the service lists it) and the notice, retries, and overlapping passes.
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/StoreService/StoreServiceFixture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using Platform::UnifiedLog::Type;
using Parents = std::set<std::optional<std::string>>;

namespace {

class PendingDeletesTest : public StoreServiceTest::StoreServiceFixture {
protected:
    Parents pass(double delay = 7) { return DriveSharedState::commitPendingDeletes(*client, delay); }
    bool logged(Type type, const std::string& prefix) {
        auto lines = logLines(type);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    std::string syncDoneKind(const std::string& id) {
        auto db = store();
        auto s = db.prepare("SELECT kind FROM sync_done WHERE node_id = ?");
        s.bind(1, id);
        std::string kind;
        while (s.step()) kind = s.text(0);
        return kind;
    }
};

TEST_F(PendingDeletesTest, RowsAreSentOnceOlderThanTheDelayAndAcceptedOnesAreDone) {
    deleteLocally("quote", 5);
    deleteLocally("sales", 8);  // the folder (with "minutes" and "2026" below it)

    // With a delay of 7 s only the row written 8 s ago goes.
    EXPECT_EQ(pass(7), Parents{});
    EXPECT_EQ(deleteRequests(), 1u);
    EXPECT_FALSE(onService("sales"));
    EXPECT_FALSE(onService("plan"));
    EXPECT_EQ(pendingIds(), std::set<std::string>{"quote"});
    EXPECT_TRUE(logged(Type::info, "pendingDelete: サーバー削除を確定 "));
    EXPECT_EQ(syncDoneKind("sales"), "delete");

    // With a delay of 0 everything written before the call goes.
    clock->advance(1s);
    EXPECT_EQ(pass(0), Parents{});
    EXPECT_EQ(deleteRequests(), 2u);  // "quote" went with its folder already: the service answers 0
    EXPECT_TRUE(pendingIds().empty());
    EXPECT_TRUE(queuedNotices().empty());
    EXPECT_FALSE(stored("sales"));
}

TEST_F(PendingDeletesTest, RefusalsRestoreTheNodeWithANoticeOrLeaveTheRowForAnotherTry) {
    struct Case {
        const char* what;
        std::string id;
        Emulator::ScriptedResult script;
        const char* title;
        std::string bodyAfterName;
    };
    const std::vector<Case> cases{
        {"no permission", "memo", {2, std::nullopt, false}, "操作が拒否されました", "は、権限がないため操作が拒否されました。"},
        {"changed by another user", "memo", {1, std::nullopt, true}, "ファイルを削除できません",
         "は、すでに別のユーザーにより更新されているため削除できません。"},
        {"folder changed by another user", "y2026", {1, std::nullopt, true}, "フォルダを削除できません",
         "は、すでに別のユーザーにより更新されているため削除できません。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = stored(c.id);
        ASSERT_TRUE(before);
        deleteLocally(c.id);
        service->scriptNodeResult("nodes/delete", c.script);
        auto parents = pass();
        EXPECT_EQ(parents, Parents{before->parentNodeId});
        EXPECT_EQ(stored(c.id), before);
        EXPECT_TRUE(pendingIds().empty());
        auto notices = queuedNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], std::make_pair(std::string(c.title), before->name + c.bodyAfterName));
        store().exec("UPDATE notifications SET posted = 1");
    }
    EXPECT_TRUE(stored("plan"));  // the folder came back with what the service lists below it

    // Any other status counts: the row stays after the first and second refusal and the node comes
    // back at the third. A failure to reach the service in between counts nothing.
    deleteLocally("quote");
    auto quote = service->node("quote");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt == 2) {
            service->addFault("nodes/delete", answer(500));
            EXPECT_EQ(pass(), Parents{});
            EXPECT_TRUE(logged(Type::error, "pendingDelete: サーバー削除失敗（次回再試行）"));
        }
        service->scriptNodeResult("nodes/delete", {3, std::nullopt, false});
        auto parents = pass();
        if (attempt < 3) {
            EXPECT_EQ(parents, Parents{});
            EXPECT_EQ(pendingIds(), std::set<std::string>{"quote"});
            EXPECT_FALSE(stored("quote"));
            EXPECT_TRUE(logged(Type::error, "pendingDelete: サーバーが削除を拒否（status=3、" + std::to_string(attempt) +
                                                "/3 回目。次回再試行）"));
            EXPECT_TRUE(queuedNotices().empty());
        } else {
            EXPECT_EQ(parents, Parents{"sales"});
            EXPECT_TRUE(pendingIds().empty());
            EXPECT_TRUE(stored("quote"));
            ASSERT_EQ(queuedNotices().size(), 1u);
            EXPECT_EQ(queuedNotices()[0].first, "削除が拒否されました。");
        }
    }
    EXPECT_TRUE(logged(Type::info, "pendingDelete: サーバーが削除を拒否（status=3）→ 復活 "));

    // The count ended with the restore: the next refusal of the same node is attempt 1 again.
    deleteLocally("quote");
    service->scriptNodeResult("nodes/delete", {3, std::nullopt, false});
    pass();
    EXPECT_EQ(DriveSharedState::nextDeleteAttempt("quote"), 2);
}

TEST_F(PendingDeletesTest, AProtectedFolderComesBackWithItsSubtreeAsTheServiceListsIt) {
    // Meanwhile another user added a file inside; the restore shows it.
    service->withDrive([](Emulator::Drive& drive) { drive.add("annex", "file", "新しい別紙.pdf", "x"); });
    auto before = stored("guarded");
    deleteLocally("guarded");
    deleteLocally("memo");
    service->withDrive([](Emulator::Drive& drive) { drive.setProtection("memo", 2, "佐藤"); });

    auto parents = pass();
    EXPECT_EQ(parents, Parents{before->parentNodeId});
    EXPECT_TRUE(onService("guarded"));
    for (const char* id : {"guarded", "contract", "annex", "appendix"}) EXPECT_TRUE(stored(id)) << id;
    auto annexChildren = store().children(std::string("annex"));
    EXPECT_EQ(annexChildren.size(), 2u);
    EXPECT_TRUE(logged(Type::info, "pendingDelete: サーバーが削除を拒否（status=1、保護）→ 復活 "));
    auto lines = logLines(Type::info);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("（5 件）"); }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("（1 件）"); }));

    auto notices = queuedNotices();
    ASSERT_EQ(notices.size(), 2u);
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ(notices[0].first, "ファイルを削除できません");
    EXPECT_EQ(notices[0].second, "メモ.txtは、他のユーザーが保護しているため削除できません。");
    EXPECT_EQ(notices[1].first, "フォルダを削除できません");
    EXPECT_EQ(notices[1].second, "保護には、他のユーザーが保護しているファイルが含まれているため削除できません。");
}

TEST_F(PendingDeletesTest, ARefusedFolderWhoseSubtreeCannotBeListedStaysForTheNextPass) {
    deleteLocally("guarded");
    service->addFault("nodes/index-with-limit", answer(500));
    EXPECT_EQ(pass(), Parents{});
    EXPECT_EQ(pendingIds(), std::set<std::string>{"guarded"});
    EXPECT_FALSE(stored("guarded"));
    EXPECT_TRUE(queuedNotices().empty());
    EXPECT_TRUE(logged(Type::error, "pendingDelete: 削除拒否（status=1）の復活で配下を取得できず次回に持ち越し "));

    EXPECT_EQ(pass().size(), 1u);
    EXPECT_TRUE(stored("appendix"));
}

TEST_F(PendingDeletesTest, ARefusedNodeThatCannotBeWrittenBackKeepsItsRowAndTellsNobody) {
    deleteLocally("memo");
    service->scriptNodeResult("nodes/delete", {2, std::nullopt, false});
    store().exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    EXPECT_EQ(pass(), Parents{});
    EXPECT_EQ(pendingIds(), std::set<std::string>{"memo"});
    EXPECT_TRUE(queuedNotices().empty());
    EXPECT_TRUE(logged(Type::error, "pendingDelete: 削除拒否（status=2）の復活をデータベースに書き込めず次回に持ち越し "));

    store().exec("DROP TRIGGER refuse");
    service->scriptNodeResult("nodes/delete", {2, std::nullopt, false});
    EXPECT_EQ(pass().size(), 1u);
    EXPECT_TRUE(stored("memo"));
    EXPECT_EQ(queuedNotices().size(), 1u);
}

TEST_F(PendingDeletesTest, AFileBelowAFolderMovedHereIsSentInTheVersionTheServiceHolds) {
    // This device renamed "営業部" two minutes ago: the service gave "quote" a newer stamp than the
    // stored one, and a deletion of the stored version would be refused as outdated.
    auto local = *stored("quote");
    auto serviceStamp = DriveAPIDate::date(local.serverTimestamp).value();
    local.serverTimestamp = DriveAPIDate::preciseString(serviceStamp - 10min);
    ASSERT_TRUE(DriveSharedState::applyFolderListing({local}, std::nullopt));
    {
        auto s = store().prepare("INSERT INTO own_folder_moves(folder_node_id, server_timestamp, at) VALUES(?, ?, ?)");
        s.bind(1, std::string("sales")).bind(2, DriveAPIDate::string(serviceStamp));
        s.bind(3, Platform::toUnixSeconds(clock->now() - 2min));
        s.run();
    }
    deleteLocally("quote");

    EXPECT_EQ(pass(), Parents{});
    EXPECT_FALSE(onService("quote"));
    EXPECT_TRUE(pendingIds().empty());
    EXPECT_TRUE(queuedNotices().empty());
    EXPECT_TRUE(logged(Type::info, "自分のフォルダ操作で進んだ版を取り込んでから送る "));
    EXPECT_FALSE(stored("quote"));  // the adopted version is not stored
}

// After this device stored a file, another computer changed something of it: a move of a folder
// above it gives it a newer stamp and nothing else, and the version the user deleted is deleted; a
// rename is a change of the file itself, and the deletion is refused, the file back with the notice.
TEST_F(PendingDeletesTest, AFileWhoseStampAnotherComputersFolderMoveAdvancedIsDeletedInTheVersionItHolds) {
    struct Case {
        const char* what;
        std::function<void(Emulator::Drive&)> elsewhere;
        bool deleted;
    };
    const Case cases[] = {
        {"a folder above it moved", [](Emulator::Drive& d) { d.move("y2026", "guarded"); }, true},
        {"the file renamed", [](Emulator::Drive& d) { d.rename("plan", "計画 2.txt"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service->withDrive([&](Emulator::Drive& d) {
            if (!d.node("plan")) d.add("y2026", "file", "計画.txt", std::string("plan"), "plan");
            return 0;
        });
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        service->withDrive([&](Emulator::Drive& d) {
            c.elsewhere(d);
            return 0;
        });
        deleteLocally("plan");
        EXPECT_EQ(pass(), c.deleted ? Parents{} : Parents{std::optional<std::string>("y2026")});
        EXPECT_EQ(onService("plan"), !c.deleted);
        EXPECT_TRUE(pendingIds().empty());
        EXPECT_EQ(queuedNotices().size(), c.deleted ? 0u : 1u);
    }
}

TEST_F(PendingDeletesTest, TwoPassesStartedAtOnceSendEachRowOnce) {
    for (const char* id : {"memo", "quote", "minutes"}) deleteLocally(id);
    // The first request is slow, so the second pass starts while the first is still sending.
    Emulator::Fault slow;
    slow.delay = 300ms;
    service->addFault("nodes/delete", slow);

    Parents first;
    Parents second;
    std::thread a([&] { first = pass(0); });
    std::thread b([&] { second = pass(0); });
    a.join();
    b.join();
    EXPECT_EQ(deleteRequests(), 3u);
    EXPECT_TRUE(pendingIds().empty());
    EXPECT_TRUE(queuedNotices().empty());
    for (const char* id : {"memo", "quote", "minutes"}) EXPECT_FALSE(onService(id)) << id;
}

TEST(PendingDeleteNotices, RefusalNoticesFollowTheTable) {
    DriveNode file;
    file.name = "a.txt";
    file.nodeType = NodeType::file;
    DriveNode folder = file;
    folder.name = "F";
    folder.nodeType = NodeType::folder;
    using DriveSharedState::deleteRefusalNotice;
    EXPECT_EQ(deleteRefusalNotice(2, folder, 0, false)->title, "操作が拒否されました");
    EXPECT_EQ(deleteRefusalNotice(1, folder, 0, true)->title, "フォルダを削除できません");
    EXPECT_EQ(deleteRefusalNotice(1, file, 0, true)->body, "a.txtは、他のユーザーが保護しているため削除できません。");
    EXPECT_EQ(deleteRefusalNotice(7, file, 2, false), std::nullopt);
    EXPECT_EQ(deleteRefusalNotice(7, folder, 3, false)->title, "削除が拒否されました。");
    EXPECT_EQ(deleteRefusalNotice(0, file, 4, false)->body,
              "a.txtは、削除できないフォルダまたはファイルが含まれるため、削除を取り消しました。最新の情報に更新してください。");
}

}  // namespace
