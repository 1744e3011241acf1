/*
 * Runs the client's listing calls against the emulator: single index requests, the updated
 * listing, the change feed, a subtree and the full tree. A subtree is asked for whole, and walked
 * level by level only if the reply says exceedsLimit. The full tree asks for the top level and
 * then lists each node found there at the same time. Most tests compare the emulator's request log
 * with the expected queries and the returned ids with the seed. Queued faults are used up in
 * order, one per matching request, before the emulator answers by itself.
 */
#include "tests/Client/ClientFixture.h"

#include "Platform/Files.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveListingCheck.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace ClientTest {
namespace {

using namespace std::chrono_literals;

// Docs: Sub1 (four files), Sub2 (one file), a.txt; Empty; Third (one file).
const json driveSeed = {
    {"drive",
     {{{"type", "base"},
       {"name", "Docs"},
       {"id", "docs"},
       {"children",
        {{{"type", "folder"},
          {"name", "Sub1"},
          {"id", "sub1"},
          {"children",
           {{{"type", "file"}, {"name", "x1"}, {"id", "x1"}, {"content", "1"}},
            {{"type", "file"}, {"name", "x2"}, {"id", "x2"}, {"content", "2"}},
            {{"type", "file"}, {"name", "x3"}, {"id", "x3"}, {"content", "3"}},
            {{"type", "file"}, {"name", "x4"}, {"id", "x4"}, {"content", "4"}}}}},
         {{"type", "folder"},
          {"name", "Sub2"},
          {"id", "sub2"},
          {"children", {{{"type", "file"}, {"name", "y1"}, {"id", "y1"}, {"content", "y"}}}}},
         {{"type", "file"}, {"name", "a.txt"}, {"id", "a"}, {"content", "a"}}}}},
      {{"type", "base"}, {"name", "Empty"}, {"id", "empty"}},
      {{"type", "base"},
       {"name", "Third"},
       {"id", "third"},
       {"children", {{{"type", "file"}, {"name", "t1"}, {"id", "t1"}, {"content", "t"}}}}}}}};

// Gives each test the seeded drive, a signed-in account with its device, and helpers that reduce
// requests and nodes to plain strings, so that whole sequences can be compared at once.
class NodeListingTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        addAccount(account());
        service->seed(driveSeed);
        tokens = service->issueTokens(7);
    }

    // A client whose placement hook marks every node and counts its calls.
    std::unique_ptr<DriveAPIClient> markingClient() {
        // The hook gets the list by value and returns the changed one, so a node without the mark
        // has not been through it. A call adds one to placements however many nodes the list
        // holds.
        return makeClient(tokens, device, std::nullopt, [this](std::vector<DriveNode> nodes) {
            ++placements;
            for (auto& node : nodes) node.promotedFromParentNodeId = "placed";
            return nodes;
        });
    }

    // Returns the raw query strings in log order. Where listings run at the same time that order
    // is not fixed, and the caller has to sort before comparing.
    std::vector<std::string> indexQueries() {
        std::vector<std::string> queries;
        for (const auto& record : service->requests("nodes/index-with-limit")) queries.push_back(record.query);
        return queries;
    }

    static std::vector<std::string> ids(const std::vector<DriveNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) out.push_back(node.nodeId);
        return out;
    }

    // A delay of a minute plays a request that hangs. With a status, that status and an empty
    // object are the answer once the delay is over.
    static Emulator::Fault delayed(std::chrono::milliseconds delay, std::optional<int> status = std::nullopt) {
        Emulator::Fault fault;
        fault.delay = delay;
        fault.status = status;
        fault.body = "{}";
        return fault;
    }

    Emulator::TokenPair tokens;
    // Atomic because listings that run at the same time can call the hook from different threads.
    std::atomic<int> placements{0};
};

TEST_F(NodeListingTest, QueryShapesOfTheListingRequests) {
    auto client = markingClient();
    client->fetchIndex(std::nullopt, std::nullopt);
    client->fetchIndex("docs", 1);
    client->fetchIndex(std::nullopt, 2);
    // The seed has no node with the next id, so the answer is scripted; only the query it produces
    // matters.
    service->addFault("nodes/index-with-limit", answer(200, R"({"nodes": []})"));
    client->fetchIndex("a/b&c d", std::nullopt);  // an id from outside stays one query value
    // An absent id or depth is left out, not sent empty. In the last id the slash, the ampersand
    // and the space become %2F, %26 and %20, so the ampersand cannot start a second parameter.
    EXPECT_EQ(indexQueries(), (std::vector<std::string>{"", "id=docs&depth=1", "depth=2", "id=a%2Fb%26c%20d"}));

    const Platform::TimePoint since(std::chrono::seconds(1714532645) + std::chrono::milliseconds(678));  // 2024-05-01T03:04:05.678Z
    // More than two nodes are seeded, so a limit of 2 cuts the list and the flag has to arrive as
    // true. The time asked for travels in the path with its milliseconds, and the query stays
    // empty.
    service->setUpdatedLimit(2);
    auto updated = client->fetchUpdated(since);
    EXPECT_EQ(updated.nodeIds.size(), 2u);
    EXPECT_EQ(updated.exceedsLimit, std::optional<bool>(true));
    auto records = service->requests("nodes/updated-with-limit/2024-05-01T03:04:05.678Z");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].query, "");

    // The emulator offers no change feed, so its answers are scripted here.
    service->addFault("nodes/sync-changes", answer(200, R"({"nextCursor": "n1"})"));
    service->addFault("nodes/sync-changes",
                      answer(200, R"({"changes": [{"nodeId": "c", "nodeType": "file", "name": "c"}], "nextCursor": "n2"})"));
    // The listings above share the hook, so only the difference from this point counts.
    const int before = placements;
    // A reply without a changes field leaves it absent, which a caller can tell from an empty
    // list.
    auto first = client->fetchSyncChanges(std::nullopt, 100);
    EXPECT_FALSE(first.changes.has_value());
    EXPECT_EQ(placements, before);  // nothing to place
    auto second = client->fetchSyncChanges("c&d=e", 50);
    ASSERT_TRUE(second.changes);
    EXPECT_EQ(second.changes->at(0).promotedFromParentNodeId, std::optional<std::string>("placed"));
    EXPECT_EQ(second.nextCursor, "n2");
    auto feed = service->requests("nodes/sync-changes");
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[0].query, "limit=100");
    // The cursor is encoded like an id: sent as it is, c&d=e would be read as cursor c and a
    // further parameter d.
    EXPECT_EQ(feed[1].query, "limit=50&cursor=c%26d%3De");
}

// A listing is checked before anything takes it: a node that does not lie in the folder asked for,
// an id or a name no file can have, or a node listed twice refuse the whole answer as one that could
// not be read. What the service legitimately lists passes. (Where the nodes go in the tree is checked
// where they are stored.)
TEST_F(NodeListingTest, AListingThatDoesNotFitWhatWasAskedForIsRefusedWhole) {
    auto client = makeClient(tokens, device);
    // Builds a node as the service would send it. Without a parent the field is still there as
    // null, while a missing directory leaves its field out.
    auto node = [](const std::string& id, const std::string& name, std::optional<std::string> parent,
                   std::optional<std::string> directory = std::nullopt, const std::string& type = "file") {
        json n = {{"nodeId", id}, {"nodeType", type}, {"name", name}, {"parentNodeId", nullptr}};
        if (parent) n["parentNodeId"] = *parent;
        if (directory) n["parentDirectory"] = *directory;
        return n;
    };
    // A proper child of Sub1. Next to a bad node it shows that one misfit refuses the whole
    // answer; in the accepted cases it is an ordinary entry.
    const json x1 = node("x1", "x1", "sub1", "/Docs/Sub1");
    struct Case {
        std::string name;
        std::optional<std::string> folder;
        std::optional<std::int64_t> depth;
        json nodes;
        bool refused;
    };
    // Several cases work as pairs. In a subtree of docs, x1 names sub1 as its parent, so it is
    // refused when sub1 is missing from the answer and passes when sub1 is there. A child of sub1
    // must name sub1, but the children of the base folder docs may name area-docs. At the top
    // level with depth 1 a node inside a folder is refused, while depth 2 admits the children of
    // Docs.
    const std::vector<Case> cases = {
        {"a top-level node whose name and id leave the folder", "sub1", 1, {node("../../etc", "../x", std::nullopt)}, true},
        {"a top-level node with a plain name", "sub1", 1, {x1, node("x", "x", std::nullopt)}, true},
        {"a node of another folder", "sub1", 1, {x1, node("y1", "y1", "sub2", "/Docs/Sub2")}, true},
        {"an empty name", "sub1", 1, {node("n", "", "sub1")}, true},
        {"the name .", "sub1", 1, {node("n", ".", "sub1")}, true},
        {"the name ..", "sub1", 1, {node("n", "..", "sub1")}, true},
        {"a name holding a slash", "sub1", 1, {node("n", "a/b", "sub1")}, true},
        {"a name holding NUL", "sub1", 1, {node("n", std::string("a\0b", 3), "sub1")}, true},
        {"the id ..", "sub1", 1, {node("..", "n", "sub1")}, true},
        {"an id holding a slash", "sub1", 1, {node("a/b", "n", "sub1")}, true},
        {"an empty id", "sub1", 1, {node("", "n", "sub1")}, true},
        {"the same node twice", "sub1", 1, {x1, x1}, true},
        {"a node below one the subtree lacks", "docs", std::nullopt, {node("x1", "x1", "sub1", "/Docs/Sub1")}, true},
        {"a node with a parent at the top level", std::nullopt, 1, {node("docs", "Docs", std::nullopt, "/", "base"), x1}, true},
        {"the folder itself with its children", "sub1", 1, {node("sub1", "Sub1", "area-docs", "/Docs", "folder"), x1}, false},
        {"a base folder's children under the service's own parent id", "docs", 1,
         {node("sub1", "Sub1", "area-docs", "/Docs", "folder"), node("a", "a.txt", "area-docs", "/Docs")}, false},
        {"the top level with base folders naming a parent id and an empty one, and a node without a parent", std::nullopt, 1,
         {node("docs", "Docs", "area-top", "/", "base"), node("s", "S", "", "/", "base"), node("loose", "loose.txt", std::nullopt, "/")}, false},
        {"a whole subtree", "docs", std::nullopt, {node("sub1", "Sub1", "area-docs", "/Docs", "folder"), x1}, false},
        {"the top level with a base folder's children", std::nullopt, 2,
         {node("docs", "Docs", std::nullopt, "/", "base"), node("sub1", "Sub1", "area-docs", "/Docs", "folder")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with a depth are read in memory and those without one through a temporary file, so
        // the check is met on both ways.
        service->addFault("nodes/index-with-limit", answer(200, json{{"nodes", c.nodes}}.dump()));
        if (c.refused) {
            // Read as an answer that could not be decoded, by every caller.
            EXPECT_THROW(client->fetchIndex(c.folder, c.depth), DriveListingCheck::Refused);
        } else {
            // An accepted answer keeps every node, including the folder asked for when the service
            // lists it too.
            EXPECT_EQ(client->fetchIndex(c.folder, c.depth).nodes.size(), c.nodes.size());
        }
        // Removes an answer the case may have left over, so the next case meets only its own.
        service->clearFaults();
    }
    // Code that catches DecodingError has to catch a refused listing as well.
    static_assert(std::is_base_of_v<DecodingError, DriveListingCheck::Refused>);
}

TEST_F(NodeListingTest, UpdatedListingWithoutIdsPassesTheFlagOnAfterOneRequestOrTwoAfterA401) {
    auto client = markingClient();
    for (bool unauthorizedFirst : {false, true}) {
        SCOPED_TRACE(unauthorizedFirst);
        // Both rounds share one emulator, so the log is emptied to count the requests of this
        // round alone.
        service->clearRequests();
        // The time asked for is part of the path, hence the star here and the comparison by prefix
        // below.
        if (unauthorizedFirst) service->addFault("nodes/updated-with-limit/*", answer(401));
        service->addFault("nodes/updated-with-limit/*", answer(200, R"({"exceedsLimit": true})"));
        auto updated = client->fetchUpdated(clock->now());
        EXPECT_TRUE(updated.nodeIds.empty());
        EXPECT_EQ(updated.exceedsLimit, std::optional<bool>(true));
        std::size_t listings = 0;
        for (const auto& record : service->requests())
            if (record.path.starts_with("/api/v1/nodes/updated-with-limit/")) ++listings;
        EXPECT_EQ(listings, unauthorizedFirst ? 2u : 1u);
    }
}

TEST_F(NodeListingTest, SubtreeIsOneRequestUnlessCutShortThenLevelByLevelIntoContainersOnly) {
    auto client = markingClient();
    auto whole = client->fetchSubtree("docs");
    // The order goes by level, not by branch: first the three children of Docs, then the files of
    // Sub1, then the one of Sub2.
    EXPECT_EQ(ids(whole), (std::vector<std::string>{"sub1", "sub2", "a", "x1", "x2", "x3", "x4", "y1"}));
    EXPECT_EQ(indexQueries(), (std::vector<std::string>{"id=docs"}));

    // Docs (8 nodes) and Sub1 (4) exceed a limit of 3; Sub2 (1) does not; files get no request.
    service->clearRequests();
    service->setListingLimit(3);
    auto paged = client->fetchSubtree("docs");
    // Docs is tried whole, found cut and asked for one level; each folder found there is then
    // tried whole in the same way. A one-level listing is taken as it comes: the one for Sub1
    // still brings all four files although the limit is 3. That is why the ids and their order
    // match the uncut listing.
    EXPECT_EQ(indexQueries(),
              (std::vector<std::string>{"id=docs", "id=docs&depth=1", "id=sub1", "id=sub1&depth=1", "id=sub2"}));
    EXPECT_EQ(ids(paged), (std::vector<std::string>{"sub1", "sub2", "a", "x1", "x2", "x3", "x4", "y1"}));
    // The nodes come from several replies, and those of each reply must have been through the
    // hook.
    for (const auto& node : paged) EXPECT_EQ(node.promotedFromParentNodeId, std::optional<std::string>("placed"));
}

// What a cut listing holds is listed again level by level, so it is not read: a node in it that no
// decoder could read does not fail the listing.
TEST_F(NodeListingTest, ACutListingIsListedAgainLevelByLevelWithoutReadingItsNodes) {
    auto client = markingClient();
    // The id is a number where a string belongs, so decoding this node would throw.
    const json unreadable = {{"nodeId", 1}, {"nodeType", "file"}, {"name", "x1"}};
    service->addFault("nodes/index-with-limit?id=docs",
                      answer(200, json{{"nodes", json::array({unreadable})}, {"exceedsLimit", true}}.dump()));
    auto listed = client->fetchSubtree("docs");
    // Only the first reply was cut. Sub1 and Sub2 fit when asked for whole, so neither gets a
    // depth=1 request.
    EXPECT_EQ(indexQueries(), (std::vector<std::string>{"id=docs", "id=docs&depth=1", "id=sub1", "id=sub2"}));
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"sub1", "sub2", "a", "x1", "x2", "x3", "x4", "y1"}));
}

TEST_F(NodeListingTest, AWholeListingGoesThroughAPrivateFileThatNeverStays) {
    auto client = markingClient();
    // Finds listing files by the start of their name, since rfind from position 0 matches only
    // there. The check depends on the client using this prefix in this directory.
    auto leftovers = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Platform::Files::privateTemporaryDirectory()))
            if (entry.path().filename().string().rfind("vmdrive-list-", 0) == 0) names.push_back(entry.path().string());
        return names;
    };

    EXPECT_EQ(ids(client->fetchSubtree("sub1")), (std::vector<std::string>{"x1", "x2", "x3", "x4"}));
    EXPECT_TRUE(leftovers().empty());

    // Refusals read as they do in memory.
    service->addFault("nodes/index-with-limit", answer(403, errorBody("DEVICE_STOPPED")));
    auto refused = apiError([&] { client->fetchSubtree("sub1"); });
    EXPECT_EQ(refused.kind(), DriveAPIError::Case::deviceRestricted);
    // The device status has to be read from the error body even though a whole listing is received
    // through a file.
    EXPECT_EQ(refused.deviceStatus(), DriveDeviceStatus::stopped);
    service->addFault("nodes/index-with-limit", answer(500, errorBody("BROKEN")));
    auto failed = apiError([&] { client->fetchSubtree("sub1"); });
    EXPECT_EQ(failed.status(), 500);
    // The error carries the reply's text itself, so it stays complete after the file is gone.
    EXPECT_EQ(failed.body(), errorBody("BROKEN"));
    // The answer breaks off after 5 bytes. That must be a transport error, not a short listing,
    // and the half-written file has to go too.
    service->addFault("nodes/index-with-limit", broken());
    EXPECT_THROW(client->fetchSubtree("sub1"), Platform::TransportError);
    EXPECT_TRUE(leftovers().empty());

    // An expired token is renewed once and the listing sent again into a new file.
    service->expireAccessTokens();
    // Sub2 holds one file, so a size of 1 shows that only the resent reply was read and nothing of
    // the refused one was mixed in.
    EXPECT_EQ(client->fetchSubtree("sub2").size(), 1u);
    EXPECT_EQ(tokensUpdated, 1);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(NodeListingTest, AFolderListedBelowItselfIsADecodingErrorNotAnEndlessDescent) {
    auto client = markingClient();
    // No nodes but the flag set: this sends the client from the whole listing to the one-level
    // request.
    const json cut = {{"nodes", json::array()}, {"exceedsLimit", true}};
    struct Case {
        std::string name;
        std::vector<json> replies;  // in request order
        std::vector<std::string> queries;
    };
    // A level that lists the given folder (as the service shows it) as a child.
    auto level = [&](const std::string& id) { return json{{"nodes", json::array({*service->node(id)})}}; };
    // In the first case the level of Docs lists Docs, and the second reply ends it. In the second
    // case Docs leads to sub1, whose level leads back to docs: four replies, four requests, and no
    // fifth for the folder already being listed.
    const std::vector<Case> cases = {
        {"itself", {cut, level("docs")}, {"id=docs", "id=docs&depth=1"}},
        {"its parent", {cut, level("sub1"), cut, level("docs")}, {"id=docs", "id=docs&depth=1", "id=sub1", "id=sub1&depth=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearRequests();
        for (const auto& reply : c.replies) service->addFault("nodes/index-with-limit", answer(200, reply.dump()));
        EXPECT_THROW(client->fetchSubtree("docs"), DecodingError);
        EXPECT_EQ(indexQueries(), c.queries);
        service->clearFaults();
    }
}

TEST_F(NodeListingTest, AServiceInventingAFolderAtEveryLevelEndsAtTheDepthLimit) {
    auto client = markingClient();
    client->setFolderDepthLimit(3);
    EXPECT_EQ(client->folderDepthLimit(), 3);
    const json cut = {{"nodes", json::array()}, {"exceedsLimit", true}};
    // Every level is cut short and holds one folder never seen before; a hundred levels are on offer.
    json folder = *service->node("sub1");
    for (int level = 1; level <= 100; ++level) {
        // A new id each time keeps the descent from ending as a folder listed below itself, so
        // only the depth limit can stop it.
        folder["nodeId"] = "invented-" + std::to_string(level);
        // Each folder uses two replies, a cut one and then the level with the next invented
        // folder. With a limit of 3 the pairs go to Docs, invented-1, invented-2 and invented-3,
        // which makes 8 requests; invented-4 is refused before it is asked for.
        service->addFault("nodes/index-with-limit", answer(200, cut.dump()));
        service->addFault("nodes/index-with-limit", answer(200, json{{"nodes", json::array({folder})}}.dump()));
    }
    try {
        client->fetchSubtree("docs");
        ADD_FAILURE() << "the listing went on without end";
    } catch (const DecodingError& error) {
        // The text is compared because a folder listed below itself throws the same type, and that
        // would pass here unnoticed.
        EXPECT_NE(std::string(error.what()).find("depth limit of 3"), std::string::npos) << error.what();
    }
    // Folders at levels 1 to 3 are listed (each whole, then by level); the fourth is refused.
    EXPECT_EQ(indexQueries().size(), 2u * 4u);

    // The limit comes from the session; none, or a value below 1, reads as the generous fallback.
    client->setFolderDepthLimit(std::nullopt);
    EXPECT_EQ(client->folderDepthLimit(), DriveAPIClient::fallbackFolderDepthLimit);
    client->setFolderDepthLimit(0);
    EXPECT_EQ(client->folderDepthLimit(), DriveAPIClient::fallbackFolderDepthLimit);
}

TEST_F(NodeListingTest, AListingReplyWithoutEndFailsAsTooLargeAndLeavesNoFile) {
    auto client = markingClient();
    // 64 << 10 is 65536 bytes. One limit bounds replies held in memory, the other downloads that
    // do not announce their length; small values let an endless reply reach them soon.
    client->session()->setBodyLimits({.inMemory = 64 << 10, .unannouncedDownload = 64 << 10});
    Emulator::Fault endless;
    endless.endless = true;
    // A depth of 1 is read in memory and no depth goes through a file, so the two rounds reach
    // both limits.
    for (auto depth : {std::optional<std::int64_t>(1), std::optional<std::int64_t>()}) {  // in memory, through a file
        SCOPED_TRACE(depth ? "in memory" : "through a file");
        service->addFault("nodes/index-with-limit", endless);
        try {
            client->fetchIndex("docs", depth);
            ADD_FAILURE() << "an endless reply was taken";
        } catch (const Platform::TransportError& error) {
            // The kind sets this apart from a broken connection or a cancelled request, which are
            // transport errors as well.
            EXPECT_EQ(error.kind, Platform::TransportError::Kind::tooLarge);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(Platform::Files::privateTemporaryDirectory()))
        EXPECT_NE(entry.path().filename().string().rfind("vmdrive-list-", 0), 0u) << entry.path();
    // A listing within the limits still reads.
    EXPECT_EQ(ids(client->fetchSubtree("sub1")), (std::vector<std::string>{"x1", "x2", "x3", "x4"}));
}

TEST_F(NodeListingTest, FullTreeListsEveryTopLevelNodeOfAnyTypeConcurrently) {
    auto client = markingClient();
    // The emulator's top level holds only base folders; this answer puts a file there too (the
    // id of a real file, whose own listing is empty).
    service->addFault("nodes/index-with-limit",
                      answer(200, json({{"nodes",
                                         {{{"nodeId", "docs"}, {"nodeType", "base"}, {"name", "Docs"}},
                                          {{"nodeId", "a"}, {"nodeType", "file"}, {"name", "top.txt"}},
                                          {{"nodeId", "third"}, {"nodeType", "base"}, {"name", "Third"}}}}})
                                       .dump()));
    auto tree = client->fetchFullTree();
    auto got = ids(tree);
    // Three top-level nodes, eight below Docs and one below Third. The listing of the file is
    // empty and adds nothing.
    ASSERT_EQ(got.size(), 3u + 8u + 1u);
    // The top level comes first and in the service's order. What follows comes from listings
    // running at the same time, so it is sorted before comparing. The id a is in both parts
    // because the scripted file borrows it from the one in Docs, and neither entry is dropped.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), (std::vector<std::string>{"docs", "a", "third"}));
    std::vector<std::string> rest(got.begin() + 3, got.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"a", "sub1", "sub2", "t1", "x1", "x2", "x3", "x4", "y1"}));
    auto queries = indexQueries();
    // One request for the top level and one for each node in it, the file included.
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_EQ(queries[0], "depth=1");
    std::vector<std::string> subListings(queries.begin() + 1, queries.end());
    std::sort(subListings.begin(), subListings.end());
    EXPECT_EQ(subListings, (std::vector<std::string>{"id=a", "id=docs", "id=third"}));

    // An empty drive: one request, nothing listed.
    service->clearRequests();
    service->addFault("nodes/index-with-limit", answer(200, R"({"nodes": []})"));
    EXPECT_TRUE(client->fetchFullTree().empty());
    EXPECT_EQ(indexQueries().size(), 1u);
}

// One sub-listing is busy in the placement hook, one hangs on the network, and the third fails.
// The failure cancels the hanging one and is thrown only once the busy one has ended too.
TEST_F(NodeListingTest, FailingSubListingSurfacesOnlyAfterTheOthersHaveEnded) {
    // Guards calls and the two flags, which the hook and the test thread both touch.
    std::mutex mutex;
    std::condition_variable changed;
    bool hookEntered = false, hookReleased = false;
    // Hands out rising numbers, so comparing hookExit with failureSeen tells which happened first.
    std::atomic<int> events{0};
    int hookExit = 0, failureSeen = 0;

    int calls = 0;
    auto client = makeClient(tokens, device, std::nullopt, [&](std::vector<DriveNode> nodes) {
        std::unique_lock lock(mutex);
        if (++calls == 2) {  // the first sub-listing's reply (the first call is the top level)
            hookEntered = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test thread can set the flag and other hook calls
            // can get in.
            changed.wait(lock, [&] { return hookReleased; });
            hookExit = ++events;
        }
        return nodes;
    });
    // In order of arrival: the top level, a sub-listing answered at once, one that hangs for a
    // minute, and one that fails a second later (when the others are surely under way).
    service->addFault("nodes/index-with-limit", Emulator::Fault{});
    // A fault with nothing set uses up its turn and leaves the answer to the emulator. That keeps
    // the two delayed ones for the third and fourth request.
    service->addFault("nodes/index-with-limit", Emulator::Fault{});
    service->addFault("nodes/index-with-limit", delayed(60s));
    service->addFault("nodes/index-with-limit", delayed(1s, 500));

    const auto started = std::chrono::steady_clock::now();
    // The call cannot return while the hook is held, so it runs on a thread of its own. The error
    // is caught there to give failureSeen its number as soon as the call throws.
    auto result = std::async(std::launch::async, [&] {
        try {
            client->fetchFullTree();
        } catch (const DriveAPIError& error) {
            failureSeen = ++events;
            return std::optional<DriveAPIError>(error);
        }
        return std::optional<DriveAPIError>();
    });

    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return hookEntered; }));
    }
    // Wait until the service has answered the failing sub-listing.
    auto failed = [&] {
        auto records = service->requests("nodes/index-with-limit");
        return std::any_of(records.begin(), records.end(), [](const auto& r) { return r.status == 500; });
    };
    // Looks every 10 ms, at most 3000 times, so for about 30 seconds.
    for (int i = 0; i < 3000 && !failed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(failed());
    // The 500 has been answered by now, but one sub-listing still sits in the hook, so the call
    // must stay silent for these 300 ms.
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "thrown while a sub-listing was still busy";
    {
        // The flag is set under the mutex so that the hook cannot miss it between testing it and
        // going to sleep.
        std::lock_guard lock(mutex);
        hookReleased = true;
    }
    changed.notify_all();

    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the hanging sub-listing was not cancelled";
    auto error = result.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error->status(), 500);
    // Two events are numbered: the hook leaving has to be 1 and the failure 2.
    EXPECT_LT(hookExit, failureSeen);
    // The hanging answer takes 60 seconds, so ending within 50 means it was cancelled and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
    // The top level and three sub-listings: the failure leads to no resend.
    EXPECT_EQ(service->requests("nodes/index-with-limit").size(), 4u);
}

TEST_F(NodeListingTest, CancellingTheCallerCancelsEverySubListing) {
    auto client = markingClient();
    service->addFault("nodes/index-with-limit", Emulator::Fault{});
    // The seed has three top-level folders and each of their listings hangs for a minute, so only
    // the stop request can end the call within the 30 seconds allowed below.
    for (int i = 0; i < 3; ++i) service->addFault("nodes/index-with-limit", delayed(60s));
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] { client->fetchFullTree(stop.get_token()); });
    // The stop has to come after all four requests have arrived, or a sub-listing might never have
    // started and its cancelling would go untested.
    for (int i = 0; i < 3000 && service->requests("nodes/index-with-limit").size() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service->requests("nodes/index-with-limit").size(), 4u);
    stop.request_stop();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    try {
        // Rethrows here what the call threw on its own thread.
        result.get();
        ADD_FAILURE() << "no failure";
    } catch (const Platform::TransportError& error) {
        EXPECT_EQ(error.kind, Platform::TransportError::Kind::cancelled);
    }
}

TEST_F(NodeListingTest, PlacementHookIsNotCalledForAbsentNodesAndNodesStayAsDecodedWithoutOne) {
    auto client = markingClient();
    // No node in, no node out, and the hook is left alone.
    EXPECT_FALSE(client->placed(std::nullopt));
    NodeModifyResponse empty;
    empty.status = 0;
    client->placedResponse(empty);
    EXPECT_EQ(placements, 0);

    NodeModifyResponse both = empty;
    both.targetNode = DriveNode::decode(R"({"nodeId": "t", "nodeType": "file", "name": "t"})");
    both.conflictNode = DriveNode::decode(R"({"nodeId": "c", "nodeType": "file", "name": "c"})");
    // The marks are checked on the response handed back, so the result has to be assigned.
    both = client->placedResponse(both);
    // The target and the conflict node reach the hook in separate calls, which makes 2.
    EXPECT_EQ(placements, 2);
    EXPECT_EQ(both.targetNode->promotedFromParentNodeId, std::optional<std::string>("placed"));
    EXPECT_EQ(both.conflictNode->promotedFromParentNodeId, std::optional<std::string>("placed"));

    // This client has no hook, so its nodes show what decoding alone yields.
    auto plain = makeClient(tokens, device);
    auto listed = plain->fetchIndex("docs", 1);
    ASSERT_EQ(listed.nodes.size(), 3u);
    EXPECT_EQ(listed.exceedsLimit, std::optional<bool>(false));
    EXPECT_EQ(listed.nodes[0].parentNodeId, std::optional<std::string>("area-docs"));  // as the service sent it
    EXPECT_FALSE(listed.nodes[0].promotedFromParentNodeId);
}

}  // namespace
}  // namespace ClientTest
