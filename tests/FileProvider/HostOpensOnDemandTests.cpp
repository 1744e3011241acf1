// The host opening files on demand through the real extension, store and emulator: a dataless file's
// contents are fetched when it is opened and taken over, and an open that gives up cancels the fetch.
#include "FileProvider/Thumbnails.h"
#include "FileProviderHost/Host.h"
#include "tests/FileProvider/HostServiceFixture.h"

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

};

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
