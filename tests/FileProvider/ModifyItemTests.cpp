// Modifying items through the extension against the emulator and the real store, one change at a
// time: the revert after a refused move, the contents of an item never synced, and the merge of a
// rename onto an existing document when it cannot go through.
#include "FileProvider/DriveItem.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/ServiceFixture.h"

#include <atomic>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;

class ModifyItemTest : public ServiceFixture {
protected:
    struct Changed {
        FP::ItemPointer item;
        bool shouldFetch = false;
        std::exception_ptr error;
    };
    // Sends one change of `id` (now named `name` in `parent`) and waits for its single answer.
    Changed modify(const std::string& id, const std::string& parent, const std::string& name, FP::ItemFields fields,
                   std::optional<fs::path> contents = std::nullopt, FP::ItemVersion base = {}) {
        FP::ItemRecord record;
        record.itemIdentifier = FP::ItemIdentifier(id);
        record.parentItemIdentifier = FP::ItemIdentifier(parent);
        record.filename = name;
        auto promise = std::make_shared<std::promise<Changed>>();
        auto future = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        extension().modifyItem(FP::makeItem(std::move(record)), base, fields, std::move(contents), {}, {},
                               [promise, calls](FP::ItemPointer item, FP::ItemFields, bool fetch, std::exception_ptr error) {
                                   if (++*calls == 1) promise->set_value({std::move(item), fetch, error});
                               });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "modifyItem did not answer";
            return {};
        }
        auto changed = future.get();
        for (int i = 0; i < 3000 && extension().backgroundTaskCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(calls->load(), 1);
        return changed;
    }
    static std::optional<DriveNode> stored(const std::string& id) { return DriveSharedState::openMetadataStore().node(id); }
    std::optional<std::string> serviceContent(const std::string& id) {
        return service->withDrive([&](Emulator::Drive& drive) { return drive.content(id); });
    }
    std::set<std::string> pending() { return DriveSharedState::openMetadataStore().pendingDeleteIds(); }
    std::vector<std::string> serviceNames(const std::string& folderId) {
        std::vector<std::string> out;
        for (const auto& node : DriveSharedState::makeAPIClient()->fetchIndex(folderId, 1).nodes) out.push_back(node.name);
        return out;
    }
    // An editor's new version saved under a temporary name, which reached the service and the store.
    std::string temporaryNode(const std::string& contents) {
        std::string id = service->withDrive([&](Emulator::Drive& drive) {
            return drive.add("shared", "file", "~メモ.tmp", contents);
        });
        auto client = DriveSharedState::makeAPIClient();
        EXPECT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        service->clearRequests();
        return id;
    }
};

TEST_F(ModifyItemTest, AMoveRefusedAsAConflictRevertsToTheServicesNodeOrToNothingWhenItIsGone) {
    struct Case {
        std::string name;
        bool goneOnTheService;
    };
    for (const auto& c : std::vector<Case>{{"still there", false}, {"gone", true}}) {
        SCOPED_TRACE(c.name);
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        if (c.goneOnTheService) {
            service->withDrive([](Emulator::Drive& drive) {
                drive.remove("memo");
                return 0;
            });
        }
        service->scriptNodeResult("nodes/move", {1, std::nullopt, false});
        auto changed = modify("memo", "sales", "メモ.txt", FP::ItemFields::parentItemIdentifier);
        ASSERT_FALSE(notices().empty());
        EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                        "ファイルを移動できません", "メモ.txtは、すでに別のユーザーにより更新されているため移動できません。"}));
        if (c.goneOnTheService) {
            // Not the node as this device last knew it: the system removes the item.
            EXPECT_FALSE(changed.item);
            auto error = FP::Error::from(changed.error);
            ASSERT_TRUE(error) << FP::describe(changed.error);
            EXPECT_TRUE(error->is(FP::Error::Code::noSuchItem));
        } else {
            ASSERT_TRUE(changed.item) << FP::describe(changed.error);
            EXPECT_FALSE(changed.error);
            EXPECT_EQ(changed.item->parentItemIdentifier(), FP::ItemIdentifier("shared"));
            EXPECT_EQ(stored("memo")->parentNodeId, std::optional<std::string>("shared"));
        }
    }
}

// An edit whose folder another computer deleted is kept as a new file: the user hears that, and when
// the poll then brings the deletion, not that the file was deleted.
TEST_F(ModifyItemTest, AnEditKeptAsANewFileIsNotToldAsDeletedWhenTheFoldersDeletionArrives) {
    std::string folder, file;
    service->withDrive([&](Emulator::Drive& drive) {
        folder = drive.add("shared", "folder", "F");
        file = drive.add(folder, "file", "f.txt", std::string("f v1"));
        return 0;
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    service->withDrive([&](Emulator::Drive& drive) {
        drive.remove(folder);
        return 0;
    });
    fs::path contents = root / "saved.txt";
    writeFile(contents, "my edit");
    auto changed = modify(file, folder, "f.txt", FP::ItemFields::contents, contents, FP::ItemVersion{DriveItem::contentVersionData(stored(file)), ""});
    EXPECT_TRUE(FP::Error::from(changed.error) && FP::Error::from(changed.error)->is(FP::Error::Code::noSuchItem));
    DriveChangeBatch batch;
    batch.deletions = {folder};
    DriveSharedState::applyRemoteChanges(batch, Platform::clock().now(), {});
    std::vector<std::string> titles;
    for (const auto& notice : notices()) titles.push_back(notice.first);
    EXPECT_EQ(titles, std::vector<std::string>{"他のユーザーがフォルダを削除しました。"});
}

TEST_F(ModifyItemTest, ContentsOfAnItemNeverSyncedReplaceTheNodeInsteadOfMakingAConflictCopy) {
    // The system knows the contents only from a save through a temporary name: its base version is
    // the one of an item before its first sync, which matches no stored version.
    fs::path contents = root / "saved.txt";
    writeFile(contents, "memo v2");
    FP::ItemVersion base{FP::ItemVersion::beforeFirstSyncComponent(), ""};
    auto changed = modify("memo", "shared", "メモ.txt", FP::ItemFields::contents, contents, base);
    ASSERT_TRUE(changed.item) << FP::describe(changed.error);
    EXPECT_FALSE(changed.shouldFetch);
    EXPECT_EQ(serviceContent("memo"), std::optional<std::string>("memo v2"));
    for (const auto& name : serviceNames("shared")) EXPECT_EQ(name.find("競合コピー"), std::string::npos) << name;
    EXPECT_TRUE(notices().empty());
}

// The temporary node a rename onto a document carries into it is downloaded first. Written elsewhere
// since this computer stored it, it is merged as the service holds it now, and leaves the service;
// a download that does not end whole sends nothing.
TEST_F(ModifyItemTest, AMergeCarriesTheTemporaryNodeAsTheServiceHoldsItAndADownloadCutShortSendsNothing) {
    for (bool cutShort : {true, false}) {
        SCOPED_TRACE(cutShort ? "the download is cut short" : "written elsewhere since it was stored");
        std::string temporary = temporaryNode("memo v2");
        if (cutShort) {
            Emulator::Fault cut;
            cut.truncateAfter = 3;
            service->addFault("download/" + temporary, cut);
        } else {
            service->withDrive([&](Emulator::Drive& drive) { drive.setContent(temporary, "memo v2, rewritten elsewhere"); });
        }
        auto changed = modify(temporary, "shared", "メモ.txt", FP::ItemFields::filename);
        if (cutShort) {
            EXPECT_FALSE(changed.item);
            EXPECT_TRUE(changed.error);
            EXPECT_EQ(serviceContent("memo"), std::optional<std::string>("memo v1"));
            EXPECT_TRUE(service->node(temporary));
            EXPECT_TRUE(service->requests("nodes/modify").empty());
            service->withDrive([&](Emulator::Drive& drive) { drive.remove(temporary); });
        } else {
            EXPECT_TRUE(changed.item);
            EXPECT_FALSE(changed.error);
            EXPECT_EQ(serviceContent("memo"), std::optional<std::string>("memo v2, rewritten elsewhere"));
            EXPECT_FALSE(service->node(temporary));
        }
        EXPECT_TRUE(temporaryLeftovers().empty());
    }
}

TEST_F(ModifyItemTest, AFailedMergeOntoADocumentWhoseDeletionWasPendingPutsTheDeletionBack) {
    std::string temporary = temporaryNode("memo v2");
    // The editor's save began by deleting the document; the rename onto its name takes that back.
    ASSERT_TRUE(DriveSharedState::recordPendingDelete(*stored("memo")));
    service->scriptNodeResult("nodes/modify", {2, std::nullopt, false});
    auto changed = modify(temporary, "shared", "メモ.txt", FP::ItemFields::filename);
    EXPECT_FALSE(changed.item);
    EXPECT_TRUE(changed.error);
    EXPECT_EQ(pending(), std::set<std::string>{"memo"});
    EXPECT_EQ(serviceContent("memo"), std::optional<std::string>("memo v1"));
    EXPECT_TRUE(service->node(temporary));
}

}  // namespace
}  // namespace ExtensionTest
