// The drive's folder before a mount: made private when missing; what it holds is moved out, never hidden.
#include "FileProviderMount/MountPoint.h"
#include "FileProviderMount/StrandedFiles.h"
#include "tests/support/TestEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace FileProviderMount;

namespace MountTest {
namespace {

class MountPointTest : public VelmoraTest::IsolatedTest {};

TEST_F(MountPointTest, AMissingFolderIsMadePrivateAndWhatAFolderHoldsIsMovedOutFromUnderTheMount) {
    fs::path folder = root / "home" / "Velmora - taro";
    EXPECT_EQ(MountPoint::stateOf(folder), MountPoint::State::absent);
    MountPoint::prepare(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(MountPoint::stateOf(folder), MountPoint::State::folder);
    EXPECT_FALSE(MountPoint::isMountPoint(folder));

    // A mount would hide what the user keeps there: it is moved beside the folder through the
    // folder's handle, which reaches the plain folder under the mount. The one a removal left is kept.
    writeFile(folder / "mine.txt", "keep");
    writeFile(folder / "sub" / "deep.txt", "deep");
    fs::create_directories(root / "home" / "Velmora - taro (未送信)");
    MountPoint::prepare(folder);
    int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(handle, 0);
    auto setAside = StrandedFiles::setAside(handle, folder);
    EXPECT_EQ(setAside, root / "home" / "Velmora - taro (未送信 2)");
    EXPECT_FALSE(StrandedFiles::setAside(handle, folder));  // nothing left
    ::close(handle);
    EXPECT_TRUE(fs::is_empty(folder));
    ASSERT_TRUE(setAside);
    EXPECT_EQ(readFile(*setAside / "mine.txt"), "keep");
    EXPECT_EQ(readFile(*setAside / "sub" / "deep.txt"), "deep");
    writeFile(root / "home" / "plain", "x");
    EXPECT_THROW(MountPoint::prepare(root / "home" / "plain"), std::runtime_error);
}

}  // namespace
}  // namespace MountTest
