/*
 * Checks how the workspace hands addresses, files and folders to the desktop, with a recording
 * xdg-open and, for one test, a fake file manager on the bus. Requests answer through a callback
 * on the Qt loop, and the open calls also return at once whether the request was accepted. The
 * tests therefore wait for the callback before they read the opener's or the file manager's
 * records. Recycling is checked on disk, in the test's own trash folder.
 */
#include "Platform/Desktop/QtWorkspace.h"
#include "tests/Desktop/FakeDesktopServices.h"
#include "tests/Desktop/DesktopFixture.h"

#include <QUrl>

namespace fs = std::filesystem;

namespace {

class WorkspaceTest : public VelmoraTest::DesktopTest {
protected:
    // Built before a test changes PATH, so the opener has to be looked up when a call is made, not
    // on construction.
    Platform::QtWorkspace workspace;
};

TEST_F(WorkspaceTest, AnAddressWithShellMetacharactersReachesTheOpenerAsOneArgument) {
    installFakeOpener();
    const std::string url = "https://help.example.com/q/help-site/?a=1;b=2&c=$(touch%20x)'|`id`&d=\"e\"#top";
    std::optional<bool> opened;
    ASSERT_TRUE(workspace.openURL(url, [&](bool ok) { opened = ok; }));
    ASSERT_TRUE(waitFor([&] { return opened.has_value(); }));
    EXPECT_TRUE(*opened);
    // One call with one argument, equal to the address character for character. The fake opener
    // ends each argument with a NUL, so an address split at a space or an added option would show
    // as a further element.
    EXPECT_EQ(openerCalls(), (std::vector<std::vector<std::string>>{{url}}));
    EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(WorkspaceTest, OnlyHttpsAndLoopbackHttpAddressesAreOpened) {
    installFakeOpener();
    struct Case {
        const char* url;
        bool opens;
    };
    const std::vector<Case> cases{
        {"https://help.example.com/q/help-site/", true},
        {"HTTPS://help.example.com/", true},
        {"http://127.0.0.1:8080/q/help-site/", true},
        {"http://localhost/", true},
        {"http://[::1]:9/", true},
        {"http://help.example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"-https://help.example.com/", false},
        {" https://help.example.com/", false},
        {"https://", false},
        {"", false},
    };
    int expected = 0;
    for (const auto& c : cases) {
        std::optional<bool> done;
        // A refusal is told twice, by the return value and by the callback, so a caller that waits
        // for the callback is not left hanging.
        EXPECT_EQ(workspace.openURL(c.url, [&](bool ok) { done = ok; }), c.opens) << c.url;
        ASSERT_TRUE(waitFor([&] { return done.has_value(); })) << c.url;
        EXPECT_EQ(*done, c.opens) << c.url;
        if (c.opens) ++expected;
    }
    // Five of the addresses may be opened. A count of five shows that the refused ones never
    // started the opener.
    EXPECT_EQ(openerCalls().size(), static_cast<std::size_t>(expected));
}

TEST_F(WorkspaceTest, FilesAreOpenedOnlyByAbsolutePath) {
    installFakeOpener();
    // The folder name looks like an option and the file name has a space. The file is never
    // created, so openFile() must not insist that it exists.
    fs::path file = root / "home" / "-rf" / "a b.txt";
    std::optional<bool> opened;
    ASSERT_TRUE(workspace.openFile(file, [&](bool ok) { opened = ok; }));
    ASSERT_TRUE(waitFor([&] { return opened.has_value(); }));
    EXPECT_EQ(openerCalls(), (std::vector<std::vector<std::string>>{{file.string()}}));

    // Without a leading slash, a name such as -rf would reach the opener looking like an option.
    for (const char* relative : {"-rf", "a b.txt", ""}) {
        std::optional<bool> refused;
        EXPECT_FALSE(workspace.openFile(relative, [&](bool ok) { refused = ok; })) << relative;
        ASSERT_TRUE(waitFor([&] { return refused.has_value(); }));
        EXPECT_FALSE(*refused);
    }
    EXPECT_EQ(openerCalls().size(), 1u);
}

TEST_F(WorkspaceTest, AnOpenerThatFailsOrIsMissingIsReported) {
    // The opener starts and then exits with 4, so the call returns true and the failure comes
    // through the callback alone.
    installFakeOpener(4);
    std::optional<bool> opened;
    ASSERT_TRUE(workspace.openURL("https://help.example.com/", [&](bool ok) { opened = ok; }));
    ASSERT_TRUE(waitFor([&] { return opened.has_value(); }));
    EXPECT_FALSE(*opened);

    setenv("PATH", (root / "nowhere").c_str(), 1);
    // Clears the first answer; otherwise the wait below would end at once on the old value.
    opened.reset();
    EXPECT_FALSE(workspace.openURL("https://help.example.com/", [&](bool ok) { opened = ok; }));
    ASSERT_TRUE(waitFor([&] { return opened.has_value(); }));
    EXPECT_FALSE(*opened);
}

TEST_F(WorkspaceTest, RevealReachesTheFileManagersShowItems) {
    // Installed although it should not be used: a fallback to the opener would be recorded and
    // fail the last check.
    installFakeOpener();
    VelmoraTest::FakeFileManager fileManager;
    ASSERT_TRUE(fileManager.start());
    // The space, the # and the Japanese characters test the URI encoding. A bare # would start a
    // fragment and cut the path short when it is read back.
    fs::path item = root / "home" / "Velmora - taro" / "議事録 #1.txt";
    std::optional<Platform::RevealOutcome> outcome;
    workspace.activateFileViewerSelecting({item}, [&](Platform::RevealOutcome o) { outcome = o; });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, Platform::RevealOutcome::shownInFileManager);
    ASSERT_EQ(fileManager.shownItems.size(), 1u);
    ASSERT_EQ(fileManager.shownItems[0].size(), 1);
    QUrl uri(fileManager.shownItems[0][0]);
    EXPECT_EQ(uri.scheme(), QStringLiteral("file"));
    EXPECT_EQ(uri.toLocalFile().toStdString(), item.string());
    EXPECT_TRUE(openerCalls().empty());
}

TEST_F(WorkspaceTest, WithoutAFileManagerRevealOpensTheFolder) {
    installFakeOpener();
    fs::path item = root / "home" / "Velmora - taro" / "a.txt";
    std::optional<Platform::RevealOutcome> outcome;
    workspace.activateFileViewerSelecting({item}, [&](Platform::RevealOutcome o) { outcome = o; });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, Platform::RevealOutcome::folderOpened);
    // The opener receives the folder that holds the item, not the item, which it would open
    // instead of showing.
    EXPECT_EQ(openerCalls(), (std::vector<std::vector<std::string>>{{item.parent_path().string()}}));

    outcome.reset();
    workspace.activateFileViewerSelecting({"relative/a.txt"}, [&](Platform::RevealOutcome o) { outcome = o; });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, Platform::RevealOutcome::failed);
}

TEST_F(WorkspaceTest, RecycleMovesItemsToTheUsersTrash) {
    fs::path app = root / "home" / "opt" / "VelmoraDrive.app";
    fs::create_directories(app / "Contents" / "bin");
    writeFile(app / "Contents" / "Info.plist", "x");
    fs::path missing = root / "home" / "missing";

    std::optional<Platform::RecycleResult> result;
    // One existing and one missing item in the same request: the first must still be moved, and
    // the result carries both its new location and an error.
    workspace.recycle({app, missing}, [&](Platform::RecycleResult r) { result = std::move(r); });
    EXPECT_FALSE(result.has_value());  // answered on the loop, never inside the call
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));

    EXPECT_FALSE(fs::exists(app));
    ASSERT_EQ(result->newLocations.count(app), 1u);
    // The name in the trash is taken from the result and not assumed to equal the original one.
    fs::path inTrash = result->newLocations.at(app);
    EXPECT_EQ(inTrash.parent_path(), root / "data" / "Trash" / "files");
    EXPECT_TRUE(fs::exists(inTrash / "Contents" / "Info.plist"));
    // The trash keeps a matching .trashinfo file for the moved item, under the same name in the
    // info folder.
    EXPECT_TRUE(fs::exists(root / "data" / "Trash" / "info" / (inTrash.filename().string() + ".trashinfo")));
    ASSERT_TRUE(result->error.has_value());
    EXPECT_NE(result->error->find(missing.string()), std::string::npos);
}

}  // namespace
