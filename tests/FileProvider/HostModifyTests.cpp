// Renames, moves, saves and moves to the trash made in the drive's folder, as the host sends them to
// the extension, which carries them to the emulator and keeps the store's bookkeeping.
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/HostServiceFixture.h"

#include <algorithm>
#include <tuple>
#include <thread>

namespace ExtensionTest {
namespace {

// Fixture of the cases written out one by one. It adds two steps that several of them share:
// bringing the store ahead of what the host has seen, and waiting until the extension's late
// requests are answered too.
class HostModifyTest : public HostServiceFixture {
protected:
    // Another user's edit of the memo reached this machine's store (the application's poll), not yet
    // the host.
    void anotherUsersEditReachedTheStore() {
        // The order matters. The host lists the memo at its old version first, then the service
        // changes, then the store takes in the new tree. If the listing came last, the host would
        // already know the new version and a following write would no longer be an edit of a
        // replaced one.
        view->list("/共有フォルダ");
        service->withDrive([](Emulator::Drive& drive) {
            drive.setContent("memo", "their version");
            return 0;
        });
        auto client = DriveSharedState::makeAPIClient();
        // A failed ASSERT leaves this helper but not the test that called it, so callers check
        // HasFatalFailure() before they go on.
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    }
    // The extension asks for the contents again after it answered: its task ends with that request.
    void settleWithResends() {
        settle();
        // Waits at most 3000 times 10 ms, about 30 seconds, and then goes on without failing; a
        // task that hangs shows up in the caller's expectations. The settle after the loop lets
        // the host serve the requests those tasks ended with.
        for (int i = 0; i < 3000 && real->backgroundTaskCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        settle();
    }
};

// One rename or move of メモ.txt with what it must leave behind in the service, the store and the
// bookkeeping tables.
struct RenameCase {
    const char* to;
    std::vector<std::string> calls;
    std::string parent;  // on the service afterwards (a base folder's children name its area)
    std::string name;
    // Rows as rows() returns them, with the columns joined by a bar: "memo|rename" is node_id and
    // kind.
    std::vector<std::string> syncDone;
    std::vector<std::string> ownChildChanges;  // folders whose version this change produced
};

class HostRenameTest : public HostServiceFixture, public testing::WithParamInterface<RenameCase> {};

TEST_P(HostRenameTest, ReachesTheServiceOnceEachWithItsOwnChangeRecords) {
    const auto& c = GetParam();
    view->list("/共有フォルダ/営業部");
    // The listing makes requests of its own. Clearing them here leaves the calls of the rename
    // alone to compare with c.calls.
    service->clearRequests();
    view->rename("/共有フォルダ/メモ.txt", c.to);
    settle();
    EXPECT_EQ(calls(), c.calls);
    auto node = service->node("memo");
    ASSERT_TRUE(node);
    EXPECT_EQ((*node)["name"], c.name);
    EXPECT_EQ((*node)["parentNodeId"], c.parent);
    // The store holds the service's answer, and the user's file keeps its place.
    ASSERT_TRUE(stored("memo"));
    EXPECT_EQ(stored("memo")->name, c.name);
    // The two sides name the parent of a base folder's child differently: the service says
    // "area-shared", the store "shared". Any other folder, such as "sales", has the same id in
    // both.
    EXPECT_EQ(stored("memo")->parentNodeId, c.parent == "area-shared" ? "shared" : c.parent);
    // Compared with the node as read after settling, so in the case with two calls the store has
    // to hold what stands after both.
    EXPECT_EQ(stored("memo")->serverTimestamp, (*node)["serverTimestamp"].get<std::string>());
    EXPECT_EQ(view->stat(c.to).identifier, FP::ItemIdentifier("memo"));
    EXPECT_TRUE(view->stat(c.to).isUploaded);
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), c.syncDone);
    EXPECT_EQ(rows("SELECT parent_node_id FROM own_child_changes ORDER BY parent_node_id"), c.ownChildChanges);
    EXPECT_TRUE(notices().empty());
}

// A new name alone or a new folder alone costs one nodes/move. Both together cost two, because
// name and folder are sent as separate steps, yet they leave a single sync_done row, of kind
// rename. A move changes the folder left as well as the folder entered, so it records both sales
// and shared; a plain rename records shared alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRenameTest,
    testing::Values(RenameCase{"/共有フォルダ/覚え書き.txt", {"POST nodes/move"}, "area-shared", "覚え書き.txt", {"memo|rename"}, {"shared"}},
                    RenameCase{"/共有フォルダ/営業部/メモ.txt", {"POST nodes/move"}, "sales", "メモ.txt", {"memo|move"}, {"sales", "shared"}},
                    RenameCase{"/共有フォルダ/営業部/覚え書き.txt", {"POST nodes/move", "POST nodes/move"}, "sales", "覚え書き.txt",
                               {"memo|rename"}, {"sales", "shared"}}));

// The host asks for the rename on the basis of the version it listed, which the service has since
// replaced. The other user's name wins everywhere: on the service, in the store and in the folder,
// where the name typed here disappears again.
TEST_F(HostModifyTest, ARenameTheServiceRefusesAsAConflictShowsTheServicesNameAgain) {
    view->list("/共有フォルダ");
    service->withDrive([](Emulator::Drive& drive) {
        // Done in the emulator after the listing and without refreshing the store, so the conflict
        // first comes to light in the service's answer.
        drive.rename("memo", "メモ（山田）.txt");
        return 0;
    });
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/覚え書き.txt");
    settle();
    EXPECT_EQ(serviceName("memo"), "メモ（山田）.txt");
    EXPECT_EQ(stored("memo")->name, "メモ（山田）.txt");
    EXPECT_EQ(view->stat("/共有フォルダ/メモ（山田）.txt").identifier, FP::ItemIdentifier("memo"));
    EXPECT_THROW(view->stat("/共有フォルダ/覚え書き.txt"), std::system_error);
    // The notice uses メモ.txt, the name the user last saw, and neither of the two new names.
    EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                             {"ファイルの移動/リネームが競合しました",
                              "メモ.txtは、すでに別のユーザーにより更新されたか同名が存在するため移動/リネームできません。"}}));
    // The change did not take effect, so it must not be recorded as done.
    EXPECT_TRUE(rows("SELECT kind FROM sync_done").empty());
}

TEST_F(HostModifyTest, ARenameOntoANameAnotherUserJustTookShowsBothFiles) {
    view->list("/共有フォルダ");
    // The id of the new node is kept to tell the two files apart below: the name 覚え書き.txt must
    // belong to this node and not to the memo.
    std::string theirs = service->withDrive([](Emulator::Drive& drive) {
        return drive.add("shared", "file", "覚え書き.txt", std::string("theirs"));
    });
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/覚え書き.txt");
    settleWithResends();
    // The revert read the folder again and stored their file: the folder shows it beside the
    // document, which keeps its name.
    EXPECT_EQ(view->stat("/共有フォルダ/メモ.txt").identifier, FP::ItemIdentifier("memo"));
    EXPECT_EQ(view->stat("/共有フォルダ/覚え書き.txt").identifier, FP::ItemIdentifier(theirs));
    EXPECT_EQ(view->readFile("/共有フォルダ/覚え書き.txt"), "theirs");
}

TEST_F(HostModifyTest, ARenameBeyondTheFolderDepthLimitGivesTheDepthNoticeAndKeepsTheServicesName) {
    std::string deep = service->withDrive([](Emulator::Drive& drive) {
        auto a = drive.add("sales", "folder", "a");
        auto b = drive.add(a, "folder", "b");
        return drive.add(b, "file", "深い.txt", std::string("deep"));
    });
    auto client = DriveSharedState::makeAPIClient();
    // The folders and the file exist on the service alone so far. Fetching the whole tree puts
    // them in the store before the host lists them.
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    auto session = *DriveSharedState::loadSession();
    // Lowered so that a file in 営業部/a/b, three folders below the shared one, lies beyond the
    // limit. The session is loaded, changed in this one field and saved whole, so its other values
    // stay as they are.
    session.maxFolderDepth = 2;
    DriveSharedState::saveSession(session);
    // The service answers the limit refusal without saying which limit (status 3).
    service->scriptNodeResult("nodes/move", {3, std::nullopt, false});
    view->list("/共有フォルダ/営業部/a/b");
    view->rename("/共有フォルダ/営業部/a/b/深い.txt", "/共有フォルダ/営業部/a/b/より深い.txt");
    settle();
    EXPECT_EQ(serviceName(deep), "深い.txt");
    EXPECT_EQ(view->stat("/共有フォルダ/営業部/a/b/深い.txt").identifier, FP::ItemIdentifier(deep));
    EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                             {"フォルダの階層上限を超えました。", "深い.txtは、フォルダの階層上限を超えるため操作できません。"}}));
}

// The trash is handled in two stages. The extension takes the item out of the store and writes a
// pending_delete row without calling the service; commitPendingDeletes later turns the row into
// the actual deletion and removes it.
TEST_F(HostModifyTest, AMoveToTheTrashIsDeferredAndTheDeletionIsSentLater) {
    view->list("/共有フォルダ");
    service->clearRequests();
    view->moveToTrash("/共有フォルダ/メモ.txt");
    settle();
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(stored("memo"));
    EXPECT_EQ(rows("SELECT node_id, name, parent_node_id FROM pending_delete"), std::vector<std::string>{"memo|メモ.txt|shared"});
    EXPECT_THROW(view->stat("/共有フォルダ/メモ.txt"), std::system_error);
    // The document still exists on the service at this point, which is what lets a deferred
    // deletion be taken back.
    EXPECT_TRUE(service->node("memo"));

    // The application's poll cycle sends it once the row is old enough.
    clock->advance(std::chrono::seconds(8));
    auto client = DriveSharedState::makeAPIClient();
    // The second argument is the age a row must have reached to be sent. The clock has moved 8
    // seconds since the row was written, so with 7 it is due.
    DriveSharedState::commitPendingDeletes(*client, 7);
    EXPECT_EQ(calls(), std::vector<std::string>{"POST nodes/delete"});
    EXPECT_FALSE(service->node("memo"));
    EXPECT_TRUE(rows("SELECT node_id FROM pending_delete").empty());
}

TEST_F(HostModifyTest, AMoveToTheTrashThatCannotBeRecordedKeepsTheItemForAnotherTry) {
    {
        // The trigger makes each insert into pending_delete fail while the table stays readable.
        // It is stored in the database itself, so it also applies to connections the extension
        // opens. The block closes this connection before the host starts working.
        auto store = DriveSharedState::openMetadataStore();
        store.exec("CREATE TRIGGER refuse_pending BEFORE INSERT ON pending_delete BEGIN SELECT RAISE(ABORT, 'full'); END");
    }
    view->list("/共有フォルダ");
    service->clearRequests();
    view->moveToTrash("/共有フォルダ/メモ.txt");
    settle();
    // Answered as gone, it would have been removed here and never deleted on the service.
    EXPECT_TRUE(stored("memo"));
    EXPECT_TRUE(rows("SELECT node_id FROM pending_delete").empty());
    EXPECT_TRUE(service->node("memo"));
    EXPECT_TRUE(calls().empty());
}

// Whether somebody else also changed the folder, and how the folder's rename ends in that case.
struct AdoptionCase {
    bool changedByOthers;
    // The name that both the service and the store must hold at the end.
    const char* serviceName;
    std::vector<std::string> calls;
    // Titles only; the bodies of the notices are not compared.
    std::vector<std::string> notices;
};

class HostFolderAdoptionTest : public HostServiceFixture, public testing::WithParamInterface<AdoptionCase> {};

// Renaming large.bin moves 営業部 on to a version the host does not have yet, so renaming the folder
// next would look like a conflict caused by the user's own work. The own_child_changes row marks
// that version as made here, which lets the extension adopt it. A further change by someone else
// must still end as a conflict.
TEST_P(HostFolderAdoptionTest, AFolderRenamedAfterItsChildChangedAdoptsOnlyItsOwnVersion) {
    const auto& c = GetParam();
    view->list("/共有フォルダ/営業部");
    // Renaming a file of the folder gives the folder a new version on the service.
    view->rename("/共有フォルダ/営業部/large.bin", "/共有フォルダ/営業部/large2.bin");
    settle();
    // The precondition of both cases: without this row there is no own version to adopt, and the
    // rest would prove nothing.
    ASSERT_EQ(rows("SELECT parent_node_id FROM own_child_changes WHERE parent_node_id = 'sales'"),
              std::vector<std::string>{"sales"});
    if (c.changedByOthers) {
        // Gives the other user's addition a later time than the rename made here, so that the two
        // versions of the folder differ.
        clock->advance(std::chrono::seconds(5));
        service->withDrive([](Emulator::Drive& drive) { return drive.add("sales", "file", "他人.txt", std::string("x")); });
    }
    service->clearRequests();
    view->rename("/共有フォルダ/営業部", "/共有フォルダ/販売部");
    settle();
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(serviceName("sales"), c.serviceName);
    EXPECT_EQ(stored("sales")->name, c.serviceName);
    std::vector<std::string> titles;
    for (const auto& [title, body] : notices()) titles.push_back(title);
    EXPECT_EQ(titles, c.notices);
    // One own change is adopted once.
    EXPECT_TRUE(rows("SELECT parent_node_id FROM own_child_changes WHERE parent_node_id = 'sales'").empty());
}

// Both cases read the folder before the move, to learn which version it has now. If that is the
// own one, the move goes through. Otherwise the service refuses it, the old name 営業部 stays, and
// the folder is read a second time to put things back.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostFolderAdoptionTest,
    testing::Values(AdoptionCase{false, "販売部", {"GET nodes/index-with-limit", "POST nodes/move"}, {}},
                    AdoptionCase{true, "営業部", {"GET nodes/index-with-limit", "POST nodes/move", "GET nodes/index-with-limit"},
                                 {"フォルダの移動/リネームが競合しました"}}));

// Renaming a file onto an existing document is carried out as an update. The contents of the
// temporary node go up as a new version of memo, so the document keeps its id, and the temporary
// node is then deleted.
TEST_F(HostModifyTest, ASaveThroughATemporaryNameKeepsTheExistingNodeAndDeletesTheTemporaryOneAfterwards) {
    // An editor wrote its new version under a temporary name, which reached the service, and now
    // renames it onto the document.
    std::string temporary = service->withDrive([](Emulator::Drive& drive) {
        return drive.add("shared", "file", "~メモ.tmp", std::string("memo v2"));
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    view->list("/共有フォルダ");
    service->clearRequests();
    view->rename("/共有フォルダ/~メモ.tmp", "/共有フォルダ/メモ.txt");
    settle();

    auto sent = calls();
    auto firstDelete = std::find(sent.begin(), sent.end(), "POST nodes/delete");
    auto commit = std::find_if(sent.begin(), sent.end(), [](const std::string& c) { return c.starts_with("POST nodes/commit"); });
    // Both calls must have been found before their positions are compared; a missing one would
    // give the end of the list, and the comparison below would say nothing about order.
    ASSERT_NE(firstDelete, sent.end());
    ASSERT_NE(commit, sent.end());
    // Until the commit, the temporary node is the service's only copy of the new contents.
    // Deleting it first would lose them there if the upload then failed.
    EXPECT_LT(commit - sent.begin(), firstDelete - sent.begin()) << "the temporary node went before the target held the contents";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST nodes/move"), 0);

    EXPECT_EQ(service->withDrive([](Emulator::Drive& drive) { return drive.content("memo"); }), "memo v2");
    EXPECT_FALSE(service->node(temporary));
    EXPECT_FALSE(stored(temporary));
    ASSERT_TRUE(stored("memo"));
    EXPECT_EQ(view->stat("/共有フォルダ/メモ.txt").identifier, FP::ItemIdentifier("memo"));
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "memo v2");
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), std::vector<std::string>{"memo|update"});
    // Merging onto a document that was there all along leaves a re-save mark on it, unlike the
    // revival in the next test.
    EXPECT_EQ(rows("SELECT node_id FROM resaved"), std::vector<std::string>{"memo"});
}


TEST_F(HostModifyTest, ARenameOntoADocumentWhoseDeletionIsPendingRevivesThatDocument) {
    std::string temporary = service->withDrive([](Emulator::Drive& drive) {
        return drive.add("shared", "file", "~メモ.tmp", std::string("memo v2"));
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    view->list("/共有フォルダ");
    // The editor's save began by deleting the document; its deletion waits to be sent.
    ASSERT_TRUE(DriveSharedState::recordPendingDelete(*stored("memo")));
    view->rename("/共有フォルダ/~メモ.tmp", "/共有フォルダ/メモ.txt");
    settle();
    // The row has to go together with the revival. If it stayed, the next commitPendingDeletes
    // would delete the document that has just been saved.
    EXPECT_TRUE(rows("SELECT node_id FROM pending_delete").empty());
    EXPECT_EQ(serviceContent("memo"), "memo v2");
    EXPECT_FALSE(service->node(temporary));
    EXPECT_TRUE(stored("memo"));
    EXPECT_EQ(view->stat("/共有フォルダ/メモ.txt").identifier, FP::ItemIdentifier("memo"));
    // Revived from its pending deletion, it carries no re-save mark.
    EXPECT_TRUE(rows("SELECT node_id FROM resaved").empty());
}

TEST_F(HostModifyTest, AMergeOverTheUploadLimitSendsNothingAndKeepsTheTemporaryNode) {
    DriveSettings::defaults().set(DriveSettings::Key::maxUploadSizeMB, 1);
    std::string temporary = service->withDrive([](Emulator::Drive& drive) {
        // The limit is 1 MB and the file has 1024 * 1024 + 1 = 1048577 bytes, one byte too many.
        return drive.add("shared", "file", "~メモ.tmp", std::string(1024 * 1024 + 1, 'x'));
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    view->list("/共有フォルダ");
    service->clearRequests();
    view->rename("/共有フォルダ/~メモ.tmp", "/共有フォルダ/メモ.txt");
    settle();
    // Requests that only read are allowed; what must not happen is a POST, since uploads, moves
    // and deletions all go out as one.
    for (const auto& call : calls()) EXPECT_FALSE(call.starts_with("POST")) << call;
    EXPECT_EQ(serviceContent("memo"), "memo v1");
    EXPECT_TRUE(service->node(temporary));
    // The temporary node holds the sole copy of the new version on the service, so a refused merge
    // must leave it in both places.
    EXPECT_TRUE(stored(temporary));
    EXPECT_TRUE(temporaryLeftovers().empty());
}

// The change asks for a new folder and a new name, and the two are judged separately. The question
// mark rules out the name before it is sent, so the one nodes/move carries the folder alone. The
// memo arrives in 営業部 as メモ.txt and is recorded as a move, not as a rename.
TEST_F(HostModifyTest, ANameAgainstTheRulesIsRefusedWithItsNoticeWhileTheMoveOfTheSameChangeGoesOn) {
    view->list("/共有フォルダ/営業部");
    service->clearRequests();
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/営業部/メモ?.txt");
    settle();
    EXPECT_EQ(calls(), std::vector<std::string>{"POST nodes/move"});
    EXPECT_EQ(serviceName("memo"), "メモ.txt");
    EXPECT_EQ(service->node("memo").value()["parentNodeId"].get<std::string>(), "sales");
    EXPECT_EQ(view->stat("/共有フォルダ/営業部/メモ.txt").identifier, FP::ItemIdentifier("memo"));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].first, "名前に使用できない文字が含まれています");
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), std::vector<std::string>{"memo|move"});
}

// Name and folder go in separate calls, so a state in between exists on the service and must be
// free of clashes. Renaming first would make a second 空.txt in the shared folder. Moving first
// puts メモ.txt into 営業部, where that name is free, and the rename to 空.txt then works too.
TEST_F(HostModifyTest, AMoveUnderANameTakenInTheFolderItLeavesIsMovedThenRenamed) {
    view->list("/共有フォルダ/営業部");
    service->clearRequests();
    // 空.txt is another file's name in the folder メモ.txt leaves, and free in 営業部.
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/営業部/空.txt");
    settle();
    // Both steps use the same call, so this list does not show their order. The absence of a
    // notice and the final name do.
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST nodes/move", "POST nodes/move"}));
    EXPECT_EQ(serviceName("memo"), "空.txt");
    EXPECT_EQ(service->node("memo").value()["parentNodeId"].get<std::string>(), "sales");
    // The other 空.txt keeps its name in the folder the memo left.
    EXPECT_EQ(serviceName("empty"), "空.txt");
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/空.txt"), "memo v1");
}

TEST_F(HostModifyTest, ANameADeferredDeletionStillHoldsOnTheServiceCountsAsTaken) {
    view->list("/共有フォルダ/営業部");
    // The deletion is deferred, so 空.txt is gone from the folder here but still on the service. An
    // order chosen by the visible files alone would rename first and run into it.
    view->removeFile("/共有フォルダ/空.txt");
    settle();
    service->clearRequests();
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/営業部/空.txt");
    settleWithResends();
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST nodes/move", "POST nodes/move"}));
    EXPECT_EQ(serviceName("memo"), "空.txt");
    EXPECT_EQ(service->node("memo").value()["parentNodeId"].get<std::string>(), "sales");
    EXPECT_TRUE(notices().empty());
}

// Renaming first clashes with 空.txt in the shared folder, moving first clashes with メモ.txt in 営業部.
// Three calls solve it: rename to a name free on both sides, move, then rename to 空.txt.
TEST_F(HostModifyTest, AMoveWhoseOldAndNewNamesAreTakenOnTheOtherSidesPassesThroughAFreeName) {
    // 空.txt is taken where メモ.txt leaves, メモ.txt where it goes: neither step can come first as it is.
    view->writeFile("/共有フォルダ/営業部/メモ.txt", "another note");
    settle();
    service->clearRequests();
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/営業部/空.txt");
    settleWithResends();
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST nodes/move", "POST nodes/move", "POST nodes/move"}));
    EXPECT_EQ(serviceName("memo"), "空.txt");
    EXPECT_EQ(service->node("memo").value()["parentNodeId"].get<std::string>(), "sales");
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/空.txt"), "memo v1");
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/メモ.txt"), "another note");
    // The bystanders are read as well, to show that no step on the way replaced one of them; 空.txt
    // is an empty file.
    EXPECT_EQ(view->readFile("/共有フォルダ/空.txt"), "");
}

// The file already in 営業部 keeps its node and takes over the contents of the one moved onto it, as
// in a save through a temporary name. The moved node disappears from both folders.
TEST_F(HostModifyTest, AMoveOntoAFileOfTheSameNameInAnotherFolderReplacesIt) {
    view->writeFile("/共有フォルダ/営業部/メモ.txt", "older note");
    settle();
    auto older = view->stat("/共有フォルダ/営業部/メモ.txt").identifier;
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/営業部/メモ.txt");
    settleWithResends();
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/メモ.txt"), "memo v1");
    EXPECT_THROW(view->stat("/共有フォルダ/メモ.txt"), std::system_error);
    std::vector<std::string> expected{"メモ.txt", "large.bin"};
    // Both lists are sorted, so the check does not depend on the order in which the service
    // returns children. A second メモ.txt would make the lists differ in length.
    auto names = serviceChildren("sales");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(view->stat("/共有フォルダ/営業部/メモ.txt").identifier, older);
}

TEST(ModifyItemNames, AChangeOfTypeIsAChangeOfTheLowerCasedExtension) {
    // Only the part after the last dot counts, so a.tar.gz and b.gz are of the same type. Case is
    // ignored, while gaining or losing an extension is a change: "notes" to "notes.md", "x.app" to
    // "x".
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"notes.txt", "notes.md", true}, {"notes.TXT", "notes.txt", false}, {"notes", "notes.md", true},
        {"a.tar.gz", "b.gz", false},     {"報告書.DOCX", "報告書.docx", false}, {"x.app", "x", true},
    };
    for (const auto& [from, to, changed] : cases) {
        EXPECT_EQ(FileProviderExtension::pathExtensionChanged(from, to), changed) << from << " → " << to;
    }
}

// The calls that upload one small file, in order. They are the same for a new version of a node
// and for a new file such as a conflict copy, so the tests tell the two apart by what the service
// holds afterwards.
const std::vector<std::string> uploadCalls = {"POST nodes/modify", "POST nodes/file", "POST nodes/commit"};

TEST_F(HostModifyTest, NewContentsGoUpAsANewVersionOfTheSameNode) {
    view->list("/共有フォルダ");
    service->clearRequests();
    write("/共有フォルダ/メモ.txt", "memo v2");
    settle();
    EXPECT_EQ(calls(), uploadCalls);
    EXPECT_EQ(serviceContent("memo"), "memo v2");
    // The store must hold the hash of the version just uploaded.
    EXPECT_EQ(stored("memo")->hash, service->node("memo").value()["hash"].get<std::string>());
    // The last two columns are bytes sent and bytes in total: "memo v2" is 7 bytes long, so a
    // finished upload reads 7|7.
    EXPECT_EQ(rows("SELECT item_key, name, parent_name, kind, status, bytes_sent, bytes_total FROM upload_progress"),
              std::vector<std::string>{"memo|メモ.txt|共有フォルダ|update|done|7|7"});
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), std::vector<std::string>{"memo|update"});
    EXPECT_EQ(rows("SELECT parent_node_id FROM own_child_changes"), std::vector<std::string>{"shared"});
    EXPECT_EQ(rows("SELECT node_id FROM recently_used"), std::vector<std::string>{"memo"});
    // The host keeps the contents it wrote; it is not made to download its own upload again.
    EXPECT_FALSE(view->stat("/共有フォルダ/メモ.txt").isDataless);
    EXPECT_TRUE(view->stat("/共有フォルダ/メモ.txt").isUploaded);
    EXPECT_TRUE(temporaryLeftovers().empty());
}

// The store already knows a newer version than the one that was edited, so the memo is not
// overwritten. The edit goes up as a separate file beside it, the notice names that file, and the
// memo itself changes to the other user's contents.
TEST_F(HostModifyTest, AnEditOfAVersionSomeoneElseReplacedBecomesAConflictCopyAndTheFileShowsTheirs) {
    anotherUsersEditReachedTheStore();
    if (HasFatalFailure()) return;
    service->clearRequests();
    write("/共有フォルダ/メモ.txt", "my version");
    settle();
    EXPECT_EQ(calls(), uploadCalls);  // the copy, as a new file
    EXPECT_EQ(serviceContent("memo"), "their version");
    auto names = serviceChildren("shared");
    // The rest of the copy's name depends on the time it was made, so it is found by its
    // beginning. The notice is then checked for the full name.
    auto copy = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("メモ (競合コピー "); });
    ASSERT_NE(copy, names.end());
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].first, "ファイルを更新できません");
    EXPECT_NE(notices()[0].second.find(*copy), std::string::npos);
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), std::vector<std::string>{"memo|conflict"});
    // The host was told to fetch again: the file shows the service's contents.
    EXPECT_TRUE(view->stat("/共有フォルダ/メモ.txt").isDataless);
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "their version");
}

TEST_F(HostModifyTest, AnEditThatCanBeKeptNowhereStaysInTheFileUntilARetryKeepsIt) {
    anotherUsersEditReachedTheStore();
    if (HasFatalFailure()) return;
    // The service refuses the copy and the backup folder cannot take it.
    const auto backups = DriveSharedState::currentAccountDirectory() / "ConflictBackups";
    // A plain file stands where the backup folder belongs, so nothing can be written below that
    // path. Together with the refused nodes/modify this closes both places where the edit could be
    // kept.
    std::filesystem::remove_all(backups);
    writeFile(backups, "not a folder");
    service->addFault("nodes/modify", answer(200, R"({"status": 2})"));
    write("/共有フォルダ/メモ.txt", "my version");
    settle();
    EXPECT_EQ(serviceContent("memo"), "their version");
    // The file must not be marked for fetching again here: it is the only copy of the edit, and a
    // download would replace it.
    EXPECT_FALSE(view->stat("/共有フォルダ/メモ.txt").isDataless);
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "my version");
    ASSERT_FALSE(notices().empty());
    EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                    "ファイルの更新に失敗しました。",
                                    "メモ.txtは、サーバーへの更新ができませんでした。編集内容は手元のファイルに残っています。"}));
    EXPECT_TRUE(rows("SELECT kind FROM sync_done").empty());
    EXPECT_EQ(rows("SELECT item_key, status FROM upload_progress"), std::vector<std::string>{"memo|failed"});

    // Once the copy can be made, the retry makes it and the file shows their version.
    std::filesystem::remove(backups);
    // Moves the clock past the host's wait before a retry, and runDueWork then starts it. The
    // fault on nodes/modify is not lifted by hand; it was used up by the first attempt.
    clock->advance(std::chrono::seconds(31));
    host->runDueWork();
    settleWithResends();
    auto names = serviceChildren("shared");
    auto copy = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("メモ (競合コピー "); });
    ASSERT_NE(copy, names.end());
    EXPECT_EQ(view->readFile("/共有フォルダ/" + *copy), "my version");
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "their version");
}

TEST_F(HostModifyTest, AConflictCopyIsListedInTheFolderTheNoticeNames) {
    // An edit of the document, and a save through a temporary name onto it, each made against a
    // version another user has replaced: neither is a node the host asked for, yet the user is told
    // it is in the folder.
    for (bool throughTemporary : {false, true}) {
        SCOPED_TRACE(throughTemporary ? "save through a temporary name" : "edit");
        std::string temporary;
        if (throughTemporary) {
            temporary = service->withDrive([](Emulator::Drive& drive) {
                return drive.add("shared", "file", "~メモ.tmp", std::string("my version"));
            });
        }
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        // Tells the host that there are changes, so that it starts each pass with the versions the
        // store holds now. Otherwise the second pass would work from what the first had left with
        // it.
        host->managerForDomain(domain)->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        settle();
        view->list("/共有フォルダ");
        service->withDrive([](Emulator::Drive& drive) {
            // The second pass sets the same text again. It still counts as a new version, which is
            // what makes the save conflict.
            drive.setContent("memo", "their version");
            return 0;
        });
        // The two ways meet the conflict at different points. For the edit the store is refreshed
        // first and already knows their version. For the save through a temporary name the store
        // is left behind, so the newer version has to be discovered on the service.
        if (throughTemporary) {
            view->rename("/共有フォルダ/~メモ.tmp", "/共有フォルダ/メモ.txt");
        } else {
            ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
            write("/共有フォルダ/メモ.txt", "my version");
        }
        settleWithResends();
        std::vector<std::string> copies;
        for (const auto& entry : view->list("/共有フォルダ"))
            if (entry.name.starts_with("メモ (競合コピー ")) copies.push_back(entry.name);
        // Copies add up over the passes: one after the edit, two after the save through the
        // temporary name. Both hold "my version".
        ASSERT_EQ(copies.size(), throughTemporary ? 2u : 1u);
        for (const auto& copy : copies) EXPECT_EQ(view->readFile("/共有フォルダ/" + copy), "my version");
        EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "their version");
        // The next copy is named for another second.
        clock->advance(std::chrono::seconds(2));
    }
}

TEST_F(HostModifyTest, AnUploadedVersionSurvivesAFailedRenameAndTheRetryMakesNoConflictCopy) {
    view->list("/共有フォルダ/営業部");
    service->clearRequests();
    service->addFault("nodes/move", answer(500));
    // The rename is made inside the write, so the host passes on new contents, new name and new
    // folder as one change. The upload goes first and succeeds, and the error 500 hits the
    // nodes/move that follows.
    write("/共有フォルダ/メモ.txt", "memo v2", [&] { view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/営業部/覚え書き.txt"); });
    settle();
    // Uploaded under its old name, then the rename failed.
    auto expected = uploadCalls;
    expected.push_back("POST nodes/move");
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(serviceContent("memo"), "memo v2");
    EXPECT_EQ(serviceName("memo"), "メモ.txt");
    // The uploaded version must be in the store although the change as a whole failed. Otherwise
    // the retry would take the service's newer version for someone else's and put the edit into a
    // conflict copy.
    EXPECT_EQ(stored("memo")->hash, service->node("memo").value()["hash"].get<std::string>());
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), std::vector<std::string>{"memo|update"});

    service->clearRequests();
    clock->advance(std::chrono::seconds(31));
    host->runDueWork();
    settle();
    EXPECT_EQ(serviceName("memo"), "覚え書き.txt");
    EXPECT_EQ(service->node("memo").value()["parentNodeId"].get<std::string>(), "sales");
    EXPECT_EQ(serviceContent("memo"), "memo v2");
    for (const auto& name : serviceChildren("shared")) EXPECT_EQ(name.find("競合コピー"), std::string::npos) << name;
    for (const auto& name : serviceChildren("sales")) EXPECT_EQ(name.find("競合コピー"), std::string::npos) << name;
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/覚え書き.txt"), "memo v2");
    // Still the single row from the first attempt: the retry completes the rename and the move
    // without adding another.
    EXPECT_EQ(rows("SELECT node_id, kind FROM sync_done"), std::vector<std::string>{"memo|update"});
}

TEST_F(HostModifyTest, ARenameThatChangesTheExtensionIsOneRenameOnTheService) {
    // Reading the file first brings its contents onto this machine, so a needless second upload
    // would be possible and would show in the calls.
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "memo v1");
    service->clearRequests();
    view->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/メモ.md");
    settleWithResends();
    // The kind follows the name here: the contents are not uploaded a second time for it.
    EXPECT_EQ(calls(), std::vector<std::string>{"POST nodes/move"});
    EXPECT_EQ(serviceName("memo"), "メモ.md");
    EXPECT_EQ(serviceContent("memo"), "memo v1");
    EXPECT_TRUE(notices().empty());

    // A change of case only is no change of type.
    service->clearRequests();
    // From .md to .MD the lower-cased extension stays the same, yet the name differs, so the
    // service still gets its one rename.
    view->rename("/共有フォルダ/メモ.md", "/共有フォルダ/メモ.MD");
    settleWithResends();
    EXPECT_EQ(calls(), std::vector<std::string>{"POST nodes/move"});
}

}  // namespace
}  // namespace ExtensionTest
