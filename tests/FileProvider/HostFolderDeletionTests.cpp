// Deleting a folder in the drive's folder while another computer works in it through the service:
// the deletion is sent for what this computer knew, and what the other one added or changed
// meanwhile stays on the service and comes back here with its folders and a notice.
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/HostServiceFixture.h"

#include <functional>
#include <set>
#include <system_error>

namespace ExtensionTest {
namespace {

using Parents = std::set<std::optional<std::string>>;

const std::string outdatedFolder = "フォルダを削除できません";
const std::string outdatedBody = "は、すでに別のユーザーにより更新されているため削除できません。";

class HostFolderDeletionTest : public HostServiceFixture {
protected:
    void SetUp() override {
        HostServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        // "del" with a file and a folder holding another, and an empty folder, all known here: stored
        // as the full tree sync stores them and listed by the host.
        service->withDrive([&](Emulator::Drive& drive) {
            del = drive.add("shared", "folder", "del");
            drive.add(del, "file", "f.txt", std::string("f v1"));
            sub = drive.add(del, "folder", "sub");
            drive.add(sub, "file", "known.txt", std::string("known"));
            empty = drive.add("shared", "folder", "空き");
            return 0;
        });
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        view->list("/共有フォルダ/del/sub");
        view->list("/共有フォルダ/空き");
    }

    // What `rm -rf del` does: the files and folders below first, the folder last.
    void removeDelRecursively() {
        view->removeFile("/共有フォルダ/del/sub/known.txt");
        view->removeDirectory("/共有フォルダ/del/sub");
        view->removeFile("/共有フォルダ/del/f.txt");
        view->removeDirectory("/共有フォルダ/del");
    }
    // The application's poll cycle, once the rows are old enough.
    Parents sendDeletions() {
        clock->advance(std::chrono::seconds(8));
        auto client = DriveSharedState::makeAPIClient();
        return DriveSharedState::commitPendingDeletes(*client, 7);
    }
    // The host hears of what the pass stored, as the poll cycle tells it.
    void signalWorkingSet() {
        host->managerForDomain(domain)->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        settle();
    }
    std::optional<std::string> serviceIdOf(const std::string& path) {
        return service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath("/共有フォルダ/" + path); });
    }
    // The names of the folders whose deletion the user was told was refused as outdated.
    std::multiset<std::string> outdatedFolderNotices() {
        std::multiset<std::string> out;
        for (const auto& [title, body] : notices()) {
            if (title == outdatedFolder && body.ends_with(outdatedBody)) out.insert(body.substr(0, body.size() - outdatedBody.size()));
        }
        return out;
    }

    // Every pending deletion the extension records fails for now, as with a store that stays busy:
    // the host's first try of a deletion is answered "cannot synchronize" and waits for its retry.
    void refusePendingDeletes(bool refuse) {
        auto store = DriveSharedState::openMetadataStore();
        store.exec(refuse ? "CREATE TRIGGER refuse_pending BEFORE INSERT ON pending_delete BEGIN SELECT RAISE(ABORT, 'busy'); END"
                          : "DROP TRIGGER refuse_pending");
    }
    // The host tries what it holds back again once its retry is due.
    void retryHeldBack() {
        clock->advance(std::chrono::seconds(31));
        host->runDueWork();
        settle();
    }
    // The application's poll stores what the other computer did and tells the host of it.
    void pollHearsOfTheOtherComputer() {
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        signalWorkingSet();
    }

    std::string del, sub, empty;
};

struct OtherComputerCase {
    const char* what;
    bool emptyFolder;  // this computer removes the empty folder, else `rm -rf del`
    std::function<void(Emulator::Drive&, const std::string& del, const std::string& sub, const std::string& empty)> other;
    std::vector<std::string> kept;           // on the service afterwards, and listed here again
    std::vector<std::string> gone;           // deleted on the service, and not listed here
    std::multiset<std::string> noticeNames;  // folders named by a notice
    // Stored here before the deletion, the file's stale deletion is refused at once and the file is
    // back before its folder is removed, which `rm -rf` reports as not empty.
    bool backBeforeTheFolderGoes = false;
};

void PrintTo(const OtherComputerCase& c, std::ostream* out) { *out << c.what; }

class HostFolderDeletionCaseTest : public HostFolderDeletionTest, public testing::WithParamInterface<OtherComputerCase> {
protected:
    void deleteHere() {
        if (GetParam().emptyFolder) {
            view->removeDirectory("/共有フォルダ/空き");
        } else {
            removeDelRecursively();
        }
        settle();
    }
    void otherComputerWorks() {
        service->withDrive([&](Emulator::Drive& drive) {
            GetParam().other(drive, del, sub, empty);
            return 0;
        });
    }
    // The deletions are sent; what the other computer did stays on the service and is listed here
    // again, with the other computer's contents. The notices name the case's folders, or `notices`.
    void expectOnlyWhatThisComputerKnewGone(const std::optional<std::multiset<std::string>>& notices = std::nullopt) {
        const auto& c = GetParam();
        sendDeletions();
        EXPECT_TRUE(DriveSharedState::openMetadataStore().pendingDeleteIds().empty());
        for (const auto& path : c.gone) EXPECT_FALSE(serviceIdOf(path)) << path;
        for (const auto& path : c.kept) EXPECT_TRUE(serviceIdOf(path)) << path;
        EXPECT_EQ(outdatedFolderNotices(), notices.value_or(c.noticeNames));

        signalWorkingSet();
        for (const auto& path : c.kept) {
            auto id = serviceIdOf(path);
            if (!id) continue;
            auto entry = view->stat("/共有フォルダ/" + path);
            EXPECT_EQ(entry.identifier, FP::ItemIdentifier(*id)) << path;
            if (!entry.isDirectory) {
                EXPECT_EQ(std::optional<std::string>(view->readFile("/共有フォルダ/" + path)), serviceContent(*id)) << path;
            }
        }
        for (const auto& path : c.gone) EXPECT_THROW(view->stat("/共有フォルダ/" + path), std::system_error) << path;
    }
};

TEST_P(HostFolderDeletionCaseTest, AFolderDeletionTakesOnlyWhatThisComputerKnewAndTheOtherComputersWorkComesBack) {
    deleteHere();
    // The other computer, before the deletions are sent and before this computer hears of it.
    otherComputerWorks();
    expectOnlyWhatThisComputerKnewGone();
}

// The application's poll stored the other computer's work before the deletion here, while the drive
// had not listed it yet: what the user never saw in the folder is not part of what they deleted.
TEST_P(HostFolderDeletionCaseTest, WhatWasStoredHereButNeverShownInTheDriveIsNotDeletedWithTheFolder) {
    otherComputerWorks();
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    if (GetParam().backBeforeTheFolderGoes) {
        EXPECT_THROW(deleteHere(), std::system_error);
        EXPECT_EQ(view->readFile("/共有フォルダ/del/f.txt"), "their edit");
        return;
    }
    deleteHere();
    expectOnlyWhatThisComputerKnewGone();
}

// The deletions are tried again after this computer heard of the other computer's work: what it
// knew of the folder was fixed when the user deleted it, and the other computer's versions, though
// stored here and reported to the drive before the retry, were never part of it.
TEST_P(HostFolderDeletionCaseTest, AFolderDeletionTriedAgainTakesOnlyWhatThisComputerKnewWhenTheUserDeletedIt) {
    refusePendingDeletes(true);
    deleteHere();
    otherComputerWorks();
    pollHearsOfTheOtherComputer();
    refusePendingDeletes(false);
    retryHeldBack();
    // Tried again together, the deletions below the folder went with its own: one notice, for it.
    std::multiset<std::string> notices;
    if (!GetParam().noticeNames.empty()) notices.insert(GetParam().emptyFolder ? "空き" : "del");
    expectOnlyWhatThisComputerKnewGone(notices);
}

using Drive = Emulator::Drive;
using Id = const std::string&;

INSTANTIATE_TEST_SUITE_P(
    OtherComputer, HostFolderDeletionCaseTest,
    testing::Values(
        OtherComputerCase{"NothingChangedElsewhere_TheFolderGoesWhole", false, [](Drive&, Id, Id, Id) {}, {}, {"del"}, {}},
        OtherComputerCase{"AFileAddedThatTheListingHereLacks", false,
                          [](Drive& d, Id del, Id, Id) { d.add(del, "file", "new.txt", std::string("theirs")); },
                          {"del", "del/new.txt"}, {"del/f.txt", "del/sub"}, {"del"}},
        OtherComputerCase{"AFileChanged_ItsStaleDeletionIsRefusedJustBeforeTheFolders", false,
                          [](Drive& d, Id, Id, Id) { d.setContent(*d.idForPath("/共有フォルダ/del/f.txt"), "their edit"); },
                          {"del", "del/f.txt"}, {"del/sub"}, {"del"}, true},
        OtherComputerCase{"AFileAddedTwoLevelsDownKeepsBothItsFolders", false,
                          [](Drive& d, Id, Id sub, Id) { d.add(sub, "file", "new.txt", std::string("theirs")); },
                          {"del", "del/sub", "del/sub/new.txt"}, {"del/f.txt", "del/sub/known.txt"}, {"sub", "del"}},
        OtherComputerCase{"AnEmptyFolderFilledAfterTheRmdirHere", true,
                          [](Drive& d, Id, Id, Id empty) {
                              d.add(empty, "file", "a.txt", std::string("a"));
                              d.add(empty, "file", "b.txt", std::string("b"));
                          },
                          {"空き", "空き/a.txt", "空き/b.txt"}, {}, {"空き"}}),
    [](const testing::TestParamInfo<OtherComputerCase>& info) { return std::string(info.param.what); });

TEST_F(HostFolderDeletionTest, AFolderMadeAgainUnderTheNameOfOneWhoseDeletionWaitsKeepsWhatAnotherComputerPutInIt) {
    view->removeDirectory("/共有フォルダ/空き");
    settle();
    std::string theirs;
    service->withDrive([&](Emulator::Drive& drive) {
        theirs = drive.add(empty, "file", "theirs.txt", std::string("their work"));
        return 0;
    });
    // Made again here before the deletion was sent: the name is the old folder's on the service.
    view->makeDirectory("/共有フォルダ/空き");
    settle();

    EXPECT_EQ(serviceContent(theirs), std::optional<std::string>("their work"));
    EXPECT_EQ(serviceIdOf("空き"), std::optional<std::string>(empty));
    EXPECT_EQ(outdatedFolderNotices(), std::multiset<std::string>{"空き"});
    sendDeletions();
    EXPECT_EQ(serviceContent(theirs), std::optional<std::string>("their work"));
    signalWorkingSet();
    EXPECT_EQ(view->readFile("/共有フォルダ/空き/theirs.txt"), "their work");
}

TEST_F(HostFolderDeletionTest, AFolderMovedToTheTrashAndTriedAgainLeavesAnotherComputersEditOfAFileInIt) {
    const std::string file = *serviceIdOf("del/f.txt");
    refusePendingDeletes(true);
    view->moveToTrash("/共有フォルダ/del");
    settle();
    service->withDrive([&](Emulator::Drive& drive) {
        drive.setContent(file, "their edit");
        return 0;
    });
    pollHearsOfTheOtherComputer();
    refusePendingDeletes(false);
    retryHeldBack();
    sendDeletions();
    EXPECT_EQ(serviceContent(file), std::optional<std::string>("their edit"));
    EXPECT_FALSE(serviceIdOf("del/sub"));
    EXPECT_EQ(outdatedFolderNotices(), std::multiset<std::string>{"del"});
    signalWorkingSet();
    EXPECT_EQ(view->readFile("/共有フォルダ/del/f.txt"), "their edit");
    EXPECT_THROW(view->stat("/共有フォルダ/del/sub"), std::system_error);
}

TEST_F(HostFolderDeletionTest, AFolderMovedToTheTrashWhileASaveInItWasOnItsWayTakesThatSaveAlong) {
    // The user's save of a file in the folder is on its way as the folder goes to the trash; its
    // answer comes before the folder's deletion is tried again. This computer's own save is known.
    const std::string file = *serviceIdOf("del/f.txt");
    Emulator::Fault late;
    late.hold = "save";
    service->addFault("nodes/commit*", late);
    view->writeFile("/共有フォルダ/del/f.txt", "my edit");
    ASSERT_TRUE(eventually([&] { return service->heldRequests("save") == 1; }));
    refusePendingDeletes(true);
    view->moveToTrash("/共有フォルダ/del");
    service->release("save");
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    settle();
    refusePendingDeletes(false);
    retryHeldBack();
    sendDeletions();
    EXPECT_FALSE(serviceIdOf("del"));
    EXPECT_FALSE(serviceContent(file));
    EXPECT_TRUE(notices().empty()) << testing::PrintToString(notices());
    signalWorkingSet();
    EXPECT_THROW(view->stat("/共有フォルダ/del"), std::system_error);
}

TEST_F(HostFolderDeletionTest, AFileDeletedInAnOlderVersionThanAnotherComputersStaysAndComesBack) {
    // The other computer's edit reached this computer's store (the application's poll), not the host.
    const std::string file = *serviceIdOf("del/f.txt");
    service->withDrive([&](Emulator::Drive& drive) {
        drive.setContent(file, "their edit");
        return 0;
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));

    view->removeFile("/共有フォルダ/del/f.txt");
    settle();
    sendDeletions();
    EXPECT_EQ(serviceContent(file), std::optional<std::string>("their edit"));
    EXPECT_TRUE(DriveSharedState::openMetadataStore().pendingDeleteIds().empty());
    EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                             {"ファイルを削除できません", "f.txtは、すでに別のユーザーにより更新されているため削除できません。"}}));
    signalWorkingSet();
    EXPECT_EQ(view->readFile("/共有フォルダ/del/f.txt"), "their edit");
}

}  // namespace
}  // namespace ExtensionTest
