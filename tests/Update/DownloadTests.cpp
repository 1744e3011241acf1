/*
 * Downloads release archives from the emulated service into the work folder and checks what is
 * left there: a complete file under the right name on success, nothing on failure. SetUp prepares
 * an empty work folder; the tests then publish files, redirects or faults on the service and fetch
 * them through the API client's shared session. Listing the work folder at the end of a test
 * catches the remains of its earlier steps too.
 */
#include "tests/Update/UpdateFixture.h"

#include <algorithm>

namespace UpdateTest {
namespace {

class DownloadTest : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        work = DriveUpdater::prepareWorkDirectory();
    }
    fs::path download(const std::string& url) { return DriveUpdater::download(url, work, *DriveAPIClient::sharedSession()); }
    std::vector<std::string> workFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path work;
    // 300003 bytes in all; the limits and the cut-off point in the tests below are set against
    // this size.
    const std::string bytes = std::string("\x1f\x8b\x08", 3) + std::string(300000, 'v');
};

TEST_F(DownloadTest, TheWorkFolderIsTheDataHomesAndStartsEmpty) {
    EXPECT_EQ(work, root / "data" / "VelmoraDrive" / "update");
    // Deleting leftover needs write permission on old itself, so unless the test runs as root the
    // folder can't be emptied before its mode is changed.
    writeFile(work / "old" / "leftover", "x");
    fs::permissions(work / "old", fs::perms::owner_read | fs::perms::owner_exec);  // no write: still removed
    EXPECT_EQ(DriveUpdater::prepareWorkDirectory(), work);
    EXPECT_TRUE(workFiles().empty());
}

TEST_F(DownloadTest, StoresTheArchiveUnderItsDecodedNameWithoutHeadersOfItsOwn) {
    struct Case {
        std::string address, served, expectedName;  // the emulator serves paths decoded
    };
    // The second address is decoded before it names the file. The third ends in a slash, which
    // leaves no last component, so the default name is used.
    const std::vector<Case> cases = {
        {"2.0/VelmoraDrive-2.0.tar.gz", "2.0/VelmoraDrive-2.0.tar.gz", "VelmoraDrive-2.0.tar.gz"},
        {"2.0/%E6%9B%B4%E6%96%B0.tar.gz", "2.0/更新.tar.gz", "更新.tar.gz"},
        {"2.0/", "2.0/", "VelmoraDrive.tar.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        service->releaseFiles().publish(c.served, bytes);
        auto file = download(service->releaseURL(c.address));
        EXPECT_EQ(file, work / c.expectedName);
        EXPECT_EQ(readFile(file), bytes);
    }
    // Covers the requests of all cases above. The session is the API client's, so this shows that
    // its credentials aren't added to release downloads.
    for (const auto& record : service->requests()) {
        EXPECT_EQ(record.header("X-V4-Api-Token"), std::nullopt);
        EXPECT_EQ(record.header("Authorization"), std::nullopt);
    }
}

TEST_F(DownloadTest, ARefusedDownloadIsAnHttpErrorWithAnEmptyBodyAndLeavesNoFile) {
    auto error = VelmoraTest::apiError([&] { download(service->releaseURL("missing/VelmoraDrive.tar.gz")); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.body(), "");

    service->releaseFiles().publish("a.tar.gz", bytes);
    service->addFault("releases/a.tar.gz", answer(503, "busy"));
    EXPECT_EQ(VelmoraTest::apiError([&] { download(service->releaseURL("a.tar.gz")); }).status(), 503);
    EXPECT_TRUE(workFiles().empty());
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttpsOrLoopbackAddresses) {
    service->releaseFiles().publish("real/VelmoraDrive.tar.gz", bytes);
    // Makes a chain of two hops: relative leads to moved by a path without a host, and moved leads
    // to the real file.
    service->releaseFiles().redirect("moved.tar.gz", service->releaseURL("real/VelmoraDrive.tar.gz"), 302);
    service->releaseFiles().redirect("relative.tar.gz", "/releases/moved.tar.gz", 307);
    auto file = download(service->releaseURL("relative.tar.gz"));
    EXPECT_EQ(file, work / "relative.tar.gz");  // named after the address asked for
    EXPECT_EQ(readFile(file), bytes);
    // Another origin (a storage host, say) is followed too.
    service->releaseFiles().redirect("elsewhere.tar.gz",
                                     "http://localhost:" + std::to_string(service->port()) + "/releases/real/VelmoraDrive.tar.gz");
    EXPECT_EQ(readFile(download(service->releaseURL("elsewhere.tar.gz"))), bytes);

    // Plain http worked above because those hosts are loopback; towards another host the redirect
    // has to end in a badURL error.
    service->releaseFiles().redirect("downgrade.tar.gz", "http://downloads.example.com/VelmoraDrive.tar.gz", 301);
    try {
        download(service->releaseURL("downgrade.tar.gz"));
        ADD_FAILURE() << "followed a redirect to http";
    } catch (const Platform::TransportError& error) {
        EXPECT_EQ(error.kind, Platform::TransportError::Kind::badURL);
    }
    // Redirects to itself: the download has to give up with an error instead of going round for
    // ever.
    service->releaseFiles().redirect("loop.tar.gz", "/releases/loop.tar.gz", 302);
    EXPECT_THROW(download(service->releaseURL("loop.tar.gz")), Platform::TransportError);
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"elsewhere.tar.gz", "relative.tar.gz"}));
}

TEST_F(DownloadTest, ABrokenTransferLeavesNoFile) {
    service->releaseFiles().publish("a.tar.gz", bytes);
    Emulator::Fault broken;
    broken.truncateAfter = 1000;
    service->addFault("releases/a.tar.gz", broken);
    EXPECT_THROW(download(service->releaseURL("a.tar.gz")), Platform::TransportError);
    EXPECT_TRUE(workFiles().empty());
}

TEST_F(DownloadTest, AnArchivePastItsLimitIsRefusedAndLeavesNoFile) {
    service->releaseFiles().publish("a.tar.gz", bytes);
    // True only for a TransportError of kind tooLarge. A download that succeeds gives false, and
    // another exception type passes through and fails the test.
    auto tooLarge = [&](const std::function<void()>& body) {
        try {
            body();
        } catch (const Platform::TransportError& error) {
            return error.kind == Platform::TransportError::Kind::tooLarge;
        }
        return false;
    };
    auto limited = [&](std::uint64_t limit) {
        return DriveUpdater::download(service->releaseURL("a.tar.gz"), work, *DriveAPIClient::sharedSession(), {}, limit);
    };
    // An archive that never ends (no length announced), and one that announces more than the limit.
    Emulator::Fault endless;
    endless.endless = true;
    // The test counts on the fault ending after one request, since the two later calls need the
    // file as published.
    service->addFault("releases/a.tar.gz", endless);
    // With no length to compare, the limit of 600006 bytes can only be noticed while the data
    // arrives.
    EXPECT_TRUE(tooLarge([&] { limited(bytes.size() * 2); }));
    EXPECT_TRUE(tooLarge([&] { limited(bytes.size() - 1); }));
    EXPECT_TRUE(workFiles().empty());
    // The limit is inclusive: 300003 bytes pass under a limit of 300003, while 300002 was refused
    // just above.
    EXPECT_EQ(readFile(limited(bytes.size())), bytes);
}

}  // namespace
}  // namespace UpdateTest
