// The host opening files on demand through the real extension, store and emulator: a dataless file's
// contents are fetched when it is opened and taken over, and an open that gives up cancels the fetch.
#include "FileProvider/Thumbnails.h"
#include "FileProviderHost/Host.h"
#include "tests/FileProvider/HostServiceFixture.h"
#include "tests/support/SmallFileSystem.h"

#include <atomic>
#include <thread>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;

class HostOpensOnDemandTest : public HostServiceFixture {
protected:
    static int errnoOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::system_error& e) {
            return e.code().value();
        }
        return 0;
    }
    bool waitForNoBackgroundTask() {
        for (int i = 0; i < 3000; ++i) {
            if (real->backgroundTaskCount() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void TearDown() override {
        // The provider lets go of the small file system first, and it goes before the test's folder.
        view.reset();
        host.reset();
        real.reset();
        small.reset();
        HostServiceFixture::TearDown();
    }
    // The provider starts again with its host folder (replica, contents, staging) on a disk of
    // `bytes`, the domain added anew there; false when no such disk can be had.
    bool restartOnSmallDisk(std::size_t bytes) {
        view.reset();
        host.reset();
        real.reset();
        small = std::make_unique<VelmoraTest::SmallFileSystem>(root / "data" / "host", bytes);
        if (!small->mounted()) return false;
        startHost();
        std::exception_ptr added;
        host->addDomain(domain, [&](std::exception_ptr e) { added = e; });
        EXPECT_FALSE(added);
        view = host->fileSystem(domain.identifier);
        return view != nullptr;
    }
    // A file of `size` bytes in the sales folder, on the service and in the store.
    std::string addFile(const std::string& id, const std::string& name, std::size_t size) {
        std::string contents = Platform::Files::randomBytes(size);
        service->withDrive([&](Emulator::Drive& drive) {
            drive.add("sales", "file", name, contents, id);
            return 0;
        });
        auto client = DriveSharedState::makeAPIClient();
        EXPECT_TRUE(client && DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
        return contents;
    }
    fs::path domainFolder() const { return root / "data" / "host" / "domains" / domain.identifier; }

    std::unique_ptr<VelmoraTest::SmallFileSystem> small;
};

TEST_F(HostOpensOnDemandTest, ContentsAreDownloadedBesideTheDrivesCopiesNotInTheRuntimeFolder) {
    // The runtime folder holds nothing at all (a folder in memory, too small for the file): the
    // open downloads all the same, where the drive keeps its contents.
    const std::string big = addFile("big", "big.bin", 2 << 20);
    breakPrivateTemporaryDirectory();
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/big.bin"), big);
    restorePrivateTemporaryDirectory();
    EXPECT_EQ(Platform::Files::stagingDirectory(), domainFolder() / "staging");
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(HostOpensOnDemandTest, AFileThatDoesNotFitOnTheDiskFailsTheOpenWithNoSpaceALogLineAndANotice) {
    if (!restartOnSmallDisk(1 << 20)) GTEST_SKIP() << (small ? small->why() : std::string());
    addFile("big", "big.bin", 2 << 20);

    EXPECT_EQ(errnoOf([&] { view->readFile("/共有フォルダ/営業部/big.bin"); }), ENOSPC);
    EXPECT_TRUE(view->stat("/共有フォルダ/営業部/big.bin").isDataless);
    // Nothing is left of the download, here or in the contents.
    EXPECT_TRUE(waitForNoBackgroundTask());
    EXPECT_TRUE(temporaryLeftovers().empty());
    EXPECT_TRUE(fs::is_empty(domainFolder() / "contents"));
    const auto lines = messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "fetchContents: 空き容量が足りず本体を保存できない（2097152 バイト）" + DriveLog::redactedName("big.bin")),
              1);
    EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                             {"ディスクの空き容量が足りません。",
                              "big.bin（2.1 MB）は、ディスクの空き容量が足りないためダウンロードできません。"
                              "空き容量を増やしてから、もう一度開いてください。"}}));
    // What fits still opens.
    EXPECT_EQ(view->readFile("/共有フォルダ/メモ.txt"), "memo v1");
}

TEST_F(HostOpensOnDemandTest, OpeningADatalessImageDownloadsItHandsTheFileOverAndCachesItsThumbnail) {
    EXPECT_TRUE(view->stat("/共有フォルダ/写真.jpg").isDataless);
    EXPECT_EQ(view->readFile("/共有フォルダ/写真.jpg", FP::Request{fs::path("/usr/bin/eog")}), photo);
    EXPECT_FALSE(view->stat("/共有フォルダ/写真.jpg").isDataless);
    EXPECT_EQ(downloads().size(), 1u);
    // The host took the file over: nothing of the fetch is left in the temporary directory.
    EXPECT_TRUE(temporaryLeftovers().empty());

    // Opened again, the local contents serve.
    EXPECT_EQ(view->readFile("/共有フォルダ/写真.jpg"), photo);
    EXPECT_EQ(downloads().size(), 1u);

    std::optional<std::string> thumbnail;
    real->fetchThumbnails({FP::ItemIdentifier("photo")}, {512, 512},
                          [&](const FP::ItemIdentifier&, std::optional<std::string> data, std::exception_ptr) { thumbnail = data; },
                          [](std::exception_ptr) {});
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(TestImages::decode(*thumbnail).width, 2048);

    // A file in a folder, and one the service hands out nothing for because it is empty.
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/large.bin"), large);
    EXPECT_EQ(view->readFile("/共有フォルダ/空.txt"), "");
}

TEST_F(HostOpensOnDemandTest, AFailedFetchKeepsTheFileDatalessAndLeavesNoTemporaryFile) {
    Emulator::Fault truncated;
    truncated.truncateAfter = 1000;
    service->addFault("download/large", truncated);
    EXPECT_EQ(errnoOf([&] { view->readFile("/共有フォルダ/営業部/large.bin"); }), EIO);
    EXPECT_TRUE(view->stat("/共有フォルダ/営業部/large.bin").isDataless);
    EXPECT_TRUE(temporaryLeftovers().empty());
    // Refused for the user: a read permission error.
    EXPECT_EQ(errnoOf([&] { view->readFile("/共有フォルダ/秘密.pdf"); }), EACCES);
    // The next open fetches again.
    EXPECT_EQ(view->readFile("/共有フォルダ/営業部/large.bin"), large);
}

TEST_F(HostOpensOnDemandTest, AnOpenThatGivesUpCancelsTheDownload) {
    view->list("/共有フォルダ/営業部");
    Emulator::Fault stall;
    stall.stallAfter = 1000;
    stall.stallFor = std::chrono::minutes(10);
    service->addFault("download/large", stall);
    std::stop_source stop;
    std::atomic<int> result{-1};
    std::thread reader([&] { result = errnoOf([&] { view->readFile("/共有フォルダ/営業部/large.bin", {}, stop.get_token()); }); });
    const bool requested = waitForDownloadRequest();
    stop.request_stop();
    reader.join();  // also when the request never came: the test then fails instead of ending the program
    ASSERT_TRUE(requested);
    EXPECT_EQ(result.load(), EINTR);
    // The progress was cancelled: the download ends without waiting out its stall.
    EXPECT_TRUE(waitForNoBackgroundTask());
    EXPECT_TRUE(temporaryLeftovers().empty());
    EXPECT_TRUE(view->stat("/共有フォルダ/営業部/large.bin").isDataless);
}

}  // namespace
}  // namespace ExtensionTest
