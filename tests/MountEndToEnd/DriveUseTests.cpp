// The drive used as ordinary programs use it, through the real mount: long folders listed whole,
// the save patterns of common programs, and random operations side by side with a plain folder.
// Every case ends by reading the service's tree back and comparing it with what the user made.
#include "tests/MountEndToEnd/DriveTrees.h"
#include "tests/MountEndToEnd/MountEndToEndFixture.h"
#include "tests/support/ServiceNodes.h"

#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStatePendingDeletes.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>

namespace MountEndToEnd {
namespace {

void writeText(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | mode);
    out << text;
}

class DriveUseTest : public MountEndToEndTest {
protected:
    void SetUp() override {
        MountEndToEndTest::SetUp();
        if (HasFatalFailure()) return;
        service->withDrive([](Emulator::Drive& d) {
            d.add("shared", "folder", "work", std::nullopt, "WORK");
            // A long folder made on the service, listed by the drive page by page.
            std::string remote = d.add("shared", "folder", "remote", std::nullopt, "REMOTE");
            for (int i = 1; i <= 250; ++i) d.add(remote, "file", "r" + std::to_string(i) + ".txt", "r");
            return 0;
        });
        // The drive's debug lines, shown when a comparison fails.
        DriveSettings::defaults().set(DriveSettings::Key::verboseLogging, true);
        addDomain();
        folder = drive / "共有フォルダ" / "work";
        ASSERT_TRUE(fs::is_directory(folder));
    }

    // Waits until the provider has sent everything, then sends the deferred deletions as the
    // application's loop would once they are due.
    void settle() {
        auto domainManager = manager->managerForDomain(domain);
        ASSERT_TRUE(domainManager);
        for (int round = 0; round < 3; ++round) {
            auto promise = std::make_shared<std::promise<void>>();
            auto future = promise->get_future();
            domainManager->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(),
                                                          [promise](std::exception_ptr) { promise->set_value(); });
            ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the drive did not settle";
            auto client = DriveSharedState::makeAPIClient();
            ASSERT_TRUE(client);
            // The provider records deletions on the real clock, this process runs on the fixture's:
            // every recorded deletion counts as due.
            DriveSharedState::commitPendingDeletes(*client, -1e10);
        }
    }

    // What the application's poll does when the service reports another computer's changes: the
    // drive stored anew (with journal rows for what changed), the working set signalled.
    void poll() {
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(client);
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), DriveSharedState::currentAnchor()));
        DriveSharedState::setFullTreeSynced(true);
        auto domainManager = manager->managerForDomain(domain);
        ASSERT_TRUE(domainManager);
        auto signalled = std::make_shared<std::promise<void>>();
        auto future = signalled->get_future();
        domainManager->signalEnumerator(FP::ItemIdentifier::workingSet(), [signalled](std::exception_ptr) { signalled->set_value(); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        settle();
    }

    // The service's tree below a folder, read through its own listing.
    Tree serviceTree(const std::string& top = "/共有フォルダ/work") {
        Tree tree;
        for (const auto& node : VelmoraTest::serviceNodes(*service)) {
            if (!node.path.starts_with(top + "/")) continue;
            std::string relative = node.path.substr(top.size() + 1);
            tree[relative] = node.folder ? std::string(folderMark)
                                         : service->withDrive([&](Emulator::Drive& d) { return d.content(node.id); })
                                               .value_or("<no contents>");
        }
        return tree;
    }

    void expectServiceHolds(const Tree& expected, const std::string& what) {
        settle();
        Tree held = serviceTree();
        EXPECT_EQ(held, expected) << what << "\nservice against expected:" << difference(held, expected);
        Tree shown = localTree(folder);
        EXPECT_EQ(shown, expected) << what << "\nmount against expected:" << difference(shown, expected);
        showLogOnFailure();
    }
    // The end of the drive's log, once, after the first failure.
    void showLogOnFailure() {
        if (!HasFailure() || logShown) return;
        logShown = true;
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(DriveLog::logsDirectory(), ec)) text += readFile(entry.path());
        std::cout << "the drive's log:\n" << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
    }
    bool logShown = false;

    // What the drive still has to send, as the application's gate counts it.
    std::size_t pendingItemCount() {
        struct Collector final : FP::EnumerationObserver {
            std::promise<std::optional<FP::Page>> next;
            std::size_t items = 0;
            void didEnumerateItems(std::vector<FP::ItemPointer> batch) override { items += batch.size(); }
            void finishEnumeratingUpToPage(std::optional<FP::Page> page) override { next.set_value(page); }
            void finishEnumeratingWithError(std::exception_ptr) override { next.set_value(std::nullopt); }
        };
        auto domainManager = manager->managerForDomain(domain);
        if (!domainManager) return 0;
        auto enumerator = domainManager->enumeratorForPendingItems();
        std::size_t total = 0;
        std::optional<FP::Page> page = FP::Page::initialSortedByName();
        while (enumerator && page) {
            auto collector = std::make_shared<Collector>();
            auto next = collector->next.get_future();
            enumerator->enumerateItems(collector, *page);
            if (next.wait_for(std::chrono::seconds(30)) != std::future_status::ready) break;
            page = next.get();
            total += collector->items;
        }
        return total;
    }

    Ran sh(const std::string& script) {
        auto result = run({"sh", "-c", "cd \"$0\" && " + script, folder.string()});
        EXPECT_EQ(result.status, 0) << script << "\n" << result.output;
        return result;
    }

    fs::path folder;
};

TEST_F(DriveUseTest, AFolderOfMoreThanOnePageIsListedWhole) {
    // Made here, and made on the service then listed.
    for (int i = 1; i <= 300; ++i) writeText(folder / ("f" + std::to_string(i) + ".txt"), "c" + std::to_string(i));
    EXPECT_EQ(listed(folder).size(), 300u);
    EXPECT_EQ(lines(sh("ls").output).size(), 300u);
    fs::path remote = drive / "共有フォルダ" / "remote";
    EXPECT_EQ(listed(remote).size(), 250u);
    EXPECT_EQ(lines(run({"find", remote.string(), "-type", "f"}).output).size(), 250u);
}

TEST_F(DriveUseTest, TheSavePatternsOfCommonProgramsLeaveTheServiceHoldingTheFinalTree) {
    struct Case {
        const char* what;
        const char* script;  // run in the folder, which holds doc.txt = "original"
        Tree expected;
    };
    const std::vector<Case> cases{
        {"write in place", "printf 'edited' > doc.txt", {{"doc.txt", "edited"}}},
        {"temporary name renamed over",
         "python3 -c \"import os; open('doc.txt.tmp','w').write('NEW'); os.replace('doc.txt.tmp','doc.txt')\"",
         {{"doc.txt", "NEW"}}},
        {"a unique temporary file renamed over",
         "python3 -c \"import os,tempfile; fd,p=tempfile.mkstemp(dir='.',suffix='.tmp'); os.write(fd,b'MK'); os.close(fd); "
         "os.replace(p,'doc.txt')\"",
         {{"doc.txt", "MK"}}},
        {"backup renamed, new written, backup removed", "mv doc.txt doc.txt~ && printf 'fresh' > doc.txt && rm doc.txt~",
         {{"doc.txt", "fresh"}}},
        {"an editor's swap file, a backup and the save",
         "printf 'swap' > .doc.txt.swp && mv doc.txt doc.txt~ && printf 'saved' > doc.txt && rm doc.txt~ && rm .doc.txt.swp",
         {{"doc.txt", "saved"}}},
        {"removed right after a write", "printf 'x' > gone.txt && printf 'y' >> gone.txt && rm gone.txt", {{"doc.txt", "original"}}},
        {"written, renamed, removed at once", "printf 'x' > a.txt && mv a.txt b.txt && rm b.txt", {{"doc.txt", "original"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : listed(folder)) fs::remove_all(folder / name);
        writeText(folder / "doc.txt", "original");
        expectServiceHolds({{"doc.txt", "original"}}, std::string("before: ") + c.what);
        sh(c.script);
        expectServiceHolds(c.expected, c.what);
    }
}

TEST_F(DriveUseTest, NamesTheServiceCannotTakeAreRefusedOrKeptHereWithoutHoldingTheDriveBack) {
    // Not UTF-8, or another Unicode form of a name the folder holds: refused at once with a clear error.
    struct Refused {
        const char* name;
        int error;
    };
    writeText(folder / "caf\xc3\xa9.txt", "composed");
    const std::string tooLong = "\xe3\x81\x82" + std::string(249, 'n') + ".txt";  // 256 bytes
    for (const Refused& r : {Refused{"bad\xff.txt", EILSEQ}, Refused{"cafe\xcc\x81.txt", EEXIST}, Refused{tooLong.c_str(), ENAMETOOLONG}}) {
        int fd = ::open((folder / r.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        int error = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(fd < 0 ? error : 0, r.error) << r.name;
    }
    // Names the service refuses stay on this machine, readable, and never keep the drive from settling.
    const std::vector<std::string> kept{"a:b.txt", "what?.txt", "trailing.", "tab\there.txt", std::string(200, 'n') + ".txt"};
    for (const auto& name : kept) writeText(folder / name, "kept " + name);
    settle();
    EXPECT_EQ(serviceTree(), (Tree{{"caf\xc3\xa9.txt", "composed"}})) << difference(serviceTree(), {{"caf\xc3\xa9.txt", "composed"}});
    EXPECT_EQ(localTree(folder).size(), kept.size() + 1);
    for (const auto& name : kept) {
        std::ifstream in(folder / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept " + name);
    }
}

TEST_F(DriveUseTest, FoldersPastTheAccountsDepthLimitAreRefusedAtOnceAndHoldNothingBack) {
    // The account takes folders ten levels below the top folders; the test's folder lies at level 1.
    std::string deepest = "l2";
    for (int level = 3; level <= 10; ++level) deepest += "/l" + std::to_string(level);
    sh("mkdir -p " + deepest + " && printf deep > " + deepest + "/f.txt");
    EXPECT_EQ(::mkdir((folder / deepest / "l11").c_str(), 0755) == 0 ? 0 : errno, EMLINK);
    EXPECT_NE(sh("mkdir -p " + deepest + "/l11/l12 2>&1 || true").output.find("Too many links"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / deepest / "l11"));
    // Moved there with a folder inside: refused as well.
    sh("mkdir -p m/inner");
    EXPECT_EQ(::rename((folder / "m").c_str(), (folder / deepest / "m").c_str()) == 0 ? 0 : errno, EMLINK);
    settle();
    Tree expected{{"m", folderMark}, {"m/inner", folderMark}};
    std::string path;
    for (int level = 2; level <= 10; ++level) {
        path += (path.empty() ? "" : "/") + std::string("l") + std::to_string(level);
        expected[path] = folderMark;
    }
    expected[deepest + "/f.txt"] = "deep";
    EXPECT_EQ(serviceTree(), expected) << difference(serviceTree(), expected);
    EXPECT_EQ(pendingItemCount(), 0u);
}

TEST_F(DriveUseTest, RsyncOfATreeWithItsTemporaryNamesLeavesExactlyThatTree) {
    fs::path source = root / "source";
    Tree expected;
    // 240 files in every run; a run by hand names more: VELMORA_RSYNC_FILES=2000.
    const char* wanted = std::getenv("VELMORA_RSYNC_FILES");
    const int perFolder = std::max(1, (wanted ? std::atoi(wanted) : 240) / 4);
    for (int d = 0; d < 4; ++d) {
        std::string sub = "d" + std::to_string(d);
        fs::create_directories(source / sub);
        expected[sub] = folderMark;
        for (int i = 0; i < perFolder; ++i) {
            std::string name = sub + "/file" + std::to_string(i) + ".txt";
            writeText(source / name, "contents of " + name);
            expected[name] = "contents of " + name;
        }
    }
    // An executable and a read-only file: rsync sets each one's mode, which the drive takes and
    // ignores.
    for (const auto& [name, mode] : {std::pair{"d0/run.sh", 0755}, std::pair{"d1/fixed.txt", 0444}}) {
        writeText(source / name, std::string("contents of ") + name);
        ::chmod((source / name).c_str(), static_cast<mode_t>(mode));
        expected[name] = std::string("contents of ") + name;
    }
    auto copied = run({"rsync", "-a", source.string() + "/", folder.string() + "/"});
    ASSERT_EQ(copied.status, 0) << copied.output;
    expectServiceHolds(expected, "rsync -a");
    auto kept = run({"cp", "-p", (source / "d0/run.sh").string(), (folder / "d2/run.sh").string()});
    ASSERT_EQ(kept.status, 0) << kept.output;
    expected["d2/run.sh"] = expected["d0/run.sh"];
    expectServiceHolds(expected, "cp -p of an executable file");
    // Again, with every file changed: rsync writes each through a temporary name over the old one.
    ::chmod((source / "d1/fixed.txt").c_str(), 0644);
    for (auto& [path, contents] : expected) {
        if (contents == folderMark) continue;
        contents += " v2";
        writeText(source / path, contents);
    }
    copied = run({"rsync", "-a", "--checksum", source.string() + "/", folder.string() + "/"});
    ASSERT_EQ(copied.status, 0) << copied.output;
    expectServiceHolds(expected, "rsync -a over the same tree");
}

// Programs that make folders and at once make things in them, while the service answers every
// creation after a random wait: the answers land between the programs' calls, and none of those
// calls may fail or leave half of itself behind.
TEST_F(DriveUseTest, ProgramsThatFillNewFoldersAtOnceFinishWithoutAnErrorWhileTheServiceAnswersLate) {
    std::mt19937 rng(39);
    for (const char* path : {"nodes/modify", "nodes/commit*"}) {
        for (int i = 0; i < 8000; ++i) {
            Emulator::Fault late;
            late.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 12)(rng));
            service->addFault(path, late);
        }
    }
    // Sizes for every run; a run by hand names more: VELMORA_TAR_FILES=3000.
    const char* wanted = std::getenv("VELMORA_TAR_FILES");
    const int tarFiles = std::max(10, wanted ? std::atoi(wanted) : 600);
    const int loopRounds = std::max(10, tarFiles / 3);

    // A repository of a few commits, cloned into the drive.
    fs::path repository = root / "repository";
    fs::create_directories(repository);
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ";
    auto inRepository = [&](const std::string& script) {
        auto result = run({"sh", "-c", "cd \"$0\" && " + script, repository.string()});
        ASSERT_EQ(result.status, 0) << script << "\n" << result.output;
    };
    inRepository(git + "init -q .");
    for (int commit = 0; commit < 6; ++commit) {
        for (int i = 0; i < 12; ++i) {
            fs::path file = repository / ("src" + std::to_string(i % 4)) / ("m" + std::to_string(commit % 3)) /
                            ("f" + std::to_string(i) + ".txt");
            fs::create_directories(file.parent_path());
            writeText(file, "commit " + std::to_string(commit) + " file " + std::to_string(i) + "\n");
        }
        inRepository(git + "add -A && " + git + "commit -q -m c" + std::to_string(commit));
    }
    auto cloned = run({"git", "clone", "-q", repository.string(), (folder / "g").string()});
    EXPECT_EQ(cloned.status, 0) << cloned.output;

    // An archive of many small files in hundreds of new folders, unpacked into the drive.
    fs::path unpacked = root / "unpacked";
    Tree archived;
    for (int i = 0; i < tarFiles; ++i) {
        const std::string top = "p" + std::to_string(i % (tarFiles / 10)), below = top + "/q" + std::to_string(i % 2);
        const std::string path = below + "/n" + std::to_string(i) + ".txt";
        archived[top] = archived[below] = folderMark;
        fs::create_directories((unpacked / path).parent_path());
        writeText(unpacked / path, "archived " + std::to_string(i));
        archived[path] = "archived " + std::to_string(i);
    }
    auto packed = run({"tar", "-cf", (root / "files.tar").string(), "-C", unpacked.string(), "."});
    ASSERT_EQ(packed.status, 0) << packed.output;
    fs::create_directories(folder / "t");
    auto extracted = run({"tar", "-xf", (root / "files.tar").string(), "-C", (folder / "t").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.output;

    // A shell loop that makes a folder path and writes into it at once.
    auto looped = sh("mkdir loop && cd loop && for i in $(seq " + std::to_string(loopRounds) +
                     "); do mkdir -p d$i/a/b && echo x$i > d$i/a/b/f.txt || exit 1; done");
    EXPECT_EQ(looped.status, 0);

    settle();
    Tree clone = localTree(folder / "g");
    EXPECT_EQ(serviceTree("/共有フォルダ/work/g"), clone) << "git clone" << difference(serviceTree("/共有フォルダ/work/g"), clone);
    EXPECT_EQ(run({"git", "-C", (folder / "g").string(), "status", "--porcelain"}).output, "");
    auto checked = run({"git", "-C", (folder / "g").string(), "fsck", "--no-progress"});
    EXPECT_EQ(checked.status, 0) << checked.output;
    for (const auto& [path, contents] : localTree(repository)) {
        if (path == ".git" || path.starts_with(".git/")) continue;
        EXPECT_EQ(clone[path], contents) << path;
    }
    Tree held = serviceTree("/共有フォルダ/work/t");
    EXPECT_EQ(held, archived) << "tar -x" << difference(held, archived);
    Tree loop;
    for (int i = 1; i <= loopRounds; ++i) {
        std::string d = "d" + std::to_string(i);
        loop[d] = loop[d + "/a"] = loop[d + "/a/b"] = folderMark;
        loop[d + "/a/b/f.txt"] = "x" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(serviceTree("/共有フォルダ/work/loop"), loop) << "mkdir -p loop" << difference(serviceTree("/共有フォルダ/work/loop"), loop);
    showLogOnFailure();
}

// A rename or move onto an existing name just after another computer deleted the other node (the
// renamed file itself, or the folder the name is in): the service's 404 is never retried, so the
// drive settles with nothing waiting to be sent, every file it shows reads (no EIO), the file the
// service still holds is not lost, and after one poll the mount is the service's tree.
TEST_F(DriveUseTest, ARenameOntoANameWhoseOtherNodeAnotherComputerJustDeletedEndsAsTheServiceHasItWithinOnePoll) {
    struct Case {
        const char* what;
        const char* move;
        const char* goneOnService;  // deleted by the other computer, relative to the case's folder
        const char* keptContents;   // what the service still holds and keeps
    };
    const std::vector<Case> cases{
        {"the renamed file is gone", "mv x.txt y.txt", "x.txt", "y"},
        {"the folder it goes to is gone", "mv D/a.txt E/b.txt", "E", "a"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "c" + std::to_string(++round);
        service->withDrive([&](Emulator::Drive& d) {
            std::string top = d.add("WORK", "folder", name);
            d.add(top, "file", "x.txt", std::string("x"));
            d.add(top, "file", "y.txt", std::string("y"));
            d.add(d.add(top, "folder", "D"), "file", "a.txt", std::string("a"));
            d.add(d.add(top, "folder", "E"), "file", "b.txt", std::string("b"));
            return 0;
        });
        poll();
        ASSERT_EQ(localTree(folder / name, false).size(), 6u);
        service->withDrive([&](Emulator::Drive& d) {
            d.remove(*d.idForPath("/共有フォルダ/work/" + name + "/" + c.goneOnService));
            return 0;
        });
        sh("cd " + name + " && " + c.move);
        settle();
        EXPECT_EQ(pendingItemCount(), 0u);
        Tree shown = localTree(folder / name);
        for (const auto& [path, contents] : shown) EXPECT_NE(contents, "<unreadable>") << path;

        poll();
        Tree held = serviceTree("/共有フォルダ/work/" + name);
        shown = localTree(folder / name);
        EXPECT_EQ(shown, held) << "mount against service:" << difference(shown, held);
        EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const auto& entry) { return entry.second == c.keptContents; }))
            << difference(held, {});
        showLogOnFailure();
    }
}

// Another computer has just made a file; a moment later a program here writes a file of that name
// (open O_CREAT|O_TRUNC, then write, or nothing) before this computer listed it. What it wrote is kept
// beside it as a conflict copy, and the name shows the other computer's file at once: stat, the
// listing and open agree, and a save there goes over it as any save would.
TEST_F(DriveUseTest, AFileSavedUnderANameAnotherComputerJustMadeGoesBesideItAndTheNameShowsTheirFileAtOnce) {
    struct Case {
        const char* name;
        const char* save;
        const char* mine;
    };
    ASSERT_EQ(listed(folder), std::vector<std::string>{});
    for (const Case& c : {Case{"b.txt", "printf mine > b.txt", "mine"}, Case{"e.txt", ": > e.txt", ""}}) {
        SCOPED_TRACE(c.save);
        service->withDrive([&](Emulator::Drive& d) { return d.add("WORK", "file", c.name, std::string("theirs")); });
        sh(c.save);
        settle();
        struct stat st {};
        ASSERT_EQ(::stat((folder / c.name).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, 6);
        EXPECT_EQ(readText(folder / c.name), "theirs");
        Tree shown = localTree(folder);
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [&](const auto& entry) { return entry.first != c.name && entry.second == c.mine; }), 1)
            << difference(shown, {});

        sh(std::string("printf again > ") + c.name);
        settle();
        EXPECT_EQ(readText(folder / c.name), "again");
        Tree held = serviceTree();
        EXPECT_EQ(held, localTree(folder)) << difference(held, localTree(folder));
        EXPECT_EQ(held[c.name], "again");
    }
    EXPECT_EQ(listed(folder).size(), 4u);
    showLogOnFailure();
}

// Files listed here that another computer then deleted, or replaced by a save of its own, before
// any poll told this computer: opening the deleted one answers ENOENT, never EIO, and it leaves the
// listing; its folder is read again, so the replaced one shows the other computer's file.
TEST_F(DriveUseTest, AListedFileAnotherComputerDeletedOrReplacedAnswersENOENTAndItsFolderIsReadAgain) {
    service->withDrive([](Emulator::Drive& d) {
        d.add("WORK", "file", "gone.txt", std::string("old"));
        d.add("WORK", "file", "saved.txt", std::string("old"));
        d.add("WORK", "file", "kept.txt", std::string("kept"));
        return 0;
    });
    ASSERT_EQ(listed(folder), (std::vector<std::string>{"gone.txt", "kept.txt", "saved.txt"}));
    service->withDrive([](Emulator::Drive& d) {
        d.remove(*d.idForPath("/共有フォルダ/work/gone.txt"));
        d.remove(*d.idForPath("/共有フォルダ/work/saved.txt"));
        d.add("WORK", "file", "saved.txt", std::string("their save"));
        return 0;
    });
    int fd = ::open((folder / "gone.txt").c_str(), O_RDONLY);
    EXPECT_EQ(fd < 0 ? errno : 0, ENOENT);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(listed(folder), (std::vector<std::string>{"kept.txt", "saved.txt"}));
    // Opened before or after the folder's new listing lands: ENOENT, or the other computer's file.
    auto read = readText(folder / "saved.txt");
    EXPECT_TRUE(!read || *read == "their save") << *read;
    settle();
    EXPECT_EQ(readText(folder / "saved.txt"), "their save");
    Tree held = serviceTree();
    EXPECT_EQ(localTree(folder), held) << difference(localTree(folder), held);
    showLogOnFailure();
}

TEST_F(DriveUseTest, ANameSavedOverAgainAndAgainThroughALockFileInManyFoldersAtOnceHoldsItsLastSave) {
    // As git saves .git/config: "config.lock" written, then renamed over "config", several times in
    // a row, in many folders at once, while the service answers uploads and renames late. Each seed
    // makes other answers late.
    constexpr int folders = 8, saves = 3;
    Tree expected;
    for (int d = 0; d < folders; ++d) {
        const std::string dir = "r" + std::to_string(d);
        expected[dir] = folderMark;
        expected[dir + "/config"] = "first";
    }
    sh("for d in $(seq 0 " + std::to_string(folders - 1) + "); do mkdir r$d && printf first > r$d/config || exit 1; done");
    expectServiceHolds(expected, "before");
    for (unsigned seed : {5u, 23u, 71u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        service->clearFaults();
        std::mt19937 rng(seed);
        for (const char* path : {"nodes/modify", "nodes/commit*"}) {
            for (int i = 0; i < 400; ++i) {
                Emulator::Fault late;
                late.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 15)(rng));
                service->addFault(path, late);
            }
        }
        const std::string mark = std::to_string(seed);
        sh("pids=; for d in $(seq 0 " + std::to_string(folders - 1) + "); do (for i in $(seq 1 " + std::to_string(saves) +
           "); do printf \"" + mark + " $d $i\" > r$d/config.lock && mv r$d/config.lock r$d/config || exit 1; done) & "
           "pids=\"$pids $!\"; done; for p in $pids; do wait $p || exit 1; done");
        for (int d = 0; d < folders; ++d) {
            expected["r" + std::to_string(d) + "/config"] = mark + " " + std::to_string(d) + " " + std::to_string(saves);
        }
        expectServiceHolds(expected, "seed " + mark);
    }
    service->clearFaults();
}

TEST_F(DriveUseTest, AWriteCutOffByTheProvidersEndLeavesTheServicesVersionAndKeepsWhatWasWrittenBeside) {
    const std::string whole(1300, 'w');
    writeText(folder / "report.txt", whole);
    expectServiceHolds({{"report.txt", whole}}, "before");
    int fd = ::open((folder / "report.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "CUT", 3), 3);
    // The drive's process dies while the file is open; the application starts it again.
    auto answer = hello();
    ASSERT_TRUE(answer);
    ::kill(answer->at("pid").get<pid_t>(), SIGKILL);
    {
        Platform::Files::FileLock lock(ManagerProtocol::lockPath(manager->configuration().locations.runtimeDirectory, domain.identifier));
        ASSERT_TRUE(eventually([&] { return lock.tryLock(); })) << "the killed process still holds its domain";
    }
    ::close(fd);
    addDomain();
    expectServiceHolds({{"report.txt", whole}, {"report (書き込み途中).txt", "CUT"}}, "after the restart");
    auto notices = DriveSharedState::openMetadataStore().notifications(false);
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const auto& n) {
        return n.title == "書き込み途中のファイルを別名で保存しました" && n.body.find("「report (書き込み途中).txt」") != std::string::npos;
    }));
    // The sync list names what was sent: the kept copy.
    std::vector<std::string> sent;
    for (const auto& row : DriveSharedState::openMetadataStore().listUploadProgress(3600)) {
        sent.push_back(row.name + " " + DriveMetadataStore::UploadProgress::rawValue(row.status));
    }
    EXPECT_NE(std::find(sent.begin(), sent.end(), "report (書き込み途中).txt done"), sent.end()) << testing::PrintToString(sent);
}

TEST_F(DriveUseTest, AnEditsConflictCopyWhoseNameAnotherComputerTookGoesUpUnderTheNextName) {
    const std::string log = service->withDrive([](Emulator::Drive& d) { return d.add("WORK", "file", "app.log", std::string("one\n")); });
    ASSERT_EQ(readFile(folder / "app.log"), "one\n");
    // The other computer appends its line; this one has not heard of it when it appends its own.
    // Its conflict copy is announced under a name the other computer takes just before (two copies
    // of one name in one second).
    service->withDrive([&](Emulator::Drive& d) { d.setContent(log, "one\nthere\n"); });
    service->addFault("nodes/modify", Emulator::Fault{});  // the edit, refused as made on another version
    Emulator::Fault copy;
    copy.hold = "copy";
    service->addFault("nodes/modify", copy);
    writeText(folder / "app.log", "here\n", std::ios::app);
    ASSERT_TRUE(eventually([&] { return service->heldRequests("copy") == 1; }));
    const auto announced = service->requests("nodes/modify");
    ASSERT_EQ(announced.size(), 2u);
    const std::string copyName = json::parse(announced.back().body.value()).at("name").get<std::string>();
    ASSERT_NE(copyName.find("競合コピー"), std::string::npos) << copyName;
    service->withDrive([&](Emulator::Drive& d) { return d.add("WORK", "file", copyName, std::string("their copy")); });
    service->release("copy");
    settle();

    const std::string next = conflictCopyNameWithOrdinal(copyName, 2);
    EXPECT_EQ(serviceTree(), (Tree{{"app.log", "one\nthere\n"}, {copyName, "their copy"}, {next, "one\nhere\n"}}));
    EXPECT_EQ(readFile(folder / next), "one\nhere\n");
    EXPECT_EQ(readFile(folder / "app.log"), "one\nthere\n");
    EXPECT_FALSE(fs::exists(DriveSharedState::currentAccountDirectory() / "ConflictBackups"));
    showLogOnFailure();
}

TEST_F(DriveUseTest, ASaveIntoAFolderAnotherComputerDeletedIsKeptAsANewFileInTheFoldersMadeAgain) {
    std::string s0;
    service->withDrive([&](Emulator::Drive& d) {
        auto s1 = d.add("WORK", "folder", "s1");
        s0 = d.add(s1, "folder", "s0");
        d.add(s0, "file", "b.txt", std::string("b v1"));
        d.add(s0, "file", "m.txt", std::string("m v1"));
        d.add(d.add(s0, "folder", "s1"), "file", "b.txt", std::string("inner b"));
        return 0;
    });
    ASSERT_EQ(readFile(folder / "s1/s0/b.txt"), "b v1");
    ASSERT_EQ(readFile(folder / "s1/s0/s1/b.txt"), "inner b");
    // Another computer deletes s1/s0. Here, a program saves b.txt and renames it over s1/s0/s1/b.txt
    // before this computer hears of that; the deletion reaches it while the save is on its way.
    service->withDrive([&](Emulator::Drive& d) {
        d.remove(s0);
        return 0;
    });
    Emulator::Fault late;
    late.hold = "save";
    service->addFault("nodes/modify", late);
    ASSERT_EQ(sh("exec 3>s1/s0/b.txt && printf 'my save' >&3 && mv s1/s0/b.txt s1/s0/s1/b.txt && exec 3>&-").status, 0);
    ASSERT_TRUE(eventually([&] { return service->heldRequests("save") == 1; }));
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt));
    manager->managerForDomain(domain)->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    // What nobody changed here goes with the folder.
    ASSERT_TRUE(eventually([&] { return !fs::exists(folder / "s1/s0/m.txt"); }));
    service->release("save");

    expectServiceHolds({{"s1", folderMark}, {"s1/s0", folderMark}, {"s1/s0/s1", folderMark}, {"s1/s0/s1/b.txt", "my save"}},
                       "after the save");
    auto notices = DriveSharedState::openMetadataStore().notifications(false);
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const auto& n) { return n.title == "他のユーザーがフォルダを削除しました。"; }));
}

// A file listed here whose folder another computer then deleted, before any poll told this computer:
// opening it answers ENOENT, never EIO, and the file and its folder leave the listing.
TEST_F(DriveUseTest, AListedFileWhoseFolderAnotherComputerDeletedAnswersENOENTAndLeavesWithItsFolder) {
    std::string d;
    service->withDrive([&](Emulator::Drive& drive) {
        d = drive.add("WORK", "folder", "D");
        drive.add(d, "file", "f.txt", std::string("theirs"));
        return 0;
    });
    ASSERT_EQ(listed(folder / "D"), std::vector<std::string>{"f.txt"});
    service->withDrive([&](Emulator::Drive& drive) {
        drive.remove(d);
        return 0;
    });
    int fd = ::open((folder / "D/f.txt").c_str(), O_RDONLY);
    EXPECT_EQ(fd < 0 ? errno : 0, ENOENT);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder / "D"); }));
    settle();
    Tree held = serviceTree();
    EXPECT_EQ(localTree(folder), held) << difference(localTree(folder), held);
    showLogOnFailure();
}

// A version the drive itself put at a name (another computer's, that took the place of what a
// program here wrote or last read there) is replaced only by a save that opened it since: a save made
// without reading it goes beside it as a conflict copy, whatever way the program saves. Once the
// program reads the name, its next save replaces what it read. A file no program here ever opened
// is replaced by a save as on any disk.
TEST_F(DriveUseTest, AVersionTheDrivePutAtANameIsReplacedOnlyByASaveThatOpenedIt) {
    struct Case {
        const char* name;
        // Brings another computer's version to the name, the drive showing it at the end.
        std::function<void()> arrive;
        const char* save;  // made without reading the name since
        std::vector<std::string> besideIt;  // the copies the name's folder holds in the end
    };
    // Listed empty here before another computer adds anything.
    ASSERT_EQ(listed(folder), std::vector<std::string>{});
    auto theirs = [&](const std::string& name, const std::string& text) {
        service->withDrive([&](Emulator::Drive& d) {
            if (auto id = d.idForPath("/共有フォルダ/work/" + name)) {
                d.setContent(*id, text);
            } else {
                d.add("WORK", "file", name, text);
            }
            return 0;
        });
    };
    const Case cases[] = {
        // A new file here meets theirs of the same name: the name shows theirs, a save of it again goes beside.
        {"a.txt", [&] { theirs("a.txt", "theirs"); sh("printf mine > a.txt"); settle(); }, "printf again > a.txt",
         {"mine", "again"}},
        // An append here meets their change: the copy holds the append, and a save through a scratch file goes beside.
        {"b.txt",
         [&] {
             theirs("b.txt", "base");
             poll();
             ASSERT_EQ(readText(folder / "b.txt"), "base");
             theirs("b.txt", "theirs");
             sh("printf ' tail' >> b.txt");
             settle();
         },
         "printf mine > .b.txt.tmp && mv .b.txt.tmp b.txt", {"base tail", "mine"}},
        // Their change reaches the drive after the program read the version before.
        {"c.txt",
         [&] {
             theirs("c.txt", "base");
             poll();
             ASSERT_EQ(readText(folder / "c.txt"), "base");
             theirs("c.txt", "theirs");
             poll();
         },
         "printf mine > .c.txt.tmp && mv .c.txt.tmp c.txt", {"mine"}},
        // The same with a save in place, and with a truncation to a length.
        {"d.txt",
         [&] {
             theirs("d.txt", "base");
             poll();
             ASSERT_EQ(readText(folder / "d.txt"), "base");
             theirs("d.txt", "theirs");
             poll();
         },
         "printf mine > d.txt", {"mine"}},
        {"e.txt",
         [&] {
             theirs("e.txt", "base");
             poll();
             ASSERT_EQ(readText(folder / "e.txt"), "base");
             theirs("e.txt", "theirs");
             poll();
         },
         "truncate -s 3 e.txt", {"the"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save);
        c.arrive();
        if (HasFatalFailure()) return;
        // Not read here since their version came: the program saves without opening it for reading.
        sh(c.save);
        settle();
        EXPECT_EQ(readText(folder / c.name), "theirs");
        std::vector<std::string> copies;
        for (const auto& [path, text] : serviceTree())
            if (path.starts_with(fs::path(c.name).stem().string() + " (競合コピー ")) copies.push_back(text);
        std::sort(copies.begin(), copies.end());
        std::vector<std::string> expected = c.besideIt;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(copies, expected);
        // Read now: the next save replaces what was read.
        sh(std::string("cat ") + c.name + " > /dev/null && printf last > " + c.name);
        settle();
        EXPECT_EQ(serviceTree()[c.name], "last");
    }
    // Never opened here: replaced, as on any disk.
    theirs("f.txt", "base");
    poll();
    theirs("f.txt", "theirs");
    poll();
    sh("printf mine > f.txt");
    settle();
    EXPECT_EQ(serviceTree()["f.txt"], "mine");
    Tree held = serviceTree();
    EXPECT_EQ(localTree(folder), held) << difference(localTree(folder), held);
    auto notices = DriveSharedState::openMetadataStore().notifications(false);
    // Each save that went beside the name said where it went.
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(), [](const auto& n) { return n.body.find("競合コピー") != std::string::npos; }), 7);
    showLogOnFailure();
}

// A conflict copy this computer made, which another computer moves out of its folder and then
// deletes the folder: the copy shows here where the service has it, by the next poll.
TEST_F(DriveUseTest, AConflictCopyAnotherComputerMovesOutOfAFolderItThenDeletesShowsWhereTheServiceHasIt) {
    for (const char* save : {"printf mine > s2/b.txt", "printf mine > s2/.b.txt.tmp && mv s2/.b.txt.tmp s2/b.txt"}) {
        SCOPED_TRACE(save);
        std::string s2, s0;
        service->withDrive([&](Emulator::Drive& d) {
            s2 = d.add("WORK", "folder", "s2");
            s0 = d.add("WORK", "folder", "s0");
            d.add(s2, "file", "b.txt", std::string("base"));
            return 0;
        });
        poll();
        ASSERT_EQ(readText(folder / "s2/b.txt"), "base");
        service->withDrive([&](Emulator::Drive& d) {
            d.setContent(*d.idForPath("/共有フォルダ/work/s2/b.txt"), "theirs");
            return 0;
        });
        sh(save);
        settle();
        std::string copy;
        for (const auto& [path, text] : serviceTree())
            if (path.starts_with("s2/b (競合コピー ")) copy = path.substr(3);
        ASSERT_FALSE(copy.empty()) << difference(serviceTree(), {});
        ASSERT_TRUE(fs::exists(folder / "s2" / copy));
        service->withDrive([&](Emulator::Drive& d) {
            d.move(*d.idForPath("/共有フォルダ/work/s2/" + copy), s0);
            d.remove(s2);
            return 0;
        });
        poll();
        EXPECT_EQ(readText(folder / "s0" / copy), "mine");
        Tree held = serviceTree();
        EXPECT_EQ(localTree(folder), held) << difference(localTree(folder), held);
        sh("rm -r s0");
        settle();
    }
    showLogOnFailure();
}

// Another computer moves a folder out of a folder, then deletes that folder; one poll brings both. The
// moved folder shows where the service has it, with all it holds.
TEST_F(DriveUseTest, AFolderAnotherComputerMovesOutOfAFolderItThenDeletesShowsWithAllItHolds) {
    std::string s2, s0, sub;
    service->withDrive([&](Emulator::Drive& d) {
        s2 = d.add("WORK", "folder", "s2");
        s0 = d.add("WORK", "folder", "s0");
        sub = d.add(s2, "folder", "sub");
        d.add(sub, "file", "f.txt", std::string("kept"));
        d.add(s2, "file", "gone.txt", std::string("gone"));
        return 0;
    });
    poll();
    ASSERT_EQ(readText(folder / "s2/sub/f.txt"), "kept");
    service->withDrive([&](Emulator::Drive& d) {
        d.move(sub, s0);
        d.remove(s2);
        return 0;
    });
    poll();
    EXPECT_EQ(readText(folder / "s0/sub/f.txt"), "kept");
    Tree held = serviceTree();
    EXPECT_EQ(localTree(folder), held) << difference(localTree(folder), held);
    showLogOnFailure();
}

// An editor saves D/e.bin through a scratch file: the scratch file is on the service when another
// computer deletes D, and the rename reaches the drive before it hears of that. The save is kept as
// when it meets a folder deleted elsewhere: the folder is made again and holds the saved contents.
TEST_F(DriveUseTest, AnEditorsSaveWhoseFolderAnotherComputerDeletesBeforeTheRenameIsKeptInTheFolderMadeAgain) {
    std::string d;
    service->withDrive([&](Emulator::Drive& drive) {
        d = drive.add("WORK", "folder", "D");
        drive.add(d, "file", "e.bin", std::string("old"));
        return 0;
    });
    ASSERT_EQ(readFile(folder / "D/e.bin"), "old");
    sh("printf 'my save' > D/.e.bin.tmp1");
    settle();
    ASSERT_TRUE(service->idForPath("/共有フォルダ/work/D/.e.bin.tmp1"));
    service->withDrive([&](Emulator::Drive& drive) {
        drive.remove(d);
        return 0;
    });
    sh("mv D/.e.bin.tmp1 D/e.bin");
    settle();
    poll();
    expectServiceHolds({{"D", folderMark}, {"D/e.bin", "my save"}}, "after the save");
    auto notices = DriveSharedState::openMetadataStore().notifications(false);
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const auto& n) { return n.title == "他のユーザーがフォルダを削除しました。"; }));
}

// One program's random writes, renames and deletions in the drive and in a plain folder side by
// side: after every step both read the same, and once quiet the service holds the same tree.
class RandomOperationsTest : public DriveUseTest, public testing::WithParamInterface<unsigned> {
protected:
    std::mt19937 rng{GetParam()};
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

    std::vector<std::string> entries(const fs::path& top, bool folders) {
        std::vector<std::string> out;
        if (folders) out.push_back("");
        for (const auto& [path, contents] : localTree(top)) {
            if ((contents == folderMark) == folders) out.push_back(path);
        }
        return out;
    }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(uniform(0, static_cast<int>(from.size()) - 1))];
    }

    // One operation, as a line of shell run in both folders; the plain folder decides what exists.
    std::string nextStep(const fs::path& plain, int step) {
        auto files = entries(plain, false);
        auto folders = entries(plain, true);
        auto in = [](const std::string& folderPath, const std::string& name) {
            return "'" + (folderPath.empty() ? name : folderPath + "/" + name) + "'";
        };
        std::string text = "s" + std::to_string(step) + "-" + std::to_string(uniform(0, 999));
        switch (files.empty() ? 0 : uniform(0, 9)) {
            case 0:
            case 1: return "printf '" + text + "' > " + in(pick(folders), "f" + std::to_string(uniform(0, 9)) + ".bin");
            case 2: return "printf '" + text + "' >> '" + pick(files) + "'";
            case 3: return "truncate -s " + std::to_string(uniform(0, 4)) + " '" + pick(files) + "'";
            case 4: return "printf '" + text + "' > '" + pick(files) + "'";
            case 5: return "mv '" + pick(files) + "' " + in(pick(folders), "f" + std::to_string(uniform(0, 9)) + ".bin");
            case 6: return "rm '" + pick(files) + "'";
            case 7: {
                // Two levels at most: deeper folders meet the service's depth limit, which is not
                // what this test is about.
                auto parent = pick(folders);
                if (std::count(parent.begin(), parent.end(), '/') > 0) return "true";
                return "mkdir -p " + in(parent, "d" + std::to_string(uniform(0, 3)));
            }
            case 8: {
                auto target = pick(folders);
                return target.empty() ? "true" : "rmdir '" + target + "' 2>/dev/null || true";
            }
            default: {
                // A save through a temporary name over an existing file.
                std::string file = pick(files);
                return "printf '" + text + "' > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'";
            }
        }
    }
};

TEST_P(RandomOperationsTest, TheDriveAndThePlainFolderAndTheServiceEndTheSame) {
    fs::path plain = root / "plain";
    fs::create_directories(plain);
    std::string script;
    for (int step = 0; step < 80; ++step) {
        std::string line = nextStep(plain, step);
        script += "\n  " + line;
        auto local = run({"sh", "-c", "cd \"$0\" && " + line, plain.string()});
        auto mounted = run({"sh", "-c", "cd \"$0\" && { " + line + "; } 2>&1", folder.string()});
        ASSERT_EQ(mounted.status, local.status) << "seed " << GetParam() << script << "\n" << mounted.output;
        Tree expected = localTree(plain);
        Tree shown = localTree(folder);
        EXPECT_EQ(shown, expected) << "seed " << GetParam() << script << "\nmount against plain:" << difference(shown, expected);
        showLogOnFailure();
        if (HasFailure()) return;
        // Now and then the program pauses long enough for the drive to send what it has.
        if (step % 20 == 19) expectServiceHolds(expected, "seed " + std::to_string(GetParam()) + script);
    }
    expectServiceHolds(localTree(plain), "seed " + std::to_string(GetParam()) + script);
}

// A few seeds in every run; a soak by hand names more: VELMORA_RANDOM_SEEDS=200 runs seeds 1 to 200.
std::vector<unsigned> seeds() {
    if (const char* count = std::getenv("VELMORA_RANDOM_SEEDS")) {
        std::vector<unsigned> all;
        for (unsigned seed = 1; seed <= static_cast<unsigned>(std::max(1, std::atoi(count))); ++seed) all.push_back(seed);
        return all;
    }
    return {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u};
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOperationsTest, testing::ValuesIn(seeds()));

}  // namespace
}  // namespace MountEndToEnd
