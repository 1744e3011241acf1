/*
 * Checks where the drive keeps its state and who may enter those directories. The app group
 * identifier comes from the main bundle's info dictionary and names the container; when it is
 * unusable, or no home can be found, stateDirectory() moves to other places. Tests steer it
 * through environment variables, a replaceable account lookup and a replaced main bundle, all of
 * them process-wide, so the fixture has to put back what it changes. Each path is checked on disk
 * as well as by name, because stateDirectory() also creates what it returns.
 */
#include "Platform/Bundle.h"
#include "Platform/Environment.h"
#include "Shared/DriveSharedState.h"
#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class StateDirectoryTest : public VelmoraTest::IsolatedTest {
protected:
    void TearDown() override {
        // Undone before the base class cleans up, so that neither the faked account lookup nor a
        // changed TMPDIR reaches the next test in this process.
        Platform::Environment::setAccountHomeLookupForTesting(nullptr);
        if (savedTmpdir) setenv("TMPDIR", savedTmpdir->c_str(), 1);
        else unsetenv("TMPDIR");
        IsolatedTest::TearDown();
    }
    // True only for a directory owned by the effective user with permission bits of exactly 0700,
    // so 0750 fails. The 0777 mask leaves the set-id and sticky bits out of the comparison, and a
    // path that cannot be examined counts as not private.
    static bool isPrivate(const fs::path& dir) {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
    }
    // Read while the fixture object is built, which gtest does afresh for each test and before
    // SetUp, so it holds the value from before the test body. When empty, TearDown unsets the
    // variable.
    std::optional<std::string> savedTmpdir = Platform::Environment::variable("TMPDIR");

    // Makes a main bundle whose VMAppGroupId is the given JSON value, of whatever type, or has no
    // such key for nullopt. The reset comes after setMain so that the next lookup starts from the
    // new bundle.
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
    // An unexpanded build variable, an empty string, an absent key and a number all give the
    // built-in identifier; a usable string is taken unchanged.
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
    // Deleting the directory between two calls shows that creation is not a one-time step: the
    // second call has to make it again.
    fs::remove_all(expected);
    EXPECT_EQ(DriveSharedState::stateDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(StateDirectoryTest, WithoutAContainerTheStateLivesInApplicationSupport) {
    useGroupValue(json("group/with/slashes"));  // names no container that could exist
    EXPECT_EQ(DriveSharedState::stateDirectory(), root / "data" / "VelmoraDrive" / "production");
}

TEST_F(StateDirectoryTest, WithoutAnyHomeTheStateIsPrivateAndNeverInASharedPlace) {
    // Every source of a home set up here has to go, since one that remained could still yield a
    // data directory.
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    Platform::Environment::setAccountHomeLookupForTesting([] { return std::nullopt; });  // no passwd entry either

    // Below this user's private temporary directory.
    const fs::path runtime = root / "runtime" / "velmora-drive";
    EXPECT_EQ(DriveSharedState::stateDirectory(), runtime / "VelmoraDrive" / "production");

    // Without a runtime directory, and with a TMPDIR that does not exist: still private, and no throw.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", (root / "missing").c_str(), 1);
    fs::path state;
    ASSERT_NO_THROW(state = DriveSharedState::stateDirectory());
    // The state path ends in VelmoraDrive/production, so two steps up is the directory made for
    // this user.
    const fs::path made = state.parent_path().parent_path();
    EXPECT_TRUE(made.filename().string().starts_with("velmora-drive-")) << state;
    for (const auto& dir : {made, state.parent_path(), state}) EXPECT_TRUE(isPrivate(dir)) << dir;
    // Where this directory lands is not fixed by the test, so it is removed by hand; with the
    // error code a failed removal does not throw.
    std::error_code ec;
    fs::remove_all(made, ec);
}

TEST_F(StateDirectoryTest, StateDirectoriesAreClosedToOtherUsersAlsoWhenMadeBefore) {
    // Under umask 022 a directory made with mode 0777 gets 0755, so a result of 0700 shows that
    // the code sets the mode itself.
    const mode_t previous = ::umask(022);
    const fs::path container = root / "data" / "QX7R2MWD4K.com.ostrane-storage.velmora.drive";
    const std::vector<fs::path> dirs = {container, container / "VelmoraDrive", container / "VelmoraDrive" / "production"};
    DriveSharedState::stateDirectory();
    for (const auto& dir : dirs) EXPECT_TRUE(isPrivate(dir)) << dir;
    // Opens the existing directories to others; the next call must tighten all three levels, not
    // just the last one.
    for (const auto& dir : dirs) ::chmod(dir.c_str(), 0755);
    DriveSharedState::stateDirectory();
    for (const auto& dir : dirs) EXPECT_TRUE(isPrivate(dir)) << dir;
    ::umask(previous);
}

}  // namespace
