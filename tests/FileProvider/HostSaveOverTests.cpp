// Saving over an existing name in the drive's folder (a rename onto it, or a save through a
// temporary name) while another computer changed what holds that name, or put another file under it:
// the other computer's file stays as it is on the service and this computer's contents go beside it
// as a conflict copy. Saves one after the other over the same name still land on it.
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/HostServiceFixture.h"
#include "tests/support/ServiceNodes.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace ExtensionTest {
namespace {

struct SaveOverCase {
    const char* what;
    // What the other computer does; it reaches this computer's store (the application's poll) but
    // not the host, which still shows the folder as the user saw it.
    std::function<void(Emulator::Drive&)> other;
    const char* name;                // the name saved over
    bool throughTemporaryName;       // a save through a scratch name, else a rename of a sent file
    std::string theirs;              // what the other computer left under the name
};

void PrintTo(const SaveOverCase& c, std::ostream* out) { *out << c.what; }

// The memo goes to another name and a new file with the contents of the memo as this computer knew
// it takes its place: the same bytes, another file.
void anotherFileTakesTheMemosName(Emulator::Drive& drive) {
    drive.rename("memo", "メモ (旧).txt");
    drive.add("shared", "file", "メモ.txt", std::string("memo v1"));
}

class HostSaveOverBase : public HostServiceFixture {
protected:
    // The service's files of the shared folder by name, with their contents.
    std::map<std::string, std::string> sharedFiles() {
        std::map<std::string, std::string> out;
        for (const auto& name : serviceChildren("shared")) {
            auto contents = service->withDrive([&](Emulator::Drive& drive) -> std::optional<std::string> {
                auto id = drive.idForPath("/共有フォルダ/" + name);
                return id ? drive.content(*id) : std::nullopt;
            });
            if (contents) out[name] = *contents;
        }
        return out;
    }
    // The service's answers to commits of uploads wait until the test releases that hold.
    void holdCommits(const std::string& hold) {
        Emulator::Fault late;
        late.hold = hold;
        service->addFault("nodes/commit*", late);
    }
    // Waits until the extension has sent that request to the service (it may be held there).
    void waitUntilSent(const std::string& request) {
        ASSERT_TRUE(eventually([&] {
            auto sent = calls();
            return std::find(sent.begin(), sent.end(), request) != sent.end();
        }));
    }
    // Everything answered and done, then the application's poll cycle sends whatever deletion the
    // saves left behind.
    void settleAndSendDeletions() {
        settle();
        ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
        settle();
        auto client = DriveSharedState::makeAPIClient();
        clock->advance(std::chrono::seconds(8));
        DriveSharedState::commitPendingDeletes(*client, 7);
    }
};

class HostSaveOverTest : public HostSaveOverBase, public testing::WithParamInterface<SaveOverCase> {};

TEST_P(HostSaveOverTest, WhatAnotherComputerPutUnderTheNameStaysAndThisComputersContentsGoBesideIt) {
    const auto& c = GetParam();
    const std::string folder = "/共有フォルダ/";
    view->list("/共有フォルダ");
    service->withDrive([&](Emulator::Drive& drive) {
        c.other(drive);
        return 0;
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));

    const std::string source = c.throughTemporaryName ? std::string(c.name) + ".tmp" : "下書き.txt";
    view->writeFile(folder + source, "mine");
    if (!c.throughTemporaryName) {
        ASSERT_TRUE(eventually([&] { return uploaded(folder + source); }));
    }
    view->rename(folder + source, folder + c.name);
    settleAndSendDeletions();

    auto files = sharedFiles();
    EXPECT_EQ(files[c.name], c.theirs);
    // This computer's contents are on the service beside it, under another name.
    auto mine = std::find_if(files.begin(), files.end(), [](const auto& file) { return file.second == "mine"; });
    ASSERT_NE(mine, files.end());
    EXPECT_NE(mine->first, c.name);
    EXPECT_FALSE(notices().empty());
}

using HostSaveOverRaceTest = HostSaveOverBase;

TEST_F(HostSaveOverRaceTest, ARenameOntoTheNameOfAFileWhoseMoveWasUndoneKeepsThatFileAndPutsTheContentsBeside) {
    // The user moves the memo into a folder and gives its old name to a draft. The move's answer
    // comes after the rename: the service no longer has that folder, and the memo is put back where
    // the service holds it. The draft's rename was made onto a free name: the memo is not what it
    // saved over, and none of its contents may go.
    const std::string folder = "/共有フォルダ/";
    view->list("/共有フォルダ");
    view->list("/共有フォルダ/営業部");
    view->writeFile(folder + "下書き.txt", "mine");
    ASSERT_TRUE(eventually([&] { return uploaded(folder + "下書き.txt"); }));
    Emulator::Fault gone = answer(404, R"({"message":"Not found."})");
    gone.hold = "move";
    service->addFault("nodes/move", gone);
    view->rename(folder + "メモ.txt", folder + "営業部/メモ.txt");
    waitUntilSent("POST nodes/move");
    view->rename(folder + "下書き.txt", folder + "メモ.txt");
    service->release("move");
    settleAndSendDeletions();

    auto files = sharedFiles();
    EXPECT_EQ(files["メモ.txt"], "memo v1");
    auto mine = std::find_if(files.begin(), files.end(), [](const auto& file) { return file.second == "mine"; });
    ASSERT_NE(mine, files.end());
    EXPECT_NE(mine->first, "メモ.txt");
}

TEST_F(HostSaveOverRaceTest, ANameSavedOverAgainWhileTheFirstSaveIsStillBeingCreatedHoldsTheLastSave) {
    // A program saves through a lock file twice in a row; the first lock file's creation is still
    // under way when the second one is renamed over it. Each save went over the file the user had
    // at the name, whatever the extension knows of the saves between: no conflict copy is made.
    const std::string folder = "/共有フォルダ/";
    view->list("/共有フォルダ");
    holdCommits("first");
    view->writeFile(folder + "メモ.lock", "save 1");
    waitUntilSent("POST nodes/commit");
    view->rename(folder + "メモ.lock", folder + "メモ.txt");
    view->writeFile(folder + "メモ.lock", "save 2");
    view->rename(folder + "メモ.lock", folder + "メモ.txt");
    service->release("first");
    settleAndSendDeletions();

    auto files = sharedFiles();
    EXPECT_EQ(files["メモ.txt"], "save 2");
    EXPECT_EQ(serviceChildren("shared"), (std::vector<std::string>{"メモ.txt", "写真.jpg", "営業部", "秘密.pdf", "空.txt"}));
    EXPECT_EQ(view->readFile(folder + "メモ.txt"), "save 2");
    EXPECT_TRUE(notices().empty()) << testing::PrintToString(notices());
}

TEST_F(HostSaveOverRaceTest, ASaveOverAnEditThatMeetsAnotherComputersVersionOnItsWayGoesBesideItToo) {
    // Another computer saved the memo; this computer does not know yet. The user writes the memo,
    // and saves it again through a temporary name while that write is on its way. The write meets
    // the other computer's version and goes beside it; the save was made over the user's own write,
    // not over that version, and goes beside it too.
    const std::string folder = "/共有フォルダ/";
    view->list("/共有フォルダ");
    service->withDrive([](Emulator::Drive& drive) {
        drive.setContent("memo", "theirs");
        return 0;
    });
    holdCommits("write");
    view->writeFile(folder + "メモ.txt", "mine 1");
    waitUntilSent("POST nodes/commit");
    view->writeFile(folder + "メモ.txt.tmp", "mine 2");
    view->rename(folder + "メモ.txt.tmp", folder + "メモ.txt");
    service->release("write");
    settleAndSendDeletions();

    // Both copies are made within one second, each under its own name.
    auto files = sharedFiles();
    EXPECT_EQ(files["メモ.txt"], "theirs");
    for (const std::string mine : {"mine 1", "mine 2"}) {
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& file) { return file.second == mine; }))
            << mine << " " << testing::PrintToString(files);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SavesOver, HostSaveOverTest,
    testing::Values(
        SaveOverCase{"ARenameOntoAFileChangedElsewhere", [](Emulator::Drive& d) { d.setContent("memo", "their version"); },
                     "メモ.txt", false, "their version"},
        SaveOverCase{"ASaveThroughATemporaryNameOverAFileChangedElsewhere",
                     [](Emulator::Drive& d) { d.setContent("memo", "their version"); }, "メモ.txt", true, "their version"},
        // The name was free here: what holds it on the service is not what the user saved over.
        SaveOverCase{"ARenameOntoANameThatWasFreeHere",
                     [](Emulator::Drive& d) { d.add("shared", "file", "新規.txt", std::string("theirs")); }, "新規.txt", false,
                     "theirs"},
        SaveOverCase{"ASaveThroughATemporaryNameOntoANameThatWasFreeHere",
                     [](Emulator::Drive& d) { d.add("shared", "file", "新規.txt", std::string("theirs")); }, "新規.txt", true,
                     "theirs"},
        // The file the user saved over was moved away elsewhere and another one took its name, in the
        // version this computer knew of the first.
        SaveOverCase{"ARenameOntoANameAnotherFileTookElsewhere", anotherFileTakesTheMemosName, "メモ.txt", false, "memo v1"},
        SaveOverCase{"ASaveThroughATemporaryNameOntoANameAnotherFileTookElsewhere", anotherFileTakesTheMemosName, "メモ.txt",
                     true, "memo v1"}),
    [](const testing::TestParamInfo<SaveOverCase>& info) { return std::string(info.param.what); });

// A save into a folder another computer deleted, before this computer heard of the deletion: the
// saved contents are kept as a new file where the user put them, the folders made again, with a
// notice, whether the deletion reaches this computer before or after the service refused the save.
// The user's steps in s1/s0, which the service no longer has.
enum class GoneFolderSteps {
    // From a user's log: a move out of the folder (put back), a save in place, and a rename over a
    // file of the folder inside it.
    moveSaveAndRenameOver,
    saveRenamedOver,  // the save and the rename over the file as one change
    saveInPlace,
    saveRenamedInFromOutside,  // a file of s1, which stays, saved and renamed over the file in s1/s0/s1
};

struct GoneFolderCase {
    const char* what;
    GoneFolderSteps steps;
    std::string keptAt;  // where the saved contents end, below the shared folder
    std::vector<std::string> s1Holds;  // afterwards, on the service and here
    // The other computer also replaced b.txt, and this computer heard of that but not of the deletion.
    bool replacedFirst = false;
    // The service's answer to the last change waits until the deletion has reached this computer.
    bool deletionArrivesMeanwhile = false;
};

void PrintTo(const GoneFolderCase& c, std::ostream* out) { *out << c.what; }

class HostGoneFolderTest : public HostSaveOverBase, public testing::WithParamInterface<GoneFolderCase> {
protected:
    void userSteps(GoneFolderSteps steps) {
        const std::string at = "/共有フォルダ/s1/s0/";
        switch (steps) {
            case GoneFolderSteps::moveSaveAndRenameOver:
                view->rename(at + "m.txt", "/共有フォルダ/s1/m.txt");
                settle();
                write(at + "b.txt", "my save");
                settle();
                view->rename(at + "b.txt", at + "s1/b.txt");
                break;
            case GoneFolderSteps::saveRenamedOver:
                write(at + "b.txt", "my save", [&] { view->rename(at + "b.txt", at + "s1/b.txt"); });
                break;
            case GoneFolderSteps::saveInPlace:
                write(at + "b.txt", "my save");
                break;
            case GoneFolderSteps::saveRenamedInFromOutside:
                write("/共有フォルダ/s1/a.txt", "my save", [&] { view->rename("/共有フォルダ/s1/a.txt", at + "s1/b.txt"); });
                break;
        }
    }
};

TEST_P(HostGoneFolderTest, TheSavedContentsAreANewFileInTheFoldersMadeAgain) {
    const auto& c = GetParam();
    std::string s1, s0;
    service->withDrive([&](Emulator::Drive& drive) {
        s1 = drive.add("shared", "folder", "s1");
        drive.add(s1, "file", "a.txt", std::string("a v1"));
        s0 = drive.add(s1, "folder", "s0");
        drive.add(s0, "file", "b.txt", std::string("b v1"));
        drive.add(s0, "file", "m.txt", std::string("m v1"));
        drive.add(drive.add(s0, "folder", "s1"), "file", "b.txt", std::string("inner b"));
        return 0;
    });
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    view->list("/共有フォルダ/s1/s0/s1");
    ASSERT_EQ(view->readFile("/共有フォルダ/s1/s0/b.txt"), "b v1");
    ASSERT_EQ(view->readFile("/共有フォルダ/s1/a.txt"), "a v1");
    if (c.replacedFirst) {
        service->withDrive([&](Emulator::Drive& drive) {
            drive.setContent(*drive.idForPath("/共有フォルダ/s1/s0/b.txt"), "theirs");
            return 0;
        });
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    }
    service->withDrive([&](Emulator::Drive& drive) {
        drive.remove(s0);
        return 0;
    });
    // The application's poll: the deletion reaches the store and the host.
    auto deletionArrives = [&] {
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        host->managerForDomain(domain)->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    };

    if (c.deletionArrivesMeanwhile) {
        Emulator::Fault late;
        late.hold = "gone";
        service->addFault("nodes/modify", late);
    }
    userSteps(c.steps);
    if (c.deletionArrivesMeanwhile) {
        waitUntilSent("POST nodes/modify");
        deletionArrives();
        // What nobody changed here goes with the folder.
        ASSERT_TRUE(eventually([&] {
            try {
                view->stat("/共有フォルダ/s1/s0/m.txt");
                return false;
            } catch (const std::system_error&) {
                return true;
            }
        }));
        service->release("gone");
        settleAndSendDeletions();
    } else {
        settleAndSendDeletions();
        deletionArrives();
    }
    // What waits is tried again until it is sent.
    for (int round = 0; round < 3; ++round) {
        clock->advance(std::chrono::minutes(10));
        host->runDueWork();
        settleAndSendDeletions();
    }

    std::vector<std::string> holding;
    for (const auto& node : VelmoraTest::serviceNodes(*service)) {
        if (!node.folder && serviceContent(node.id) == std::optional<std::string>("my save")) holding.push_back(node.path);
    }
    EXPECT_EQ(holding, std::vector<std::string>{"/共有フォルダ/" + c.keptAt});
    EXPECT_EQ(view->readFile("/共有フォルダ/" + c.keptAt), "my save");
    // A file renamed away is gone from where it was, here and on the service.
    std::vector<std::string> shown;
    for (const auto& entry : view->list("/共有フォルダ/s1")) shown.push_back(entry.name);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.s1Holds);
    EXPECT_EQ(serviceChildren(s1), c.s1Holds);
    ASSERT_FALSE(notices().empty());
    EXPECT_EQ(notices().back().first, "他のユーザーがフォルダを削除しました。");
    EXPECT_FALSE(std::filesystem::exists(DriveSharedState::currentAccountDirectory() / "ConflictBackups"));
}

INSTANTIATE_TEST_SUITE_P(
    SavesInGoneFolders, HostGoneFolderTest,
    testing::Values(
        GoneFolderCase{"TheStepsOfTheLog", GoneFolderSteps::moveSaveAndRenameOver, "s1/s0/s1/b.txt", {"a.txt", "s0"}},
        GoneFolderCase{"ASaveRenamedOverAFile", GoneFolderSteps::saveRenamedOver, "s1/s0/s1/b.txt", {"a.txt", "s0"}},
        GoneFolderCase{"ASaveRenamedOverAFileWhileTheDeletionArrives", GoneFolderSteps::saveRenamedOver, "s1/s0/s1/b.txt",
                       {"a.txt", "s0"}, false, true},
        GoneFolderCase{"ASaveRenamedOverAFileFromAFolderThatStays", GoneFolderSteps::saveRenamedInFromOutside,
                       "s1/s0/s1/b.txt", {"s0"}},
        GoneFolderCase{"ASaveOfAVersionAnotherComputerReplaced", GoneFolderSteps::saveInPlace, "s1/s0/b.txt", {"a.txt", "s0"},
                       true},
        GoneFolderCase{"ASaveOfAReplacedVersionWhileTheDeletionArrives", GoneFolderSteps::saveInPlace, "s1/s0/b.txt",
                       {"a.txt", "s0"}, true, true}),
    [](const testing::TestParamInfo<GoneFolderCase>& info) { return std::string(info.param.what); });

// This computer saved a file and the service took it; then another computer saves its own version
// over it. However this computer saved (in place, or through a temporary name that an editor renames
// onto the file), the version it saved is one the application keeps as a conflict copy before the
// other computer's version replaces it here.
struct OwnSaveCase {
    const char* what;
    bool throughTemporaryName;
};

void PrintTo(const OwnSaveCase& c, std::ostream* out) { *out << c.what; }

class HostOwnSaveTest : public HostServiceFixture, public testing::WithParamInterface<OwnSaveCase> {};

TEST_P(HostOwnSaveTest, AVersionSavedHereIsKeptWhenAnotherComputerOverwritesItLater) {
    const std::string path = "/共有フォルダ/メモ.txt";
    view->list("/共有フォルダ");
    if (GetParam().throughTemporaryName) {
        view->writeFile(path + ".tmp", "mine");
        view->rename(path + ".tmp", path);
    } else {
        write(path, "mine");
    }
    settle();
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    settle();
    ASSERT_EQ(serviceContent("memo"), std::optional<std::string>("mine"));

    const std::int64_t anchor = DriveSharedState::openMetadataStore().currentAnchor();
    service->withDrive([](Emulator::Drive& d) {
        d.setContent("memo", "their version");
        return 0;
    });
    DriveChangeBatch batch;
    batch.baseAnchor = anchor;
    for (auto& node : DriveSharedState::makeAPIClient()->fetchIndex("shared", 1).nodes) {
        if (node.nodeId == "memo") batch.changes.push_back(node);
    }
    ASSERT_EQ(batch.changes.size(), 1u);

    auto kept = DriveSharedState::overwrittenOwnVersions(batch, clock->now());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].nodeId, "memo");
}

INSTANTIATE_TEST_SUITE_P(OwnSaves, HostOwnSaveTest,
                         testing::Values(OwnSaveCase{"InPlace", false}, OwnSaveCase{"ThroughATemporaryName", true}),
                         [](const testing::TestParamInfo<OwnSaveCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ExtensionTest
