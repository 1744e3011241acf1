// This machine's version of a file is kept as a conflict copy before another user's version
// overwrites it: the host shows the file, the emulator is the service.
#include "ControllerFixture.h"

#include "Platform/Files.h"
#include "Shared/DriveSharedStateOwnChanges.h"

namespace ControllerTest {
namespace {

const std::string fileName = "報告書.txt";

class ConflictCopyTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        // The host's item and the service's node are one: the extension's first id is "n1".
        fileId = extension->addRemote("", fileName, false, "mine");
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children", {{{"type", "file"}, {"name", fileName}, {"id", fileId}, {"content", "mine"}}}}}}}});
        signIn();
        registerDomain();
        makeController();
        syncTree();
        // This machine saved the stored version ten minutes ago.
        auto db = store();
        auto used = db.prepare("INSERT INTO recently_used(node_id, at) VALUES(?, ?)");
        used.bind(1, fileId).bind(2, Platform::toUnixSeconds(clock->now() - 10min));
        used.run();
        auto times = db.prepare("INSERT INTO local_times(node_id, server_timestamp, at) VALUES(?, ?, ?)");
        times.bind(1, fileId).bind(2, *stored(fileId)->serverTimestamp).bind(3, Platform::toUnixSeconds(clock->now()));
        times.run();
    }

    // Another user saves a new version; the next fetch runs the copy.
    DriveSyncEngine::Outcome overwriteRemotely() {
        clock->advance(20s);
        service->withDrive([&](Emulator::Drive& drive) { drive.setContent(fileId, "theirs"); });
        copyName = conflictCopyName(fileName, clock->now());
        return run(controller->fetchRemoteChanges(newClient(), driveAccount));
    }
    std::vector<DriveMetadataStore::Notification> notices() { return store().notifications(false); }
    std::string keptNotice(const std::string& name) {
        return fileName + "は、別のユーザーにより更新されました。このコンピュータで保存していた内容は、同じフォルダの「" + name +
               "」に残しました。開いていた場合、書類は更新後の内容に切り替わることがあります。";
    }

    std::string fileId;
    std::string copyName;
};

TEST_F(ConflictCopyTest, ALocalVersionSavedWithinTheHourIsUploadedBesideTheFileWithTheNotice) {
    ASSERT_EQ(view()->readFile("/" + fileName), "mine");

    overwriteRemotely();

    auto copy = service->idForPath("/Docs/" + copyName);
    ASSERT_TRUE(copy);
    EXPECT_EQ(service->withDrive([&](Emulator::Drive& drive) { return drive.content(*copy); }), "mine");
    EXPECT_TRUE(stored(*copy)) << "listed at once";
    EXPECT_EQ(stored(fileId)->size, 6);  // the other user's version is applied all the same
    auto rows = notices();
    ASSERT_EQ(rows.size(), 1u) << "the apply's own notice is left out";
    EXPECT_EQ(rows[0].title, "他のユーザーがファイルを更新しました。");
    EXPECT_EQ(rows[0].body, keptNotice(copyName));
    EXPECT_TRUE(logged("上書きされる自分の版を競合コピーに保存: "));
    // The temporary folder is gone.
    for (const auto& entry : fs::directory_iterator(Platform::Files::privateTemporaryDirectory()))
        EXPECT_EQ(entry.path().filename().string().rfind("vmdrive-keep-", 0), std::string::npos) << entry.path();
}

// The copy's name is held by an earlier copy this machine knows of, or by one another computer made
// just now.
class ConflictCopyNameTest : public ConflictCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConflictCopyNameTest, ASecondCopyOfOneNameWithinASecondGetsAnotherName) {
    ASSERT_EQ(view()->readFile("/" + fileName), "mine");
    const std::string taken = conflictCopyName(fileName, clock->now() + 20s);
    service->withDrive([&](Emulator::Drive& drive) { drive.add("docs", "file", taken, "earlier copy"); });
    if (GetParam()) syncTree();

    overwriteRemotely();

    ASSERT_EQ(copyName, taken);
    const std::string second = fileName.substr(0, fileName.size() - 4) + " (競合コピー " +
                               taken.substr(taken.find("コピー ") + std::string("コピー ").size(), 19) + " 2).txt";
    auto copy = service->idForPath("/Docs/" + second);
    ASSERT_TRUE(copy) << second;
    EXPECT_EQ(service->withDrive([&](Emulator::Drive& drive) { return drive.content(*copy); }), "mine");
    EXPECT_EQ(notices().at(0).body, keptNotice(second));
}

INSTANTIATE_TEST_SUITE_P(Taken, ConflictCopyNameTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "KnownHere" : "TakenElsewhereJustNow"; });

struct SkipCase {
    std::string name;
    bool materialise;                   // the contents are on this machine
    std::optional<std::string> edited;  // saved here again after its last upload
    bool uploadFails;
    std::string logLine;  // expected in the log; empty: none of the copy's lines
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class ConflictCopySkipTest : public ConflictCopyTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(ConflictCopySkipTest, NothingIsCopiedAndTheApplysOwnNoticeRemains) {
    const SkipCase& c = GetParam();
    if (c.materialise) {
        ASSERT_EQ(view()->readFile("/" + fileName), "mine");
    } else {
        ASSERT_EQ(view()->list("/").size(), 1u);
    }
    if (c.edited) {
        view()->writeFile("/" + fileName, *c.edited);
        settleHost();
    }
    if (c.uploadFails) service->addFault("nodes/modify", answer(500));

    overwriteRemotely();

    EXPECT_FALSE(service->idForPath("/Docs/" + copyName));
    EXPECT_EQ(stored(fileId)->size, 6);
    auto rows = notices();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, fileName + "は、別のユーザーにより更新されました。開いていた場合、書類は更新後の内容に切り替わることがあります。");
    EXPECT_EQ(logged("上書きされる自分の版の競合コピーに失敗: "), !c.logLine.empty());
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logged(c.logLine));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictCopySkipTest,
    ::testing::Values(SkipCase{"Dataless", false, std::nullopt, false, ""},
                      SkipCase{"EditedAgainHere", true, std::string("edited here"), false, ""},
                      SkipCase{"UploadFails", true, std::nullopt, true, "報…(3).txt"}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ControllerTest
