/*
 * Exercises the daily log files from the write of a single line to retention, and then the bursts
 * that fold repeated lines into a summary. A line goes to the journal and to the current file of
 * its day; a full file makes the next number start, and the first line of a new day removes
 * expired files. Tests prepare the directory with files of a chosen size or date, move the
 * fixture's clock, log, and then compare listings, contents or the journal. The clock decides both
 * file names and timestamps, so it has to be set before the line is logged.
 */
#include "Platform/Bundle.h"
#include "Shared/BuildConfig.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogBurst.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedState.h"
#include "tests/support/TestEnvironment.h"

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Expected lines rely on the fixture's starting time, 2026-12-15 09:41:07.123 local time, and on
// its category, app.
class DriveLogTest : public VelmoraTest::IsolatedTest {
protected:
    fs::path logs() { return DriveLog::logsDirectory(); }

    // A file of the given size without writing its bytes (sizes are all the write path reads).
    void makeFile(const std::string& name, std::int64_t size) {
        fs::create_directories(logs());
        // There is no O_TRUNC, so an existing file keeps its contents and is only resized; one
        // test uses this to fill up a file that already holds a line. The assertions return from
        // this helper alone, and the calling test goes on.
        int fd = ::open((logs() / name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }

    // Keeps the order of the listing, so comparing with this also checks the sorting.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& f : DriveLog::files()) out.push_back(f.id());
        return out;
    }

    void enableVerbose() {
        // Both switches are needed, because a production build ignores the stored setting.
        setProductionBuildForTesting(false);
        DriveSettings::defaults().set(DriveSettings::Key::verboseLogging, true);
    }

    // The bytes of a line with a message of n ASCII characters.
    static std::int64_t lineBytes(std::size_t messageLength) {
        // The fixed part is 39 bytes and the line break adds one, so a line takes 40 bytes plus
        // its message. This holds for the category app at level info only.
        return static_cast<std::int64_t>(std::string("[2026-12-15 09:41:07.123] [app] [info] ").size() + messageLength + 1);
    }
};

TEST_F(DriveLogTest, CategoryFollowsTheBundleIdentifier) {
    // The main identifier is a special case, as its last part would give drive. Otherwise the last
    // part that is not empty counts, so a trailing dot is skipped, and an identifier of dots alone
    // gives a question mark.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.ostrane-storage.velmora.drive", "app"},
        {"com.ostrane-storage.velmora.drive.fp", "fp"},
        {"com.ostrane-storage.velmora.drive.fpui", "fpui"},
        {"org.example.tool", "tool"},
        {"org.example.", "example"},
        {"single", "single"},
        {"...", "?"},
        {"", ""},
    };
    for (const auto& [identifier, expected] : cases) {
        Platform::BundleInfo info;
        // The empty row leaves the field unset, which tests a program without an identifier.
        if (!identifier.empty()) info.identifier = identifier;
        Platform::Bundle::setMain(info);
        DriveLog::resetForTesting();
        EXPECT_EQ(DriveLog::category(), expected) << identifier;
    }
}

TEST_F(DriveLogTest, WritesOneFormattedLineAndMirrorsItToTheJournal) {
    DriveLog::log(DriveLog::Level::info, "refresh: トークンをローテーションしました");
    // A line break given to log itself is written as it is, so this one call fills two lines of
    // the file. Escaping is done by the functions for fixed messages.
    DriveLog::log(DriveLog::Level::error, "two\nlines");
    EXPECT_EQ(readFile(logs() / "2026-12-15_000.log"),
              "[2026-12-15 09:41:07.123] [app] [info] refresh: トークンをローテーションしました\n"
              "[2026-12-15 09:41:07.123] [app] [error] two\nlines\n");
    auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 2u);
    // The journal gets the bare message; time, category and level are not repeated in its text.
    EXPECT_EQ(entries[0].message, "refresh: トークンをローテーションしました");
    EXPECT_EQ(entries[0].subsystem, "com.ostrane-storage.velmora.drive");
    EXPECT_EQ(entries[0].category, "app");
    EXPECT_EQ(entries[1].type, Platform::UnifiedLog::Type::error);

    struct stat st {};
    ASSERT_EQ(::stat(logs().c_str(), &st), 0);
    // The mask drops the file type bits. Directory and file must be open to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((logs() / "2026-12-15_000.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DriveLogTest, DebugLinesReachTheFileOnlyWithVerboseLogging) {
    // The delivered build ignores the stored switch.
    DriveSettings::defaults().set(DriveSettings::Key::verboseLogging, true);
    makeFile("2026-10-01_000.log", 10);  // old enough for the retention, which a debug line must not run
    DriveLog::log(DriveLog::Level::debug, "hidden");
    EXPECT_FALSE(fs::exists(logs() / "2026-12-15_000.log"));
    EXPECT_TRUE(fs::exists(logs() / "2026-10-01_000.log"));
    // The debug line still goes to the journal, with or without verbose logging.
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.entries()[0].type, Platform::UnifiedLog::Type::debug);

    enableVerbose();
    // The same kind of call now reaches the file, and the earlier line is not added afterwards.
    DriveLog::log(DriveLog::Level::debug, "shown");
    std::string content = readFile(logs() / "2026-12-15_000.log");
    EXPECT_NE(content.find("[app] [debug] shown\n"), std::string::npos);
    EXPECT_EQ(content.find("hidden"), std::string::npos);
}

TEST_F(DriveLogTest, RollsOverAtExactlyFiveMebibytes) {
    struct Case {
        std::int64_t line;
        std::string expectedFile;
    };
    // The file has room for 880 bytes. A line of 880 brings it to exactly 5,242,880 and still
    // fits, while one byte more starts the next number.
    for (const Case& c : {Case{880, "2026-12-15_000.log"}, Case{881, "2026-12-15_001.log"}}) {
        fs::remove_all(logs());
        DriveLog::markDayRolled(clock->now());
        makeFile("2026-12-15_000.log", DriveLog::maxFileSize - 880);
        // With 40 fixed bytes this gives messages of 840 and 841 characters.
        std::size_t messageLength = static_cast<std::size_t>(c.line - lineBytes(0));
        DriveLog::log(DriveLog::Level::info, std::string(messageLength, 'x'));
        EXPECT_EQ(names().back(), c.expectedFile) << c.line;
        if (c.line == 880) {
            EXPECT_EQ(fs::file_size(logs() / "2026-12-15_000.log"), 5242880u);
        }
    }
    // A line longer than the limit goes alone into a new file.
    DriveLog::log(DriveLog::Level::info, std::string(6 * 1024 * 1024, 'y'));
    EXPECT_EQ(names().back(), "2026-12-15_002.log");
}

TEST_F(DriveLogTest, ADayWithMoreThan999FilesKeepsRollingAndIsPruned) {
    makeFile("2026-12-15_999.log", DriveLog::maxFileSize);
    DriveLog::log(DriveLog::Level::info, "after 999");
    EXPECT_TRUE(fs::exists(logs() / "2026-12-15_1000.log"));
    // The file already exists with one line in it; it is stretched to the limit so that the next
    // line has to move on.
    makeFile("2026-12-15_1000.log", DriveLog::maxFileSize);
    DriveLog::log(DriveLog::Level::info, "after 1000");
    EXPECT_TRUE(fs::exists(logs() / "2026-12-15_1001.log"));
    // The order is by number. As text, 1000 and 1001 would come before 999, and the newest file
    // would not be last.
    EXPECT_EQ(DriveLog::files().back().sequence, 1001);

    // Thirty-one days later those files are removed like any other.
    clock->set(localTime(2027, 1, 16, 10));
    DriveLog::log(DriveLog::Level::info, "a new day");
    for (const auto& f : DriveLog::files()) EXPECT_EQ(f.day, "2027-01-16");
}

TEST_F(DriveLogTest, ListingReadsOnlyTheDailySeriesInOrder) {
    makeFile("2026-12-15_000.log", 1);
    makeFile("2026-12-14_001.log", 2);
    makeFile("2026-12-14_000.log", 3);
    makeFile("2026-12-15_0001.log", 4);  // a longer number with a leading zero is not ours
    makeFile("2026-12-15_000.log.bak", 4);
    makeFile("app-running.json", 5);
    fs::create_directories(logs() / "diagnostics");
    // The backup, the JSON file and the subdirectory are passed over as well.
    EXPECT_EQ(names(), (std::vector<std::string>{"2026-12-14_000.log", "2026-12-14_001.log", "2026-12-15_000.log"}));
    // 1 + 2 + 3: files outside the series do not count toward the size either.
    EXPECT_EQ(DriveLog::totalSize(), 6);
    EXPECT_EQ(DriveLog::files("2026-12-14").size(), 2u);
}

TEST_F(DriveLogTest, FirstLineAfterMidnightRunsTheRetentionOnceAndLogsIt) {
    // Settles the current day first, so that the line after midnight is really the first of a new
    // one.
    DriveLog::log(DriveLog::Level::info, "before midnight");
    makeFile("2026-11-15_000.log", 10);  // the new day's cutoff day removes it
    makeFile("2026-11-16_000.log", 10);
    // From 16 December the cutoff day is 16 November. It is kept, and the day before it goes.
    clock->set(localTime(2026, 12, 16, 0, 0, 0, 5));
    DriveLog::log(DriveLog::Level::info, "after midnight");
    DriveLog::log(DriveLog::Level::info, "later");
    // The line that triggers the retention is written first and the report on the removal follows
    // it. The third line has no second report behind it, so the retention ran once.
    EXPECT_EQ(readFile(logs() / "2026-12-16_000.log"),
              "[2026-12-16 00:00:00.005] [app] [info] after midnight\n"
              "[2026-12-16 00:00:00.005] [app] [info] log: 保持期間（30 日）を過ぎたログを削除: 1 件\n"
              "[2026-12-16 00:00:00.005] [app] [info] later\n");
    EXPECT_FALSE(fs::exists(logs() / "2026-11-15_000.log"));
    EXPECT_TRUE(fs::exists(logs() / "2026-11-16_000.log"));
}

TEST_F(DriveLogTest, RetentionKeepsTheCutoffDay) {
    struct Case {
        Platform::TimePoint now;
        std::vector<std::string> present;
        std::vector<std::string> removed;
    };
    // From 15 December the cutoff is 15 November, which stays. From 31 March it is 1 March, so
    // both files of 28 February go, whatever the hour of the day. The last row has nothing old
    // enough and returns an empty list.
    std::vector<Case> cases = {
        {localTime(2026, 12, 15, 9), {"2026-11-14_000.log", "2026-11-15_000.log", "2026-12-15_000.log"}, {"2026-11-14_000.log"}},
        {localTime(2027, 3, 31, 23, 59), {"2027-02-28_000.log", "2027-02-28_001.log", "2027-03-01_000.log"},
         {"2027-02-28_000.log", "2027-02-28_001.log"}},
        {localTime(2026, 12, 15, 9), {"2026-12-01_000.log"}, {}},
    };
    for (const auto& c : cases) {
        // Files kept in one round would otherwise still lie there in the next and could be among
        // the removed ones.
        fs::remove_all(logs());
        for (const auto& n : c.present) makeFile(n, 1);
        EXPECT_EQ(DriveLog::pruneExpiredFiles(c.now), c.removed);
    }
}

TEST_F(DriveLogTest, RetentionCountsCalendarDaysAcrossDaylightSaving) {
    setTimeZone("Europe/Berlin");
    // 30 calendar days before 00:30 on 20 April is 21 March, across the change to summer time.
    makeFile("2027-03-20_000.log", 1);
    makeFile("2027-03-21_000.log", 1);
    // Going back 30 times 24 hours would land on 20 March at 23:30, because the clocks moved
    // forward in between, and the file of that day would wrongly survive.
    EXPECT_EQ(DriveLog::pruneExpiredFiles(localTime(2027, 4, 20, 0, 30)), std::vector<std::string>{"2027-03-20_000.log"});
}

TEST_F(DriveLogTest, TailReadsCompleteLines) {
    fs::create_directories(logs());
    writeFile(logs() / "a.log", "first\n\nsecond\nthird\n");
    writeFile(logs() / "jp.log", "一行目\n二行目\n");
    writeFile(logs() / "bad.log", std::string("ok\n\xff\xfe tail\n"));
    struct Case {
        std::string file;
        std::int64_t maxBytes;
        std::vector<std::string> lines;
    };
    // A read that does not start at the beginning of the file loses its first piece, and empty
    // lines are left out. The last 9 bytes of a.log are the end of second plus third, so only
    // third remains. In jp.log each line takes 10 bytes, so 12 bytes begin within the last
    // character of the first line. Each invalid byte becomes one replacement character, and a
    // missing file gives no lines instead of an error.
    const std::vector<Case> cases = {
        {"a.log", 1000, {"first", "second", "third"}},
        {"a.log", 0, {}},
        {"a.log", 9, {"third"}},            // starts inside "second": that piece is dropped
        {"a.log", 6, {}},                   // starts exactly at "third": the first piece is dropped all the same
        {"jp.log", 12, {"二行目"}},          // starts inside a multi-byte character
        {"bad.log", 1000, {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD tail"}},
        {"missing.log", 1000, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DriveLog::tail(logs() / c.file, c.maxBytes), c.lines) << c.file << " " << c.maxBytes;
    }
}

TEST_F(DriveLogTest, RedactedNames) {
    // The form is the first character, the length of the name without its last extension, and that
    // extension. For archive.tar.gz the counted part is archive.tar, 11 characters. A trailing dot
    // makes no extension, so noext. counts 6. Characters are counted as a user sees them: CR and
    // LF together are one, which gives 2 for the name that starts with them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "r…(6).pdf"},
        {"a", "a…(1)"},
        {"archive.tar.gz", "a…(11).gz"},
        {"", "…(0)"},
        {".pdf", "…(0).pdf"},
        {"議事録まとめ.docx", "議…(6).docx"},
        {"e\xCC\x81t\xC3\xA9.txt", "e\xCC\x81…(3).txt"},  // a combining mark stays with its letter
        {"noext.", "n…(6)"},
        {std::string("\xff\xfe.bin"), "\xEF\xBF\xBD…(2).bin"},
        // What is kept of a name can neither break the line nor reorder it.
        {"n.\nINJECT", "n…(1).\\u{000A}INJECT"},
        {"\r\nx.txt", "\\u{000D}\\u{000A}…(2).txt"},
        {"invoice.\u202Etxt.exe", "i…(12).exe"},
        {"a.\u202Efdp", "a…(1).\\u{202E}fdp"},
        {"\u2066name.pdf", "\\u{2066}…(5).pdf"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(DriveLog::redactedName(name), expected) << name;
}

TEST_F(DriveLogTest, MigratesLegacyFilesAfterTheDaysFiles) {
    auto state = DriveSharedState::stateDirectory();
    makeFile("2026-11-02_000.log", 1);
    makeFile("2026-11-02_001.log", 1);
    writeFile(state / "fplog.txt", "newer\n");
    writeFile(state / "fplog.1.txt", "older\n");
    // The day in the new name comes from the file's modification time, not from the clock, which
    // stands in December.
    auto nov2 = std::chrono::system_clock::to_time_t(localTime(2026, 11, 2, 15));
    for (const char* n : {"fplog.txt", "fplog.1.txt"}) {
        // Both files get the same time, so their order must come from the names: fplog.1.txt is
        // the older one.
        struct timespec times[2] = {{nov2, 0}, {nov2, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (state / n).c_str(), times, 0), 0);
    }
    // Numbers 000 and 001 are taken on that day, so the migrated files continue at 002 and nothing
    // is overwritten.
    EXPECT_EQ(DriveLog::migrateLegacyLogs(), (std::vector<std::string>{"2026-11-02_002.log", "2026-11-02_003.log"}));
    EXPECT_EQ(readFile(logs() / "2026-11-02_002.log"), "older\n");
    EXPECT_EQ(readFile(logs() / "2026-11-02_003.log"), "newer\n");
    EXPECT_FALSE(fs::exists(state / "fplog.txt"));
    // The first run moved the files away, so a second run has nothing to do. It can be called
    // again without harm to the logs.
    EXPECT_TRUE(DriveLog::migrateLegacyLogs().empty());
}

TEST_F(DriveLogTest, ALineThatCannotBeWrittenIsLostQuietly) {
    // A plain file where the log directory belongs: no line can be written.
    writeFile(logs(), "not a directory");
    DriveLog::log(DriveLog::Level::error, "lost");
    EXPECT_EQ(readFile(logs()), "not a directory");
    ASSERT_EQ(journal.entries().size(), 1u);  // the journal still has it
    fs::remove(logs());
    // The failed write leaves no state behind that would block this one: the directory is created
    // again and numbering starts at 000.
    DriveLog::log(DriveLog::Level::info, "next");  // the next call starts from scratch
    EXPECT_EQ(names(), std::vector<std::string>{"2026-12-15_000.log"});
}

TEST_F(DriveLogTest, FixedMessagesRedactNamesUnlessVerbose) {
    DriveLog::logPendingDeleteConfirmed("report.pdf");
    DriveLog::logPendingDeleteRejected(403, 2, 3, "report.pdf");
    // The byte is not valid UTF-8, so the logged body is empty.
    DriveLog::logDeviceApplicationFailed(500, std::string("\xff"));
    // The two absent versions are written as a dash, which keeps the number of fields in the line
    // constant.
    DriveLog::logUpdateCheck("1.0.0", std::nullopt, "1.2.0", std::nullopt, "newerVersion");
    enableVerbose();
    // The same call as the first one in this test; with verbose logging it writes the full name.
    DriveLog::logPendingDeleteConfirmed("report.pdf");
    // The limit is far above the size of the file, so the read starts at its beginning and no
    // first line is dropped.
    auto lines = DriveLog::tail(logs() / "2026-12-15_000.log", 100000);
    ASSERT_EQ(lines.size(), 5u);
    const std::string prefix = "[2026-12-15 09:41:07.123] [app] ";
    EXPECT_EQ(lines[0], prefix + "[info] pendingDelete: サーバー削除を確定 r…(6).pdf");
    EXPECT_EQ(lines[1], prefix + "[error] pendingDelete: サーバーが削除を拒否（status=403、2/3 回目。次回再試行）r…(6).pdf");
    EXPECT_EQ(lines[2], prefix + "[error] auth: デバイス申請に失敗 HTTP 500: ");
    EXPECT_EQ(lines[3], prefix + "[info] update: current=1.0.0 platform=- latest=1.2.0 minimum=- → newerVersion");
    EXPECT_EQ(lines[4], prefix + "[info] pendingDelete: サーバー削除を確定 report.pdf");
}

// These texts come from a server or a file name. Escaped line breaks keep one message on one line,
// which a reader of the file depends on.
TEST_F(DriveLogTest, TextFromOutsideCannotStartALineOfItsOwn) {
    DriveLog::logPendingDeleteFailed("report.pdf", "refused\nINJECT");
    DriveLog::logDeviceApplicationFailed(500, "{\n  \"message\": \"no\"\r\n}");
    // U+2028 is a line separator for some readers though not for the file itself, so it is escaped
    // like a line feed.
    DriveLog::logUnknownDeviceStatus("odd\u2028INJECT");
    enableVerbose();
    // Verbose logging turns off the shortening of names but not the escaping. U+0085 is another
    // line break, and U+202E would reverse the text that follows it.
    DriveLog::logPendingDeleteConfirmed("a\u0085b\u202E.pdf");
    auto lines = DriveLog::tail(logs() / "2026-12-15_000.log", 100000);
    const std::string prefix = "[2026-12-15 09:41:07.123] [app] ";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         prefix + "[error] pendingDelete: サーバー削除失敗（次回再試行）r…(6).pdf: refused\\u{000A}INJECT",
                         prefix + "[error] auth: デバイス申請に失敗 HTTP 500: {\\u{000A}  \"message\": \"no\"\\u{000D}\\u{000A}}",
                         prefix + "[error] auth: 未知の device_status: odd\\u{2028}INJECT",
                         prefix + "[info] pendingDelete: サーバー削除を確定 a\\u{0085}b\\u{202E}.pdf",
                     }));
}

TEST_F(DriveLogTest, AMessageFunctionThatThrowsLosesItsLineAndNothingElse) {
    // The function is called inside log, which swallows the exception, so a failing message cannot
    // break the operation that wanted to log it.
    EXPECT_NO_THROW(DriveLog::log(DriveLog::Level::info, []() -> std::string { throw std::runtime_error("no text"); }));
    DriveLog::log(DriveLog::Level::info, [] { return std::string("next"); });
    // Exactly one line: the failed call has left no timestamp or other fragment in front of it.
    EXPECT_EQ(DriveLog::tail(logs() / "2026-12-15_000.log", 100000),
              std::vector<std::string>{"[2026-12-15 09:41:07.123] [app] [info] next"});
}

TEST_F(DriveLogTest, ThreeProgramsWriteOneDaysFileTogether) {
    constexpr int perProcess = 400;
    std::vector<std::thread> writers;
    // Starts at -1 so that a helper that was never run cannot pass for one that returned 0.
    std::vector<int> results(3, -1);
    const std::vector<std::string> identities = {"app", "fp", "fpui"};
    for (int i = 0; i < 3; ++i) {
        // Each thread only starts a helper process and waits for it, so the writers compete across
        // processes. The index is captured by value because the loop changes it, and each thread
        // writes to its own slot of the results.
        writers.emplace_back([&, i] { results[i] = runHelper({"log", identities[i], std::to_string(perProcess), identities[i] + "-line"}); });
    }
    // The results and the files are read only after all three have ended.
    for (auto& t : writers) t.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));

    // Every line is whole and carries its program's category.
    std::map<std::string, int> counts;
    std::size_t total = 0;
    for (const auto& f : DriveLog::files()) {
        // Reading as many bytes as the file has starts at its first byte, so no line is lost to
        // the cut.
        for (const auto& line : DriveLog::tail(f.url, f.size)) {
            ++total;
            for (const auto& id : identities) {
                // Category and message must belong to the same program; a line mixed from two
                // writers would match none of the three.
                std::string category = "] [" + id + "] [info] " + id + "-line ";
                if (line.find(category) != std::string::npos) {
                    ++counts[id];
                    ASSERT_EQ(line.front(), '[') << line;
                }
            }
        }
    }
    // 3 times 400 lines. A line torn in two would raise this total, and a damaged one would be
    // missing from the counts below.
    EXPECT_EQ(total, static_cast<std::size_t>(3 * perProcess));
    for (const auto& id : identities) EXPECT_EQ(counts[id], perProcess) << id;
}

}  // namespace

namespace {

class DriveLogBurstTest : public VelmoraTest::IsolatedTest {
protected:
    // Bursts are checked through the journal, which shows each message without its timestamp.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& entry : journal.entries()) out.push_back(entry.message);
        return out;
    }
};

TEST_F(DriveLogBurstTest, ABurstWritesItsFirstLineAndOneSummaryAndALaterLineStartsAnew) {
    // The text given here opens the summary line, and 5 s is how long it must be quiet before a
    // burst counts as over.
    DriveLog::Burst burst(DriveLog::Level::info, "modifyItem: 変更", 5s);
    burst.log([] { return std::string("modifyItem: 変更 a.txt"); });
    // The lines come one second apart for over half an hour. The burst stays open all that time,
    // so the quiet period runs from the latest line and not from the first.
    for (int i = 0; i < 1889; ++i) {
        clock->advance(1s);
        burst.log([i] { return "modifyItem: 変更 f" + std::to_string(i); });
    }
    EXPECT_EQ(messages(), std::vector<std::string>{"modifyItem: 変更 a.txt"});
    burst.flushIfQuiet();  // still within the quiet period: nothing yet
    EXPECT_EQ(messages().size(), 1u);

    // Exactly five seconds after the last line is already enough.
    clock->advance(5s);
    burst.flushIfQuiet();
    // The summary counts the lines held back, not the one already written: 1890 calls give 1889
    // more.
    EXPECT_EQ(messages(), (std::vector<std::string>{"modifyItem: 変更 a.txt", "modifyItem: 変更 ほか 1889 件"}));

    // After the quiet period a single line is written as it is, with no summary.
    clock->advance(60s);
    burst.log([] { return std::string("modifyItem: 変更 b.txt"); });
    clock->advance(60s);
    burst.flushIfQuiet();
    EXPECT_EQ(messages().back(), "modifyItem: 変更 b.txt");
    // Three, not four: a burst of one line has nothing to sum up.
    EXPECT_EQ(messages().size(), 3u);

    // A burst that ends without a flush is summed up by its next line.
    burst.log([] { return std::string("modifyItem: 変更 c.txt"); });
    burst.log([] { return std::string("modifyItem: 変更 d.txt"); });
    clock->advance(10s);
    // This call first writes the summary for the one line held back and then its own text, so the
    // summary stands before the line that begins the next burst.
    burst.log([] { return std::string("modifyItem: 変更 e.txt"); });
    EXPECT_EQ(messages(), (std::vector<std::string>{"modifyItem: 変更 a.txt", "modifyItem: 変更 ほか 1889 件",
                                                    "modifyItem: 変更 b.txt", "modifyItem: 変更 c.txt",
                                                    "modifyItem: 変更 ほか 1 件", "modifyItem: 変更 e.txt"}));
}

}  // namespace
