/*
 * Exercises the Platform layer against the real file system and real child processes: stored
 * defaults, whole-file reads and atomic writes, temporary and staging files, locks, program start,
 * path joins and Unicode text. Where a rule concerns several processes, the test starts another
 * program and follows it through exit statuses or marker files. Expected modes, byte strings and
 * directory counts are exact, so a change to what the fixture puts under its root can fail a test
 * here too.
 */
#include "Platform/Defaults.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "tests/support/Programs.h"
#include "tests/support/TestEnvironment.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class PlatformTest : public VelmoraTest::IsolatedTest {};

TEST_F(PlatformTest, DefaultsReadTypedValues) {
    auto suite = Platform::Defaults::suite("example.suite");
    ASSERT_TRUE(suite);
    suite->set("b", true);
    suite->set("n", 7);
    suite->set("f", 2.9);
    suite->set("s", "YES");
    suite->set("t", "12");
    suite->set("a", json::array({1}));
    EXPECT_TRUE(suite->boolValue("b"));
    EXPECT_TRUE(suite->boolValue("n"));
    EXPECT_TRUE(suite->boolValue("s"));
    // An array has no boolean reading, so even a non-empty one is false, the same as a missing
    // key.
    EXPECT_FALSE(suite->boolValue("a"));
    EXPECT_FALSE(suite->boolValue("missing"));
    // Fractions are cut, not rounded: 2.9 gives 2.
    EXPECT_EQ(suite->integerValue("f"), 2);
    EXPECT_EQ(suite->integerValue("t"), 12);
    // The same "YES" that reads as true has no digits to parse, so as an integer it gives 0.
    EXPECT_EQ(suite->integerValue("s"), 0);
    EXPECT_EQ(suite->stringValue("n"), "7");
    EXPECT_EQ(suite->stringValue("a"), std::nullopt);
    // Setting null removes the key: a later read gives nullopt, not a JSON null.
    suite->set("b", nullptr);
    EXPECT_EQ(suite->object("b"), std::nullopt);
    // A name that would climb out of the defaults folder gives a null pointer, not an exception,
    // so callers must check the result.
    EXPECT_EQ(Platform::Defaults::suite("../escape"), nullptr);
}

TEST_F(PlatformTest, DefaultsKeepEveryKeyWhenProcessesWriteAtOnce) {
    auto suite = Platform::Defaults::suite("shared.suite");
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // The threads only start helpers and wait for them; the contention is between eight
        // processes changing one file. Unless reading and rewriting that file are one exclusive
        // step, a writer could put back contents that lack another's key. The index is captured by
        // value because the loop moves on while the threads run.
        writers.emplace_back([&, i] { EXPECT_EQ(runHelper({"defaults-set", "shared.suite", "k" + std::to_string(i), std::to_string(i)}), 0); });
    }
    for (auto& t : writers) t.join();
    // This object was opened before the helpers wrote, so its reads must reflect the file as it is
    // now.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(suite->integerValue("k" + std::to_string(i)), i);
}

TEST_F(PlatformTest, AnUnreadableDefaultsFileIsKeptAside) {
    auto suite = Platform::Defaults::suite("broken.suite");
    writeFile(suite->fileURL(), "{not json");
    // Contents that do not parse read as if no key were set; nothing is thrown.
    EXPECT_EQ(suite->object("x"), std::nullopt);
    suite->set("x", 1);
    EXPECT_EQ(suite->integerValue("x"), 1);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(suite->fileURL().parent_path())) {
        // Searching from position 0 only makes this a starts-with test; the rest of the name is
        // left open.
        if (e.path().filename().string().rfind("defaults.json.unreadable-", 0) == 0) {
            ++kept;
            EXPECT_EQ(readFile(e.path()), "{not json");
        }
    }
    // Exactly one copy: the failed read and the write after it must not each put one aside.
    EXPECT_EQ(kept, 1);
}

TEST_F(PlatformTest, AtomicWritesCreatePrivateFiles) {
    fs::path p = root / "state.json";
    Platform::Files::writeAtomically(p, "one");
    // The second write replaces an existing file, so the contents and mode checked below are those
    // of the replacement.
    Platform::Files::writeAtomically(p, "two");
    EXPECT_EQ(readFile(p), "two");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A temporary file left beside the target would raise this count to 6.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 5);  // four dirs + the file
    // A missing parent folder is an error; the write does not create it.
    EXPECT_THROW(Platform::Files::writeAtomically(root / "missing" / "x", "y"), std::system_error);
}

TEST_F(PlatformTest, AWholeFileIsReadWhateverItsSize) {
    // Nothing, one byte, both sides of a 4096-byte boundary and many blocks: sizes at which a
    // reader that works in chunks could stop early or run over.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}, std::size_t{200000}}) {
        std::string bytes(size, '\0');
        // The pattern repeats every 26 bytes, which does not divide 4096 (remainder 14), so a
        // 4096-byte block that was skipped or read twice would shift the letters and show up.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        fs::path p = root / ("whole-" + std::to_string(size));
        Platform::Files::writeAtomically(p, bytes);
        EXPECT_EQ(Platform::Files::readAll(p), bytes) << size;
    }
    // A file whose size says nothing of its contents.
    auto status = Platform::Files::readAll("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
    // A missing file is nullopt while the empty file above is an empty string, so callers can tell
    // the two apart.
    EXPECT_EQ(Platform::Files::readAll(root / "missing"), std::nullopt);
}

TEST_F(PlatformTest, TemporaryFilesArePrivateAndRemoved) {
    fs::path dir = Platform::Files::privateTemporaryDirectory();
    EXPECT_EQ(dir, root / "runtime" / "velmora-drive");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::path path;
    {
        Platform::Files::TemporaryFile f("chunk");
        path = f.path();
        f.write("abc");
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Read back while the object is still open, so write must already have handed the bytes to
        // the system.
        EXPECT_EQ(readFile(path), "abc");
    }
    // Leaving the scope removes the file; the path was copied out because the object is gone by
    // now.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PlatformTest, StagedFilesGoToTheFolderTheProcessWasGivenMadePrivateElseToThePrivateTemporaryDirectory) {
    EXPECT_EQ(Platform::Files::stagingDirectory(), Platform::Files::privateTemporaryDirectory());

    const fs::path given = root / "data" / "staging";
    // The choice outlives this call and applies to the whole process, which is why the test ends
    // by clearing it.
    Platform::Files::setStagingDirectory(given);
    EXPECT_EQ(Platform::Files::stagingDirectory(), given);
    struct stat st {};
    ASSERT_EQ(::stat(given.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    {
        auto file = Platform::Files::TemporaryFile::named("body");
        EXPECT_EQ(file.path(), given / "body");
    }
    // Destroying the temporary file removes the file but leaves the staging folder in place.
    EXPECT_TRUE(fs::is_empty(given));

    // A folder others may enter, or one whose parent is gone, is no place for them.
    ::chmod(given.c_str(), 0755);
    // The folder was accepted a moment ago, so its mode is checked again on each of these calls; a
    // folder open to others is refused, not quietly tightened.
    EXPECT_THROW(Platform::Files::stagingDirectory(), std::system_error);
    // Naming an unusable folder does not throw; the error comes when the folder is asked for.
    Platform::Files::setStagingDirectory(root / "gone" / "staging");
    EXPECT_THROW(Platform::Files::stagingDirectory(), std::system_error);

    Platform::Files::setStagingDirectory(std::nullopt);
    EXPECT_EQ(Platform::Files::stagingDirectory(), Platform::Files::privateTemporaryDirectory());
}

TEST_F(PlatformTest, ATemporaryFileWhoseCloseFailsSaysSo) {
    Platform::Files::TemporaryFile f("chunk");
    f.write("abc");
    ASSERT_EQ(::close(f.fd()), 0);  // gone behind the file's back: its own close now fails
    EXPECT_THROW(f.closeFile(), std::system_error);
    EXPECT_NO_THROW(f.closeFile());  // once closed, closing again is nothing
    // Closing, even when it fails, does not delete the file.
    EXPECT_TRUE(fs::exists(f.path()));
}

TEST_F(PlatformTest, FileLockExcludesOtherProcesses) {
    fs::path lockPath = root / ".lock";
    fs::path ready = root / "ready";
    fs::path release = root / "release";
    // The helper creates the ready file once it holds the lock and keeps holding until the release
    // file appears, so the steps below do not depend on timing.
    auto pid = Platform::Process::spawn(helperPath(), {"lock-hold", lockPath.string(), ready.string(), release.string()});
    ASSERT_TRUE(pid);
    while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Platform::Files::FileLock lock(lockPath);
    // Must answer at once: the release file is written only on the next line, so a call that
    // waited here would never return.
    EXPECT_FALSE(lock.tryLock());
    writeFile(release, "");
    EXPECT_TRUE(lock.lock());  // returns once the other process has ended
    EXPECT_EQ(Platform::Process::wait(*pid), 0);
}

// A program started by a process that holds SIGTERM back for a thread of its own (the drive's
// process does) starts with no signal blocked or ignored, so that SIGTERM ends it.
TEST_F(PlatformTest, AStartedProgramHasTheDefaultSignalMaskAndActions) {
    auto sleep = Platform::Process::findInPath("sleep");
    ASSERT_TRUE(sleep);
    std::optional<pid_t> pid;
    {
        VelmoraTest::SignalsHeldBack held;
        // Spawned while the signals are held back, since a child would otherwise inherit the
        // caller's mask and ignored signals.
        pid = Platform::Process::spawn(*sleep, {"60"});
    }
    ASSERT_TRUE(pid);
    // posix_spawn answers once the program has replaced the child: its state is the program's own.
    const auto state = VelmoraTest::signalState(*pid);
    EXPECT_EQ(state.blocked, 0u);
    EXPECT_EQ(state.ignored & VelmoraTest::standardSignals, 0u);
    // Signal n is bit n - 1 of the mask, so SIGTERM (15) is bit 14. If it were blocked, SIGTERM
    // would stay pending and waitpid would sit out the 60 seconds; SIGKILL ends the child at once
    // and the last check then fails.
    const bool endsOnSigterm = (state.blocked & (1u << (SIGTERM - 1))) == 0;
    ASSERT_EQ(::kill(*pid, endsOnSigterm ? SIGTERM : SIGKILL), 0);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(PlatformTest, SafeJoinRefusesEscapes) {
    for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
        EXPECT_THROW(Platform::SafePath::join(root, bad), Platform::SafePath::UnsafeComponent) << bad;
    }
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end at "a", a harmless name.
    EXPECT_THROW(Platform::SafePath::join(root, std::string("a\0b", 3)), Platform::SafePath::UnsafeComponent);
    // Only the whole component ".." is refused; a name that merely begins with dots is an ordinary
    // one.
    EXPECT_EQ(Platform::SafePath::join(root, "..a"), root / "..a");
}

TEST_F(PlatformTest, UnicodeHelpers) {
    using namespace Platform::Unicode;
    EXPECT_EQ(graphemeCount("議事録"), 3u);
    EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);
    // Three emoji and two zero-width joiners, five code points, make one visible character.
    EXPECT_EQ(graphemeCount("👨‍👩‍👧"), 1u);
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    // An overlong form of NUL: it follows the two-byte pattern, but UTF-8 allows only the shortest
    // encoding.
    EXPECT_FALSE(isValidUtf8("\xC0\x80"));
    EXPECT_EQ(decodeLossy("a\xE3\x81"), "a\xEF\xBF\xBD");
    EXPECT_EQ(decodeLossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");        // one truncated sequence, one replacement
    // ED may not be followed by A0, so no sequence begins and each of the three bytes gets its own
    // replacement, unlike the truncated sequence above.
    EXPECT_EQ(decodeLossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are invalid bytes
    // The leading E3 80 80 is the ideographic space U+3000, which counts as whitespace here.
    EXPECT_EQ(trimmingWhitespace("\xE3\x80\x80 理由\n"), "理由");
    EXPECT_TRUE(isLetterMarkOrNumber(U'あ'));
    EXPECT_TRUE(isLetterMarkOrNumber(U'\u0301'));
    EXPECT_FALSE(isLetterMarkOrNumber(U'@'));
}

}  // namespace

namespace {

class DefaultsSafetyTest : public VelmoraTest::IsolatedTest {};

TEST_F(DefaultsSafetyTest, AFileThatCannotBeReadIsNeverOverwritten) {
    auto suite = Platform::Defaults::suite("unreadable.suite");
    suite->set("kept", 1);
    // A directory where the file should be: it exists but cannot be read as a file.
    fs::remove(suite->fileURL());
    fs::create_directories(suite->fileURL() / "inside");
    // The current contents cannot be read, so this change has to be dropped; writing it would
    // replace whatever is there.
    suite->set("other", 2);
    EXPECT_TRUE(fs::is_directory(suite->fileURL() / "inside"));
}

TEST_F(DefaultsSafetyTest, ASuiteWithoutADirectoryKeepsNothing) {
    Platform::Defaults nowhere{fs::path()};
    nowhere.set("x", 1);
    EXPECT_EQ(nowhere.object("x"), std::nullopt);
    // An empty folder joined with the file name gives a relative path, which would land in the
    // working directory.
    EXPECT_FALSE(fs::exists("defaults.json"));
}

}  // namespace
