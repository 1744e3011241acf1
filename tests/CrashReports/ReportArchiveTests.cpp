/*
 * Builds report archives from log files on disk and reads them back with independent ZIP readers.
 * makeReportArchive takes an account, a description, a list of logs, diagnostic paths and a time,
 * and packs report.json in front of the files it could read; the report's LogFiles list has to
 * match the entries that follow. Other tests cover the export's file name and which account a
 * report names. Settings and state files are shared through the fixture, so within a test a later
 * step builds on what earlier ones stored.
 */
#include "tests/CrashReports/CrashReportFixture.h"

#include "Platform/SystemVersion.h"
#include "Shared/BuildConfig.h"
#include "Shared/DriveLogReport.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/ZipWriter.h"
#include "tests/support/ZipReaders.h"

namespace CrashReportTest {
namespace {

namespace Zip = VelmoraTest::ZipReaders;

class ReportArchiveTest : public CrashReportFixture {
protected:
    std::vector<std::string> names(const std::vector<Zip::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    fs::path store(const std::string& archive) {
        auto path = root / "report.zip";
        writeFile(path, archive);
        return path;
    }
};

TEST_F(ReportArchiveTest, TheReportComesFirstThenTheLogsOldestFirstThenTheDiagnostics) {
    // ZIP's DOS times count in steps of two seconds; the even seconds used for the logs come back
    // unchanged.
    const auto yesterday = localTime(2026, 12, 14, 23, 59, 30);
    auto oldest = writeLog("2026-12-14", 0, logLines("2026-12-14", 50), yesterday);
    // Numbers 2 and 10 become 002 and 010 in the file names, so name order and numeric order
    // agree.
    auto middle = writeLog("2026-12-15", 2, logLines("2026-12-15", 80), localTime(2026, 12, 15, 9, 0, 0));
    auto newest = writeLog("2026-12-15", 10, "short", localTime(2026, 12, 15, 9, 40, 2));
    auto diagnostic = root / "diag" / "2026-12-15_094000.json";
    writeFile(diagnostic, R"({"crash": 1})");
    setProductionBuildForTesting(false);
    DriveSettings::defaults().set(DriveSettings::Key::verboseLogging, true);

    auto listed = DriveLog::files();
    // Handed over newest first, against the expected order, so makeReportArchive has to sort for
    // itself.
    std::vector<DriveLog::File> newestFirst(listed.rbegin(), listed.rend());
    const auto now = clock->now();
    const std::string archive =
        DriveLog::makeReportArchive(account(), "アプリが落ちました / crash", newestFirst, {diagnostic}, now);

    auto entries = Zip::readArchive(archive);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"report.json", "2026-12-14_000.log", "2026-12-15_002.log",
                                                         "2026-12-15_010.log", "diagnostics/2026-12-15_094000.json"}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].data, readFile(oldest));
    EXPECT_EQ(entries[3].data, readFile(newest));
    EXPECT_EQ(entries[4].data, R"({"crash": 1})");
    // Log files keep their own times; the report and the diagnostics carry the time of making.
    const auto made = ZipWriter::dosDateTime(now);
    EXPECT_EQ((ZipWriter::DOSDateTime{entries[0].time, entries[0].date}), made);
    EXPECT_EQ((ZipWriter::DOSDateTime{entries[1].time, entries[1].date}), ZipWriter::dosDateTime(yesterday));
    EXPECT_EQ((ZipWriter::DOSDateTime{entries[2].time, entries[2].date}), ZipWriter::dosDateTime(localTime(2026, 12, 15, 9, 0, 0)));
    EXPECT_EQ((ZipWriter::DOSDateTime{entries[4].time, entries[4].date}), made);

    // report.json: pretty-printed, its keys in sorted order.
    const std::string text = entries[0].data;
    EXPECT_NE(text.find('\n'), std::string::npos);
    // Each search starts where the last key was found, so a key out of order is not found. After a
    // miss the position stays, and the remaining keys are still checked.
    std::size_t at = 0;
    for (const char* key : {"\"Build\"", "\"CreatedAt\"", "\"Description\"", "\"Domain\"", "\"DriveVersion\"",
                            "\"Environment\"", "\"LogFiles\"", "\"LoginId\"", "\"MacOSVersion\"", "\"VerboseLogging\""}) {
        auto found = text.find(key, at);
        EXPECT_NE(found, std::string::npos) << key << " in order in\n" << text;
        at = found == std::string::npos ? at : found;
    }
    auto report = DriveLog::Report::fromJSON(json::parse(text));
    EXPECT_EQ(report.description, "アプリが落ちました / crash");
    EXPECT_EQ(report.driveVersion, "1.0.0");
    EXPECT_EQ(report.build, "1");
    EXPECT_EQ(report.macOSVersion, Platform::SystemVersion::operatingSystemVersionString());
    // Despite its name, the field describes the system the program runs on, including the name
    // given in /etc/os-release.
    EXPECT_NE(report.macOSVersion.find(Platform::SystemVersion::prettyName("/etc/os-release")), std::string::npos);
    EXPECT_EQ(report.environment, "production");
    EXPECT_EQ(report.domain, "acme");
    EXPECT_EQ(report.loginId, "taro");
    EXPECT_TRUE(report.verboseLogging);
    // Diagnostics are listed with their folder prefix, exactly as their entries are named;
    // report.json does not list itself.
    EXPECT_EQ(report.logFiles, (std::vector<std::string>{"2026-12-14_000.log", "2026-12-15_002.log", "2026-12-15_010.log",
                                                        "diagnostics/2026-12-15_094000.json"}));
    EXPECT_EQ(report.createdAt, "2026-12-15T00:41:07Z");

    auto tested = Zip::unzipTest(store(archive));
    EXPECT_EQ(tested.status, 0) << tested.output;
    auto python = Zip::pythonRead(root / "report.zip", false);
    EXPECT_EQ(python["entries"].size(), 5u);
    EXPECT_EQ(python["entries"][1]["dateTime"], json({2026, 12, 14, 23, 59, 30}));
}

TEST_F(ReportArchiveTest, AFileDeletedAfterTheListingIsLeftOutOfTheArchiveAndTheList) {
    writeLog("2026-12-15", 0, logLines("2026-12-15", 10));
    auto gone = writeLog("2026-12-15", 1, "gone");
    writeLog("2026-12-15", 2, "kept");
    auto listed = DriveLog::files();
    // The listing still holds this file, as can happen between a listing and a later read on a
    // live system.
    fs::remove(gone);

    const std::string archive = DriveLog::makeReportArchive(std::nullopt, std::nullopt, listed, {root / "nope.json"}, clock->now());
    auto entries = Zip::readArchive(archive);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"report.json", "2026-12-15_000.log", "2026-12-15_002.log"}));
    // The list is made from the files that could be read, so it names neither the deleted log nor
    // the missing diagnostic.
    EXPECT_EQ(json::parse(entries.at(0).data)["LogFiles"], json({"2026-12-15_000.log", "2026-12-15_002.log"}));
    EXPECT_EQ(Zip::unzipTest(store(archive)).status, 0);
}

TEST_F(ReportArchiveTest, WithoutFilesAndAccountTheReportStandsAlone) {
    // The empty vector is spelled out because a bare {} would make the optional parameter empty,
    // and that selects every log file.
    const std::string archive = DriveLog::makeReportArchive(std::nullopt, std::nullopt, std::vector<DriveLog::File>{}, {}, clock->now());
    auto entries = Zip::readArchive(archive);
    ASSERT_EQ(names(entries), std::vector<std::string>{"report.json"});
    auto report = json::parse(entries[0].data);
    EXPECT_EQ(report["LogFiles"], json::array());
    EXPECT_FALSE(report.contains("Domain") || report.contains("LoginId") || report.contains("Description"));
    EXPECT_EQ(report["VerboseLogging"], false);

    // No list at all means every log file.
    writeLog("2026-12-15", 0, "a");
    writeLog("2026-12-14", 3, "b");
    auto all = Zip::readArchive(DriveLog::makeReportArchive(std::nullopt, std::nullopt, std::nullopt, {}, clock->now()));
    EXPECT_EQ(names(all), (std::vector<std::string>{"report.json", "2026-12-14_003.log", "2026-12-15_000.log"}));
}

TEST_F(ReportArchiveTest, AReportThatCannotBeEncodedIsAnEmptyObject) {
    DriveLog::Report report;
    // The bytes FF and FE do not occur in UTF-8, so this text cannot become a JSON string;
    // encoding gives {} instead of throwing.
    report.description = std::string("\xFF\xFE not UTF-8");
    EXPECT_EQ(report.encoded(), "{}");
}

TEST_F(ReportArchiveTest, TheExportIsNamedAfterTheLocalTime) {
    EXPECT_EQ(DriveLog::shareArchiveName(localTime(2025, 3, 4, 9, 5, 7)), "VelmoraDrive-log-20250304-090507.zip");
}

TEST_F(ReportArchiveTest, TheReportAccountIsTheCurrentThenTheActiveThenTheRemembered) {
    // The sources are added from lowest to highest priority and none is removed, so each new
    // result shows that a source outranks those before it.
    auto& settings = DriveSettings::defaults();
    settings.set(DriveSettings::Key::company, "acme");
    settings.set(DriveSettings::Key::loginId, "");
    EXPECT_FALSE(DriveLog::reportAccount());  // an empty login id is no account

    settings.set(DriveSettings::Key::loginId, "hanako");
    EXPECT_EQ(DriveLog::reportAccount(), (DriveSharedState::Account{"acme", "hanako", std::nullopt}));

    // A state file that does not parse counts as absent, so the remembered settings still apply.
    writeFile(DriveSharedState::stateDirectory() / "active-account.json", "{broken");
    EXPECT_EQ(DriveLog::reportAccount(), (DriveSharedState::Account{"acme", "hanako", std::nullopt}));
    DriveSharedState::writeJSON(DriveSharedState::Account{"beta", "jiro", 9}, DriveSharedState::stateDirectory() / "active-account.json");
    EXPECT_EQ(DriveLog::reportAccount(), (DriveSharedState::Account{"beta", "jiro", 9}));

    DriveSharedState::setCurrentAccount(account());
    EXPECT_EQ(DriveLog::reportAccount(), account());
}

}  // namespace
}  // namespace CrashReportTest
