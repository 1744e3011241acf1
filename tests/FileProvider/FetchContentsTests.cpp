// Fetching contents through the extension against the emulator: the file handed over, the refusals,
// the failures that leave nothing behind, cancellation, and the thumbnail cached on the way.
#include "FileProvider/Thumbnails.h"
#include "tests/FileProvider/ServiceFixture.h"

#include <sys/stat.h>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;

class FetchContentsTest : public ServiceFixture {
protected:
    // Checks that a refused fetch hands over neither file nor item. The ASSERT keeps a null error
    // from being dereferenced, but it returns from this helper alone; the calling test carries on
    // with its next statement.
    static void expectError(const Fetched& fetched, const char* domain, int code) {
        EXPECT_FALSE(fetched.file);
        EXPECT_FALSE(fetched.item);
        auto error = FP::Error::from(fetched.error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), domain);
        EXPECT_EQ(error->code(), code);
    }
    // Matches a whole log message exactly, so callers build the expected text with redactedName,
    // the same way for each file name, and never with the plain name.
    bool logged(const std::string& message) {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // A reply that starts and then goes silent for ten minutes. Within a test's lifetime such a
    // fetch can end through the idle limit, a cancel or an invalidation, which is what the tests
    // using it tell apart.
    Emulator::Fault stall() {
        Emulator::Fault fault;
        fault.stallAfter = 1000;
        fault.stallFor = std::chrono::minutes(10);  // the emulator's own wait; stop() interrupts it
        return fault;
    }
};

TEST_F(FetchContentsTest, TheContentsAreHandedOverInAPrivateFileWithTheStoredItem) {
    auto fetched = fetch("memo");
    ASSERT_FALSE(fetched.error) << FP::describe(fetched.error);
    ASSERT_TRUE(fetched.file);
    EXPECT_EQ(readFile(*fetched.file), "memo v1");
    EXPECT_EQ(fetched.file->parent_path(), Platform::Files::privateTemporaryDirectory());
    const std::string name = fetched.file->filename();
    // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters. The prefix has 14, so the
    // whole name has 50, and substr(14) below starts at the UUID.
    ASSERT_EQ(name.size(), std::string("vmdrive-fetch-").size() + 36);
    EXPECT_TRUE(name.starts_with("vmdrive-fetch-"));
    EXPECT_EQ(name.substr(14).find_first_of("abcdef"), std::string::npos);  // the UUID in upper case
    struct stat info {};
    ASSERT_EQ(::stat(fetched.file->c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(fetched.item);
    EXPECT_EQ(fetched.item->itemIdentifier(), FP::ItemIdentifier("memo"));
    EXPECT_EQ(fetched.item->filename(), "メモ.txt");
    EXPECT_TRUE(logged("fetchContents: " + DriveLog::redactedName("メモ.txt") + " by nautilus"));
    // The file is the caller's now: only it is left.
    EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{name});
}

TEST_F(FetchContentsTest, TheProgressIsOneUnitCompletedOnlyBySuccess) {
    auto [progress, future] = startFetch("memo");
    EXPECT_EQ(progress->totalUnitCount(), 1);
    ASSERT_FALSE(wait(future).error);
    // Read right after the answer arrives, so the unit has to be completed no later than the
    // completion handler's result is picked up.
    EXPECT_EQ(progress->completedUnitCount(), 1);

    service->addFault("download/memo", answer(500, "no"));
    // Each fetch has a progress of its own: this one ends at 0 of 1 although the earlier one
    // reached 1 of 1.
    auto [failed, failure] = startFetch("memo");
    EXPECT_TRUE(wait(failure).error);
    EXPECT_EQ(failed->completedUnitCount(), 0);
}

TEST_F(FetchContentsTest, AnUnknownItemIsNoSuchItemAndASignedOutDomainNotAuthenticated) {
    expectError(fetch("no-such-node"), FP::Error::fileProviderDomain, -1005);
    expectError(fetch("root-container"), FP::Error::fileProviderDomain, -1005);

    // The stored session is dereferenced here, so it must still exist when it is marked as
    // expired.
    DriveSharedState::markAuthExpired(*DriveSharedState::loadSession());
    expectError(fetch("memo"), FP::Error::fileProviderDomain, -1000);
    EXPECT_EQ(poster->requests().size(), 1u);  // the re-login prompt
    // Covers all three fetches above: the unknown id, the root container and the signed-out domain
    // are each answered without asking the service.
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(FetchContentsTest, SearchIndexersAreRefusedWithoutARequestAndOtherProgramsDownload) {
    // The list mixes full paths with bare names, because the decision rests on the last path
    // component. The log line checked below shows the same: the framework path appears there as
    // mdworker_shared.
    for (const char* indexer : {"/System/Library/Frameworks/CoreServices.framework/mdworker_shared", "mdworker", "mds_stores",
                                "/usr/libexec/tracker-miner-fs-3", "/usr/bin/baloo_file"}) {
        SCOPED_TRACE(indexer);
        expectError(fetch("memo", fs::path(indexer)), FP::Error::coreDomain, 3328);
    }
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(logged("fetchContents: " + DriveLog::redactedName("メモ.txt") + " by mdworker_shared"));

    // The comparison is exact, and an unknown program is "-".
    for (std::optional<fs::path> program : {std::optional<fs::path>("/usr/bin/MDWORKER"), std::optional<fs::path>()}) {
        // The path ending in MDWORKER differs from a refused name in case alone and still
        // downloads. A request that names no program is served too, not refused as a precaution.
        EXPECT_FALSE(fetch("memo", program).error);
    }
    EXPECT_TRUE(logged("fetchContents: " + DriveLog::redactedName("メモ.txt") + " by -"));
}

TEST_F(FetchContentsTest, WithoutContentsFromTheServiceAnEmptyNodeIsEmptyAndOtherNodesAreUnreadable) {
    auto empty = fetch("empty");
    ASSERT_FALSE(empty.error);
    EXPECT_EQ(readFile(*empty.file), "");

    auto secret = fetch("secret");
    expectError(secret, FP::Error::coreDomain, 257);
    // The refusal carries the text of contentUnavailable, so the user reads the service's reason
    // even though the error's domain and code are those of the core domain.
    EXPECT_EQ(FP::Error::from(secret.error)->localizedDescription(), DriveAPIError::contentUnavailable().localizedDescription());
    EXPECT_TRUE(logged("fetchContents: 本体を取得できない（閲覧権限なし・スキャン中・アップロード中）" +
                       DriveLog::redactedName("秘密.pdf")));
    // Neither fetch gets as far as a download: the empty file is produced without one, and the
    // refusal is given without one.
    EXPECT_TRUE(downloads().empty());
}

TEST_F(FetchContentsTest, FailedDownloadsAnswerTheirErrorAndLeaveNoTemporaryFile) {
    // An empty addressFault or an absent downloadFault leaves that step working. Each case below
    // breaks exactly one of the two, so its failure can be put down to that step.
    struct Case {
        std::string name;
        std::string addressFault;  // a reply of nodes/file/large, or none
        std::optional<Emulator::Fault> downloadFault;
    };
    Emulator::Fault truncated;
    truncated.truncateAfter = 1000;
    const std::vector<Case> cases = {
        {"truncated", "", truncated},
        {"refused", "", answer(404, "gone")},
        {"another scheme", R"({"url": "ftp://127.0.0.1/large"})", std::nullopt},
        {"plain http elsewhere", R"({"url": "http://downloads.example.com/large"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address reply tells the extension where to download from. Replacing it tests which
        // addresses are accepted, while the download fault leaves the address alone and spoils the
        // transfer.
        if (!c.addressFault.empty()) service->addFault("nodes/file/large", answer(200, c.addressFault));
        if (c.downloadFault) service->addFault("download/large", *c.downloadFault);
        auto fetched = fetch("large");
        EXPECT_TRUE(fetched.error);
        EXPECT_FALSE(fetched.file);
        // Checked inside the loop, so a leftover is reported under the name of the case that made
        // it.
        EXPECT_TRUE(temporaryLeftovers().empty());
    }
}

TEST_F(FetchContentsTest, AFetchWhoseTemporaryFileCannotBeMadeIsAnsweredOnceWithAnError) {
    breakPrivateTemporaryDirectory();
    // The counter and the promise are held by shared pointers because the callback may be copied
    // and a std::promise cannot be; the copies then share one count and one result.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Fetched>>();
    auto future = promise->get_future();
    extension().fetchContents(FP::ItemIdentifier("large"), std::nullopt, FP::Request{fs::path("/usr/bin/nautilus")},
                              [calls, promise](std::optional<fs::path> file, FP::ItemPointer item, std::exception_ptr error) {
                                  // A second set_value would throw inside the callback. Later
                                  // calls are therefore just counted, and show up in the check of
                                  // the count below.
                                  if (++*calls == 1) promise->set_value(Fetched{std::move(file), std::move(item), error});
                              });
    auto fetched = wait(future);
    // Waits up to 3000 × 5 ms, about 15 seconds, for background work to end, so that a late second
    // answer has its chance to arrive before the count is read.
    for (int i = 0; i < 3000 && extension().backgroundTaskCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Restored ahead of the checks, so the directory is usable again whatever they find.
    restorePrivateTemporaryDirectory();
    EXPECT_TRUE(fetched.error);
    EXPECT_FALSE(fetched.file);
    EXPECT_FALSE(fetched.item);
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(FetchContentsTest, AStalledDownloadFailsOnceItsIdleLimitPassesOnTheClock) {
    DriveAPIClient::setDownloadIdleClock(clock);
    service->addFault("download/large", stall());
    auto [progress, future] = startFetch("large");
    // The clock moves after the download request has arrived, so the 301 seconds fall into the
    // transfer and not before it. No real time has to pass.
    ASSERT_TRUE(waitForDownloadRequest());
    clock->advance(std::chrono::seconds(301));
    auto fetched = wait(future);
    try {
        // The concrete type behind an exception_ptr can be examined by rethrowing it. The error
        // must arrive as a TransportError of kind timedOut; any other type falls to the last
        // handler and is reported with its description.
        if (fetched.error) std::rethrow_exception(fetched.error);
        ADD_FAILURE() << "the stalled fetch succeeded";
    } catch (const Platform::TransportError& error) {
        EXPECT_EQ(error.kind, Platform::TransportError::Kind::timedOut);
    } catch (...) {
        ADD_FAILURE() << FP::describe(fetched.error);
    }
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(FetchContentsTest, CancellingTheProgressEndsTheDownloadAndLeavesNoTemporaryFile) {
    service->addFault("download/large", stall());
    auto [progress, future] = startFetch("large");
    // Cancelling after the request has arrived tests a transfer under way, not a fetch that never
    // began.
    ASSERT_TRUE(waitForDownloadRequest());
    progress->cancel();
    // A cancelled fetch still calls its completion handler; without that answer this wait would
    // not get a result.
    auto fetched = wait(future);
    EXPECT_TRUE(fetched.error);
    EXPECT_FALSE(fetched.file);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(FetchContentsTest, InvalidatingTheExtensionCancelsTheFetchesStillRunning) {
    service->addFault("download/large", stall());
    auto [progress, future] = startFetch("large");
    ASSERT_TRUE(waitForDownloadRequest());
    extension().invalidate();  // returns once the fetch has ended
    EXPECT_TRUE(progress->isCancelled());
    // A wait of zero seconds accepts no delay: the answer must have been delivered before
    // invalidate returned, not shortly afterwards.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(future.get().error);
    EXPECT_EQ(extension().backgroundTaskCount(), 0u);
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(FetchContentsTest, ADownloadedImageHasItsThumbnailCachedBeforeTheCompletion) {
    const DriveNode node = *DriveSharedState::openMetadataStore().node("photo");
    // The cache file depends on the content version as well as the id, so its path is worked out
    // from the stored node before the fetch starts.
    const fs::path thumbnail = Thumbnails::cacheFile("photo", DriveItem::contentVersionData(node), Thumbnails::cachedSide);
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    extension().fetchContents(FP::ItemIdentifier("photo"), std::nullopt, FP::Request{},
                              [promise, thumbnail](std::optional<fs::path> file, FP::ItemPointer, std::exception_ptr error) {
                                  // Existence is tested inside the completion handler. A test made
                                  // after the future is ready would also pass if the thumbnail
                                  // were written a moment too late.
                                  promise->set_value(file && !error && fs::exists(thumbnail));
                              });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    auto picture = TestImages::decode(readFile(thumbnail));
    EXPECT_EQ(picture.width, 2048);
    // The width is the longer side and sets the scale: 700 × 2048 / 2100 is 682.67, which rounds
    // to 683.
    EXPECT_EQ(picture.height, 683);  // 2100 × 700 fitted into 2048
    // A file that is not an image gets none.
    ASSERT_FALSE(fetch("memo").error);
    // The one entry is the photo's thumbnail from above; fetching the text file must not add a
    // second.
    EXPECT_EQ(std::distance(fs::directory_iterator(Thumbnails::folder()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ExtensionTest
