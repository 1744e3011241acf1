/*
 * Checks how an account becomes a directory name and how account records are stored, looked up and
 * moved on disk. The key built from an account names its directory under accounts/, and activating
 * an account writes the same record there and to active-account.json in the state directory. The
 * later tests plant files first, call the function, then inspect both the returned value and the
 * resulting tree. Failed lookups and reads are expected to come back as nullopt, with existing
 * files left in place.
 */
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateFiles.h"
#include "tests/Store/StoreTestSupport.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using DriveSharedState::Account;

namespace {

class AccountsTest : public VelmoraTest::IsolatedTest {
protected:
    fs::path state() const { return DriveSharedState::stateDirectory(); }
    // Returns only the permission bits. The struct starts zeroed, so a file that is missing yields
    // 0 and fails a comparison with 0600 instead of comparing stack garbage.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

// The key is the domain, a hyphen, then the user id if there is one, otherwise the login id with
// disallowed scalars turned into underscores. A user id of -7 therefore gives two hyphens in a
// row.
TEST_F(AccountsTest, AccountKeyKeepsLettersMarksNumbersAndReplacesEveryOtherScalar) {
    struct Case {
        Account account;
        std::string key;
    };
    // Replacement works per Unicode scalar, not per byte or visible character: the flag is one
    // glyph but gives two underscores. Dots survive, so a login id of ".." still ends up behind
    // the domain prefix and is not a parent reference by itself.
    const std::vector<Case> cases = {
        {{"acme", "taro", 42}, "acme-42"},
        {{"acme", "taro.yamada", std::nullopt}, "acme-taro.yamada"},
        {{"acme", "taro", -7}, "acme--7"},
        {{"acme", "", std::nullopt}, "acme-"},                                    // empty login id, no user id
        {{"acme", "taro yamada/x:y@z", std::nullopt}, "acme-taro_yamada_x_y_z"},  // separators
        {{"acme", "やまだ太郎", std::nullopt}, "acme-やまだ太郎"},                // kana and kanji
        {{"acme", "cafe\u0301", std::nullopt}, "acme-cafe\u0301"},                // combining mark kept
        {{"acme", "ＡＢＣ１２３٣", std::nullopt}, "acme-ＡＢＣ１２３٣"},         // full-width and Arabic-Indic digits
        {{"acme", "🇯🇵", std::nullopt}, "acme-__"},                                // a flag of two scalars
        {{"acme", "a\u3000b\tc", std::nullopt}, "acme-a_b_c"},                    // ideographic space, tab
        {{"a.b_c", "..", std::nullopt}, "a.b_c-.."},
    };
    for (const auto& c : cases) EXPECT_EQ(DriveSharedState::accountKey(c.account), c.key) << c.account.loginId;
}

TEST_F(AccountsTest, ActiveAccountIsRecordedInBothFilesAndSelectsItsDirectory) {
    EXPECT_EQ(DriveSharedState::currentAccount(), std::nullopt);
    // With no active account the lookup falls back to the state directory itself.
    EXPECT_EQ(DriveSharedState::currentAccountDirectory(), state());

    Account account{"acme", "taro", 42};
    DriveSharedState::setActiveAccount(account);
    fs::path dir = state() / "accounts" / "acme-42";
    EXPECT_EQ(DriveSharedState::currentAccount(), account);
    EXPECT_EQ(DriveSharedState::currentAccountDirectory(), dir);
    // Compares exact text, so key order and the lack of whitespace are part of what is checked.
    EXPECT_EQ(readFile(dir / "account.json"), R"({"domain":"acme","loginId":"taro","userId":42})");
    EXPECT_EQ(readFile(state() / "active-account.json"), readFile(dir / "account.json"));
    EXPECT_EQ(mode(dir / "account.json"), 0600u);
    EXPECT_EQ(mode(state() / "active-account.json"), 0600u);
    EXPECT_EQ(DriveSharedState::loadActiveAccount(), account);
    EXPECT_EQ(DriveSharedState::loadAccount("acme-42"), account);

    Account noUser{"acme", "hanako", std::nullopt};
    DriveSharedState::setActiveAccount(noUser);
    // A missing user id is left out of the JSON rather than written as null, and the second
    // activation replaces the first account's record.
    EXPECT_EQ(readFile(state() / "active-account.json"), R"({"domain":"acme","loginId":"hanako"})");
    EXPECT_EQ(DriveSharedState::loadActiveAccount(), noUser);
}

TEST_F(AccountsTest, AccountKeysFromOutsideNeverLeaveTheAccountsDirectory) {
    // These two decoys are well-formed records placed where keys such as ".." and "." would land
    // if simply joined to the accounts path. Without them a lookup that escaped could still return
    // nullopt, just because no file was there.
    writeFile(state() / "account.json", R"({"domain":"evil","loginId":"x"})");
    writeFile(state() / "accounts" / "account.json", R"({"domain":"evil","loginId":"y"})");
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // end after "a".
    const std::vector<std::string> keys = {"", ".", "..", "../accounts", "a/b", std::string("a\0b", 3)};
    for (const auto& key : keys) {
        EXPECT_EQ(DriveSharedState::existingAccountDirectory(key), std::nullopt) << key;
        EXPECT_EQ(DriveSharedState::loadAccount(key), std::nullopt) << key;
    }
    EXPECT_EQ(DriveSharedState::loadAccount("acme-unknown"), std::nullopt);
    EXPECT_FALSE(fs::exists(state() / "accounts" / "acme-unknown"));  // a lookup from outside creates nothing
    writeFile(state() / "accounts" / "acme-1" / "account.json", R"({"domain":"acme","loginId":5})");
    EXPECT_EQ(DriveSharedState::loadAccount("acme-1"), std::nullopt);  // undecodable
}

TEST_F(AccountsTest, WriteJSONReplacesAtomicallyWithPrivateModeAndSkipsWhatCannotBeEncoded) {
    fs::path file = state() / "device-restriction.json";
    // The file starts out existing and world-readable, so the 0600 check below shows that the old
    // mode is not carried over.
    writeFile(file, "old");
    ::chmod(file.c_str(), 0644);
    // Reference seconds count from Unix time 978307200, so this instant must be stored as 1.5. The
    // inverse conversion below leads back to 978307201.5.
    auto detected = Platform::fromUnixSeconds(978307200.0 + 1.5);
    DriveSharedState::writeJSON(nlohmann::json{{"status", "pending"}, {"detectedAt", DriveSharedState::referenceSeconds(detected)}},
                                file);
    EXPECT_EQ(readFile(file), R"({"detectedAt":1.5,"status":"pending"})");
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_DOUBLE_EQ(Platform::toUnixSeconds(DriveSharedState::dateFromReferenceSeconds(1.5)), 978307201.5);

    // The JSON library refuses to serialize invalid UTF-8. The write must absorb that failure and
    // leave the previous content whole, not truncated.
    DriveSharedState::writeJSON(nlohmann::json{{"status", std::string("\xff\xfe")}}, file);  // not UTF-8
    EXPECT_EQ(readFile(file), R"({"detectedAt":1.5,"status":"pending"})");
    EXPECT_EQ(DriveSharedState::readJSON(state() / "missing.json"), std::nullopt);
    writeFile(state() / "broken.json", "{");
    EXPECT_EQ(DriveSharedState::readJSON(state() / "broken.json"), std::nullopt);
}

// MARK: Old single-account layout

TEST_F(AccountsTest, LegacyLayoutWithoutADecodableSessionMovesNothing) {
    EXPECT_EQ(DriveSharedState::migrateLegacyLayout(), std::nullopt);
    writeFile(state() / "session.json", R"({"domain":"acme","loginId":"taro","accessToken":"a"})");  // no refresh token
    writeFile(state() / "metadata.sqlite", "db");
    EXPECT_EQ(DriveSharedState::migrateLegacyLayout(), std::nullopt);
    // The database stays too: the move is all or nothing, and without a decodable session there is
    // no account to move it to.
    EXPECT_TRUE(fs::exists(state() / "session.json"));
    EXPECT_TRUE(fs::exists(state() / "metadata.sqlite"));
    EXPECT_FALSE(fs::exists(state() / "accounts"));
    EXPECT_EQ(DriveSharedState::currentAccount(), std::nullopt);
}

TEST_F(AccountsTest, LegacyLayoutMovesIntoTheAccountDirectory) {
    // The text is compared byte for byte after the move, so fields that are not part of the
    // account, such as maxFolderDepth, must survive unchanged.
    const std::string session =
        R"({"domain":"acme","loginId":"taro","accessToken":"secret-a","refreshToken":"secret-r","userId":42,)"
        R"("refreshedAt":786000000.25,"maxFolderDepth":20})";
    writeFile(state() / "session.json", session);
    writeFile(state() / "metadata.sqlite", "new db");
    writeFile(state() / "metadata.sqlite-wal", "wal");
    writeFile(state() / "Thumbnails" / "t.png", "png");
    writeFile(state() / ".token-lock", "");
    writeFile(state() / "device.json", R"({"deviceToken":"d"})");
    writeFile(state() / "device-restriction.json", "{}");
    fs::path dir = state() / "accounts" / "acme-42";
    // The target directory already holds leftovers, which the legacy files must override. The
    // extra thumbnail shows whether the folder is replaced as a whole or merged.
    writeFile(dir / "metadata.sqlite", "stale db");
    writeFile(dir / "Thumbnails" / "stale.png", "stale");

    auto account = DriveSharedState::migrateLegacyLayout();
    // The parentheses keep the macro from splitting the braced initializer at its commas.
    ASSERT_EQ(account, (Account{"acme", "taro", 42}));
    EXPECT_EQ(DriveSharedState::currentAccount(), account);
    EXPECT_EQ(readFile(dir / "session.json"), session);
    EXPECT_EQ(readFile(dir / "metadata.sqlite"), "new db");  // replaced
    EXPECT_EQ(readFile(dir / "metadata.sqlite-wal"), "wal");
    EXPECT_EQ(readFile(dir / "Thumbnails" / "t.png"), "png");
    EXPECT_FALSE(fs::exists(dir / "Thumbnails" / "stale.png"));
    EXPECT_TRUE(fs::exists(dir / ".token-lock"));
    EXPECT_FALSE(fs::exists(dir / "metadata.sqlite-shm"));  // absent names are skipped
    for (const char* moved : {"session.json", "metadata.sqlite", "metadata.sqlite-wal", "Thumbnails", ".token-lock"}) {
        EXPECT_FALSE(fs::exists(state() / moved)) << moved;
    }
    // Device files belong to the state directory, not to one account, so migration leaves them
    // behind.
    for (const char* stays : {"device.json", "device-restriction.json"}) EXPECT_TRUE(fs::exists(state() / stays)) << stays;
    EXPECT_EQ(DriveSharedState::loadActiveAccount(), account);
    EXPECT_EQ(DriveSharedState::loadAccount("acme-42"), account);

    auto entries = journal.entries();
    // Stops the test here if nothing was logged, because back() on an empty container is
    // undefined.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, "account: 旧レイアウトを accounts/acme-42/ へ移行");
    // Both planted tokens contain "secret", so one substring search covers the access and the
    // refresh token in every logged message.
    for (const auto& entry : entries) EXPECT_EQ(entry.message.find("secret"), std::string::npos);
}

}  // namespace
