// A file sent while the service answers slowly: the service commits the upload, and its answer is
// cut off or comes after the client has given up. The retry knows that upload for this computer's
// own, also when the provider started again or the application stored the service's version in
// between: the service ends with the one file, no conflict copy of it, and the contents it already
// holds are not sent in full again. A conflict copy sent so is made once, and a new file the user
// deletes before its retry goes from the service too.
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
        if (lost.polled) storeTheServicesTree();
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

INSTANTIATE_TEST_SUITE_P(
    LostAnswers, HostLateAnswerTest,
    testing::Combine(
        testing::Values(
            Saving{"ANewSmallFile", [](View& v) { v.writeFile("/共有フォルダ/新規.txt", "hello world"); }, "新規.txt", true,
                   [] { return std::string("hello world"); }, 1},
            Saving{"ANew64MiBFile", [](View& v) { writeLarge(v, "/共有フォルダ/sparse-64MiB.bin"); }, "sparse-64MiB.bin",
                   true, largeContents, 7},
            Saving{"AWriteOverAnExistingFile", [](View& v) { v.writeFile("/共有フォルダ/メモ.txt", "memo v2"); }, "メモ.txt",
                   false, [] { return std::string("memo v2"); }, 1},
            Saving{"ASaveOverAnExistingFileThroughATemporaryName",
                   [](View& v) {
                       v.writeFile("/共有フォルダ/メモ.txt.tmp", "memo v2");
                       v.rename("/共有フォルダ/メモ.txt.tmp", "/共有フォルダ/メモ.txt");
                   },
                   "メモ.txt", false, [] { return std::string("memo v2"); }, 1}),
        everyLostAnswer),
    caseName<Saving>);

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
