// One wrong answer of the service never takes a folder or the drive away: answers that would break the
// drive's tree (a folder below its own sub-folder, another base's folder in a base's listing, a folder
// below a file) are scripted into the emulator, met by the application's poll or by the drive's own
// listing, while a program holds a file of the folder open and writes through it. Through the real
// mount the folder keeps what it held, the drive's process lives on, and what was written reaches
// the service.
#include "tests/MountEndToEnd/MountEndToEndFixture.h"

#include "Platform/Async/EventLoop.h"
#include "Shared/DriveListingCheck.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "VelmoraDrive/DriveSyncEngine.h"
#include "VelmoraDrive/ReconcilingChangeSource.h"

namespace MountEndToEnd {
namespace {

class TreeShapeTest : public MountEndToEndTest {
protected:
    void SetUp() override {
        MountEndToEndTest::SetUp();
        // マイフォルダ/t6 holds sub (with a file) and memo.txt; マイフォルダ/t3 holds a.txt and sub3 (with a file).
        service->withDrive([](Emulator::Drive& d) {
            d.add("M", "folder", "t6", std::nullopt, std::string("T6"));
            d.add("T6", "folder", "sub", std::nullopt, std::string("SUB"));
            d.add("SUB", "file", "in-sub.txt", std::string("in sub"), std::string("INSUB"));
            d.add("T6", "file", "memo.txt", std::string("line one\n"), std::string("MEMO"));
            d.add("M", "folder", "t3", std::nullopt, std::string("T3"));
            d.add("T3", "file", "a.txt", std::string("a"), std::string("A3"));
            d.add("T3", "folder", "sub3", std::nullopt, std::string("SUB3"));
            d.add("SUB3", "file", "in-sub3.txt", std::string("in sub3"), std::string("INSUB3"));
            return 0;
        });
    }

    std::vector<std::string> listed(const fs::path& folder) {
        auto ls = run({"ls", "-1", folder.string()});
        if (ls.status != 0) return {"(ls failed)"};
        auto names = lines(ls.output);
        std::sort(names.begin(), names.end());
        return names;
    }

    // This process plays the application: its full tree sync, then its poll cycles. The seeded drive
    // lies before the poll's window, so a poll lists what changed since, as it would later on.
    void syncTree() {
        clock->advance(std::chrono::seconds(60));
        client = std::shared_ptr<DriveAPIClient>(DriveSharedState::makeAPIClient());
        ASSERT_TRUE(client);
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), DriveSharedState::currentAnchor()));
        DriveSharedState::setFullTreeSynced(true);
        DriveSharedState::saveSyncState({ReconcilingChangeSource::defaultKind, ReconcilingChangeSource::cursorText(clock->now())});
        clock->advance(std::chrono::seconds(20));
    }
    // One poll cycle; the drive's process is told to enumerate the working set after it.
    std::exception_ptr poll() {
        auto source = std::make_shared<ReconcilingChangeSource>(client, 30, ReconcilingChangeSource::defaultKind, accountRecord);
        DriveSyncEngine engine(source, accountRecord);
        std::exception_ptr failure;
        bool done = false;
        if (!loop) loop.emplace(clock);
        Platform::Async::spawn(*loop, [&]() -> Platform::Async::Task<> {
            try {
                co_await engine.run({});
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        EXPECT_TRUE(loop->runUntil([&] { return done; }, std::chrono::hours(1)));
        if (auto domainManager = manager->managerForDomain(domain)) {
            domainManager->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        }
        return failure;
    }
    void expectRefused(const std::exception_ptr& failure) {
        std::string asked;
        for (const auto& r : service->requests("nodes/index-with-limit")) asked += r.query + " " + std::to_string(r.status) + "; ";
        ASSERT_TRUE(failure) << "the answer was taken; listings asked for: " << asked;
        EXPECT_THROW(std::rethrow_exception(failure), DriveListingCheck::Refused);
    }
    // Another party changes the drive: the next poll lists the folders it touched.
    template <typename Change>
    void asAnotherParty(Change&& change) {
        service->withDrive([&](Emulator::Drive& d) {
            change(d);
            return 0;
        });
    }
    void script(const std::string& id, const json& nodes) {
        service->addFault("nodes/index-with-limit?id=" + id + "&depth=1",
                          ClientTest::ClientFixture::answer(200, json{{"nodes", nodes}}.dump()));
    }
    std::string onService(const std::string& id) {
        return service->withDrive([&](Emulator::Drive& d) { return d.content(id).value_or("(none)"); });
    }
    bool servingDrive() {
        auto answer = hello();
        return answer && answer->value("mounted", false) && MountPoint::stateOf(drive) == MountPoint::State::mounted;
    }

    // A program holds a file open for appending, as a log writer or an editor's journal does.
    struct HeldOpen {
        explicit HeldOpen(const fs::path& path) : fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
        ~HeldOpen() { close(); }
        bool write(const std::string& text) { return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
        int close() {
            int result = fd >= 0 ? ::close(fd) : 0;
            fd = -1;
            return result;
        }
        int fd;
    };

    static json node(const std::string& id, const std::string& type, const std::string& name, const std::string& parent,
                     const std::string& directory) {
        return {{"nodeId", id}, {"nodeType", type}, {"name", name}, {"parentNodeId", parent}, {"parentDirectory", directory},
                {"serverTimestamp", "2026-12-15T00:41:07.1230000"}};
    }

    std::shared_ptr<DriveAPIClient> client;
    std::optional<Platform::Async::EventLoop> loop;
    const std::vector<std::string> mine{"mine.txt", "t3", "t6"};
    const std::vector<std::string> inT6{"memo.txt", "sub"};
};

// t6's listing answers t6 itself below t6/sub: the poll refuses it, t6 stays in マイフォルダ with all it
// holds, the next change inside t6/sub comes as usual, and the drive's process serves throughout.
TEST_F(TreeShapeTest, AFolderListedBelowItsOwnSubFolderStaysWhereItIsAndTheDriveLivesOn) {
    addDomain();
    ASSERT_EQ(listed(drive / "マイフォルダ"), mine);
    ASSERT_EQ(listed(drive / "マイフォルダ" / "t6"), inT6);
    HeldOpen writer(drive / "マイフォルダ" / "t6" / "memo.txt");
    ASSERT_GE(writer.fd, 0);
    syncTree();

    script("T6", json::array({node("T6", "folder", "t6", "SUB", "/マイフォルダ/t6/sub"),
                              node("SUB", "folder", "sub", "T6", "/マイフォルダ/t6"),
                              node("MEMO", "file", "memo.txt", "T6", "/マイフォルダ/t6")}));
    asAnotherParty([](Emulator::Drive& d) { d.add("T6", "file", "other.txt", std::string("other")); });
    expectRefused(poll());
    EXPECT_EQ(DriveSharedState::openMetadataStore().node("T6")->parentNodeId, std::optional<std::string>("M"));
    EXPECT_EQ(listed(drive / "マイフォルダ"), mine);
    EXPECT_TRUE(writer.write("line two\n"));

    // The next ordinary change inside t6/sub, and the change the refused answer held back, come.
    asAnotherParty([](Emulator::Drive& d) { d.add("SUB", "file", "later.txt", std::string("later")); });
    EXPECT_FALSE(poll());
    EXPECT_TRUE(eventually([&] { return listed(drive / "マイフォルダ" / "t6" / "sub") == std::vector<std::string>{"in-sub.txt", "later.txt"}; }));
    EXPECT_EQ(listed(drive / "マイフォルダ" / "t6"), (std::vector<std::string>{"memo.txt", "other.txt", "sub"}));
    EXPECT_EQ(listed(drive / "マイフォルダ"), mine);
    EXPECT_TRUE(servingDrive());

    EXPECT_EQ(writer.close(), 0);
    EXPECT_TRUE(eventually([&] { return onService("MEMO") == "line one\nline two\n"; })) << onService("MEMO");
}

// The same answer met by the drive's own listing of t6 (before the application's first full tree
// sync, the drive lists folders from the service): the listing fails, nothing moves, and the next
// listing shows t6 as it is.
TEST_F(TreeShapeTest, TheDrivesOwnListingOfAFolderBelowItsOwnSubFolderFailsAndMovesNothing) {
    addDomain();
    ASSERT_EQ(listed(drive / "マイフォルダ"), mine);
    script("T6", json::array({node("T6", "folder", "t6", "SUB", "/マイフォルダ/t6/sub"),
                              node("SUB", "folder", "sub", "T6", "/マイフォルダ/t6"),
                              node("MEMO", "file", "memo.txt", "T6", "/マイフォルダ/t6")}));
    EXPECT_NE(run({"ls", (drive / "マイフォルダ" / "t6").string()}).status, 0);
    EXPECT_EQ(DriveSharedState::openMetadataStore().node("T6")->parentNodeId, std::optional<std::string>("M"));
    EXPECT_EQ(listed(drive / "マイフォルダ"), mine);
    EXPECT_EQ(listed(drive / "マイフォルダ" / "t6"), inT6);
    EXPECT_EQ(listed(drive / "マイフォルダ" / "t6" / "sub"), std::vector<std::string>{"in-sub.txt"});

    // Written through a file held open, with the application polling as usual.
    HeldOpen writer(drive / "マイフォルダ" / "t6" / "memo.txt");
    ASSERT_GE(writer.fd, 0);
    syncTree();
    asAnotherParty([](Emulator::Drive& d) { d.add("SUB", "file", "later.txt", std::string("later")); });
    EXPECT_FALSE(poll());
    EXPECT_TRUE(eventually([&] { return listed(drive / "マイフォルダ" / "t6" / "sub") == std::vector<std::string>{"in-sub.txt", "later.txt"}; }));
    EXPECT_TRUE(writer.write("line two\n"));
    EXPECT_EQ(writer.close(), 0);
    EXPECT_TRUE(eventually([&] { return onService("MEMO") == "line one\nline two\n"; })) << onService("MEMO");
    EXPECT_TRUE(servingDrive());
}

// マイフォルダ's listing answers only 共有フォルダ's docs folder, as 共有フォルダ's listing gives it: the poll
// refuses it, マイフォルダ keeps everything, and a line a program appends to its open file meanwhile
// reaches the service.
TEST_F(TreeShapeTest, AnotherBasesFolderInABaseFoldersListingEmptiesNothingAndAWriteThroughAnOpenFileArrives) {
    addDomain();
    ASSERT_EQ(listed(drive / "マイフォルダ"), mine);
    HeldOpen writer(drive / "マイフォルダ" / "mine.txt");
    ASSERT_GE(writer.fd, 0);
    syncTree();

    script("M", json::array({node("D", "folder", "docs", "area-shared", "/共有フォルダ")}));
    asAnotherParty([](Emulator::Drive& d) { d.add("M", "file", "other.txt", std::string("other")); });
    expectRefused(poll());
    EXPECT_EQ(DriveSharedState::openMetadataStore().children(std::string("M")).size(), 3u);
    EXPECT_EQ(listed(drive / "マイフォルダ"), mine);
    EXPECT_EQ(listed(drive / "共有フォルダ"), (std::vector<std::string>{"a b.txt", "docs", "it's.txt"}));
    EXPECT_TRUE(writer.write(", and a line\n"));
    EXPECT_EQ(writer.close(), 0);

    EXPECT_FALSE(poll());
    EXPECT_TRUE(eventually([&] { return listed(drive / "マイフォルダ") == std::vector<std::string>{"mine.txt", "other.txt", "t3", "t6"}; }));
    EXPECT_TRUE(eventually([&] { return onService("MINE") == "mine, and a line\n"; })) << onService("MINE");
    EXPECT_TRUE(servingDrive());
}

// A change of t3/a.txt whose listing holds t3/sub3 below a.txt: the poll refuses it, and sub3 with what
// it holds stays in t3, through later polls as well.
TEST_F(TreeShapeTest, AFolderListedBelowAFileStaysWhereItIs) {
    addDomain();
    const std::vector<std::string> inT3{"a.txt", "sub3"};
    ASSERT_EQ(listed(drive / "マイフォルダ" / "t3"), inT3);
    HeldOpen writer(drive / "マイフォルダ" / "t3" / "sub3" / "in-sub3.txt");
    ASSERT_GE(writer.fd, 0);
    syncTree();

    script("A3", json::array({node("SUB3", "folder", "sub3", "A3", "/マイフォルダ/t3/a.txt")}));
    asAnotherParty([](Emulator::Drive& d) { d.setContent("A3", "a, changed"); });
    expectRefused(poll());
    EXPECT_EQ(DriveSharedState::openMetadataStore().node("SUB3")->parentNodeId, std::optional<std::string>("T3"));
    EXPECT_EQ(listed(drive / "マイフォルダ" / "t3"), inT3);
    EXPECT_TRUE(writer.write(", appended"));
    EXPECT_EQ(writer.close(), 0);

    EXPECT_FALSE(poll());
    EXPECT_TRUE(eventually([&] { return DriveSharedState::openMetadataStore().node("A3")->size == 10; }));
    EXPECT_EQ(listed(drive / "マイフォルダ" / "t3"), inT3);
    EXPECT_EQ(listed(drive / "マイフォルダ" / "t3" / "sub3"), std::vector<std::string>{"in-sub3.txt"});
    EXPECT_TRUE(eventually([&] { return onService("INSUB3") == "in sub3, appended"; })) << onService("INSUB3");
    EXPECT_TRUE(servingDrive());
}

}  // namespace
}  // namespace MountEndToEnd
