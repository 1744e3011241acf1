#pragma once
// Small fixtures for the store tests: nodes, a store in the test's state directory, direct queries.
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateStore.h"
#include "tests/support/TestEnvironment.h"

#include <optional>
#include <string>

namespace StoreTest {

inline DriveNode makeNode(const std::string& id, const std::optional<std::string>& parent,
                          NodeType type = NodeType::file, const std::string& name = "") {
    DriveNode node;
    node.nodeId = id;
    node.parentNodeId = parent;
    node.nodeType = type;
    node.name = name.empty() ? id : name;
    node.serverTimestamp = "2026-12-15T00:41:07.1230000";
    return node;
}

// One integer answered by a query on the store's connection.
inline std::int64_t scalar(DriveMetadataStore& store, const std::string& sql) {
    auto s = store.prepare(sql);
    std::int64_t value = 0;
    while (s.step()) value = s.int64(0);
    return value;
}

inline std::string text(DriveMetadataStore& store, const std::string& sql) {
    auto s = store.prepare(sql);
    std::string value;
    while (s.step()) value = s.text(0);
    return value;
}

class StoreTestBase : public VelmoraTest::IsolatedTest {
protected:
    std::filesystem::path databaseFile() const { return DriveSharedState::stateDirectory() / "metadata.sqlite"; }
    DriveMetadataStore openStore() const { return DriveMetadataStore(databaseFile()); }
};

// A test that keeps one connection of the current database open for its whole run.
class OpenStoreTestBase : public StoreTestBase {
protected:
    void SetUp() override {
        StoreTestBase::SetUp();
        store.emplace(DriveSharedState::openMetadataStore());
    }
    void TearDown() override {
        store.reset();
        StoreTestBase::TearDown();
    }
    // Writes nodes as a folder listing without a parent would (journal rows included).
    void storeNodes(const std::vector<DriveNode>& nodes) {
        auto transaction = store->transaction();
        for (const auto& node : nodes) store->writeNodeWithJournal(node);
        transaction.commit();
    }

    std::optional<DriveMetadataStore> store;
};

}  // namespace StoreTest
