// Creating and deleting items through the extension against the emulator and the real store: new
// files and folders, the refusals, re-imports, conflict copies, the size limit, depth refusals,
// atomic saves and deferred deletion.
#include "FileProvider/UploadReporter.h"
#include "Platform/Files.h"
#include "Shared/DriveSettings.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "tests/FileProvider/ServiceFixture.h"

#include <cctype>
#include <fcntl.h>
#include <unistd.h>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;
using Row = DriveMetadataStore::UploadProgress;

// The fixture calls the extension's createItem and deleteItem as the platform would, then checks
// the outcome in the emulated service, the metadata store, and the notices and log lines. The
// template's key doubles as the upload row's key, so a test finds the row of a create by the key
// it passed in.
class CreateItemTest : public ServiceFixture {
protected:
    struct Created {
        FP::ItemPointer item;
        std::exception_ptr error;
    };
    // The key stands in as the identifier until the service assigns one, so two creates in one
    // test need different keys if their rows are to be told apart. The word "root" is a test
    // shorthand for the root container; any other parent is taken as a node id.
    static FP::ItemPointer templateItem(const std::string& name, const std::string& parent, bool folder = false,
                                        const std::string& key = "new-item-1") {
        FP::ItemRecord record;
        record.itemIdentifier = FP::ItemIdentifier(key);
        record.parentItemIdentifier = parent == "root" ? FP::ItemIdentifier::rootContainer() : FP::ItemIdentifier(parent);
        record.filename = name;
        if (folder) record.contentType = FP::UniformType::folder();
        return FP::makeItem(std::move(record));
    }
    // Blocks until the extension has answered and its background work has ended, so the checks
    // after it see a settled store and service. A test that must act while an upload is still
    // running has to call createItem itself.
    Created create(const FP::ItemPointer& item, std::optional<fs::path> contents,
                   FP::CreateItemOptions options = FP::CreateItemOptions::none,
                   std::shared_ptr<FP::Progress>* progressOut = nullptr) {
        // Promise and counter are shared with the handler because an answer may still arrive after
        // the wait below has timed out and this function has returned. Held by reference, they
        // would be gone by then.
        auto promise = std::make_shared<std::promise<Created>>();
        auto future = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto progress = extension().createItem(item, FP::ItemFields::filename, std::move(contents), options, {},
                                               [promise, calls](FP::ItemPointer result, FP::ItemFields rest, bool fetch,
                                                                std::exception_ptr error) {
                                                   EXPECT_EQ(rest, FP::ItemFields::none);
                                                   EXPECT_FALSE(fetch);
                                                   // A second set_value on the same promise would throw
                                                   // inside the extension's callback, so only the first
                                                   // answer is passed on. Further answers are merely
                                                   // counted, and the check on the counter reports
                                                   // them.
                                                   if (++*calls == 1) promise->set_value({std::move(result), error});
                                               });
        if (progressOut) *progressOut = progress;
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "createItem did not answer";
            return {};
        }
        auto created = future.get();
        // The answer can come before the background task is over. Waiting here lets a wrong second
        // answer show up in the count, and lets the task finish before a test looks for leftover
        // temporary files.
        waitForNoBackgroundTask();
        EXPECT_EQ(calls->load(), 1);
        return created;
    }
    std::exception_ptr remove(const std::string& id, FP::DeleteItemOptions options = FP::DeleteItemOptions::none) {
        // The outer optional tells "never answered" from "answered with a null error", which means
        // success. The handler captures locals by reference, which works only because deleteItem
        // answers before it returns.
        std::optional<std::exception_ptr> answer;
        int calls = 0;
        extension().deleteItem(FP::ItemIdentifier(id), FP::ItemVersion{}, options, {},
                               [&](std::exception_ptr error) {
                                   ++calls;
                                   answer = error;
                               });
        EXPECT_EQ(calls, 1);  // answered before it returns
        return answer.value_or(nullptr);
    }
    // Polls in real time, not on the test's clock, for at most about 15 seconds (3000 rounds of 5
    // ms). Running out of rounds is not reported here; the checks that follow have to show it.
    void waitForNoBackgroundTask() {
        for (int i = 0; i < 3000 && extension().backgroundTaskCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Calls without a name share one path, so a test that needs two different contents at the same
    // moment must name them.
    fs::path contentsFile(const std::string& text, const std::string& name = "contents") {
        fs::path path = root / name;
        writeFile(path, text);
        return path;
    }
    // Opens the store for each look instead of keeping a connection, so the answer is what the
    // extension has written by then.
    std::optional<DriveNode> stored(const std::string& id) { return DriveSharedState::openMetadataStore().node(id); }
    std::optional<Row> row(const std::string& key) {
        for (auto& r : DriveSharedState::openMetadataStore().listUploadProgress(1e9))
            if (r.itemKey == key) return r;
        return std::nullopt;
    }
    // Cancels of uploads, whatever their upload id.
    std::size_t cancels() {
        std::size_t count = 0;
        for (const auto& record : service->requests()) count += record.path.starts_with("/api/v1/nodes/cancel/");
        return count;
    }
    std::set<std::string> pending() { return DriveSharedState::openMetadataStore().pendingDeleteIds(); }
    // No value means that nothing lies at the path, while an empty file gives an empty string. The
    // test of a file without contents depends on that difference.
    std::optional<std::string> serviceContent(const std::string& path) {
        return service->withDrive([&](Emulator::Drive& drive) -> std::optional<std::string> {
            auto id = drive.idForPath(path);
            return id ? drive.content(*id) : std::nullopt;
        });
    }
    static void expectCode(const std::exception_ptr& error, const char* domain, int code) {
        auto e = FP::Error::from(error);
        // A failed ASSERT leaves only this helper, not the calling test. It is needed here because
        // the lines below dereference the converted error, which is absent when the error is null
        // or of another kind.
        ASSERT_TRUE(e) << FP::describe(error);
        EXPECT_EQ(e->domain(), domain);
        EXPECT_EQ(e->code(), code);
    }
    bool logged(const std::string& line) {
        auto all = messages();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The depth limit is part of the saved session, so the session is loaded, changed in this one
    // field and saved again; the rest of the sign-in stays as it was.
    void setMaxFolderDepth(std::int64_t depth) {
        auto session = DriveSharedState::loadSession();
        ASSERT_TRUE(session);
        session->maxFolderDepth = depth;
        DriveSharedState::saveSession(*session);
    }
};

TEST_F(CreateItemTest, ANewFileAndANewFolderReachTheServiceAndTheStore) {
    auto created = create(templateItem("計画.txt", "sales"), contentsFile("plan v1"));
    ASSERT_FALSE(created.error) << FP::describe(created.error);
    ASSERT_TRUE(created.item);
    const std::string id = created.item->itemIdentifier().rawValue();
    // The finished item carries the identifier given by the service; the template's key lives on
    // only as the key of the upload row.
    EXPECT_NE(id, "new-item-1");
    EXPECT_EQ(serviceContent("/共有フォルダ/営業部/計画.txt"), std::optional<std::string>("plan v1"));
    auto sent = nlohmann::json::parse(*service->requests("nodes/modify").at(0).body);
    EXPECT_EQ(sent["name"], "計画.txt");
    EXPECT_EQ(sent["nodeType"], "file");
    EXPECT_EQ(sent["parentNodeId"], "sales");
    // The size sent is a byte count: "plan v1" has 7 single-byte characters. The finished row must
    // report the same 7 as sent.
    EXPECT_EQ(sent["size"], 7);
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(stored(id)->parentNodeId, std::optional<std::string>("sales"));
    auto done = row("new-item-1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, Row::Status::done);
    EXPECT_EQ(done->bytesSent, 7);
    EXPECT_EQ(done->kind, "create");
    EXPECT_EQ(done->parentName, std::optional<std::string>("営業部"));
    EXPECT_TRUE(DriveSharedState::openMetadataStore().ownChildChange("sales"));

    // Without this the file's request would still be first in the list, and both the count of one
    // and the look at index 0 below would concern the wrong request.
    service->clearRequests();
    auto folder = create(templateItem("議事録", "sales", true, "new-folder-1"), std::nullopt);
    ASSERT_FALSE(folder.error) << FP::describe(folder.error);
    ASSERT_TRUE(folder.item);
    EXPECT_EQ(service->requests("nodes/modify").size(), 1u);
    auto folderSent = nlohmann::json::parse(*service->requests("nodes/modify").at(0).body);
    EXPECT_EQ(folderSent["nodeType"], "folder");
    EXPECT_EQ(folderSent["name"], "議事録");
    EXPECT_TRUE(stored(folder.item->itemIdentifier().rawValue()));
    EXPECT_FALSE(row("new-folder-1"));  // a folder writes no row when it succeeds
    // The count is 2, the file and the folder, although the folder left no upload row. Finished
    // work is therefore counted for folders as well, independently of whether a row can be found
    // under the key.
    EXPECT_EQ(DriveSharedState::openMetadataStore().syncDoneCount(clock->now() - std::chrono::hours(1)), 2);
    EXPECT_TRUE(temporaryLeftovers().empty());
}

// Missing contents for a new file are not an error: a file of zero bytes is sent in their place,
// and the temporary file that stands for it must be gone afterwards.
TEST_F(CreateItemTest, AFileWithoutContentsIsUploadedEmpty) {
    auto created = create(templateItem("空っぽ.txt", "sales"), std::nullopt);
    ASSERT_FALSE(created.error) << FP::describe(created.error);
    EXPECT_EQ(serviceContent("/共有フォルダ/営業部/空っぽ.txt"), std::optional<std::string>(""));
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(CreateItemTest, AFileWhoseTemporaryFilesCannotBeMadeIsAnsweredOnceWithAnErrorAndSendsNothing) {
    // With contents (their snapshot) and without (the empty file standing for them).
    auto contents = contentsFile("plan");
    // Broken only after the test's own contents file has been written, so what fails is the
    // extension's temporary file and not the test's input. Both rounds of the loop run in this
    // state.
    breakPrivateTemporaryDirectory();
    for (bool withContents : {true, false}) {
        SCOPED_TRACE(withContents ? "with contents" : "without contents");
        auto created = create(templateItem("計画.txt", "sales"), withContents ? std::optional<fs::path>(contents) : std::nullopt);
        EXPECT_FALSE(created.item);
        EXPECT_TRUE(created.error);
    }
    restorePrivateTemporaryDirectory();
    // Only POST requests are ruled out, as those would change something on the service; a plain
    // read would not fail the test.
    for (const auto& record : service->requests()) EXPECT_FALSE(record.method == "POST") << record.path;
    EXPECT_FALSE(serviceContent("/共有フォルダ/営業部/計画.txt"));
}

TEST_F(CreateItemTest, RefusalsAnswerAtOnceWithoutARequest) {
    struct Case {
        std::string name, parent;
        const char* domain;
        int code;
        bool notice;
    };
    // The order matters: notices pile up over the loop and are not reset, so the one case that
    // expects a notice has to come last. The last two cases share a code, yet only the name the
    // user can correct is told to the user; the ignored system file is refused silently.
    const std::vector<Case> cases = {
        {"a:b.txt", "root", FP::Error::coreDomain, FP::Error::featureUnsupported, false},  // the root before the name rules
        {"a.txt", "unknown-folder", FP::Error::coreDomain, FP::Error::featureUnsupported, false},
        {".DS_Store", "sales", FP::Error::fileProviderDomain, -2010, false},
        {"a:b.txt", "sales", FP::Error::fileProviderDomain, -2010, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " in " + c.parent);
        auto created = create(templateItem(c.name, c.parent), contentsFile("x"));
        EXPECT_FALSE(created.item);
        expectCode(created.error, c.domain, c.code);
        EXPECT_EQ(notices().empty(), !c.notice);
    }
    EXPECT_TRUE(notices().back().second.ends_with("名前を変更すると同期されます。"));
    EXPECT_TRUE(logged("createItem: 同期対象外（一時ファイル等）" + DriveLog::redactedName(".DS_Store")));

    // An expired sign-in is tested with a name and parent that would otherwise be accepted, so the
    // code can only come from the session. The checks after it cover the earlier refusals too:
    // none sent a request or left an upload row.
    DriveSharedState::markAuthExpired(*DriveSharedState::loadSession());
    auto signedOut = create(templateItem("a.txt", "sales"), contentsFile("x"));
    expectCode(signedOut.error, FP::Error::fileProviderDomain, -1000);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(DriveSharedState::openMetadataStore().listUploadProgress(1e9).empty());
}

TEST_F(CreateItemTest, AReimportIsBoundToTheStoredFileWithTheSameContents) {
    // The service writes the checksum in lower case; a stored upper-case one matches all the same.
    auto memo = stored("memo");
    ASSERT_TRUE(memo && memo->hash);
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    for (auto& c : *memo->hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    DriveSharedState::applyFolderListing({*memo}, std::nullopt);

    std::shared_ptr<FP::Progress> progress;
    auto same = create(templateItem("メモ.txt", "shared"), contentsFile("memo v1"), FP::CreateItemOptions::mayAlreadyExist,
                       &progress);
    ASSERT_TRUE(same.item);
    EXPECT_EQ(same.item->itemIdentifier(), FP::ItemIdentifier("memo"));
    // Binding to the stored file uploads nothing, yet the progress must still reach its end, or
    // the platform would go on showing an unfinished item.
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_TRUE(service->requests().empty());

    // Without contents: the stored file at once, or nothing.
    auto bare = create(templateItem("メモ.txt", "shared"), std::nullopt, FP::CreateItemOptions::mayAlreadyExist);
    ASSERT_TRUE(bare.item);
    EXPECT_EQ(bare.item->itemIdentifier(), FP::ItemIdentifier("memo"));
    // No item together with no error is a valid answer here: a re-import without contents found
    // nothing to bind to. It must not be turned into an empty upload, which is what the same call
    // without mayAlreadyExist would produce.
    auto none = create(templateItem("無い.txt", "shared"), std::nullopt, FP::CreateItemOptions::mayAlreadyExist);
    EXPECT_FALSE(none.item);
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(service->requests().empty());

    // Other contents: a conflict copy beside it, with its notice.
    clock->set(localTime(2025, 1, 31, 14, 5, 9));
    auto other = create(templateItem("メモ.txt", "shared"), contentsFile("memo, mine"), FP::CreateItemOptions::mayAlreadyExist);
    ASSERT_TRUE(other.item);
    // The stamp is the test clock's local time, set between the stem and the extension: 14:05:09
    // on 31 January 2025 becomes "2025-01-31 14.05.09", with dots in place of the colons, which
    // the name rules refuse.
    const std::string copyName = "メモ (競合コピー 2025-01-31 14.05.09).txt";
    EXPECT_EQ(other.item->filename(), copyName);
    EXPECT_EQ(serviceContent("/共有フォルダ/" + copyName), std::optional<std::string>("memo, mine"));
    EXPECT_EQ(serviceContent("/共有フォルダ/メモ.txt"), std::optional<std::string>("memo v1"));
    EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                    "ファイルを更新できません",
                                    "メモ.txtは、すでに別のユーザーにより更新されているため更新できません。このファイルは同じフォルダの「" +
                                        copyName + "」として保存しました。"}));
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(CreateItemTest, ANameTakenOnTheServiceBecomesAConflictCopyUnlessAFolderHasIt) {
    clock->set(localTime(2025, 1, 31, 14, 5, 9));
    // Both nodes are added straight to the emulated drive, so the store does not know them. The
    // extension can therefore learn of the clash only from the service's refusal, not from a look
    // at its own data.
    service->withDrive([](Emulator::Drive& drive) {
        drive.add("sales", "file", "報告.txt", std::string("theirs"), std::string("their-report"));
        drive.add("sales", "folder", "資料", std::nullopt, std::string("their-folder"));
        return 0;
    });
    // Neither is stored yet: the upload is refused as a conflict.
    auto copy = create(templateItem("報告.txt", "sales"), contentsFile("mine"));
    ASSERT_TRUE(copy.item) << FP::describe(copy.error);
    EXPECT_EQ(copy.item->filename(), "報告 (競合コピー 2025-01-31 14.05.09).txt");
    EXPECT_TRUE(stored(copy.item->itemIdentifier().rawValue()));
    EXPECT_EQ(serviceContent("/共有フォルダ/営業部/報告.txt"), std::optional<std::string>("theirs"));
    // The copy is uploaded under the same item key, so the row first opened for the refused name
    // ends as done and no failure stays visible for a file that was kept.
    EXPECT_EQ(row("new-item-1")->status, Row::Status::done);

    // A folder holding the name leads to an error instead of a copy. The separate key keeps this
    // failed row apart from the finished one above.
    auto refused = create(templateItem("資料", "sales", false, "new-item-2"), contentsFile("mine"));
    EXPECT_FALSE(refused.item);
    expectCode(refused.error, FP::Error::fileProviderDomain, -1001);
    auto failed = row("new-item-2");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, Row::Status::failed);
    EXPECT_EQ(failed->error, std::optional<std::string>("競合（別のユーザーが更新済み / 同名が存在）"));
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(CreateItemTest, AFileOverTheLimitGetsItsFailedRowAndNoticeAndNoRequest) {
    DriveSettings::defaults().set(DriveSettings::Key::maxUploadSizeMB, std::int64_t(1));
    fs::path big = root / "big.bin";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length to 2 MiB (2,097,152 bytes) without writing any data. That is over the 1
        // MB limit whether a megabyte is counted as 1,000,000 or as 1,048,576 bytes.
        ASSERT_EQ(::ftruncate(fd, 2 * 1024 * 1024), 0);
        ::close(fd);
    }
    struct Case {
        std::string name;
        FP::CreateItemOptions options;
    };
    // A new file, and a re-import whose contents differ from the stored file's (its conflict copy).
    for (const Case& c : {Case{"big.bin", FP::CreateItemOptions::none}, Case{"メモ.txt", FP::CreateItemOptions::mayAlreadyExist}}) {
        SCOPED_TRACE(c.name);
        // The name is made part of the key, so each round looks at its own row and cannot pass on
        // the row left by the round before.
        auto created = create(templateItem(c.name, "shared", false, "key-" + c.name), big, c.options);
        EXPECT_FALSE(created.item);
        expectCode(created.error, FP::Error::fileProviderDomain, -2010);
        auto failed = row("key-" + c.name);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, Row::Status::failed);
        EXPECT_EQ(notices().back().first, "ファイルサイズの上限を超えています。");
    }
    // The size is checked before the first request, also on the way to a conflict copy, so an
    // oversized file costs no traffic. The user still learns of it through the failed row and the
    // notice.
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(CreateItemTest, ALimitRefusalDeepEnoughIsToldAsTheFolderDepthLimit) {
    // 営業部 lies at /共有フォルダ/営業部: two levels. A folder in it is at the depth limit 1; a file is not.
    struct Case {
        bool folder;
        std::string noticeTitle;
    };
    // The service's refusal is the same in both rounds, and so is the error code. Only the
    // comparison of the item's depth with this session value decides which notice is shown.
    setMaxFolderDepth(1);
    for (const Case& c : {Case{true, "フォルダの階層上限を超えました。"}, Case{false, "ファイル/フォルダの制限を超えました。"}}) {
        SCOPED_TRACE(c.folder);
        // Starts each round without earlier notices, so the last notice read below belongs to this
        // round's item.
        FileProviderExtension::resetNoticesForTesting();
        // The refusal comes as a status in the body of an HTTP 200 answer, so success cannot be
        // judged by the HTTP code alone. The fault is added anew for each round.
        service->addFault("nodes/modify", answer(200, R"({"status": 3})"));
        auto created = create(templateItem("深い", "sales", c.folder), contentsFile("x"));
        expectCode(created.error, FP::Error::fileProviderDomain, -2005);
        EXPECT_EQ(notices().back().first, c.noticeTitle);
        // A folder that fails does get an upload row, of its own kind, unlike one that succeeds.
        EXPECT_EQ(row("new-item-1")->kind, c.folder ? "createFolder" : "create");
    }
    // The failure's log line carries no name.
    for (const auto& line : messages())
        if (line.starts_with("createItem: 失敗 ")) {
            EXPECT_EQ(line.find("深い"), std::string::npos) << line;
        }
}

TEST_F(CreateItemTest, AnAtomicSaveKeepsTheNodeAndTheReplacedItemsDeletionWithin20SecondsIsIgnored) {
    // The platform's order: the old file deleted, then a new one of the same name created.
    EXPECT_FALSE(remove("memo"));
    EXPECT_EQ(pending(), std::set<std::string>{"memo"});
    EXPECT_FALSE(stored("memo"));
    auto saved = create(templateItem("メモ.txt", "shared"), contentsFile("memo v2"));
    ASSERT_TRUE(saved.item) << FP::describe(saved.error);
    // The new file has the name and parent of the node whose deletion is still waiting. The
    // deletion is withdrawn and the contents go to the old node, so its identifier survives the
    // save.
    EXPECT_EQ(saved.item->itemIdentifier(), FP::ItemIdentifier("memo"));
    EXPECT_EQ(serviceContent("/共有フォルダ/メモ.txt"), std::optional<std::string>("memo v2"));
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(stored("memo"));
    EXPECT_TRUE(logged("createItem: アトミック保存の上書きとして identity 維持 memo"));

    // The other order: created over the stored node, then the replaced item deleted. Only a deletion
    // the host announces as the old half of a rename onto the name is the save's own; any other is
    // the user's, however soon after the save.
    struct Case {
        int after;
        bool announced;
        bool ignored;
    };
    // The window is 20 seconds: an announced deletion after 19 s is ignored and one after 21 s is
    // carried out. The third case is well inside the window at 1 s but not announced, so it counts
    // as the user's.
    for (const Case& c : {Case{19, true, true}, Case{21, true, false}, Case{1, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.after << " s, announced " << c.announced);
        if (!stored("memo")) {
            // The last case's deletion is taken back by a save.
            ASSERT_TRUE(create(templateItem("メモ.txt", "shared"), contentsFile("memo back")).item);
            // The save just above also leaves a mark that could swallow a deletion. Moving on by
            // 30 s, past the 20 s window, makes sure that only the next save can influence this
            // case.
            clock->advance(std::chrono::seconds(30));
        }
        auto again = create(templateItem("メモ.txt", "shared"), contentsFile("memo v3"));
        ASSERT_TRUE(again.item);
        EXPECT_EQ(again.item->itemIdentifier(), FP::ItemIdentifier("memo"));
        clock->advance(std::chrono::seconds(c.after));
        // Both outcomes answer with success. Whether the deletion was ignored or deferred can be
        // seen only in the store and the pending list, which the next two checks read.
        EXPECT_FALSE(remove("memo", c.announced ? FP::DeleteItemOptions::replacedByRename : FP::DeleteItemOptions::none));
        EXPECT_EQ(stored("memo").has_value(), c.ignored);
        EXPECT_EQ(pending().count("memo"), c.ignored ? 0u : 1u);
        if (c.ignored) {
            // The mark serves one deletion: the next is deferred.
            EXPECT_FALSE(remove("memo"));
            EXPECT_EQ(pending().count("memo"), 1u);
            // The next save takes it back.
        }
    }
}

TEST_F(CreateItemTest, TheReplacedItemsDeletionDuringTheSavesUploadCannotDeleteTheSavedNode) {
    Emulator::Fault held;
    held.hold = "chunk";
    service->addFault("nodes/file/*", held);
    auto promise = std::make_shared<std::promise<Created>>();
    auto future = promise->get_future();
    // Called directly because create() would block until the answer, and that cannot come while
    // the emulator holds the chunk.
    extension().createItem(templateItem("メモ.txt", "shared"), FP::ItemFields::contents, contentsFile("memo v2"),
                           FP::CreateItemOptions::none, {},
                           [promise](FP::ItemPointer item, FP::ItemFields, bool, std::exception_ptr e) {
                               promise->set_value({std::move(item), e});
                           });
    // Waits in real time until the chunk has reached the emulator. Deleting earlier could hit the
    // save before its upload began and would test a different order of events.
    for (int i = 0; i < 3000 && service->heldRequests("chunk") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(service->heldRequests("chunk"), 1u);
    // While the contents are on their way: within the window the deletion is the save's own.
    clock->advance(std::chrono::seconds(5));
    // Five seconds into the save and before any answer: the mark must already protect the node
    // while the upload runs, not only once it has succeeded.
    EXPECT_FALSE(remove("memo", FP::DeleteItemOptions::replacedByRename));
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(stored("memo"));
    service->release("chunk");
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto saved = future.get();
    waitForNoBackgroundTask();
    ASSERT_TRUE(saved.item) << FP::describe(saved.error);
    EXPECT_EQ(saved.item->itemIdentifier(), FP::ItemIdentifier("memo"));
    EXPECT_TRUE(stored("memo"));
    EXPECT_EQ(serviceContent("/共有フォルダ/メモ.txt"), std::optional<std::string>("memo v2"));
}

TEST_F(CreateItemTest, AFailedSaveOverATakenBackDeletionRestoresIt) {
    EXPECT_FALSE(remove("memo"));
    service->addFault("nodes/file/*", answer(500));
    // The save first takes the waiting deletion back in order to reuse the node. When the upload
    // then fails, the deletion has to be put back, or the deleted file would stay on the service.
    auto failed = create(templateItem("メモ.txt", "shared"), contentsFile("memo v2"));
    EXPECT_FALSE(failed.item);
    EXPECT_TRUE(failed.error);
    // The old node's deletion stands, so it is neither lost nor revived by a failure.
    EXPECT_EQ(pending(), std::set<std::string>{"memo"});
    // The failed upload is also given up on the service, with exactly one cancel request.
    EXPECT_EQ(cancels(), 1u);
    EXPECT_EQ(row("new-item-1")->status, Row::Status::failed);
}

TEST_F(CreateItemTest, AFolderMadeAgainUnderTheNameOfADeletedOneIsANewEmptyFolder) {
    // The user deletes a folder and makes one of the same name before the deletion is sent.
    EXPECT_FALSE(remove("sales", FP::DeleteItemOptions::recursive));
    EXPECT_EQ(pending(), std::set<std::string>{"sales"});
    // Unlike a file, a folder does not take over the identity of a deleted one of its name, since
    // that would bring the old contents back. The waiting deletion is sent to the service first,
    // which frees the name; that is why both the old folder and the file in it are gone there.
    auto made = create(templateItem("営業部", "shared", true, "new-folder-1"), std::nullopt);
    ASSERT_TRUE(made.item) << FP::describe(made.error);
    EXPECT_NE(made.item->itemIdentifier(), FP::ItemIdentifier("sales"));
    EXPECT_FALSE(service->node("sales"));
    EXPECT_FALSE(service->node("large"));
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(stored(made.item->itemIdentifier().rawValue()));
}

TEST_F(CreateItemTest, ADeletionAfterAFailedSaveOverTheNodeStands) {
    service->addFault("nodes/file/*", answer(500));
    auto failed = create(templateItem("メモ.txt", "shared"), contentsFile("memo v2"));
    EXPECT_FALSE(failed.item);
    clock->advance(std::chrono::seconds(2));
    // Even announced as a rename's old half: nothing replaced the node on the service.
    EXPECT_FALSE(remove("memo", FP::DeleteItemOptions::replacedByRename));
    EXPECT_FALSE(stored("memo"));
    EXPECT_EQ(pending(), std::set<std::string>{"memo"});
}

TEST_F(CreateItemTest, ASaveOverAFileAnotherUserChangedMeanwhileIsKeptAsAConflictCopy) {
    clock->set(localTime(2025, 1, 31, 14, 5, 9));
    // The store holds the document as it was; another user has written it since.
    service->withDrive([](Emulator::Drive& drive) {
        // Changes the service alone, so the store still holds the old version of the node. The
        // save starts from that outdated state and must not overwrite the newer contents.
        drive.setContent("memo", "their version");
        return 0;
    });
    auto saved = create(templateItem("メモ.txt", "shared"), contentsFile("memo v2"));
    ASSERT_TRUE(saved.item) << FP::describe(saved.error);
    EXPECT_EQ(saved.item->filename(), "メモ (競合コピー 2025-01-31 14.05.09).txt");
    EXPECT_TRUE(stored(saved.item->itemIdentifier().rawValue()));
    EXPECT_EQ(serviceContent("/共有フォルダ/メモ.txt"), std::optional<std::string>("their version"));
    EXPECT_EQ(serviceContent("/共有フォルダ/メモ (競合コピー 2025-01-31 14.05.09).txt"), std::optional<std::string>("memo v2"));
    EXPECT_EQ(row("new-item-1")->status, Row::Status::done);
    ASSERT_FALSE(notices().empty());
    EXPECT_EQ(notices().back().first, "ファイルを更新できません");
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(CreateItemTest, AStoredFolderIsNeverTheNodeAFileOfItsNameSavesOver) {
    ASSERT_TRUE(stored("sales") && stored("sales")->isContainer());
    auto file = create(templateItem("営業部", "shared"), contentsFile("a file"));
    // Sent as a new file, which the service refuses beside its folder; the folder is untouched.
    auto sent = nlohmann::json::parse(*service->requests("nodes/modify").at(0).body);
    // The file must not be sent with the folder's id. Reading an absent key of this non-const JSON
    // object gives null, so the check also holds when no id was sent at all.
    EXPECT_NE(sent["nodeId"], "sales");
    EXPECT_FALSE(logged("createItem: アトミック保存の上書きとして identity 維持 sales"));
    EXPECT_FALSE(file.item);
    expectCode(file.error, FP::Error::fileProviderDomain, -1001);
    // value() throws if the folder has vanished from the service, which fails the test instead of
    // reading an empty optional.
    EXPECT_EQ(service->node("sales").value()["nodeType"], "folder");
    EXPECT_TRUE(stored("sales")->isContainer());
    // The folder's child is compared as well, because a folder replaced by a new one of the same
    // name would pass the type checks but lose its contents.
    EXPECT_EQ(serviceContent("/共有フォルダ/営業部/large.bin"), std::optional<std::string>(large));
}

TEST_F(CreateItemTest, AFolderDeletedAndAFileOfItsNameCreatedStaysAFolderDeletion) {
    auto folder = create(templateItem("資料", "sales", true, "new-folder-1"), std::nullopt);
    ASSERT_TRUE(folder.item);
    const std::string folderId = folder.item->itemIdentifier().rawValue();
    EXPECT_FALSE(remove(folderId));
    ASSERT_EQ(pending(), std::set<std::string>{folderId});

    service->clearRequests();
    auto file = create(templateItem("資料", "sales", false, "new-item-2"), contentsFile("a file now"));
    // The folder's deletion was not taken back for the file, and the file was not announced as it.
    EXPECT_EQ(pending(), std::set<std::string>{folderId});
    auto sent = nlohmann::json::parse(*service->requests("nodes/modify").at(0).body);
    EXPECT_NE(sent["nodeId"], folderId);
    // The service still has the folder until the application sends the deletion.
    expectCode(file.error, FP::Error::fileProviderDomain, -1001);

    clock->advance(std::chrono::seconds(8));
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    DriveSharedState::commitPendingDeletes(*client, 7);
    EXPECT_TRUE(pending().empty());
    // The same key is used again after its failure. With the folder's deletion now committed on
    // the service the name is free, so the retry succeeds and gets a node of its own.
    auto retried = create(templateItem("資料", "sales", false, "new-item-2"), contentsFile("a file now"));
    ASSERT_TRUE(retried.item) << FP::describe(retried.error);
    EXPECT_NE(retried.item->itemIdentifier().rawValue(), folderId);
    EXPECT_EQ(serviceContent("/共有フォルダ/営業部/資料"), std::optional<std::string>("a file now"));
}

TEST_F(CreateItemTest, CancellingDuringAChunkSendsTheCancelLeavesAFailedRowAndAnswersOnce) {
    Emulator::Fault held;
    held.hold = "chunk";
    service->addFault("nodes/file/*", held);
    auto promise = std::make_shared<std::promise<Created>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The call is made here and not through create(), since the progress object is needed while
    // the upload is still held.
    auto progress = extension().createItem(templateItem("計画.txt", "sales"), FP::ItemFields::filename,
                                           contentsFile("plan"), FP::CreateItemOptions::none, {},
                                           [promise, calls](FP::ItemPointer item, FP::ItemFields, bool, std::exception_ptr e) {
                                               if (++*calls == 1) promise->set_value({std::move(item), e});
                                           });
    for (int i = 0; i < 3000 && service->heldRequests("chunk") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(service->heldRequests("chunk"), 1u);
    // The row exists and says uploading before any chunk has been answered, so a running upload is
    // visible from its start.
    EXPECT_EQ(row("new-item-1")->status, Row::Status::uploading);
    progress->cancel();
    // The chunk is released only after the answer has been received. The cancellation must
    // therefore answer at once and not wait for the service to reply to the request in flight.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto created = future.get();
    service->release("chunk");
    waitForNoBackgroundTask();
    EXPECT_FALSE(created.item);
    EXPECT_TRUE(created.error);
    // Checked after the chunk's late reply has been let through and the background work has ended;
    // that reply must not lead to a second answer.
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(cancels(), 1u);
    EXPECT_EQ(row("new-item-1")->status, Row::Status::failed);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_TRUE(temporaryLeftovers().empty());
}

// Adds nothing of its own; it gives the deletion tests a suite name while keeping the helpers.
class DeleteItemTest : public CreateItemTest {};

TEST_F(DeleteItemTest, AFolderLeavesTheStoreWithItsSubtreeAndOnePendingRow) {
    // Taken before the deletion, so the journal read from it holds only what the deletion added.
    const auto anchor = DriveSharedState::openMetadataStore().currentAnchor();
    EXPECT_FALSE(remove("sales"));
    EXPECT_FALSE(stored("sales"));
    EXPECT_FALSE(stored("large"));
    EXPECT_EQ(pending(), std::set<std::string>{"sales"});
    auto journal = DriveSharedState::openMetadataStore().journalEntries(anchor);
    ASSERT_TRUE(journal);
    std::set<std::string> deleted;
    for (const auto& entry : *journal)
        if (entry.isDeletion) deleted.insert(entry.nodeId);
    // The journal names the folder and the file inside it, so that each can be dropped by whoever
    // follows the changes. The pending list holds the folder alone, as the service removes the
    // contents along with it.
    EXPECT_EQ(deleted, (std::set<std::string>{"sales", "large"}));
    EXPECT_TRUE(service->requests().empty());  // nothing is sent from here

    // Not stored: success, nothing changes.
    EXPECT_FALSE(remove("no-such-node"));
    EXPECT_EQ(pending(), std::set<std::string>{"sales"});
}

TEST_F(DeleteItemTest, AStoreThatCannotRecordTheDeletionFailsRetryablyWithNothingLost) {
    {
        // Every write of a pending deletion fails, as a store that stays busy would.
        auto store = DriveSharedState::openMetadataStore();
        // The trigger is stored in the database itself, so it also acts on the connection the
        // extension opens for its own write. ABORT undoes the failed insert.
        store.exec("CREATE TRIGGER refuse_pending BEFORE INSERT ON pending_delete BEGIN SELECT RAISE(ABORT, 'busy'); END");
    }
    auto error = remove("memo");
    expectCode(error, FP::Error::fileProviderDomain, -2005);
    // Taking the node out of the store and recording its deletion stand or fall together. If the
    // node went alone, it would disappear locally while nobody told the service.
    EXPECT_TRUE(stored("memo"));
    EXPECT_TRUE(pending().empty());
    {
        auto store = DriveSharedState::openMetadataStore();
        store.exec("DROP TRIGGER refuse_pending");
    }
    EXPECT_FALSE(remove("memo"));
    EXPECT_EQ(pending(), std::set<std::string>{"memo"});

    // A store that cannot be opened at all is not "not stored" either.
    fs::path database = DriveSharedState::currentAccountDirectory() / "metadata.sqlite";
    // The old files have to go first, because create_directory cannot replace a file. The
    // directory put in their place makes every attempt to open the database fail.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
    fs::create_directory(database);
    expectCode(remove("shared"), FP::Error::fileProviderDomain, -2005);
}

TEST_F(DeleteItemTest, ASignedOutDomainIsNotAuthenticated) {
    DriveSharedState::markAuthExpired(*DriveSharedState::loadSession());
    // The missing sign-in is reported before anything is changed: the node stays in the store and
    // can be deleted after signing in again.
    expectCode(remove("memo"), FP::Error::fileProviderDomain, -1000);
    EXPECT_TRUE(stored("memo"));
}

}  // namespace
}  // namespace ExtensionTest
