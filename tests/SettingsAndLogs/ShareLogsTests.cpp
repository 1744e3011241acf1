/*
 * Shares log files and submits queued crash days through the controller, then checks the result
 * from three sides: the archives and requests that the service recorded, the lines added to the
 * log, and the error that came back. Each test first sets up its state (account, settings, dated
 * log files, queued days), then makes one controller call through run and reads the records
 * afterwards. Both fixtures run the base set-up before they make the controller, so a derived
 * set-up must keep that order. The service records and the crash queue are the shared state that
 * the assertions read.
 */
#include "Shared/DriveAPIError.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveSettings.h"
#include "tests/SettingsAndLogs/LogsFixture.h"

namespace LogsTest {
namespace {

class ShareLogsTest : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        makeController();
    }
    // Progress values are dropped. A failed share leaves here as an exception, which is what the
    // failure tests catch.
    void share(const std::string& description, std::vector<DriveLog::File> files) {
        run(controller->shareLogs(description, std::move(files), [](double) {}));
    }
    DriveLog::File file(const std::string& name) {
        // The lookup goes through the log's own listing, so a name that the listing does not
        // accept fails here as well. A miss marks the test as failed and returns an empty File
        // instead of stopping it.
        for (const auto& f : DriveLog::files())
            if (f.id() == name) return f;
        ADD_FAILURE() << name;
        return {};
    }
    // The report has to be the first entry of the archive. The expectations do not end the
    // function, but the at calls throw when an upload or an entry is absent, so nothing is read
    // out of range.
    json storedReport(std::size_t upload = 0) {
        auto uploads = service->logUploads();
        EXPECT_GT(uploads.size(), upload);
        auto entries = Zip::readArchive(uploads.at(upload).bytes);
        EXPECT_FALSE(entries.empty());
        return json::parse(entries.at(0).data);
    }
};

// The second file of 2026-12-15, not its first, is chosen: 2026-12-15_000.log exists but must
// appear neither in the report nor in the log line.
TEST_F(ShareLogsTest, FilesChosenNewestFirstAreLoggedInThatOrderAndStoredOldestFirst) {
    DriveSharedState::setCurrentAccount(driveAccount);
    writeLog("2026-12-14", 0, lines("a", 3));
    writeLog("2026-12-15", 0, lines("b", 3));
    writeLog("2026-12-15", 1, lines("c", 3));

    // The leading blanks and the trailing line break are there to be trimmed; the stored
    // description below has neither.
    share("  同期が止まる\n", {file("2026-12-15_001.log"), file("2026-12-14_000.log")});

    auto report = storedReport();
    EXPECT_EQ(report["LogFiles"], json({"2026-12-14_000.log", "2026-12-15_001.log"}));
    EXPECT_EQ(report["Description"], "同期が止まる");
    EXPECT_TRUE(loggedStartingWith("log: ログを共有します: 2026-12-15_001.log, 2026-12-14_000.log ("));
    EXPECT_TRUE(logged(" bytes) → acme/taro"));
    EXPECT_TRUE(logged("log: ログの共有が完了しました"));
    auto uploads = service->logUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].committed);
    // Asserted, not expected, because the next line dereferences it.
    ASSERT_TRUE(uploads[0].file);
    EXPECT_EQ(Zip::unzipTest(*uploads[0].file).status, 0);
    EXPECT_TRUE(service->logRefusals().empty());
    // The account is set at this point, yet requests to the log paths must go out without its
    // Authorization header.
    for (const auto& record : service->requests()) {
        if (record.path.starts_with("/api/v1/log")) {
            EXPECT_FALSE(record.headers.contains("Authorization")) << record.path;
        }
    }
}

TEST_F(ShareLogsTest, ADescriptionOfBlanksGivesNoDescription) {
    DriveSharedState::setCurrentAccount(driveAccount);
    writeLog("2026-12-15", 0, lines("a", 3));
    // U+3000 is the ideographic space. It counts as blank too, so nothing is left after trimming
    // and the key is left out instead of being stored empty.
    share(" \n\t\u3000\n", {file("2026-12-15_000.log")});
    EXPECT_FALSE(storedReport().contains("Description"));
}

TEST_F(ShareLogsTest, WithoutAnAccountNothingIsSentOrLogged) {
    writeLog("2026-12-15", 0, lines("a", 3));
    // Counted before the call, so that only lines added by the share itself can change the result.
    auto before = logLines().size();
    try {
        share("x", {file("2026-12-15_000.log")});
        ADD_FAILURE() << "no failure";
    } catch (const DriveAPIError& e) {
        EXPECT_EQ(e.kind(), DriveAPIError::Case::invalidResponse);
    }
    EXPECT_TRUE(logCalls().empty());
    EXPECT_EQ(logLines().size(), before);
}

// Which step fails decides whether a cancel follows; the error is always the failed step's.
TEST_F(ShareLogsTest, AFailedStepIsCancelledOnlyAfterARegistrationAndItsErrorIsThrownAndLogged) {
    // The path pattern that gets the fault, and whether a cancel request is expected afterwards.
    struct Case {
        std::string failingPath;
        bool cancels;
    };
    // A failure of log is the registration itself failing, so there is nothing to cancel yet; the
    // file and commit steps come after it.
    for (const Case& c : {Case{"log/commit/*", true}, Case{"log/file/*", true}, Case{"log", false}}) {
        SCOPED_TRACE(c.failingPath);
        // Recorded calls and faults outlive a round. Clearing both keeps the cancel count and the
        // last call about this round alone.
        service->clearRequests();
        service->clearFaults();
        DriveSharedState::setCurrentAccount(driveAccount);
        writeLog("2026-12-15", 0, lines("a", 3));
        service->addFault(c.failingPath, failing(500));
        try {
            share("", {file("2026-12-15_000.log")});
            ADD_FAILURE() << "no failure";
        } catch (const DriveAPIError& e) {
            EXPECT_EQ(e.kind(), DriveAPIError::Case::http);
            EXPECT_EQ(e.status(), 500);
        }
        auto calls = logCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& p) { return p.starts_with("log/cancel/"); }),
                  c.cancels ? 1 : 0);
        // The cancel must also be the last call: no step is tried after it.
        if (c.cancels) {
            EXPECT_TRUE(calls.back().starts_with("log/cancel/"));
        }
        EXPECT_TRUE(loggedStartingWith("log: ログの共有に失敗: "));
    }
}

class CrashAtLaunchTest : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        makeController();
    }
    void queue(const std::string& day) {
        // Both times come from the test clock, so a queued report does not depend on when the test
        // runs.
        DriveCrashReporter::enqueue({day, clock->now(), 0, clock->now() - std::chrono::hours(2)});
    }
    std::size_t queued() { return DriveCrashReporter::loadPending().size(); }
};

// Account, log file and queued days are all present, so the setting, left at its default, is the
// one thing that holds the reports back.
TEST_F(CrashAtLaunchTest, WithTheSettingOffNothingIsSentOrLogged) {
    DriveSharedState::setCurrentAccount(driveAccount);
    writeLog("2026-12-14", 0, lines("a", 3));
    queue("2026-12-14");
    queue("2026-12-15");
    auto before = logLines().size();
    run(controller->submitPendingCrashReport());
    EXPECT_TRUE(logCalls().empty());
    EXPECT_EQ(logLines().size(), before);
    EXPECT_EQ(queued(), 2u);
}

TEST_F(CrashAtLaunchTest, WithoutAnAccountTheReportsWaitWithTheirCount) {
    DriveSettings::defaults().set(DriveSettings::Key::shareLogsOnCrash, true);
    DriveSettings::defaults().set(DriveSettings::Key::company, "acme");  // no login id: no account
    writeLog("2026-12-14", 0, lines("a", 3));
    queue("2026-12-14");
    queue("2026-12-15");
    run(controller->submitPendingCrashReport());
    EXPECT_TRUE(logCalls().empty());
    // The number in the message is the size of the queue, two here.
    EXPECT_TRUE(logged("crash: 提供先のログイン情報が無いためクラッシュレポートを保留します（2 件）"));
    EXPECT_EQ(queued(), 2u);
}

TEST_F(CrashAtLaunchTest, OneDaySentAndOneFailedGiveOneLineEach) {
    DriveSettings::defaults().set(DriveSettings::Key::shareLogsOnCrash, true);
    DriveSharedState::setCurrentAccount(driveAccount);
    writeLog("2026-12-13", 0, lines("a", 3));
    writeLog("2026-12-14", 0, lines("b", 3));
    queue("2026-12-13");
    queue("2026-12-14");
    // The fault is used up by one commit: 2026-12-13 goes first and fails, then 2026-12-14 meets
    // no fault and is sent.
    Emulator::Fault once = failing(500);
    service->addFault("log/commit/*", once);
    run(controller->submitPendingCrashReport());
    EXPECT_TRUE(logged("crash: クラッシュレポートを提供しました: 2026-12-14"));
    EXPECT_TRUE(logged("crash: クラッシュレポートの提供に失敗（次回起動時に再試行）: 2026-12-13"));
    // A sent day leaves the queue at once, while a failed one stays for a later attempt.
    auto left = DriveCrashReporter::loadPending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].day, "2026-12-13");
}

}  // namespace
}  // namespace LogsTest
