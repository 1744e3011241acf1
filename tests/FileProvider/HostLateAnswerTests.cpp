// A file sent while the service answers slowly: the service commits the upload, and its answer is
// cut off or comes after the client has given up. The retry knows that upload for this computer's
// own, also when the provider started again or the application stored the service's version in
// between: the service ends with the one file, no conflict copy of it, and the contents it already
// holds are not sent in full again.
#include "tests/FileProvider/HostServiceFixture.h"

#include <algorithm>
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

class HostLateAnswerTest : public HostServiceFixture, public testing::WithParamInterface<std::tuple<Saving, LostAnswer>> {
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
};

TEST_P(HostLateAnswerTest, TheRetryKnowsTheCommittedUploadForItsOwnAndTheServiceHoldsOneFile) {
    const auto& [saving, lost] = GetParam();
    const std::string path = std::string("/共有フォルダ/") + saving.name;
    view->list("/共有フォルダ");
    const auto before = serviceChildren("shared");
    service->clearRequests();

    Emulator::Fault fault;
    if (lost.late) {
        DriveAPIClient::setRequestIdleClock(clock);
        fault.stallAfter = 0;
        fault.stallFor = std::chrono::minutes(10);  // the emulator's own wait; stop() interrupts it
    } else {
        fault.truncateAfter = 1;
    }
    service->addFault("nodes/commit*", fault);
    saving.save(*view);
    ASSERT_TRUE(eventually([&] { return committed(); }));
    // Its answer never comes within the client's time-out.
    if (lost.late) clock->advance(std::chrono::seconds(61));
    settle();
    EXPECT_EQ(sent("POST nodes/commit"), 1u);
    if (lost.restart) restartProvider();
    if (lost.polled) {
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    }

    clock->advance(std::chrono::seconds(31));
    host->runDueWork();
    settle();
    ASSERT_TRUE(eventually([&] { return real->backgroundTaskCount() == 0; }));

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
        testing::Values(LostAnswer{"CutOff", false, false, false}, LostAnswer{"LaterThanTheTimeOut", true, false, false},
                        LostAnswer{"CutOffAndTheProviderStartedAgain", false, true, false},
                        LostAnswer{"CutOffAndTheServicesVersionStoredMeanwhile", false, false, true})),
    [](const testing::TestParamInfo<std::tuple<Saving, LostAnswer>>& info) {
        return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).what;
    });

}  // namespace
}  // namespace ExtensionTest
