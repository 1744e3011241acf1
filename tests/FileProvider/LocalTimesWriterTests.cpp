// The writer of local times: what it stores, what it leaves alone, and the cache items read.
#include "ExtensionTestSupport.h"

#include "FileProvider/LocalTimesCache.h"
#include "Shared/DriveAPIDate.h"

#include <chrono>

using ExtensionTest::node;
using namespace std::chrono_literals;

namespace {

class LocalTimesWriterTest : public ExtensionTest::ExtensionTestBase {
protected:
    std::map<std::string, DriveMetadataStore::LocalTimes> stored() { return DriveSharedState::openMetadataStore().loadLocalTimes(); }
};

TEST_F(LocalTimesWriterTest, OnlyAVersionWithADateIsStoredAndAMissingDateStaysEmpty) {
    signIn();
    auto modified = clock->now() - 1h;
    auto created = clock->now() - 2h;
    DriveSharedState::saveLocalTimes("no-version", std::nullopt, modified, created);
    DriveSharedState::saveLocalTimes("no-dates", std::string("v1"), std::nullopt, std::nullopt);
    EXPECT_TRUE(stored().empty());

    DriveSharedState::saveLocalTimes("n", std::string("v1"), modified, std::nullopt);
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at("n").serverTimestamp, "v1");
    EXPECT_FALSE(rows.at("n").created);
    EXPECT_NEAR(Platform::toUnixSeconds(*rows.at("n").modified), Platform::toUnixSeconds(modified), 1e-3);

    DriveSharedState::saveLocalTimes("n", std::string("v2"), std::nullopt, created);  // a new version replaces the row
    EXPECT_EQ(stored().at("n").serverTimestamp, "v2");
    EXPECT_FALSE(stored().at("n").modified);
}

TEST_F(LocalTimesWriterTest, ItemsShowTheUsersDatesEvenWhenTheyCouldNotBeStored) {
    signIn();
    auto n = node("f", NodeType::file);
    n.lastWriteTime = "2026-02-03T04:05:06.0000000";
    EXPECT_EQ(DriveItem(n).contentModificationDate(), DriveAPIDate::date(n.lastWriteTime));  // loads the cache

    {
        auto store = DriveSharedState::openMetadataStore();
        store.exec("CREATE TRIGGER refuse BEFORE INSERT ON local_times BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    auto modified = clock->now() - 3h;
    DriveSharedState::saveLocalTimes(n.nodeId, n.serverTimestamp, modified, std::nullopt);
    EXPECT_TRUE(stored().empty());
    EXPECT_NEAR(Platform::toUnixSeconds(*DriveItem(n).contentModificationDate()), Platform::toUnixSeconds(modified), 1e-3);

    // A new version on the service shows the service's dates again.
    n.serverTimestamp = "2026-12-20T00:00:00.0000000";
    EXPECT_EQ(DriveItem(n).contentModificationDate(), DriveAPIDate::date(n.lastWriteTime));
}

TEST_F(LocalTimesWriterTest, ItemDatesAreReadWithoutTouchingTheFileSystemOnceTheTableIsLoaded) {
    signIn();
    auto n = node("f", NodeType::file);
    auto modified = clock->now() - 1h;
    DriveSharedState::saveLocalTimes(n.nodeId, n.serverTimestamp, modified, std::nullopt);
    EXPECT_TRUE(DriveItem(n).contentModificationDate());  // loads the table

    // Listings ask each item for its dates: the group's container, gone, is not looked for nor made again.
    auto container = DriveSharedState::baseDirectory().parent_path();
    std::filesystem::remove_all(container);
    EXPECT_NEAR(Platform::toUnixSeconds(*DriveItem(n).contentModificationDate()), Platform::toUnixSeconds(modified), 1e-3);
    EXPECT_FALSE(std::filesystem::exists(container));
}

}  // namespace
