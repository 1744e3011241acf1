// The drive's files as the operating system shows them: what the conflict copies read of them.
#include "Shared/ZipWriter.h"
#include "VelmoraDrive/LocalFiles.h"
#include "tests/support/TestEnvironment.h"

#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;

class MountedLocalFilesTest : public VelmoraTest::IsolatedTest {
protected:
    // Made anew for each test; the paths it is given lie under the test's own root.
    std::shared_ptr<LocalFiles> files = makeMountedLocalFiles();
};

TEST_F(MountedLocalFilesTest, ARegularFileIsReadAndCopiedAndItsAttributeTellsWhetherItIsDataless) {
    fs::path file = root / "home" / "報告書.txt";
    writeFile(file, "mine");
    auto state = files->inspect(file);
    ASSERT_TRUE(state);
    // A file without the attribute counts as having its content present. The attribute set below
    // turns the same file dataless without touching its bytes.
    EXPECT_FALSE(state->isDataless);
    EXPECT_EQ(files->crc32(file), ZipWriter::crc32(std::string("mine")));
    files->copy(file, root / "copy");
    EXPECT_EQ(readFile(root / "copy"), "mine");
    EXPECT_THROW(files->copy(file, root / "copy"), std::system_error) << "an existing file is never overwritten";

    ASSERT_EQ(::setxattr(file.c_str(), LocalFiles::datalessAttribute, "1", 1, 0), 0);
    EXPECT_TRUE(files->inspect(file)->isDataless);
}

// Following the link would copy a file from outside the drive. inspect() returns nothing for it,
// and copy() throws without leaving a destination behind.
TEST_F(MountedLocalFilesTest, ALinkPutWhereTheFileWasIsNeitherLookedAtNorCopied) {
    writeFile(root / "secret", "not the drive's");
    fs::path link = root / "home" / "報告書.txt";
    fs::create_symlink(root / "secret", link);

    EXPECT_FALSE(files->inspect(link));
    EXPECT_THROW(files->copy(link, root / "copy"), std::system_error);
    EXPECT_FALSE(fs::exists(root / "copy"));
    // A folder and a missing path also give an empty result, not an exception, so callers must
    // test it before use.
    EXPECT_FALSE(files->inspect(root / "home"));
    EXPECT_FALSE(files->inspect(root / "missing"));
}

}  // namespace
