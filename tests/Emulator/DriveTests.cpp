/*
 * Drives the emulated drive service over HTTP and checks status codes, JSON bodies and the tree
 * they leave behind. GoogleTest builds a new fixture for each test, so SetUp seeds the same small
 * tree and issues a token for user 7 before each one. Requests go through the fixture's get, post
 * and postChunk, while the service object serves as a back door: it reads nodes directly, plays
 * another user's edits through withDrive, and sets limits, scripted answers and clock offsets.
 * Much of the checking rests on serverTimestamp, the version stamp that a client must send back
 * when it changes an existing node. A node is therefore read again after a change before it is
 * used in the next request that should succeed.
 */
#include "tests/Emulator/EmulatorFixture.h"

#include "Emulator/TimeText.h"

#include <zlib.h>

#include <algorithm>
#include <functional>

namespace EmulatorTest {
namespace {

// The one-letter ids of the seeded tree are used as literals all through the tests, as are the
// content lengths ("alpha" is 5 bytes). Changing the seed therefore shifts expected listings,
// sizes and hashes.
class DriveTest : public EmulatorFixture {
protected:
    // The base SetUp has to come first because the lines after it already use the service. File L
    // is seeded as protected by user 99, while the token belongs to user 7, so L stands for
    // somebody else's locked file. Folder E has no children and serves as a destination for moves.
    void SetUp() override {
        EmulatorFixture::SetUp();
        addAccount(account());
        service->seed({{"drive",
                        json::parse(R"([
            {"type": "base", "name": "共有フォルダ", "id": "B", "children": [
                {"type": "folder", "name": "docs", "id": "D", "children": [
                    {"type": "file", "name": "a.txt", "id": "A", "content": "alpha"},
                    {"type": "file", "name": "locked.txt", "id": "L", "content": "x",
                     "protectedBy": {"userId": 99, "userName": "佐藤"}}]},
                {"type": "folder", "name": "empty", "id": "E"},
                {"type": "file", "name": "top.txt", "id": "T", "content": "top"}]},
            {"type": "base", "name": "マイフォルダ", "id": "M"}])")}});
        token = service->issueTokens(7).accessToken;
    }

    // Keeps the order of the answer, so a comparison with a literal list also checks the listing
    // order. Callers that don't care about order sort first.
    std::vector<std::string> ids(const json& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n["nodeId"]);
        return out;
    }
    // Reads the stamp straight from the service without a request. The result of node() is
    // dereferenced unchecked, so the node must exist.
    std::string stampOf(const std::string& id) { return (*service->node(id))["serverTimestamp"]; }

    // The parentDirectory is the same fixed path whatever parent is passed. For a folder created
    // below docs it disagrees with parentNodeId, which lets a test see which of the two the
    // service goes by.
    json folderPayload(const std::string& id, const std::string& name, const std::string& parent) {
        return payload({{"nodeId", id}, {"nodeType", "folder"}, {"name", name}, {"parentDirectory", "/共有フォルダ"},
                        {"parentNodeId", parent}});
    }
    // Only announces a file. The contents follow as chunks under the uploadId that the answer
    // carries, and the size given here is what a commit is later checked against.
    json filePayload(const std::string& id, const std::string& name, const std::string& parent, std::int64_t size) {
        return payload({{"nodeId", id}, {"nodeType", "file"}, {"name", name}, {"parentNodeId", parent}, {"size", size}});
    }
    // The area id that a base folder's children carry as their parent.
    std::string areaOf(const std::string& childId) { return (*service->node(childId))["parentNodeId"]; }

    std::string token;
};

TEST_F(DriveTest, ListingsCarryPathsAreaParentsAndPageWithExceedsLimit) {
    auto whole = get("nodes/index-with-limit", token);
    ASSERT_EQ(whole.status, 200);
    // The order is breadth first: both bases, then the children of B, then the children of docs.
    // The indexes used below depend on it: 2 is docs, 5 is a.txt and 6 is locked.txt.
    EXPECT_EQ(ids(whole.body["nodes"]), (std::vector<std::string>{"B", "M", "D", "E", "T", "A", "L"}));
    EXPECT_EQ(whole.body["exceedsLimit"], false);
    const json& a = whole.body["nodes"][5];
    EXPECT_EQ(a["parentDirectory"], "/共有フォルダ/docs");
    EXPECT_EQ(a["parentNodeId"], "D");
    EXPECT_EQ(a["size"], 5);
    EXPECT_EQ(a["hash"], "d0e0396a");  // CRC-32 of "alpha"
    // Direct children of a base folder name the base's area as their parent, not the base itself.
    const json& docs = whole.body["nodes"][2];
    EXPECT_EQ(docs["parentDirectory"], "/共有フォルダ");
    EXPECT_NE(docs["parentNodeId"], "B");
    // The area id can be listed like a node id: one level below it lie docs, empty and top.txt,
    // the same three that B itself gives.
    EXPECT_EQ(get("nodes/index-with-limit?id=" + docs["parentNodeId"].get<std::string>() + "&depth=1", token).body["nodes"].size(), 3u);
    EXPECT_EQ(whole.body["nodes"][6]["fileProtected"]["userId"], 99);

    EXPECT_EQ(ids(get("nodes/index-with-limit?id=B&depth=1", token).body["nodes"]), (std::vector<std::string>{"D", "E", "T"}));
    EXPECT_EQ(ids(get("nodes/index-with-limit?depth=1", token).body["nodes"]), (std::vector<std::string>{"B", "M"}));
    EXPECT_EQ(get("nodes/index-with-limit?id=nope", token).status, 404);
    EXPECT_EQ(get("nodes/index-with-limit?depth=0", token).status, 422);

    // With a limit of 3, the full listing below B has five nodes (D, E, T, A, L), so it is cut to
    // three and flagged. The listing below D has only two and stays unflagged.
    service->setListingLimit(3);
    auto limited = get("nodes/index-with-limit?id=B", token);
    EXPECT_EQ(limited.body["exceedsLimit"], true);
    EXPECT_EQ(limited.body["nodes"].size(), 3u);
    // A single level is always listed whole.
    auto level = get("nodes/index-with-limit?id=B&depth=1", token);
    EXPECT_EQ(level.body["exceedsLimit"], false);
    EXPECT_EQ(level.body["nodes"].size(), 3u);
    EXPECT_EQ(get("nodes/index-with-limit?id=D", token).body["exceedsLimit"], false);
}

TEST_F(DriveTest, UpdatedSinceListsChangedFoldersAndRemovedNodes) {
    // Moves past the moment of seeding, so the first query finds nothing. The clock then stands
    // still while the two changes are made, which means changes made at the very instant of the
    // query time must be listed too.
    clock->advance(std::chrono::seconds(5));
    std::string since = Emulator::TimeText::format(clock->now());
    EXPECT_EQ(get("nodes/updated-with-limit/" + since, token).body["nodeIds"].size(), 0u);
    service->withDrive([](Emulator::Drive& drive) {
        drive.rename("A", "renamed.txt");  // bumps its folder D as well
        drive.remove("T");
    });
    auto changed = get("nodes/updated-with-limit/" + since, token);
    ASSERT_EQ(changed.status, 200);
    auto list = changed.body["nodeIds"].get<std::vector<std::string>>();
    std::sort(list.begin(), list.end());
    // Two edits give four ids: renaming A also touches its folder D, and removing T also touches
    // its folder B. The removed T is reported although it no longer exists. Sorting beforehand
    // keeps the check free of any order in the answer.
    EXPECT_EQ(list, (std::vector<std::string>{"A", "B", "D", "T"}));
    EXPECT_EQ(changed.body["exceedsLimit"], false);

    // Four ids are due, so a limit of 2 cuts the list and sets the flag. Which two remain is left
    // open.
    service->setUpdatedLimit(2);
    auto limited = get("nodes/updated-with-limit/" + since, token);
    EXPECT_EQ(limited.body["nodeIds"].size(), 2u);
    EXPECT_EQ(limited.body["exceedsLimit"], true);
    EXPECT_EQ(get("nodes/updated-with-limit/yesterday", token).status, 422);
    // A removed node is listed by id, and its own listing answers "not found".
    EXPECT_EQ(get("nodes/index-with-limit?id=T&depth=1", token).status, 404);
}

// The accepted form is UTC with exactly three decimals and a closing Z. The refused texts include
// other precisions, a missing Z, a numeric zone offset, a space instead of T, a day that doesn't
// exist (April 31) and hour 24. The +09:00 text names the same instant as the accepted one and is
// still refused, so it is the form that counts.
TEST_F(DriveTest, UpdatedSinceReadsOnlyTheTimeFormTheClientWrites) {
    struct Case {
        std::string text;
        int status;
    };
    for (const Case& c : {Case{"2026-05-01T03:04:05.678Z", 200}, Case{"2026-05-01T03:04:05.678", 422},
                          Case{"2026-05-01T03:04:05Z", 422}, Case{"2026-05-01T03:04:05.6Z", 422},
                          Case{"2026-05-01T03:04:05.678000000Z", 422}, Case{"2026-05-01T03:04:05.6780000", 422},
                          Case{"2026-05-01T12:04:05.678+09:00", 422}, Case{"2026-05-01 03:04:05.678Z", 422},
                          Case{"2026-04-31T03:04:05.678Z", 422}, Case{"2026-05-01T24:04:05.678Z", 422}}) {
        EXPECT_EQ(get("nodes/updated-with-limit/" + c.text, token).status, c.status) << c.text;
    }
}

TEST_F(DriveTest, ModifyCreatesFoldersAndReportsConflictsAndLimits) {
    auto made = post("nodes/modify", folderPayload("N1", "新しいフォルダ", "D"), token);
    ASSERT_EQ(made.status, 200);
    EXPECT_EQ(made.body["status"], 0);
    // The request named "/共有フォルダ" as the directory, but the answer has the path of D. The service
    // derives the path from parentNodeId and doesn't echo what was sent.
    EXPECT_EQ(made.body["targetNode"]["parentDirectory"], "/共有フォルダ/docs");
    EXPECT_TRUE(made.body["targetNode"].contains("serverTimestamp"));

    // A different id with the same name in the same folder is a conflict. The answer is still
    // usable by the client because it carries the node that holds the name.
    auto sameName = post("nodes/modify", folderPayload("N2", "新しいフォルダ", "D"), token);
    EXPECT_EQ(sameName.body["status"], 1);
    EXPECT_EQ(sameName.body["conflictNode"]["nodeId"], "N1");

    // Depth: docs is 1 deep, N1 2, a folder in N1 3 (the limit), one more is refused.
    EXPECT_EQ(post("nodes/modify", folderPayload("N3", "c", "N1"), token).body["status"], 0);
    auto tooDeep = post("nodes/modify", folderPayload("N4", "d", "N3"), token);
    EXPECT_EQ(tooDeep.body["status"], 3);
    EXPECT_EQ(tooDeep.body["reason"], "max_depth");

    // An unknown parent and a name with a slash are refused by HTTP status, unlike the refusals
    // above, which come as a status number in the body. The id N5 can be used twice because a
    // refused request creates nothing.
    EXPECT_EQ(post("nodes/modify", folderPayload("N5", "x", "missing"), token).status, 404);
    EXPECT_EQ(post("nodes/modify", folderPayload("N5", "a/b", "D"), token).status, 422);

    // Scripted results are used up in the order they were queued, one per call, so the third call
    // gets the real answer. That it succeeds under the same id and name shows that the scripted
    // calls created no N6. The first comparison covers the whole body, so a bare status 2 must
    // come without any further key.
    service->scriptNodeResult("nodes/modify", Emulator::ScriptedResult{2, std::nullopt, false});
    service->scriptNodeResult("nodes/modify", Emulator::ScriptedResult{3, std::string("over_limit_zone"), false});
    EXPECT_EQ(post("nodes/modify", folderPayload("N6", "y", "D"), token).body, json({{"status", 2}}));
    EXPECT_EQ(post("nodes/modify", folderPayload("N6", "y", "D"), token).body["reason"], "over_limit_zone");
    EXPECT_EQ(post("nodes/modify", folderPayload("N6", "y", "D"), token).body["status"], 0);
}

TEST_F(DriveTest, MoveChecksTheStampTheNameAndTheTarget) {
    auto a = *service->node("A");
    // Source and target start as copies of the same node. The source says which version the client
    // believes in, the target where the node should go, so only the target is edited.
    json source = a;
    json target = a;
    target["parentNodeId"] = "E";
    target["parentDirectory"] = "/共有フォルダ/empty";
    std::string oldFolderStamp = stampOf("D");
    // Time has to pass before the move, so that the stamp the old folder gets can differ from the
    // one saved above.
    clock->advance(std::chrono::seconds(1));
    auto moved = post("nodes/move", moveBody(target, source), token);
    ASSERT_EQ(moved.body["status"], 0);
    EXPECT_EQ(moved.body["targetNode"]["parentDirectory"], "/共有フォルダ/empty");
    EXPECT_NE(stampOf("D"), oldFolderStamp);  // the folder it left changed too

    // The source's stamp is now stale: someone else's change is reported as a conflict.
    auto stale = post("nodes/move", moveBody(target, source), token);
    EXPECT_EQ(stale.body["status"], 1);
    EXPECT_EQ(stale.body["conflictNode"]["nodeId"], "A");

    // Read again because the move of A gave D a new stamp. With the old one the request could be
    // answered as a conflict, and the refusal to move a folder into itself would go unchecked.
    json folder = *service->node("D");
    json intoItself = folder;
    intoItself["parentNodeId"] = "D";
    EXPECT_EQ(post("nodes/move", moveBody(intoItself, folder), token).status, 422);
    ASSERT_EQ(post("nodes/modify", folderPayload("IN", "inner", "D"), token).body["status"], 0);
    // Creating "inner" changed D once more, so D is read afresh. The request would put D below its
    // own child, a cycle that must be refused through this call as well.
    json intoInner = payload(*service->node("D"));
    intoInner["parentNodeId"] = "IN";  // through nodes/modify neither
    EXPECT_EQ(post("nodes/modify", intoInner, token).status, 422);
    // A now lies in E with a current stamp, so the conflict here comes from the name alone: D
    // already holds a locked.txt.
    json renamed = *service->node("A");
    json clash = renamed;
    clash["name"] = "locked.txt";
    clash["parentNodeId"] = "D";
    EXPECT_EQ(post("nodes/move", moveBody(clash, renamed), token).body["status"], 1);
}

TEST_F(DriveTest, DeleteRefusesProtectedNodesAndStaleFiles) {
    // Sends the nodes as one list and returns the results, one per entry in the order sent. An
    // element must go through payload first, because delete expects the client's form of a node.
    auto results = [&](const json& nodes) {
        json body = json::array();
        for (const auto& node : nodes) body.push_back(payload(node));
        return post("nodes/delete", body, token).body["results"];
    };
    json locked = *service->node("L");
    // Comparing the whole result matters here. A refusal for protection has the status alone,
    // while the stale stamp below gives the same status 1 together with a conflictNode. That extra
    // key is how a client tells the two apart.
    EXPECT_EQ(results(json::array({locked})), json::parse(R"([{"status": 1}])"));
    // A folder holding another user's protected file is refused the same way.
    EXPECT_EQ(results(json::array({*service->node("D")}))[0], json({{"status", 1}}));

    json top = *service->node("T");
    json stale = top;
    stale["serverTimestamp"] = "2020-01-01T00:00:00.000Z";
    auto conflict = results(json::array({stale}))[0];
    EXPECT_EQ(conflict["status"], 1);
    EXPECT_EQ(conflict["conflictNode"]["nodeId"], "T");

    EXPECT_EQ(results(json::array({top, *service->node("E")})), json::parse(R"([{"status": 0}, {"status": 0}])"));
    EXPECT_FALSE(service->node("T"));
    // Deleting a node that no longer exists counts as success, so a client can repeat a delete
    // whose answer it never saw.
    EXPECT_EQ(results(json::array({top})), json::parse(R"([{"status": 0}])"));  // already gone
    EXPECT_EQ(post("nodes/delete", payload(top), token).status, 400);          // not a list
}

TEST_F(DriveTest, ChunkedUploadCommitsSizeAndCRC32AndServesTheDownload) {
    // The announced 11 bytes are "hello " (6) plus "world" (5), sent as chunks 1 and 2 of 2. Chunk
    // numbers start at 1.
    auto announced = post("nodes/modify", filePayload("F1", "報告書.txt", "D", 11), token);
    ASSERT_EQ(announced.body["status"], 0);
    std::string uploadId = announced.body["uploadId"];
    EXPECT_FALSE(service->node("F1"));  // the node appears only with its contents

    EXPECT_EQ(postChunk(uploadId, chunkBody("----Velmora-B1", "hello ", 1, 2), "----Velmora-B1", token).status, 200);
    // The bad requests between the two good chunks check that a refused chunk leaves the upload
    // open and adds nothing to it: the commit still gives exactly "hello world", without a stray
    // "x".
    auto malformed = postChunk(uploadId, "--x\r\nnot a form", "x", token);
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.body["errors"]["code"], "MALFORMED_MULTIPART");
    EXPECT_EQ(postChunk(uploadId, chunkBody("b", "x", 3, 2), "b", token).status, 400);  // index beyond total
    std::string unterminated = chunkBody("b", "x", 2, 2);
    unterminated.resize(unterminated.size() - 2);  // the closing boundary without its line break
    EXPECT_EQ(postChunk(uploadId, unterminated, "b", token).body["errors"]["code"], "MALFORMED_MULTIPART");
    EXPECT_EQ(postChunk(uploadId, chunkBody("----Velmora-B2", "world", 2, 2), "----Velmora-B2", token).status, 200);

    auto committed = post("nodes/commit/" + uploadId, json(), token);
    ASSERT_EQ(committed.status, 200);
    const std::string expected = "hello world";
    // Eight hex digits and the terminating zero. The %08lx keeps leading zeros, so the text has
    // the same fixed width and lower case as the service's hash.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(expected.data()), 11));
    EXPECT_EQ(committed.body["size"], 11);
    EXPECT_EQ(committed.body["hash"], crc);
    EXPECT_EQ(committed.body["name"], "報告書.txt");
    EXPECT_EQ(committed.body["driveTimestamp"], 639012345678900000);
    EXPECT_EQ(committed.body["driveId"], "drive-1");
    // A finished upload answers 410 while an id never handed out answers 404, so a client can tell
    // a repeated commit from a wrong id.
    EXPECT_EQ(post("nodes/commit/" + uploadId, json(), token).status, 410);
    EXPECT_EQ(post("nodes/commit/unknown", json(), token).status, 404);

    auto link = get("nodes/file/F1", token);
    ASSERT_EQ(link.status, 200);
    std::string url = link.body["url"];
    // rfind with position 0 tests only whether the URL starts with this prefix. It is an ASSERT
    // because the substr below cuts the origin off by length and needs the prefix to be there.
    ASSERT_EQ(url.rfind(service->origin() + "/download/", 0), 0u);
    // The httplib client takes the origin in its constructor and only the path in Get. No token is
    // sent: the link by itself is enough for the download. The result is checked before use since
    // it is empty when the connection fails.
    auto downloaded = httplib::Client(service->origin()).Get(url.substr(service->origin().size()).c_str());
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->body, expected);

    // Another user's write changes the contents and the version, and leaves the announcement's
    // drive stamp and drive id where they were: they do not say who wrote the bytes.
    service->withDrive([](Emulator::Drive& d) { d.setContent("F1", "theirs"); });
    json written = *service->node("F1");
    EXPECT_EQ(written["size"], 6);
    EXPECT_NE(written["hash"], crc);
    EXPECT_NE(written["serverTimestamp"], committed.body["serverTimestamp"]);
    EXPECT_EQ(written["driveTimestamp"], 639012345678900000);
    EXPECT_EQ(written["driveId"], "drive-1");

    // An empty file has no contents to hand out.
    auto empty = post("nodes/modify", filePayload("F2", "empty.txt", "D", 0), token);
    // No chunk is sent at all: with size 0 announced, the commit goes through directly.
    EXPECT_EQ(post("nodes/commit/" + empty.body["uploadId"].get<std::string>(), json(), token).body["size"], 0);
    EXPECT_EQ(get("nodes/file/F2", token).status, 204);
}

TEST_F(DriveTest, ANewVersionMustStartFromTheCurrentStampAndCanBeCancelled) {
    json current = *service->node("A");
    json announce = payload(current);
    announce["size"] = 3;
    announce["serverTimestamp"] = "2020-01-01T00:00:00.000Z";
    auto stale = post("nodes/modify", announce, token);
    EXPECT_EQ(stale.body["status"], 1);
    EXPECT_EQ(stale.body["conflictNode"]["nodeId"], "A");

    // Only the stamp is put right. The announcement is otherwise the refused one, so the stamp
    // alone decided the conflict.
    announce["serverTimestamp"] = current["serverTimestamp"];
    std::string uploadId = post("nodes/modify", announce, token).body["uploadId"];
    EXPECT_EQ(post("nodes/cancel/" + uploadId, json(), token).status, 200);
    // Cancelling ends the upload for good: a commit and a second cancel both answer 410, and the
    // old contents stay in place.
    EXPECT_EQ(post("nodes/commit/" + uploadId, json(), token).status, 410);
    EXPECT_EQ(post("nodes/cancel/" + uploadId, json(), token).status, 410);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return *d.content("A"); }), "alpha");

    // The same announcement, with the same stamp, works again after the cancel. An upload that was
    // given up does not change the version of the node.
    uploadId = post("nodes/modify", announce, token).body["uploadId"];
    ASSERT_EQ(postChunk(uploadId, chunkBody("b", "new", 1, 1), "b", token).status, 200);
    auto committed = post("nodes/commit/" + uploadId, json(), token);
    EXPECT_EQ(committed.body["size"], 3);
    EXPECT_NE(committed.body["serverTimestamp"], current["serverTimestamp"]);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return *d.content("A"); }), "new");
    EXPECT_EQ(post("nodes/cancel/" + uploadId, json(), token).status, 410);  // after the commit too
}

TEST_F(DriveTest, ProtectAndUnprotectBelongToTheProtectingUser) {
    auto mine = post("nodes/protect", *service->node("A"), token);
    EXPECT_EQ(mine.body["status"], 0);
    EXPECT_EQ(mine.body["targetNode"]["fileProtected"]["userId"], 7);
    // The token's user is 7 and L is protected by 99, so lifting that protection is refused with
    // status 1. The caller's own protection on A is lifted in the next line.
    EXPECT_EQ(post("nodes/unprotect", *service->node("L"), token).body["status"], 1);
    EXPECT_EQ(post("nodes/unprotect", *service->node("A"), token).body["targetNode"]["fileProtected"], nullptr);
}

TEST_F(DriveTest, ProtectionAnswersByStatusAndListingsShowWhoProtects) {
    const std::string mine = service->withDrive([](Emulator::Drive& d) { return d.add("M", "file", "mine.txt", "m"); });
    // The second base is named like the first with a "2" added. A check that merely compared the
    // beginnings of paths would take its file for one in the shared folder.
    const std::string sibling = service->withDrive([](Emulator::Drive& d) {
        std::string folder = d.add("", "base", "共有フォルダ2");
        return d.add(folder, "file", "near.txt", "n");
    });
    // One row of the table. The step in "before" prepares the drive, and the status is the number
    // in the body: 0 for done, 1 when somebody's protection stands in the way, 2 when the node or
    // the caller's rights don't allow the call.
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string path;
        std::string nodeId;
        int status;
        json protectorAfter;  // fileProtected of the node answered
    };
    const json me = {{"userId", 7}, {"userName", "山田 太郎"}};
    const json other = {{"userId", 99}, {"userName", "佐藤"}};
    // The rows share one drive and build on each other, so their order matters. A is protected in
    // the first row, found protected in the second, and released near the end, after which
    // releasing it again still gives 0. Permissions set on T and L likewise stay in force for
    // later rows.
    const std::vector<Case> cases = {
        {"protect a file of the shared folder", [] {}, "nodes/protect", "A", 0, me},
        {"protect what the caller protects already", [] {}, "nodes/protect", "A", 1, me},
        {"protect another user's file", [] {}, "nodes/protect", "L", 1, other},
        {"protect a folder", [] {}, "nodes/protect", "D", 2, nullptr},
        {"protect without the edit right",
         [this] { service->withDrive([](Emulator::Drive& d) { d.setPermissions("T", true, false); }); }, "nodes/protect",
         "T", 2, nullptr},
        {"protect with the administrator right alone",
         [this] { service->withDrive([](Emulator::Drive& d) { d.setPermissions("T", true, false, true); }); },
         "nodes/protect", "T", 0, me},
        {"protect a file outside the shared folder", [] {}, "nodes/protect", mine, 2, nullptr},
        {"protect a file of a folder whose name only begins the same", [] {}, "nodes/protect", sibling, 2, nullptr},
        {"unprotect another user's protection", [] {}, "nodes/unprotect", "L", 1, other},
        {"unprotect it as its administrator",
         [this] { service->withDrive([](Emulator::Drive& d) { d.setPermissions("L", true, false, true); }); },
         "nodes/unprotect", "L", 0, nullptr},
        {"unprotect the caller's own", [] {}, "nodes/unprotect", "A", 0, nullptr},
        {"unprotect an unprotected file", [] {}, "nodes/unprotect", "A", 0, nullptr},
        {"unprotect a folder", [] {}, "nodes/unprotect", "D", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must run before the node is read for the request, so that the payload shows the prepared
        // state.
        c.before();
        // Refusals come with HTTP 200 too and differ only in the body. Even then the answer
        // carries the node with its present protector, so the client can show who holds it.
        auto answered = post(c.path, *service->node(c.nodeId), token);
        ASSERT_EQ(answered.status, 200);
        EXPECT_EQ(answered.body["status"], c.status);
        EXPECT_EQ(answered.body["targetNode"]["nodeId"], c.nodeId);
        EXPECT_EQ(answered.body["targetNode"]["fileProtected"], c.protectorAfter);
        // The listings show the same.
        EXPECT_EQ((*service->node(c.nodeId))["fileProtected"], c.protectorAfter);
    }

    // Refused as every node call: no token, another user's device.
    EXPECT_EQ(post("nodes/protect", *service->node("A"), std::string()).status, 401);
    auto unapproved = post("nodes/protect", *service->node("A"), headers(token, service->registerDevice(7, Emulator::DeviceState::pending)));
    EXPECT_EQ(unapproved.status, 403);
    // The last rows left A unprotected, so an empty protector here shows that neither refused call
    // took effect.
    EXPECT_EQ((*service->node("A"))["fileProtected"], nullptr);
}

TEST_F(DriveTest, AFolderRenameOrMoveGivesEveryNodeBelowANewVersion) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // The changes run one after another on the same folder: renamed, moved into E, renamed there,
    // renamed again and moved back under B. The steps that send requests read D inside the lambda,
    // which gives them the stamp left by the previous row. An ASSERT in a lambda leaves only that
    // lambda, so the checks in the loop still run.
    const std::vector<Case> cases = {
        {"rename by nodes/move",
         [&] {
             json docs = *service->node("D");
             json renamed = docs;
             renamed["name"] = "docs-2";
             ASSERT_EQ(post("nodes/move", moveBody(renamed, docs), token).body["status"], 0);
         }},
        {"move by nodes/move",
         [&] {
             json docs = *service->node("D");
             json moved = docs;
             moved["parentNodeId"] = "E";
             ASSERT_EQ(post("nodes/move", moveBody(moved, docs), token).body["status"], 0);
         }},
        {"rename by nodes/modify",
         [&] {
             json docs = payload(*service->node("D"));
             docs["name"] = "docs-3";
             ASSERT_EQ(post("nodes/modify", docs, token).body["status"], 0);
         }},
        {"rename by another user", [&] { service->withDrive([](Emulator::Drive& d) { d.rename("D", "docs-4"); }); }},
        {"move by another user", [&] { service->withDrive([](Emulator::Drive& d) { d.move("D", "B"); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The query time lies at least a second before the change and well after the previous one,
        // so the list can't be satisfied by an earlier row.
        clock->advance(std::chrono::seconds(10));
        const std::string since = Emulator::TimeText::format(clock->now());
        const std::string before = stampOf("A");
        clock->advance(std::chrono::seconds(1));
        c.change();
        EXPECT_NE(stampOf("A"), before);
        EXPECT_EQ(stampOf("A"), stampOf("D"));  // the stamp of the move itself
        EXPECT_EQ(stampOf("L"), stampOf("D"));
        auto listed = get("nodes/updated-with-limit/" + since, token).body["nodeIds"].get<std::vector<std::string>>();
        std::sort(listed.begin(), listed.end());
        const std::vector<std::string> moved = {"A", "D", "L"};
        // std::includes needs both ranges sorted, hence the sort above and the alphabetical
        // literal. It allows further ids, because the folders that D leaves or enters may be
        // listed as well.
        EXPECT_TRUE(std::includes(listed.begin(), listed.end(), moved.begin(), moved.end()));
    }
    // A change inside a folder gives only the folder a new version, not its other children.
    const std::string lockedBefore = stampOf("L");
    service->withDrive([](Emulator::Drive& d) { d.setContent("A", "beta"); });
    EXPECT_EQ(stampOf("L"), lockedBefore);
}

TEST_F(DriveTest, APayloadLackingAKeyIsRefusedAndAMissingStampIsAConflict) {
    const json complete = folderPayload("N1", "新規", "D");
    // Removes one key at a time, so a failure names the key that was let through. No key may be
    // left out, even one of no interest for a folder.
    for (const auto& [key, value] : complete.items()) {
        json lacking = complete;
        lacking.erase(key);
        auto refused = post("nodes/modify", lacking, token);
        EXPECT_EQ(refused.status, 400) << key;
        EXPECT_EQ(refused.body["errors"]["code"], "MALFORMED_PAYLOAD") << key;
    }
    // A number sent as text is refused just as a missing key is. The check that follows covers the
    // whole series: none of the refused requests created N1.
    json wrongType = complete;
    wrongType["size"] = "0";
    EXPECT_EQ(post("nodes/modify", wrongType, token).status, 400);
    EXPECT_FALSE(service->node("N1"));

    json a = *service->node("A");
    // The source half of a move and the single entries of a delete are held to the same
    // completeness as a modify payload.
    json lackingSource = moveBody(a, a);
    lackingSource["sourceNode"].erase("driveId");
    EXPECT_EQ(post("nodes/move", lackingSource, token).status, 400);
    json lackingEntry = payload(a);
    lackingEntry.erase("hash");
    EXPECT_EQ(post("nodes/delete", json::array({lackingEntry}), token).status, 400);
    EXPECT_TRUE(service->node("A"));

    // An existing node sent without its stamp: the client cannot say which version it changes.
    json unstamped = a;
    unstamped.erase("serverTimestamp");
    json renamed = unstamped;
    renamed["name"] = "b.txt";
    auto move = post("nodes/move", moveBody(renamed, unstamped), token);
    EXPECT_EQ(move.body["status"], 1);
    EXPECT_EQ(move.body["conflictNode"]["nodeId"], "A");
    json announce = payload(unstamped);
    auto modify = post("nodes/modify", announce, token);
    EXPECT_EQ(modify.body["status"], 1);
    // The conflict hands back the current stamp, which is what the client lacked and needs for a
    // second try.
    EXPECT_EQ(modify.body["conflictNode"]["serverTimestamp"], a["serverTimestamp"]);
    auto remove = post("nodes/delete", json::array({payload(unstamped)}), token).body["results"][0];
    EXPECT_EQ(remove["status"], 1);
    EXPECT_EQ(remove["conflictNode"]["nodeId"], "A");
    EXPECT_EQ(stampOf("A"), a["serverTimestamp"]);
}

TEST_F(DriveTest, ABaseFoldersChildrenNameItsAreaAsTheirPresentParent) {
    const std::string area = areaOf("T");
    ASSERT_NE(area, "B");
    // Where a node is now: the area id, as listed.
    json top = *service->node("T");
    json topByBaseId = top;
    topByBaseId["parentNodeId"] = "B";
    json renamed = topByBaseId;
    renamed["name"] = "top-2.txt";
    // All three requests are sent before the first answer is checked, because the list is built in
    // full before the loop starts. They name B as the place where T is now, which is refused with
    // a code of its own.
    for (const auto& refused : {post("nodes/move", moveBody(renamed, topByBaseId), token),
                                post("nodes/delete", json::array({payload(topByBaseId)}), token),
                                post("nodes/modify", payload(topByBaseId), token)}) {
        EXPECT_EQ(refused.status, 422);
        EXPECT_EQ(refused.body["errors"]["code"], "PARENT_IS_BASE_ID");
    }
    EXPECT_EQ(stampOf("T"), top["serverTimestamp"]);

    // A new place: the base's own id is all a client knows of a base folder.
    auto made = post("nodes/modify", folderPayload("N1", "new", "B"), token);
    EXPECT_EQ(made.body["targetNode"]["parentNodeId"], area);
    json a = *service->node("A");
    json intoBase = a;
    intoBase["parentNodeId"] = "B";
    EXPECT_EQ(post("nodes/move", moveBody(intoBase, a), token).body["status"], 0);
    EXPECT_EQ((*service->node("A"))["parentNodeId"], area);

    // With this switch on, the move refused above is accepted. The stamps are taken anew so that
    // nothing but the switch decides the outcome.
    service->setAcceptBaseIdAsParent(true);
    topByBaseId["serverTimestamp"] = stampOf("T");
    renamed["serverTimestamp"] = stampOf("T");
    EXPECT_EQ(post("nodes/move", moveBody(renamed, topByBaseId), token).body["status"], 0);
}

TEST_F(DriveTest, FilesCountAgainstTheDepthLimitOneLevelBelowTheDeepestFolder) {
    // docs is 1 deep; the account allows folders 3 deep and files in them.
    ASSERT_EQ(post("nodes/modify", folderPayload("F2", "two", "D"), token).body["status"], 0);
    ASSERT_EQ(post("nodes/modify", folderPayload("F3", "three", "F2"), token).body["status"], 0);
    // F2 is 2 deep and F3 is 3, the limit for folders. The file in F3 is at level 4, one below,
    // and is still allowed.
    auto deepest = post("nodes/modify", filePayload("X", "x.txt", "F3", 1), token);
    EXPECT_EQ(deepest.body["status"], 0);
    ASSERT_EQ(postChunk(deepest.body["uploadId"], chunkBody("b", "x", 1, 1), "b", token).status, 200);
    ASSERT_EQ(post("nodes/commit/" + deepest.body["uploadId"].get<std::string>(), json(), token).status, 200);

    // Under an account allowing 2 levels, the same file lies too deep, and so does the folder
    // holding it when it moves; a move that keeps every node within the limit passes.
    auto shallow = account(8, "hanako");
    // With a limit of 2, folders may be 2 deep and files may lie at level 3. A file in F3 would be
    // at level 4 and is refused, one in F2 at level 3 passes. The tree is shared by both accounts,
    // so the limit belongs to the caller and not to the tree.
    shallow.maxFolderDepth = 2;
    service->addAccount(shallow);
    const std::string hanako = service->issueTokens(8).accessToken;
    // The second user needs a device of its own, and both values go into the headers of the
    // requests below.
    const std::string hanakoDevice = service->registerDevice(8);
    auto as = [&](const std::string& path, const json& body) {
        return post(path, body, headers(hanako, hanakoDevice)).body;
    };
    EXPECT_EQ(as("nodes/modify", filePayload("Y", "y.txt", "F3", 1)), json({{"status", 3}, {"reason", "max_depth"}}));
    EXPECT_EQ(as("nodes/modify", filePayload("Y", "y.txt", "F2", 1))["status"], 0);
    json folder = *service->node("F2");
    json intoEmpty = folder;
    intoEmpty["parentNodeId"] = "E";  // F2 would be 2 deep, F3 3 and x.txt 4
    EXPECT_EQ(as("nodes/move", moveBody(intoEmpty, folder))["status"], 3);
    json three = *service->node("F3");
    json threeIntoEmpty = three;
    threeIntoEmpty["parentNodeId"] = "E";  // F3 2 deep, x.txt 3
    EXPECT_EQ(as("nodes/move", moveBody(threeIntoEmpty, three))["status"], 0);

    // The service may refuse with a bare status 3; the reason is a switch, and a script.
    service->setDepthRefusalReason(std::nullopt);
    EXPECT_EQ(as("nodes/modify", folderPayload("Z", "z", "F3")), json({{"status", 3}}));
    service->setDepthRefusalReason("max_depth");
    // User 7 may go 3 deep and the folder would be at 2, so this refusal comes from the script
    // alone. Its empty reason wins over the reason just switched back on.
    service->scriptNodeResult("nodes/modify", Emulator::ScriptedResult{3, std::nullopt, false});
    EXPECT_EQ(post("nodes/modify", folderPayload("Z", "z", "D"), token).body, json({{"status", 3}}));
}

TEST_F(DriveTest, ACommitWhoseChunksNeverArrivedIsRefused) {
    // The size of a full chunk. A file of this size plus one byte needs two chunks, the second
    // holding a single byte.
    const std::int64_t tenMiB = 10 * 1024 * 1024;
    auto announce = [&](const std::string& id, std::int64_t size) {
        return post("nodes/modify", filePayload(id, id + ".bin", "D", size), token).body["uploadId"].get<std::string>();
    };
    auto commit = [&](const std::string& uploadId) { return post("nodes/commit/" + uploadId, json(), token); };

    // Contents announced, nothing sent.
    auto none = commit(announce("N", 11));
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(none.body["errors"]["code"], "CHUNK_MISSING");

    // The first of two chunks, whole: the second was skipped.
    std::string skipped = announce("S", tenMiB + 1);
    // The first chunk is full, so its length gives no sign that the file has ended, and the
    // missing second one makes the commit fail.
    ASSERT_EQ(postChunk(skipped, chunkBody("b", std::string(tenMiB, 'x'), 1, 2), "b", token).status, 200);
    EXPECT_EQ(commit(skipped).status, 409);
    EXPECT_FALSE(service->node("S"));

    // A short first chunk of two: the file shrank while it was read, and what came is the file.
    std::string shrunk = announce("R", tenMiB + 1);
    // Five bytes are less than a full chunk, and the service takes that as the end of the file.
    // The commit then reports 5 as the size and not the 10485761 announced.
    ASSERT_EQ(postChunk(shrunk, chunkBody("b", "short", 1, 2), "b", token).status, 200);
    auto committed = commit(shrunk);
    EXPECT_EQ(committed.status, 200);
    EXPECT_EQ(committed.body["size"], 5);
    // An empty file has no chunk to send.
    EXPECT_EQ(commit(announce("E0", 0)).status, 200);
}

// The service's clock is not the client's. Its stamps, the times it lists changes by and its token
// lifetimes follow its own clock, here the test's clock plus an offset.
TEST_F(DriveTest, AClockOffsetRunsTheServiceAheadOfOrBehindItsClients) {
    using namespace std::chrono_literals;
    // Sets the offset by the HTTP control path, 45000 ms being the 45 s expected in the stamp. The
    // later offsets are set directly on the service.
    ASSERT_EQ(answer(http->Post("/_emulator/clock", headers(), R"({"offsetMs": 45000})", "application/json")).status, 200);
    service->withDrive([](Emulator::Drive& d) { d.setContent("A", "ahead"); });
    EXPECT_EQ(stampOf("A"), Emulator::TimeText::format(clock->now() + 45s));

    // A client asks for changes since its last poll less a margin of 30 s, by its own clock: a
    // change is listed while the service's clock lags by less than the margin and the time between.
    struct Case {
        Platform::Duration offset;
        bool listed;
    };
    // With the poll at P, the query asks from P - 30 s and the change is stamped P + 5 s plus the
    // offset. An offset of -20 s gives P - 15 s, which is listed; -40 s gives P - 35 s, which is
    // before the query time and is missed.
    for (const Case& c : {Case{20s, true}, Case{-20s, true}, Case{-40s, false}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.offset).count());
        service->setClockOffset(c.offset);
        clock->advance(10min);  // the service's stamps never run backwards, so leave the earlier ones behind
        const Platform::TimePoint lastPoll = clock->now();
        clock->advance(5s);
        service->withDrive([](Emulator::Drive& d) { d.setContent("T", "changed"); });
        auto ids = get("nodes/updated-with-limit/" + Emulator::TimeText::format(lastPoll - 30s), token)
                       .body["nodeIds"].get<std::vector<std::string>>();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), "T") != ids.end(), c.listed);
    }

    // Tokens last an hour on the service's clock.
    service->setClockOffset(0s);
    clock->advance(10min);
    // A new token is needed here. The clock has advanced 40 min 15 s since the one from SetUp was
    // issued, so 59 min more would take that one past its hour. The test clock now stands still
    // and the offset alone ages the new token to 59 and then 61 minutes.
    const std::string fresh = service->issueTokens(7).accessToken;
    service->setClockOffset(59min);
    EXPECT_EQ(get("nodes/index-with-limit?depth=1", fresh).status, 200);
    service->setClockOffset(61min);
    EXPECT_EQ(get("nodes/index-with-limit?depth=1", fresh).status, 401);
}

}  // namespace
}  // namespace EmulatorTest
