/*
 * Runs the crash reporter against real files: the run marker that tells whether the previous run
 * ended properly, the queue of days still to be reported, and the stored diagnostic payloads.
 * Tests put a marker or queue on disk, call the reporter, and check both its answer and the files
 * left behind, since those files carry the state from one call to the next. The fixture clock
 * reads 2026-12-15T00:41:07Z, or 09:41:07 in the local zone, so UTC and local days can differ.
 */
#include "tests/CrashReports/CrashReportFixture.h"

#include "Platform/Process.h"
#include "Shared/DriveCrashReporter.h"
#include "Shared/ISO8601Date.h"

#include <limits>
#include <unistd.h>

namespace CrashReportTest {
namespace {

using DriveCrashReporter::Pending;

class CrashReporterTest : public CrashReportFixture {
protected:
    static std::string iso(Platform::TimePoint t) { return ISO8601Date::string(t); }

    // The id of a child that has run and been reaped: no process has it any more.
    static pid_t reapedPid() {
        // An exited child stays a zombie and keeps its id until it is waited for, so without the
        // wait the process would still seem to exist.
        auto pid = Platform::Process::spawn("/bin/true", {});
        EXPECT_TRUE(pid);
        EXPECT_EQ(Platform::Process::wait(*pid), 0);
        return *pid;
    }

    void writeMarker(const std::string& text) { writeFile(DriveCrashReporter::runMarkerURL(), text); }
    void writeMarker(Platform::TimePoint startedAt, pid_t pid) {
        writeMarker(json({{"startedAt", iso(startedAt)}, {"pid", pid}, {"version", "0.9.0"}}).dump());
    }

    // Both times are whole seconds because the queue file stores no fractions; entries then
    // compare equal after a round trip. They are 2027-01-15T08:00:00Z and, 10,000 seconds earlier,
    // 05:13:20Z.
    static Pending pending(const std::string& day, int attempts = 0) {
        return Pending{day, Platform::fromUnixSeconds(1'800'000'000), attempts, Platform::fromUnixSeconds(1'799'990'000)};
    }
    static std::vector<std::string> days(const std::vector<Pending>& queue) {
        std::vector<std::string> out;
        for (const auto& p : queue) out.push_back(p.day);
        return out;
    }
};

TEST_F(CrashReporterTest, TheMarkerOfALivingProcessIsConsumedWithoutAReport) {
    const auto startedAt = clock->now();
    // The marker records this test process's own id, so the run it describes is still alive when
    // detection looks.
    DriveCrashReporter::writeRunMarker(startedAt);
    auto written = json::parse(readFile(DriveCrashReporter::runMarkerURL()));
    EXPECT_EQ(written, json({{"startedAt", "2026-12-15T00:41:07Z"}, {"pid", ::getpid()}, {"version", "1.0.0"}}));

    EXPECT_FALSE(DriveCrashReporter::detectAbnormalTermination(clock->now()));
    EXPECT_FALSE(fs::exists(DriveCrashReporter::runMarkerURL()));

    DriveCrashReporter::writeRunMarker(clock->now());
    DriveCrashReporter::clearRunMarker();
    EXPECT_FALSE(fs::exists(DriveCrashReporter::runMarkerURL()));
    DriveCrashReporter::clearRunMarker();  // a missing marker is no error
}

TEST_F(CrashReporterTest, TheMarkerOfAReapedProcessReportsTheNewestLogDay) {
    // Three days compete here: the run started on the 13th, its newest log is from the 14th, and
    // detection happens on the 15th. The log day wins.
    const auto startedAt = localTime(2026, 12, 13, 22, 0, 0);
    writeLog("2026-12-13", 0, "a");
    writeLog("2026-12-14", 1, "b");
    writeLog("2026-12-14", 0, "c");
    writeMarker(startedAt, reapedPid());

    auto report = DriveCrashReporter::detectAbnormalTermination(clock->now());
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (Pending{"2026-12-14", clock->now(), 0, startedAt}));
    EXPECT_FALSE(fs::exists(DriveCrashReporter::runMarkerURL()));
    EXPECT_FALSE(DriveCrashReporter::detectAbnormalTermination(clock->now()));  // consumed
}

TEST_F(CrashReporterTest, WithoutLogFilesTheReportNamesTheLocalDayTheRunStarted) {
    // 20:30 UTC on the 14th is 05:30 on the 15th in Tokyo.
    const auto startedAt = *ISO8601Date::date("2026-12-14T20:30:00Z");
    // No log is written in this test, so the start time decides the day. Taking its UTC day would
    // give 2026-12-14.
    writeMarker(startedAt, reapedPid());
    auto report = DriveCrashReporter::detectAbnormalTermination(clock->now());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->day, "2026-12-15");
    EXPECT_EQ(report->previousStartedAt, startedAt);
}

TEST_F(CrashReporterTest, AMarkerThatDoesNotDecodeIsNoReportAndIsLeftForTheNewOne) {
    // The markers with a bad date name a dead process, so a decoder that let the date through
    // would go on to return a report and fail the test.
    const pid_t gone = reapedPid();
    // The cases break the JSON itself, the top-level type, the date format, or the pid, which must
    // be a number of at least 1. To POSIX kill(), 0 means the caller's process group and -1 every
    // process it may signal, so neither identifies one run.
    const std::vector<std::string> markers = {
        "not json",
        "[]",
        json({{"startedAt", "2026-12-15T00:41:07.500Z"}, {"pid", gone}, {"version", "1"}}).dump(),  // a fraction
        json({{"startedAt", "2026-12-15 00:41:07"}, {"pid", gone}, {"version", "1"}}).dump(),
        json({{"startedAt", "2026-12-15T00:41:07Z"}, {"version", "1"}}).dump(),
        json({{"startedAt", "2026-12-15T00:41:07Z"}, {"pid", "12"}, {"version", "1"}}).dump(),
        json({{"startedAt", "2026-12-15T00:41:07Z"}, {"pid", 0}, {"version", "1"}}).dump(),  // a process group
        json({{"startedAt", "2026-12-15T00:41:07Z"}, {"pid", -1}, {"version", "1"}}).dump(),
    };
    for (const auto& text : markers) {
        SCOPED_TRACE(text);
        writeMarker(text);
        EXPECT_FALSE(DriveCrashReporter::detectAbnormalTermination(clock->now()));
        // A marker that decodes is removed by detection; one that does not stays byte for byte
        // until the next write replaces it.
        EXPECT_EQ(readFile(DriveCrashReporter::runMarkerURL()), text);
        DriveCrashReporter::writeRunMarker(clock->now());
        EXPECT_EQ(json::parse(readFile(DriveCrashReporter::runMarkerURL()))["pid"], ::getpid());
    }
}

TEST_F(CrashReporterTest, TheQueueKeepsTheFirstDetectionOfADayAndVanishesWhenEmpty) {
    Pending first = pending("2026-12-14");
    first.previousStartedAt.reset();
    DriveCrashReporter::enqueue(first);
    Pending later = pending("2026-12-14");
    later.detectedAt += std::chrono::hours(3);
    // The day is already queued, so this entry is dropped and the 08:00 detection stands, not the
    // one at 11:00.
    DriveCrashReporter::enqueue(later);
    DriveCrashReporter::enqueue(pending("2026-12-15"));

    EXPECT_EQ(DriveCrashReporter::loadPending(), (std::vector<Pending>{first, pending("2026-12-15")}));
    // A missing start time leaves its key out instead of writing null.
    EXPECT_EQ(json::parse(readFile(DriveCrashReporter::pendingURL())),
              json::parse(R"([{"day":"2026-12-14","detectedAt":"2027-01-15T08:00:00Z","attempts":0},
                              {"day":"2026-12-15","detectedAt":"2027-01-15T08:00:00Z","attempts":0,
                               "previousStartedAt":"2027-01-15T05:13:20Z"}])"));

    DriveCrashReporter::removePending("2026-12-14");
    EXPECT_EQ(days(DriveCrashReporter::loadPending()), std::vector<std::string>{"2026-12-15"});
    DriveCrashReporter::removePending("2026-12-15");
    EXPECT_FALSE(fs::exists(DriveCrashReporter::pendingURL()));  // never "[]"
    DriveCrashReporter::savePending({});
    EXPECT_FALSE(fs::exists(DriveCrashReporter::pendingURL()));
}

TEST_F(CrashReporterTest, AnEntryGoesAtItsFifthFailedAttempt) {
    DriveCrashReporter::enqueue(pending("2026-12-14"));
    DriveCrashReporter::enqueue(pending("2026-12-15"));
    // Four failures take the count from 0 to 4, one short of the limit, and leave the other day's
    // count alone.
    for (int i = 0; i < 4; ++i) DriveCrashReporter::recordFailure("2026-12-14");
    auto queue = DriveCrashReporter::loadPending();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].attempts, 4);
    EXPECT_EQ(queue[1].attempts, 0);

    DriveCrashReporter::recordFailure("2026-12-01");  // not queued: nothing changes
    EXPECT_EQ(DriveCrashReporter::loadPending(), queue);
    DriveCrashReporter::recordFailure("2026-12-14");
    EXPECT_EQ(days(DriveCrashReporter::loadPending()), std::vector<std::string>{"2026-12-15"});
    for (int i = 0; i < 5; ++i) DriveCrashReporter::recordFailure("2026-12-15");
    EXPECT_FALSE(fs::exists(DriveCrashReporter::pendingURL()));

    // A hand-edited count at the largest integer is past the limit: the entry goes, nothing overflows.
    auto edited = pending("2026-12-16");
    // The helper takes an int, so the 64-bit maximum is set on the field. Adding 1 to it would
    // overflow a signed integer, which is undefined in C++.
    edited.attempts = std::numeric_limits<std::int64_t>::max();
    DriveCrashReporter::savePending({edited});
    DriveCrashReporter::recordFailure("2026-12-16");
    EXPECT_FALSE(fs::exists(DriveCrashReporter::pendingURL()));
}

TEST_F(CrashReporterTest, AQueueThatDoesNotDecodeIsEmpty) {
    for (const std::string text : {
             R"([{"day":"2026-12-14","detectedAt":"2027-01-15T08:00:00.250Z","attempts":0}])",
             R"([{"day":"2026-12-14","detectedAt":"2027-01-15T08:00:00Z"}])",
             R"({"day":"2026-12-14"})",
             "[",
         }) {
        writeFile(DriveCrashReporter::pendingURL(), text);
        EXPECT_TRUE(DriveCrashReporter::loadPending().empty()) << text;
    }
    // Dates with a zone offset are internet date-times too.
    writeFile(DriveCrashReporter::pendingURL(), R"([{"day":"d","detectedAt":"2027-01-15T17:00:00+09:00","attempts":2}])");
    auto queue = DriveCrashReporter::loadPending();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].detectedAt, *ISO8601Date::date("2027-01-15T08:00:00Z"));
}

TEST_F(CrashReporterTest, DiagnosticsAreKeptByTimeOfReceiptAndListedPerDay) {
    // The length is passed because the text starts with a NUL byte, at which a plain literal would
    // end. Payloads are kept as raw bytes, valid JSON or not.
    const std::string late = R"({"hang": true})", early = std::string("\x00\xFF binary", 9);
    // Saved before the earlier one, so the listing has to sort and cannot follow the order of
    // saving.
    auto lateFile = DriveCrashReporter::saveDiagnostic(late, localTime(2026, 12, 15, 19, 15, 0));
    auto earlyFile = DriveCrashReporter::saveDiagnostic("replaced", localTime(2026, 12, 15, 8, 0, 0, 100));
    // File names go down to the second, so both saves share 2026-12-15_080000.json and the second
    // content replaces the first.
    earlyFile = DriveCrashReporter::saveDiagnostic(early, localTime(2026, 12, 15, 8, 0, 0, 900));  // same second
    DriveCrashReporter::saveDiagnostic("other day", localTime(2026, 12, 14, 23, 59, 59));
    writeFile(DriveCrashReporter::diagnosticsDirectory() / "2026-12-15_120000.txt", "not a payload");

    ASSERT_TRUE(lateFile && earlyFile);
    EXPECT_EQ(lateFile->filename(), "2026-12-15_191500.json");
    EXPECT_EQ(readFile(*earlyFile), early);
    EXPECT_EQ(DriveCrashReporter::diagnosticFiles("2026-12-15"), (std::vector<fs::path>{*earlyFile, *lateFile}));
    EXPECT_EQ(DriveCrashReporter::diagnosticFiles("2026-12-14").size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(DriveCrashReporter::diagnosticsDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::remove_all(DriveCrashReporter::diagnosticsDirectory());
    EXPECT_TRUE(DriveCrashReporter::diagnosticFiles("2026-12-15").empty());
    fs::create_directories(DriveCrashReporter::diagnosticsDirectory().parent_path());
    // With a plain file on its path the directory cannot be created; the save then returns no path
    // instead of throwing.
    writeFile(DriveCrashReporter::diagnosticsDirectory(), "a file where the folder belongs");
    EXPECT_FALSE(DriveCrashReporter::saveDiagnostic("x", clock->now()));
}

TEST_F(CrashReporterTest, TheDescriptionNamesTheDayAndTheTimesInUTC) {
    Pending withStart = pending("2026-12-14");
    EXPECT_EQ(DriveCrashReporter::reportDescription(withStart),
              "Automatic crash report: the previous run ended abnormally. day=2026-12-14 "
              "detectedAt=2027-01-15T08:00:00Z previousStartedAt=2027-01-15T05:13:20Z");
    withStart.previousStartedAt.reset();
    EXPECT_EQ(DriveCrashReporter::reportDescription(withStart),
              "Automatic crash report: the previous run ended abnormally. day=2026-12-14 detectedAt=2027-01-15T08:00:00Z");
}

}  // namespace
}  // namespace CrashReportTest
