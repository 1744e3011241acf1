// The session and the device credential in the keychain, the one-time import of the old files,
// filling in the user id and the sign-out clean-up.
#include "CredentialsTestSupport.h"
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/JSONCoding.h"

namespace fs = std::filesystem;
namespace K = Platform::Keychain;
using Op = K::MemoryBackend::Operation;
using namespace DriveSharedState;
using CredentialsTest::makeSession;

namespace {

// Checks how the session and the device credential are kept in the keychain and how the old JSON
// files are taken over. A load asks the keychain first and turns to the old file only when there
// is no item; the file is removed once its content has been stored. A save writes the item and
// then removes the old file, and a refused write leaves both alone. The session's item name
// follows the current account, while the device credential has one name for all accounts. The
// tests make single keychain operations fail and read the journal for the resulting log lines.
class CredentialsTest_ : public CredentialsTest::CredentialsTestBase {
protected:
    std::optional<std::string> storedItem(const std::string& account) {
        return keychain->item(DriveKeychain::service, account, appGroupIdentifier());
    }
};
using SessionTest = CredentialsTest_;

TEST_F(SessionTest, RecordCodingKeepsKeyOrderDatesAndLeavesAbsentFieldsOut) {
    Session session = makeSession();
    // The half second is exact in binary, so the date keeps the same short text when dumped.
    session.refreshedAt = dateFromReferenceSeconds(820000000.5);
    session.maxFolderDepth = 8;
    // The text is compared, not the parsed object, because key order matters here: sorted keys
    // would put accessToken before domain.
    EXPECT_EQ(JSONCoding::dump(session.toJSON()),
              R"({"domain":"acme","loginId":"taro.yamada","accessToken":"access-old","refreshToken":"refresh-old",)"
              R"("userId":42,"refreshedAt":820000000.5,"maxFolderDepth":8})");
    EXPECT_EQ(Session::fromJSON(session.toJSON()), session);

    Session bare = makeSession();
    bare.userId.reset();
    EXPECT_EQ(JSONCoding::dump(bare.toJSON()),
              R"({"domain":"acme","loginId":"taro.yamada","accessToken":"access-old","refreshToken":"refresh-old"})");
    // Null means absent; unknown keys are ignored; a wrong type fails the record.
    EXPECT_EQ(Session::fromJSON(nlohmann::json::parse(
                  R"({"domain":"acme","loginId":"taro.yamada","accessToken":"access-old","refreshToken":"refresh-old","userId":null,"extra":1})")),
              bare);
    // In turn: the required refreshToken is missing, the date is a string, and the user id is a
    // string instead of a number.
    for (const char* bad : {R"({"domain":"acme","loginId":"t","accessToken":"a"})",
                            R"({"domain":"acme","loginId":"t","accessToken":"a","refreshToken":"r","refreshedAt":"yesterday"})",
                            R"({"domain":"acme","loginId":"t","accessToken":"a","refreshToken":"r","userId":"42"})"}) {
        EXPECT_THROW(Session::fromJSON(nlohmann::json::parse(bad)), DecodingError) << bad;
    }
}

TEST_F(SessionTest, KeychainAccountFollowsTheCurrentAccount) {
    EXPECT_EQ(sessionKeychainAccount(), "production/legacy/session");
    saveSession(makeSession());
    EXPECT_TRUE(storedItem("production/legacy/session"));
    useAccount();
    // The middle part is made of the domain and the user id, acme and 42; without a current
    // account it is "legacy".
    EXPECT_EQ(sessionKeychainAccount(), "production/acme-42/session");
    EXPECT_EQ(loadSession(), std::nullopt);  // the legacy item is not this account's
    saveSession(makeSession("access-acct"));
    EXPECT_EQ(loadSession()->accessToken, "access-acct");
}

TEST_F(SessionTest, ItemWinsOverAnOldFileWhichStaysUntouched) {
    fs::path dir = useAccount();
    saveSession(makeSession("from-keychain"));
    writeFile(dir / "session.json", makeSession("from-file").toJSON().dump());
    EXPECT_EQ(loadSession()->accessToken, "from-keychain");
    // The file still holds its own token, so the load neither imported it, removed it nor rewrote
    // it.
    EXPECT_EQ(Session::fromJSON(nlohmann::json::parse(readFile(dir / "session.json"))).accessToken, "from-file");
}

TEST_F(SessionTest, ItemThatDoesNotDecodeIsNoSessionEvenWithAFile) {
    fs::path dir = useAccount();
    // The item is added through the backend, since saveSession would only write a record that
    // decodes.
    keychain->add(DriveKeychain::baseQuery(sessionKeychainAccount()), "{not json");
    writeFile(dir / "session.json", makeSession().toJSON().dump());
    // A damaged item is not the same as a missing one: the import is not tried, and the valid file
    // beside it stays unused.
    EXPECT_EQ(loadSession(), std::nullopt);
    EXPECT_TRUE(fs::exists(dir / "session.json"));
}

TEST_F(SessionTest, OldFileIsImportedOnceAndRemoved) {
    // No account is current, so the old file is looked for directly in the state directory and its
    // item gets the legacy name.
    writeFile(state() / "session.json", makeSession("file-access", "file-refresh").toJSON().dump());
    auto session = loadSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accessToken, "file-access");
    EXPECT_FALSE(fs::exists(state() / "session.json"));
    ASSERT_TRUE(storedItem("production/legacy/session"));
    EXPECT_EQ(Session::fromJSON(nlohmann::json::parse(*storedItem("production/legacy/session"))), *session);
    EXPECT_EQ(messages(), std::vector<std::string>{"keychain: session.json を Keychain へ移行"});
    EXPECT_EQ(journal.entries().back().type, Platform::UnifiedLog::Type::info);
    EXPECT_EQ(loadSession(), session);  // now from the keychain
    expectNoLineHolds({"file-access", "file-refresh"});
}

TEST_F(SessionTest, FailedImportAnswersTheSessionAndKeepsTheFileForNextTime) {
    writeFile(state() / "session.json", makeSession("file-access").toJSON().dump());
    // Storing an item that does not exist yet goes through add, so this failure hits the import
    // and nothing before it.
    keychain->setFailure(Op::add, K::interactionNotAllowed);
    // The session read from the file is answered even though it could not be stored, so the user
    // stays signed in.
    EXPECT_EQ(loadSession()->accessToken, "file-access");
    EXPECT_TRUE(fs::exists(state() / "session.json"));
    EXPECT_EQ(messages(), std::vector<std::string>{"keychain: 保存失敗 account=production/legacy/session status=-25308"});

    keychain->setFailure(Op::add, std::nullopt);
    EXPECT_EQ(loadSession()->accessToken, "file-access");
    // The file that was kept makes the import repeatable: the second load stores the item and only
    // then removes the file.
    EXPECT_FALSE(fs::exists(state() / "session.json"));
}

TEST_F(SessionTest, UnreadableKeychainLooksSignedOutWithAnErrorLine) {
    saveSession(makeSession());
    keychain->setFailure(Op::copyMatching, K::notAvailable);
    // The caller gets the same answer as for a missing session. Only the log line tells the two
    // apart.
    EXPECT_EQ(loadSession(), std::nullopt);
    EXPECT_EQ(messages(), std::vector<std::string>{"keychain: 読み出し失敗 account=production/legacy/session status=-25291"});
}

TEST_F(SessionTest, WriteStoresOnlyInTheKeychainAndRemovesTheOldFile) {
    fs::path dir = useAccount();
    writeFile(dir / "session.json", makeSession("old-file").toJSON().dump());
    saveSession(makeSession("new-access"));
    EXPECT_FALSE(fs::exists(dir / "session.json"));
    EXPECT_EQ(loadSession()->accessToken, "new-access");
    // Walks everything below the test's root, so a copy of the new token in a file of whatever
    // name would be found.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()).find("new-access"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(SessionTest, RefusedWriteLeavesItemAndFileAsTheyWere) {
    fs::path dir = useAccount();
    saveSession(makeSession("stored"));
    // The file has to be written after the first save, because a successful save removes it.
    writeFile(dir / "session.json", makeSession("old-file").toJSON().dump());
    // The item already exists, so the second save goes through update, and that is the operation
    // made to fail.
    keychain->setFailure(Op::update, K::authFailed);
    saveSession(makeSession("refused"));
    keychain->setFailure(Op::update, std::nullopt);
    EXPECT_EQ(loadSession()->accessToken, "stored");
    EXPECT_TRUE(fs::exists(dir / "session.json"));
    EXPECT_EQ(messages().back(), "keychain: 保存失敗 account=production/acme-42/session status=-25293");
}

using DeviceCredentialTest = CredentialsTest_;

TEST_F(DeviceCredentialTest, StoredOncePerUserAndImportedFromTheStateDirectory) {
    EXPECT_EQ(loadDeviceCredential(), std::nullopt);
    writeFile(state() / "device.json", R"({"deviceToken":"dev-file"})");
    useAccount();  // the credential does not depend on the account
    EXPECT_EQ(loadDeviceCredential(), DeviceCredential{"dev-file"});
    EXPECT_FALSE(fs::exists(state() / "device.json"));
    EXPECT_EQ(messages(), std::vector<std::string>{"keychain: device.json を Keychain へ移行"});
    // The item name has no account part, although an account is current during the import.
    EXPECT_EQ(storedItem("production/device"), R"({"deviceToken":"dev-file"})");

    saveDeviceCredential(DeviceCredential{"dev-new"}, deviceKeychainAccount, legacyDeviceFile());
    // Leaving the account does not hide the credential, as it would hide a session stored for
    // acme-42.
    setCurrentAccount(std::nullopt);
    EXPECT_EQ(loadDeviceCredential(), DeviceCredential{"dev-new"});
    expectNoLineHolds({"dev-file", "dev-new"});
}

using FillUserIdTest = CredentialsTest_;

TEST_F(FillUserIdTest, FillsOnlyAMissingUserId) {
    struct Case {
        const char* what;
        std::optional<std::optional<std::int64_t>> stored;  // outer absent: no session
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"no user id yet", std::optional<std::int64_t>{}, 7},
        {"a user id already stored", std::optional<std::int64_t>{5}, 5},
        {"no session", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty keychain; otherwise the session of the case before would
        // still be there for "no session".
        DriveKeychain::deleteAll();
        if (c.stored) {
            Session session = makeSession();
            session.userId = *c.stored;
            saveSession(session);
        }
        // The same 7 is offered each time: it fills the empty field, leaves a stored 5 alone and
        // does not create a session where there is none.
        fillMissingUserId(7);
        auto loaded = loadSession();
        EXPECT_EQ(loaded.has_value(), c.stored.has_value());
        if (loaded) {
            EXPECT_EQ(loaded->userId, c.expected);
        }
    }
}

using SignOutTest = CredentialsTest_;

TEST_F(SignOutTest, RemovesTheSessionAndMarksButKeepsTheDeviceAndTheAccountFiles) {
    struct Case {
        const char* what;
        bool withAccount;
    };
    for (const auto& c : std::vector<Case>{{"legacy layout", false}, {"account", true}}) {
        SCOPED_TRACE(c.what);
        // Leaves a previous account, so that the legacy round works in the state directory itself.
        setCurrentAccount(std::nullopt);
        fs::path dir = c.withAccount ? useAccount() : state();
        saveSession(makeSession());
        saveDeviceCredential(DeviceCredential{"dev"}, deviceKeychainAccount, legacyDeviceFile());
        for (const char* name : {"session.json", "auth-expired.json", "device-restriction.json", ".token-lock",
                                 "metadata.sqlite"}) {
            // The files come after saveSession, which would remove session.json. The content does
            // not matter for the clean-up, which goes by name, so "{}" serves even for the
            // database.
            writeFile(dir / name, "{}");
        }
        signOutCleanup();
        // The item is looked up directly, because loadSession would also answer nothing for an
        // item that fails to decode.
        EXPECT_EQ(storedItem(sessionKeychainAccount()), std::nullopt);
        EXPECT_EQ(loadSession(), std::nullopt);
        EXPECT_EQ(loadDeviceCredential(), DeviceCredential{"dev"});
        for (const char* gone : {"session.json", "auth-expired.json", "device-restriction.json"}) {
            EXPECT_FALSE(fs::exists(dir / gone)) << gone;
        }
        // The lock file and the metadata database outlive the session and are there for the next
        // sign-in.
        for (const char* stays : {".token-lock", "metadata.sqlite"}) EXPECT_TRUE(fs::exists(dir / stays)) << stays;
        if (c.withAccount) {
            EXPECT_TRUE(fs::exists(dir / "account.json"));
            // The account stays the current one after signing out, which is also why the item name
            // above still points to the removed session.
            EXPECT_TRUE(fs::exists(state() / "active-account.json"));
        }
    }
}

}  // namespace
