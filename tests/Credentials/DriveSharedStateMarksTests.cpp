// The expiry mark and the device restriction: their files, notifications, log lines and the hook.
#include "CredentialsTestSupport.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"

namespace fs = std::filesystem;
using namespace DriveSharedState;
using CredentialsTest::makeSession;

namespace {

// Checks the two state files that stop work: the mark of a refused access token and the device
// restriction. Marking or recording compares with what the file holds and acts only on a change:
// it writes the file, adds a log line and, for a restriction only if asked, queues a notification
// in the metadata database. A new expiry mark also runs the installed hook. Readers treat a file
// they cannot decode as absent, and the next write replaces it.
class MarksTest : public CredentialsTest::CredentialsTestBase {
protected:
    void TearDown() override {
        // The hooks of these tests capture local counters by reference, so one left installed
        // would refer to a variable that is gone.
        setOnAuthExpired(nullptr);
        CredentialsTestBase::TearDown();
    }
    // Dates go through the file as seconds since 2001.
    void expectRestriction(DriveDeviceStatus status, Platform::TimePoint detectedAt) {
        auto stored = loadDeviceRestriction();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, status);
        // Both times are compared as seconds, since a time read back from the file's
        // floating-point number need not match the clock's to the last tick.
        EXPECT_EQ(referenceSeconds(stored->detectedAt), referenceSeconds(detectedAt));
    }
    // Oldest first.
    std::vector<std::pair<std::string, std::string>> notifications() {
        std::vector<std::pair<std::string, std::string>> out;
        auto store = openMetadataStore();
        // The store answers the newest first; inserting each one at the front turns the list
        // round.
        for (const auto& n : store.notifications(false)) out.emplace(out.begin(), n.title, n.body);
        return out;
    }
};

TEST_F(MarksTest, ExpiryMarkHoldsTheDigestAndAnnouncesOnce) {
    fs::path dir = useAccount();
    int hookCalls = 0;
    setOnAuthExpired([&] { ++hookCalls; });
    Session session = makeSession("refused-access-token");
    // Without a file there is no mark. This also shows that the later true comes from
    // markAuthExpired.
    EXPECT_FALSE(isAuthExpired(session));

    markAuthExpired(session);
    markAuthExpired(session);  // the same token again: nothing more

    auto json = nlohmann::json::parse(readFile(dir / "auth-expired.json"));
    // sha256("refused-access-token")
    EXPECT_EQ(json["accessToken"], authExpiryDigest("refused-access-token"));
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(json["accessToken"].get<std::string>().size(), 64u);
    EXPECT_EQ(json["detectedAt"].get<double>(), referenceSeconds(clock->now()));
    EXPECT_FALSE(json.contains("lastEscalatedAt"));
    // The mask keeps only the permission bits of owner, group and others; what remains has to be
    // read and write for the owner alone.
    EXPECT_EQ((fs::status(dir / "auth-expired.json").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(isAuthExpired(session));
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"auth: セッションの失効を検知（refresh が拒否された）"});
    EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{
                                   {"認証エラーが発生しました。", "再ログインしてください。"}}));
    expectNoLineHolds({"refused-access-token"});
    EXPECT_EQ(readFile(dir / "auth-expired.json").find("refused-access-token"), std::string::npos);
}

TEST_F(MarksTest, DigestIsSha256InLowerCaseHex) {
    // A fixed value checks the algorithm and the spelling. The other tests compare with
    // authExpiryDigest itself and would not notice a change of either.
    EXPECT_EQ(authExpiryDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(MarksTest, MarkConcernsOneTokenOnly) {
    fs::path dir = useAccount();
    markAuthExpired(makeSession("old-token"));
    EXPECT_FALSE(isAuthExpired(makeSession("new-token")));  // after a new sign-in, file still there
    EXPECT_TRUE(fs::exists(dir / "auth-expired.json"));

    // A refusal of the newer token replaces the mark.
    markAuthExpired(makeSession("new-token"));
    EXPECT_TRUE(isAuthExpired(makeSession("new-token")));
    // The file has room for one digest, so marking the newer token forgets the older one.
    EXPECT_FALSE(isAuthExpired(makeSession("old-token")));
    EXPECT_EQ(notifications().size(), 2u);
}

TEST_F(MarksTest, MarksOfEarlierVersionsAndBrokenFiles) {
    struct Case {
        const char* what;
        std::string file;
        bool expired;
    };
    // The token asked about is "tok". It matches a file that holds either the text itself or its
    // digest. A detection time is required, the escalation time is optional, and a file that does
    // not decode means not expired.
    const std::vector<Case> cases = {
        {"earlier version holding the token itself", R"({"accessToken":"tok","detectedAt":800000000})", true},
        {"digest of the token", R"({"accessToken":")" + authExpiryDigest("tok") + R"(","detectedAt":800000000.25})", true},
        {"with an escalation time", R"({"accessToken":"tok","detectedAt":1,"lastEscalatedAt":2})", true},
        {"another token", R"({"accessToken":"other","detectedAt":1})", false},
        {"no detection time", R"({"accessToken":"tok"})", false},
        {"not JSON", "tok", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(state() / "auth-expired.json", c.file);
        EXPECT_EQ(isAuthExpired(makeSession("tok")), c.expired);
    }
    // A broken file counts as no mark, and marking replaces it.
    markAuthExpired(makeSession("tok"));
    // The last case left an empty file, so this mark was written over one that could not be read.
    EXPECT_TRUE(isAuthExpired(makeSession("tok")));
    ASSERT_TRUE(loadAuthExpiry());
    // A new mark stores the digest, although a plain token is still accepted when reading.
    EXPECT_EQ(loadAuthExpiry()->accessToken, authExpiryDigest("tok"));
}

TEST_F(MarksTest, RestrictionIsAnnouncedOnEveryChangeOfStatusOnly) {
    fs::path dir = useAccount();
    auto firstTime = clock->now();
    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::pending, true));
    // Moving the clock makes a rewrite visible: had the repeated status been stored again, its
    // time would be 30 seconds after the first.
    clock->advance(std::chrono::seconds(30));
    EXPECT_FALSE(recordDeviceRestriction(DriveDeviceStatus::pending, true));
    expectRestriction(DriveDeviceStatus::pending, firstTime);
    EXPECT_EQ(nlohmann::json::parse(readFile(dir / "device-restriction.json"))["status"], "pending");

    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::rejected, true));
    // A changed status is stored with its own detection time, not with that of the restriction
    // before it.
    expectRestriction(DriveDeviceStatus::rejected, clock->now());
    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::stopped, false));  // logs, no notification
    // Another status has to come between the two stopped ones, or the second would be no change
    // and would announce nothing.
    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::notRegistered, true));
    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::stopped, true));

    const std::string title = "同期を一時停止しています: デバイス認証が必要です";
    // Five changes give four notifications, because the first stopped was recorded without one.
    // The title is the same throughout; the body depends on the status.
    EXPECT_EQ(notifications(),
              (std::vector<std::pair<std::string, std::string>>{
                  {title, "デバイス制限解除申請は承認待ちです。オーナーの承認後、同期は自動で再開します。作業中のファイルは保存"
                          "できますが、承認されるまでサーバーには反映されません。"},
                  {title, "この端末のデバイス制限解除申請は却下されました。ログイン画面の「再ログインして申請する」から内容を確認"
                          "のうえ再申請するか、オーナーにお問い合わせください。未同期の変更は保持され、承認後に自動で送信されます。"},
                  {title, "この端末のデバイス制限解除申請が必要です。ログイン画面の「再ログインして申請する」から申請を行ってくだ"
                          "さい。未同期の変更は保持され、承認後に自動で送信されます。"},
                  {title, "この端末は利用停止中です。オーナーに利用再開を依頼してください。作業中のファイルは保存できますが、利用"
                          "再開までサーバーには反映されません。利用再開後、未同期の変更は自動で送信されます。"}}));
    // Each of the five changes is logged, the silent one too, while the repeated pending adds no
    // line.
    EXPECT_EQ(messages(), (std::vector<std::string>{"device: デバイス制限で同期を一時停止（pending）",
                                                    "device: デバイス制限で同期を一時停止（rejected）",
                                                    "device: デバイス制限で同期を一時停止（stopped）",
                                                    "device: デバイス制限で同期を一時停止（not_registered）",
                                                    "device: デバイス制限で同期を一時停止（stopped）"}));
}

TEST_F(MarksTest, ClearingRemovesTheRestrictionOnce) {
    EXPECT_FALSE(clearDeviceRestriction(true));  // nothing recorded
    EXPECT_TRUE(notifications().empty());

    // Recorded without a notification, so that the list below holds only the one about resuming.
    recordDeviceRestriction(DriveDeviceStatus::notRegistered, false);
    EXPECT_TRUE(clearDeviceRestriction(true));
    EXPECT_FALSE(fs::exists(state() / "device-restriction.json"));
    // The file is gone after the first clearing, so the second finds nothing and does not announce
    // the resumption again.
    EXPECT_FALSE(clearDeviceRestriction(true));
    EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{
                                   {"同期を再開しました", "デバイス認証が確認できたため、保留していた変更の送信を再開しました。"}}));
    EXPECT_EQ(messages().back(), "device: デバイス制限が解除され同期を再開");
}

TEST_F(MarksTest, UnknownStatusCountsAsNoRestriction) {
    // The status is matched with its case: "PENDING" is not "pending", though the record is
    // otherwise complete.
    const std::string unknown = R"({"status":"PENDING","detectedAt":1})";
    writeFile(state() / "device-restriction.json", unknown);
    EXPECT_EQ(loadDeviceRestriction(), std::nullopt);
    EXPECT_FALSE(clearDeviceRestriction(true));
    EXPECT_EQ(readFile(state() / "device-restriction.json"), unknown);  // clearing leaves it
    // Since the unknown status counts as none, pending is a change and replaces the file.
    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::pending, false));
    EXPECT_EQ(loadDeviceRestriction()->status, DriveDeviceStatus::pending);
}

TEST_F(MarksTest, RestrictionNotificationWhileTheOldNodeImportIsPending) {
    // Queueing opens the database, whose one-time import of nodes.json takes the state lock that the
    // restriction already holds on this thread: it must neither wait for itself nor be skipped.
    writeFile(state() / "nodes.json", "[]");
    EXPECT_TRUE(recordDeviceRestriction(DriveDeviceStatus::stopped, true));
    // The file disappears when it has been imported, which shows that the import ran inside the
    // recording; the single notification shows that queueing went on after it.
    EXPECT_FALSE(fs::exists(state() / "nodes.json"));
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(MarksTest, RecordingTouchesNeitherSessionNorDatabaseFlags) {
    useAccount();
    saveSession(makeSession());
    setFullTreeSynced(true);
    recordDeviceRestriction(DriveDeviceStatus::rejected, false);
    clearDeviceRestriction(false);
    // The whole session is compared, so a change to a token, the user id or the renewal fields
    // would show.
    EXPECT_EQ(loadSession(), makeSession());
    EXPECT_TRUE(isFullTreeSynced());
}

}  // namespace
