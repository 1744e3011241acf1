// The program's command line, the program itself run as the file manager runs it (with
// --print-result), and the file-manager entries the install writes.
#include "FinderActions/FinderActionsMain.h"
#include "FinderActions/DriveActionViewController.h"
#include "Platform/Process.h"
#include "tests/support/TestEnvironment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace FinderActionsTest {
namespace {

namespace fs = std::filesystem;

// Apart from the command-line table, the tests start real child processes and learn what happened
// from exit statuses and from files under the test's root. File locations reach the children
// through environment variables, which are process-wide, so they are set just before the runs and
// taken away afterwards.
class ProgramTest : public VelmoraTest::IsolatedTest {
protected:
    // The output is empty both when the program printed nothing and when no output file was made.
    struct Ran {
        int status;
        std::string output;
    };
    // Runs a program with arguments as given, its standard output kept.
    Ran runCapturing(const std::string& program, const std::vector<std::string>& arguments) {
        // One file serves every run: the shell's redirection truncates it, so nothing of an
        // earlier run is left in it.
        fs::path out = root / "out.txt";
        setenv("VELMORA_TEST_OUT", out.c_str(), 1);
        // The program's keychain is the desktop's: give it none, so it never meets a real one.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied into a string, because the pointer from getenv may no longer be valid once setenv
        // changes the same variable.
        std::optional<std::string> savedBus = bus ? std::optional<std::string>(bus) : std::nullopt;
        // The address names a socket under the test's own root. Unsetting the variable would not
        // do the same, since D-Bus clients then look for a bus elsewhere.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        // With sh -c, the first word after the script becomes $0 and the rest "$@". A program /p
        // with the arguments --action and "b b.txt" therefore runs as those exact words, with no
        // quoting to build. exec replaces the shell, so the status is the program's own.
        std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" > \"$VELMORA_TEST_OUT\"", program};
        shell.insert(shell.end(), arguments.begin(), arguments.end());
        int status = Platform::Process::run("/bin/sh", shell);
        unsetenv("VELMORA_TEST_OUT");
        // A variable that was not set before is removed again, not left empty, as the two mean
        // different things to a D-Bus client.
        if (savedBus)
            setenv("DBUS_SESSION_BUS_ADDRESS", savedBus->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        return {status, fs::exists(out) ? readFile(out) : ""};
    }
    // The arguments a recording program was last given, in order.
    static std::vector<std::string> recorded(const fs::path& file) {
        // Each argument ends with a NUL, the one byte an argument cannot contain, so names with
        // spaces or line breaks stay whole.
        std::string bytes = readFile(file);
        std::vector<std::string> arguments;
        std::size_t start = 0;
        // For the bytes a NUL b NUL, the ends found are 1 and 3, giving "a" and "b"; the search
        // from 4 finds nothing and stops. Two NULs in a row give an empty argument, and bytes
        // after the last NUL are dropped.
        for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            arguments.push_back(bytes.substr(start, end - start));
        return arguments;
    }
};

// The parser returns either a command or a string, and the string means a wrong command line.
TEST_F(ProgramTest, CommandLineTable) {
    const std::string protect = DriveActionViewController::protectActionIdentifier;
    const std::string unprotect = DriveActionViewController::unprotectActionIdentifier;
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> action;  // none: an error entry, or a wrong command line
        std::vector<std::string> paths = {};
        bool printResult = false;
        bool wrong = false;
    };
    // The short words protect and unprotect become full identifiers, while other action names pass
    // through as they are. After "--" everything is a path: the second row's first --print-result
    // sets the flag and its second is a file name. An error takes a domain, a whole number and at
    // most one description, so "extra" makes that row wrong.
    const std::vector<Case> cases = {
        {{"--action", "protect", "/d/a.txt", "b b.txt"}, protect, {"/d/a.txt", "b b.txt"}},
        {{"--print-result", "--action", "unprotect", "--", "--print-result", "-reverse"}, unprotect,
         {"--print-result", "-reverse"}, true},
        {{"--action", "com.example.other"}, "com.example.other"},
        {{"--action", unprotect, "x"}, unprotect, {"x"}},
        {{"--error", "FileProviderErrorDomain", "-1000"}, std::nullopt},
        {{"--error", "D", "12", "説明", "extra"}, std::nullopt, {}, false, true},
        {{"--error", "D", "twelve"}, std::nullopt, {}, false, true},
        {{"--action"}, std::nullopt, {}, false, true},
        {{"--other"}, std::nullopt, {}, false, true},
        {{}, std::nullopt, {}, false, true},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.arguments) joined += a + " ";
        SCOPED_TRACE(joined);
        auto parsed = parseFinderActionsCommand(c.arguments);
        if (c.wrong) {
            // Only the kind of result is checked, not the wording of the message.
            EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
            continue;
        }
        // Asserted first, because std::get throws on the other alternative.
        ASSERT_TRUE(std::holds_alternative<FinderActionsCommand>(parsed));
        const auto& command = std::get<FinderActionsCommand>(parsed);
        EXPECT_EQ(command.actionIdentifier, c.action);
        std::vector<std::string> paths;
        for (const auto& p : command.paths) paths.push_back(p.string());
        // Paths come out as they were typed: "b b.txt" stays relative at this stage.
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(command.printResult, c.printResult);
    }
    // The leading minus of -5 must be read as part of the code and not as an option.
    auto error = std::get<FinderActionsCommand>(parseFinderActionsCommand({"--error", "D", "-5", "説明"}));
    EXPECT_EQ(error.errorDomain, "D");
    EXPECT_EQ(error.errorCode, -5);
    EXPECT_EQ(error.errorDescription, "説明");
}

TEST_F(ProgramTest, PrintResultPrintsThePanelsFinalTitleAndMessage) {
    auto signInNeeded = runCapturing(VELMORA_FPUI, {"--print-result", "--error", "FileProviderErrorDomain", "-1000"});
    // Status 1 goes with a panel that ends in an error, and status 2, below, with a command line
    // that cannot be read.
    EXPECT_EQ(signInNeeded.status, 1);
    EXPECT_EQ(signInNeeded.output,
              "ログインが必要です\nVelmora Drive にログインしていないか、ログインの有効期限が切れています。Velmora Drive "
              "アプリを開いてログインしてください。\n");
    // No host to map the paths, nobody signed in.
    auto action = runCapturing(VELMORA_FPUI, {"--print-result", "--action", "protect", (root / "a.txt").string()});
    EXPECT_EQ(action.status, 1);
    EXPECT_EQ(action.output, "ファイルを保護する（エラー）\nVelmora Drive にログインしていません。\n");
    EXPECT_EQ(runCapturing(VELMORA_FPUI, {"--action"}).status, 2);
}

// The install's file-manager entries, into a prefix whose name needs quoting, with a program in the
// bundle that records what it is given.
TEST_F(ProgramTest, TheNautilusScriptHandsEveryNameOverUnchanged) {
    // The space, apostrophe, dollar and percent each mean something to a shell or to a desktop
    // entry, so a missing quote breaks the path.
    const fs::path prefix = root / "opt it's $HOME 100%";
    // CMake wants the -D definitions before -P, or the script does not see them.
    ASSERT_EQ(Platform::Process::run(VELMORA_CMAKE, {"-DCMAKE_INSTALL_PREFIX=" + prefix.string(),
                                                     "-DVELMORA_BUNDLE_NAME=VelmoraDrive.app",
                                                     "-DVELMORA_LAUNCHER_ID=com.ostrane-storage.velmora.drive",
                                                     "-DVELMORA_DISPLAY_NAME=Velmora Drive", "-P",
                                                     std::string(VELMORA_SOURCE_DIR) + "/cmake/InstallFinderActions.cmake"}),
              0);
    const fs::path program = prefix / "VelmoraDrive.app" / "Contents" / "bin" / "VelmoraDriveFPUI";
    fs::create_directories(program.parent_path());
    const fs::path log = root / "arguments";
    // printf repeats its format for each argument, which writes the NUL-ended list that recorded()
    // reads. This stands where the installed entries expect the real program.
    writeFile(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$VELMORA_TEST_ARGUMENTS\"\n");
    fs::permissions(program, fs::perms::owner_all);
    // The stub inherits this through the script that starts it.
    setenv("VELMORA_TEST_ARGUMENTS", log.c_str(), 1);

    const fs::path scripts = root / "data" / "nautilus" / "scripts";
    // Each name catches a different slip: splitting at spaces or line breaks, unbalanced quotes, a
    // name taken for an option, command substitution and globbing.
    const std::vector<std::string> names = {"a b.txt", "it's \"quoted\".txt", "line\nbreak.txt", "-n", "$(touch pwned)", "*"};
    for (const auto& [title, action] : {std::pair{"ファイルを保護する", "protect"}, std::pair{"ファイルの保護を解除する", "unprotect"}}) {
        SCOPED_TRACE(title);
        fs::path script = scripts / title;
        struct stat info {};
        ASSERT_EQ(::stat(script.c_str(), &info), 0);
        // Nautilus lists only executable files from its scripts folder.
        EXPECT_TRUE(info.st_mode & S_IXUSR);
        ASSERT_EQ(Platform::Process::run(script.string(), names), 0);
        // The "--" must come before the names, or "-n" would be read as an option.
        std::vector<std::string> expected{"--action", action, "--"};
        expected.insert(expected.end(), names.begin(), names.end());
        EXPECT_EQ(recorded(log), expected);
    }
    unsetenv("VELMORA_TEST_ARGUMENTS");
    // Expanding the name $(touch pwned) in a shell would have created this file.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // The Dolphin service menu names the same program for the files it is given.
    const fs::path menu = root / "data" / "kio" / "servicemenus" / "com.ostrane-storage.velmora.drive.fpui.desktop";
    std::string entry = readFile(menu);
    // The line is first written plainly, then escaped as a desktop entry needs. Inside double
    // quotes a dollar takes a backslash, and that backslash is doubled because the entry's string
    // value is unescaped first; a literal percent is doubled so that it does not start a field
    // code. The closing %F stays single, as it stands for the list of files.
    std::string exec = "Exec=\"" + program.string() + "\" --action protect -- %F";
    exec.replace(exec.find("$HOME"), 5, "\\\\$HOME");
    exec.replace(exec.find("100%"), 4, "100%%");
    // The line breaks on both sides require the whole line to match, not just a part of a longer
    // one.
    EXPECT_NE(entry.find("\n" + exec + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nName=ファイルの保護を解除する\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=all/allfiles;\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace FinderActionsTest
