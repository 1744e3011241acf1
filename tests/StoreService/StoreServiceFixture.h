#pragma once
// The store-side operations that call the service, against the emulator: a running emulator on the
// test's manual clock with a small drive, a signed-in client whose node placement is the store's,
// and the local tree as a full listing of that drive.
#include "Emulator/Service.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace StoreServiceTest {

using nlohmann::json;

inline const std::string apiKey = "store-test-key-0123456789abcdef0";

class StoreServiceFixture : public VelmoraTest::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        service = std::make_unique<Emulator::Service>(Emulator::ServiceOptions{apiKey, clock, {}, true});
        service->start();
        writeFile(DriveServiceConfiguration::fileURL(),
                  json({{"apiBaseURL", service->baseURL()}, {"apiKey", apiKey}, {"ssoWebDomain", "sso.velmora.test"}})
                      .dump());
        DriveServiceConfiguration::resetSharedForTesting();
        service->seed(json::parse(R"({
            "accounts": [{"company": "acme", "loginId": "taro", "password": "p@ss-word", "userId": 7,
                          "userName": "山田 太郎"}],
            "drive": [{"type": "base", "name": "共有フォルダ", "id": "base-shared", "children": [
                {"type": "folder", "name": "営業部", "id": "sales", "children": [
                    {"type": "file", "name": "見積書.xlsx", "id": "quote", "content": "quote v1"},
                    {"type": "file", "name": "議事録.docx", "id": "minutes", "content": "minutes v1"},
                    {"type": "folder", "name": "2026", "id": "y2026", "children": [
                        {"type": "file", "name": "計画.txt", "id": "plan", "content": "plan"}]}]},
                {"type": "folder", "name": "保護", "id": "guarded", "children": [
                    {"type": "file", "name": "契約書.pdf", "id": "contract", "content": "contract",
                     "protectedBy": {"userId": 2, "userName": "佐藤"}},
                    {"type": "folder", "name": "付属", "id": "annex", "children": [
                        {"type": "file", "name": "別紙.pdf", "id": "appendix", "content": "appendix"}]}]},
                {"type": "file", "name": "メモ.txt", "id": "memo", "content": "memo"}]}]
        })"));
        auto tokens = service->issueTokens(7);
        deviceToken = service->registerDevice(7);
        auto config = DriveAPIClient::makeSessionConfiguration();
        config.maxConnectionsPerHost = 10;
        // Placement against the local database, as the client factory installs it.
        DriveAPIClient::NodePlacement placement = [](std::vector<DriveNode> nodes) {
            try {
                auto store = DriveSharedState::openMetadataStore();
                return DriveSharedState::placeNodes(nodes, store);
            } catch (...) {
                return nodes;
            }
        };
        client = std::make_unique<DriveAPIClient>(apiKey, tokens.accessToken, tokens.refreshToken, deviceToken,
                                                  [](const std::string&, const std::string&) {}, std::nullopt,
                                                  std::make_shared<Platform::Http::Session>(config), placement);
        syncFullTree();
    }
    void TearDown() override {
        client.reset();
        service.reset();
        IsolatedTest::TearDown();
    }

    // The whole drive as the service lists it, stored as a full tree sync stores it.
    void syncFullTree() { ASSERT_TRUE(DriveSharedState::replaceTree(client->fetchFullTree(), std::nullopt)); }
    DriveMetadataStore store() { return DriveSharedState::openMetadataStore(); }
    std::optional<DriveNode> stored(const std::string& id) { return store().node(id); }

    // What the File Provider extension does when the user deletes an item: a pending_delete row with
    // the node as stored, and the local subtree removed with its journal rows.
    void deleteLocally(const std::string& id, double secondsAgo = 60) {
        auto db = store();
        auto node = db.node(id);
        ASSERT_TRUE(node) << id;
        auto transaction = db.transaction();
        auto s = db.prepare("INSERT INTO pending_delete(node_id, name, parent_node_id, json, at) VALUES(?, ?, ?, ?, ?)");
        s.bind(1, node->nodeId).bind(2, node->name).bind(3, node->parentNodeId).bindBlob(4, node->encode());
        s.bind(5, Platform::toUnixSeconds(clock->now()) - secondsAgo);
        s.run();
        db.removeSubtreeWithJournal(id);
        transaction.commit();
    }
    std::set<std::string> pendingIds() { return store().pendingDeleteIds(); }
    bool onService(const std::string& id) { return service->node(id).has_value(); }
    std::size_t deleteRequests() { return service->requests("nodes/delete").size(); }
    std::vector<std::pair<std::string, std::string>> queuedNotices() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : store().notifications(true)) out.emplace_back(n.title, n.body);
        return out;
    }
    std::vector<std::string> logLines(Platform::UnifiedLog::Type type) {
        std::vector<std::string> lines;
        for (const auto& entry : journal.entries()) {
            if (entry.type == type) lines.push_back(entry.message);
        }
        return lines;
    }
    static Emulator::Fault answer(int status, std::string body = "{}") {
        Emulator::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        return fault;
    }

    std::unique_ptr<Emulator::Service> service;
    std::unique_ptr<DriveAPIClient> client;
    std::string deviceToken;  // an approved device: the seeded account needs one
};

}  // namespace StoreServiceTest
