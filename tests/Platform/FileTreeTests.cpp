// Removing a tree never reaches through a link.
#include "Platform/FileTree.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

class FileTreeTest : public VelmoraTest::IsolatedTest {};

TEST_F(FileTreeTest, RemovingATreeRemovesLinksAndNeverWhatTheyPointTo) {
    fs::path outside = root / "outside";
    writeFile(outside / "folder" / "kept.txt", "kept");
    writeFile(outside / "file.txt", "kept");
    fs::path tree = root / "tree";
    writeFile(tree / "a" / "b" / "c.txt", "c");
    writeFile(tree / ".hidden", "h");
    // Links are placed below the tree's root, directly in it and, with top-link, as the argument
    // itself, so that the descent and the entry point are both covered.
    fs::create_directory_symlink(outside / "folder", tree / "a" / "linked-folder");
    fs::create_symlink(outside / "file.txt", tree / "linked-file");
    fs::create_directory_symlink(outside / "folder", root / "top-link");

    // The result is an error code, so false means success. symlink_status looks at the link
    // itself; exists on the path would follow it.
    EXPECT_FALSE(Platform::FileTree::removeTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_FALSE(Platform::FileTree::removeTree(root / "top-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "top-link")));
    EXPECT_EQ(readFile(outside / "folder" / "kept.txt"), "kept");
    EXPECT_EQ(readFile(outside / "file.txt"), "kept");
    // Removing what is not there counts as success.
    EXPECT_FALSE(Platform::FileTree::removeTree(root / "missing"));
}

TEST_F(FileTreeTest, AMoveNeverReplacesAnExistingEntry) {
    writeFile(root / "from.txt", "from");
    writeFile(root / "to.txt", "to");
    writeFile(root / "folder" / "x", "x");
    fs::create_directories(root / "empty-folder");
    EXPECT_EQ(Platform::FileTree::moveNoReplace(root / "from.txt", root / "to.txt"), std::errc::file_exists);
    // Without the flag a folder could replace an empty folder: it does not.
    Platform::FileTree::setRenameForTesting([](const char*, const char*, unsigned) {
        // Stands in for a file system that rejects the no-replace flag and so forces moveNoReplace
        // onto its other way of working.
        errno = EINVAL;
        return -1;
    });
    // A plain rename puts a folder in place of an empty one without complaint, so this way has to
    // notice the target by itself.
    EXPECT_EQ(Platform::FileTree::moveNoReplace(root / "folder", root / "empty-folder"), std::errc::file_exists);
    EXPECT_EQ(Platform::FileTree::moveNoReplace(root / "from.txt", root / "to.txt"), std::errc::file_exists);
    // An empty function takes the replacement away again, so it does not reach later tests.
    Platform::FileTree::setRenameForTesting({});
    EXPECT_EQ(readFile(root / "to.txt"), "to");
    EXPECT_EQ(readFile(root / "from.txt"), "from");
    EXPECT_EQ(readFile(root / "folder" / "x"), "x");
    EXPECT_TRUE(fs::is_empty(root / "empty-folder"));
}

}  // namespace
