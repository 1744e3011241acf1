// The uninstall's file work: conflict copies moved out without overwriting anything, and deletions
// that stay inside the program's own places.
#include "UninstallFixture.h"

#include "Shared/DriveCrashReporter.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"
#include "Shared/DriveSharedStateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

namespace UninstallTest {
namespace {

using namespace DriveUninstall;

// The helpers name both ends of the evacuation: the backups folder that copies start from and the
// two folders they may land in. The tests then run the real moves and deletions inside the sandbox
// below root.
class UninstallFilesTest : public UninstallFixture {
protected:
    // One ConflictBackups folder per account, below production/accounts. With no argument it is
    // the folder conflictCopy fills, so tests can add links or pipes beside the copies.
    fs::path backups(const std::string& account = "acme-7") { return base / "production" / "accounts" / account / "ConflictBackups"; }
    // The preferred destination. A copy goes to secondFolder(), in the home folder, when this one
    // can't take it.
    fs::path firstFolder() { return documents / "VelmoraDrive"; }
    fs::path secondFolder() { return home / "VelmoraDrive の競合コピー"; }
    // Takes the whole line, not just a value, so that a case can pass an indented, unquoted or
    // commented one. The desktop entry before it makes the reader pick its line by key rather than
    // by position.
    void setDocuments(const std::string& line) {
        writeFile(root / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/デスクトップ\"\n" + line + "\n");
    }
};

// A taken name gets a number from 2 upwards, placed before the last extension only. The dot that
// begins a name starts no extension.
TEST_F(UninstallFilesTest, UniqueDestinationNumbersTakenNames) {
    fs::path folder = root / "destination";
    for (const char* taken : {"report.docx", "notes", "archive.tar.gz", ".bashrc"}) writeFile(folder / taken, "x");
    // The link's target does not exist, so a lookup that follows links would report the name as
    // free. The link still occupies the name, and "dangling.txt" has to become "dangling 2.txt".
    fs::create_symlink(root / "nowhere", folder / "dangling.txt");
    struct Case {
        std::string name;
        std::string expected;
    };
    // "archive.tar.gz" splits at its last dot into "archive.tar" and ".gz", giving "archive.tar
    // 2.gz". ".bashrc" has no stem before its dot, so the number goes at the end. "free.txt" is
    // not taken and comes back unchanged.
    const Case cases[] = {
        {"report.docx", "report 2.docx"}, {"notes", "notes 2"},         {"archive.tar.gz", "archive.tar 2.gz"},
        {".bashrc", ".bashrc 2"},         {"dangling.txt", "dangling 2.txt"}, {"free.txt", "free.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(uniqueDestination(c.name, folder), folder / c.expected) << c.name;
    // With both "report.docx" and "report 2.docx" present, the count has to go on to 3 rather than
    // stop at the first numbered name.
    writeFile(folder / "report 2.docx", "x");
    EXPECT_EQ(uniqueDestination("report.docx", folder), folder / "report 3.docx");
}

TEST_F(UninstallFilesTest, AConflictCopyBesideTheUsersFileTakesTheNextNumberAndTheUsersFileStays) {
    writeFile(firstFolder() / "plan.txt", "the user's plan");
    fs::path copy = conflictCopy("plan.txt", "the unsent plan");
    // The answer lists the folders that received copies, not the copies themselves. The caller can
    // later hand such folders to deleteAppData as places to keep.
    EXPECT_EQ(moveUninstallLeftovers(base), std::vector<fs::path>{firstFolder()});
    EXPECT_EQ(readFile(firstFolder() / "plan.txt"), "the user's plan");
    EXPECT_EQ(readFile(firstFolder() / "plan 2.txt"), "the unsent plan");
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(collectConflictBackupItems(base).empty());
    EXPECT_FALSE(exists(secondFolder()));
}

// Picking a free name and moving to it are two steps, so another program can take the name in
// between. The move itself has to refuse an existing target, and the search for a name then starts
// again.
TEST_F(UninstallFilesTest, ANameTakenBetweenTheLookAndTheMoveIsNeverOverwritten) {
    conflictCopy("plan.txt", "unsent");
    int renames = 0;
    // The hook creates the target just before the first real rename, after the uninstall has
    // already found the name free. Passing the caller's flags on unchanged matters: without the
    // no-replace flag the system call would overwrite the new file.
    Platform::FileTree::setRenameForTesting([&](const char* from, const char* to, unsigned flags) {
        if (renames++ == 0) writeFile(to, "written meanwhile");
        return Platform::FileTree::systemRename(from, to, flags);
    });
    EXPECT_EQ(moveUninstallLeftovers(base), std::vector<fs::path>{firstFolder()});
    EXPECT_EQ(readFile(firstFolder() / "plan.txt"), "written meanwhile");
    EXPECT_EQ(readFile(firstFolder() / "plan 2.txt"), "unsent");
    // One rename refused for "plan.txt", then one that succeeds for "plan 2.txt".
    EXPECT_EQ(renames, 2);
}

// Some file systems reject the no-replace flag. A hard link also fails on an existing name, so it
// gives files the same protection, but folders can't be hard-linked and need a name that is free.
TEST_F(UninstallFilesTest, WithoutTheNoReplaceFlagFilesAreLinkedAndFoldersTakeAFreshName) {
    conflictCopy("plan.txt", "unsent");
    conflictCopy("drafts/a.txt", "a");
    Platform::FileTree::setRenameForTesting([&](const char*, const char* to, unsigned) {
        // The name is taken by someone else between the look and the link.
        if (fs::path(to).filename() == "plan.txt") writeFile(to, "written meanwhile");
        // Set after writeFile, whose own system calls may change errno. EINVAL is the answer of a
        // file system that lacks the flag, and it is what sends the code to the link route.
        errno = EINVAL;
        return -1;
    });
    EXPECT_EQ(moveUninstallLeftovers(base), std::vector<fs::path>{firstFolder()});
    EXPECT_EQ(readFile(firstFolder() / "plan.txt"), "written meanwhile");
    // The hook takes only the name "plan.txt", so the link to "plan 2.txt" meets nothing in its
    // way.
    EXPECT_EQ(readFile(firstFolder() / "plan 2.txt"), "unsent");
    EXPECT_EQ(readFile(firstFolder() / "drafts" / "a.txt"), "a");
    EXPECT_TRUE(collectConflictBackupItems(base).empty());
}

TEST_F(UninstallFilesTest, ADocumentsEntryThatIsAFileSendsTheCopiesToTheHomeFolder) {
    // A plain file stands where the folder should be, so no folder can be made there and nothing
    // can be moved below it.
    writeFile(firstFolder(), "a file of the user's");
    conflictCopy("plan.txt", "unsent");
    EXPECT_EQ(moveUninstallLeftovers(base), std::vector<fs::path>{secondFolder()});
    EXPECT_EQ(readFile(secondFolder() / "plan.txt"), "unsent");
    EXPECT_EQ(readFile(firstFolder()), "a file of the user's");
    // The log shortens the name to its first letter, the length of its stem and the extension:
    // "plan.txt" becomes "p…(4).txt". The failure is logged as an error even though the copy then
    // reaches the second folder.
    auto entry = logEntry("uninstall: 競合コピーの退避に失敗 p…(4).txt (Not a directory)");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, Platform::UnifiedLog::Type::error);
}

TEST_F(UninstallFilesTest, WithoutConflictCopiesNoFolderIsMade) {
    // The backups folder exists but is empty. A destination may be made only once there is an item
    // to put in it.
    fs::create_directories(backups());
    EXPECT_TRUE(moveUninstallLeftovers(base).empty());
    EXPECT_FALSE(exists(firstFolder()));
    EXPECT_FALSE(exists(secondFolder()));
}

TEST_F(UninstallFilesTest, TheDocumentsFolderComesFromTheUserDirectories) {
    struct Case {
        std::string line;
        fs::path expected;
    };
    // The first three lines are read as values: $HOME is expanded, an absolute path is kept and \"
    // inside the quotes becomes a plain quote. The other three all fall back to Documents in the
    // home folder.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/ドキュメント\"", home / "ドキュメント"},
        {"XDG_DOCUMENTS_DIR=\"/srv/documents of taro\"", "/srv/documents of taro"},
        {"  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", home / "My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", home / "Documents"},  // switched off
        {"XDG_DOCUMENTS_DIR=Documents", home / "Documents"},  // not a value of the file's form
        {"# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"", home / "Documents"},
    };
    for (const auto& c : cases) {
        setDocuments(c.line);
        EXPECT_EQ(firstEvacuationFolder(), c.expected / "VelmoraDrive") << c.line;
    }
    // The loop ended on the commented-out line, so a usable one is set again. The move below shows
    // that the evacuation itself goes to the configured folder, not just the function that names
    // it.
    setDocuments(cases[0].line);
    conflictCopy("plan.txt", "unsent");
    EXPECT_EQ(moveUninstallLeftovers(base), std::vector<fs::path>{home / "ドキュメント" / "VelmoraDrive"});
    EXPECT_EQ(readFile(home / "ドキュメント" / "VelmoraDrive" / "plan.txt"), "unsent");
}

// A rename can't cross file systems and fails with EXDEV, so the item has to be copied and its
// source then removed. Mode, modification time and symbolic links must survive the copy.
TEST_F(UninstallFilesTest, CopiesReachDocumentsOnAnotherFileSystemByCopy) {
    struct stat sandbox {};
    ASSERT_EQ(::stat(root.c_str(), &sandbox), 0);
    // mkdtemp replaces the X's in this buffer, so afterwards the string holds the real path.
    std::string shm = "/dev/shm/velmora-uninstall-XXXXXX";
    bool otherFileSystem = ::mkdtemp(shm.data()) != nullptr;
    struct stat shmStat {};
    // A folder on the same device as the sandbox would let the rename succeed and leave the copy
    // untested, so it is removed and the real pass is skipped.
    if (otherFileSystem && (::stat(shm.c_str(), &shmStat) != 0 || shmStat.st_dev == sandbox.st_dev)) {
        Platform::FileTree::removeTree(shm);
        otherFileSystem = false;
    }
    // Where /dev/shm is the same file system (or missing), the rename's seam answers EXDEV instead.
    for (bool real : {true, false}) {
        if (real && !otherFileSystem) continue;
        SCOPED_TRACE(real ? "on /dev/shm" : "EXDEV through the seam");
        fs::path documentsFolder = real ? fs::path(shm) / "Documents" : root / "same-file-system" / "Documents";
        setDocuments("XDG_DOCUMENTS_DIR=\"" + documentsFolder.string() + "\"");
        int renames = 0;
        if (!real) {
            Platform::FileTree::setRenameForTesting([&](const char*, const char*, unsigned) {
                ++renames;
                errno = EXDEV;
                return -1;
            });
        }
        fs::path plan = conflictCopy("plan.txt", "unsent");
        ::chmod(plan.c_str(), 0640);
        // Set after the content is written, since writing would renew the time. The 500
        // nanoseconds show whether the copy keeps the part below a second.
        const struct timespec times[2] = {{978307200, 0}, {978307200, 500}};
        ::utimensat(AT_FDCWD, plan.c_str(), times, 0);
        conflictCopy("drafts/a.txt", "a");
        // One relative link inside a folder and one absolute link at the top. Both must arrive as
        // links with their text unchanged; following them would put the content of their targets
        // in the user's documents.
        fs::create_symlink("a.txt", backups() / "drafts" / "link");
        fs::create_symlink("/etc/hostname", backups() / "outside-link");

        fs::path destination = documentsFolder / "VelmoraDrive";
        EXPECT_EQ(moveUninstallLeftovers(base), std::vector<fs::path>{destination});
        EXPECT_EQ(readFile(destination / "plan.txt"), "unsent");
        struct stat copied {};
        ASSERT_EQ(::stat((destination / "plan.txt").c_str(), &copied), 0);
        EXPECT_EQ(copied.st_mode & 07777, 0640u);
        EXPECT_EQ(copied.st_mtim.tv_sec, 978307200);
        EXPECT_EQ(copied.st_mtim.tv_nsec, 500);
        EXPECT_EQ(readFile(destination / "drafts" / "a.txt"), "a");
        EXPECT_EQ(fs::read_symlink(destination / "drafts" / "link"), "a.txt");
        EXPECT_EQ(fs::read_symlink(destination / "outside-link"), "/etc/hostname");
        EXPECT_TRUE(collectConflictBackupItems(base).empty());
        EXPECT_FALSE(exists(plan));
        if (!real) {
            // One attempt for each top-level item: plan.txt, drafts and outside-link. What lies in
            // drafts travels with its folder and causes no rename of its own.
            EXPECT_EQ(renames, 3);
        }
        // The hook refers to this pass's renames counter, which ends with the loop body, so it
        // must not stay installed.
        Platform::FileTree::setRenameForTesting({});
    }
    if (otherFileSystem) Platform::FileTree::removeTree(shm);
}

TEST_F(UninstallFilesTest, ACopyThatFailsIsRemovedAndTheItemStaysWhereItWas) {
    conflictCopy("drafts/a.txt", "a");
    // The pipe makes the copy of the whole drafts folder fail, although a.txt in it could be
    // copied. A half-made copy must go from both destinations, and the source must stay complete.
    ASSERT_EQ(::mkfifo((backups() / "drafts" / "pipe").c_str(), 0600), 0);  // no copy is made of a pipe
    Platform::FileTree::setRenameForTesting([](const char*, const char*, unsigned) {
        errno = EXDEV;
        return -1;
    });
    // Empty because neither folder received anything; a destination that was only tried is not
    // reported.
    EXPECT_TRUE(moveUninstallLeftovers(base).empty());
    EXPECT_FALSE(exists(firstFolder() / "drafts"));
    EXPECT_FALSE(exists(secondFolder() / "drafts"));
    EXPECT_EQ(readFile(backups() / "drafts" / "a.txt"), "a");
    EXPECT_TRUE(exists(backups() / "drafts" / "pipe"));
    EXPECT_TRUE(logged("uninstall: 競合コピーの退避に失敗 d…(6) (Operation not supported)"));
}

// Two shapes of link: the backups folder is itself a link, and a linked account folder holds a
// real ConflictBackups. Neither may be followed when collecting or deleting, so the links go with
// the base folder and their targets stay as they were.
TEST_F(UninstallFilesTest, LinksNamedOrHoldingConflictBackupsAreNeitherEmptiedNorDeleted) {
    fs::path outside = root / "outside";
    writeFile(outside / "linked-backups" / "secret.txt", "one");
    writeFile(outside / "folder" / "ConflictBackups" / "secret.txt", "two");
    fs::create_directories(backups().parent_path());
    fs::create_directory_symlink(outside / "linked-backups", backups());
    fs::create_directory_symlink(outside / "folder", base / "production" / "accounts" / "linked-account");
    auto before = snapshot(outside);

    EXPECT_TRUE(collectConflictBackupItems(base).empty());
    EXPECT_TRUE(moveUninstallLeftovers(base).empty());
    deleteAppData(base, false);
    EXPECT_FALSE(exists(base));
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(exists(firstFolder()));
}

TEST_F(UninstallFilesTest, UnusableBundleIdentifiersLeaveThePlacesBuiltFromThemAlone) {
    // These lie where a path joined with a bad identifier would end up: cache joined with "" or
    // "." is the cache folder itself, with ".." it is root, and with "a/b" it is a folder two
    // levels down.
    const std::vector<fs::path> sentinels{
        root / "cache" / "sentinel",      root / "cache" / "a" / "b" / "sentinel", root / "config" / "sentinel",
        root / "config" / "a" / "b" / "s", root / "data" / "VelmoraDrive" / "kept", home / "sentinel",
        root / "sentinel"};
    int round = 0;
    for (const char* identifier : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(identifier);
        ++round;
        setIdentity(identifier);
        for (const auto& sentinel : sentinels) writeFile(sentinel, "s");
        writeFile(base / "production" / "active-account.json", "{}");
        deleteAppData(base, false);
        for (const auto& sentinel : sentinels) EXPECT_TRUE(exists(sentinel)) << sentinel;
        // The base folder is not built from the identifier: it goes (its log line below may make a
        // new one, which the uninstall's second pass deletes).
        EXPECT_FALSE(exists(base / "production" / "active-account.json"));
        // The count runs over all rounds, so it equals round only if each deletion logs the
        // refusal exactly once.
        EXPECT_EQ(logCount("uninstall: バンドル識別子が使えないため、識別子による場所は削除しません"), round);
    }
}

TEST_F(UninstallFilesTest, ABaseFolderOutsideItsPlaceIsNotDeleted) {
    const std::string group = groupIdentifier;
    struct Case {
        std::string name;
        // Runs after the common sentinel is written and may change the environment or the working
        // directory, so the base folder of the moment has to be asked for after it.
        std::function<fs::path()> prepare;  // answers the base folder to give; its sentinels lie below root
        std::string reason;                 // empty: the folder given is the real base folder, and goes
    };
    const Case cases[] = {
        {"a relative XDG_DATA_HOME",
         [&] {
             // A relative XDG_DATA_HOME is ignored in favour of .local/share in the home folder.
             // The sentinels lie where the relative value would lead from the working directory
             // and must stay.
             setenv("XDG_DATA_HOME", "relative-data", 1);
             fs::create_directories(root / "cwd");
             fs::current_path(root / "cwd");
             writeFile(root / "cwd" / "relative-data" / group / "VelmoraDrive" / "sentinel", "s");
             writeFile(root / "cwd" / "relative-data" / "VelmoraDrive" / "sentinel", "s");
             fs::path real = DriveSharedState::baseDirectory();
             EXPECT_EQ(real, home / ".local" / "share" / group / "VelmoraDrive");
             writeFile(real / "production" / "active-account.json", "{}");
             return real;
         },
         ""},
        {"no home",
         [&] {
             unsetenv("HOME");
             Platform::Environment::setAccountHomeLookupForTesting([] { return std::optional<fs::path>(); });
             writeFile(base / "production" / "sentinel", "s");
             writeFile(root / "data" / "VelmoraDrive" / "sentinel", "s");
             writeFile(root / "cache" / bundleIdentifier / "sentinel", "s");
             return base;
         },
         "ホームフォルダがわかりません"},
        {"the home folder itself",
         [&] {
             // With these two values the data folder joined with VelmoraDrive is the home folder
             // itself. Name and place are both as expected, so only the look at the home folder
             // can stop the deletion.
             setenv("XDG_DATA_HOME", root.c_str(), 1);  // Application Support is the sandbox's top
             setenv("HOME", (root / "VelmoraDrive").c_str(), 1);
             writeFile(root / "VelmoraDrive" / "sentinel", "s");
             return root / "VelmoraDrive";
         },
         "ホームフォルダを含みます"},
        {"elsewhere",
         [&] {
             writeFile(root / "elsewhere" / "VelmoraDrive" / "sentinel", "s");
             return root / "elsewhere" / "VelmoraDrive";
         },
         "想定した場所の直下にありません"},
        {"relative",
         [&] {
             fs::create_directories(root / "cwd");
             fs::current_path(root / "cwd");
             writeFile(root / "cwd" / "VelmoraDrive" / "sentinel", "s");
             return fs::path("VelmoraDrive");
         },
         "絶対パスではありません"},
        {"another name", [&] { return base / ".."; }, "名前が VelmoraDrive ではありません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This lies in the folder above the base folder, which is what the "another name" case
        // reaches through "..".
        writeFile(root / "data" / group / "sentinel", "s");
        fs::path given = c.prepare();
        // The log writes into the base folder of the moment, and the shared settings file loses
        // its keys; nothing else may change.
        std::string logs = fs::relative(DriveSharedState::baseDirectory().parent_path(), root).string() + "/";
        // Leaves out what the deletion may change by its own logging. With logs as
        // "data/<group>/", everything below that folder and the folder itself are dropped; the
        // slash at the end keeps a sibling whose name merely begins the same way.
        auto comparable = [&](std::map<std::string, std::string> entries) {
            std::erase_if(entries, [&](const auto& entry) {
                return entry.first.rfind(logs, 0) == 0 || entry.first + "/" == logs ||
                       entry.first.find(group + "/defaults.json") != std::string::npos ||
                       entry.first.find(group + "/.defaults.lock") != std::string::npos;
            });
            return entries;
        };
        auto before = snapshot(root);
        deleteAppData(given, false);
        // The comparison below skips the folder the log writes to, and some sentinels lie in
        // there. They are therefore looked up one by one, also in the case where the given folder
        // is deleted.
        for (const auto& [entry, kind] : before) {
            if (fs::path(entry).filename() == "sentinel") {
                EXPECT_TRUE(exists(root / entry)) << entry;
            }
        }
        if (c.reason.empty()) {
            EXPECT_FALSE(exists(given));
        } else {
            EXPECT_TRUE(logged("uninstall: 削除しません（" + c.reason + "）")) << c.reason;
            EXPECT_EQ(comparable(snapshot(root)), comparable(before));
        }
        // The cases change settings of the whole process, and later cases build their paths from
        // them, so everything is put back before the next one.
        fs::current_path(cwd);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        Platform::Environment::setAccountHomeLookupForTesting({});
        // Places the next case may rightly delete.
        Platform::FileTree::removeTree(root / "data" / "VelmoraDrive");
        Platform::FileTree::removeTree(root / "cache" / bundleIdentifier);
    }
}

// Three places are up for deletion: the base folder, VelmoraDrive in the data folder and the cache
// folder. Each holds one folder of the user's, and a single such folder keeps the whole place.
TEST_F(UninstallFilesTest, APlaceHoldingAFolderTheUserKeepsIsNotDeleted) {
    fs::path preserved = base / "Velmora - taro (未送信)";
    writeFile(preserved / "unsent.txt", "keep");
    fs::path evacuation = root / "data" / "VelmoraDrive" / "Docs" / "VelmoraDrive";
    writeFile(evacuation / "plan.txt", "plan");
    // Documents reached through a link into the cache folder.
    writeFile(root / "cache" / bundleIdentifier / "docs" / "VelmoraDrive" / "plan.txt", "linked plan");
    // By its text, documents/VelmoraDrive lies in the home folder; only with the link resolved
    // does it prove to be inside the cache folder. Comparing the paths as written would miss it.
    fs::create_directory_symlink(root / "cache" / bundleIdentifier / "docs", documents);

    deleteAppData(base, false, {preserved, evacuation, documents / "VelmoraDrive"});
    EXPECT_EQ(readFile(preserved / "unsent.txt"), "keep");
    EXPECT_EQ(readFile(evacuation / "plan.txt"), "plan");
    EXPECT_EQ(readFile(documents / "VelmoraDrive" / "plan.txt"), "linked plan");
    int refusals = 0;
    for (const auto& message : messages()) {
        refusals += message.rfind("uninstall: 削除しません（未送信のファイルの保存先か競合コピーの退避先を含みます）", 0) == 0;
    }
    // One refusal for each of the three places. The match is on the beginning of the message, so
    // whatever follows the reason does not matter.
    EXPECT_EQ(refusals, 3);

    // Once nothing of the user's lies inside, the places go.
    deleteAppData(base, false);
    EXPECT_FALSE(exists(base));
    EXPECT_FALSE(exists(root / "data" / "VelmoraDrive"));
    EXPECT_FALSE(exists(root / "cache" / bundleIdentifier));
    // Asked as a link, because its target went with the cache folder and a check that follows it
    // would find nothing.
    EXPECT_TRUE(fs::is_symlink(documents));  // the link in the home folder is the user's
}

TEST_F(UninstallFilesTest, AfterTheLastDeletionNothingMakesTheBaseFolderAgain) {
    // Also when the state directory was handed in, as the application's controller hands in its own.
    for (bool handedIn : {false, true}) {
        SCOPED_TRACE(handedIn ? "state directory handed in" : "state directory found");
        // Retirement holds for the whole process, so without this the second pass would begin with
        // the base folder already retired.
        DriveSharedState::resetRetiredBaseDirectoryForTesting();
        DriveSharedState::setStateDirectory(handedIn ? std::optional<fs::path>(base / "production") : std::nullopt);
        writeFile(base / "production" / "app-running.json", "{}");
        // Comes before the deletion, because the deletion writes log lines of its own and these
        // could make the base folder anew.
        DriveSharedState::retireBaseDirectory();
        deleteAppData(base, false);
        DriveLog::log(DriveLog::Level::info, "終了します");
        DriveCrashReporter::writeRunMarker(clock->now());
        DriveCrashReporter::saveDiagnostic("{}", clock->now());
        DriveSharedState::accountDirectory(DriveSharedState::Account{"acme", "taro", 7});
        // In the second pass stateDirectory() is the path handed in, so a write through it has to
        // be held back as well, not only one through the path the program finds by itself.
        DriveSharedState::writeJSON(nlohmann::json::object(), DriveSharedState::stateDirectory() / "active-account.json");
        // The result is dropped: what counts is whether the call leaves anything on disk. The same
        // goes for the account folder above and for the lock below, which is released before the
        // checks.
        DriveSharedState::loadDeviceCredential();
        { DriveSharedState::StateLock lock; }
        EXPECT_FALSE(exists(base));
        EXPECT_FALSE(exists(base.parent_path()));          // nor the group's container
        EXPECT_FALSE(exists(root / "data" / "VelmoraDrive"));  // nor the folder without a container
        EXPECT_TRUE(logged("終了します"));                   // the journal still has the line
    }
}

}  // namespace
}  // namespace UninstallTest
