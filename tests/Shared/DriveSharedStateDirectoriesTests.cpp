#include "Platform/Bundle.h"
#include "Shared/DriveSharedState.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class StateDirectoryTest : public VelmoraTest::IsolatedTest {
protected:
    void useGroupValue(const std::optional<json>& value) {
        auto info = Platform::Bundle::make("com.ostrane-storage.velmora.drive", "1.0.0", "1", "x");
        if (value) info.infoDictionary["VMAppGroupId"] = *value;
        else info.infoDictionary.erase("VMAppGroupId");
        Platform::Bundle::setMain(info);
        DriveSharedState::resetAppGroupIdentifierForTesting();
    }
};

TEST_F(StateDirectoryTest, AppGroupIdentifierFallsBackToTheBuiltInOne) {
    const std::string builtIn = "QX7R2MWD4K.com.ostrane-storage.velmora.drive";
    const std::vector<std::pair<std::optional<json>, std::string>> cases = {
        {json("$(TeamIdentifierPrefix)group"), builtIn},
        {json(""), builtIn},
        {std::nullopt, builtIn},
        {json(42), builtIn},
        {json("ABCDE12345.example.group"), "ABCDE12345.example.group"},
    };
    for (const auto& [value, expected] : cases) {
        useGroupValue(value);
        EXPECT_EQ(DriveSharedState::appGroupIdentifier(), expected);
    }
}

TEST_F(StateDirectoryTest, StateDirectoryLivesInTheGroupContainerAndComesBack) {
    fs::path expected = root / "data" / "QX7R2MWD4K.com.ostrane-storage.velmora.drive" / "VelmoraDrive" / "production";
    EXPECT_EQ(DriveSharedState::stateDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    fs::remove_all(expected);
    EXPECT_EQ(DriveSharedState::stateDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(StateDirectoryTest, WithoutAContainerTheStateLivesInApplicationSupport) {
    useGroupValue(json("group/with/slashes"));  // names no container that could exist
    EXPECT_EQ(DriveSharedState::stateDirectory(), root / "data" / "VelmoraDrive" / "production");
}

}  // namespace
