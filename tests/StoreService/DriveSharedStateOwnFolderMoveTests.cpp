// Adopting the version an own folder move produced, against the emulator's listing.
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/ModifyNodePayload.h"
#include "tests/StoreService/StoreServiceFixture.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {

class OwnFolderMoveTest : public StoreServiceTest::StoreServiceFixture {
protected:
    // "quote" as stored here: ten minutes older than the service's version, below "sales".
    DriveNode staleLocalQuote() {
        auto local = *stored("quote");
        serviceStamp = DriveAPIDate::date(local.serverTimestamp).value();
        local.serverTimestamp = DriveAPIDate::preciseString(serviceStamp - 10min);
        EXPECT_TRUE(DriveSharedState::applyFolderListing({local}, std::nullopt));
        return local;
    }
    void recordSalesMove(Platform::TimePoint stamp) {
        auto db = store();
        db.exec("DELETE FROM own_folder_moves");
        auto s = db.prepare("INSERT INTO own_folder_moves(folder_node_id, server_timestamp, at) VALUES(?, ?, ?)");
        s.bind(1, std::string("sales")).bind(2, DriveAPIDate::string(stamp));
        s.bind(3, Platform::toUnixSeconds(clock->now() - 2min));
        s.run();
    }
    std::size_t listings() { return service->requests("nodes/index-with-limit").size(); }
    bool loggedInfo(const std::string& prefix) {
        for (const auto& line : logLines(Platform::UnifiedLog::Type::info)) {
            if (line.starts_with(prefix)) return true;
        }
        return false;
    }

    Platform::TimePoint serviceStamp;
};

TEST_F(OwnFolderMoveTest, TheServicesVersionIsAdoptedUnlessItIsLaterThanTheMoveOrChangedOtherwise) {
    auto local = staleLocalQuote();
    auto listedBefore = listings();

    // No own move lately: no service call at all.
    EXPECT_EQ(DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, true), local);
    EXPECT_EQ(listings(), listedBefore);

    // The service's version one second later than the move: somebody else changed it.
    recordSalesMove(serviceStamp - 1s);
    EXPECT_EQ(DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, true), local);
    EXPECT_TRUE(loggedInfo("自分のフォルダ操作の後にサーバーで変わっていたため取り込まない "));

    // A version stamped exactly at the move is the move's own: adopted, and stored when asked.
    recordSalesMove(serviceStamp);
    auto adopted = DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, false);
    EXPECT_EQ(DriveAPIDate::date(adopted.serverTimestamp), serviceStamp);
    EXPECT_EQ(stored("quote"), local);
    EXPECT_EQ(DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, true), adopted);
    EXPECT_EQ(stored("quote"), adopted);
    EXPECT_TRUE(loggedInfo("自分のフォルダ操作で進んだ版を取り込んでから送る "));

    // A listing that fails sends the local version.
    service->addFault("nodes/index-with-limit", answer(500));
    EXPECT_EQ(DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, false), local);
    EXPECT_TRUE(loggedInfo("自分のフォルダ操作で進んだ版を取得できず、手元の版で送る "));
}

TEST_F(OwnFolderMoveTest, ContentsChangedElsewhereBeforeTheMoveAreNeverAdoptedAsTheMovesOwn) {
    auto local = staleLocalQuote();
    ASSERT_TRUE(local.hash);
    // Another computer saved over the file; this device's move of its folder came after, so the
    // service's stamp is not later than the move.
    service->withDrive([](Emulator::Drive& drive) {
        drive.setContent("quote", "their edit");
        return 0;
    });
    std::optional<DriveNode> listed;
    for (auto& node : client->fetchIndex("sales", 1).nodes)
        if (node.nodeId == "quote") listed = node;
    ASSERT_TRUE(listed && listed->hash && *listed->hash != *local.hash);
    recordSalesMove(*DriveAPIDate::date(listed->serverTimestamp));

    // Sent with the version stored here, the save meets the other computer's as a conflict.
    EXPECT_EQ(DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, true), local);
    EXPECT_EQ(stored("quote"), local);
    EXPECT_TRUE(loggedInfo("自分のフォルダ操作の後にサーバーで変わっていたため取り込まない "));
}

// The versions an own folder rename gives the nodes below it are adopted, with the service's clock
// far ahead of or behind the client's: the move's stamp is compared with service stamps only, and
// its age with the client's own clock.
TEST_F(OwnFolderMoveTest, TheVersionsBelowAnOwnFolderRenameAreAdoptedWhateverTheServicesClock) {
    for (Platform::Duration skew : {Platform::Duration(15min), Platform::Duration(-15min)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(skew).count());
        service->setClockOffset(skew);
        clock->advance(1h);  // service stamps never run backwards: leave the earlier ones behind
        const std::string minutes = std::to_string(std::chrono::duration_cast<std::chrono::minutes>(skew).count());
        const std::string fileId = service->withDrive(
            [&](Emulator::Drive& drive) { return drive.add("sales", "file", "報告" + minutes + ".txt", std::string("r")); });
        syncFullTree();
        const auto before = *stored(fileId);
        clock->advance(5min);

        // The client renames the folder, as the File Provider extension does, and records the move.
        auto sales = *stored("sales");
        auto renamed = sales;
        renamed.name = "営業部" + minutes;
        const auto now = DriveAPIDate::driveTicks(clock->now());
        const std::string body = "{\"targetNode\":" + ModifyNodePayload(renamed, now, DriveAPIClient::driveId()).encode() +
                                 ",\"sourceNode\":" + ModifyNodePayload(sales, now, DriveAPIClient::driveId()).encode() +
                                 ",\"overwrittenNode\":null}";
        auto reply = client->send<NodeModifyResponse>([&] { return client->makeJSONPostRequest("nodes/move", body); });
        ASSERT_EQ(reply.status, 0);
        ASSERT_TRUE(reply.targetNode && reply.targetNode->serverTimestamp);
        auto moveStamp = DriveAPIDate::date(reply.targetNode->serverTimestamp).value();
        recordSalesMove(moveStamp);

        auto adopted = DriveSharedState::adoptVersionAfterOwnFolderMove(before, *client, true);
        EXPECT_EQ(DriveAPIDate::date(adopted.serverTimestamp), moveStamp);
        EXPECT_EQ(adopted.parentDirectory, "/共有フォルダ/" + renamed.name);
        EXPECT_EQ(stored(fileId), adopted);
    }
}

TEST_F(OwnFolderMoveTest, ANodeRenamedOnTheServiceAfterTheMoveIsSentInItsLocalVersion) {
    auto local = staleLocalQuote();
    service->withDrive([](Emulator::Drive& drive) { drive.rename("quote", "見積書-改.xlsx"); });
    recordSalesMove(clock->now() + 1h);
    EXPECT_EQ(DriveSharedState::adoptVersionAfterOwnFolderMove(local, *client, true), local);
    EXPECT_TRUE(loggedInfo("自分のフォルダ操作の後にサーバーで変わっていたため取り込まない "));
}

}  // namespace
