/*
 * Registers and unregisters the autostart entry in the test's own config folder and reads the
 * resulting file back. The entry's text is compared with lines worked out by hand and also passed
 * to desktop-file-validate, so both the exact quoting and the general format are covered. The
 * remaining tests check how status() follows the file and that a failed registration leaves what
 * was there before.
 */
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Process.h"
#include "tests/Desktop/DesktopFixture.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class LoginItemTest : public VelmoraTest::DesktopTest {
protected:
    // Returns the validator's exit status, or -1 when it is not installed, so that a comparison
    // with 0 fails then too. The check is an EXPECT because a fatal assertion needs a function
    // that returns void.
    static int validate(const fs::path& file) {
        auto validator = Platform::Process::findInPath("desktop-file-validate");
        EXPECT_TRUE(validator.has_value()) << "desktop-file-validate is not installed (scripts/packages.txt)";
        return validator ? Platform::Process::run(*validator, {file.string()}) : -1;
    }
    // Gives the first Exec line without its newlines, or an empty string when there is none.
    // Searching with the leading newline keeps a key such as TryExec from matching. For
    // "\nExec=a\n" the match is at 0 and the next newline at 7, so six characters are taken from
    // position 1.
    static std::string execLine(const std::string& entry) {
        auto at = entry.find("\nExec=");
        return at == std::string::npos ? "" : entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
    }
    fs::path entryFile() const { return root / "config" / "autostart" / "com.ostrane-storage.velmora.drive.desktop"; }
};

TEST_F(LoginItemTest, TheAutostartEntryQuotesEveryExecutablePath) {
    struct Case {
        std::string executable;
        std::string exec;  // the line as the desktop entry rules want it, worked out by hand
    };
    // Escaping happens twice: first for the quoted argument, then for the entry file's string
    // value. A single backslash in the path becomes two and then four; a double quote gets one
    // backslash, which becomes two. Percent signs are doubled, while ; | and & stay as they are
    // inside the quotes.
    const std::vector<Case> cases{
        {"/opt/VelmoraDrive.app/Contents/bin/VelmoraDrive", R"(Exec="/opt/VelmoraDrive.app/Contents/bin/VelmoraDrive")"},
        {"/home/taro/My Apps/VelmoraDrive", R"(Exec="/home/taro/My Apps/VelmoraDrive")"},
        {R"(/home/taro/say "hi"/VelmoraDrive)", R"(Exec="/home/taro/say \\"hi\\"/VelmoraDrive")"},
        {"/home/taro/$HOME/VelmoraDrive", R"(Exec="/home/taro/\\$HOME/VelmoraDrive")"},
        {R"(/home/taro/back\slash/VelmoraDrive)", R"(Exec="/home/taro/back\\\\slash/VelmoraDrive")"},
        {"/home/taro/100%/%f/VelmoraDrive", R"(Exec="/home/taro/100%%/%%f/VelmoraDrive")"},
        {"/home/taro/`id`;x|y&z/VelmoraDrive", R"(Exec="/home/taro/\\`id\\`;x|y&z/VelmoraDrive")"},
        {"/home/たろう/アプリ/VelmoraDrive", R"(Exec="/home/たろう/アプリ/VelmoraDrive")"},
    };
    for (const auto& c : cases) {
        // The items share one identifier and so one file: from the second case on, registering has
        // to replace an existing entry.
        Platform::AutostartLoginItem item("com.ostrane-storage.velmora.drive", "Velmora Drive", c.executable);
        item.registerItem();
        std::string entry = readFile(entryFile());
        EXPECT_EQ(execLine(entry), c.exec) << c.executable;
        EXPECT_EQ(validate(entryFile()), 0) << entry;
        EXPECT_EQ(item.status(), Platform::LoginItem::Status::enabled);
        struct stat info {};
        ASSERT_EQ(::stat(entryFile().c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0644u);
    }
    // Written by replacing, never in place: nothing else lies in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(entryFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(LoginItemTest, UnregisteringRemovesTheEntry) {
    Platform::AutostartLoginItem item("com.ostrane-storage.velmora.drive", "Velmora Drive", "/opt/VelmoraDrive");
    EXPECT_EQ(item.status(), Platform::LoginItem::Status::notRegistered);
    item.unregisterItem();  // nothing to remove is no failure
    item.registerItem();
    EXPECT_EQ(item.status(), Platform::LoginItem::Status::enabled);
    item.unregisterItem();
    EXPECT_FALSE(fs::exists(entryFile()));
    EXPECT_EQ(item.status(), Platform::LoginItem::Status::notRegistered);

    // The user switched the entry off in the desktop's start-up settings.
    fs::create_directories(entryFile().parent_path());
    // The file exists here, so status() cannot go by its presence alone: Hidden=true has to count
    // as switched off.
    writeFile(entryFile(), "[Desktop Entry]\nType=Application\nName=Velmora Drive\nExec=x\nHidden=true\n");
    EXPECT_EQ(item.status(), Platform::LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, AFileWhereTheAutostartFolderBelongsIsAnError) {
    // With a plain file under this name the folder cannot be created, and registerItem() must not
    // remove the file to make room.
    writeFile(root / "config" / "autostart", "not a folder");
    Platform::AutostartLoginItem item("com.ostrane-storage.velmora.drive", "Velmora Drive", "/opt/VelmoraDrive");
    try {
        item.registerItem();
        FAIL() << "registered over a file";
    } catch (const Platform::LoginItem::Error& e) {
        EXPECT_EQ(std::string(e.what()), "自動起動のフォルダを作れません（同じ名前のファイルがあります）: " +
                                             (root / "config" / "autostart").string());
    }
    EXPECT_EQ(readFile(root / "config" / "autostart"), "not a folder");
    EXPECT_EQ(item.status(), Platform::LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, AnExecutablePathThatCannotBeWrittenIsAnErrorAndLeavesTheEntry) {
    Platform::AutostartLoginItem good("com.ostrane-storage.velmora.drive", "Velmora Drive", "/opt/VelmoraDrive");
    // A working entry is written first, so that each failed attempt below has something it could
    // damage.
    good.registerItem();
    std::string before = readFile(entryFile());
    // In order: empty, relative, with a line break that would end the Exec line early, and with
    // bytes that are not valid UTF-8. Construction lies outside the EXPECT_THROW, so the refusal
    // has to come from registerItem().
    for (const char* bad : {"", "VelmoraDrive", "/opt/line\nbreak/VelmoraDrive", "/opt/\xC0\x80/VelmoraDrive"}) {
        Platform::AutostartLoginItem item("com.ostrane-storage.velmora.drive", "Velmora Drive", bad);
        EXPECT_THROW(item.registerItem(), Platform::LoginItem::Error) << bad;
        EXPECT_EQ(readFile(entryFile()), before) << bad;
    }
}

}  // namespace
