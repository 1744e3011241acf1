// Items made from stored nodes: identifiers, versions, capabilities, flags, decorations, user info.
#include "ExtensionTestSupport.h"

#include "FileProvider/LocalTimesCache.h"
#include "Shared/DriveAPIDate.h"

namespace FP = Platform::FileProvider;
using ExtensionTest::node;
using FP::Capabilities;
using FP::FileSystemFlags;

namespace {

// The tests build items directly from nodes in memory. Only the signed-in user, the clock and the
// local times come from shared state, so a test that depends on them sets them up first.
class DriveItemTest : public ExtensionTest::ExtensionTestBase {};

// An absent user id stands for a protection whose holder is not known, which must be treated like
// someone else's.
FileProtected protectedBy(std::optional<std::int64_t> userId) { return FileProtected{userId, std::string("山田")}; }

TEST_F(DriveItemTest, TheRootItem) {
    auto root = DriveItem::root();
    // Asking twice must give equal items, so callers may compare the root without regard to where
    // they got it.
    EXPECT_EQ(root, DriveItem::root());
    EXPECT_TRUE(root->itemIdentifier().isRootContainer());
    EXPECT_TRUE(root->parentItemIdentifier().isRootContainer());
    EXPECT_EQ(root->filename(), "Velmora");
    EXPECT_EQ(root->contentType(), FP::UniformType::folder());
    EXPECT_EQ(root->documentSize(), std::nullopt);
    EXPECT_EQ(root->creationDate(), std::nullopt);
    EXPECT_EQ(root->contentModificationDate(), std::nullopt);
    // The root has no node behind it and so gets the same fallback version as a node with neither
    // hash nor timestamp.
    EXPECT_EQ(root->itemVersion(), (FP::ItemVersion{"v0", "7:v0"}));
    EXPECT_EQ(root->fileSystemFlags(), FileSystemFlags::userExecutable | FileSystemFlags::userReadable);
    EXPECT_EQ(root->capabilities(), Capabilities::reading);
    EXPECT_EQ(root->decorations(), std::nullopt);
    EXPECT_EQ(root->userInfo(), std::nullopt);
}

TEST_F(DriveItemTest, NodeKindsGiveTheirRights) {
    // User 42 is "me" in the cases below, and 7 is somebody else.
    signIn(42);
    constexpr auto all = static_cast<Capabilities>(47);
    constexpr auto none = Capabilities::reading;
    // Raw bit sets: 3 and 6 share the bit 2, and 7 is both together. Read-only items lose the bit
    // 4, and files lack the bit 1 that folders have.
    const auto rwx = static_cast<FileSystemFlags>(7), rx = static_cast<FileSystemFlags>(3),
               rw = static_cast<FileSystemFlags>(6), r = static_cast<FileSystemFlags>(2);
    const std::string me = DriveItem::protectedByMeDecoration, other = DriveItem::protectedByOtherDecoration;
    struct Case {
        std::string what;
        DriveNode node;
        std::string parent;
        Capabilities capabilities;
        FileSystemFlags flags;
        std::optional<std::string> decoration;
    };
    // Takes the node by value, so each case alters its own copy and cannot affect another.
    auto with = [](DriveNode n, auto&& change) {
        change(n);
        return n;
    };
    // A missing edit right outweighs the user's own protection: the file keeps the "by me"
    // decoration but can only be read. Protection by another takes the rights from files and
    // unknown kinds, while a folder is decorated and keeps them. Bases are placed under the root
    // whether or not they have a parent id, and so are folders without one.
    const std::vector<Case> cases = {
        {"base without parent", with(node("b", NodeType::base, "営業部"), [](DriveNode& n) { n.parentNodeId.reset(); }), "root",
         Capabilities::reading | Capabilities::writing, rwx, std::nullopt},
        {"base with a parent id", node("b", NodeType::base, "営業部"), "root", Capabilities::reading | Capabilities::writing,
         rwx, std::nullopt},
        {"base, read-only", with(node("b", NodeType::base), [](DriveNode& n) { n.editPermission = false; }), "root", none, rx,
         std::nullopt},
        {"folder", node("d", NodeType::folder, "資料"), "parent-1", all, rwx, std::nullopt},
        {"folder without parent", with(node("d", NodeType::folder), [](DriveNode& n) { n.parentNodeId.reset(); }), "root",
         all, rwx, std::nullopt},
        {"folder, read-only", with(node("d", NodeType::folder), [](DriveNode& n) { n.editPermission = false; }), "parent-1",
         none, rx, std::nullopt},
        {"folder, protected", with(node("d", NodeType::folder), [](DriveNode& n) { n.fileProtected = protectedBy(7); }),
         "parent-1", all, rwx, other},
        {"file", node("f", NodeType::file), "parent-1", all, rw, std::nullopt},
        {"file, edit right given", with(node("f", NodeType::file), [](DriveNode& n) { n.editPermission = true; }), "parent-1",
         all, rw, std::nullopt},
        {"file, read-only", with(node("f", NodeType::file), [](DriveNode& n) { n.editPermission = false; }), "parent-1", none,
         r, std::nullopt},
        {"file, read-only, protected by me",
         with(node("f", NodeType::file), [](DriveNode& n) { n.editPermission = false; n.fileProtected = protectedBy(42); }),
         "parent-1", none, r, me},
        {"file, protected by me", with(node("f", NodeType::file), [](DriveNode& n) { n.fileProtected = protectedBy(42); }),
         "parent-1", all, rw, me},
        {"file, protected by another", with(node("f", NodeType::file), [](DriveNode& n) { n.fileProtected = protectedBy(7); }),
         "parent-1", none, r, other},
        {"file, protector unknown",
         with(node("f", NodeType::file), [](DriveNode& n) { n.fileProtected = protectedBy(std::nullopt); }), "parent-1", none,
         r, other},
        {"shortcut", node("s", NodeType::shortcut), "parent-1", all, rw, std::nullopt},
        {"unknown, protected", with(node("u", NodeType::unknown), [](DriveNode& n) { n.fileProtected = protectedBy(7); }),
         "parent-1", none, r, other},
    };
    for (const auto& c : cases) {
        DriveItem item(c.node);
        EXPECT_EQ(item.itemIdentifier(), FP::ItemIdentifier(c.node.nodeId)) << c.what;
        EXPECT_EQ(item.parentItemIdentifier(),
                  c.parent == "root" ? FP::ItemIdentifier::rootContainer() : FP::ItemIdentifier(c.parent))
            << c.what;
        EXPECT_EQ(item.capabilities(), c.capabilities) << c.what;
        EXPECT_EQ(item.fileSystemFlags(), c.flags) << c.what;
        auto decorations = item.decorations();
        if (c.decoration) {
            EXPECT_EQ(decorations, std::vector<std::string>{*c.decoration}) << c.what;
        } else {
            EXPECT_EQ(decorations, std::nullopt) << c.what;
        }
        EXPECT_EQ(item.filename(), c.node.name) << c.what;
        bool isFile = c.node.nodeType == NodeType::file;
        // The size 1234 is what the test node carries. Only files report it, so a shortcut or an
        // unknown kind must not pass it on even though it is not a folder.
        EXPECT_EQ(item.documentSize(), isFile ? std::optional<std::int64_t>(1234) : std::nullopt) << c.what;
        EXPECT_EQ(item.userInfo(), std::nullopt) << c.what;  // none of them lies in the shared folder
    }
}

// Nobody is signed in, so even a protection with a known user id cannot be recognised as one's
// own. The stricter reading applies: no writing, and the other user's decoration.
TEST_F(DriveItemTest, WithoutACurrentUserEveryProtectionIsAnothers) {
    auto n = node("f", NodeType::file);
    n.fileProtected = protectedBy(42);
    DriveItem item(n);
    EXPECT_EQ(item.capabilities(), Capabilities::reading);
    EXPECT_EQ(item.decorations(), std::vector<std::string>{DriveItem::protectedByOtherDecoration});
}

TEST_F(DriveItemTest, TheUserIdComesFromTheSessionThenTheAccountAndIsCachedForFiveSeconds) {
    // This first look also fills the cache with "no user", and that empty answer is kept just like
    // a found id would be.
    EXPECT_EQ(DriveItem::currentUserId(), std::nullopt);
    signIn(std::nullopt);
    // Within 5 seconds the cached answer (none) stands.
    clock->advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(DriveItem::currentUserId(), std::nullopt);
    // 4999 ms and 1 ms make exactly 5 seconds, at which point the cached answer no longer counts
    // and the session is read again.
    clock->advance(std::chrono::milliseconds(1));
    // The session has no user id: the account's (none either here).
    EXPECT_EQ(DriveItem::currentUserId(), std::nullopt);
    DriveSharedState::setCurrentAccount(DriveSharedState::Account{"acme", "taro.yamada", 77});
    clock->advance(std::chrono::seconds(5));
    // The session still has no id, so the account's 77 is used. The clock has to move first, or
    // the cached empty answer would hide it.
    EXPECT_EQ(DriveItem::currentUserId(), 77);
    auto s = ExtensionTest::session(42);
    DriveSharedState::saveSession(s);
    clock->advance(std::chrono::seconds(5));
    // Session and account now both have an id, and the session's 42 wins over the account's 77.
    EXPECT_EQ(DriveItem::currentUserId(), 42);
}

TEST_F(DriveItemTest, FilesOfTheSharedFolderCarryTheProtectActionsUserInfo) {
    signIn(42);
    struct Case {
        std::string what;
        std::string directory;
        std::optional<FileProtected> protection;
        std::optional<bool> edit, admin;
        std::optional<FP::UserInfo> userInfo;
    };
    // Protecting needs an unprotected file and the edit or admin right. Unprotecting needs a
    // protected file that is one's own, or the admin right. So a file protected by 7 gives user 42
    // neither action, but with the admin right it can be unprotected. Outside the shared folder
    // there is no user info at all, which differs from two false values.
    const std::vector<Case> cases = {
        {"editable", "/共有フォルダ/会議", std::nullopt, true, std::nullopt,
         FP::UserInfo{{"vmCanProtect", true}, {"vmCanUnprotect", false}}},
        {"rights absent count as none", "/共有フォルダ", std::nullopt, std::nullopt, std::nullopt,
         FP::UserInfo{{"vmCanProtect", false}, {"vmCanUnprotect", false}}},
        {"admin", "/共有フォルダ", std::nullopt, false, true, FP::UserInfo{{"vmCanProtect", true}, {"vmCanUnprotect", false}}},
        {"protected by me", "/共有フォルダ", protectedBy(42), true, std::nullopt,
         FP::UserInfo{{"vmCanProtect", false}, {"vmCanUnprotect", true}}},
        {"protected by another", "/共有フォルダ", protectedBy(7), true, std::nullopt,
         FP::UserInfo{{"vmCanProtect", false}, {"vmCanUnprotect", false}}},
        {"protected by another, admin", "/共有フォルダ", protectedBy(7), true, true,
         FP::UserInfo{{"vmCanProtect", false}, {"vmCanUnprotect", true}}},
        // A plain text prefix: a sibling folder whose name begins alike counts too.
        {"sibling folder", "/共有フォルダ2", std::nullopt, true, std::nullopt,
         FP::UserInfo{{"vmCanProtect", true}, {"vmCanUnprotect", false}}},
        {"decomposed prefix", "/共有フォルタ\u3099/x", std::nullopt, true, std::nullopt,
         FP::UserInfo{{"vmCanProtect", true}, {"vmCanUnprotect", false}}},
        {"elsewhere", "/営業部/共有フォルダ", std::nullopt, true, std::nullopt, std::nullopt},
        {"no directory", "", std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto n = node("f", NodeType::file);
        n.parentDirectory = c.directory;
        n.fileProtected = c.protection;
        n.editPermission = c.edit;
        n.adminPermission = c.admin;
        EXPECT_EQ(DriveItem(n).userInfo(), c.userInfo) << c.what;
    }
    // Even inside the shared folder, a folder gets no user info, so the actions are offered for
    // files only.
    auto folder = node("d", NodeType::folder);
    folder.parentDirectory = "/共有フォルダ";
    EXPECT_EQ(DriveItem(folder).userInfo(), std::nullopt);
}

TEST_F(DriveItemTest, WithoutACurrentUserUnprotectIsLeftToTheService) {
    auto n = node("f", NodeType::file);
    n.parentDirectory = "/共有フォルダ";
    n.fileProtected = protectedBy(7);
    // With the user unknown, the file cannot be shown to be another's, so unprotecting is offered
    // and the service decides. With a known user such as 42 the comparison with 7 is possible and
    // refuses it.
    EXPECT_EQ(DriveItem(n).userInfo(), (FP::UserInfo{{"vmCanProtect", false}, {"vmCanUnprotect", true}}));
    EXPECT_TRUE(n.canUnprotect(std::nullopt));
    EXPECT_FALSE(n.canUnprotect(42));
}

TEST_F(DriveItemTest, VersionsComeFromTheHashThenTheServerTimestamp) {
    struct Case {
        std::optional<std::string> hash, serverTimestamp;
        FP::ItemVersion version;
    };
    // The content version is the hash, else the server timestamp, else "v0". The metadata version
    // leaves the hash aside: "7:" followed by the timestamp or "v0". A hash that is present but
    // empty is used as it is and does not fall back to the timestamp.
    const std::vector<Case> cases = {
        {"0a1b2c3d", "2026-12-15T00:41:07.1230000", {"0a1b2c3d", "7:2026-12-15T00:41:07.1230000"}},
        {std::nullopt, "2026-12-15T00:41:07.1230000",
         {"2026-12-15T00:41:07.1230000", "7:2026-12-15T00:41:07.1230000"}},
        {std::nullopt, std::nullopt, {"v0", "7:v0"}},
        {"", "ts", {"", "7:ts"}},
    };
    for (const auto& c : cases) {
        auto n = node("f", NodeType::file);
        n.hash = c.hash;
        n.serverTimestamp = c.serverTimestamp;
        EXPECT_EQ(DriveItem(n).itemVersion(), c.version);
        EXPECT_EQ(DriveItem::contentVersionData(n), c.version.contentVersion);
        // The empty content version of an empty hash is not the never-synced one.
        EXPECT_NE(c.version.contentVersion, FP::ItemVersion::beforeFirstSyncComponent());
    }
    // Having no node at all gives the same content version as a node without hash and timestamp.
    EXPECT_EQ(DriveItem::contentVersionData(std::nullopt), "v0");
}

TEST_F(DriveItemTest, ContentTypesFollowTheLowerCasedExtension) {
    // A file whose type cannot be told more closely counts as plain data: no extension, nothing
    // after the final dot, and also "txt". The upper-case "JPG" must give the same type as "jpg".
    const std::vector<std::pair<std::string, FP::UniformType>> cases = {
        {"photo.JPG", *FP::UniformType::fromFilenameExtension("jpg", FP::UniformType::data())},
        {"scan.png", *FP::UniformType::fromFilenameExtension("png", FP::UniformType::data())},
        {"README", FP::UniformType::data()},
        {"notes.txt", FP::UniformType::data()},
        {"archive.", FP::UniformType::data()},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(DriveItem(node("f", NodeType::file, name)).contentType(), type) << name;
    }
    // Checks only that the type is a kind of image, without fixing which one.
    EXPECT_TRUE(DriveItem(node("f", NodeType::file, "a.HEIC")).contentType()->conforms(FP::UniformType::image()));
    // Containers are always folders, so a folder named like a picture must not be given the
    // picture's type.
    EXPECT_EQ(DriveItem(node("d", NodeType::folder, "a.jpg")).contentType(), FP::UniformType::folder());
    EXPECT_EQ(DriveItem(node("b", NodeType::base, "x")).contentType(), FP::UniformType::folder());
}

TEST_F(DriveItemTest, DatesPreferThisMachinesTimesForTheSameServerVersion) {
    signIn();
    auto n = node("f", NodeType::file);
    n.creationTime = "2026-01-02T03:04:05.0000000";
    n.lastWriteTime = "2026-02-03T04:05:06.0000000";
    auto modifiedHere = clock->now() - std::chrono::hours(1);
    auto createdHere = clock->now() - std::chrono::hours(2);
    {
        auto store = DriveSharedState::openMetadataStore();
        // The row is tied to the node and to the server timestamp it was recorded for. The
        // enclosing block closes the connection before the item looks the times up.
        auto s = store.prepare("INSERT INTO local_times (node_id, server_timestamp, modified, created, at) VALUES (?, ?, ?, ?, 0)");
        s.bind(1, n.nodeId).bind(2, *n.serverTimestamp).bind(3, Platform::toUnixSeconds(modifiedHere)).bind(4, Platform::toUnixSeconds(createdHere));
        s.run();
    }
    DriveItem same(n);
    // Compared with a tolerance of a millisecond, because the times pass through the table as
    // seconds in floating point.
    EXPECT_NEAR(Platform::toUnixSeconds(*same.contentModificationDate()), Platform::toUnixSeconds(modifiedHere), 1e-3);
    EXPECT_NEAR(Platform::toUnixSeconds(*same.creationDate()), Platform::toUnixSeconds(createdHere), 1e-3);

    // A new server timestamp means the file has changed since the local times were noted. The row
    // no longer matches, and the node's own dates apply.
    n.serverTimestamp = "2026-12-16T00:00:00.0000000";
    DriveItem newer(n);
    EXPECT_EQ(newer.contentModificationDate(), DriveAPIDate::date(n.lastWriteTime));
    EXPECT_EQ(newer.creationDate(), DriveAPIDate::date(n.creationTime));

    n.lastWriteTime.reset();
    // Without a last write time the server timestamp serves as the modification date.
    EXPECT_EQ(DriveItem(n).contentModificationDate(), DriveAPIDate::date(n.serverTimestamp));
    n.lastWriteTime = "";
    // A last write time that is present but empty counts as given: it yields no date, and the
    // server timestamp is not tried.
    EXPECT_EQ(DriveItem(n).contentModificationDate(), std::nullopt);
    n.serverTimestamp.reset();
    n.lastWriteTime = "2026-02-03T04:05:06.0000000";
    EXPECT_EQ(DriveItem(n).contentModificationDate(), DriveAPIDate::date(n.lastWriteTime));

    // The writer's update is seen without a new read of the table.
    n.serverTimestamp = "v2";
    // Only a modification time is given for "v2". Each date falls back on its own, so the
    // modification date comes from this machine while the creation date is still the node's.
    DriveSharedState::updateCachedLocalTimes(n.nodeId, DriveMetadataStore::LocalTimes{"v2", modifiedHere, std::nullopt});
    EXPECT_NEAR(Platform::toUnixSeconds(*DriveItem(n).contentModificationDate()), Platform::toUnixSeconds(modifiedHere), 1e-3);
    EXPECT_EQ(DriveItem(n).creationDate(), DriveAPIDate::date(n.creationTime));
}

}  // namespace
