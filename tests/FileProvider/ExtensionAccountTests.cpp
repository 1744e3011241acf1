// Selecting the account of a domain, the session's expiry and the re-login prompt.
#include "ExtensionTestSupport.h"

#include "FileProvider/ExtensionAccount.h"
#include "Platform/Bundle.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateFiles.h"

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace DriveSharedState;
using ExtensionTest::ExtensionTestBase;

namespace {

// Checks how a domain identifier picks the current account and how an expired session leads to a
// prompt, which is a banner plus the launch of the container application. Both work on
// process-wide state and on files under the state directory, so the order of calls matters:
// constructing an extension installs the hook that a later expiry mark runs. The injected clock,
// poster and opener let the tests move time and count prompts without waiting or showing anything.
class ExtensionAccountTest : public ExtensionTestBase {
protected:
    void SetUp() override {
        ExtensionTestBase::SetUp();
        // The installed layout: <bundle>.app/Contents/bin/<program>.
        auto bundle = Platform::Bundle::main();
        // The application is found three levels above the program: bin, Contents, then
        // VelmoraDrive.app. The launch check and the bad-location test both depend on this depth.
        bundle.bundleURL = root / "opt" / "VelmoraDrive.app" / "Contents" / "bin" / "VelmoraDriveFP";
        Platform::Bundle::setMain(bundle);
    }
    // An account directory with its account.json, as the application writes it at sign-in.
    void writeAccount(const std::string& key, const std::string& json) {
        writeFile(stateDirectory() / "accounts" / key / "account.json", json);
    }
    // The account is selected before the mark is made, because the hook may run inside
    // markAuthExpired and works with the current account.
    void markExpired() {
        setCurrentAccount(session().account());
        markAuthExpired(session());
    }
    static Session session() { return ExtensionTest::session(); }
    // Counts banners posted since the test began, so tests compare it with running totals.
    int prompts() { return static_cast<int>(poster->requests().size()); }
};

TEST_F(ExtensionAccountTest, DomainIdentifiersSelectTheirAccount) {
    writeAccount("acme-42", R"({"domain":"acme","loginId":"taro","userId":42})");
    writeAccount("broken", "{not json");
    writeAccount("nouser", R"({"loginId":"x"})");
    // An empty account has two meanings, which unresolved separates: the plain "VelmoraDrive"
    // identifier succeeds without one, while a key that leads nowhere fails and sets the flag.
    struct Case {
        std::string identifier;
        bool answer;
        std::optional<Account> account;
        bool unresolved;
        bool logged;
    };
    // The key is what follows the first dot after the prefix, so "VelmoraDrive..." gives ".." and
    // "VelmoraDrive.../acme-42" gives "../acme-42". The explicit length keeps the NUL inside the
    // string; built from the literal alone it would end at acme-42 and repeat the first case. The
    // last two identifiers lack the prefix with its dot, so they are refused without the flag or a
    // log line.
    const std::vector<Case> cases = {
        {"VelmoraDrive.acme-42", true, Account{"acme", "taro", 42}, false, false},
        {"VelmoraDrive.missing", false, std::nullopt, true, true},
        {"VelmoraDrive.broken", false, std::nullopt, true, true},
        {"VelmoraDrive.nouser", false, std::nullopt, true, true},
        // Keys that are not one safe path component never reach the file system.
        {"VelmoraDrive.", false, std::nullopt, true, true},
        {"VelmoraDrive..", false, std::nullopt, true, true},
        {"VelmoraDrive...", false, std::nullopt, true, true},
        {"VelmoraDrive.../acme-42", false, std::nullopt, true, true},
        {"VelmoraDrive.acme-42/..", false, std::nullopt, true, true},
        {std::string("VelmoraDrive.acme-42\0x", 23), false, std::nullopt, true, true},
        {"VelmoraDrive", true, std::nullopt, false, false},
        {"VelmoraDriveX", false, std::nullopt, false, false},
        {"Other.acme-42", false, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // A leftover account is set first, so each case proves that selection replaces or clears
        // it rather than leaving the previous one in force.
        setCurrentAccount(Account{"stale", "stale", 1});
        auto before = journal.entries().size();
        EXPECT_EQ(selectAccount(c.identifier), c.answer) << c.identifier;
        EXPECT_EQ(currentAccount(), c.account) << c.identifier;
        EXPECT_EQ(isAccountSelectionUnresolved(), c.unresolved) << c.identifier;
        auto lines = messages();
        EXPECT_EQ(lines.size() > before, c.logged) << c.identifier;
        if (c.logged) {
            EXPECT_EQ(lines.back(), "account: 識別子に対応するアカウントが見つかりません: " + c.identifier);
        }
    }
}

TEST_F(ExtensionAccountTest, ADomainWithoutItsAccountNeverBorrowsTheStateDirectorysSession) {
    // A session of the old single-account layout sits in the state directory.
    setCurrentAccount(std::nullopt);
    saveSession(session());
    ASSERT_TRUE(loadSession());

    // The saved session is still on disk here. The failed selection alone must hide it from the
    // session, the client, the depth limit and the user id.
    EXPECT_FALSE(selectAccount("VelmoraDrive.gone-7"));
    EXPECT_FALSE(loadSession());
    EXPECT_EQ(makeAPIClient(), nullptr);
    EXPECT_EQ(maxFolderDepth(), std::nullopt);
    EXPECT_EQ(DriveItem::currentUserId(), std::nullopt);

    // The legacy domain uses it, as it always did.
    EXPECT_TRUE(selectAccount("VelmoraDrive"));
    EXPECT_TRUE(loadSession());
}

TEST_F(ExtensionAccountTest, TheFirstExpiryPromptsAtOnceThenAtMostEveryTenMinutes) {
    FileProviderExtension extension(Platform::FileProvider::Domain{"VelmoraDrive", "Velmora"}, nullptr);
    markExpired();  // runs the hook installed by the extension
    EXPECT_EQ(prompts(), 1);
    EXPECT_EQ(opener->calls().size(), 1u);

    // The prompts fall at 0, 600 and 1201 seconds. The call at 599 shows nothing and does not
    // restart the wait, or the one at 600 would be held back too.
    clock->advance(std::chrono::seconds(599));
    FileProviderExtension::handleAuthExpired();
    EXPECT_EQ(prompts(), 1);

    clock->advance(std::chrono::seconds(1));  // 600 s after the prompt
    FileProviderExtension::handleAuthExpired();
    EXPECT_EQ(prompts(), 2);

    clock->advance(std::chrono::seconds(601));
    FileProviderExtension::handleAuthExpired();
    EXPECT_EQ(prompts(), 3);

    // The time of the last prompt is kept with the mark, and the token is stored as a digest. The
    // tolerance of a millisecond allows for rounding in the stored time.
    auto expiry = loadAuthExpiry();
    ASSERT_TRUE(expiry && expiry->lastEscalatedAt);
    EXPECT_NEAR(referenceSeconds(*expiry->lastEscalatedAt), referenceSeconds(clock->now()), 1e-3);
    EXPECT_EQ(expiry->accessToken, authExpiryDigest("access-token"));

    auto request = poster->requests().front();
    EXPECT_EQ(request.identifier, "auth-expired");
    EXPECT_EQ(request.title, "認証エラーが発生しました。");
    EXPECT_EQ(request.body, "Velmora Drive に再ログインしてください。");
    EXPECT_TRUE(request.sound);
    EXPECT_FALSE(request.category);
    EXPECT_EQ(opener->calls().front().bundle, root / "opt" / "VelmoraDrive.app");
    EXPECT_TRUE(opener->calls().front().activates);
}

TEST_F(ExtensionAccountTest, WithoutAMarkNothingIsPrompted) {
    setCurrentAccount(session().account());
    EXPECT_FALSE(escalateAuthExpiryIfDue(600));
    FileProviderExtension::handleAuthExpired();
    EXPECT_EQ(prompts(), 0);
    EXPECT_TRUE(opener->calls().empty());
}

TEST_F(ExtensionAccountTest, TheClientFactoryPromptsForAMarkedSession) {
    FileProviderExtension extension(Platform::FileProvider::Domain{"VelmoraDrive.acme-42", "Velmora - taro"}, nullptr);
    auto dir = signIn();
    // The mark is saved directly, without running the hook, so the first prompt can be credited to
    // makeAPIClient. The second call also returns no client but finds the prompt just made.
    saveAuthExpiry(AuthExpiry{authExpiryDigest("access-token"), clock->now(), std::nullopt});
    EXPECT_EQ(makeAPIClient(), nullptr);
    EXPECT_EQ(prompts(), 1);
    EXPECT_EQ(makeAPIClient(), nullptr);
    EXPECT_EQ(prompts(), 1);
    EXPECT_TRUE(fs::exists(dir / "auth-expired.json"));
}

TEST_F(ExtensionAccountTest, RacingEscalationsPromptOnce) {
    markExpired();  // no hook installed yet: no prompt
    ASSERT_EQ(prompts(), 0);
    FileProviderExtension extension(Platform::FileProvider::Domain{"VelmoraDrive", "Velmora"}, nullptr);
    // Selects the account under which the mark was written, so that every thread finds the same
    // mark.
    setCurrentAccount(session().account());
    std::vector<std::thread> threads;
    // Eight threads with five calls each make 40 attempts on one unprompted mark. Checking that a
    // prompt is due and recording it must be one step, or several threads would pass the check
    // together.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < 5; ++k) FileProviderExtension::handleAuthExpired();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(prompts(), 1);
    EXPECT_EQ(opener->calls().size(), 1u);
    // Another process racing as well finds the prompt made.
    EXPECT_FALSE(escalateAuthExpiryIfDue(600));
}

TEST_F(ExtensionAccountTest, ABadApplicationLocationIsLoggedAndTheBannerStillPosted) {
    auto bundle = Platform::Bundle::main();
    // Three levels up from this program is usr, which is not an application. The launch is skipped
    // and logged, but the banner must not depend on it.
    bundle.bundleURL = root / "usr" / "lib" / "velmora" / "VelmoraDriveFP";
    Platform::Bundle::setMain(bundle);
    FileProviderExtension extension(Platform::FileProvider::Domain{"VelmoraDrive", "Velmora"}, nullptr);
    markExpired();
    EXPECT_TRUE(opener->calls().empty());
    EXPECT_EQ(prompts(), 1);
    auto lines = messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "auth: コンテナアプリの場所を特定できません: " + (root / "usr").string()), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "auth: 拡張からの通知配信 成功"), lines.end());
}

TEST_F(ExtensionAccountTest, LaunchAndBannerOutcomesAreLogged) {
    opener->setFailure("no such program");
    poster->setFailure("no notification service");
    // Neither function throws when its service fails; the outcome goes to the log. The exact list
    // also fixes the order and rules out extra lines.
    launchContainerApp();
    postAuthExpiredNotification();
    opener->setFailure(std::nullopt);
    launchContainerApp();
    EXPECT_EQ(messages(), (std::vector<std::string>{"auth: コンテナアプリの起動に失敗: no such program",
                                                    "auth: 拡張からの通知配信 失敗: no notification service",
                                                    "auth: 再ログインのためコンテナアプリを起動"}));
}

TEST_F(ExtensionAccountTest, OnlyAFolderDepthOfOneOrMoreIsALimit) {
    EXPECT_EQ(maxFolderDepth(), std::nullopt);
    // Zero and negative values are treated like a missing value, so a caller that gets a number
    // can rely on it being at least 1.
    for (auto [stored, expected] : std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>{
             {std::nullopt, std::nullopt}, {0, std::nullopt}, {-3, std::nullopt}, {1, 1}, {12, 12}}) {
        auto s = session();
        s.maxFolderDepth = stored;
        setCurrentAccount(s.account());
        saveSession(s);
        EXPECT_EQ(maxFolderDepth(), expected);
    }
}

}  // namespace
