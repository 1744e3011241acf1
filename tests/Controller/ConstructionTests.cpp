// The controller's construction from what is stored, its published fields and its loops' hold on it.
#include "ControllerFixture.h"

namespace ControllerTest {
namespace {

// Tests that need stored state write it before makeController(), because construction is what
// reads it. What construction settles by itself is asserted straight after that call. What its
// tasks bring later, such as health checks, the domain registration and the stored notifications,
// is awaited with runUntil() on the manual clock, so the waits cost no real time and can be
// checked exactly.
class ConstructionTest : public ControllerFixture {};

TEST_F(ConstructionTest, FromAnEmptyStateDirectoryItIsSignedOutAndChecksTheServiceHealth) {
    makeController();

    EXPECT_FALSE(DriveSharedState::currentAccount());
    EXPECT_FALSE(controller->session.get());
    EXPECT_FALSE(controller->authExpired.get());
    EXPECT_FALSE(controller->deviceRestriction.get());
    EXPECT_EQ(controller->selectedSection.get(), DriveController::Section::login);
    EXPECT_TRUE(controller->isOnline.get());
    EXPECT_TRUE(controller->healthTask);
    EXPECT_FALSE(controller->pollTask);
    EXPECT_EQ(controller->treeSyncGeneration, 0);

    // The loop checks the service, then waits a minute after an answer.
    ASSERT_TRUE(runUntil([&] { return service->requests("healthcheck").size() == 2; }));
    // The first check goes out without a wait and the second follows one full wait, so two
    // requests put the manual clock at exactly 60 s.
    EXPECT_EQ(elapsed(), 60s);
    EXPECT_TRUE(controller->isOnline.get());
    EXPECT_FALSE(controller->isDomainRegistered.get());
    EXPECT_TRUE(controller->notifications->empty());
}

TEST_F(ConstructionTest, FromAStoredSessionWithItsExpiryMarkItIsExpiredButKeepsTheSession) {
    signIn();
    auto session = DriveSharedState::loadSession();
    ASSERT_TRUE(session);
    DriveSharedState::markAuthExpired(*session);
    registerDomain();
    DriveSharedState::setCurrentAccount(std::nullopt);  // a new process knows no account yet

    makeController();

    // The account was cleared just before construction, so a value here can only come from the
    // controller finding the stored session.
    EXPECT_EQ(DriveSharedState::currentAccount(), driveAccount);
    EXPECT_EQ(controller->session.get(), session);
    EXPECT_TRUE(controller->authExpired.get());
    // The health loop belongs to the signed-out state. An expired session is still a session, so
    // no loop starts, and the empty request list at the end confirms it.
    EXPECT_FALSE(controller->healthTask);
    // The registration and the stored notifications arrive a moment later.
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get() && !controller->notifications->empty(); }));
    EXPECT_EQ(controller->notifications->front().title, "認証エラーが発生しました。");
    EXPECT_TRUE(service->requests("healthcheck").empty());
}

TEST_F(ConstructionTest, AStoredSessionWhoseTokenIsNotTheMarkedOneIsNotExpired) {
    signIn();
    auto session = DriveSharedState::loadSession();
    auto other = *session;
    // Only the access token differs from the stored session. A controller that went by the mark's
    // mere presence, without comparing tokens, would come up expired here.
    other.accessToken = "an-earlier-token";
    DriveSharedState::markAuthExpired(other);

    makeController();
    EXPECT_TRUE(controller->session.get());
    EXPECT_FALSE(controller->authExpired.get());
}

TEST_F(ConstructionTest, TheDeviceRestrictionIsReadFromItsFileAndAnUnreadableOneIsNone) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::optional<DriveDeviceStatus> expected;
    };
    // A restriction counts only with a known status and a detection time; anything else reads as
    // none instead of failing construction. The time may have a fraction, as in 757000000.5.
    const std::vector<Case> cases{
        {"no file", std::nullopt, std::nullopt},
        {"garbage", "\x01not json{", std::nullopt},
        {"an unknown status", R"({"status":"approved","detectedAt":757000000})", std::nullopt},
        {"a status without its time", R"({"status":"pending"})", std::nullopt},
        {"pending", R"({"status":"pending","detectedAt":757000000})", DriveDeviceStatus::pending},
        {"stopped", R"({"status":"stopped","detectedAt":757000000.5})", DriveDeviceStatus::stopped},
    };
    signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = DriveSharedState::accountDirectory(driveAccount) / "device-restriction.json";
        // The file of the previous case must not remain, or a case without a file would read it.
        fs::remove(file);
        if (c.file) writeFile(file, *c.file);
        makeController();
        EXPECT_EQ(controller->deviceRestriction.get(), c.expected);
        // The file is read during construction, so each case needs its own controller, and this
        // one is released before the file changes again.
        controller.reset();
    }
}

TEST_F(ConstructionTest, AnOldSingleAccountLayoutBecomesTheActiveAccount) {
    auto tokens = service->issueTokens(7);
    nlohmann::json legacy = {{"domain", "acme"},          {"loginId", "taro"}, {"accessToken", tokens.accessToken},
                             {"refreshToken", tokens.refreshToken}, {"userId", 7}};
    // The old layout keeps one session directly in the state directory, not under
    // accountDirectory(). Its domain and loginId are what identify the account.
    writeFile(DriveSharedState::stateDirectory() / "session.json", legacy.dump());

    makeController();
    EXPECT_EQ(DriveSharedState::currentAccount(), driveAccount);
    ASSERT_TRUE(controller->session.get());
    EXPECT_EQ(controller->session.get()->accessToken, tokens.accessToken);
}

TEST_F(ConstructionTest, APublishedFieldSignalsEveryAssignmentAfterStoringIt) {
    makeController();
    std::vector<bool> seen;
    // The handler reads the field back while the signal runs. If the signal came before the store,
    // it would see the previous value, and the last entry would be true instead of false.
    auto connection = controller->objectWillChange.connect([&] { seen.push_back(controller->isBusy.get()); });
    controller->isBusy = true;
    controller->isBusy = true;  // the same value still tells the views
    controller->isTearingDown = true;  // not published: silent
    controller->isBusy = false;
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));

    // Dropping the connection ends the subscription, so the next assignment adds nothing and the
    // count stays at 3.
    connection.reset();
    controller->isBusy = true;
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(ConstructionTest, SectionsAndSyncStateCounts) {
    std::vector<std::string> titles;
    for (auto section : DriveControllerTypes::allSections) titles.push_back(DriveControllerTypes::rawValue(section));
    EXPECT_EQ(titles, (std::vector<std::string>{"ログイン", "同期状況", "通知", "設定", "ログ"}));
    EXPECT_EQ(DriveControllerTypes::sectionFromRaw("通知"), DriveController::Section::notifications);
    EXPECT_FALSE(DriveControllerTypes::sectionFromRaw("Log"));

    makeController();
    EXPECT_EQ(controller->syncStateCounts(), DriveController::SyncStateCounts{});
    using Item = DriveController::SyncItem;
    // The counts are worked out from whatever syncItems holds, so no sync is needed: one item each
    // is uploading, failed and waiting, and two are done, giving 1, 1, 1, 2.
    controller->syncItems = std::vector<Item>{{"1", "a", std::nullopt, false, "create", Item::Uploading{1, 2}},
                                              {"2", "b", std::nullopt, false, "update", Item::Failed{"失敗"}},
                                              {"3", "c", std::nullopt, true, std::nullopt, Item::Waiting{}},
                                              {"4", "d", std::nullopt, false, "create", Item::Done{}},
                                              {"5", "e", std::nullopt, false, "create", Item::Done{}}};
    EXPECT_EQ(controller->syncStateCounts(), (DriveController::SyncStateCounts{1, 1, 1, 2}));
}

TEST_F(ConstructionTest, AReleasedControllerEndsItsLoops) {
    makeController();
    ASSERT_TRUE(runUntil([&] { return service->requests("healthcheck").size() == 1; }));
    // This copy of the task handle outlives the controller, so the loop's end can still be
    // observed after the reset.
    auto health = controller->healthTask;
    std::weak_ptr<DriveController> weak = controller;
    controller.reset();

    ASSERT_TRUE(runUntil([&] { return health.isDone(); }));
    // The loop must not own the controller. A strong reference held across its wait would keep the
    // object alive after the last outside owner let go.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(service->requests("healthcheck").size(), 1u);
}

}  // namespace
}  // namespace ControllerTest
