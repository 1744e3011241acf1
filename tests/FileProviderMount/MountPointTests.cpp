// The drive's folder before a mount: made private when missing; what it holds is moved out, never hidden.
#include "FileProviderMount/MountPoint.h"
#include "FileProviderMount/StrandedFiles.h"
#include "tests/support/TestEnvironment.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace FileProviderMount;

namespace MountTest {
namespace {

// Checks on real directories and without mounting anything how a drive's folder is readied, how
// its contents are moved aside, and how files set aside are later copied into the drive. The first
// two tests cover the two halves of that path: prepare and setAside clear the folder, and takeIn
// merges such a directory into a drive reached through a directory handle. The last one pins the
// name pattern by which leftovers of an interrupted copy are recognised.
class MountPointTest : public VelmoraTest::IsolatedTest {};

TEST_F(MountPointTest, AMissingFolderIsMadePrivateAndWhatAFolderHoldsIsMovedOutFromUnderTheMount) {
    fs::path folder = root / "home" / "Velmora - taro";
    EXPECT_EQ(MountPoint::stateOf(folder), MountPoint::State::absent);
    MountPoint::prepare(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits, so only the permissions are compared: full access for the
    // owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(MountPoint::stateOf(folder), MountPoint::State::folder);
    EXPECT_FALSE(MountPoint::isMountPoint(folder));

    // A mount would hide what the user keeps there: it is moved beside the folder through the
    // folder's handle, which reaches the plain folder under the mount. The one a removal left is kept.
    writeFile(folder / "mine.txt", "keep");
    writeFile(folder / "sub" / "deep.txt", "deep");
    fs::create_directories(root / "home" / "Velmora - taro (未送信)");
    // A folder that already exists with files in it is accepted; prepare neither throws nor
    // empties it, so setAside below still finds both files.
    MountPoint::prepare(folder);
    int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(handle, 0);
    auto setAside = StrandedFiles::setAside(handle, folder);
    // The plain "(未送信)" name was created above, so the next free one gets the number 2 and the
    // earlier directory is not merged into.
    EXPECT_EQ(setAside, root / "home" / "Velmora - taro (未送信 2)");
    EXPECT_FALSE(StrandedFiles::setAside(handle, folder));  // nothing left
    ::close(handle);
    EXPECT_TRUE(fs::is_empty(folder));
    // Stops the test before the optional is dereferenced, since the EXPECT_EQ above lets it run on
    // after a mismatch.
    ASSERT_TRUE(setAside);
    EXPECT_EQ(readFile(*setAside / "mine.txt"), "keep");
    EXPECT_EQ(readFile(*setAside / "sub" / "deep.txt"), "deep");
    writeFile(root / "home" / "plain", "x");
    // A regular file at the path is refused with an exception rather than replaced by a folder.
    EXPECT_THROW(MountPoint::prepare(root / "home" / "plain"), std::runtime_error);
}

TEST_F(MountPointTest, ATakeInCountsWhatItLeavesByReasonAndTakesAFileTheDriveAlreadyHoldsWholeAsTakenIn) {
    // The drive as the take-in sees it: a top-level folder holding two files, and the temporary copy
    // a take-in cut short left there.
    const fs::path drive = root / "drive", from = root / "set aside";
    writeFile(drive / "Docs" / "same.txt", "same");
    writeFile(drive / "Docs" / "other.txt", "the drive's");
    writeFile(drive / "Docs" / ".velmora-takein-0123456789abcdef.part", "part of something");
    writeFile(drive / "Docs" / ".velmora-takein-0123456789abcdef (書き込み途中).part", "part of something");
    writeFile(from / "top.txt", "beside the service's folders");
    writeFile(from / "Top" / "x.txt", "in a folder the service does not have");
    writeFile(from / "Docs" / "same.txt", "same");  // copied before, cut short before the source went
    writeFile(from / "Docs" / "other.txt", "mine");
    writeFile(from / "Docs" / "new" / "deep.txt", "deep");
    // The link leads back to the root that holds both trees, so a copy that followed it would
    // descend into its own source.
    fs::create_directory_symlink(root, from / "Docs" / "link");
    // A blocking open of a pipe for reading waits for a writer, so the entry's type has to be
    // known before its contents are touched.
    ASSERT_EQ(::mkfifo((from / "Docs" / "pipe").c_str(), 0600), 0);

    // An O_PATH handle cannot itself be read or listed; it serves as the base for opening paths
    // relative to it.
    int driveRoot = ::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(driveRoot, 0);
    auto outcome = StrandedFiles::takeIn(from, driveRoot);
    ::close(driveRoot);
    EXPECT_FALSE(outcome.cutShort);
    // The two are same.txt, whose identical copy was already in the drive, and new/deep.txt.
    EXPECT_EQ(outcome.takenIn, 2);
    // The reasons below add up to this: 2 top-level entries, 1 taken name and 2 that are not
    // regular files, with 0 failures.
    EXPECT_EQ(outcome.kept, 5);
    EXPECT_EQ(outcome.topLevel, 2);
    EXPECT_EQ(outcome.nameTaken, 1);
    EXPECT_EQ(outcome.notFiles, 2);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(readFile(drive / "Docs" / "new" / "deep.txt"), "deep");
    EXPECT_EQ(readFile(drive / "Docs" / "other.txt"), "the drive's");
    EXPECT_FALSE(fs::exists(from / "Docs" / "same.txt"));
    // Once its only file has been taken in, the emptied source folder goes too.
    EXPECT_FALSE(fs::exists(from / "Docs" / "new"));
    EXPECT_EQ(readFile(from / "Docs" / "other.txt"), "mine");
    EXPECT_FALSE(fs::exists(drive / "top.txt"));
    EXPECT_FALSE(fs::exists(drive / "Top"));
    EXPECT_FALSE(fs::exists(drive / "Docs" / "link"));
    std::vector<std::string> inDocs;
    for (const auto& entry : fs::directory_iterator(drive / "Docs")) inDocs.push_back(entry.path().filename().string());
    std::sort(inDocs.begin(), inDocs.end());
    // Both .part files are gone from the drive, and neither the link nor the pipe was created
    // there. Sorting comes first because directory iteration has no defined order.
    EXPECT_EQ(inDocs, (std::vector<std::string>{"new", "other.txt", "same.txt"}));
}

TEST_F(MountPointTest, OnlyTheTakeInsOwnTemporaryCopiesAreKnownAsSuch) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {".velmora-takein-0123456789abcdef.part", true},
        {".velmora-takein-0123456789abcdef (書き込み途中).part", true},
        {".velmora-takein-0123456789abcdef (書き込み途中) 2.part", true},
        {".velmora-takein-0123456789abcdef.txt", false},
        {".velmora-takein-0123456789ABCDEF.part", false},
        {".velmora-takein-0123.part", false},
        {".velmora-takein-0123456789abcdefX.part", false},
        {"report.part", false},
    };
    for (const auto& [name, temporary] : cases) EXPECT_EQ(StrandedFiles::isTemporaryCopyName(name), temporary) << name;
}

}  // namespace
}  // namespace MountTest
