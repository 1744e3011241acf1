// Fetched contents and the room they take: the extension stages them in the domain manager's
// temporary directory, beside the domain's contents, and the host moves them in from there; contents
// that do not fit fail the open with "no space left", and leave nothing behind.
#include "HostTestSupport.h"
#include "tests/support/SmallFileSystem.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace HostTest {
namespace {

class HostFetchSpaceTest : public HostTestBase {
protected:
    void SetUp() override {
        HostTestBase::SetUp();
        docs = extension->addRemote("", "Docs", true);
    }
    void TearDown() override {
        // The host lets go of the small file system first, and it goes before the test's folder does.
        host.reset();
        extension->waitForAnswers();
        small.reset();
        HostTestBase::TearDown();
    }
    // The host starts again with the replica and its contents on a disk of 1 MiB, the domain added
    // anew there; false when no such disk can be had.
    bool restartOnSmallDisk() {
        host.reset();
        extension->waitForAnswers();
        small = std::make_unique<VelmoraTest::SmallFileSystem>(root / "data" / "host", 1 << 20);
        if (!small->mounted()) return false;
        startHost();
        EXPECT_FALSE(add(domain));
        return true;
    }
    fs::path domainFolder() const { return root / "data" / "host" / "domains" / domain.identifier; }
    static std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
        return out;
    }
    bool logged(const std::string& message) {
        auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == message; });
    }

    std::string docs;
    std::unique_ptr<VelmoraTest::SmallFileSystem> small;
};

TEST_F(HostFetchSpaceTest, TheTemporaryDirectoryIsBesideTheContentsAndAFileFetchedThereIsMovedInNotCopied) {
    ASSERT_FALSE(add(domain));
    auto staging = manager()->temporaryDirectory();
    ASSERT_TRUE(staging);
    EXPECT_EQ(*staging, domainFolder() / "staging");
    struct stat folder {}, contents {};
    ASSERT_EQ(::stat(staging->c_str(), &folder), 0);
    ASSERT_EQ(::stat((domainFolder() / "contents").c_str(), &contents), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_dev, contents.st_dev);

    extension->fetchInto(*staging);
    extension->addRemote(docs, "a.txt", false, "first");
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "first");
    // The very file handed over is the item's contents now, and nothing is left where it was staged.
    auto handed = extension->handedOver();
    auto held = filesIn(domainFolder() / "contents");
    ASSERT_EQ(handed.size(), 1u);
    ASSERT_EQ(held.size(), 1u);
    struct stat file {};
    ASSERT_EQ(::stat((domainFolder() / "contents" / held[0]).c_str(), &file), 0);
    EXPECT_EQ(file.st_ino, handed[0]);
    EXPECT_TRUE(filesIn(*staging).empty());
}

TEST_F(HostFetchSpaceTest, AFetchTheExtensionAnswersWithNoRoomFailsTheOpenWithNoSpaceAndKeepsTheFileDataless) {
    ASSERT_FALSE(add(domain));
    extension->addRemote(docs, "a.txt", false, "first");
    const struct {
        const char* name;
        std::exception_ptr error;
    } cases[] = {
        {"the framework's error", FP::Error::fileWriteOutOfSpaceError().pointer()},
        {"a full disk", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write"))},
        {"a quota reached", std::make_exception_ptr(std::system_error(EDQUOT, std::generic_category(), "write"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extension->failNext(Call::fetch, c.error);
        EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/a.txt"); }), ENOSPC);
        EXPECT_TRUE(fs()->stat("/Docs/a.txt").isDataless);
        EXPECT_TRUE(filesIn(domainFolder() / "contents").empty());
    }
    // The extension told the user itself: the host adds nothing.
    EXPECT_TRUE(notices.empty());
    // Room again, the next open fetches.
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "first");
}

TEST_F(HostFetchSpaceTest, ContentsThatCannotBeMovedInForWantOfRoomFailTheOpenWithNoSpaceALogLineAndANotice) {
    // The extension stages elsewhere, so the host has to copy what it fetched.
    if (!restartOnSmallDisk()) GTEST_SKIP() << small->why();
    auto big = extension->addRemote(docs, "big.bin", false, std::string(2 << 20, 'x'));
    extension->addRemote(docs, "small.txt", false, "fits");

    EXPECT_EQ(errnoOf([&] { fs()->readFile("/Docs/big.bin"); }), ENOSPC);
    EXPECT_TRUE(fs()->stat("/Docs/big.bin").isDataless);
    // Nothing is left of it: neither the part copied, nor the file the extension handed over.
    EXPECT_TRUE(filesIn(domainFolder() / "contents").empty());
    EXPECT_TRUE(filesIn(domainFolder() / "staging").empty());
    EXPECT_TRUE(filesIn(root / "scratch").empty());
    EXPECT_TRUE(logged("fetch: 空き容量が足りず取得した内容を置けない " + big));
    EXPECT_EQ(notices, std::vector<std::string>{"ディスクの空き容量が足りません。\nbig.binは、ディスクの空き容量が足りないため開けません。"
                                                "空き容量を増やしてから、もう一度開いてください。"});
    // What fits still opens.
    EXPECT_EQ(fs()->readFile("/Docs/small.txt"), "fits");
}

TEST_F(HostFetchSpaceTest, AChangeWhoseCopyForSendingDoesNotFitWaitsForRoomAndLeavesNothingBehind) {
    if (!restartOnSmallDisk()) GTEST_SKIP() << small->why();
    names("/Docs");
    // Written here, the file takes most of the disk: the copy it is sent from does not fit beside it.
    const std::string contents(600 << 10, 'n');
    fs()->writeFile("/Docs/new.bin", contents);
    EXPECT_EQ(extension->count(Call::create), 0);
    EXPECT_TRUE(filesIn(domainFolder() / "staging").empty());

    // Room made, the retry sends it.
    ASSERT_TRUE(small->resize(4 << 20));
    clock->advance(std::chrono::minutes(10));
    host->runDueWork();
    settle();
    auto sent = extension->childNamed(docs, "new.bin");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->contents, contents);
    EXPECT_TRUE(filesIn(domainFolder() / "staging").empty());
}

}  // namespace
}  // namespace HostTest
