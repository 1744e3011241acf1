// A file sent while the service answers slowly: the service commits the upload, and its answer is
// cut off or comes after the client has given up. The retry knows that upload for this computer's
// own, also when the provider started again or the application stored the service's version in
// between: the service ends with the one file, no conflict copy of it, and the contents it already
// holds are not sent in full again. A conflict copy sent so is made once, and a new file the user
// deletes before its retry goes from the service too.
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/HostServiceFixture.h"

#include <algorithm>
#include <fstream>
#include <functional>

namespace ExtensionTest {
namespace {

constexpr std::uint64_t largeSize = 64ull << 20;

using View = FileProviderHost::DomainFileSystem;

std::string largeContents() {
    std::string bytes(largeSize, '\0');
    bytes.replace(bytes.size() - 5, 5, "tail!");
    return bytes;
}

// A 64 MiB file that is all hole but its last bytes.
void writeLarge(View& view, const std::string& path) {
    auto handle = view.create(path);
    view.truncate(handle, largeSize);
    view.write(handle, largeSize - 5, "tail!");
    view.close(handle);
}

struct Saving {
    const char* what;
    std::function<void(View&)> save;
    const char* name;  // what it is called in the shared folder
    bool isNew;        // a file that was not there before
    std::string (*contents)();
    std::size_t chunks;  // of one upload of its contents
};

struct LostAnswer {
    const char* what;
    bool late;     // answered after the client's time-out, else cut off
    bool restart;  // the provider starts again between the lost answer and the retry
    bool polled;   // the application's poll stores the service's tree before the retry
};

void PrintTo(const Saving& s, std::ostream* out) { *out << s.what; }
void PrintTo(const LostAnswer& l, std::ostream* out) { *out << l.what; }

const auto everyLostAnswer = testing::Values(LostAnswer{"CutOff", false, false, false}, LostAnswer{"LaterThanTheTimeOut", true, false, false},
                                             LostAnswer{"CutOffAndTheProviderStartedAgain", false, true, false},
                                             LostAnswer{"CutOffAndTheServicesVersionStoredMeanwhile", false, false, true});

template <typename Case>
std::string caseName(const testing::TestParamInfo<std::tuple<Case, LostAnswer>>& info) {
    return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).what;
}

// What the application's poll stores of the service's tree.
void storeTheServicesTree() {
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
}

class LostAnswerFixture : public HostServiceFixture {
protected:
    void TearDown() override {
        DriveAPIClient::setRequestIdleClock(nullptr);
        HostServiceFixture::TearDown();
    }
    std::size_t sent(const std::string& call) {
        auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    // Whether the service has answered a commit (its answer may not have reached the client).
    bool committed() {
        auto all = service->requests();
        return std::any_of(all.begin(), all.end(), [](const Emulator::RequestRecord& record) {
            return record.path.starts_with("/api/v1/nodes/commit/") && record.status == 200;
        });
    }
    // The next commit's answer is cut off, or held past the client's time-out.
    void loseTheNextCommitAnswer(const LostAnswer& lost) {
        Emulator::Fault fault;
        if (lost.late) {
            DriveAPIClient::setRequestIdleClock(clock);
            fault.stallAfter = 0;
            fault.stallFor = std::chrono::minutes(10);  // the emulator's own wait; stop() interrupts it
        } else {
            fault.truncateAfter = 1;
        }
        service->addFault("nodes/commit*", fault);
    }
    // The service commits; the client never reads its answer and the host hears of a failure.
    void untilTheAnswerIsLost(const LostAnswer& lost) {
        ASSERT_TRUE(eventually([&] { return committed(); }));
        if (lost.late) clock->advance(std::chrono::seconds(61));
        settle();
        ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    }
    // What happens between the lost answer and the retry.
    void beforeTheRetry(const LostAnswer& lost) {
        if (lost.restart) restartProvider();
        if (lost.polled) {
            // The application's poll brings the node the lost answer's commit made as a change: it is
            // this computer's own save, neither another user's update to tell of nor one to keep a copy
            // of this computer's earlier version before.
            DriveChangeBatch batch;
            batch.changes = DriveSharedState::makeAPIClient()->fetchIndex("shared", 1).nodes;
            EXPECT_TRUE(DriveSharedState::overwrittenOwnVersions(batch, Platform::clock().now()).empty());
            DriveSharedState::applyRemoteChanges(batch, Platform::clock().now(), {});
            storeTheServicesTree();
        }
    }
    // The host tries again once its first pause is over.
    void retry() {
        clock->advance(std::chrono::seconds(31));
        host->runDueWork();
        settle();
        ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
        // An answer that met another version asks for the contents again once answered.
        settle();
    }
    // Another computer writes "their version" into the node at the path, which the commit whose
    // answer was lost made: the node keeps the drive stamp and drive id this computer announced.
    std::optional<std::string> writtenElsewhere(const std::string& path) {
        return service->withDrive([&](Emulator::Drive& drive) {
            auto id = drive.idForPath(path);
            if (id) drive.setContent(*id, "their version");
            return id;
        });
    }
    std::vector<std::string> shown(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : view->list(folder)) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

class HostLateAnswerTest : public LostAnswerFixture, public testing::WithParamInterface<std::tuple<Saving, LostAnswer>> {};

TEST_P(HostLateAnswerTest, TheRetryKnowsTheCommittedUploadForItsOwnAndTheServiceHoldsOneFile) {
    const auto& [saving, lost] = GetParam();
    const std::string path = std::string("/共有フォルダ/") + saving.name;
    view->list("/共有フォルダ");
    const auto before = serviceChildren("shared");
    service->clearRequests();

    loseTheNextCommitAnswer(lost);
    saving.save(*view);
    untilTheAnswerIsLost(lost);
    if (HasFatalFailure()) return;
    EXPECT_EQ(sent("POST nodes/commit"), 1u);
    beforeTheRetry(lost);
    if (HasFatalFailure()) return;
    retry();
    if (HasFatalFailure()) return;

    auto names = serviceChildren("shared");
    for (const auto& name : names) EXPECT_EQ(name.find("競合コピー"), std::string::npos) << name;
    auto expectedNames = before;
    if (saving.isNew) expectedNames.push_back(saving.name);
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(names, expectedNames);
    auto id = service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath(path); });
    ASSERT_TRUE(id);
    EXPECT_TRUE(serviceContent(*id) == saving.contents());
    if (!saving.isNew) {
        EXPECT_EQ(*id, "memo");
    }
    // The contents went once, and nothing was committed again.
    EXPECT_EQ(sent("POST nodes/file"), saving.chunks);
    EXPECT_EQ(sent("POST nodes/commit"), 1u);
    EXPECT_TRUE(uploaded(path));
    EXPECT_EQ(view->stat(path).identifier, FP::ItemIdentifier(*id));
    EXPECT_TRUE(notices().empty()) << testing::PrintToString(notices());
    EXPECT_TRUE(rows("SELECT item_key FROM own_uploads").empty());
}

const auto everySaving = testing::Values(
    Saving{"ANewSmallFile", [](View& v) { v.writeFile("/共有フォルダ/新規.txt", "hello world"); }, "新規.txt", true,
           [] { return std::string("hello world"); }, 1},
    Saving{"ANew64MiBFile", [](View& v) { writeLarge(v, "/共有フォルダ/sparse-64MiB.bin"); }, "sparse-64MiB.bin", true,
           largeContents, 7},
    Saving{"AWriteOverAnExistingFile", [](View& v) { v.writeFile("/共有フォルダ/メモ.txt", "memo v2"); }, "メモ.txt", false,
           [] { return std::string("memo v2"); }, 1},
    Saving{"ASaveOverAnExistingFileThroughATemporaryName",
           [](View& v) {
               v.writeFile("/共有フォルダ/メモ.txt.tmp", "memo v2");
               v.rename("/共有フォルダ/メモ.txt.tmp", "/共有フォルダ/メモ.txt");
           },
           "メモ.txt", false, [] { return std::string("memo v2"); }, 1});

INSTANTIATE_TEST_SUITE_P(LostAnswers, HostLateAnswerTest, testing::Combine(everySaving, everyLostAnswer), caseName<Saving>);

// Another computer writes the node the lost answer's commit made, before the retry. The node keeps
// the drive stamp and drive id this computer announced, as the service leaves them, but not the
// bytes this computer sent: the retry keeps that write and sends the saved contents beside it.
class HostLateAnswerOtherWriteTest : public LostAnswerFixture,
                                     public testing::WithParamInterface<std::tuple<Saving, LostAnswer>> {};

TEST_P(HostLateAnswerOtherWriteTest, AnotherComputersWriteBeforeTheRetryIsKeptAndTheSaveGoesToAConflictCopy) {
    const auto& [saving, lost] = GetParam();
    const std::string path = std::string("/共有フォルダ/") + saving.name;
    view->list("/共有フォルダ");
    service->clearRequests();

    loseTheNextCommitAnswer(lost);
    saving.save(*view);
    untilTheAnswerIsLost(lost);
    if (HasFatalFailure()) return;
    auto id = writtenElsewhere(path);
    ASSERT_TRUE(id);
    beforeTheRetry(lost);
    if (HasFatalFailure()) return;
    retry();
    if (HasFatalFailure()) return;

    // Compared, not printed: the sent contents may be 64 MiB.
    EXPECT_TRUE(serviceContent(*id) == "their version");
    EXPECT_EQ(service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath(path); }), id);
    std::vector<std::string> copies;
    for (const auto& name : serviceChildren("shared")) {
        if (name.find("競合コピー") != std::string::npos) copies.push_back(name);
    }
    ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(serviceChildren("shared"));
    auto copyId = service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath("/共有フォルダ/" + copies[0]); });
    ASSERT_TRUE(copyId);
    EXPECT_TRUE(serviceContent(*copyId) == saving.contents());
    // Told where the contents went (a save through a temporary name may also be told that the file
    // it replaced could not be deleted).
    auto told = notices();
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const auto& notice) {
        return notice.first == "ファイルを更新できません" && notice.second.find("「" + copies[0] + "」") != std::string::npos;
    })) << testing::PrintToString(told);
    EXPECT_TRUE(rows("SELECT item_key FROM own_uploads").empty());
}

INSTANTIATE_TEST_SUITE_P(LostAnswers, HostLateAnswerOtherWriteTest, testing::Combine(everySaving, everyLostAnswer),
                         caseName<Saving>);

// The user edits the file again while its change waits for a retry, more than once: each sending
// carries the same identity, and each may or may not have reached the service. Whichever of them
// the service ended with, it is this computer's own, and the last edit goes over it.
TEST_F(LostAnswerFixture, EditsMadeWhileTheChangeWaitsGoOverWhicheverOfItsSendingsTheServiceHolds) {
    const std::string path = "/共有フォルダ/メモ.txt";
    const LostAnswer cutOff{"CutOff", false, false, false};
    view->list("/共有フォルダ");
    service->clearRequests();
    auto committedSendings = [&] {
        auto all = service->requests();
        return std::count_if(all.begin(), all.end(), [](const Emulator::RequestRecord& record) {
            return record.path.starts_with("/api/v1/nodes/commit/") && record.status == 200;
        });
    };
    auto untilFailed = [&](const std::function<bool()>& sent) {
        ASSERT_TRUE(eventually(sent));
        settle();
        ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    };

    // "memo v2" is committed, its answer cut off.
    loseTheNextCommitAnswer(cutOff);
    view->writeFile(path, "memo v2");
    untilFailed([&] { return committedSendings() == 1; });
    if (HasFatalFailure()) return;
    // "memo v3" goes over it, committed too, its answer cut off as well.
    loseTheNextCommitAnswer(cutOff);
    view->writeFile(path, "memo v3");
    retry();
    if (HasFatalFailure()) return;
    ASSERT_EQ(committedSendings(), 2);
    ASSERT_TRUE(serviceContent("memo") == "memo v3");
    // "memo v4" never reaches the service: its announcement is refused for the moment.
    service->addFault("nodes/modify", answer(503));
    view->writeFile(path, "memo v4");
    retry();
    if (HasFatalFailure()) return;
    ASSERT_EQ(committedSendings(), 2);
    // The last edit.
    view->writeFile(path, "memo v5");
    retry();
    if (HasFatalFailure()) return;

    EXPECT_EQ(serviceContent("memo"), "memo v5");
    for (const auto& name : serviceChildren("shared")) EXPECT_EQ(name.find("競合コピー"), std::string::npos) << name;
    EXPECT_TRUE(notices().empty()) << testing::PrintToString(notices());
    EXPECT_TRUE(rows("SELECT item_key FROM own_uploads").empty());
    EXPECT_TRUE(rows("SELECT item_key FROM own_upload_contents").empty());
    EXPECT_EQ(view->readFile(path), "memo v5");
}

// MARK: Conflict copies

// The file's name holds another computer's version on the service: the user's contents go up beside
// it as a conflict copy, whose commit answer is lost.
struct CopyCase {
    const char* what;
    void (*otherVersion)(Emulator::Service&);  // another computer's version, and what else the case needs
    void (*save)(View&);
    const char* name;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.what; }

class HostLateCopyAnswerTest : public LostAnswerFixture, public testing::WithParamInterface<std::tuple<CopyCase, LostAnswer>> {};

TEST_P(HostLateCopyAnswerTest, TheRetryKnowsTheCopyItSentAndTheServiceHoldsOneCopy) {
    const auto& [copyCase, lost] = GetParam();
    const std::string path = std::string("/共有フォルダ/") + copyCase.name;
    view->list("/共有フォルダ");
    copyCase.otherVersion(*service);
    service->clearRequests();

    loseTheNextCommitAnswer(lost);
    copyCase.save(*view);
    untilTheAnswerIsLost(lost);
    if (HasFatalFailure()) return;
    EXPECT_EQ(sent("POST nodes/commit"), 1u);
    beforeTheRetry(lost);
    if (HasFatalFailure()) return;
    retry();
    if (HasFatalFailure()) return;

    auto names = serviceChildren("shared");
    std::vector<std::string> copies;
    std::copy_if(names.begin(), names.end(), std::back_inserter(copies),
                 [](const std::string& name) { return name.find("競合コピー") != std::string::npos; });
    ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(names);
    const std::string copyPath = "/共有フォルダ/" + copies[0];
    auto copyId = service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath(copyPath); });
    ASSERT_TRUE(copyId);
    EXPECT_EQ(serviceContent(*copyId), "my version");
    auto otherId = service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath(path); });
    ASSERT_TRUE(otherId);
    EXPECT_EQ(serviceContent(*otherId), "their version");
    // The copy went once.
    EXPECT_EQ(sent("POST nodes/commit"), 1u);
    EXPECT_TRUE(rows("SELECT item_key FROM own_uploads").empty());

    // The user sees both, and is told where the contents went.
    EXPECT_EQ(view->readFile(copyPath), "my version");
    EXPECT_EQ(view->readFile(path), "their version");
    ASSERT_FALSE(notices().empty());
    EXPECT_EQ(notices().back().first, "ファイルを更新できません");
    EXPECT_NE(notices().back().second.find("「" + copies[0] + "」"), std::string::npos) << notices().back().second;
}

INSTANTIATE_TEST_SUITE_P(
    LostAnswers, HostLateCopyAnswerTest,
    testing::Combine(
        testing::Values(
            // Made on the service by another computer just before, not listed here yet.
            CopyCase{"ANewFileUnderANameAnotherComputerJustTook",
                     [](Emulator::Service& service) {
                         service.withDrive([](Emulator::Drive& drive) {
                             return drive.add("shared", "file", "新規.txt", std::string("their version"));
                         });
                     },
                     [](View& v) { v.writeFile("/共有フォルダ/新規.txt", "my version"); }, "新規.txt"},
            // The edit's change is tried again only when its copy could be kept nowhere else: the
            // backup folder cannot take it.
            CopyCase{"AnEditOfAVersionAnotherComputerReplaced",
                     [](Emulator::Service& service) {
                         service.withDrive([](Emulator::Drive& drive) {
                             drive.setContent("memo", "their version");
                             return 0;
                         });
                         storeTheServicesTree();
                         const auto backups = DriveSharedState::currentAccountDirectory() / "ConflictBackups";
                         std::filesystem::remove_all(backups);
                         std::ofstream(backups) << "not a folder";
                     },
                     [](View& v) {
                         auto handle = v.open("/共有フォルダ/メモ.txt", FileProviderHost::OpenMode{true, true});
                         v.write(handle, 0, "my version");
                         v.close(handle);
                     },
                     "メモ.txt"}),
        everyLostAnswer),
    caseName<CopyCase>);

// MARK: A new file deleted before its retry

struct DeletionCase {
    const char* what;
    LostAnswer lost;
    bool shownFromTheService;  // the application's poll stored the service's node and the drive shows it
    bool trash;                // moved to the trash rather than removed
    bool unreachable;          // the service cannot be asked when the deletion first goes
};

void PrintTo(const DeletionCase& c, std::ostream* out) { *out << c.what; }

class HostLateAnswerDeletionTest : public LostAnswerFixture, public testing::WithParamInterface<DeletionCase> {};

TEST_P(HostLateAnswerDeletionTest, TheNodeTheFirstSendingMadeIsDeletedAndShowsNowhere) {
    const auto& c = GetParam();
    const std::string path = "/共有フォルダ/新規.txt";
    view->list("/共有フォルダ");
    const auto before = serviceChildren("shared");
    service->clearRequests();

    loseTheNextCommitAnswer(c.lost);
    view->writeFile(path, "hello world");
    untilTheAnswerIsLost(c.lost);
    if (HasFatalFailure()) return;
    auto id = service->withDrive([&](Emulator::Drive& drive) { return drive.idForPath(path); });
    ASSERT_TRUE(id);  // the first sending made it, though no answer said so
    beforeTheRetry(c.lost);
    if (HasFatalFailure()) return;
    if (c.shownFromTheService) {
        storeTheServicesTree();
        auto signalled = std::make_shared<std::promise<void>>();
        auto future = signalled->get_future();
        host->managerForDomain(domain)->signalEnumerator(FP::ItemIdentifier::workingSet(),
                                                         [signalled](std::exception_ptr) { signalled->set_value(); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        settle();
    }

    if (c.unreachable) service->addFault("nodes/index-with-limit*", answer(503));
    if (c.trash) {
        view->moveToTrash(path);
    } else {
        view->removeFile(path);
    }
    settle();
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    if (c.unreachable) {
        // Not known now whether the sending made it: the deletion waits, with the identity.
        EXPECT_TRUE(service->node(*id));
        EXPECT_EQ(rows("SELECT item_key FROM own_uploads").size(), 1u);
        retry();
        if (HasFatalFailure()) return;
    }
    // The application sends the deletion recorded, due at once.
    auto client = DriveSharedState::makeAPIClient();
    DriveSharedState::commitPendingDeletes(*client, -1);
    settle();

    EXPECT_FALSE(service->node(*id));
    EXPECT_EQ(serviceChildren("shared"), before);
    auto here = shown("/共有フォルダ");
    EXPECT_EQ(std::count(here.begin(), here.end(), "新規.txt"), 0) << testing::PrintToString(here);
    EXPECT_FALSE(stored(*id));
    EXPECT_TRUE(rows("SELECT item_key FROM own_uploads").empty());
    EXPECT_TRUE(rows("SELECT node_id FROM pending_delete").empty());
    EXPECT_TRUE(notices().empty()) << testing::PrintToString(notices());
    // Nothing was sent again: the deletion went where the first sending had left the file.
    EXPECT_EQ(sent("POST nodes/commit"), 1u);
}

// Another computer writes the node the first sending made before the user deletes the new file here:
// that write is no version this computer ever had, and its deletion is refused as an outdated one.
class HostLateAnswerOtherWriteDeletionTest : public LostAnswerFixture, public testing::WithParamInterface<LostAnswer> {};

TEST_P(HostLateAnswerOtherWriteDeletionTest, TheNodeAnotherComputerWroteSinceStaysAndShowsAgainWithANotice) {
    const auto& lost = GetParam();
    const std::string path = "/共有フォルダ/新規.txt";
    view->list("/共有フォルダ");

    loseTheNextCommitAnswer(lost);
    view->writeFile(path, "hello world");
    untilTheAnswerIsLost(lost);
    if (HasFatalFailure()) return;
    auto id = writtenElsewhere(path);
    ASSERT_TRUE(id);
    beforeTheRetry(lost);
    if (HasFatalFailure()) return;

    view->removeFile(path);
    settle();
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));
    auto client = DriveSharedState::makeAPIClient();
    DriveSharedState::commitPendingDeletes(*client, -1);
    settle();

    EXPECT_EQ(serviceContent(*id), "their version");
    EXPECT_TRUE(rows("SELECT node_id FROM pending_delete").empty());
    EXPECT_TRUE(rows("SELECT item_key FROM own_uploads").empty());
    ASSERT_FALSE(notices().empty());
    EXPECT_EQ(notices().back().first, "ファイルを削除できません");
    // The drive shows it again, as the other computer left it.
    ASSERT_TRUE(eventually([&] {
        auto here = shown("/共有フォルダ");
        return std::count(here.begin(), here.end(), "新規.txt") == 1;
    }));
    EXPECT_EQ(view->readFile(path), "their version");
}

INSTANTIATE_TEST_SUITE_P(LostAnswers, HostLateAnswerOtherWriteDeletionTest, everyLostAnswer,
                         [](const testing::TestParamInfo<LostAnswer>& info) { return std::string(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    LostAnswers, HostLateAnswerDeletionTest,
    testing::Values(DeletionCase{"CutOff", {"", false, false, false}, false, false, false},
                    DeletionCase{"LaterThanTheTimeOut", {"", true, false, false}, false, false, false},
                    DeletionCase{"CutOffAndTheProviderStartedAgain", {"", false, true, false}, false, false, false},
                    DeletionCase{"CutOffTheServicesNodeShownAndTheFileMovedToTheTrash", {"", false, false, false}, true, true,
                                 false},
                    DeletionCase{"CutOffAndTheServiceUnreachableAtTheDeletion", {"", false, false, false}, false, false, true}),
    [](const testing::TestParamInfo<DeletionCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ExtensionTest
