#include "tests/Emulator/EmulatorFixture.h"

#include "Emulator/TimeText.h"

#include <zlib.h>

namespace EmulatorTest {
namespace {

class DriveTest : public EmulatorFixture {
protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        service->addAccount(account());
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

    std::vector<std::string> ids(const json& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n["nodeId"]);
        return out;
    }
    std::string stampOf(const std::string& id) { return (*service->node(id))["serverTimestamp"]; }

    json folderPayload(const std::string& id, const std::string& name, const std::string& parent) {
        return {{"nodeId", id},        {"nodeType", "folder"}, {"name", name},      {"parentDirectory", "/共有フォルダ"},
                {"parentNodeId", parent}, {"creationTime", "2026-12-15T00:41:07.1230000"},
                {"size", 0},           {"attributes", 16},     {"serverTimestamp", nullptr}, {"fileProtected", nullptr},
                {"hash", nullptr},     {"driveId", "drive-1"}};
    }

    std::string token;
};

TEST_F(DriveTest, ListingsCarryPathsAreaParentsAndPageWithExceedsLimit) {
    auto whole = get("nodes/index-with-limit", token);
    ASSERT_EQ(whole.status, 200);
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
    EXPECT_EQ(get("nodes/index-with-limit?id=" + docs["parentNodeId"].get<std::string>() + "&depth=1", token).body["nodes"].size(), 3u);
    EXPECT_EQ(whole.body["nodes"][6]["fileProtected"]["userId"], 99);

    EXPECT_EQ(ids(get("nodes/index-with-limit?id=B&depth=1", token).body["nodes"]), (std::vector<std::string>{"D", "E", "T"}));
    EXPECT_EQ(ids(get("nodes/index-with-limit?depth=1", token).body["nodes"]), (std::vector<std::string>{"B", "M"}));
    EXPECT_EQ(get("nodes/index-with-limit?id=nope", token).status, 404);
    EXPECT_EQ(get("nodes/index-with-limit?depth=0", token).status, 422);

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
    EXPECT_EQ(list, (std::vector<std::string>{"A", "B", "D", "T"}));
    EXPECT_EQ(changed.body["exceedsLimit"], false);

    service->setUpdatedLimit(2);
    auto limited = get("nodes/updated-with-limit/" + since, token);
    EXPECT_EQ(limited.body["nodeIds"].size(), 2u);
    EXPECT_EQ(limited.body["exceedsLimit"], true);
    EXPECT_EQ(get("nodes/updated-with-limit/yesterday", token).status, 422);
}

TEST_F(DriveTest, ModifyCreatesFoldersAndReportsConflictsAndLimits) {
    auto made = post("nodes/modify", folderPayload("N1", "新しいフォルダ", "D"), token);
    ASSERT_EQ(made.status, 200);
    EXPECT_EQ(made.body["status"], 0);
    EXPECT_EQ(made.body["targetNode"]["parentDirectory"], "/共有フォルダ/docs");
    EXPECT_TRUE(made.body["targetNode"].contains("serverTimestamp"));

    auto sameName = post("nodes/modify", folderPayload("N2", "新しいフォルダ", "D"), token);
    EXPECT_EQ(sameName.body["status"], 1);
    EXPECT_EQ(sameName.body["conflictNode"]["nodeId"], "N1");

    // Depth: docs is 1 deep, N1 2, a folder in N1 3 (the limit), one more is refused.
    EXPECT_EQ(post("nodes/modify", folderPayload("N3", "c", "N1"), token).body["status"], 0);
    auto tooDeep = post("nodes/modify", folderPayload("N4", "d", "N3"), token);
    EXPECT_EQ(tooDeep.body["status"], 3);
    EXPECT_EQ(tooDeep.body["reason"], "max_depth");

    EXPECT_EQ(post("nodes/modify", folderPayload("N5", "x", "missing"), token).status, 404);
    EXPECT_EQ(post("nodes/modify", folderPayload("N5", "a/b", "D"), token).status, 422);

    service->scriptNodeResult("nodes/modify", Emulator::ScriptedResult{2, std::nullopt, false});
    service->scriptNodeResult("nodes/modify", Emulator::ScriptedResult{3, std::string("over_limit_zone"), false});
    EXPECT_EQ(post("nodes/modify", folderPayload("N6", "y", "D"), token).body, json({{"status", 2}}));
    EXPECT_EQ(post("nodes/modify", folderPayload("N6", "y", "D"), token).body["reason"], "over_limit_zone");
    EXPECT_EQ(post("nodes/modify", folderPayload("N6", "y", "D"), token).body["status"], 0);
}

TEST_F(DriveTest, MoveChecksTheStampTheNameAndTheTarget) {
    auto a = *service->node("A");
    json source = a;
    json target = a;
    target["parentNodeId"] = "E";
    target["parentDirectory"] = "/共有フォルダ/empty";
    std::string oldFolderStamp = stampOf("D");
    clock->advance(std::chrono::seconds(1));
    auto moved = post("nodes/move", {{"targetNode", target}, {"sourceNode", source}, {"overwrittenNode", nullptr}}, token);
    ASSERT_EQ(moved.body["status"], 0);
    EXPECT_EQ(moved.body["targetNode"]["parentDirectory"], "/共有フォルダ/empty");
    EXPECT_NE(stampOf("D"), oldFolderStamp);  // the folder it left changed too

    // The source's stamp is now stale: someone else's change is reported as a conflict.
    auto stale = post("nodes/move", {{"targetNode", target}, {"sourceNode", source}, {"overwrittenNode", nullptr}}, token);
    EXPECT_EQ(stale.body["status"], 1);
    EXPECT_EQ(stale.body["conflictNode"]["nodeId"], "A");

    json folder = *service->node("D");
    json intoItself = folder;
    intoItself["parentNodeId"] = "D";
    EXPECT_EQ(post("nodes/move", {{"targetNode", intoItself}, {"sourceNode", folder}, {"overwrittenNode", nullptr}}, token).status, 422);
    json renamed = *service->node("A");
    json clash = renamed;
    clash["name"] = "locked.txt";
    clash["parentNodeId"] = "D";
    EXPECT_EQ(post("nodes/move", {{"targetNode", clash}, {"sourceNode", renamed}, {"overwrittenNode", nullptr}}, token).body["status"], 1);
}

TEST_F(DriveTest, DeleteRefusesProtectedNodesAndStaleFiles) {
    auto results = [&](const json& body) { return post("nodes/delete", body, token).body["results"]; };
    json locked = *service->node("L");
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
    EXPECT_EQ(results(json::array({top})), json::parse(R"([{"status": 0}])"));  // already gone
    EXPECT_EQ(post("nodes/delete", top, token).status, 422);                   // not a list
}

TEST_F(DriveTest, ChunkedUploadCommitsSizeAndCRC32AndServesTheDownload) {
    json announce = {{"nodeId", "F1"},         {"nodeType", "file"},  {"name", "報告書.txt"},
                     {"parentDirectory", "/共有フォルダ/docs"}, {"parentNodeId", "D"}, {"size", 11},
                     {"serverTimestamp", nullptr}, {"driveId", "drive-1"}};
    auto announced = post("nodes/modify", announce, token);
    ASSERT_EQ(announced.body["status"], 0);
    std::string uploadId = announced.body["uploadId"];
    EXPECT_FALSE(service->node("F1"));  // the node appears only with its contents

    EXPECT_EQ(postChunk(uploadId, chunkBody("----Velmora-B1", "hello ", 1, 2), "----Velmora-B1", token).status, 200);
    auto malformed = postChunk(uploadId, "--x\r\nnot a form", "x", token);
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.body["errors"]["code"], "MALFORMED_MULTIPART");
    EXPECT_EQ(postChunk(uploadId, chunkBody("b", "x", 3, 2), "b", token).status, 400);  // index beyond total
    EXPECT_EQ(postChunk(uploadId, chunkBody("----Velmora-B2", "world", 2, 2), "----Velmora-B2", token).status, 200);

    auto committed = post("nodes/commit/" + uploadId, json(), token);
    ASSERT_EQ(committed.status, 200);
    const std::string expected = "hello world";
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(expected.data()), 11));
    EXPECT_EQ(committed.body["size"], 11);
    EXPECT_EQ(committed.body["hash"], crc);
    EXPECT_EQ(committed.body["name"], "報告書.txt");
    EXPECT_EQ(post("nodes/commit/" + uploadId, json(), token).status, 410);
    EXPECT_EQ(post("nodes/commit/unknown", json(), token).status, 404);

    auto link = get("nodes/file/F1", token);
    ASSERT_EQ(link.status, 200);
    std::string url = link.body["url"];
    ASSERT_EQ(url.rfind(service->origin() + "/download/", 0), 0u);
    auto downloaded = httplib::Client(service->origin()).Get(url.substr(service->origin().size()).c_str());
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->body, expected);

    // An empty file has no contents to hand out.
    auto empty = post("nodes/modify", {{"nodeId", "F2"}, {"nodeType", "file"}, {"name", "empty.txt"}, {"parentNodeId", "D"}, {"size", 0}}, token);
    EXPECT_EQ(post("nodes/commit/" + empty.body["uploadId"].get<std::string>(), json(), token).body["size"], 0);
    EXPECT_EQ(get("nodes/file/F2", token).status, 204);
}

TEST_F(DriveTest, ANewVersionMustStartFromTheCurrentStampAndCanBeCancelled) {
    json current = *service->node("A");
    json announce = {{"nodeId", "A"}, {"nodeType", "file"}, {"name", "a.txt"}, {"parentNodeId", current["parentNodeId"]},
                     {"size", 3}, {"serverTimestamp", "2020-01-01T00:00:00.000Z"}};
    auto stale = post("nodes/modify", announce, token);
    EXPECT_EQ(stale.body["status"], 1);
    EXPECT_EQ(stale.body["conflictNode"]["nodeId"], "A");

    announce["serverTimestamp"] = current["serverTimestamp"];
    std::string uploadId = post("nodes/modify", announce, token).body["uploadId"];
    EXPECT_EQ(post("nodes/cancel/" + uploadId, json(), token).status, 200);
    EXPECT_EQ(post("nodes/commit/" + uploadId, json(), token).status, 410);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return *d.content("A"); }), "alpha");

    uploadId = post("nodes/modify", announce, token).body["uploadId"];
    ASSERT_EQ(postChunk(uploadId, chunkBody("b", "new", 1, 1), "b", token).status, 200);
    auto committed = post("nodes/commit/" + uploadId, json(), token);
    EXPECT_EQ(committed.body["size"], 3);
    EXPECT_NE(committed.body["serverTimestamp"], current["serverTimestamp"]);
    EXPECT_EQ(service->withDrive([](Emulator::Drive& d) { return *d.content("A"); }), "new");
}

TEST_F(DriveTest, ProtectAndUnprotectBelongToTheProtectingUser) {
    auto mine = post("nodes/protect", *service->node("A"), token);
    EXPECT_EQ(mine.body["status"], 0);
    EXPECT_EQ(mine.body["targetNode"]["fileProtected"]["userId"], 7);
    EXPECT_EQ(post("nodes/unprotect", *service->node("L"), token).body["status"], 1);
    EXPECT_EQ(post("nodes/unprotect", *service->node("A"), token).body["targetNode"]["fileProtected"], nullptr);
}

}  // namespace
}  // namespace EmulatorTest
