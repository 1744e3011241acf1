// The mounted drive worked with real programs: listings, contents on demand, copies, moves,
// deletions, an editor's atomic save, the desktop trash and the items' extended attributes, and
// the refusals a person meets.
#include "MountTestSupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;
using HostTest::Call;

namespace MountTest {
namespace {

class MountFilesTest : public MountTestBase {
protected:
    void SetUp() override {
        MountTestBase::SetUp();
        docs = extension->addRemote("", "Docs", true);
        a = extension->addRemote(docs, "a.txt", false, "hello");
        sub = extension->addRemote(docs, "Sub", true);
        b = extension->addRemote(sub, "b.txt", false, "bee");
        ASSERT_FALSE(add(domain));
        mountDrive();
    }
    std::string attribute(const std::string& relative, const std::string& name) {
        auto r = runProgram({"getfattr", "--absolute-names", "--only-values", "-n", name, inDrive(relative)});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    static int errnoOf(int result) { return result == 0 ? 0 : errno; }
    std::string docs, a, sub, b;
};

TEST_F(MountFilesTest, ProgramsListAndReadTheDriveAndFetchContentsOnDemand) {
    auto ls = runProgram({"ls", "-lR", mountPoint.string()});
    ASSERT_EQ(ls.status, 0) << ls.output;
    EXPECT_NE(ls.output.find("drwx------ 2 "), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find("-rw------- 1 "), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find(" 5 "), std::string::npos) << ls.output;  // a.txt's size before any fetch
    EXPECT_NE(ls.output.find("b.txt"), std::string::npos) << ls.output;
    EXPECT_EQ(extension->count(Call::fetch), 0);
    EXPECT_EQ(attribute("Docs/a.txt", "user.velmora.dataless"), "1");

    auto cat = runProgram({"cat", inDrive("Docs/a.txt")});
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.output, "hello");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello");
    EXPECT_EQ(extension->count(Call::fetch), 1);

    EXPECT_EQ(attribute("Docs/a.txt", "user.velmora.identifier"), a);
    EXPECT_EQ(attribute("Docs/a.txt", "user.velmora.dataless"), "0");
    EXPECT_EQ(attribute("Docs/a.txt", "user.velmora.uploaded"), "1");
    EXPECT_EQ(attribute("Docs/a.txt", "user.velmora.userinfo"), "{}");
    EXPECT_EQ(attribute("Docs", "user.velmora.identifier"), docs);
    auto all = runProgram({"getfattr", "--absolute-names", "-d", inDrive("Docs/Sub/b.txt")});
    EXPECT_NE(all.output.find("user.velmora.dataless=\"1\""), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("user.velmora.identifier=\"" + b + "\""), std::string::npos) << all.output;
    auto missing = runProgram({"getfattr", "-n", "user.other", inDrive("Docs/a.txt")});
    EXPECT_NE(missing.status, 0);
    // Only user attributes are kept: the other namespaces are not supported (ls -l then stops
    // asking each entry for its security label and access list), a missing user one has no data.
    struct AttributeCase {
        const char* name;
        int error;
    };
    for (auto [name, error] : {AttributeCase{"security.selinux", ENOTSUP}, AttributeCase{"system.posix_acl_access", ENOTSUP},
                               AttributeCase{"trusted.x", ENOTSUP}, AttributeCase{"user.other", ENODATA}}) {
        for (const char* relative : {"Docs/a.txt", "Docs"}) {
            char value[64];
            EXPECT_EQ(::getxattr(inDrive(relative).c_str(), name, value, sizeof value), -1) << name;
            EXPECT_EQ(errno, error) << name << " of " << relative << ": " << std::strerror(errno);
        }
    }

    struct stat st {};
    ASSERT_EQ(::stat(inDrive("Docs/Sub/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0);  // dataless: nothing here yet
    EXPECT_EQ(st.st_size, 3);

    // The root has no date of its own: it shows when the drive was mounted, not the epoch.
    const auto mountedAt = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
    ASSERT_EQ(::stat(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mountedAt);
}

TEST_F(MountFilesTest, CopiesMovesAndDeletionsReachTheServiceAndTheReplicaAgrees) {
    writeFile(root / "outside.txt", "from outside");
    EXPECT_EQ(runProgram({"cp", (root / "outside.txt").string(), inDrive("Docs/copied.txt")}).status, 0);
    EXPECT_EQ(runProgram({"mkdir", inDrive("Docs/New")}).status, 0);
    EXPECT_EQ(runProgram({"mv", inDrive("Docs/a.txt"), inDrive("Docs/renamed.txt")}).status, 0);
    EXPECT_EQ(runProgram({"mv", inDrive("Docs/renamed.txt"), inDrive("Docs/New/moved.txt")}).status, 0);
    settle();
    auto copied = extension->childNamed(docs, "copied.txt");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->contents, "from outside");
    auto created = extension->childNamed(docs, "New");
    ASSERT_TRUE(created);
    auto moved = extension->childNamed(created->id, "moved.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, a);
    EXPECT_EQ(moved->contents, "hello");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/New/moved.txt")}).output, "hello");

    EXPECT_EQ(runProgram({"rm", inDrive("Docs/copied.txt")}).status, 0);
    EXPECT_EQ(runProgram({"rm", "-r", inDrive("Docs/Sub")}).status, 0);
    settle();
    EXPECT_FALSE(extension->childNamed(docs, "copied.txt"));
    EXPECT_FALSE(extension->node(sub));
    EXPECT_FALSE(extension->node(b));

    // The service's tree and what the drive shows agree.
    std::vector<std::string> service;
    for (const auto& n : extension->children(docs)) service.push_back(n.name);
    std::sort(service.begin(), service.end());
    auto ls = runProgram({"ls", inDrive("Docs")});
    EXPECT_EQ(ls.output, "New\n");
    EXPECT_EQ(service, std::vector<std::string>{"New"});
    EXPECT_EQ(names("/Docs"), std::vector<std::string>{"New"});
}

TEST_F(MountFilesTest, AnEditorsAtomicSaveReplacesTheDocument) {
    ASSERT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello");
    std::string temporary = inDrive("Docs/.a.txt.swp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "saved", 5), 5);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::rename(temporary.c_str(), inDrive("Docs/a.txt").c_str()), 0) << std::strerror(errno);
    settle();
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "saved");
    auto saved = extension->childNamed(docs, "a.txt");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->contents, "saved");
    EXPECT_FALSE(extension->node(a));  // the replaced item was deleted
    EXPECT_EQ(extension->children(docs).size(), 2u);
    EXPECT_EQ(attribute("Docs/a.txt", "user.velmora.identifier"), saved->id);
}

TEST_F(MountFilesTest, WritingAnExistingFileSendsItsContentsWhenClosed) {
    {
        std::ofstream out(inDrive("Docs/a.txt"), std::ios::app);
        out << " world";
    }
    settle();
    auto calls = extension->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().call, Call::modify);
    EXPECT_EQ(calls.back().contents, "hello world");
    EXPECT_EQ(extension->node(a)->contents, "hello world");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello world");
    EXPECT_EQ(runProgram({"truncate", "-s", "2", inDrive("Docs/a.txt")}).status, 0);
    settle();
    EXPECT_EQ(extension->node(a)->contents, "he");
}

TEST_F(MountFilesTest, ContentsUnchangedSinceTheLastOpenComeFromTheKernelsCacheAndNewContentsAreReadAnew) {
    ASSERT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello");
    // The host's copy altered behind the mount's back: an open of unchanged contents is served from the
    // pages the kernel kept, without reading the copy again.
    std::optional<fs::path> copy;
    for (const auto& file : fs::recursive_directory_iterator(root / "data" / "host")) {
        if (file.is_regular_file() && file.path().parent_path().filename() == "contents" && readFile(file.path()) == "hello") copy = file.path();
    }
    ASSERT_TRUE(copy);
    writeFile(*copy, "HELLO");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello");

    // New contents on the other side: the next open reads them, not what the kernel kept.
    extension->changeRemote(a, "fresh");
    signal();
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "fresh");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "fresh");
}

TEST_F(MountFilesTest, ChangesFromTheOtherSideShowAtOnceThoughTheKernelKeepsAttributesLong) {
    struct stat st {};
    ASSERT_EQ(::stat(inDrive("Docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(::stat(inDrive("Docs/Sub/b.txt").c_str(), &st), 0);
    extension->changeRemote(a, "hello, world");
    extension->renameRemote(b, "c.txt");
    signal();
    ASSERT_EQ(::stat(inDrive("Docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello, world");
    EXPECT_EQ(errnoOf(::stat(inDrive("Docs/Sub/b.txt").c_str(), &st)), ENOENT);
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/Sub/c.txt")}).output, "bee");

    // A deleted folder cannot be walked into by the names the kernel still holds.
    extension->deleteRemote(sub);
    signal();
    EXPECT_EQ(errnoOf(::stat(inDrive("Docs/Sub/c.txt").c_str(), &st)), ENOENT);
    EXPECT_EQ(runProgram({"ls", inDrive("Docs")}).output, "a.txt\n");
}

// The other side's new contents land while the kernel still holds the file's earlier size (its notice
// is on its way): an append goes after their contents, as the drive holds them, never over them.
TEST_F(MountFilesTest, AnAppendGoesAfterTheOtherSidesContentsWhileTheKernelStillHoldsTheEarlierSize) {
    struct stat st {};
    ASSERT_EQ(::stat(inDrive("Docs/a.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 5);
    std::vector<std::string> heldNotices;
    std::mutex noticesMutex;
    fs()->setChangeListener([&](std::vector<std::string> paths) {
        std::lock_guard lock(noticesMutex);
        heldNotices.insert(heldNotices.end(), paths.begin(), paths.end());
    });
    extension->changeRemote(a, "hello, world");
    signal();
    auto append = runProgram({"sh", "-c", "printf '!' >> \"$0\" && printf '?' >> \"$0\"", inDrive("Docs/a.txt")});
    EXPECT_EQ(append.status, 0) << append.output;
    settle();
    EXPECT_EQ(extension->node(a)->contents, "hello, world!?");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello, world!?");
    fs()->setChangeListener(nullptr);
}

// A file the other side moved while a program holds it open: a truncation through the open file is
// on that file, wherever it is now (there is no name to look up again).
TEST_F(MountFilesTest, ATruncationThroughAnOpenFileReachesItWhereverTheOtherSideMovedIt) {
    int fd = ::open(inDrive("Docs/a.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    extension->renameRemote(a, "moved.txt");
    signal();
    EXPECT_EQ(errnoOf(::ftruncate(fd, 2)), 0) << std::strerror(errno);
    ::close(fd);
    settle();
    EXPECT_EQ(extension->node(a)->contents, "he");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/moved.txt")}).output, "he");
}

// An item whose name no file can have (a row a bad answer of the service left in the database) is
// not taken in: its folder lists without it, where the kernel would refuse the whole listing of a
// folder holding a name with "/", and the drive's top level lists at every look.
TEST_F(MountFilesTest, AnItemWhoseNameNoFileCanHaveIsLeftOutAndItsFolderStillLists) {
    ASSERT_EQ(runProgram({"ls", mountPoint.string()}).output, "Docs\n");
    for (const char* name : {"../x", "a/b", "..", "."}) {
        extension->addRemote("", name, false, "x");
        extension->addRemote(docs, name, true);
    }
    extension->renameRemote(a, "../a.txt");  // what the replica holds of it stays
    signal();
    for (int look = 0; look < 2; ++look) {
        auto top = runProgram({"ls", mountPoint.string()});
        EXPECT_EQ(top.status, 0) << top.output;
        EXPECT_EQ(top.output, "Docs\n");
        auto listed = runProgram({"ls", "-1", inDrive("Docs")});
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_TRUE(listed.output == "Sub\na.txt\n" || listed.output == "a.txt\nSub\n") << listed.output;
    }
}

// A name the kernel still holds whose item the drive has taken elsewhere on its own (another
// computer moved it, or no longer has it) leads nowhere at once, as the listing says: a save there
// (an O_CREAT open) makes a new file, never ENOENT; a listed file the other side no longer has, not
// yet reported here, answers ENOENT when opened and leaves the listing in the same moment.
TEST_F(MountFilesTest, ANameWhoseItemTheOtherSideTookAwayLeadsNowhereAtOnceAndTakesANewFile) {
    ASSERT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "hello");
    ASSERT_EQ(runProgram({"ls", inDrive("Docs/Sub")}).output, "b.txt\n");
    extension->renameRemote(a, "moved.txt");
    signal();
    auto save = runProgram({"sh", "-c", "printf new > \"$0\"", inDrive("Docs/a.txt")});
    EXPECT_EQ(save.status, 0) << save.output;
    settle();
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/a.txt")}).output, "new");
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/moved.txt")}).output, "hello");

    extension->deleteRemote(b);
    int fd = ::open(inDrive("Docs/Sub/b.txt").c_str(), O_RDONLY);
    EXPECT_EQ(fd < 0 ? errno : 0, ENOENT);
    if (fd >= 0) ::close(fd);
    struct stat st {};
    EXPECT_EQ(errnoOf(::stat(inDrive("Docs/Sub/b.txt").c_str(), &st)), ENOENT);
    EXPECT_EQ(runProgram({"ls", inDrive("Docs/Sub")}).output, "");
}

TEST_F(MountFilesTest, AMoveIntoTheDesktopTrashTrashesTheItem) {
    std::string trash = inDrive(".Trash-" + std::to_string(::getuid()));
    // What the desktop does: make sure of the folders, write a note, move the item in.
    EXPECT_EQ(runProgram({"mkdir", "-p", trash + "/files", trash + "/info"}).status, 0);
    {
        std::ofstream note(trash + "/info/a.txt.trashinfo");
        note << "[Trash Info]\nPath=Docs/a.txt\n";
        ASSERT_TRUE(note.good());
    }
    EXPECT_EQ(runProgram({"mv", inDrive("Docs/a.txt"), trash + "/files/a.txt"}).status, 0);
    settle();
    EXPECT_FALSE(extension->node(a));
    bool trashed = false;
    for (const auto& c : extension->calls()) trashed |= c.call == Call::modify && c.id == a && c.parent == "trash";
    EXPECT_TRUE(trashed);
    EXPECT_EQ(runProgram({"ls", inDrive("Docs")}).output, "Sub\n");
}

TEST_F(MountFilesTest, AnInterruptedOpenCancelsTheFetch) {
    ASSERT_EQ(runProgram({"ls", inDrive("Docs")}).status, 0);
    extension->holdFetches(true);
    std::string path = inDrive("Docs/a.txt");
    char* argv[] = {const_cast<char*>("cat"), path.data(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 20000 && extension->heldFetches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(extension->heldFetches(), 1) << "the open did not reach the extension";
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0);
    for (int i = 0; i < 20000 && extension->heldFetches() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(extension->heldFetches(), 0);  // the fetch's progress was cancelled
    extension->holdFetches(false);
    EXPECT_EQ(runProgram({"cat", path}).output, "hello");
}

TEST_F(MountFilesTest, ALinkPutInTheFoldersPlaceAfterItWasCheckedDoesNotRedirectTheMount) {
    unmountDrive();
    auto folder = FileProviderMount::MountPoint::prepare(mountPoint);
    // Between the check and the mount a program moves the folder away and puts a link to another
    // folder in its place.
    const fs::path moved = root / "moved";
    const fs::path other = root / "other";
    fs::rename(mountPoint, moved);
    writeFile(other / "theirs.txt", "theirs");
    fs::create_directory_symlink(other, mountPoint);
    FileProviderMount::MountOptions options;
    options.mountPoint = mountPoint;
    options.spaceReference = root;
    options.folderHandle = folder.fd();
    mount = std::make_unique<FileProviderMount::FuseMount>(fs(), options);
    mount->start();
    // The drive is on its own folder, wherever that went; the link's target is left as it was.
    EXPECT_FALSE(FileProviderMount::MountPoint::isMountPoint(other));
    EXPECT_EQ(readFile(other / "theirs.txt"), "theirs");
    EXPECT_TRUE(FileProviderMount::MountPoint::isMountPoint(moved));
    EXPECT_EQ(runProgram({"cat", (moved / "Docs" / "a.txt").string()}).output, "hello");
    unmountDrive();
    EXPECT_FALSE(FileProviderMount::MountPoint::isMountPoint(moved));
}

class MountRefusalsTest : public MountTestBase {
protected:
    void SetUp() override {
        MountTestBase::SetUp();
        extension->rootCapabilities = FP::Capabilities::reading;
        // A base folder: its contents can change, it cannot be renamed, moved or deleted.
        docs = extension->addRemote("", "Docs", true, "", FP::Capabilities::reading | FP::Capabilities::writing);
        extension->addRemote(docs, "a.txt", false, "hello");
        // A file shared read-only: it can be read, not changed, renamed or deleted.
        extension->addRemote(docs, "locked.txt", false, "fixed", FP::Capabilities::reading);
        ASSERT_FALSE(add(domain));
        mountDrive();
    }
    std::string docs;
};

TEST_F(MountRefusalsTest, WhatTheDriveCannotHoldIsRefusedWithAClearError) {
    std::string file = inDrive("Docs/a.txt");
    ASSERT_EQ(runProgram({"ls", inDrive("Docs")}).status, 0);
    struct Case {
        const char* what;
        std::function<int()> attempt;
        std::vector<int> expected;
    };
    auto result = [](int r) { return r == 0 ? 0 : errno; };
    std::vector<Case> cases = {
        {"create under the root", [&] {
             int fd = ::open(inDrive("new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : errno;
         }, {EPERM, EACCES}},
        {"folder under the root", [&] { return result(::mkdir(inDrive("New").c_str(), 0700)); }, {EPERM, EACCES}},
        {"rename of a base folder", [&] { return result(::rename(inDrive("Docs").c_str(), inDrive("Papers").c_str())); }, {EPERM, EACCES}},
        {"deletion of a base folder", [&] { return result(::rmdir(inDrive("Docs").c_str())); }, {EPERM, EACCES, ENOTEMPTY}},
        {"symlink", [&] { return result(::symlink("a.txt", inDrive("Docs/link").c_str())); }, {EPERM}},
        {"hard link", [&] { return result(::link(file.c_str(), inDrive("Docs/hard").c_str())); }, {EPERM}},
        {"device file", [&] { return result(::mknod(inDrive("Docs/fifo").c_str(), S_IFIFO | 0600, 0)); }, {EPERM}},
        // Modes are accepted and change nothing (below: the modes stay those of the flags).
        {"chmod to executable", [&] { return result(::chmod(file.c_str(), 0755)); }, {0}},
        {"chmod to read-only", [&] { return result(::chmod(file.c_str(), 0444)); }, {0}},
        {"chmod that keeps the flags", [&] { return result(::chmod(file.c_str(), 0600)); }, {0}},
        {"chmod of a read-only file to writable", [&] { return result(::chmod(inDrive("Docs/locked.txt").c_str(), 0644)); }, {0}},
        {"an extended attribute", [&] { return result(::setxattr(file.c_str(), "user.x", "1", 1, 0)); }, {ENOTSUP}},
        {"writing a read-only file", [&] {
             int fd = ::open(inDrive("Docs/locked.txt").c_str(), O_WRONLY);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : errno;
         }, {EPERM, EACCES}},
        {"deleting a read-only file", [&] { return result(::unlink(inDrive("Docs/locked.txt").c_str())); }, {EPERM, EACCES}},
        {"renaming a read-only file", [&] {
             return result(::rename(inDrive("Docs/locked.txt").c_str(), inDrive("Docs/other.txt").c_str()));
         }, {EPERM, EACCES}},
    };
    for (const auto& c : cases) {
        int error = c.attempt();
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), error), c.expected.end())
            << c.what << ": " << std::strerror(error);
    }
    auto ln = runProgram({"ln", "-s", "a.txt", inDrive("Docs/link2")});
    EXPECT_NE(ln.status, 0);
    EXPECT_NE(ln.output.find("Operation not permitted"), std::string::npos) << ln.output;
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0500u);  // the root takes no new items
    ASSERT_EQ(::stat(inDrive("Docs/locked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(runProgram({"cat", inDrive("Docs/locked.txt")}).output, "fixed");
    settle();
    EXPECT_EQ(extension->count(Call::create), 0);
    EXPECT_EQ(extension->count(Call::modify), 0);
}

}  // namespace
}  // namespace MountTest
