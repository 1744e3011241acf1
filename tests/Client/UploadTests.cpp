/*
 * Drives real uploads through DriveAPIClient against an emulated service and compares what was
 * sent, what was stored and what was returned. An upload announces the file with nodes/modify,
 * sends its chunks to nodes/file, then finishes with nodes/commit; a failure or stop after an
 * upload id is known ends in nodes/cancel instead. Tests steer that path by queuing faults on the
 * service and by passing a placement function, which runs between the announcement's reply and the
 * first chunk. The service's request log grows with successive uploads, so a test that runs
 * several must clear it or count across them. Checks for leftover chunk files cover cleanup on
 * both success and failure.
 */
#include "tests/Client/ClientFixture.h"

#include "Platform/Files.h"
#include "Shared/DriveLogUploader.h"

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace ClientTest {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1024 * 1024;

// Gives a test one account, a seeded folder "docs" holding the file "old", a token pair, and
// helpers that reduce the request log to comparable values.
class UploadTest : public ClientFixture {
protected:
    void SetUp() override {
        // The chunk bodies are checked byte for byte.
        retention.keepMultipartBodies = true;
        // Room for a full 10 MiB slice plus the multipart head and tail around it, so the largest
        // chunk body in these tests can be compared whole.
        retention.maxKeptBodyBytes = 12 * MiB;
        ClientFixture::SetUp();
        addAccount(account());
        service->seed({{"drive",
                        {{{"type", "base"},
                          {"name", "Docs"},
                          {"id", "docs"},
                          {"children", {{{"type", "file"}, {"name", "old.txt"}, {"id", "old"}, {"content", "old"}}}}}}}});
        tokens = service->issueTokens(7);
        // Read back from the service, so the seed has to be in place first; the uploads below use
        // this folder as their destination.
        parent = DriveNode::fromJSON(*service->node("docs"));
    }

    // Builds a new client on each call, from the fixture's tokens and device. The placement
    // function can rewrite the nodes of a reply, and several tests use it as a hook into the
    // middle of an upload.
    std::unique_ptr<DriveAPIClient> client(std::optional<DriveAPIClient::NodePlacement> placement = std::nullopt) {
        return makeClient(tokens, device, std::nullopt, std::move(placement));
    }

    // A file of `size` bytes with a few marked bytes and holes between them.
    fs::path sparseFile(const std::string& name, std::int64_t size) {
        fs::path path = root / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        // The marks sit at both ends and on either side of the 10 MiB chunk border. Their letters
        // follow from the offset: 10 MiB - 1 gives 'L' and 10 MiB gives 'M', so a slice shifted by
        // one byte shows up in a comparison.
        for (std::int64_t at : {std::int64_t(0), 10 * MiB - 1, 10 * MiB, size - 1}) {
            // Skips marks outside the file, since a write past the end would make it longer than
            // `size`. With size 10 just offsets 0 and 9 are written; with size 0 none are.
            if (at < 0 || at >= size) continue;
            char byte = static_cast<char>('A' + at % 26);
            EXPECT_EQ(::pwrite(fd, &byte, 1, at), 1);
        }
        ::close(fd);
        return path;
    }

    std::vector<Emulator::RequestRecord> chunkRequests() {
        std::vector<Emulator::RequestRecord> out;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/api/v1/nodes/file/")) out.push_back(record);
        return out;
    }
    // The log as endpoint names in sending order, with ids cut off so that sequences can be
    // compared literally.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& record : service->requests()) {
            auto path = record.path.substr(std::string("/api/v1/").size());
            // The search for a slash starts after "nodes/", so "nodes/file/x/1" becomes
            // "nodes/file". "drive/auth" has its slash at index 5, before the search begins, and
            // stays whole.
            out.push_back(path.substr(0, path.find('/', std::string("nodes/").size())));
        }
        return out;
    }
    // Names of chunk files still in the private temporary directory. An empty result after an
    // upload means that its temporary files were removed.
    static std::vector<std::string> chunkFilesLeft() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(Platform::Files::privateTemporaryDirectory()))
            if (entry.path().filename().string().starts_with("velmora-chunk-")) out.push_back(entry.path().filename());
        return out;
    }
    // A missing header turns into an empty string, which fails the prefix check; substr then
    // throws because the text is shorter than the prefix.
    static std::string boundaryOf(const Emulator::RequestRecord& record) {
        auto type = record.header("Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        EXPECT_TRUE(type.starts_with(prefix)) << type;
        return type.substr(prefix.size());
    }
    static Emulator::Fault replyBody(const json& body) { return answer(200, body.dump()); }

    Emulator::TokenPair tokens;
    DriveNode parent;
};

TEST_F(UploadTest, ChunkPlan) {
    struct Case {
        std::int64_t size, chunkSize, total;
    };
    // Sizes around the two limits: a chunk is 10 MiB until that would take more than 10000 chunks,
    // after which the chunk grows. One byte over 10000 * 10 MiB needs chunks of 10 MiB + 1, and
    // still 10000 of them. An empty file is planned as one chunk, not zero.
    for (const Case& c : {Case{0, 10 * MiB, 1}, Case{1, 10 * MiB, 1}, Case{10 * MiB, 10 * MiB, 1},
                          Case{10 * MiB + 1, 10 * MiB, 2}, Case{10000 * 10 * MiB, 10 * MiB, 10000},
                          Case{10000 * 10 * MiB + 1, 10 * MiB + 1, 10000}}) {
        SCOPED_TRACE(c.size);
        auto plan = DriveAPIClient::chunkPlan(c.size);
        EXPECT_EQ(plan.chunkSize, c.chunkSize);
        EXPECT_EQ(plan.chunkTotal, c.total);
    }
}

TEST_F(UploadTest, FileJustOver10MiBArrivesAsTwoChunksWithTheExactBytesThenTheCommit) {
    const std::int64_t size = 10 * MiB + 1;
    auto file = sparseFile("report.bin", size);
    const std::string bytes = readFile(file);
    auto node = client()->upload(file, parent, std::nullopt);

    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "report.bin");
    EXPECT_EQ(node->size, std::optional<std::int64_t>(size));
    EXPECT_EQ(service->withDrive([&](Emulator::Drive& drive) { return drive.content(node->nodeId); }),
              std::optional<std::string>(bytes));
    EXPECT_EQ(paths(), (std::vector<std::string>{"nodes/modify", "nodes/file", "nodes/file", "nodes/commit"}));

    auto chunks = chunkRequests();
    ASSERT_EQ(chunks.size(), 2u);
    // Chunk numbers start at 1 while the vector starts at 0. The second slice is the single byte
    // at offset 10 MiB.
    for (std::int64_t index = 1; index <= 2; ++index) {
        SCOPED_TRACE(index);
        const auto& record = chunks[index - 1];
        const std::string boundary = boundaryOf(record);
        EXPECT_TRUE(boundary.starts_with("----Velmora-"));
        auto parts = DriveLogUploader::multipartChunkBody(boundary, index, 2);
        const std::string slice = index == 1 ? bytes.substr(0, 10 * MiB) : bytes.substr(10 * MiB);
        ASSERT_TRUE(record.body);
        // Compared inside EXPECT_TRUE so that a mismatch reports just false; EXPECT_EQ would try
        // to print two bodies of about 10 MiB.
        EXPECT_TRUE(*record.body == parts.head + slice + parts.tail);
    }
    // Separate chunks get separate boundaries, whereas a resend of one chunk keeps its boundary,
    // as the 401 test checks.
    EXPECT_NE(boundaryOf(chunks[0]), boundaryOf(chunks[1]));
    EXPECT_TRUE(chunkFilesLeft().empty());
}

TEST_F(UploadTest, AnnouncementOfANewVersionAndOfANewFile) {
    auto existing = DriveNode::fromJSON(*service->node("old"));
    existing.promotedFromParentNodeId = existing.parentNodeId;  // as placement leaves it
    existing.parentNodeId = "docs";
    const std::string decomposed = "ka\u0301.txt";  // the name in decomposed form
    auto file = root / decomposed;
    writeFile(file, "new contents");
    auto node = client()->upload(file, parent, existing);
    ASSERT_TRUE(node);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& drive) { return drive.content("old"); }),
              std::optional<std::string>("new contents"));

    auto sent = json::parse(*service->requests("nodes/modify").at(0).body);
    EXPECT_EQ(sent["nodeId"], "old");
    EXPECT_EQ(sent["nodeType"], "file");
    // The name is taken from the local file, not from the old node, and is composed on the way:
    // "a" followed by U+0301 is sent as the single U+00E1.
    EXPECT_EQ(sent["name"], "k\u00e1.txt");
    EXPECT_EQ(sent["parentDirectory"], "/Docs");
    EXPECT_EQ(sent["parentNodeId"], *existing.promotedFromParentNodeId);
    // A new version keeps the creation time, server timestamp and attributes of the existing node;
    // size and write time describe the local file. "new contents" is 12 bytes.
    EXPECT_EQ(sent["creationTime"], *existing.creationTime);
    EXPECT_EQ(sent["serverTimestamp"], *existing.serverTimestamp);
    EXPECT_EQ(sent["size"], 12);
    EXPECT_EQ(sent["allocationSize"], 12);
    EXPECT_EQ(sent["attributes"], *existing.attributes);
    EXPECT_EQ(sent["lastWriteTime"], sent["changeTime"]);
    EXPECT_TRUE(sent["hash"].is_null());
    EXPECT_EQ(sent["driveId"], DriveAPIClient::driveId());

    // A new, empty file: the commit follows the announcement at once.
    service->clearRequests();
    auto empty = root / "empty.txt";
    writeFile(empty, "");
    auto made = client()->upload(empty, parent, std::nullopt);
    ASSERT_TRUE(made);
    // No chunk request is made here even though chunkPlan(0) gives a total of 1, so an upload has
    // to treat size 0 separately from the plan.
    EXPECT_EQ(paths(), (std::vector<std::string>{"nodes/modify", "nodes/commit"}));
    sent = json::parse(*service->requests("nodes/modify").at(0).body);
    // The client picks the id of a new file itself and announces it, and the returned node carries
    // the same one.
    EXPECT_EQ(sent["nodeId"], made->nodeId);
    // In the 8-4-4-4-12 text form of a UUID the version digit is the first of the third group, at
    // index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(std::string(sent["nodeId"]).substr(14, 1), "7");  // a version-7 id
    EXPECT_EQ(sent["parentNodeId"], "docs");
    EXPECT_EQ(sent["parentDirectory"], "/Docs");
    EXPECT_EQ(sent["attributes"], 128);
    EXPECT_TRUE(sent["serverTimestamp"].is_null());
    EXPECT_EQ(sent["creationTime"], sent["lastWriteTime"]);
}

TEST_F(UploadTest, AnnouncementOutcomesSendNoCancel) {
    auto file = root / "a.txt";
    writeFile(file, "abc");
    const json target = {{"nodeId", "t"}, {"nodeType", "file"}, {"name", "a.txt"}};
    // Without an upload id the placed target node is the result and nothing more is sent.
    service->addFault("nodes/modify", replyBody({{"status", 0}, {"targetNode", target}}));
    auto node = client([](std::vector<DriveNode> nodes) {
                    for (auto& n : nodes) n.promotedFromParentNodeId = "placed";
                    return nodes;
                })->upload(file, parent, std::nullopt);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->promotedFromParentNodeId, std::optional<std::string>("placed"));

    struct Case {
        json reply;
        DriveAPIError::Case error;
    };
    // The status decides the error. The last reply does carry an upload id, yet status 2 still
    // fails the upload without a cancel.
    for (const Case& c : {Case{{{"status", 1}, {"conflictNode", target}}, DriveAPIError::Case::conflict},
                          Case{{{"status", 3}, {"reason", "max_depth"}}, DriveAPIError::Case::folderDepthLimit},
                          Case{{{"status", 2}, {"uploadId", "u"}}, DriveAPIError::Case::syncFailed}}) {
        service->addFault("nodes/modify", replyBody(c.reply));
        EXPECT_EQ(apiError([&] { client()->upload(file, parent, std::nullopt); }).kind(), c.error);
    }
    EXPECT_THROW(client()->upload(root / "missing.txt", parent, std::nullopt), std::system_error);
    // One announcement for the placed node and three for the failing replies. The missing file
    // adds none, because its error is raised before anything is sent.
    EXPECT_EQ(paths(), std::vector<std::string>(4, "nodes/modify"));
}

TEST_F(UploadTest, CommitAnswers) {
    auto file = root / "c.txt";
    writeFile(file, "commit me");
    struct Case {
        std::string name;
        std::vector<Emulator::Fault> commitFaults;
        std::optional<DriveAPIError::Case> error;
        std::int64_t errorStatus;
        bool fallback;  // the announced node rather than the committed one
        std::size_t commits;
        bool cancelled;
    };
    // A 409 is retried once; any failure of that second commit is final. A 410 on the first commit
    // counts as already finished and yields the announced node, but after a 409 it is an error. In
    // the first case the single queued fault is used up, so the service itself answers the second
    // commit. Commits that end in an error are followed by one cancel.
    const std::vector<Case> cases = {
        {"409 then done", {answer(409, errorBody("CHUNK_MISSING"))}, std::nullopt, 0, false, 2, false},
        {"409 twice", {answer(409), answer(409)}, DriveAPIError::Case::http, 409, false, 2, true},
        {"409 then 410", {answer(409), answer(410)}, DriveAPIError::Case::http, 410, false, 2, true},
        {"410", {answer(410)}, std::nullopt, 0, true, 1, false},
        {"2xx without a node", {answer(200, R"({"ok": true})")}, std::nullopt, 0, true, 1, false},
        {"500", {answer(500)}, DriveAPIError::Case::http, 500, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        service->withDrive([](Emulator::Drive& drive) {
            // An earlier case may have committed the file; removing it makes every case upload a
            // new file.
            if (auto id = drive.idForPath("/Docs/c.txt")) drive.remove(*id);
            return 0;
        });
        for (const auto& fault : c.commitFaults) service->addFault("nodes/commit/*", fault);
        // The clock keeps its sleeps across cases, so just those added after this point belong to
        // the current one.
        const auto sleepsBefore = clock->sleeps().size();
        std::optional<DriveNode> node;
        if (c.error) {
            auto error = apiError([&] { node = client()->upload(file, parent, std::nullopt); });
            EXPECT_EQ(error.kind(), *c.error);
            EXPECT_EQ(error.status(), c.errorStatus);
        } else {
            node = client()->upload(file, parent, std::nullopt);
            ASSERT_TRUE(node);
            // The announced node has no size from the service; the committed one does.
            EXPECT_EQ(node->hash.has_value(), !c.fallback);
        }
        std::size_t commits = 0, cancels = 0;
        for (const auto& p : paths()) {
            commits += p == "nodes/commit";
            cancels += p == "nodes/cancel";
        }
        EXPECT_EQ(commits, c.commits);
        EXPECT_EQ(cancels, c.cancelled ? 1u : 0u);
        auto sleeps = clock->sleeps();
        std::vector<Platform::Duration> slept(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), sleeps.end());
        // One second of waiting on the test clock separates the two commits; a single commit never
        // waits.
        EXPECT_EQ(slept, c.commits == 2 ? std::vector<Platform::Duration>{std::chrono::seconds(1)}
                                        : std::vector<Platform::Duration>{});
    }
}

TEST_F(UploadTest, AFailingChunkSendsTheCancelAndSurfacesTheChunksError) {
    auto file = sparseFile("big.bin", 10 * MiB + 5);
    // A default Fault changes nothing about the answer but takes the first chunk's turn in the
    // queue, so the 507 meets the second chunk.
    service->addFault("nodes/file/*", Emulator::Fault{});
    service->addFault("nodes/file/*", answer(507, R"({"message": "full"})"));
    service->addFault("nodes/cancel/*", answer(500));  // the cancel's own failure changes nothing
    auto error = apiError([&] { client()->upload(file, parent, std::nullopt); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 507);
    EXPECT_EQ(paths(), (std::vector<std::string>{"nodes/modify", "nodes/file", "nodes/file", "nodes/cancel"}));
    EXPECT_TRUE(chunkFilesLeft().empty());
    // The first chunk was accepted, but a file appears in the drive only through a commit.
    EXPECT_FALSE(service->withDrive([](Emulator::Drive& drive) { return drive.idForPath("/Docs/big.bin"); }));
}

TEST_F(UploadTest, AnUploadStoppedByItsCallerStillSendsTheCancel) {
    auto file = root / "stopped.txt";
    writeFile(file, "never committed");
    struct Case {
        std::string name;
        bool stopInChunk;  // else right after the announcement
        std::vector<std::string> paths;
    };
    for (const Case& c : {Case{"after the announcement", false, {"nodes/modify", "nodes/cancel"}},
                          Case{"while a chunk is on the way", true, {"nodes/modify", "nodes/file", "nodes/cancel"}}}) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        std::stop_source stop;
        // Declared after `stop`, so it is destroyed and joined before the source its thread refers
        // to.
        std::jthread watcher;
        if (c.stopInChunk) {
            Emulator::Fault slow;
            // Keeps the chunk's reply pending long enough for the stop to arrive while the request
            // is in flight; the test ends early because the stop breaks off the wait.
            slow.delay = std::chrono::seconds(60);
            service->addFault("nodes/file/*", slow);
            watcher = std::jthread([&](std::stop_token done) {
                // Waits until the service has logged the chunk, which proves that the request is
                // under way. The jthread's own token ends the loop if the upload fails before
                // sending one, so the join cannot hang.
                while (!done.stop_requested() && chunkRequests().empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                stop.request_stop();
            });
        }
        // The placement of the announcement's reply runs once the upload id is known.
        auto uploader = client([&](std::vector<DriveNode> nodes) {
            if (!c.stopInChunk) stop.request_stop();
            return nodes;
        });
        try {
            uploader->upload(file, parent, std::nullopt, stop.get_token());
            ADD_FAILURE() << "the stopped upload succeeded";
        } catch (const Platform::TransportError& error) {
            EXPECT_EQ(error.kind, Platform::TransportError::Kind::cancelled);
        }
        // The cancel is sent although the caller's token is already stopped, so it must not depend
        // on that token.
        EXPECT_EQ(paths(), c.paths);
        EXPECT_TRUE(chunkFilesLeft().empty());
    }
}

TEST_F(UploadTest, A401OnAChunkResendsTheSameBody) {
    auto file = root / "small.txt";
    writeFile(file, "hello");
    service->addFault("nodes/file/*", answer(401));
    auto node = client()->upload(file, parent, std::nullopt);
    ASSERT_TRUE(node);
    EXPECT_EQ(tokensUpdated, 1);
    auto chunks = chunkRequests();
    ASSERT_EQ(chunks.size(), 2u);
    // Body and Content-Type have to match as a pair, since the boundary in the header delimits the
    // parts of the body. Only the Authorization differs, after the drive/auth request in between.
    EXPECT_EQ(chunks[0].body, chunks[1].body);
    EXPECT_EQ(chunks[0].header("Content-Type"), chunks[1].header("Content-Type"));
    EXPECT_NE(chunks[0].header("Authorization"), chunks[1].header("Authorization"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"nodes/modify", "nodes/file", "drive/auth", "nodes/file",
                                                 "nodes/commit"}));
    EXPECT_TRUE(chunkFilesLeft().empty());
}

// The placement hook runs on the announcement's reply, after the size was read and before the
// first chunk is read: the place to change the file under the upload.
TEST_F(UploadTest, AFileThatChangesAfterItsSizeWasReadSendsWhatThePlanAllows) {
    struct Case {
        std::string name;
        std::int64_t sizeAtStart, sizeAfterAnnouncement;
        std::int64_t expectedChunks, expectedTotal, committedSize;
    };
    // The plan is fixed by the first size. Shrinking from 10 MiB + 1 to 5 bytes still announces a
    // total of 2, but one chunk of 5 bytes is sent and the upload ends there. Growing from 10
    // bytes keeps the total at 1, and that chunk reads up to its full 10 MiB, leaving the last 100
    // bytes out.
    for (const Case& c : {Case{"shrinks", 10 * MiB + 1, 5, 1, 2, 5},
                          Case{"grows", 10, 10 * MiB + 100, 1, 1, 10 * MiB}}) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        auto file = sparseFile(c.name + ".bin", c.sizeAtStart);
        auto node = client([&](std::vector<DriveNode> nodes) {
                        EXPECT_EQ(::truncate(file.c_str(), c.sizeAfterAnnouncement), 0);
                        return nodes;
                    })->upload(file, parent, std::nullopt);
        ASSERT_TRUE(node);
        auto chunks = chunkRequests();
        ASSERT_EQ(static_cast<std::int64_t>(chunks.size()), c.expectedChunks);
        // Looks for the total as the value of a form part: a blank line ends the part's headers,
        // and the next boundary follows the number.
        EXPECT_NE(chunks[0].body->find("\r\n\r\n" + std::to_string(c.expectedTotal) + "\r\n--"), std::string::npos);
        EXPECT_EQ(node->size, std::optional<std::int64_t>(c.committedSize));
    }
    EXPECT_TRUE(chunkFilesLeft().empty());
}

TEST_F(UploadTest, UploadChunkOnItsOwn) {
    auto node = DriveNode::fromJSON(*service->node("old"));
    service->addFault("nodes/modify", Emulator::Fault{});
    // The local variable hides the method of the same name, so the call needs this->.
    auto client = this->client();
    const std::string body = ModifyNodePayload(node, 0, DriveAPIClient::driveId()).encode();
    auto reply = client->send<NodeModifyResponse>([&] { return client->makeJSONPostRequest("nodes/modify", body); });
    ASSERT_TRUE(reply.uploadId);
    // The steps that upload() normally chains, called by hand with the announced upload id. Parts
    // are numbered from 1 and joined in that order.
    client->uploadChunk("part one", 1, 2, *reply.uploadId);
    client->uploadChunk("part two", 2, 2, *reply.uploadId);
    auto committed = client->commit(*reply.uploadId, std::nullopt);
    ASSERT_TRUE(committed);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& drive) { return drive.content("old"); }),
              std::optional<std::string>("part onepart two"));
    EXPECT_TRUE(chunkFilesLeft().empty());
    // A finished upload answers 410: the fallback, here nothing.
    EXPECT_FALSE(client->commit(*reply.uploadId, std::nullopt));
}

}  // namespace
}  // namespace ClientTest
