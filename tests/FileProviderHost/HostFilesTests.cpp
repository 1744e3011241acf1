// The host's file system view over the scripted extension: listings, contents on demand, local
// changes turned into the extension's calls, and remote changes applied to the replica.
#include "HostTestSupport.h"

#include "Shared/SQLite.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <sys/resource.h>
#include <thread>

namespace fs = std::filesystem;

namespace HostTest {
namespace {

// While one lives, databases are opened as on a file system that offers no shared memory: SQLite
// keeps them in its rollback journal instead of write-ahead logging, and a commit then needs every
// reader of the file gone. The files are the system's own, only their shared-memory calls are hidden.
class FilesWithoutSharedMemory {
public:
    FilesWithoutSharedMemory() {
        static std::once_flag made;
        std::call_once(made, [] {
            system() = sqlite3_vfs_find(nullptr);
            shim() = *system();
            shim().zName = "velmora-test-no-shared-memory";
            shim().xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
                const int rc = system()->xOpen(system(), name, file, flags, outFlags);
                if (rc == SQLITE_OK && file->pMethods) file->pMethods = &withoutSharedMemory(file->pMethods);
                return rc;
            };
        });
        sqlite3_vfs_register(&shim(), 1);
    }
    ~FilesWithoutSharedMemory() { sqlite3_vfs_register(system(), 1); }
    FilesWithoutSharedMemory(const FilesWithoutSharedMemory&) = delete;
    FilesWithoutSharedMemory& operator=(const FilesWithoutSharedMemory&) = delete;

private:
    // The system's calls for a kind of file (a database, a journal…), each kind with its own, less
    // the shared-memory (and memory-mapping) ones. Kept for the whole run, as what follows.
    static const sqlite3_io_methods& withoutSharedMemory(const sqlite3_io_methods* methods) {
        static std::mutex mutex;
        static std::map<const sqlite3_io_methods*, sqlite3_io_methods> copies;
        std::lock_guard lock(mutex);
        auto [copy, made] = copies.try_emplace(methods, *methods);
        if (made) copy->second.iVersion = 1;
        return copy->second;
    }
    // Kept for the whole run: a connection opened through it uses it until it closes.
    static sqlite3_vfs*& system() {
        static sqlite3_vfs* value = nullptr;
        return value;
    }
    static sqlite3_vfs& shim() {
        static sqlite3_vfs value{};
        return value;
    }
};

class HostFilesTest : public HostTestBase {
protected:
    void SetUp() override {
        HostTestBase::SetUp();
        docs = extension->addRemote("", "Docs", true);
    }
    // The rows of the replica's file as another connection reads them: each item's rowid (each write
    // of a record gives its row a new one) and record.
    std::map<std::string, std::pair<std::int64_t, nlohmann::json>> replicaRows() {
        SQLite::Connection db((root / "data" / "host" / "domains" / domain.identifier / "replica.sqlite").string());
        SQLite::Statement query(db.handle(), "SELECT id, rowid, record FROM items");
        std::map<std::string, std::pair<std::int64_t, nlohmann::json>> out;
        while (query.step()) {
            auto record = query.blob(2);
            out[std::string(query.blob(0))] = {query.int64(1), nlohmann::json::parse(record.begin(), record.end())};
        }
        return out;
    }
    std::string docs;
};

TEST_F(HostFilesTest, FoldersAreListedPageByPageThroughTheExtension) {
    for (int i = 0; i < 7; ++i) extension->addRemote(docs, "f" + std::to_string(i) + ".txt", false, "x");
    ASSERT_FALSE(add(domain));
    EXPECT_EQ(names("/"), std::vector<std::string>{"Docs"});
    EXPECT_EQ(names("/Docs").size(), 7u);
    auto entry = fs()->stat("/Docs/f3.txt");
    EXPECT_FALSE(entry.isDirectory);
    EXPECT_TRUE(entry.isDataless);
    EXPECT_TRUE(entry.isUploaded);
    EXPECT_EQ(entry.size, 1);
    EXPECT_EQ(errnoOf([&] { fs()->stat("/Docs/missing"); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { fs()->list("/Docs/f3.txt"); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { fs()->stat("/Docs/../Docs"); }), EINVAL);
}

TEST_F(HostFilesTest, OpeningADatalessFileFetchesItsContentsOnce) {
    auto a = extension->addRemote(docs, "a.txt", false, "first");
    ASSERT_FALSE(add(domain));
    EXPECT_EQ(fs()->readFile("/Docs/a.txt", FP::Request{fs::path("/usr/bin/cat")}), "first");
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "first");
    EXPECT_EQ(extension->count(Call::fetch), 1);
    EXPECT_FALSE(fs()->stat("/Docs/a.txt").isDataless);
    // The fetched file was taken over.
    EXPECT_TRUE(fs::is_empty(root / "scratch"));

    // A new version on the other side makes the local copy dataless again.
    extension->changeRemote(a, "second");
    signal();
    EXPECT_TRUE(fs()->stat("/Docs/a.txt").isDataless);
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "second");
    EXPECT_EQ(extension->count(Call::fetch), 2);
}

TEST_F(HostFilesTest, AnOpenThatGivesUpCancelsTheFetch) {
    extension->addRemote(docs, "big.bin", false, "contents");
    ASSERT_FALSE(add(domain));
    names("/Docs");
    extension->holdFetches(true);
    std::stop_source stop;
    std::atomic<int> result{-1};
    std::thread reader([&] { result = errnoOf([&] { fs()->readFile("/Docs/big.bin", {}, stop.get_token()); }); });
    while (extension->heldFetches() == 0) std::this_thread::yield();
    stop.request_stop();
    reader.join();
    EXPECT_EQ(result.load(), EINTR);
    EXPECT_EQ(extension->heldFetches(), 0);  // the progress was cancelled
    extension->holdFetches(false);
    EXPECT_EQ(fs()->readFile("/Docs/big.bin"), "contents");
}

TEST_F(HostFilesTest, AnAtomicSaveArrivesAsCreateRenameAndDeletionOfTheReplacedItem) {
    for (bool otherThreads : {false, true}) {
        std::string name = otherThreads ? "threads.txt" : "report.txt";
        auto old = extension->addRemote(docs, name, false, "v1");
        extension->answerFromOtherThreads(otherThreads);
        if (otherThreads) {
            signal();
        } else {
            ASSERT_FALSE(add(domain));
        }
        ASSERT_EQ(fs()->readFile("/Docs/" + name), "v1");
        auto before = extension->calls().size();

        // The editor writes a temporary file and renames it over the document.
        auto handle = fs()->create("/Docs/." + name + ".swp");
        fs()->write(handle, 0, "v2");
        fs()->close(handle);
        fs()->rename("/Docs/." + name + ".swp", "/Docs/" + name);
        settle();

        auto calls = extension->calls();
        ASSERT_EQ(calls.size(), before + 3) << name;
        EXPECT_EQ(calls[before].call, Call::create);
        EXPECT_EQ(calls[before].name, "." + name + ".swp");
        EXPECT_EQ(calls[before].contents, "v2");
        EXPECT_EQ(calls[before + 1].call, Call::modify);
        EXPECT_EQ(calls[before + 1].fields, FP::ItemFields::filename);
        EXPECT_EQ(calls[before + 1].name, name);
        EXPECT_EQ(calls[before + 2].call, Call::remove);
        EXPECT_EQ(calls[before + 2].id, old);
        EXPECT_EQ(calls[before + 2].base, (FP::ItemVersion{"c1", "m1"}));
        // Sent after the save's answer, which did not name it: a deletion like any other.
        EXPECT_EQ(calls[before + 2].deleteOptions, FP::DeleteItemOptions::none);
        auto saved = extension->childNamed(docs, name);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->contents, "v2");
        EXPECT_EQ(fs()->readFile("/Docs/" + name), "v2");
        EXPECT_EQ(fs()->stat("/Docs/" + name).identifier, FP::ItemIdentifier(saved->id));
    }
}

TEST_F(HostFilesTest, ASaveThroughARefusedTemporaryNameSendsTheFileUnderTheNameItWasRenamedTo) {
    // The extension refuses the temporary name; the rename onto the document comes before (held
    // answer) or after that refusal. Either way the contents reach the document's name, and the
    // document is not deleted before they do.
    for (bool renamedWhileSent : {true, false}) {
        SCOPED_TRACE(renamedWhileSent);
        std::string name = renamedWhileSent ? "during.txt" : "after.txt";
        auto old = extension->addRemote(docs, name, false, "original");
        if (renamedWhileSent) {
            ASSERT_FALSE(add(domain));
        } else {
            signal();
        }
        ASSERT_EQ(fs()->readFile("/Docs/" + name), "original");
        auto before = extension->calls().size();
        extension->failNext(Call::create, FP::makeError(FP::Error::Code::excludedFromSync));
        extension->holdAnswers(renamedWhileSent);
        fs()->writeFile("/Docs/" + name + ".tmp", "NEW");
        if (!renamedWhileSent) settle();
        fs()->rename("/Docs/" + name + ".tmp", "/Docs/" + name);
        extension->holdAnswers(false);
        extension->releaseAnswers();
        settle();

        auto calls = extension->calls();
        ASSERT_GE(calls.size(), before + 3);
        EXPECT_EQ(calls[before].call, Call::create);
        EXPECT_EQ(calls[before].name, name + ".tmp");
        EXPECT_EQ(calls[before + 1].call, Call::create);
        EXPECT_EQ(calls[before + 1].name, name);
        EXPECT_EQ(calls[before + 1].contents, "NEW");
        EXPECT_EQ(calls.back().call, Call::remove);
        EXPECT_EQ(calls.back().id, old);
        auto saved = extension->childNamed(docs, name);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->contents, "NEW");
        EXPECT_TRUE(pendingItems().empty());
    }
}

TEST_F(HostFilesTest, AFileSavedOverANewFileThroughARefusedNameAndRemovedStaysRemoved) {
    // A new file, a save over it through a name the extension refuses, then its removal; the
    // answers come at each point of that sequence. Nothing may come back, nothing stays pending.
    ASSERT_FALSE(add(domain));
    names("/Docs");
    auto answerNow = [&] {
        extension->holdAnswers(false);
        extension->releaseAnswers();
    };
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        std::string name = "/Docs/f" + std::to_string(order) + ".bin";
        // order 0: the new file is answered before the save; 1: before the rename; 2: after the removal.
        extension->holdAnswers(true);
        fs()->writeFile(name, "first");
        extension->failNext(Call::create, FP::makeError(FP::Error::Code::excludedFromSync));
        if (order == 0) answerNow();
        fs()->writeFile(name + ".tmp", "second");
        if (order == 1) answerNow();
        fs()->rename(name + ".tmp", name);
        fs()->removeFile(name);
        answerNow();
        settle();
        EXPECT_EQ(errnoOf([&] { fs()->stat(name); }), ENOENT);
        EXPECT_FALSE(extension->childNamed(docs, "f" + std::to_string(order) + ".bin"));
        EXPECT_TRUE(pendingItems().empty());
    }
}

TEST_F(HostFilesTest, ADocumentSavedOverTwiceIsNotDeletedWhileTheFirstSaveIsUnderWay) {
    auto old = extension->addRemote(docs, "doc.txt", false, "original");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/doc.txt"), "original");
    extension->holdAnswers(true);
    fs()->writeFile("/Docs/one.txt", "first save");
    fs()->rename("/Docs/one.txt", "/Docs/doc.txt");
    // The first save is under way when the second replaces it.
    fs()->writeFile("/Docs/two.txt", "second save");
    fs()->rename("/Docs/two.txt", "/Docs/doc.txt");
    EXPECT_EQ(extension->count(Call::remove), 0) << "the document went while a save over it was under way";
    extension->holdAnswers(false);
    extension->releaseAnswers();
    settle();
    EXPECT_EQ(fs()->readFile("/Docs/doc.txt"), "second save");
    auto saved = extension->childNamed(docs, "doc.txt");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->contents, "second save");
    EXPECT_FALSE(extension->node(old));
    EXPECT_EQ(extension->children(docs).size(), 1u);
    EXPECT_TRUE(pendingItems().empty());
}

TEST_F(HostFilesTest, ANameSavedOverAgainAndAgainThroughALockFileKeepsItsLastSaveOnTheService) {
    // Programs that save through a lock file (write "config.lock", rename it over "config") do it
    // several times in a row, in many folders at once. The service keeps a file's identity when it is
    // saved over, so each replaced item's deletion would take away whatever save landed on it before;
    // the answers come late and out of order, each seed another order.
    extension->saveOverKeepsIdentity(true);
    constexpr int folders = 6, saves = 3;
    std::vector<std::string> folderIds;
    for (int f = 0; f < folders; ++f) {
        folderIds.push_back(extension->addRemote(docs, "r" + std::to_string(f), true));
        extension->addRemote(folderIds.back(), "config", false, "first");
    }
    ASSERT_FALSE(add(domain));
    for (int f = 0; f < folders; ++f) ASSERT_EQ(fs()->readFile("/Docs/r" + std::to_string(f) + "/config"), "first");
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        extension->delayAnswers(std::chrono::microseconds(2000), seed);
        auto saved = [seed](int f, int i) { return "seed " + std::to_string(seed) + " folder " + std::to_string(f) + " save " + std::to_string(i); };
        std::vector<std::thread> programs;
        for (int f = 0; f < folders; ++f) {
            programs.emplace_back([&, f] {
                const std::string folder = "/Docs/r" + std::to_string(f);
                for (int i = 0; i < saves; ++i) {
                    fs()->writeFile(folder + "/config.lock", saved(f, i));
                    fs()->rename(folder + "/config.lock", folder + "/config");
                }
            });
        }
        for (auto& program : programs) program.join();
        settle();
        extension->waitForAnswers();
        for (int f = 0; f < folders; ++f) {
            SCOPED_TRACE("folder " + std::to_string(f));
            std::map<std::string, std::string> onService;
            for (const auto& node : extension->children(folderIds[f])) onService[node.name] = node.contents;
            EXPECT_EQ(onService, (std::map<std::string, std::string>{{"config", saved(f, saves - 1)}}));
            EXPECT_EQ(names("/Docs/r" + std::to_string(f)), std::vector<std::string>{"config"});
            EXPECT_EQ(fs()->readFile("/Docs/r" + std::to_string(f) + "/config"), saved(f, saves - 1));
        }
        EXPECT_TRUE(pendingItems().empty());
    }
}

TEST_F(HostFilesTest, ANewFileWaitsWhileTheExtensionStillKnowsAnotherItemByItsPlace) {
    // Each case leaves another item known to the extension by the place a new file then takes: its
    // operation's answers held, or its change held back by an error. Sent any earlier, the new file
    // would be taken for a save over it.
    auto archive = extension->addRemote("", "Archive", true);
    extension->addRemote(docs, "renamed.txt", false, "r");
    extension->addRemote(docs, "held.txt", false, "h");
    extension->addRemote(docs, "restarted.txt", false, "s");
    extension->addRemote(docs, "moved.txt", false, "m");
    ASSERT_FALSE(add(domain));
    names("/Docs");
    names("/Archive");
    auto holdAnswers = [&] { extension->holdAnswers(true); };
    auto releaseAnswers = [&] {
        extension->holdAnswers(false);
        extension->releaseAnswers();
    };
    struct Case {
        std::string name;
        std::function<void()> occupy;
        std::string place;  // where the new file is made
        std::function<void()> release;
    };
    const std::vector<Case> cases = {
        {"renamed away",
         [&] {
             holdAnswers();
             fs()->rename("/Docs/renamed.txt", "/Docs/renamed-2.txt");
         },
         "/Docs/renamed.txt", releaseAnswers},
        {"renamed away, the rename held back",
         [&] {
             extension->failNext(Call::modify, FP::makeError(FP::Error::Code::serverUnreachable));
             fs()->rename("/Docs/held.txt", "/Docs/held-2.txt");
             settle();
         },
         "/Docs/held.txt", [&] { resolve(FP::Error::Code::serverUnreachable); }},
        // The replica read again from its file still knows where the extension has the item.
        {"renamed away, the rename held back, the host restarted",
         [&] {
             extension->failNext(Call::modify, FP::makeError(FP::Error::Code::serverUnreachable));
             fs()->rename("/Docs/restarted.txt", "/Docs/restarted-2.txt");
             settle();
             restartHost();
         },
         "/Docs/restarted.txt", [&] { resolve(FP::Error::Code::serverUnreachable); }},
        // Answered under its first name, it is renamed next: it holds the name until that is answered
        // too, under the identifier the service gave it meanwhile.
        {"created, then renamed",
         [&] {
             holdAnswers();
             fs()->writeFile("/Docs/created.txt", "c");
             fs()->rename("/Docs/created.txt", "/Docs/created-2.txt");
         },
         "/Docs/created.txt", releaseAnswers},
        // A move that renames passes through both folders under the other name.
        {"moved and renamed, the new folder under the old name",
         [&] {
             holdAnswers();
             fs()->rename("/Docs/moved.txt", "/Archive/moved-2.txt");
         },
         "/Archive/moved.txt", releaseAnswers},
        {"moved and renamed, the old folder under the new name",
         [&] {
             holdAnswers();
             fs()->rename("/Archive/moved-2.txt", "/Docs/moved-3.txt");
         },
         "/Archive/moved-3.txt", releaseAnswers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fs::path(c.place).filename().string();
        c.occupy();
        const int sent = extension->count(Call::create, name);
        fs()->writeFile(c.place, "new");
        EXPECT_EQ(extension->count(Call::create, name), sent);
        c.release();
        settle();
        auto calls = extension->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().call, Call::create);
        EXPECT_EQ(calls.back().name, name);
        EXPECT_EQ(extension->count(Call::create, name), sent + 1);
        EXPECT_EQ(fs()->readFile(c.place), "new");
        EXPECT_TRUE(pendingItems().empty());
    }
    const std::map<std::string, std::string> inDocs = {{"renamed.txt", "new"}, {"renamed-2.txt", "r"},
                                                       {"held.txt", "new"},    {"held-2.txt", "h"},
                                                       {"restarted.txt", "new"}, {"restarted-2.txt", "s"},
                                                       {"created.txt", "new"}, {"created-2.txt", "c"},
                                                       {"moved-3.txt", "m"}},
                                             inArchive = {{"moved.txt", "new"}, {"moved-3.txt", "new"}};
    for (const auto& [folder, expected] : {std::pair{docs, inDocs}, std::pair{archive, inArchive}}) {
        std::map<std::string, std::string> found;
        for (const auto& node : extension->children(folder)) found[node.name] = node.contents;
        EXPECT_EQ(found, expected);
    }
}

TEST_F(HostFilesTest, AReplacedItemIsNotDeletedWhileWhatReplacedItIsHeldBack) {
    auto old = extension->addRemote(docs, "doc.txt", false, "original");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/doc.txt"), "original");
    // The new contents are refused for good (as a name the service cannot take would be).
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::excludedFromSync), 3);
    fs()->writeFile("/Docs/new.txt", "NEW");
    fs()->rename("/Docs/new.txt", "/Docs/doc.txt");
    settle();
    EXPECT_EQ(extension->count(Call::remove), 0);
    EXPECT_EQ(extension->node(old)->contents, "original");
    // Once the user deletes what replaced it, the old document's deletion goes too.
    fs()->removeFile("/Docs/doc.txt");
    settle();
    EXPECT_FALSE(extension->node(old));
}

TEST_F(HostFilesTest, AReplacedItemStillKnownByTheNameItsReplacementMovesToIsDeletedFirst) {
    // a.txt is renamed to b.txt while the extension cannot take the rename: it still knows it as
    // a.txt. A save then replaces it at b.txt and moves on to a.txt. The save waits until the
    // extension no longer knows the replaced item there, and the replaced item's deletion must not
    // wait for the save in turn.
    auto replaced = extension->addRemote(docs, "a.txt", false, "A");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/a.txt"), "A");
    extension->failNext(Call::modify, FP::makeError(FP::Error::Code::serverUnreachable));
    fs()->rename("/Docs/a.txt", "/Docs/b.txt");
    fs()->writeFile("/Docs/new.tmp", "saved");
    settle();
    extension->holdAnswers(true);
    fs()->rename("/Docs/new.tmp", "/Docs/b.txt");
    fs()->rename("/Docs/b.txt", "/Docs/a.txt");
    extension->holdAnswers(false);
    extension->releaseAnswers();
    settle();
    EXPECT_FALSE(extension->node(replaced));
    std::map<std::string, std::string> onService;
    for (const auto& node : extension->children(docs)) onService[node.name] = node.contents;
    EXPECT_EQ(onService, (std::map<std::string, std::string>{{"a.txt", "saved"}}));
    EXPECT_EQ(names("/Docs"), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(pendingItems().empty());
}

TEST_F(HostFilesTest, NamesThatCannotBeSentAreRefusedOrKeptHereWithoutWaitingToBeSent) {
    ASSERT_FALSE(add(domain));
    fs()->writeFile("/Docs/a.txt", "a");
    settle();
    // Bytes that are not UTF-8 would reach the service changed: refused at once.
    EXPECT_EQ(errnoOf([&] { fs()->writeFile("/Docs/bad\xff.txt", "x"); }), EILSEQ);
    EXPECT_EQ(errnoOf([&] { fs()->makeDirectory("/Docs/\xfe"); }), EILSEQ);
    EXPECT_EQ(errnoOf([&] { fs()->rename("/Docs/a.txt", "/Docs/a\xff.txt"); }), EILSEQ);
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "a");
    // The same text in another Unicode form is the same name on the service.
    fs()->writeFile("/Docs/caf\xc3\xa9.txt", "composed");
    EXPECT_EQ(errnoOf([&] { fs()->writeFile("/Docs/cafe\xcc\x81.txt", "decomposed"); }), EEXIST);
    EXPECT_EQ(errnoOf([&] { fs()->rename("/Docs/a.txt", "/Docs/cafe\xcc\x81.txt"); }), EEXIST);
    EXPECT_EQ(fs()->readFile("/Docs/caf\xc3\xa9.txt"), "composed");
    fs()->removeFile("/Docs/caf\xc3\xa9.txt");
    // 255 bytes is what every file system here holds; one more is refused, in any call that names.
    const std::string longest = std::string(251, 'n') + ".txt", tooLong = "\xe3\x81\x82" + std::string(249, 'n') + ".txt";
    fs()->writeFile("/Docs/" + longest, "255");
    EXPECT_EQ(fs()->readFile("/Docs/" + longest), "255");
    EXPECT_EQ(errnoOf([&] { fs()->writeFile("/Docs/" + tooLong, "x"); }), ENAMETOOLONG);
    EXPECT_EQ(errnoOf([&] { fs()->makeDirectory("/Docs/" + tooLong); }), ENAMETOOLONG);
    EXPECT_EQ(errnoOf([&] { fs()->rename("/Docs/a.txt", "/Docs/" + tooLong); }), ENAMETOOLONG);
    fs()->removeFile("/Docs/" + longest);

    // A name the extension excludes stays here, readable, and is not waiting to be sent; nor is
    // what lies in a folder it excludes.
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::excludedFromSync), 2);
    fs()->writeFile("/Docs/what?.txt", "kept");
    fs()->makeDirectory("/Docs/trailing.");
    fs()->writeFile("/Docs/trailing./inside.txt", "inside");
    settle();
    EXPECT_EQ(fs()->readFile("/Docs/what?.txt"), "kept");
    EXPECT_EQ(fs()->readFile("/Docs/trailing./inside.txt"), "inside");
    EXPECT_TRUE(pendingItems().empty());
    EXPECT_FALSE(extension->childNamed(docs, "what?.txt"));
}

TEST_F(HostFilesTest, WhatWouldLieDeeperThanTheFolderLimitIsRefusedWhenMadeOrMovedThere) {
    // Folders may lie two levels below the root's children, files one more: /Docs/a/b/f.txt.
    extension->folderDepthLimit = 2;
    ASSERT_FALSE(add(domain));
    fs()->makeDirectory("/Docs/a");
    fs()->makeDirectory("/Docs/a/b");
    fs()->writeFile("/Docs/a/b/f.txt", "deepest file");
    fs()->makeDirectory("/Docs/x");
    fs()->makeDirectory("/Docs/x/y");
    fs()->writeFile("/Docs/x/note.txt", "n");
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> refused{
        {"a folder one level too deep", [&] { fs()->makeDirectory("/Docs/a/b/c"); }},
        {"a folder moved there", [&] { fs()->rename("/Docs/x/y", "/Docs/a/b/y"); }},
        {"a folder whose folder inside would lie too deep", [&] { fs()->rename("/Docs/x", "/Docs/a/x"); }},
        {"a folder whose file inside would lie too deep", [&] { fs()->rename("/Docs/x", "/Docs/a/b/x"); }},
    };
    for (const auto& c : refused) EXPECT_EQ(errnoOf(c.call), EMLINK) << c.what;
    // Within the limit, and renames in place, go as ever.
    fs()->rename("/Docs/x/note.txt", "/Docs/a/b/note.txt");
    fs()->rename("/Docs/x/y", "/Docs/a/y");
    fs()->rename("/Docs/a/b", "/Docs/a/b2");
    settle();
    EXPECT_TRUE(pendingItems().empty());
    auto a = extension->childNamed(docs, "a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(extension->childNamed(a->id, "y"));
    auto b2 = extension->childNamed(a->id, "b2");
    ASSERT_TRUE(b2);
    EXPECT_EQ(extension->children(b2->id).size(), 2u);
    EXPECT_FALSE(extension->childNamed(b2->id, "c"));
}

TEST_F(HostFilesTest, AnAnswerLandingBetweenTwoCallsNeverMakesANewItemLookMissing) {
    ASSERT_FALSE(add(domain));
    names("/Docs");
    // The extension answers after random waits, so a new folder or file gets its service identifier
    // anywhere between the calls that make it, make something in it and look at both.
    extension->delayAnswers(std::chrono::microseconds(300), 11);
    constexpr int rounds = 300;
    std::vector<std::string> failures;
    auto attempt = [&](const std::string& what, const std::function<void()>& body) {
        if (int error = errnoOf(body)) failures.push_back(what + ": " + std::strerror(error));
    };
    for (int i = 0; i < rounds; ++i) {
        const std::string folder = "/Docs/d" + std::to_string(i), file = folder + "/a/f.txt";
        attempt("mkdir " + folder, [&] { fs()->makeDirectory(folder); });
        attempt("mkdir " + folder + "/a", [&] { fs()->makeDirectory(folder + "/a"); });
        attempt("create " + file, [&] {
            auto handle = fs()->create(file);
            fs()->stat(handle);
            fs()->write(handle, 0, "contents " + std::to_string(i));
            fs()->close(handle);
        });
        attempt("stat " + file, [&] { fs()->stat(file); });
        attempt("list " + folder, [&] { fs()->list(folder); });
    }
    std::string said;
    for (const auto& failure : failures) said += "\n  " + failure;
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed:" << said;
    settle();
    for (int i = 0; i < rounds; ++i) {
        auto folder = extension->childNamed(docs, "d" + std::to_string(i));
        auto a = folder ? extension->childNamed(folder->id, "a") : std::nullopt;
        auto file = a ? extension->childNamed(a->id, "f.txt") : std::nullopt;
        ASSERT_TRUE(file) << i;
        EXPECT_EQ(file->contents, "contents " + std::to_string(i));
    }
}

TEST_F(HostFilesTest, AWriteWhileTheLastOneIsOnItsWayIsSentOnTopOfIt) {
    auto a = extension->addRemote(docs, "a.txt", false, "1");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/a.txt"), "1");
    extension->holdAnswers(true);
    fs()->writeFile("/Docs/a.txt", "2");
    fs()->writeFile("/Docs/a.txt", "3");
    extension->holdAnswers(false);
    extension->releaseAnswers();
    settle();
    auto calls = extension->calls();
    ASSERT_GE(calls.size(), 2u);
    auto first = calls[calls.size() - 2];
    auto second = calls.back();
    EXPECT_EQ(first.contents, "2");
    EXPECT_EQ(first.base, (FP::ItemVersion{"c1", "m1"}));
    EXPECT_EQ(second.contents, "3");
    // Against the version the first write made, not the one before it: else the extension sees
    // another writer and keeps a conflict copy.
    EXPECT_EQ(second.base, (FP::ItemVersion{"c2", "m2"}));
    EXPECT_EQ(extension->node(a)->contents, "3");
}

TEST_F(HostFilesTest, LocalChangesBecomeTheExtensionsCalls) {
    auto a = extension->addRemote(docs, "a.txt", false, "1");
    auto archive = extension->addRemote("", "Archive", true);
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/a.txt"), "1");

    fs()->writeFile("/Docs/a.txt", "2");
    settle();
    auto write = extension->calls().back();
    EXPECT_EQ(write.call, Call::modify);
    EXPECT_EQ(write.fields, FP::ItemFields::contents);
    EXPECT_EQ(write.contents, "2");
    EXPECT_EQ(write.base, (FP::ItemVersion{"c1", "m1"}));

    fs()->rename("/Docs/a.txt", "/Archive/b.txt");
    settle();
    auto move = extension->calls().back();
    EXPECT_EQ(move.fields, FP::ItemFields::filename | FP::ItemFields::parentItemIdentifier);
    EXPECT_EQ(move.parent, archive);
    EXPECT_EQ(extension->node(a)->parent, archive);

    // A new folder is created before what goes into it.
    fs()->makeDirectory("/Docs/new");
    fs()->writeFile("/Docs/new/c.txt", "3");
    settle();
    auto created = extension->childNamed(docs, "new");
    ASSERT_TRUE(created);
    EXPECT_EQ(extension->childNamed(created->id, "c.txt")->contents, "3");

    fs()->moveToTrash("/Archive/b.txt");
    settle();
    EXPECT_EQ(extension->calls().back().parent, "trash");
    EXPECT_FALSE(extension->node(a));
    EXPECT_TRUE(names("/Archive").empty());

    fs()->removeFile("/Docs/new/c.txt");
    EXPECT_EQ(errnoOf([&] { fs()->removeDirectory("/Docs"); }), ENOTEMPTY);
    fs()->removeDirectory("/Docs/new");
    settle();
    EXPECT_FALSE(extension->childNamed(docs, "new"));
    EXPECT_TRUE(pendingItems().empty());
}

TEST_F(HostFilesTest, WhatTheItemsCapabilitiesRefuseIsRefused) {
    extension->rootCapabilities = FP::Capabilities::reading;
    auto base = extension->addRemote("", "Base", true, "", FP::Capabilities::reading | FP::Capabilities::writing);
    extension->addRemote(base, "locked.txt", false, "x", FP::Capabilities::reading);
    ASSERT_FALSE(add(domain));
    EXPECT_EQ(errnoOf([&] { fs()->writeFile("/new.txt", "x"); }), EPERM);
    EXPECT_EQ(errnoOf([&] { fs()->makeDirectory("/folder"); }), EPERM);
    EXPECT_EQ(errnoOf([&] { fs()->rename("/Base", "/Renamed"); }), EPERM);
    EXPECT_EQ(errnoOf([&] { fs()->removeDirectory("/Docs"); }), 0);
    EXPECT_EQ(errnoOf([&] { fs()->removeFile("/Base/locked.txt"); }), EPERM);
    EXPECT_EQ(errnoOf([&] { fs()->open("/Base/locked.txt", {true, false}); }), EPERM);
    EXPECT_EQ(errnoOf([&] { fs()->writeFile("/Base/inside.txt", "ok"); }), 0);
    settle();
    EXPECT_TRUE(extension->childNamed(base, "inside.txt"));
}

TEST_F(HostFilesTest, RemoteChangesReachTheReplicaAndAnExpiredAnchorListsEverythingAgain) {
    auto a = extension->addRemote(docs, "a.txt", false, "1");
    auto b = extension->addRemote(docs, "b.txt", false, "2");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(names("/Docs"), (std::vector<std::string>{"a.txt", "b.txt"}));

    extension->renameRemote(a, "a2.txt");
    extension->deleteRemote(b);
    extension->addRemote(docs, "c.txt", false, "3");
    signal();
    EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"a2.txt", "c.txt"}));

    // The journal is reset on the other side: the anchor expires and the working set is listed again;
    // what the listing lacks is gone.
    extension->expireAnchors();
    auto c = extension->childNamed(docs, "c.txt")->id;
    {
        // Deleted without a journal row the changes could report.
        extension->deleteRemote(c);
        extension->expireAnchors();
    }
    signal();
    EXPECT_EQ(names("/Docs"), std::vector<std::string>{"a2.txt"});
}

TEST_F(HostFilesTest, AListingOfTheWorkingSetWritesOnlyWhatChangedToTheReplica) {
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(extension->addRemote(docs, "f" + std::to_string(i) + ".txt", false, "x"));
    ASSERT_FALSE(add(domain));
    names("/Docs");
    settle();
    auto rows = [&] {
        std::map<std::string, std::int64_t> out;
        for (const auto& [id, row] : replicaRows()) out[id] = row.first;
        return out;
    };
    const auto before = rows();
    ASSERT_EQ(before.size(), 5u);

    // The journal is reset: the whole working set is listed again, as it was.
    extension->expireAnchors();
    signal();
    EXPECT_EQ(rows(), before);

    // Listed again with one file changed: that file's row alone is written.
    extension->changeRemote(files[2], "y");
    extension->expireAnchors();
    signal();
    auto after = rows();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [id, rowid] : before) {
        const bool changed = id == FP::ItemIdentifier(files[2]).encoded();
        EXPECT_EQ(after[id] != rowid, changed) << id;
    }
    EXPECT_TRUE(fs()->stat("/Docs/f2.txt").isDataless);
}

TEST_F(HostFilesTest, ANewFileAnsweredBeforeItIsRecordedIsRecordedBeforeItsWriteOrFlushAnswers) {
    ASSERT_FALSE(add(domain));
    names("/Docs");
    auto recordOf = [&](const std::string& name) -> std::optional<nlohmann::json> {
        for (const auto& [id, row] : replicaRows()) {
            if (row.second.value("name", "") == name) return row.second;
        }
        return std::nullopt;
    };
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "flush");
        const std::string name = write ? "written.txt" : "flushed.txt";
        auto handle = fs()->create("/Docs/" + name, {}, false);
        EXPECT_FALSE(recordOf(name));
        if (write) {
            fs()->write(handle, 0, "bytes");
        } else {
            fs()->flush(handle);
        }
        auto record = recordOf(name);
        ASSERT_TRUE(record);
        // Still open: a restart now would keep what was written beside the file.
        EXPECT_EQ(record->value("writeOpen", false), true);
        fs()->close(handle);
    }
    settle();
    EXPECT_EQ(extension->childNamed(docs, "written.txt")->contents, "bytes");
    EXPECT_EQ(extension->childNamed(docs, "flushed.txt")->contents, "");
}

TEST_F(HostFilesTest, AChangeTheReplicasFileCannotTakeIsAnErrorAndIsNeitherKeptNorSent) {
    ASSERT_FALSE(add(domain));
    names("/Docs");
    fs()->writeFile("/Docs/open.txt", "a");
    settle();
    auto handle = fs()->open("/Docs/open.txt", FileProviderHost::OpenMode{true, false});
    const std::size_t sent = extension->calls().size();
    {
        // No file of this process may grow for now (as on a full disk): the replica's file cannot
        // take a change.
        struct NoFileGrows {
            rlimit before{};
            void (*signal)(int) = nullptr;
            NoFileGrows() {
                ::getrlimit(RLIMIT_FSIZE, &before);
                signal = std::signal(SIGXFSZ, SIG_IGN);
                rlimit none = before;
                none.rlim_cur = 0;
                ::setrlimit(RLIMIT_FSIZE, &none);
            }
            ~NoFileGrows() {
                ::setrlimit(RLIMIT_FSIZE, &before);
                std::signal(SIGXFSZ, signal);
            }
        } noFileGrows;
        EXPECT_EQ(errnoOf([&] { fs()->makeDirectory("/Docs/made"); }), EIO);
        EXPECT_EQ(errnoOf([&] { fs()->create("/Docs/new.txt"); }), EIO);
        EXPECT_EQ(errnoOf([&] { fs()->write(handle, 0, "b"); }), EIO);
        EXPECT_EQ(errnoOf([&] { fs()->close(handle); }), EIO);
        // Nothing leaves whose change is not in the file: the extension is not asked to make a
        // folder or a file the program was told could not be made.
        EXPECT_EQ(extension->calls().size(), sent);
    }
    // Nor is what the failed calls were to make or write here.
    EXPECT_EQ(names("/Docs"), std::vector<std::string>{"open.txt"});
    EXPECT_EQ(fs()->readFile("/Docs/open.txt"), "a");
    // The file takes changes again: the next ones are written and sent.
    fs()->makeDirectory("/Docs/later");
    settle();
    restartHost();
    EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"later", "open.txt"}));
    EXPECT_FALSE(extension->childNamed(docs, "made"));
    EXPECT_FALSE(extension->childNamed(docs, "new.txt"));
    EXPECT_EQ(extension->childNamed(docs, "open.txt")->contents, "a");
    EXPECT_TRUE(pendingItems().empty());
}

TEST_F(HostFilesTest, ACommitThatFailsLeavesTheReplicasFileTakingTheNextChanges) {
    // The replica's file kept in a rollback journal, where a commit fails while another program
    // reads the file, and that failure leaves the transaction open unless it is rolled back.
    FilesWithoutSharedMemory noSharedMemory;
    ASSERT_FALSE(add(domain));
    names("/Docs");
    const fs::path file = root / "data" / "host" / "domains" / domain.identifier / "replica.sqlite";
    {
        SQLite::Connection reader(file.string());
        {
            SQLite::Statement mode(reader.handle(), "PRAGMA journal_mode");
            ASSERT_TRUE(mode.step());
            ASSERT_EQ(mode.text(0), "delete");
        }
        reader.exec("BEGIN; SELECT count(*) FROM items;");
        EXPECT_EQ(errnoOf([&] { fs()->makeDirectory("/Docs/made"); }), EIO);
        reader.exec("COMMIT");
    }
    // The reader gone, the next changes are written.
    EXPECT_EQ(errnoOf([&] { fs()->makeDirectory("/Docs/later"); }), 0);
    EXPECT_EQ(errnoOf([&] { fs()->writeFile("/Docs/a.txt", "a"); }), 0);
    settle();
    restartHost();
    EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"a.txt", "later"}));
    EXPECT_EQ(fs()->readFile("/Docs/a.txt"), "a");
    EXPECT_TRUE(pendingItems().empty());
}

TEST_F(HostFilesTest, ACreationThatIsRefusedLeavesNoContentsBehind) {
    extension->addRemote(docs, "Locked", true, "", FP::Capabilities::reading);
    ASSERT_FALSE(add(domain));
    names("/Docs/Locked");
    fs()->writeFile("/Docs/a.txt", "a");
    settle();
    const fs::path contents = root / "data" / "host" / "domains" / domain.identifier / "contents";
    auto count = [&] { return std::distance(fs::directory_iterator(contents), fs::directory_iterator()); };
    const auto before = count();
    EXPECT_EQ(errnoOf([&] { fs()->create("/Docs/a.txt"); }), EEXIST);
    EXPECT_EQ(errnoOf([&] { fs()->create("/Docs/a.txt/b.txt"); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { fs()->create("/Docs/Locked/b.txt"); }), EPERM);
    EXPECT_EQ(count(), before);
}

TEST_F(HostFilesTest, ARemoteDeletionKeepsUnsentLocalEdits) {
    // The change report that says the file is gone comes before the edit is tried again, or in the
    // pass that tries it again: asked before the retry, its answer lands after the retry was decided
    // and before it leaves. The retry is then not sent for a file the extension no longer has.
    struct Case {
        std::string name;
        bool inTheRetrysPass;
    };
    const Case cases[] = {{"a.txt", false}, {"b.txt", true}};
    std::map<std::string, std::string> ids;
    for (const Case& c : cases) ids[c.name] = extension->addRemote(docs, c.name, false, "1");
    ASSERT_FALSE(add(domain));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/Docs/" + c.name;
        ASSERT_EQ(fs()->readFile(path), "1");
        extension->failNext(Call::modify, FP::makeError(FP::Error::Code::serverUnreachable));
        fs()->writeFile(path, "my edit");
        extension->deleteRemote(ids[c.name]);
        if (c.inTheRetrysPass) {
            extension->failNext(Call::enumerate, FP::makeError(FP::Error::Code::serverUnreachable));
            signal();
            clock->advance(std::chrono::seconds(31));
            host->runDueWork();
        } else {
            // The edit becomes a new item; its create fails too for now.
            extension->failNext(Call::create, FP::makeError(FP::Error::Code::serverUnreachable));
            signal();
            auto entry = fs()->stat(path);
            EXPECT_FALSE(entry.isUploaded);
            EXPECT_NE(entry.identifier, FP::ItemIdentifier(ids[c.name]));
            EXPECT_EQ(fs()->readFile(path), "my edit");
            resolve(FP::Error::Code::serverUnreachable);
        }
        settle();
        EXPECT_EQ(extension->count(Call::modify, c.name), 1);
        auto recreated = extension->childNamed(docs, c.name);
        ASSERT_TRUE(recreated);
        EXPECT_EQ(recreated->contents, "my edit");
        EXPECT_NE(recreated->id, ids[c.name]);
        EXPECT_EQ(fs()->readFile(path), "my edit");
        EXPECT_TRUE(fs()->stat(path).isUploaded);
    }
}

TEST_F(HostFilesTest, ChangesListedBeforeADeletionHereWasAnsweredNeverBringTheDeletedItemsBack) {
    auto a = extension->addRemote(docs, "a.txt", false, "1");
    auto folder = extension->addRemote(docs, "F", true);
    auto inside = extension->addRemote(folder, "in.txt", false, "2");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(names("/Docs"), (std::vector<std::string>{"F", "a.txt"}));
    ASSERT_EQ(names("/Docs/F"), std::vector<std::string>{"in.txt"});

    // Another computer changes them; the report of those changes is read, and is still on its way
    // while they are deleted here and the extension answers the deletions.
    extension->changeRemote(a, "theirs");
    extension->changeRemote(inside, "theirs too");
    extension->holdEnumerations(true);
    manager()->signalEnumerator(FP::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
    fs()->removeFile("/Docs/a.txt");
    fs()->removeFile("/Docs/F/in.txt");
    fs()->removeDirectory("/Docs/F");
    // The host's wait for its changes also waits for the report, so the deletions are watched here.
    for (int i = 0; i < 6000 && (extension->node(a) || extension->node(folder)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(extension->node(a));
    ASSERT_FALSE(extension->node(folder));
    extension->waitForAnswers();
    extension->releaseEnumerations();
    extension->waitForAnswers();
    settle();

    EXPECT_TRUE(names("/Docs").empty());
    EXPECT_EQ(errnoOf([&] { fs()->stat("/Docs/a.txt"); }), ENOENT);
    EXPECT_TRUE(pendingItems().empty());
    // What the extension reports next knows nothing of them either.
    signal();
    EXPECT_TRUE(names("/Docs").empty());
}

TEST_F(HostFilesTest, AnEditKeptFromADeletedFolderIsCreatedInTheFolderMadeAgain) {
    auto sub = extension->addRemote(docs, "sub", true);
    extension->addRemote(sub, "a.txt", false, "1");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/sub/a.txt"), "1");
    // The folder goes on the other side before the replica hears of it: the edit's modification
    // finds no item, and its create as a new item finds no folder (refused, 3328).
    extension->deleteRemote(sub);
    fs()->writeFile("/Docs/sub/a.txt", "my edit");
    settle();
    ASSERT_EQ(extension->count(Call::create, "a.txt"), 1);
    // Told of the deletion, the replica keeps the folder for the edit and makes it again; the edit,
    // refused for want of its folder, goes into it.
    signal();
    auto remade = extension->childNamed(docs, "sub");
    ASSERT_TRUE(remade);
    EXPECT_NE(remade->id, sub);
    auto edit = extension->childNamed(remade->id, "a.txt");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->contents, "my edit");
    EXPECT_TRUE(fs()->stat("/Docs/sub/a.txt").isUploaded);
}

TEST_F(HostFilesTest, AFileMovedIntoAFolderDeletedOnTheOtherSideGoesBackWhereItIs) {
    // The move never reached the other side: the file is where it was there, with or without an edit
    // of its contents still to send (which then goes to the same item, not to a new one).
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "with an edit" : "moved only");
        std::string name = edited ? "edited.txt" : "moved.txt";
        auto sub = extension->addRemote(docs, "sub", true);
        auto file = extension->addRemote(docs, name, false, "1");
        if (started.empty()) {
            ASSERT_FALSE(add(domain));
        } else {
            signal();
        }
        ASSERT_EQ(fs()->readFile("/Docs/" + name), "1");
        names("/Docs/sub");
        extension->failNext(Call::modify, std::make_exception_ptr(std::runtime_error("down")), edited ? 2 : 1);
        fs()->rename("/Docs/" + name, "/Docs/sub/" + name);
        if (edited) fs()->writeFile("/Docs/sub/" + name, "my edit");
        settle();
        extension->deleteRemote(sub);
        signal();
        EXPECT_EQ(names("/Docs"), std::vector<std::string>{name});
        EXPECT_EQ(fs()->stat("/Docs/" + name).identifier, FP::ItemIdentifier(file));
        clock->advance(std::chrono::minutes(10));
        host->runDueWork();
        settle();
        EXPECT_TRUE(fs()->stat("/Docs/" + name).isUploaded);
        ASSERT_TRUE(extension->node(file));
        EXPECT_EQ(extension->node(file)->parent, docs);
        EXPECT_EQ(extension->node(file)->contents, edited ? "my edit" : "1");
        EXPECT_EQ(extension->children(docs).size(), 1u);
        extension->deleteRemote(file);
        signal();
    }
}

TEST_F(HostFilesTest, ManyNewFilesAreSentAFewAtATimeAndEveryOneArrives) {
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(names("/Docs").size(), 0u);
    extension->holdCreations(true);
    for (int i = 0; i < 20; ++i) fs()->writeFile("/Docs/f" + std::to_string(i) + ".txt", std::to_string(i));
    // Only as many as are sent at once reach the extension while its answers wait.
    EXPECT_EQ(extension->count(Call::create), 8);
    EXPECT_EQ(pendingItems().size(), 20u);
    extension->holdCreations(false);
    settle();
    EXPECT_EQ(extension->count(Call::create), 20);
    EXPECT_TRUE(pendingItems().empty());
    ASSERT_EQ(extension->children(docs).size(), 20u);
    for (int i = 0; i < 20; ++i) {
        auto node = extension->childNamed(docs, "f" + std::to_string(i) + ".txt");
        ASSERT_TRUE(node) << i;
        EXPECT_EQ(node->contents, std::to_string(i));
    }
}

TEST_F(HostFilesTest, PendingItemsListWhatWaitsAndTheWaitEndsWhenItIsAnswered) {
    ASSERT_FALSE(add(domain));
    extension->failNext(Call::create, FP::makeError(FP::Error::Code::cannotSynchronize));
    fs()->writeFile("/Docs/held.txt", "h");
    settle();
    auto pending = pendingItems();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].filename, "held.txt");
    EXPECT_EQ(pending[0].parentItemIdentifier, FP::ItemIdentifier(docs));
    EXPECT_EQ(pending[0].contentType, FP::UniformType::data());

    resolve(FP::Error::Code::cannotSynchronize);
    settle();
    EXPECT_TRUE(pendingItems().empty());

    // While disconnected nothing is answered, so the wait goes on until the reconnection.
    manager()->disconnect("quit", FP::DisconnectionOptions::temporary, [](std::exception_ptr) {});
    fs()->writeFile("/Docs/later.txt", "l");
    bool waited = false;
    manager()->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(), [&](std::exception_ptr) { waited = true; });
    EXPECT_FALSE(waited);
    EXPECT_EQ(pendingItems().size(), 1u);
    manager()->reconnect([](std::exception_ptr) {});
    EXPECT_TRUE(waited);
}

TEST_F(HostFilesTest, AContentsResendRequestIsAnsweredWithoutUploadingTheSameBytesAgain) {
    auto a = extension->addRemote(docs, "a.txt", false, "1");
    ASSERT_FALSE(add(domain));
    ASSERT_EQ(fs()->readFile("/Docs/a.txt"), "1");
    std::size_t callsBefore = extension->calls().size();
    int answers = 0;
    manager()->requestModificationOfFields(FP::ItemFields::contents, FP::ItemIdentifier(a), FP::ModifyItemOptions::none,
                                           [&](std::exception_ptr e) {
                                               EXPECT_FALSE(e);
                                               ++answers;
                                           });
    settle();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(extension->calls().size(), callsBefore);
    EXPECT_TRUE(pendingItems().empty());
    std::exception_ptr unknown;
    manager()->requestModificationOfFields(FP::ItemFields::contents, FP::ItemIdentifier("nope"), FP::ModifyItemOptions::none,
                                           [&](std::exception_ptr e) { unknown = e; });
    EXPECT_TRUE(FP::Error::from(unknown)->is(FP::Error::Code::noSuchItem));
}

}  // namespace
}  // namespace HostTest
