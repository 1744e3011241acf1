// The full tree sync as a controller operation: the emulator's drive into the account's database.
#include "ControllerFixture.h"

#include <sqlite3.h>

#include <map>

namespace ControllerTest {
namespace {

// Another connection in the middle of a write: a second writer waits for it, readers do not.
class WriterHold {
public:
    explicit WriterHold(const fs::path& file) {
        sqlite3_open(file.c_str(), &db_);
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error(message);
        }
    }
    ~WriterHold() { release(); }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

class TreeSyncTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children",
                           {{{"type", "folder"},
                             {"name", "A"},
                             {"id", "a"},
                             {"children", {{{"type", "file"}, {"name", "a.txt"}, {"id", "a1"}, {"content", "a"}}}}},
                            {{"type", "file"}, {"name", "r.txt"}, {"id", "r"}, {"content", "r"}}}}},
                         {{"type", "base"}, {"name", "共有フォルダ"}, {"id", "shared"}}}}});
        signIn();
        (void)store();  // the database exists before anything holds it
        adjustParts = [this](DriveController::Parts& parts) {
            parts.releaseFreedMemory = [this] {
                std::lock_guard lock(releasesMutex);
                releasesAfterWrite.push_back(DriveSharedState::isFullTreeSynced());
            };
        };
        makeController();
    }
    bool finished() { return !controller->isTreeSyncing.get() && !controller->treeSyncTask; }
    // Each time the freed memory was given back: whether the tree had been written by then.
    std::vector<bool> releases() {
        std::lock_guard lock(releasesMutex);
        return releasesAfterWrite;
    }
    std::mutex releasesMutex;
    std::vector<bool> releasesAfterWrite;
    std::vector<Platform::NotificationRequest> banners(const std::string& title) {
        std::vector<Platform::NotificationRequest> out;
        for (const auto& request : notificationCenter->posted)
            if (request.title == title) out.push_back(request);
        return out;
    }
};

TEST_F(TreeSyncTest, ARunFillsTheStoreSetsTheMarkAndAnnouncesWhenAsked) {
    controller->announcesResyncCompletion = true;
    controller->startTreeSync("ログイン");
    EXPECT_TRUE(controller->isTreeSyncing.get());
    EXPECT_EQ(controller->treeSyncGeneration, 1);
    controller->startTreeSync("ログイン");  // one run at a time
    EXPECT_EQ(controller->treeSyncGeneration, 1);

    ASSERT_TRUE(runUntil([&] { return finished(); }));

    for (const char* id : {"docs", "a", "a1", "r", "shared"}) EXPECT_TRUE(stored(id)) << id;
    EXPECT_TRUE(DriveSharedState::isFullTreeSynced());
    EXPECT_TRUE(logged("全ツリー同期を開始（ログイン）"));
    EXPECT_TRUE(logged("全ツリー同期が完了: 5 件（以降のフォルダ表示はキャッシュから即時）"));
    EXPECT_FALSE(controller->announcesResyncCompletion);
    ASSERT_EQ(banners("Drive の再同期").size(), 1u);
    EXPECT_EQ(banners("Drive の再同期")[0].body, "ドライブの再同期が完了しました。");
    ASSERT_FALSE(controller->notifications->empty());
    EXPECT_TRUE(controller->notifications->front().posted);
}

TEST_F(TreeSyncTest, ABusyStoreDuringTheWriteLeavesTheMarkUnsetAndTheRunFailed) {
    controller->announcesResyncCompletion = true;
    WriterHold busy(DriveSharedState::metadataStoreFile());
    controller->startTreeSync("全再取得");
    ASSERT_TRUE(runUntil([&] { return logged("全ツリー同期に失敗（フォルダ表示は都度取得で継続）: "); }, 1min));
    busy.release();
    ASSERT_TRUE(runUntil([&] { return finished(); }));

    EXPECT_FALSE(DriveSharedState::isFullTreeSynced());
    EXPECT_FALSE(stored("a1"));
    EXPECT_FALSE(logged("全ツリー同期が完了"));
    ASSERT_EQ(banners("Drive の再同期").size(), 1u);
    EXPECT_EQ(banners("Drive の再同期")[0].body,
              "ドライブの再同期に失敗しました。接続を確認してから、もう一度お試しください。");
}

TEST_F(TreeSyncTest, ARestartCancelsTheRunningSyncAndTheOlderRunLeavesTheNewerAlone) {
    DriveSharedState::setFullTreeSynced(true);
    // The first run's listing would take half a minute; the second run's takes a moment, long
    // enough for the first run to end while the second one runs.
    Emulator::Fault stuck;
    stuck.delay = std::chrono::seconds(30);
    Emulator::Fault slow;
    slow.delay = std::chrono::milliseconds(1500);
    service->addFault("nodes/index-with-limit", stuck);
    service->addFault("nodes/index-with-limit", slow);
    controller->announcesResyncCompletion = true;

    controller->startTreeSync("ログイン");
    // The first listing has reached the service (and taken the half-minute delay).
    ASSERT_TRUE(waitUntil([&] { return !service->requests("nodes/index-with-limit").empty(); }, 30s));
    controller->restartTreeSync("全再取得");
    EXPECT_EQ(controller->treeSyncGeneration, 2);
    EXPECT_TRUE(controller->isTreeSyncing.get());

    ASSERT_TRUE(runUntil([&] { return logged("全ツリー同期を取り消しました（ログイン）"); }));
    EXPECT_TRUE(logged("全ツリー同期: 取り消した古い同期が終了（実行中の新しい同期はそのまま）"));
    EXPECT_TRUE(controller->treeSyncTask) << "the older run's end left the newer run's handle";
    EXPECT_TRUE(controller->isTreeSyncing.get());
    EXPECT_TRUE(banners("Drive の再同期").empty()) << "a cancelled run announces nothing";
    EXPECT_TRUE(runUntil([] { return !DriveSharedState::isFullTreeSynced(); })) << "a restart clears the mark";
    EXPECT_TRUE(controller->isTreeSyncing.get());

    ASSERT_TRUE(runUntil([&] { return finished(); }));
    EXPECT_TRUE(DriveSharedState::isFullTreeSynced());
    EXPECT_TRUE(stored("a1"));
    ASSERT_EQ(banners("Drive の再同期").size(), 1u);
    EXPECT_EQ(banners("Drive の再同期")[0].body, "ドライブの再同期が完了しました。");
}

TEST_F(TreeSyncTest, AFailedListingChangesNothingAndADeviceRefusalRecordsTheRestriction) {
    struct Case {
        std::string name;
        Emulator::Fault fault;
        std::string logLine;
        std::optional<DriveDeviceStatus> restriction;
        std::string path = "nodes/index-with-limit";
    };
    const std::vector<Case> cases{
        {"a server error", answer(500, errorBody("BROKEN")), "全ツリー同期に失敗（フォルダ表示は都度取得で継続）: ",
         std::nullopt},
        // One top-level folder's listing holds a node of the top level, named to leave the drive.
        {"a sub-listing that does not fit its folder",
         answer(200, R"({"nodes": [{"nodeId": "../../etc", "nodeType": "file", "name": "../x", "parentNodeId": null}]})"),
         "全ツリー同期に失敗（フォルダ表示は都度取得で継続）: ", std::nullopt, "nodes/index-with-limit?id=docs"},
        {"a device refusal", answer(403, errorBody("DEVICE_APPROVAL_PENDING")),
         "全ツリー同期がデバイス制限で拒否されました（解除後に再実行）", DriveDeviceStatus::pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notificationCenter->posted.clear();
        controller->announcesResyncCompletion = true;
        service->addFault(c.path, c.fault);
        controller->startTreeSync("ログイン");
        ASSERT_TRUE(runUntil([&] { return finished(); }));

        EXPECT_TRUE(logged(c.logLine));
        EXPECT_FALSE(stored("a1"));
        EXPECT_FALSE(DriveSharedState::isFullTreeSynced());
        EXPECT_EQ(controller->deviceRestriction.get(), c.restriction);
        ASSERT_EQ(banners("Drive の再同期").size(), 1u);
        EXPECT_EQ(banners("Drive の再同期")[0].body,
                  "ドライブの再同期に失敗しました。接続を確認してから、もう一度お試しください。");
    }
}

TEST_F(TreeSyncTest, EveryRunGivesTheFreedListingBackToTheSystemOnceItHasEnded) {
    controller->startTreeSync("ログイン");
    EXPECT_TRUE(releases().empty());
    ASSERT_TRUE(runUntil([&] { return finished(); }));
    EXPECT_EQ(releases(), std::vector<bool>{true}) << "after the tree was written";

    // A listing that fails partway has parsed the levels before it all the same.
    DriveSharedState::setFullTreeSynced(false);
    Emulator::Fault fine;
    service->addFault("nodes/index-with-limit", fine);
    service->addFault("nodes/index-with-limit", answer(500, errorBody("BROKEN")));
    controller->startTreeSync("全再取得");
    ASSERT_TRUE(runUntil([&] { return finished(); }));
    EXPECT_TRUE(logged("全ツリー同期に失敗（フォルダ表示は都度取得で継続）: "));
    EXPECT_EQ(releases(), (std::vector<bool>{true, false}));
}

TEST_F(TreeSyncTest, ARunWritesTheDatabaseOfTheAccountItStartedFor) {
    controller->startTreeSync("ログイン");
    // Another account becomes current before the run has even begun (a sign-in meanwhile).
    DriveSharedState::setCurrentAccount(Account{"acme", "jiro", 8});
    ASSERT_TRUE(runUntil([&] { return finished(); }));

    EXPECT_FALSE(DriveSharedState::isFullTreeSynced());
    EXPECT_TRUE(store().allNodes().empty());
    DriveSharedState::setCurrentAccount(driveAccount);
    EXPECT_TRUE(DriveSharedState::isFullTreeSynced());
    EXPECT_TRUE(stored("a1"));
}

// A folder past the service's listing limit is listed again level by level: the store holds the whole
// tree as the service has it, each node once, whatever the cut listings held.
TEST_F(TreeSyncTest, AFolderPastTheListingLimitIsStoredWholeWithEachNodeOnce) {
    // Docs: A (a.txt, B (b1.txt, b2.txt)), r.txt. A limit of 2 cuts the listings of Docs and of A.
    service->withDrive([](Emulator::Drive& drive) {
        drive.add("a", "folder", "B", std::nullopt, std::string("b"));
        drive.add("b", "file", "b1.txt", std::string("1"), std::string("b1"));
        drive.add("b", "file", "b2.txt", std::string("2"), std::string("b2"));
    });
    service->setListingLimit(2);
    controller->startTreeSync("ログイン");
    ASSERT_TRUE(runUntil([&] { return finished(); }));

    // Below Docs, in the order asked: each folder whole, then by level where the service cut it.
    std::vector<std::string> docsQueries;
    for (const auto& record : service->requests("nodes/index-with-limit"))
        if (record.query != "depth=1" && record.query != "id=shared") docsQueries.push_back(record.query);
    EXPECT_EQ(docsQueries, (std::vector<std::string>{"id=docs", "id=docs&depth=1", "id=a", "id=a&depth=1", "id=b"}));

    const std::map<std::string, std::optional<std::string>> parents = {
        {"docs", std::nullopt}, {"shared", std::nullopt}, {"a", "docs"}, {"r", "docs"},
        {"a1", "a"},            {"b", "a"},               {"b1", "b"},   {"b2", "b"}};
    std::map<std::string, std::optional<std::string>> storedParents;
    for (const auto& node : store().allNodes()) storedParents[node.nodeId] = node.parentNodeId;
    EXPECT_EQ(storedParents, parents);
    EXPECT_TRUE(logged("全ツリー同期が完了: 8 件（以降のフォルダ表示はキャッシュから即時）")) << "a node listed twice";
    EXPECT_TRUE(DriveSharedState::isFullTreeSynced());
}

TEST_F(TreeSyncTest, WithoutAClientNoRunStarts) {
    DriveSharedState::signOutCleanup();
    controller->startTreeSync("ログイン");
    EXPECT_EQ(controller->treeSyncGeneration, 0);
    EXPECT_FALSE(controller->isTreeSyncing.get());
    EXPECT_FALSE(logged("全ツリー同期を開始"));
}

}  // namespace
}  // namespace ControllerTest
