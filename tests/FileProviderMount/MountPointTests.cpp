// The drive's folder before a mount: made private when missing, never mounted over files of its own.
#include "FileProviderMount/MountPoint.h"
#include "tests/support/TestEnvironment.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace FileProviderMount;

namespace MountTest {
namespace {

class MountPointTest : public VelmoraTest::IsolatedTest {};

TEST_F(MountPointTest, AMissingFolderIsMadePrivateAndAFolderHoldingFilesIsNeverMountedOver) {
    fs::path folder = root / "home" / "Velmora - taro";
    EXPECT_EQ(MountPoint::stateOf(folder), MountPoint::State::absent);
    MountPoint::prepare(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(MountPoint::stateOf(folder), MountPoint::State::folder);
    EXPECT_FALSE(MountPoint::isMountPoint(folder));

    // A mount would hide what the user keeps there.
    writeFile(folder / "mine.txt", "keep");
    EXPECT_THROW(MountPoint::prepare(folder), std::runtime_error);
    EXPECT_EQ(readFile(folder / "mine.txt"), "keep");
    writeFile(root / "home" / "plain", "x");
    EXPECT_THROW(MountPoint::prepare(root / "home" / "plain"), std::runtime_error);
}

}  // namespace
}  // namespace MountTest
