// The keychain primitives on the in-memory backend: the shared contract, and how DriveKeychain turns
// each status into an answer and a log line.
#include "Shared/DriveKeychain.h"
#include "Shared/DriveSharedState.h"
#include "tests/support/KeychainContract.h"
#include "tests/support/TestEnvironment.h"

namespace K = Platform::Keychain;
using Op = K::MemoryBackend::Operation;

namespace {

class KeychainTest : public VelmoraTest::IsolatedTest {
protected:
    // The journal keeps entries in the order they were written, and this copies just the message
    // texts. The type of an entry has to be checked on the journal itself.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : journal.entries()) out.push_back(e.message);
        return out;
    }
};

TEST_F(KeychainTest, MemoryBackendKeepsTheContract) { VelmoraTest::checkKeychainContract(*keychain); }

TEST_F(KeychainTest, ItemsAreGenericPasswordsOfTheServiceInTheAppGroup) {
    ASSERT_TRUE(DriveKeychain::save("{}", "production/device"));
    // The item is read back from the backend under service, account and access group together, so
    // a save that left out or changed one of the three would not be found here.
    EXPECT_EQ(keychain->item("com.ostrane-storage.velmora.drive", "production/device",
                             "QX7R2MWD4K.com.ostrane-storage.velmora.drive"),
              "{}");
}

TEST_F(KeychainTest, SavingTwiceUpdatesTheItem) {
    EXPECT_TRUE(DriveKeychain::save("first", "production/device"));
    EXPECT_TRUE(DriveKeychain::save("second", "production/device"));
    // Saving tries an add first and falls back to an update when the item exists. The first save
    // is one add, the second is a refused add plus one update, which makes 2 adds, 1 update and
    // still one item. The duplicate status is a normal step on this path, so it leaves no log
    // line.
    EXPECT_EQ(keychain->calls(Op::add), 2);
    EXPECT_EQ(keychain->calls(Op::update), 1);
    EXPECT_EQ(DriveKeychain::read("production/device"), "second");
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(KeychainTest, FailedStatusesAreLoggedWithTheirCode) {
    struct Case {
        const char* what;
        Op failing;
        K::Status status;
        std::string expectedLine;  // empty: silent
    };
    const std::vector<Case> cases = {
        {"read of a missing item is silent", Op::copyMatching, K::itemNotFound, ""},
        {"locked keychain on read", Op::copyMatching, K::interactionNotAllowed,
         "keychain: 読み出し失敗 account=production/acme-42/session status=-25308"},
        {"no keychain service on read", Op::copyMatching, K::notAvailable,
         "keychain: 読み出し失敗 account=production/acme-42/session status=-25291"},
        {"refused add", Op::add, K::authFailed, "keychain: 保存失敗 account=production/acme-42/session status=-25293"},
        {"refused update after a duplicate", Op::update, K::ioError,
         "keychain: 保存失敗 account=production/acme-42/session status=-36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new backend for each case keeps an item or an injected failure from reaching the next
        // one. The journal is not renewed, which is why its length is noted before the call.
        keychain = std::make_shared<K::MemoryBackend>();
        K::setBackend(keychain);
        // The item goes in through the backend directly, before the failure is set. The update
        // case depends on it: only when the add meets an existing item does the save go on to the
        // update that fails.
        ASSERT_EQ(keychain->add(DriveKeychain::baseQuery("production/acme-42/session"), "stored"), K::success);
        keychain->setFailure(c.failing, c.status);
        std::size_t before = journal.entries().size();
        if (c.failing == Op::copyMatching) {
            EXPECT_EQ(DriveKeychain::read("production/acme-42/session"), std::nullopt);
        } else {
            EXPECT_FALSE(DriveKeychain::save("new", "production/acme-42/session"));
            keychain->setFailure(c.failing, std::nullopt);
            EXPECT_EQ(DriveKeychain::read("production/acme-42/session"), "stored");  // unchanged
        }
        auto lines = messages();
        // Drops the lines of earlier cases. The third case, for example, starts with the one line
        // written by the second.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        if (c.expectedLine.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.expectedLine);
            EXPECT_EQ(journal.entries().back().type, Platform::UnifiedLog::Type::error);
        }
    }
}

TEST_F(KeychainTest, DeleteAllRemovesEveryItemOfTheServiceAndLogsOnlyRealFailures) {
    DriveKeychain::deleteAll();  // empty keychain: silent
    EXPECT_TRUE(messages().empty());

    DriveKeychain::save("s1", "production/acme-42/session");
    DriveKeychain::save("s2", "production/legacy/session");
    DriveKeychain::save("d", "production/device");
    // Same account name and same access group, but another service: this item survives only if the
    // deletion is limited by service.
    keychain->add(K::Query{"org.other.program", "production/device", DriveSharedState::appGroupIdentifier()}, "keep");
    DriveKeychain::deleteAll();
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_TRUE(messages().empty());

    keychain->setFailure(Op::remove, K::interactionNotAllowed);
    DriveKeychain::deleteAll();
    // The whole journal is compared, so this one line also shows that the deletions before it
    // stayed silent. It names no account because the deletion covers the whole service.
    EXPECT_EQ(messages(), std::vector<std::string>{"keychain: 全削除失敗 status=-25308"});
}

}  // namespace
