// The extension's own service calls against the emulator: the download address and the download,
// a new folder, moves and renames.
#include "tests/FileProvider/ServiceFixture.h"
#include "tests/support/APIErrorCapture.h"

#include <future>

namespace ExtensionTest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Platform::TransportError;

// Runs the extension's own client against an emulated service and checks both sides: what the
// caller gets back and what was sent. A download first asks the file endpoint for an address and
// then fetches it, and the destination must change only on success. Faults and scripted results
// are queued per path and used up by the next matching requests, so they have to be added right
// before the call they are meant for. Folder creation and moves share the mapping of service
// statuses to errors but differ in how they treat a reply without a node.
class ServiceCallsTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // makeAPIClient returns null without a usable session, so this has to follow the base
        // setup. Asserting here keeps the tests from dereferencing a null client.
        client = DriveSharedState::makeAPIClient();
        ASSERT_TRUE(client);
        destination = root / "out" / "contents.bin";
        fs::create_directories(root / "out");
    }
    void TearDown() override {
        // Released before the base class takes down what the client talks to.
        client.reset();
        ServiceFixture::TearDown();
    }
    // Reads the store afresh on each call. The result is dereferenced unchecked, so the id must be
    // one that the fixture has stored.
    DriveNode stored(const std::string& id) { return *DriveSharedState::openMetadataStore().node(id); }
    // The destination, holding "old" beforehand.
    fs::path oldDestination() {
        writeFile(destination, "old");
        return destination;
    }
    // Lists what lies beside the destination, so a partial file left by a failed transfer shows
    // up. Directory order is unspecified, so comparisons are made with one name at most.
    std::vector<std::string> outFolder() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "out")) names.push_back(entry.path().filename());
        return names;
    }
    // Returns the kind of the transport error thrown by the body. Other exception types are not
    // caught and fail the test by themselves. ADD_FAILURE does not leave the function, so a value
    // still has to be returned.
    static TransportError::Kind transportFailure(const std::function<void()>& body) {
        try {
            body();
        } catch (const TransportError& error) {
            return error.kind;
        }
        ADD_FAILURE() << "no transport error";
        return TransportError::Kind::other;
    }
    // Keeps the keys in the order they were sent, which the rename test checks. A request without
    // a body reads as JSON null.
    nlohmann::ordered_json lastBody(const std::string& path) {
        auto records = service->requests(path);
        EXPECT_FALSE(records.empty());
        return records.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(records.back().body.value_or("null"));
    }
    std::string addressReply(const std::string& url) { return json({{"url", url}}).dump(); }

    std::unique_ptr<DriveAPIClient> client;
    fs::path destination;
};

// MARK: The download address

TEST_F(ServiceCallsTest, TheDownloadAddressComesFromTheFileEndpointAndNoAddressIsNone) {
    auto url = client->fetchDownloadURL("memo");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(service->origin() + "/download/")) << *url;

    // No body, or a text that is not an address, means there is nothing to download and is not an
    // error. A reply of the wrong shape is treated differently and throws, as the next test shows.
    service->addFault("nodes/file/memo", answer(204, ""));
    EXPECT_EQ(client->fetchDownloadURL("memo"), std::nullopt);
    service->addFault("nodes/file/memo", answer(200, addressReply("not an address")));
    EXPECT_EQ(client->fetchDownloadURL("memo"), std::nullopt);
    // An empty file, a file the user may not view: the service hands out nothing.
    EXPECT_EQ(client->fetchDownloadURL("empty"), std::nullopt);
    EXPECT_EQ(client->fetchDownloadURL("secret"), std::nullopt);
}

TEST_F(ServiceCallsTest, AnAddressReplyWithoutAnAddressTextIsADecodingError) {
    for (std::string body : {"{}", R"({"url": 5})", R"({"url": null})", "[]", "not json"}) {
        SCOPED_TRACE(body);
        service->addFault("nodes/file/memo", answer(200, body));
        EXPECT_THROW(client->fetchDownloadURL("memo"), DecodingError);
    }
}

TEST_F(ServiceCallsTest, TheAddressRequestRenewsTheTokensOnceOn401) {
    // The first request gets a 401, the tokens are refreshed and the request is sent again.
    service->expireAccessTokens();
    EXPECT_TRUE(client->fetchDownloadURL("memo"));
    EXPECT_EQ(service->requests("drive/auth/refresh").size(), 1u);

    // Two faults are needed: the first 401 triggers the renewal, the second meets the resent
    // request. That one is passed on as an HTTP error, so a service that keeps refusing cannot
    // cause a loop.
    service->addFault("nodes/file/memo", answer(401));
    service->addFault("nodes/file/memo", answer(401));
    auto error = VelmoraTest::apiError([&] { client->fetchDownloadURL("memo"); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 401);

    // Clears the earlier requests so that the count below covers this case alone. A failed refresh
    // turns into notLoggedIn, not into the 401 that started it.
    service->clearRequests();
    service->expireAccessTokens();
    service->expireRefreshTokens();
    EXPECT_EQ(VelmoraTest::apiError([&] { client->fetchDownloadURL("memo"); }).kind(), DriveAPIError::Case::notLoggedIn);
    EXPECT_EQ(service->requests("nodes/file/memo").size(), 1u);  // nothing resent after the failed refresh
}

// MARK: The download

TEST_F(ServiceCallsTest, ADownloadReplacesTheDestinationAndCarriesNoCredentials) {
    // The third argument is the size from the listing. It matters when no address is given, but it
    // does not limit the transfer.
    client->download("photo", oldDestination(), stored("photo").size);
    EXPECT_EQ(readFile(destination), photo);
    EXPECT_EQ(outFolder(), std::vector<std::string>{"contents.bin"});  // no partial file left beside it
    auto records = downloads();
    ASSERT_EQ(records.size(), 1u);
    const auto& request = records.front();
    // The address may lead to another origin, so the service's tokens must stay out of this
    // request. The User-Agent is the one identifying header it still carries.
    for (const char* header : {"Authorization", "X-V4-Api-Token", "X-Device-Token"}) {
        EXPECT_EQ(request.header(header), std::nullopt) << header;
    }
    EXPECT_EQ(request.header("User-Agent"), DriveAPIClient::userAgent());
}

TEST_F(ServiceCallsTest, WithoutAnAddressANodeOfNoSizeIsAnEmptyFileAndOneWithContentsUnavailable) {
    struct Case {
        std::string id;
        std::optional<std::int64_t> size;
        bool empty;
    };
    // The listed size decides what a missing address means. None or 0 gives an empty file, while 1
    // or more gives contentUnavailable, since writing an empty file would look like lost contents.
    // The id plays no part: "secret" appears with both outcomes.
    for (const auto& c : std::vector<Case>{{"empty", std::nullopt, true}, {"empty", 0, true}, {"secret", std::nullopt, true},
                                           {"secret", 6, false}, {"secret", 1, false}}) {
        SCOPED_TRACE(c.id + " " + (c.size ? std::to_string(*c.size) : "none"));
        // Put back for every case, so an empty result proves that the file was replaced and "old"
        // proves that it was not touched.
        oldDestination();
        if (c.empty) {
            client->download(c.id, destination, c.size);
            EXPECT_EQ(readFile(destination), "");
        } else {
            EXPECT_EQ(VelmoraTest::apiError([&] { client->download(c.id, destination, c.size); }).kind(),
                      DriveAPIError::Case::contentUnavailable);
            EXPECT_EQ(readFile(destination), "old");
        }
    }
    // An empty file that cannot be written is a failure, not an answer without a file.
    EXPECT_THROW(client->download("empty", root / "missing" / "contents.bin", 0), std::system_error);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(ServiceCallsTest, ARefusedOrBrokenTransferLeavesTheDestinationAsItWas) {
    // A refusal by the download address is reported as invalidResponse, not as an HTTP error of
    // the service, so it cannot be mistaken for an expired login. The old file is written once
    // here and has to survive all three failures.
    service->addFault("download/memo", answer(403, "no"));
    EXPECT_EQ(VelmoraTest::apiError([&] { client->download("memo", oldDestination(), 7); }).kind(),
              DriveAPIError::Case::invalidResponse);
    service->addFault("download/memo", answer(404, "gone"));
    EXPECT_EQ(VelmoraTest::apiError([&] { client->download("memo", destination, 7); }).kind(),
              DriveAPIError::Case::invalidResponse);

    Emulator::Fault truncated;
    // The connection ends after 1000 bytes, so some contents have already arrived when the
    // transfer fails.
    truncated.truncateAfter = 1000;
    service->addFault("download/photo", truncated);
    EXPECT_EQ(transportFailure([&] { client->download("photo", destination, 7); }), TransportError::Kind::connectionLost);

    EXPECT_EQ(readFile(destination), "old");
    EXPECT_EQ(outFolder(), std::vector<std::string>{"contents.bin"});
}

TEST_F(ServiceCallsTest, AnAddressOfAnotherSchemeOrAPlainHttpHostIsRefusedBeforeAnyConnection) {
    // The check looks at both scheme and host: ftp is refused even on loopback, and plain http is
    // refused for a host elsewhere. The emulator's request list stays empty, so the refusal comes
    // before the transfer starts.
    for (std::string url : {"ftp://127.0.0.1:" + std::to_string(service->port()) + "/download/x", std::string("file:///etc/passwd"),
                            std::string("http://downloads.example.com/x"), std::string("gopher://127.0.0.1/x")}) {
        SCOPED_TRACE(url);
        service->addFault("nodes/file/memo", answer(200, addressReply(url)));
        EXPECT_EQ(transportFailure([&] { client->download("memo", oldDestination(), 7); }), TransportError::Kind::badURL);
        EXPECT_EQ(readFile(destination), "old");
    }
    EXPECT_TRUE(downloads().empty());
    EXPECT_EQ(outFolder(), std::vector<std::string>{"contents.bin"});
}

TEST_F(ServiceCallsTest, RedirectsAreFollowedOnlyToHttpsOrLoopbackAddresses) {
    service->releaseFiles().publish("real/contents", "redirected bytes");
    // Another origin, and a relative address.
    service->releaseFiles().redirect("elsewhere", "http://localhost:" + std::to_string(service->port()) + "/releases/real/contents");
    // The download passes three addresses: /releases/relative, then /releases/elsewhere through a
    // relative location, then real/contents under localhost. The relative one must be resolved
    // against the address that sent it, and plain http is accepted because localhost is loopback.
    service->releaseFiles().redirect("relative", "/releases/elsewhere", 307);
    service->addFault("nodes/file/memo", answer(200, addressReply(service->releaseURL("relative"))));
    client->download("memo", destination, 7);
    EXPECT_EQ(readFile(destination), "redirected bytes");

    service->releaseFiles().redirect("downgrade", "http://downloads.example.com/contents", 301);
    service->releaseFiles().redirect("loop", "/releases/loop", 302);
    service->releaseFiles().redirect("ftp", "ftp://127.0.0.1/contents", 302);
    // The first address is acceptable in both cases and the redirect target is not, so each hop
    // has to be checked, not just the address the service gave.
    for (const char* name : {"downgrade", "ftp"}) {
        service->addFault("nodes/file/memo", answer(200, addressReply(service->releaseURL(name))));
        EXPECT_EQ(transportFailure([&] { client->download("memo", oldDestination(), 7); }), TransportError::Kind::badURL) << name;
    }
    // A redirect to itself must end in an error instead of running forever. The kind is left open
    // here; what counts is that the file is unchanged.
    service->addFault("nodes/file/memo", answer(200, addressReply(service->releaseURL("loop"))));
    EXPECT_THROW(client->download("memo", destination, 7), TransportError);
    EXPECT_EQ(readFile(destination), "old");
    EXPECT_EQ(outFolder(), std::vector<std::string>{"contents.bin"});
}

TEST_F(ServiceCallsTest, ADownloadIsBoundedByItsAnnouncedLengthNotByTheListedSize) {
    // The session is shared by the whole process, so a changed limit would carry over into other
    // tests.
    auto shared = DriveAPIClient::sharedSession();
    const auto limits = shared->bodyLimits();
    // Lowers the limit for unannounced lengths to 64 << 10, which is 65536 bytes, so the endless
    // transfer is cut off quickly. The in-memory limit is passed along because the whole structure
    // is replaced.
    shared->setBodyLimits({.inMemory = limits.inMemory, .unannouncedDownload = 64 << 10});
    // Puts the limits back when the test ends, also when a fatal assertion returns early.
    struct Restore {
        std::shared_ptr<Platform::Http::Session> session;
        Platform::Http::BodyLimits limits;
        ~Restore() { session->setBodyLimits(limits); }
    } restore{shared, limits};

    // Contents that never end, with no length announced: refused past the limit, nothing left.
    Emulator::Fault endless;
    endless.endless = true;
    service->addFault("download/photo", endless);
    EXPECT_EQ(transportFailure([&] { client->download("photo", oldDestination(), 7); }), TransportError::Kind::tooLarge);
    EXPECT_EQ(readFile(destination), "old");
    EXPECT_EQ(outFolder(), std::vector<std::string>{"contents.bin"});

    // A file larger than that limit whose reply announces its length is taken whole, and so are
    // contents that changed on the service since the listing gave another size.
    ASSERT_GT(large.size(), 64u << 10);
    // The listed sizes are 1 byte, far below the real one, and 10 << 20, or 10485760 bytes.
    // Neither cuts the file short nor makes the transfer fail. The contents are compared inside
    // EXPECT_TRUE so that a mismatch does not print the whole file.
    for (std::int64_t listed : {std::int64_t(1), std::int64_t(10) << 20}) {
        client->download("large", destination, listed);
        EXPECT_TRUE(readFile(destination) == large);
    }
}

TEST_F(ServiceCallsTest, AStalledTransferEndsWhenItsIdleLimitPassesOnTheClock) {
    // The idle limit is measured on the test clock, so minutes of silence pass in one step.
    DriveAPIClient::setDownloadIdleClock(clock);
    Emulator::Fault stall;
    stall.stallAfter = 1000;
    stall.stallFor = std::chrono::minutes(10);  // the emulator's own wait; stop() interrupts it
    service->addFault("download/large", stall);
    // The download blocks its caller, so it runs on another thread while this one moves the clock.
    auto result = std::async(std::launch::async, [&] {
        return transportFailure([&] { client->download("large", oldDestination(), 400 * 1024); });
    });
    // The transfer must be under way before the clock moves. Time that passes before the request
    // would not count as idle, and the download would then hang.
    ASSERT_TRUE(waitForDownloadRequest());
    clock->advance(std::chrono::seconds(301));
    // The 60 seconds are real time and only bound a hanging test. The result is collected before
    // the files are read, so the worker is finished with them.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), TransportError::Kind::timedOut);
    EXPECT_EQ(readFile(destination), "old");
    EXPECT_EQ(outFolder(), std::vector<std::string>{"contents.bin"});
}

TEST_F(ServiceCallsTest, AStoppedDownloadEndsAtOnceAndLeavesNoPartialFile) {
    Emulator::Fault stall;
    stall.stallAfter = 1000;
    stall.stallFor = std::chrono::minutes(10);
    service->addFault("download/large", stall);
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
        // No old file is written this time, so the folder must be empty afterwards: a stopped
        // download leaves neither a partial file nor an empty destination.
        return transportFailure([&] { client->download("large", destination, 400 * 1024, stop.get_token()); });
    });
    ASSERT_TRUE(waitForDownloadRequest());
    stop.request_stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), TransportError::Kind::cancelled);
    EXPECT_TRUE(outFolder().empty());
}

// MARK: New folders

TEST_F(ServiceCallsTest, ANewFolderIsAnnouncedWithTheFolderPayloadAndItsNameComposed) {
    const DriveNode sales = stored("sales");
    // The name is composed before it is sent, so the service and the returned node hold the same
    // form whatever the caller typed.
    DriveNode folder = client->createFolder("か\u3099いき", sales);  // "がいき", decomposed
    EXPECT_EQ(folder.name, "がいき");
    EXPECT_EQ(folder.nodeType, NodeType::folder);
    EXPECT_EQ(folder.parentNodeId, std::optional<std::string>("sales"));

    auto sent = lastBody("nodes/modify");
    EXPECT_EQ(sent["nodeType"], "folder");
    EXPECT_EQ(sent["name"], "がいき");
    EXPECT_EQ(sent["parentDirectory"], sales.path());
    EXPECT_EQ(sent["parentNodeId"], "sales");
    EXPECT_EQ(sent["nodeId"], folder.nodeId);
    // A UUID is written in groups of 8, 4 and 4 digits with hyphens at positions 8 and 13, so
    // position 14 is the first digit of the third group, which holds the version. The client makes
    // the id itself, and the returned node carries the same one.
    EXPECT_EQ(sent["nodeId"].get<std::string>().substr(14, 1), "7");  // a version-7 UUID
    EXPECT_EQ(sent["size"], 0);
    EXPECT_EQ(sent["allocationSize"], 0);
    EXPECT_EQ(sent["attributes"], 16);
    for (const char* key : {"serverTimestamp", "hash", "fileProtected"}) EXPECT_TRUE(sent[key].is_null()) << key;
    // All times come from one moment. The test clock stands still, so they can be compared
    // exactly, here and in the two lines below.
    for (const char* key : {"lastAccessTime", "lastWriteTime", "changeTime"}) EXPECT_EQ(sent[key], sent["creationTime"]) << key;
    EXPECT_EQ(sent["creationTime"], DriveAPIDate::preciseString(clock->now()));
    EXPECT_EQ(sent["driveTimestamp"], DriveAPIDate::driveTicks(clock->now()));
    EXPECT_EQ(sent["driveId"], DriveAPIClient::driveId());
    EXPECT_EQ(sent["isTemporaryFile"], false);
    EXPECT_EQ(sent["virusScanStatus"], 0);
    for (const char* key : {"viewPermission", "editPermission", "adminPermission"}) EXPECT_EQ(sent[key], true) << key;
}

TEST_F(ServiceCallsTest, AFolderOfTheSameNameIsTheNewFolderAndOtherRefusalsThrow) {
    const DriveNode shared = stored("shared");
    // When the name is taken by a folder, the existing one is returned as if it had just been
    // made, so repeating a creation does no harm. A file of that name cannot stand in for a
    // folder, so the next call throws and carries the file's node.
    EXPECT_EQ(client->createFolder("営業部", shared).nodeId, "sales");

    auto conflict = VelmoraTest::apiError([&] { client->createFolder("メモ.txt", shared); });
    EXPECT_EQ(conflict.kind(), DriveAPIError::Case::conflict);
    ASSERT_TRUE(conflict.serverNode());
    EXPECT_EQ(conflict.serverNode()->nodeId, "memo");

    struct Case {
        Emulator::ScriptedResult result;
        DriveAPIError::Case expected;
        std::int64_t status;
    };
    // Status 3 is read together with its reason: max_depth and over_limit_zone mean the depth
    // limit, and without a reason it stays syncFailed with status 3. The status is kept for
    // syncFailed alone here; a conflict or a depth limit reports 0.
    const std::vector<Case> cases = {
        {{1, std::nullopt, false}, DriveAPIError::Case::conflict, 0},
        {{3, std::string("max_depth"), true}, DriveAPIError::Case::folderDepthLimit, 0},
        {{3, std::string("over_limit_zone"), true}, DriveAPIError::Case::folderDepthLimit, 0},
        {{3, std::nullopt, true}, DriveAPIError::Case::syncFailed, 3},
        {{2, std::nullopt, true}, DriveAPIError::Case::syncFailed, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.status);
        service->scriptNodeResult("nodes/modify", c.result);
        auto error = VelmoraTest::apiError([&] { client->createFolder("新しいフォルダ", shared); });
        EXPECT_EQ(error.kind(), c.expected);
        EXPECT_EQ(error.status(), c.status);
        if (c.expected == DriveAPIError::Case::conflict) {
            EXPECT_FALSE(error.serverNode());
        }
    }

    // A success without a node is an error for a new folder, because the caller needs the node to
    // go on. An empty body fails one step earlier, while it is being decoded.
    service->addFault("nodes/modify", answer(200, R"({"status": 0})"));
    EXPECT_EQ(VelmoraTest::apiError([&] { client->createFolder("新しいフォルダ", shared); }).kind(),
              DriveAPIError::Case::invalidResponse);
    service->addFault("nodes/modify", answer(200, ""));
    EXPECT_THROW(client->createFolder("新しいフォルダ", shared), DecodingError);
}

// MARK: Moves and renames

TEST_F(ServiceCallsTest, ARenameSendsTheNewNameComposedAndTheStoredNodeAsItsSource) {
    const DriveNode memo = stored("memo");
    auto renamed = client->rename(memo, "メモ2.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "メモ2.txt");
    // A base folder's child keeps its place under the base after placement.
    EXPECT_EQ(renamed->parentNodeId, memo.parentNodeId);

    // The photo's name is given decomposed, to show that renames compose it too.
    client->rename(*DriveSharedState::openMetadataStore().node("photo"), "ha\u0308.jpg");  // "hä.jpg", decomposed
    auto sent = lastBody("nodes/move");
    // The body holds three members and the target must come first. overwrittenNode is sent as an
    // explicit null rather than left out.
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.begin().key(), "targetNode");
    EXPECT_TRUE(sent["overwrittenNode"].is_null());
    EXPECT_EQ(sent["targetNode"]["name"], "hä.jpg");
    EXPECT_EQ(sent["sourceNode"]["name"], "写真.jpg");
    // The source names the parent the service gave before placement.
    ASSERT_TRUE(stored("photo").promotedFromParentNodeId);
    EXPECT_EQ(sent["sourceNode"]["parentNodeId"], *stored("photo").promotedFromParentNodeId);
    auto target = sent["targetNode"], source = sent["sourceNode"];
    // With the names removed the two nodes must be equal, so a rename changes nothing else by
    // accident.
    target.erase("name");
    source.erase("name");
    EXPECT_EQ(target, source);
}

TEST_F(ServiceCallsTest, AMoveSendsTheNewParentsOwnIdAndPath) {
    const DriveNode sales = stored("sales");
    auto moved = client->move(stored("memo"), sales);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parentNodeId, std::optional<std::string>("sales"));
    auto sent = lastBody("nodes/move");
    // The target takes both id and path from the new parent. If one of them stayed behind, the
    // node would describe two places at once.
    EXPECT_EQ(sent["targetNode"]["parentNodeId"], "sales");
    EXPECT_EQ(sent["targetNode"]["parentDirectory"], sales.path());
    EXPECT_EQ(sent["sourceNode"]["parentNodeId"], *stored("memo").promotedFromParentNodeId);
}

TEST_F(ServiceCallsTest, AMoveWithoutAReadableResultIsNoneAndRefusalsThrow) {
    const DriveNode memo = stored("memo"), sales = stored("sales");
    // The service accepted the move in all four replies, so an unreadable node is reported as no
    // result instead of a failure. Creating a folder is stricter and throws for the empty body and
    // for the status without a node.
    for (std::string body : {"", "{}", R"({"status": 0})", "[1]"}) {
        SCOPED_TRACE(body);
        service->addFault("nodes/move", answer(200, body));
        EXPECT_EQ(client->move(memo, sales), std::nullopt);
    }
    // Renames and moves share one endpoint and one mapping of refusals. This conflict carries the
    // service's node, unlike the scripted conflict in the folder test, whose last field is false.
    service->scriptNodeResult("nodes/move", {1, std::nullopt, true});
    auto conflict = VelmoraTest::apiError([&] { client->rename(memo, "x.txt"); });
    EXPECT_EQ(conflict.kind(), DriveAPIError::Case::conflict);
    EXPECT_TRUE(conflict.serverNode());
    service->scriptNodeResult("nodes/move", {3, std::string("max_depth"), true});
    EXPECT_EQ(VelmoraTest::apiError([&] { client->move(memo, sales); }).kind(), DriveAPIError::Case::folderDepthLimit);
    service->scriptNodeResult("nodes/move", {2, std::nullopt, true});
    EXPECT_EQ(VelmoraTest::apiError([&] { client->move(memo, sales); }).status(), 2);
    // A failed HTTP reply is not an unreadable result: it throws with its status, so the caller
    // does not take the move as done.
    service->addFault("nodes/move", answer(500, "busy"));
    EXPECT_EQ(VelmoraTest::apiError([&] { client->move(memo, sales); }).status(), 500);
}

}  // namespace
}  // namespace ExtensionTest
