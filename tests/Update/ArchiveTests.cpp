/*
 * Builds update archives and checks that a signed one comes out as an intact bundle, while a
 * hostile, foreign or broken one is refused without a trace. The archives lie under the fixture's
 * root, made by the release helpers or entry by entry with libarchive, and go to extractApp with
 * the work folder. Extraction passes through work/mount and ends in work/extracted, so the tests
 * look at both afterwards. A canary folder outside the work folder shows whether anything escaped.
 */
#include "tests/Update/UpdateFixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace UpdateTest {
namespace {

// Describes one tar entry. The helpers below fill it by position, so the order of the members
// matters: a new one belongs at the end, or the brace lists have to change.
struct Item {
    std::string name;
    mode_t type = AE_IFREG;
    mode_t permissions = 0644;
    std::string content{};
    std::string symlink{};
    std::string hardlink{};
};

Item folder(std::string name, mode_t permissions = 0755) { return {std::move(name), AE_IFDIR, permissions}; }
Item file(std::string name, std::string content = "x", mode_t permissions = 0644) {
    return {std::move(name), AE_IFREG, permissions, std::move(content)};
}
Item link(std::string name, std::string target) { return {std::move(name), AE_IFLNK, 0777, "", std::move(target)}; }

// A tar.gz written entry by entry as given, hostile names included.
void writeArchive(const fs::path& path, const std::vector<Item>& items) {
    // The helper returns void because the ASSERT_ macros leave a function with a bare return; they
    // end this helper, not the test that called it.
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const auto& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, item.permissions);
        if (!item.symlink.empty()) archive_entry_set_symlink(entry, item.symlink.c_str());
        if (!item.hardlink.empty()) archive_entry_set_hardlink(entry, item.hardlink.c_str());
        if (item.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        // Only a regular file that isn't a hard link announces a size, which must agree with the
        // data that follows: 1 for the default content "x", 0 for a folder, link, device or FIFO.
        archive_entry_set_size(entry, item.type == AE_IFREG && item.hardlink.empty() ? item.content.size() : 0);
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << item.name;
        if (!item.content.empty()) archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// One ustar header that announces a 2 GiB file, and nothing after it.
void writeOversizedArchive(const fs::path& path) {
    // Unused fields stay NUL. Each number is octal text with its closing NUL, so seven digits fill
    // 8 bytes and eleven digits fill 12.
    char header[512] = {};
    std::strcpy(header, "VelmoraDrive.app/big");
    std::memcpy(header + 100, "0000644", 8);
    std::memcpy(header + 108, "0000000", 8);
    std::memcpy(header + 116, "0000000", 8);
    // Octal 2 followed by ten zeros is 2 * 8^10 = 2^31 bytes, twice the 1 GiB that the expected
    // error names as the limit.
    std::memcpy(header + 124, "20000000000", 12);
    std::memcpy(header + 136, "00000000000", 12);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The tar checksum is taken with its own eight bytes counted as spaces, so they are filled in
    // before the sum and overwritten after it. snprintf writes six octal digits and a NUL; the
    // eighth byte remains a space.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    std::string compressed(2048, '\0');
    z_stream stream{};
    // Window bits 15 + 16 make zlib write a gzip wrapper instead of its own. The 2048 bytes of
    // output leave ample room for 512 bytes of input, so a single Z_FINISH call must reach the
    // end.
    ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(header);
    stream.avail_in = sizeof header;
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    std::ofstream(path, std::ios::binary) << compressed;
}

class ArchiveTest : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        work = DriveUpdater::prepareWorkDirectory();
        outside = root / "outside";
        writeFile(outside / "canary.txt", "canary");
    }

    std::vector<std::string> outsideNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) names.push_back(entry.path().filename());
        return names;
    }
    // The way from the extraction folder (or a folder below it) to the canary's folder.
    std::string toOutside(const std::string& from = "") const {
        // Worked out on the path text alone, so mount need not exist. With work at
        // root/data/VelmoraDrive/update, the way from mount is ../../../../outside, and from
        // VelmoraDrive.app inside it one .. more.
        return outside.lexically_relative(work / "mount" / from).string();
    }

    fs::path work;
    fs::path outside;
};

TEST_F(ArchiveTest, ABundleIsCopiedOutWithItsModesAndLinksAndTheExtractionGoes) {
    auto archive = signedRelease("2.0", root / "started");
    auto app = DriveUpdater::extractApp(archive, work);
    EXPECT_EQ(app, work / "extracted" / "VelmoraDrive.app");
    EXPECT_FALSE(fs::exists(work / "mount"));
    EXPECT_EQ(readFile(app / "Contents" / "Resources" / "readme.txt"), "Velmora Drive 2.0\n");
    EXPECT_TRUE((fs::status(app / "Contents" / "bin" / "VelmoraDrive").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(fs::read_symlink(app / "Contents" / "lib" / "launcher"), "../bin/VelmoraDrive");
    EXPECT_EQ(DriveUpdater::bundleShortVersion(app), "2.0");
    // The signature is checked on the copy, so damage done to signed content on the way out would
    // show here.
    EXPECT_NO_THROW(DriveUpdater::verify(app, "2.0", trust()));
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeWrittenLeavesNothingBehind) {
    auto bundle = makeBundle(root / "socket-release", "2.0", root / "started");
    // A socket has no place in a tar archive: the write fails part of the way through.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (bundle / "Contents" / "zz.sock").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // bind creates the socket's node in the bundle, and the node outlives the descriptor, so the
    // archive writer meets it later.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    const fs::path archive = root / "out" / "VelmoraDrive.tar.gz";
    fs::create_directories(archive.parent_path());
    EXPECT_ANY_THROW(BundleArchive::write(bundle, archive));
    EXPECT_TRUE(fs::is_empty(archive.parent_path()));

    // An earlier archive of that name stays as it was.
    writeFile(archive, "earlier");
    EXPECT_ANY_THROW(BundleArchive::write(bundle, archive));
    EXPECT_TRUE(readFile(archive) == "earlier");
    // A single directory entry means that the second failure left no temporary file beside the
    // earlier archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(archive.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ArchiveTest, HostileArchivesAreRefusedNamingTheEntryAndNothingIsWrittenOutside) {
    const auto app = [](const std::string& rest) { return "VelmoraDrive.app/" + rest; };
    // The plain start that with() puts before the extra entries, so what a case is about comes
    // after an ordinary bundle.
    const std::vector<Item> good = {folder("VelmoraDrive.app"), folder(app("Contents")),
                                    file(app("Contents/Info.plist"), infoPlist("2.0"))};
    const auto with = [&](std::vector<Item> extra) {
        auto items = good;
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    };
    Item hard = file(app("Contents/passwd"), "");
    hard.hardlink = (outside / "canary.txt").string();
    Item device = {app("Contents/null"), AE_IFCHR, 0666};
    Item fifo = {app("Contents/pipe"), AE_IFIFO, 0644};

    struct Case {
        std::string name;
        std::vector<Item> items;
        std::string named;  // what the error names
    };
    // One entry past the limit: 20001 copies of the same harmless folder, so nothing but their
    // number can be the reason for the refusal.
    std::vector<Item> tooMany(BundleArchive::maximumEntries + 1, folder("./"));
    // The climbing link shows why a look at the leading .. isn't enough: from Contents,
    // lib/../../../.. leads to Contents/lib, Contents, VelmoraDrive.app, mount and at last work.
    // The link to . stays inside the bundle, yet an entry written through it is still refused. An
    // empty item list selects the oversized archive.
    const std::vector<Case> cases = {
        {"a .. entry", with({file(app(toOutside("VelmoraDrive.app") + "/evil"))}), "/outside/evil: 「..」"},
        {"an absolute path", with({file((outside / "evil").string())}), (outside / "evil").string() + ": 絶対パス"},
        {"a symlink out of the bundle and an entry through it",
         with({link(app("Contents/out"), toOutside("VelmoraDrive.app/Contents")), file(app("Contents/out/evil"))}),
         "VelmoraDrive.app/Contents/out: バンドルの外"},
        {"an absolute symlink", with({link(app("Contents/out"), outside.string())}), "VelmoraDrive.app/Contents/out: バンドルの外"},
        {"a symlink climbing after a name", with({link(app("Contents/up"), "lib/../../../..")}), "VelmoraDrive.app/Contents/up"},
        {"an entry through a symlink inside", with({link(app("Contents/self"), "."), file(app("Contents/self/evil"))}),
         "VelmoraDrive.app/Contents/self/evil"},
        {"a hard link", with({hard}), "VelmoraDrive.app/Contents/passwd: ハードリンク"},
        {"a device node", with({device}), "VelmoraDrive.app/Contents/null"},
        {"a FIFO", with({fifo}), "VelmoraDrive.app/Contents/pipe"},
        {"a setuid file", with({file(app("Contents/bin/su"), "x", 04755)}), "VelmoraDrive.app/Contents/bin/su: setuid"},
        {"a setgid file", with({file(app("Contents/bin/sg"), "x", 02755)}), "VelmoraDrive.app/Contents/bin/sg"},
        {"a sticky folder", with({folder(app("Contents/tmp"), 01777)}), "VelmoraDrive.app/Contents/tmp"},
        {"more entries than allowed", tooMany, "項目数が上限（20000）"},
        {"more bytes than allowed", {}, "サイズが上限（1 GiB）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path archive = root / "hostile.tar.gz";
        fs::remove(archive);
        if (c.items.empty()) writeOversizedArchive(archive);
        else writeArchive(archive, c.items);
        // The work folder isn't prepared again between cases, so each refusal also has to leave it
        // fit for the next one.
        auto error = updateError([&] { DriveUpdater::extractApp(archive, work); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DriveUpdater::UpdateError::Case::badArchive);
        EXPECT_TRUE(error->localizedDescription().starts_with("ダウンロードしたファイルを展開できません: "))
            << error->localizedDescription();
        EXPECT_NE(error->payload().find(c.named), std::string::npos) << error->payload();
        EXPECT_EQ(outsideNames(), std::vector<std::string>{"canary.txt"});
        EXPECT_EQ(readFile(outside / "canary.txt"), "canary");
        // symlink_status looks at the link itself: a dangling symlink left behind counts as
        // existing here, while exists on the path would follow it and report nothing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "mount")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "extracted" / "VelmoraDrive.app")));
    }
}

TEST_F(ArchiveTest, AnArchiveWithoutTheAppOrNotAnArchiveAtAllIsRefused) {
    fs::path archive = root / "other.tar.gz";
    writeArchive(archive, {folder("Other.app"), file("Other.app/Contents/Info.plist", infoPlist("2.0"))});
    auto error = updateError([&] { DriveUpdater::extractApp(archive, work); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DriveUpdater::UpdateError::badArchive("VelmoraDrive.app が見つかりません"));
    EXPECT_EQ(error->localizedDescription(), "ダウンロードしたファイルを展開できません: VelmoraDrive.app が見つかりません");
    EXPECT_FALSE(fs::exists(work / "mount"));

    // A page of text in place of an archive. Only the kind of the error is pinned, not its
    // wording.
    writeFile(archive, "<html>Not found</html>");
    error = updateError([&] { DriveUpdater::extractApp(archive, work); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DriveUpdater::UpdateError::Case::badArchive);
    EXPECT_FALSE(fs::exists(work / "mount"));
}

}  // namespace
}  // namespace UpdateTest
