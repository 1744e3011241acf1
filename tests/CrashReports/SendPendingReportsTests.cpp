/*
 * Sends queued crash days through the full upload path against the emulated service. For a queued
 * day the sender packs that day's logs and diagnostics, registers, uploads and commits; success
 * takes the day off the queue, while a failure adds to its attempt count and the sender moves on
 * to the next day. Tests set up logs, queue and faults first, then call send and compare the
 * outcome, the recorded calls and the queue file.
 */
#include "tests/CrashReports/CrashReportFixture.h"

#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveLogReport.h"
#include "tests/support/ZipReaders.h"

namespace CrashReportTest {
namespace {

namespace Zip = VelmoraTest::ZipReaders;
using DriveCrashReporter::Pending;
using DriveCrashReporter::SendOutcome;

class SendPendingReportsTest : public CrashReportFixture {
protected:
    void SetUp() override {
        CrashReportFixture::SetUp();
        sendingTime = clock->now() + std::chrono::hours(30);  // the next start, a day later
    }

    void queue(const std::string& day, int attempts = 0) {
        DriveCrashReporter::enqueue(Pending{day, clock->now(), attempts, clock->now() - std::chrono::hours(2)});
    }

    SendOutcome send(std::optional<DriveSharedState::Account> to = account(), std::stop_token stop = {}) {
        return DriveCrashReporter::sendPendingReports(apiKey, DriveAPIClient::sharedSession(), to, sendingTime, stop);
    }

    std::vector<std::string> queuedDays() {
        std::vector<std::string> out;
        for (const auto& p : DriveCrashReporter::loadPending()) out.push_back(p.day);
        return out;
    }

    // The upload ids in order of registration.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& upload : service->logUploads()) out.push_back(upload.uploadId);
        return out;
    }

    Platform::TimePoint sendingTime;
};

TEST_F(SendPendingReportsTest, TheFirstDayFailsTheSecondIsSentAndOnlyTheFirstStaysQueued) {
    writeLog("2026-12-13", 0, logLines("2026-12-13", 200));
    writeLog("2026-12-14", 0, logLines("2026-12-14", 300));
    writeLog("2026-12-14", 1, logLines("2026-12-14", 10));
    writeLog("2026-12-15", 0, "not this day");
    DriveCrashReporter::saveDiagnostic(R"({"crash":true})", localTime(2026, 12, 14, 8, 0, 0));
    DriveCrashReporter::saveDiagnostic(R"({"other":true})", localTime(2026, 12, 13, 8, 0, 0));
    queue("2026-12-13");
    queue("2026-12-14");
    // The fault is used up by the first upload, that of the 13th, because days are sent in queue
    // order; the 14th then goes through.
    service->addFault("log/file/*", failing(500));

    EXPECT_EQ(send(), (SendOutcome{{"2026-12-14"}, {"2026-12-13"}}));

    auto left = DriveCrashReporter::loadPending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].day, "2026-12-13");
    EXPECT_EQ(left[0].attempts, 1);
    auto uploads = ids();
    ASSERT_EQ(uploads.size(), 2u);
    // The failed upload is cancelled before the next day starts, and that day gets a registration
    // and id of its own.
    EXPECT_EQ(logCalls(), (std::vector<std::string>{"log", "log/file/" + uploads[0], "log/cancel/" + uploads[0], "log",
                                                    "log/file/" + uploads[1], "log/commit/" + uploads[1]}));

    // What support receives for the sent day: that day's logs and diagnostics, described by the day.
    auto sent = service->logUploads()[1];
    EXPECT_EQ(sent.domain, "acme");
    EXPECT_EQ(sent.loginId, "taro");
    // Thirty hours after 00:41:07Z on the 15th is 06:41:07Z on the 16th, 15:41:07 in Tokyo.
    EXPECT_EQ(sent.date, "2026-12-16T15:41:07");  // the time of sending
    ASSERT_TRUE(sent.file);
    EXPECT_EQ(Zip::unzipTest(*sent.file).status, 0);
    auto entries = Zip::readArchive(sent.bytes);
    ASSERT_FALSE(entries.empty());
    auto report = json::parse(entries[0].data);
    // The neighbouring days have logs too, and the 13th a diagnostic, so this shows that the
    // selection goes by day.
    EXPECT_EQ(report["LogFiles"], json({"2026-12-14_000.log", "2026-12-14_001.log", "diagnostics/2026-12-14_080000.json"}));
    EXPECT_TRUE(report["Description"].get<std::string>().starts_with(
        "Automatic crash report: the previous run ended abnormally. day=2026-12-14 "));
    EXPECT_EQ(report["Domain"], "acme");
}

// Which failures send a cancel: none without a registration, exactly one after it.
TEST_F(SendPendingReportsTest, ACancelFollowsOnlyAFailureAfterTheRegistration) {
    struct Case {
        std::string failingPath;
        std::vector<std::string> calls;  // with "<id>" for the upload id
    };
    const std::vector<Case> cases = {
        {"log", {"log"}},
        {"log/file/*", {"log", "log/file/<id>", "log/cancel/<id>"}},
        {"log/commit/*", {"log", "log/file/<id>", "log/commit/<id>", "log/cancel/<id>"}},
    };
    writeLog("2026-12-14", 0, "lines");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingPath);
        service->clearRequests();
        // The day is still queued after the first case, and enqueueing it again keeps the existing
        // entry, so the attempt count carries over from case to case.
        queue("2026-12-14");
        service->addFault(c.failingPath, failing(502));
        service->addFault("log/cancel/*", failing(500));  // a failing cancel changes nothing
        EXPECT_EQ(send(), (SendOutcome{{}, {"2026-12-14"}}));
        // Without a registration no cancel is sent, so its fault would otherwise stay waiting for
        // the next case.
        service->clearFaults();

        std::vector<std::string> expected;
        // When the registration itself fails there may be no upload to take an id from, and
        // calling back() on an empty list is undefined.
        const std::string id = c.failingPath == "log" ? "" : ids().back();
        for (auto call : c.calls) {
            if (auto at = call.find("<id>"); at != std::string::npos) call.replace(at, 4, id);
            expected.push_back(call);
        }
        EXPECT_EQ(logCalls(), expected);
    }
    EXPECT_EQ(DriveCrashReporter::loadPending().at(0).attempts, 3);
}

TEST_F(SendPendingReportsTest, ADayAtItsFifthFailureLeavesTheQueueButIsStillListedAsFailed) {
    writeLog("2026-12-14", 0, "lines");
    // Starting at four failures, one more reaches the limit of five.
    queue("2026-12-14", 4);
    service->addFault("log/file/*", failing(500));
    EXPECT_EQ(send(), (SendOutcome{{}, {"2026-12-14"}}));
    EXPECT_FALSE(fs::exists(DriveCrashReporter::pendingURL()));
}

TEST_F(SendPendingReportsTest, ADayWhoseLogsAreGoneIsDroppedSilently) {
    writeLog("2026-12-15", 0, "lines");
    // This day has no log file, so it appears neither as sent nor as failed and is not registered
    // with the service.
    queue("2026-11-01");
    queue("2026-12-15");
    EXPECT_EQ(send(), (SendOutcome{{"2026-12-15"}, {}}));
    EXPECT_TRUE(queuedDays().empty());
    EXPECT_EQ(service->logUploads().size(), 1u);
}

TEST_F(SendPendingReportsTest, NothingIsSentWithoutAnAccountOrAQueue) {
    writeLog("2026-12-15", 0, "lines");
    EXPECT_EQ(send(), SendOutcome{});
    queue("2026-12-15");
    // Without an account the day stays queued for a later start.
    EXPECT_EQ(send(std::nullopt), SendOutcome{});
    EXPECT_EQ(queuedDays(), std::vector<std::string>{"2026-12-15"});
    EXPECT_TRUE(logCalls().empty());
}

TEST_F(SendPendingReportsTest, AStopRequestLeavesTheQueueAsItWas) {
    writeLog("2026-12-15", 0, "lines");
    queue("2026-12-15");
    std::stop_source stop;
    // Requested before the call, so the sender has to look at the token before its first request.
    // Stopping does not count as a failed attempt.
    stop.request_stop();
    EXPECT_EQ(send(account(), stop.get_token()), SendOutcome{});
    EXPECT_EQ(DriveCrashReporter::loadPending().at(0).attempts, 0);
    EXPECT_TRUE(logCalls().empty());
}

}  // namespace
}  // namespace CrashReportTest
