/*
 * Checks the steps around replacing the installed bundle: where it may go and who may write there,
 * the text and quoting of the shell script, how tools are run, and how a failed installation is
 * reported. No bundle is swapped here; the script is compared as text and parsed by the shell, but
 * not run. The parts meet in update-failed.txt: the script writes its reason there,
 * takeFailureMarker reads it back, and UpdateError words it for the user.
 */
#include "tests/Update/UpdateFixture.h"
#include "tests/support/Programs.h"

#include <sstream>

namespace UpdateTest {
namespace {

using DriveUpdater::UpdateError;

class InstallTest : public UpdateFixture {};

TEST_F(InstallTest, TheInstallLocationMustBeAnAbsolutePathWithoutDotComponents) {
    EXPECT_EQ(DriveUpdater::installLocation("/home/u/.local/opt"), fs::path("/home/u/.local/opt/VelmoraDrive.app"));
    // Refused as install errors that name the path as given: an empty or relative path, or a . or
    // .. anywhere in it, the end included.
    for (const char* location : {"", "VelmoraDrive.app", "opt/VelmoraDrive.app", "/opt/./VelmoraDrive.app",
                                 "/opt/../VelmoraDrive.app", "/opt/x/..", "/opt/x/."}) {
        EXPECT_EQ(updateError([&] { DriveUpdater::checkWritable(location); }), UpdateError::install(location)) << location;
    }
    fs::create_directories(root / "opt");
    // The bundle needn't exist yet, but its folder must, and a missing folder is what the
    // permission error names.
    EXPECT_NO_THROW(DriveUpdater::checkWritable(root / "opt" / "VelmoraDrive.app"));
    EXPECT_EQ(updateError([&] { DriveUpdater::checkWritable(root / "missing" / "VelmoraDrive.app"); }),
              UpdateError::permission((root / "missing").string()));
}

// checkWritable as another user: under setpriv when running as root (root may write anywhere),
// else in this process.
TEST_F(InstallTest, WritabilityIsAskedWithTheEffectiveIds) {
    // The other user needs search permission on root to reach the folders below it.
    fs::permissions(root, static_cast<fs::perms>(0755));
    fs::path locked = root / "locked";
    fs::path open = root / "open";
    fs::path mine = root / "mine";
    // Three layouts: locked refuses writes itself, open can be written but holds a bundle that
    // can't, and mine can be written at both levels. As root the difference is made by ownership,
    // otherwise by mode 0555.
    for (const auto& folder : {locked, open / "VelmoraDrive.app", mine / "VelmoraDrive.app"}) fs::create_directories(folder);
    if (runningAsRoot()) {
        ASSERT_EQ(::chown(open.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(mine.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown((mine / "VelmoraDrive.app").c_str(), nobody, nobody), 0);
    } else {
        fs::permissions(locked, static_cast<fs::perms>(0555));
        fs::permissions(open / "VelmoraDrive.app", static_cast<fs::perms>(0555));
    }
    auto check = [&](const fs::path& location) -> std::string {
        if (!runningAsRoot()) {
            auto error = updateError([&] { DriveUpdater::checkWritable(location); });
            return error ? error->localizedDescription() : "ok";
        }
        // Supplementary groups are dropped as well, or root's could still grant access. 65534 has
        // to match the owner given to chown, else mine would be refused.
        auto result = DriveUpdater::runProcess("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                                    VELMORA_UPDATE_HELPER, "check-writable", location.string()});
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    };
    // The error names the folder that stands in the way, here the parent and next the bundle
    // itself. The bundle counts because the script ends by deleting the old one, and emptying a
    // folder needs write permission on it.
    EXPECT_EQ(check(locked / "VelmoraDrive.app"), UpdateError::permission(locked.string()).localizedDescription());
    EXPECT_EQ(check(open / "VelmoraDrive.app"),
              UpdateError::permission((open / "VelmoraDrive.app").string()).localizedDescription());
    EXPECT_EQ(check(mine / "VelmoraDrive.app"), "ok");
    EXPECT_EQ(check(open / "Other.app"), "ok");  // nothing there yet
}

TEST_F(InstallTest, TheScriptIsTheGoldenTextWithTheLinuxTools) {
    auto script = DriveUpdater::installScript("/home/u/.local/share/VelmoraDrive/update/extracted/VelmoraDrive.app",
                                              "/home/u/.local/opt/VelmoraDrive.app", 4242,
                                              "/home/u/.local/share/VelmoraDrive/update-failed.txt");
    // The order of the steps matters. The script waits 120 * 0.5 = 60 seconds for process 4242,
    // sends TERM, allows 10 * 0.5 = 5 seconds more and sends KILL. An earlier backup is deleted
    // before the mv, which would otherwise put the bundle inside that folder. The new backup goes
    // only once the copy has succeeded; if the copy fails, its remains are removed and the backup
    // moved back before fail writes the reason and starts the old application.
    const std::string golden = R"SCRIPT(#!/bin/sh
# Velmora Drive の更新（DriveUpdater が生成）。アプリ終了後に /home/u/.local/opt/VelmoraDrive.app を差し替える
for i in $(seq 1 120); do kill -0 4242 2>/dev/null || break; sleep 0.5; done
# 60 秒待っても旧アプリが終わらない（終了処理が止まった等）: 動いたままだと、差し替えても open が旧アプリを前面に出すだけで
# 新しい版が起動しない（2026-10-19 Step 52）。終わらせてから差し替える
if kill -0 4242 2>/dev/null; then
    echo "旧アプリが終了しないため終了させます"
    kill -TERM 4242 2>/dev/null
    for i in $(seq 1 10); do kill -0 4242 2>/dev/null || break; sleep 0.5; done
    kill -0 4242 2>/dev/null && kill -KILL 4242 2>/dev/null
    sleep 1
fi
BACKUP='/home/u/.local/opt/VelmoraDrive.app.previous'
fail() {
    echo "$1" > '/home/u/.local/share/VelmoraDrive/update-failed.txt'
    /usr/bin/setsid -f '/home/u/.local/opt/VelmoraDrive.app/Contents/bin/VelmoraDrive' >/dev/null 2>&1 </dev/null
    exit 1
}
rm -f '/home/u/.local/share/VelmoraDrive/update-failed.txt'
rm -rf "$BACKUP"
if [ -d '/home/u/.local/opt/VelmoraDrive.app' ]; then mv '/home/u/.local/opt/VelmoraDrive.app' "$BACKUP" || fail "旧アプリを退避できません"; fi
if /bin/cp -a '/home/u/.local/share/VelmoraDrive/update/extracted/VelmoraDrive.app' '/home/u/.local/opt/VelmoraDrive.app'; then
    rm -rf "$BACKUP"
else
    rm -rf '/home/u/.local/opt/VelmoraDrive.app'; [ -d "$BACKUP" ] && mv "$BACKUP" '/home/u/.local/opt/VelmoraDrive.app'
    fail "新しいアプリを配置できません"
fi
/usr/bin/setsid -f '/home/u/.local/opt/VelmoraDrive.app/Contents/bin/VelmoraDrive' >/dev/null 2>&1 </dev/null)SCRIPT";
    EXPECT_EQ(script, golden);

    writeFile(root / "install.sh", script);
    EXPECT_EQ(DriveUpdater::runProcess("/bin/sh", {"-n", (root / "install.sh").string()}), (DriveUpdater::ProcessResult{0, ""}));
}

TEST_F(InstallTest, EveryPathIsOneWordForTheShell) {
    // A single quote can't be escaped inside single quotes, so it closes the word, adds \' and
    // opens it again.
    EXPECT_EQ(DriveUpdater::shellQuoted("O'Neil"), R"('O'\''Neil')");
    for (const std::string text : {"O'Neil", "a b", "$(touch pwned)", "`id`", "\"q\"", "back\\slash", "x;y", "''", "",
                                   "改行の\nある名前", "*"}) {
        // The brackets mark the word's edges and keep runProcess from trimming it. printf repeats
        // its format for extra arguments, so a split "a b" would print [a][b].
        auto result = DriveUpdater::runProcess("/bin/sh", {"-c", "printf '[%s]' " + DriveUpdater::shellQuoted(text)});
        EXPECT_EQ(result.output, "[" + text + "]") << text;
    }
    // The newline stays in the quoted path but becomes a space in the script's comment line, where
    // it would end the comment and leave the rest of the path to run as a command.
    auto script = DriveUpdater::installScript("/tmp/O'Neil/new/VelmoraDrive.app", "/home/O'Neil\n/VelmoraDrive.app", 1,
                                              "/tmp/O'Neil/update-failed.txt");
    EXPECT_NE(script.find("BACKUP='/home/O'\\''Neil\n/VelmoraDrive.app.previous'"), std::string::npos);
    EXPECT_NE(script.find("アプリ終了後に /home/O'Neil /VelmoraDrive.app を差し替える\n"), std::string::npos);
    writeFile(root / "install.sh", script);
    EXPECT_EQ(DriveUpdater::runProcess("/bin/sh", {"-n", (root / "install.sh").string()}).status, 0);
}

TEST_F(InstallTest, ToolsRunWithTheirOutputTogetherAndTrimmed) {
    EXPECT_EQ(DriveUpdater::runProcess("/bin/sh", {"-c", "echo a; echo b >&2; exit 3"}), (DriveUpdater::ProcessResult{3, "a\nb"}));
    // Octal 377 is no valid UTF-8 byte, so it is replaced by U+FFFD; whitespace is trimmed at the
    // ends only.
    EXPECT_EQ(DriveUpdater::runProcess("/bin/sh", {"-c", "printf '  \\n\\377 x \\n'"}).output, "\xEF\xBF\xBD x");
    EXPECT_EQ(DriveUpdater::runProcess("/bin/sh", {"-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    // A tool that can't be started is reported by status -1 and a text in the output, not by an
    // exception.
    auto missing = DriveUpdater::runProcess((root / "no-such-tool").string(), {});
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.output.empty());
    // The literal is split because \xffb would be read as a single hex escape.
    EXPECT_EQ(decodeUTF8Repairing("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// The installer's shell and the tools run with no signal blocked or ignored, whatever the thread
// that starts them holds back.
TEST_F(InstallTest, ToolsStartWithNoSignalBlockedOrIgnored) {
    // Has to be alive while runProcess starts the child, since a child inherits blocked and
    // ignored signals.
    VelmoraTest::SignalsHeldBack held;
    // grep reads its own status, which shows what it inherited through the shell. The kernel lists
    // SigBlk before SigIgn, so the two hex masks are read in that order.
    auto result = DriveUpdater::runProcess("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status | cut -f2"});
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    std::string blocked, ignored;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << result.output;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & VelmoraTest::standardSignals, 0u) << result.output;
}

TEST_F(InstallTest, TheFailureMarkerIsReadOnceAndTrimmed) {
    fs::path marker = root / "data" / "VelmoraDrive" / "update-failed.txt";
    EXPECT_EQ(DriveUpdater::appSupportDirectory() / "update-failed.txt", marker);
    EXPECT_EQ(DriveUpdater::takeFailureMarker(), std::nullopt);

    // Blank content still counts as a failed update and gets a fixed reason. The last case has
    // ideographic spaces, so trimming must cover more than ASCII.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"新しいアプリを配置できません\n", "新しいアプリを配置できません"},
        {"  \n\t\n", "理由不明"},
        {"", "理由不明"},
        {"\u3000旧アプリを退避できません\u3000\n", "旧アプリを退避できません"},
    };
    for (const auto& [content, reason] : cases) {
        writeFile(marker, content);
        EXPECT_EQ(DriveUpdater::takeFailureMarker(), reason) << content;
        EXPECT_FALSE(fs::exists(marker));
    }
    writeFile(root / "elsewhere.txt", "reason\n");
    EXPECT_EQ(DriveUpdater::takeFailureMarker(root / "elsewhere.txt"), "reason");
    // Bytes that aren't UTF-8 are not repaired as in tool output: no reason is returned and the
    // file stays.
    writeFile(marker, "\xff\xfe");
    EXPECT_EQ(DriveUpdater::takeFailureMarker(), std::nullopt);
    EXPECT_TRUE(fs::exists(marker));
}

TEST(UpdateErrorTest, DescriptionsAreTheUsersTexts) {
    using E = UpdateError;
    // versionMismatch takes the announced version first and the one found second, while the
    // sentence names them the other way round.
    const std::vector<std::pair<E, std::string>> cases = {
        {E::badArchive("x"), "ダウンロードしたファイルを展開できません: x"},
        {E::signature("x"), "ダウンロードしたアプリの署名を確認できません: x"},
        {E::versionMismatch("2.0", "1.9"), "ダウンロードしたアプリの版（1.9）が案内（2.0）と一致しません。"},
        {E::install("exit 2"), "更新の適用を開始できません: exit 2"},
        {E::permission("/opt"), "アプリを置き換える権限がありません（/opt）。管理者のアカウントで更新するか、管理者に依頼してください。"},
        {E::previousInstallFailed("理由不明"), "前回の更新を適用できませんでした（理由不明）。"},
        {E::noDownloadURL(), "ダウンロード先が案内されていません。"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.localizedDescription(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // Equality takes in the kind and the values, the second version included; the comparisons of
    // whole errors in these tests rely on that.
    EXPECT_NE(E::badArchive("x"), E::signature("x"));
    EXPECT_NE(E::versionMismatch("2.0", "1.9"), E::versionMismatch("2.0", "1.8"));
}

}  // namespace
}  // namespace UpdateTest
