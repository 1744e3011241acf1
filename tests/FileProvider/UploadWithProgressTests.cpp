// The extension's uploads against the emulator: the upload_progress rows an upload writes, the
// cancel after a failed or cancelled upload, and conflict copies saved beside the item or, when
// that fails, in the account's backup folder.
#include "FileProvider/ConflictCopyUpload.h"
#include "FileProvider/OwnUpload.h"
#include "FileProvider/UploadReporter.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "tests/FileProvider/ServiceFixture.h"

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;
using Row = DriveMetadataStore::UploadProgress;

constexpr std::int64_t MiB = 1024 * 1024;

// Looks at an upload from both ends: the rows it leaves in the local metadata store, and the
// requests the emulated service received. Each helper opens the store afresh, so it sees what was
// written and not what an object still remembers.
class UploadWithProgressTest : public ServiceFixture {
protected:
    // A missing node is recorded as a failure and an empty one returned, so the calling test goes
    // on to its own checks.
    DriveNode stored(const std::string& id) {
        auto node = DriveSharedState::openMetadataStore().node(id);
        EXPECT_TRUE(node) << id;
        return node.value_or(DriveNode{});
    }
    std::optional<Row> row(const std::string& key) {
        for (auto& r : DriveSharedState::openMetadataStore().listUploadProgress(1e9))
            if (r.itemKey == key) return r;
        return std::nullopt;
    }
    // A sparse file: its size without writing its bytes.
    fs::path sparseFile(const std::string& name, std::int64_t size) {
        fs::path path = root / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }
    // Reduces each request to its operation, since upload ids differ from run to run.
    // "/api/v1/nodes/file/abc/0" loses its prefix and is cut at the first slash after "nodes/",
    // which leaves "nodes/file"; a path without a further slash stays whole. The order is that of
    // the requests.
    std::vector<std::string> servicePaths() {
        std::vector<std::string> out;
        for (const auto& record : service->requests()) {
            auto path = record.path.substr(std::string("/api/v1/").size());
            out.push_back(path.substr(0, path.find('/', std::string("nodes/").size())));
        }
        return out;
    }
    // Cancels of uploads, whatever their upload id.
    std::size_t cancels() {
        std::size_t count = 0;
        for (const auto& record : service->requests()) count += record.path.starts_with("/api/v1/nodes/cancel/");
        return count;
    }
    // The part of a row that changes during an upload, comparable as a whole so that a sequence of
    // rows can be checked in one expectation.
    struct Seen {
        Row::Status status;
        std::int64_t sent, total;
        bool operator==(const Seen&) const = default;
    };
    Seen seen(const std::string& key) {
        auto r = row(key);
        EXPECT_TRUE(r);
        // The byte counts of -1 match no expected value, so a comparison with a missing row fails
        // too.
        return r ? Seen{r->status, r->bytesSent, r->bytesTotal} : Seen{Row::Status::failed, -1, -1};
    }
};

TEST_F(UploadWithProgressTest, TheReporterWritesAtMostOneRowASecondAndAlwaysTheLastChunk) {
    struct Step {
        double advance;  // seconds on the clock before the report
        double fraction;
        std::optional<std::int64_t> written;  // bytes_sent of the row written, nothing when none is
    };
    // Every 0.4 s: rows at 0, 1.2 and 2.4 s, measured from the last row written; the last chunk always.
    const std::vector<Step> steps = {{0, 0.1, 100}, {0.4, 0.2, std::nullopt}, {0.4, 0.3, std::nullopt},
                                     {0.4, 0.4, 400}, {0.4, 0.5, std::nullopt}, {0.4, 0.6, std::nullopt},
                                     {0.4, 0.7, 700}, {0.1, 1.0, 1000}};
    UploadReporter reporter("item-1", "計画.txt", std::optional<std::string>("営業部"), "create", 1000);
    reporter.start();
    EXPECT_EQ(seen("item-1"), (Seen{Row::Status::uploading, 0, 1000}));
    std::int64_t last = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fraction);
        clock->advance(std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(step.advance)));
        reporter.report(step.fraction);
        // Keeps the last written count, so after a skipped report the row is expected to be
        // unchanged.
        if (step.written) last = *step.written;
        EXPECT_EQ(seen("item-1"), (Seen{Row::Status::uploading, last, 1000}));
    }
    reporter.finish();
    auto done = row("item-1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, Row::Status::done);
    EXPECT_EQ(done->bytesSent, 1000);
    EXPECT_EQ(done->name, "計画.txt");
    EXPECT_EQ(done->parentName, std::optional<std::string>("営業部"));
    EXPECT_EQ(done->kind, "create");
    EXPECT_FALSE(done->error);

    // Truncation toward zero, and an empty file that still ends done.
    UploadReporter odd("item-2", "a", std::nullopt, "update", 1001);
    // 0.5 * 1001 = 500.5 is cut to 500. There was no start() here, so a report alone is enough to
    // create the row.
    odd.report(0.5);
    EXPECT_EQ(seen("item-2"), (Seen{Row::Status::uploading, 500, 1001}));
    // With a total of 0 each fraction comes to 0 bytes; the state is what tells that the upload
    // ended.
    UploadReporter empty("item-3", "b", std::nullopt, "create", 0);
    empty.start();
    empty.report(1.0);
    empty.finish();
    EXPECT_EQ(seen("item-3"), (Seen{Row::Status::done, 0, 0}));
}

TEST_F(UploadWithProgressTest, AnUploadReportsEveryChunkAndEndsWithTheFullRow) {
    const std::int64_t size = 10 * MiB + 1;  // two chunks: 10 MiB and 1 byte
    auto snapshot = sparseFile("計画.bin", size);
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    // The total is taken from the size of the file, so the snapshot has to exist by now.
    auto reporter = UploadReporter::forFile("item-7", "計画.bin", std::string("営業部"), "create", snapshot);
    EXPECT_EQ(reporter.total(), size);
    reporter.start();
    std::vector<double> fractions;
    std::vector<Seen> rows{seen("item-7")};
    // The row is read inside the callback, right after each report, because the next write
    // replaces it and only the last would be seen afterwards.
    auto node = client->uploadWithProgress(snapshot, stored("sales"), std::nullopt, [&](double fraction) {
        fractions.push_back(fraction);
        reporter.report(fraction);
        rows.push_back(seen("item-7"));
    });
    reporter.finish();
    rows.push_back(seen("item-7"));

    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "計画.bin");
    EXPECT_EQ(node->parentNodeId, std::optional<std::string>("sales"));
    // The fraction counts chunks and not bytes: after the first of two it is 0.5, although 10 MiB
    // of 10 MiB + 1 have gone. The row then says 10,485,761 / 2 = 5,242,880 bytes.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(rows, (std::vector<Seen>{{Row::Status::uploading, 0, size},
                                       {Row::Status::uploading, size / 2, size},
                                       {Row::Status::uploading, size, size},
                                       {Row::Status::done, size, size}}));
    // The upload is announced, sent with one request per chunk, and committed. A missing commit or
    // an additional chunk would show here.
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"nodes/modify", "nodes/file", "nodes/file", "nodes/commit"}));

    // An empty file and an announcement that ends the upload report nothing.
    fractions.clear();
    auto empty = root / "空2.txt";
    writeFile(empty, "");
    ASSERT_TRUE(client->uploadWithProgress(empty, stored("sales"), std::nullopt,
                                           [&](double fraction) { fractions.push_back(fraction); }));
    EXPECT_TRUE(fractions.empty());
}

TEST_F(UploadWithProgressTest, AFailedChunkLeavesAFailedRowWithItsShortReasonAndSendsTheCancel) {
    auto snapshot = sparseFile("big.bin", 10 * MiB + 5);
    // Faults for one path are used up in order. This empty one lets the first chunk through, so
    // the next answers the second chunk with 507.
    service->addFault("nodes/file/*", Emulator::Fault{});
    service->addFault("nodes/file/*", answer(507, R"({"message": "disk of /srv/drive full"})"));
    service->addFault("nodes/cancel/*", answer(500));  // the cancel's own failure changes nothing
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    auto reporter = UploadReporter::forFile("item-9", "big.bin", std::string("営業部"), "update", snapshot);
    reporter.start();
    std::vector<double> fractions;
    std::exception_ptr failure;
    try {
        client->uploadWithProgress(snapshot, stored("sales"), stored("large"), [&](double fraction) {
            fractions.push_back(fraction);
            reporter.report(fraction);
        });
        ADD_FAILURE() << "the upload succeeded";
    } catch (...) {
        failure = std::current_exception();
        // The row is written by whoever catches the error, as uploadWithProgress itself knows
        // nothing of rows. The same key makes it replace the row of the running upload.
        writeFailedUploadRow(reporter.key(), reporter.name(), reporter.parentName(), reporter.kind(), failure);
    }
    // Only the first chunk is reported; the failed one must not count as progress.
    EXPECT_EQ(fractions, std::vector<double>{0.5});
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"nodes/modify", "nodes/file", "nodes/file", "nodes/cancel"}));
    auto failed = row("item-9");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, Row::Status::failed);
    EXPECT_EQ(failed->error, std::optional<std::string>("HTTP 507"));  // no body of the service
    // The count goes back to 0 even though one chunk was accepted: the upload was cancelled, so
    // nothing of it remains to count.
    EXPECT_EQ(failed->bytesSent, 0);
    EXPECT_EQ(failed->kind, "update");
    // The node on the service still has its old contents.
    EXPECT_EQ(service->withDrive([](Emulator::Drive& drive) { return drive.content("large"); }),
              std::optional<std::string>(large));
}

TEST_F(UploadWithProgressTest, ACancelledUploadSendsTheCancel) {
    auto file = root / "stopped.txt";
    writeFile(file, "never committed");
    Emulator::Fault held;
    // The service keeps the request waiting under this name until release() is called, which gives
    // the test a fixed moment at which to stop.
    held.hold = "chunk";
    service->addFault("nodes/file/*", held);
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    std::stop_source stop;
    std::vector<double> fractions;
    // Runs on another thread because the call blocks on the held chunk, while this thread has to
    // request the stop.
    auto upload = std::async(std::launch::async, [&] {
        client->uploadWithProgress(file, stored("sales"), std::nullopt,
                                   [&](double fraction) { fractions.push_back(fraction); }, stop.get_token());
    });
    // Waits up to 3000 * 5 ms = 15 s for the chunk to reach the service. A stop requested earlier
    // could end the upload before its chunk was sent, and the expected list of requests would not
    // hold.
    for (int i = 0; i < 3000 && service->heldRequests("chunk") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(service->heldRequests("chunk"), 1u);
    stop.request_stop();
    // The chunk is still held here, so the upload has to end through the stop and not through an
    // answer. The time limit reports an upload that ignores the stop.
    ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    try {
        // get() rethrows on this thread what the upload threw on the other.
        upload.get();
        ADD_FAILURE() << "the stopped upload succeeded";
    } catch (const Platform::TransportError& error) {
        EXPECT_EQ(error.kind, Platform::TransportError::Kind::cancelled);
    }
    // Comes after the upload has ended, to let the service finish the request it still holds.
    service->release("chunk");
    EXPECT_TRUE(fractions.empty());
    // The cancel takes the place of the commit, so the service is told to drop what it already
    // received.
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"nodes/modify", "nodes/file", "nodes/cancel"}));
}

// Sets up an edit that lost to another version. The tests follow where it ends up: beside the item
// on the service, in the account's backup folder, or nowhere but in the user's own file.
class ConflictCopyTest : public UploadWithProgressTest {
protected:
    void SetUp() override {
        UploadWithProgressTest::SetUp();
        // The copy's name carries the local time to the second, so the clock is fixed; 14:05:09
        // appears in `copyName` as 14.05.09.
        clock->set(localTime(2025, 1, 31, 14, 5, 9));
        edited = root / "edited.txt";
        writeFile(edited, "my edit");
    }
    // Empty when nothing has that path, so comparing with the expected text checks both that the
    // copy exists and what it holds.
    std::optional<std::string> serviceContentAt(const std::string& path) {
        return service->withDrive([&](Emulator::Drive& drive) -> std::optional<std::string> {
            auto id = drive.idForPath(path);
            return id ? drive.content(*id) : std::nullopt;
        });
    }
    std::vector<std::string> backups() {
        std::vector<std::string> out;
        fs::path folder = DriveSharedState::currentAccountDirectory() / "ConflictBackups";
        if (!fs::exists(folder)) return out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
        // Directory iteration has no fixed order; sorting makes the result comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path edited;
    const std::string copyName = "メモ (競合コピー 2025-01-31 14.05.09).txt";
};

TEST_F(ConflictCopyTest, TheCopyIsUploadedBesideTheItemAndTheItemRevertsToTheServersVersion) {
    auto item = stored("memo");
    DriveNode server = item;
    // A timestamp that neither the store nor the service has, so finding it later proves that the
    // given node was the one used.
    server.serverTimestamp = "2026-12-16T01:02:03.0000000";
    server.size = 99;
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);

    auto outcome = uploadConflictCopy(edited, item, server, stored("shared"), *client, "memo");
    EXPECT_FALSE(outcome.lost);
    const DriveNode& answer = outcome.server;

    EXPECT_EQ(answer.serverTimestamp, server.serverTimestamp);
    EXPECT_EQ(stored("memo").serverTimestamp, server.serverTimestamp);  // the server's version is stored
    EXPECT_TRUE(service->requests("nodes/index-with-limit").empty());   // given, so not listed
    EXPECT_EQ(serviceContentAt("/共有フォルダ/" + copyName), std::optional<std::string>("my edit"));
    // The new copy is recorded in the local store as well, under the parent it was uploaded to.
    EXPECT_TRUE(DriveSharedState::childNamed(copyName, std::string("shared")));
    EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                             {"ファイルを更新できません",
                              "メモ.txtは、すでに別のユーザーにより更新されているため更新できません。編集内容は同じフォルダの「" +
                                  copyName + "」に保存しました。"}}));
    auto lines = messages();
    // The log gets the redacted name, whereas the notice above shows the user the full one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "conflict: 競合コピーを作成 " + DriveLog::redactedName(copyName)),
              lines.end());
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(ConflictCopyTest, WithoutAServerNodeTheParentsListingGivesItElseTheItemItself) {
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    // Changes the service only. The local store keeps the older version, so the two timestamps
    // tell whether the listing or the item itself was returned.
    service->withDrive([](Emulator::Drive& drive) {
        drive.setContent("memo", "their edit");  // a new version on the service
        return 0;
    });
    auto item = stored("memo");
    auto listedVersion = service->node("memo");
    ASSERT_TRUE(listedVersion);
    EXPECT_EQ(uploadConflictCopy(edited, item, std::nullopt, stored("shared"), *client, "memo").server.serverTimestamp,
              std::optional<std::string>(listedVersion->at("serverTimestamp").get<std::string>()));
    EXPECT_EQ(service->requests("nodes/index-with-limit").size(), 1u);

    // A listing that fails, or lacks the item: the item itself.
    DriveNode unknown = item;
    // An id the parent's listing does not contain, so the listing succeeds but has no version to
    // offer.
    unknown.nodeId = "gone";
    unknown.name = "消えた.txt";
    EXPECT_EQ(uploadConflictCopy(edited, unknown, std::nullopt, stored("shared"), *client, "memo").server.nodeId, "gone");
    service->addFault("nodes/index-with-limit", answer(500));
    // The first call already used the name for this second; moving on gives the third copy a name
    // that is free, so only the failing listing is tested.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(uploadConflictCopy(edited, item, std::nullopt, stored("shared"), *client, "memo").server.serverTimestamp,
              item.serverTimestamp);
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(ConflictCopyTest, ACopyTheServiceRefusesIsKeptInTheBackupFolder) {
    struct Case {
        std::string name;
        Emulator::Fault fault;
    };
    // One refusal arrives as a status inside an HTTP 200, the other as an HTTP error. Both must
    // lead to the backup folder.
    const std::vector<Case> cases = {{"refused for permission", answer(200, R"({"status": 2})")},
                                     {"unreachable", answer(503)}};
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    auto item = stored("memo");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        clock->advance(std::chrono::seconds(1));
        // Computed after the clock has moved and before the call, so it is the name the copy will
        // ask for; each round gets its own and no backup meets an earlier one.
        const std::string expectedName = conflictCopyName("メモ.txt", clock->now());
        service->addFault("nodes/modify", cases[i].fault);
        // The edit counts as kept once it is in the backup folder, so the outcome is not lost
        // although the upload failed.
        auto outcome = uploadConflictCopy(edited, item, item, stored("shared"), *client, "memo");
        EXPECT_EQ(outcome.server.nodeId, "memo");
        EXPECT_FALSE(outcome.lost);
        EXPECT_EQ(readFile(DriveSharedState::currentAccountDirectory() / "ConflictBackups" / expectedName), "my edit");
        EXPECT_EQ(notices().back(),
                  (std::pair<std::string, std::string>{
                      "ファイルの更新に失敗しました。",
                      "メモ.txtは、サーバーへの更新ができませんでした。編集内容はアプリの退避フォルダに保存しました。"}));
    }
    // The log line names the backup redacted, and no text of the service.
    bool logged = false;
    // Other lines may surround these, so the prefix picks them out, and `logged` makes sure the
    // loop really met one.
    for (const auto& line : messages()) {
        if (!line.starts_with("conflict: 競合コピーのアップロード失敗 → ローカル退避 ConflictBackups/")) continue;
        logged = true;
        EXPECT_EQ(line.find("メモ"), std::string::npos) << line;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(temporaryLeftovers().empty());
    EXPECT_EQ(cancels(), 0u);  // refused before any upload id
}

TEST_F(ConflictCopyTest, CopiesOfOneNameWithinOneSecondEachGoUpUnderANameOfTheirOwn) {
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    auto item = stored("memo");
    auto parent = stored("shared");
    const std::string second = "メモ (競合コピー 2025-01-31 14.05.09 2).txt";
    const std::string third = "メモ (競合コピー 2025-01-31 14.05.09 3).txt";
    // The first copy's name is refused as taken (by a copy of another computer, say), so it takes the
    // next; the second finds the name free; the third finds both taken.
    service->addFault("nodes/modify", answer(200, R"({"status": 1})"));
    // The clock stands still, so all three want the same name. Different contents show which edit
    // ended under which name, and that none was overwritten.
    for (const char* contents : {"first edit", "second edit", "third edit"}) {
        writeFile(edited, contents);
        EXPECT_FALSE(uploadConflictCopy(edited, item, item, parent, *client, "memo").lost);
    }
    EXPECT_EQ(serviceContentAt("/共有フォルダ/" + second), std::optional<std::string>("first edit"));
    EXPECT_EQ(serviceContentAt("/共有フォルダ/" + copyName), std::optional<std::string>("second edit"));
    EXPECT_EQ(serviceContentAt("/共有フォルダ/" + third), std::optional<std::string>("third edit"));
    for (const auto& name : {second, copyName, third}) EXPECT_TRUE(DriveSharedState::childNamed(name, std::string("shared"))) << name;
    auto told = notices();
    ASSERT_EQ(told.size(), 3u);
    // The notice names the file actually created, number included, and not the name first tried.
    EXPECT_NE(told[2].second.find("「" + third + "」に保存しました。"), std::string::npos);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(ConflictCopyTest, ANameTakenWhileTheCopyWasOnItsWayGivesWayToTheNextOne) {
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    auto item = stored("memo");
    Emulator::Fault late;
    // Holding the commit stops the copy at the point where its name has been accepted but the file
    // does not exist yet.
    late.hold = "commit";
    service->addFault("nodes/commit*", late);
    auto copying = std::async(std::launch::async,
                              [&] { return uploadConflictCopy(edited, item, item, stored("shared"), *client, "memo"); });
    // Waits up to 3000 * 10 ms = 30 s. The other copy must not be added before the commit is held,
    // or the name would already be refused at the announcement, which is a different path.
    for (int i = 0; i < 3000 && service->heldRequests("commit") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->heldRequests("commit"), 1u);
    // Another computer's copy of the same second takes the name first.
    service->withDrive([&](Emulator::Drive& drive) { return drive.add("shared", "file", copyName, std::string("their copy")); });
    service->release("commit");
    ASSERT_EQ(copying.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The commit met a name that was taken meanwhile; the edit is still kept, under the next
    // number.
    EXPECT_FALSE(copying.get().lost);

    // The file that came first keeps its contents; the copy must not become a new version of it.
    EXPECT_EQ(serviceContentAt("/共有フォルダ/" + copyName), std::optional<std::string>("their copy"));
    EXPECT_EQ(serviceContentAt("/共有フォルダ/メモ (競合コピー 2025-01-31 14.05.09 2).txt"), std::optional<std::string>("my edit"));
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(ConflictCopyTest, ANameTooLongForACopyIsShortenedAndTheEditIsKeptOnTheServiceOrInTheBackupFolder) {
    // 80 characters of three bytes: with the copy's suffix the name would pass 255 bytes.
    std::string longName;
    // Each character takes 3 bytes, so with ".txt" the name has 80 * 3 + 4 = 244 bytes. The copy's
    // suffix adds 38 and would make 282, past the limit of 255.
    for (int i = 0; i < 80; ++i) longName += "議";
    longName += ".txt";
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    auto item = stored("memo");
    item.name = longName;
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the service refuses the copy" : "the copy goes up");
        // Each round gets a second of its own, so the name used on the service in the first is not
        // the one expected in the second.
        clock->advance(std::chrono::seconds(1));
        const std::string copy = conflictCopyName(longName, clock->now());
        // size() counts bytes, which is the measure of the limit; counted in characters the name
        // would look short enough.
        ASSERT_LE(copy.size(), 255u);
        if (refused) service->addFault("nodes/modify", answer(200, R"({"status": 2})"));
        auto outcome = uploadConflictCopy(edited, item, item, stored("shared"), *client, "memo");
        EXPECT_FALSE(outcome.lost);
        if (refused) {
            // The list holds this one name alone, which also shows that the successful round
            // before it made no backup.
            EXPECT_EQ(backups(), std::vector<std::string>{copy});
            EXPECT_EQ(readFile(DriveSharedState::currentAccountDirectory() / "ConflictBackups" / copy), "my edit");
            EXPECT_EQ(notices().back().second, longName + "は、サーバーへの更新ができませんでした。編集内容はアプリの退避フォルダに保存しました。");
        } else {
            EXPECT_EQ(serviceContentAt("/共有フォルダ/" + copy), std::optional<std::string>("my edit"));
            EXPECT_NE(notices().back().second.find("「" + copy + "」に保存しました。"), std::string::npos);
        }
    }
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(ConflictCopyTest, AnEditKeptNowhereIsToldAsAFailureAndLeavesTheStoreAsItWas) {
    struct Case {
        std::string name;
        std::string itemName;
        bool backupsBlocked;  // ConflictBackups is a file, so nothing can be written in it
    };
    // A name from the service that is no single file name; a copy the service refuses while the
    // backup folder cannot take it.
    const std::vector<Case> cases = {{"unsafe name", "../escape.txt", false}, {"backup impossible", "メモ.txt", true}};
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(std::chrono::seconds(1));
        fs::path folder = DriveSharedState::currentAccountDirectory() / "ConflictBackups";
        // Clears what an earlier round left, be it a folder or the blocking file, so each case
        // starts from the same state.
        fs::remove_all(folder);
        if (c.backupsBlocked) {
            writeFile(folder, "not a folder");
            // Only the second case needs a refusal from the service; the first fails because of
            // the item's name alone.
            service->addFault("nodes/modify", answer(200, R"({"status": 2})"));
        }
        auto item = stored("memo");
        item.name = c.itemName;
        DriveNode server = item;
        // Different from the stored timestamp, so the check below can tell whether the service's
        // version was written to the store.
        server.serverTimestamp = "2026-12-16T01:02:03.0000000";
        auto outcome = uploadConflictCopy(edited, item, server, stored("shared"), *client, "memo");
        EXPECT_TRUE(outcome.lost);
        // The caller fails the change: the service's version is not stored to replace the edit.
        EXPECT_NE(stored("memo").serverTimestamp, server.serverTimestamp);
        EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                        "ファイルの更新に失敗しました。",
                                        c.itemName + "は、サーバーへの更新ができませんでした。編集内容は手元のファイルに残っています。"}));
        auto lines = messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("conflict: 競合コピーのアップロードもローカル退避もできず → 手元の編集を残す ");
        }));
        // Turns the lost outcome into the error for the caller: cannotSynchronize, so the change
        // is not reported as done.
        auto error = FP::Error::from(keptNowhereError(outcome.lost));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(FP::Error::Code::cannotSynchronize));
        // Joined to the ConflictBackups folder, "../escape.txt" would lead one level up, to
        // exactly this path.
        EXPECT_FALSE(fs::exists(DriveSharedState::currentAccountDirectory() / "escape.txt"));
        EXPECT_TRUE(temporaryLeftovers().empty());
    }
}

TEST_F(ConflictCopyTest, ACopyAnEarlierSendingLeftIsNeverSentOverAndAnEditMadeSinceGoesBesideIt) {
    auto client = DriveSharedState::makeAPIClient();
    ASSERT_TRUE(client);
    auto item = stored("memo");
    // The copy is committed and its answer cut off, and the backup folder cannot take the edit: kept
    // nowhere, the change is to be tried again.
    fs::path folder = DriveSharedState::currentAccountDirectory() / "ConflictBackups";
    fs::remove_all(folder);
    writeFile(folder, "not a folder");
    Emulator::Fault cut;
    // The service carries out the commit, but its answer breaks off, so the client cannot know
    // that the copy exists.
    cut.truncateAfter = 1;
    service->addFault("nodes/commit*", cut);
    writeFile(edited, "first edit");
    EXPECT_TRUE(uploadConflictCopy(edited, item, item, stored("shared"), *client, "memo").lost);
    // Confirms the situation to be tested: the outcome was lost for the client, yet the first edit
    // is on the service.
    ASSERT_EQ(serviceContentAt("/共有フォルダ/" + copyName), std::optional<std::string>("first edit"));

    // The user edits again before the retry: the copy that holds the first edit stays as it is.
    writeFile(edited, "second edit");
    // The clock has not moved, so the retry starts from the same name and has to find it taken by
    // its own earlier copy. Sending over it would lose the first edit; the second goes under the
    // next number instead.
    EXPECT_FALSE(uploadConflictCopy(edited, item, item, stored("shared"), *client, "memo").lost);
    EXPECT_EQ(serviceContentAt("/共有フォルダ/" + copyName), std::optional<std::string>("first edit"));
    EXPECT_EQ(serviceContentAt("/共有フォルダ/メモ (競合コピー 2025-01-31 14.05.09 2).txt"), std::optional<std::string>("second edit"));
    // Once the retry has succeeded, no record of a copy in flight for this item may remain in the
    // store.
    EXPECT_FALSE(DriveSharedState::openMetadataStore().ownUpload(OwnUpload::copyKey("memo")));
}

}  // namespace
}  // namespace ExtensionTest
