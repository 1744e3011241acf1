// The host mirroring a drive through the real extension, its real store and the emulator: after the
// first listings, after changes that reach it through the journal when it is signalled, and after
// the journal has been trimmed past the anchor it holds.
#include "tests/FileProvider/DriveServiceFixture.h"

#include "FileProvider/DriveEnumerator.h"
#include "FileProviderHost/Host.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStatePendingDeletes.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace FP = Platform::FileProvider;
using namespace std::chrono_literals;

namespace {

// What a path shows: a folder, or a file of a size.
struct Shape {
    bool folder = false;
    std::int64_t size = 0;
    bool operator==(const Shape&) const = default;
};
using Tree = std::map<std::string, Shape>;

std::ostream& operator<<(std::ostream& out, const Tree& tree) {
    for (const auto& [path, shape] : tree) out << "\n  " << path << (shape.folder ? "/" : " " + std::to_string(shape.size));
    return out;
}

class HostMirrorTest : public ExtensionTest::DriveServiceFixture {
protected:
    void SetUp() override {
        DriveServiceFixture::SetUp();
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "data" / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = FileProviderExtension::factory();
        configuration.retryCheckInterval = 0ms;
        host = FileProviderHost::Host::make(configuration);
        std::exception_ptr added;
        host->addDomain(accountDomain(), [&](std::exception_ptr e) { added = e; });
        ASSERT_FALSE(added);
    }
    void TearDown() override {
        host.reset();
        DriveEnumerator::waitForListingTasks();
        DriveServiceFixture::TearDown();
    }

    // A folder of more than one page (of 2000 items, the size the host leaves to the extension).
    void seedBulkFolder() {
        service->withDrive([](Emulator::Drive& drive) {
            std::string bulk = drive.add("base-shared", "folder", "大量", std::nullopt, std::string("bulk"));
            for (int i = 0; i < bulkFiles; ++i) drive.add(bulk, "file", "file-" + std::to_string(i) + ".txt", std::string(i % 7, 'x'));
        });
    }
    std::shared_ptr<FileProviderHost::DomainFileSystem> fs() { return host->fileSystem(accountDomain().identifier); }
    std::shared_ptr<FP::DomainManager> manager() { return host->managerForDomain(accountDomain()); }
    void settle() {
        auto done = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = done->get_future();
        manager()->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(),
                                                  [done](std::exception_ptr e) { done->set_value(e); });
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the host did not settle";
        EXPECT_FALSE(future.get());
    }
    // What the application does when the service reports changes: the drive stored anew (with
    // journal rows for what changed), then the working set signalled.
    void syncFromService(bool signal = true) {
        auto client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(client);
        auto anchor = DriveSharedState::currentAnchor();
        ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), anchor));
        DriveSharedState::setFullTreeSynced(true);
        if (!signal) return;
        manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        settle();
    }

    // The replica as the file system shows it, every folder listed.
    Tree replica() {
        Tree tree;
        walk("", tree);
        return tree;
    }
    void walk(const std::string& path, Tree& tree) {
        for (const auto& entry : fs()->list(path.empty() ? "/" : path)) {
            std::string child = path + "/" + entry.name;
            tree[child] = Shape{entry.isDirectory, entry.isDirectory ? 0 : entry.size};
            if (entry.isDirectory) walk(child, tree);
        }
    }
    // The database as the items describe it: top-level and base nodes at the root, every other node
    // below its parent (nodes whose parent is not stored are not reachable).
    Tree database() {
        std::map<std::string, DriveNode> nodes;
        for (auto& n : DriveSharedState::openMetadataStore().allNodes()) nodes.emplace(n.nodeId, std::move(n));
        std::function<std::optional<std::string>(const DriveNode&, int)> pathOf = [&](const DriveNode& n, int depth)
            -> std::optional<std::string> {
            if (depth > 64) return std::nullopt;
            if (n.nodeType == NodeType::base || !n.parentNodeId) return "/" + n.name;
            auto parent = nodes.find(*n.parentNodeId);
            if (parent == nodes.end()) return std::nullopt;
            auto above = pathOf(parent->second, depth + 1);
            return above ? std::optional<std::string>(*above + "/" + n.name) : std::nullopt;
        };
        Tree tree;
        for (const auto& [id, n] : nodes) {
            if (auto path = pathOf(n, 0)) tree[*path] = Shape{n.isContainer(), n.isContainer() ? 0 : n.size.value_or(0)};
        }
        return tree;
    }
    // More changes than the journal keeps: every anchor handed out so far expires.
    void trimJournalPastEveryAnchor() {
        auto store = DriveSharedState::openMetadataStore();
        auto transaction = store.transaction();
        for (int i = 0; i <= DriveMetadataStore::journalSpan; ++i) store.appendJournal("churn", std::nullopt, std::nullopt, false);
        store.trimJournal();
        transaction.commit();
    }
    bool loggedExpiry() {
        auto lines = messages();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
            return m.starts_with("enumerateChanges[working-set]: anchor ") && m.ends_with("失効 → 再列挙");
        });
    }

    // The items the host still has to send.
    std::vector<FP::ItemRecord> pendingItems() {
        struct Collector final : FP::EnumerationObserver {
            std::vector<FP::ItemRecord> items;
            void didEnumerateItems(std::vector<FP::ItemPointer> batch) override {
                for (const auto& item : batch) items.push_back(FP::ItemRecord::of(*item));
            }
            void finishEnumeratingUpToPage(std::optional<FP::Page>) override {}
            void finishEnumeratingWithError(std::exception_ptr) override {}
        };
        auto collector = std::make_shared<Collector>();
        manager()->enumeratorForPendingItems()->enumerateItems(collector, FP::Page::initialSortedByName());
        return collector->items;
    }
    // The names of the items the host still has to send.
    std::vector<std::string> pendingNames() {
        std::vector<std::string> names;
        for (const auto& item : pendingItems()) names.push_back(item.filename);
        return names;
    }
    // For what the host does on its own threads: looks again until it holds, for at most 30 s.
    static bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    static constexpr int bulkFiles = 2001;
    std::shared_ptr<FileProviderHost::Host> host;
};

TEST_F(HostMirrorTest, TheReplicaEqualsTheDatabaseAfterSeedingAfterChangesAndAfterTheJournalIsTrimmed) {
    // Before the first full tree sync every folder is listed from the service and stored.
    auto seeded = replica();
    settle();
    EXPECT_EQ(seeded.size(), 7u) << seeded;
    EXPECT_EQ(seeded.at("/共有フォルダ/営業部/見積書.xlsx"), (Shape{false, 8}));
    EXPECT_EQ(seeded, database());
    EXPECT_EQ(listingRequests(), 4u);  // the root and the three folders

    // Changes made on the service reach the replica through the journal, wherever the items are.
    syncFromService();
    service->withDrive([](Emulator::Drive& drive) {
        drive.add("sales", "file", "新規.txt", std::string("new file"));
        drive.rename("memo", "メモ2.txt");
        drive.move("quote", "y2026");
        drive.remove("minutes");
        drive.setContent("plan", "plan version 2");
    });
    syncFromService();
    auto requestsBefore = listingRequests();
    auto changed = replica();
    EXPECT_EQ(changed, database()) << changed;
    EXPECT_EQ(changed.at("/共有フォルダ/営業部/2026/見積書.xlsx"), (Shape{false, 8}));
    EXPECT_EQ(changed.at("/共有フォルダ/営業部/2026/計画.txt"), (Shape{false, 14}));
    EXPECT_TRUE(changed.contains("/共有フォルダ/メモ2.txt"));
    EXPECT_FALSE(changed.contains("/共有フォルダ/営業部/議事録.docx"));
    // After the full tree sync the host's folders come from the database.
    EXPECT_EQ(listingRequests(), requestsBefore);

    // The journal moves on past the host's anchor without the host being told; the rows of these
    // changes are trimmed away, so only a listing from the first page can tell the host.
    service->withDrive([](Emulator::Drive& drive) {
        drive.remove("memo");
        drive.move("plan", "sales");
        drive.add("base-shared", "folder", "新しいフォルダ", std::nullopt, std::string("fresh"));
    });
    syncFromService(false);
    trimJournalPastEveryAnchor();
    manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    settle();
    auto trimmed = replica();
    EXPECT_EQ(trimmed, database()) << trimmed;
    EXPECT_FALSE(trimmed.contains("/共有フォルダ/メモ2.txt"));
    EXPECT_TRUE(trimmed.contains("/共有フォルダ/営業部/計画.txt"));
    EXPECT_TRUE(trimmed.contains("/共有フォルダ/新しいフォルダ"));
    EXPECT_TRUE(loggedExpiry());
}

// Listings longer than one page (2000 items, the size the host leaves to the extension) arrive page
// by page: a folder's from the service, and the working set's from the database after its anchor
// expired.
TEST_F(HostMirrorTest, ListingsOfMoreThanOnePageAreMirroredWhole) {
    seedBulkFolder();
    auto seeded = replica();
    EXPECT_EQ(seeded.size(), 8u + bulkFiles);
    EXPECT_EQ(seeded, database());
    EXPECT_EQ(listingRequests(), 6u);  // the bulk folder's two pages included

    service->withDrive([](Emulator::Drive& drive) { drive.remove(*drive.idForPath("/共有フォルダ/大量/file-7.txt")); });
    syncFromService(false);
    trimJournalPastEveryAnchor();
    manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    settle();
    auto relisted = replica();
    EXPECT_EQ(relisted, database());
    EXPECT_EQ(relisted.size(), 7u + bulkFiles);
    EXPECT_FALSE(relisted.contains("/共有フォルダ/大量/file-7.txt"));
    EXPECT_TRUE(loggedExpiry());
}

TEST_F(HostMirrorTest, ADatabaseMadeAnewIsListedAgainInsteadOfKeepingWhatItLost) {
    replica();
    syncFromService();
    ASSERT_EQ(replica(), database());

    // The account's database is made anew (a reset of the local store) and the drive synced into it.
    // Its journal starts again below the anchor the host holds.
    service->withDrive([](Emulator::Drive& drive) {
        drive.remove("memo");
        drive.remove("plan");
    });
    DriveSharedState::dropRetainedConnectionForTesting();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(DriveSharedState::metadataStoreFile().string() + suffix);
    syncFromService();
    auto relisted = replica();
    EXPECT_EQ(relisted, database()) << relisted;
    EXPECT_FALSE(relisted.contains("/共有フォルダ/メモ.txt"));
    EXPECT_FALSE(relisted.contains("/共有フォルダ/営業部/2026/計画.txt"));
    EXPECT_TRUE(loggedExpiry());
}

// An item deleted here stays gone here until its deletion is sent, even when its folder is read
// back from the service meanwhile (a rename refused as a conflict does that to undo itself); once
// the deletions are sent, both sides hold the same tree.
TEST_F(HostMirrorTest, ItemsDeletedHereStayGoneUntilTheirDeletionIsSentWhenARefusedRenameRereadsTheirFolder) {
    service->withDrive([](Emulator::Drive& drive) {
        drive.add("sales", "folder", "X", std::nullopt, std::string("x"));
        drive.add("sales", "file", "gone.txt", std::string("old"), std::string("gone"));
        drive.add("sales", "file", "a.txt", std::string("a v1"), std::string("a"));
    });
    replica();
    syncFromService();
    const std::string folder = "/共有フォルダ/営業部/";
    ASSERT_EQ(fs()->readFile(folder + "a.txt"), "a v1");

    // Another computer changes a.txt; here, before that is heard of, three changes at once.
    service->withDrive([](Emulator::Drive& drive) { drive.setContent("a", "a v2"); });
    fs()->removeFile(folder + "gone.txt");
    fs()->removeDirectory(folder + "X");
    fs()->rename(folder + "a.txt", folder + "b.txt");
    settle();
    manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    settle();
    auto shown = replica();
    EXPECT_TRUE(shown.contains(folder + "a.txt")) << "the refused rename is undone" << shown;
    EXPECT_FALSE(shown.contains(folder + "b.txt")) << shown;
    EXPECT_FALSE(shown.contains(folder + "gone.txt")) << shown;
    EXPECT_FALSE(shown.contains(folder + "X")) << shown;
    EXPECT_THROW(fs()->writeFile(folder + "X/new.txt", "lost"), std::system_error);

    // The deletions go; the replica holds what the service holds.
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    DriveSharedState::commitPendingDeletes(*client, -1e10);
    EXPECT_FALSE(service->idForPath(folder + "gone.txt"));
    EXPECT_FALSE(service->idForPath(folder + "X"));
    syncFromService();
    auto after = replica();
    EXPECT_EQ(after, database()) << after;
    EXPECT_FALSE(after.contains(folder + "gone.txt")) << after;
    EXPECT_FALSE(after.contains(folder + "X")) << after;
    EXPECT_EQ(fs()->readFile(folder + "a.txt"), "a v2");
}

// A rename of an item the service no longer holds can never be sent: the item is not left waiting
// to be (which would also hold back the fetch of other computers' changes), and both sides end
// without it.
TEST_F(HostMirrorTest, ARenameOfAnItemTheServiceNoLongerHoldsIsNotLeftWaitingToBeSent) {
    replica();
    syncFromService();
    service->withDrive([](Emulator::Drive& drive) {
        drive.remove("y2026");
        drive.remove("memo");
    });
    fs()->rename("/共有フォルダ/営業部/2026", "/共有フォルダ/営業部/2027");
    fs()->rename("/共有フォルダ/メモ.txt", "/共有フォルダ/メモ2.txt");
    settle();
    EXPECT_EQ(pendingNames(), std::vector<std::string>{});

    syncFromService();
    auto after = replica();
    EXPECT_EQ(after, database()) << after;
    for (const char* gone : {"/共有フォルダ/営業部/2026", "/共有フォルダ/営業部/2027", "/共有フォルダ/メモ.txt", "/共有フォルダ/メモ2.txt"}) {
        EXPECT_FALSE(after.contains(gone)) << gone << after;
    }
}

// A move into a folder that another computer deleted cannot be made. Wherever the folder's deletion
// lands, before the move's answer or after it, the item goes back where the service has it, on both
// sides, and nothing waits to be sent.
TEST_F(HostMirrorTest, AnItemMovedIntoAFolderDeletedOnTheServiceGoesBackWhereTheServiceHasIt) {
    for (bool deletionFirst : {true, false}) {
        SCOPED_TRACE(deletionFirst ? "the folder's deletion lands before the move's answer" : "the move's answer lands first");
        const std::string name = deletionFirst ? "archive1" : "archive2";
        service->withDrive([&](Emulator::Drive& drive) { drive.add("base-shared", "folder", name, std::nullopt, name); });
        replica();
        syncFromService();
        service->withDrive([&](Emulator::Drive& drive) { drive.remove(name); });
        Emulator::Fault held;
        held.hold = name;
        service->addFault("nodes/move", held);
        fs()->rename("/共有フォルダ/営業部/議事録.docx", "/共有フォルダ/" + name + "/議事録.docx");
        ASSERT_TRUE(waitFor([&] { return service->heldRequests(name) == 1; })) << "the move was not sent";
        if (deletionFirst) {
            syncFromService(false);
            manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
            ASSERT_TRUE(waitFor([&] { return !replica().contains("/共有フォルダ/" + name); }));
        }
        service->release(name);
        settle();
        EXPECT_EQ(pendingNames(), std::vector<std::string>{});
        syncFromService();
        auto after = replica();
        EXPECT_EQ(after, database()) << after;
        EXPECT_FALSE(after.contains("/共有フォルダ/" + name)) << after;
        ASSERT_TRUE(after.contains("/共有フォルダ/営業部/議事録.docx")) << after;
        EXPECT_EQ(fs()->readFile("/共有フォルダ/営業部/議事録.docx"), "minutes v1");
    }
}

// A rename or move onto an existing name whose other node another computer has just deleted (the
// renamed file itself, or the folder of the name it goes to) can never be made as it was asked. The
// service's 404 is never retried: nothing waits to be sent, the file the name held is not deleted
// with it, and after one sync the replica is the service's tree. Wherever the deletion lands here,
// before the rename's answer or after it.
TEST_F(HostMirrorTest, ARenameOntoAnExistingNameWhoseOtherNodeIsGoneOnTheServiceEndsAsTheServiceHasItLosingNothing) {
    struct Case {
        const char* what;
        bool folderGone;  // else the renamed file itself
    };
    int round = 0;
    for (const Case& c : {Case{"the renamed file is gone", false}, Case{"the folder it goes to is gone", true}}) {
        for (bool deletionFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (deletionFirst ? ", its deletion lands first" : ", the rename's answer lands first"));
            const std::string top = "/共有フォルダ/case" + std::to_string(++round);
            std::string gone, kept;
            service->withDrive([&](Emulator::Drive& drive) {
                std::string folder = drive.add("base-shared", "folder", top.substr(top.rfind('/') + 1));
                if (c.folderGone) {
                    kept = drive.add(drive.add(folder, "folder", "D"), "file", "a.txt", std::string("moved file"));
                    gone = drive.add(folder, "folder", "E");
                    drive.add(gone, "file", "b.txt", std::string("b"));
                } else {
                    gone = drive.add(folder, "file", "x.txt", std::string("renamed file"));
                    kept = drive.add(folder, "file", "y.txt", std::string("replaced"));
                }
            });
            const std::string from = top + (c.folderGone ? "/D/a.txt" : "/x.txt");
            const std::string to = top + (c.folderGone ? "/E/b.txt" : "/y.txt");
            const std::string keptText = c.folderGone ? "moved file" : "replaced";
            replica();
            syncFromService();
            service->withDrive([&](Emulator::Drive& drive) { drive.remove(gone); });
            // The merge's first call that the service answers 404: the renamed file's download, or
            // the upload into the folder that went.
            const std::string gate = "gate" + std::to_string(round);
            Emulator::Fault held;
            held.hold = gate;
            service->addFault(c.folderGone ? "nodes/modify" : "nodes/file/" + gone, held);
            fs()->rename(from, to);
            ASSERT_TRUE(waitFor([&] { return service->heldRequests(gate) == 1; })) << "the rename was not sent";
            if (deletionFirst) {
                syncFromService(false);
                manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
                ASSERT_TRUE(waitFor([&] { return c.folderGone ? !replica().contains(top + "/E") : pendingNames().empty(); }));
            }
            service->release(gate);
            settle();
            EXPECT_EQ(pendingNames(), std::vector<std::string>{});
            // What the service holds answers as it is, before any sync.
            for (const auto& [path, shape] : replica()) {
                if (path.starts_with(top + "/") && !shape.folder) {
                    EXPECT_NO_THROW(fs()->readFile(path)) << path;
                }
            }

            // The deletions this computer recorded go as the application sends them: none takes
            // the kept file.
            auto client = DriveSharedState::makeAPIClient();
            ASSERT_TRUE(client);
            DriveSharedState::commitPendingDeletes(*client, -1e10);
            EXPECT_EQ(service->withDrive([&](Emulator::Drive& drive) { return drive.content(kept); }), keptText);
            syncFromService();
            auto after = replica();
            EXPECT_EQ(after, database()) << after;
            // The moved file stays in its folder, by whichever name the service gave it.
            std::string keptPath = to;
            for (const auto& [path, shape] : after) {
                if (c.folderGone && path.starts_with(top + "/D/")) keptPath = path;
            }
            ASSERT_TRUE(after.contains(keptPath)) << after;
            EXPECT_EQ(fs()->readFile(keptPath), keptText);
            EXPECT_FALSE(after.contains(c.folderGone ? top + "/E" : from)) << after;
        }
    }
}

// A file in a new folder that could not be made cannot be sent before the folder is: it is still
// unsent, but listed with the folder's failure as its own, so it is not counted as waiting to be
// sent, which would hold back the fetch of other computers' changes that may resolve the failure.
TEST_F(HostMirrorTest, WhatWaitsBehindAFolderThatCouldNotBeMadeIsNotCountedAsWaitingToBeSent) {
    replica();
    syncFromService();
    Emulator::Fault gone;
    gone.status = 404;
    gone.body = R"({"errors":{"code":"NODE_NOT_FOUND","message":"The node was not found."},"message":"The node was not found."})";
    service->addFault("nodes/modify", gone);
    fs()->makeDirectory("/共有フォルダ/新規");
    fs()->writeFile("/共有フォルダ/新規/inside.txt", "kept here");
    settle();
    auto pending = pendingItems();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].filename, "inside.txt");
    EXPECT_EQ(FP::describe(pending[0].uploadingError), "「新規」を送信できないため待機中");
    EXPECT_EQ(pending[1].filename, "新規");
    EXPECT_FALSE(pending[1].uploadingError);
    EXPECT_EQ(fs()->readFile("/共有フォルダ/新規/inside.txt"), "kept here");
}

}  // namespace
