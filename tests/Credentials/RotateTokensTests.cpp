// The token rotation: one refresh per stored pair, adoption of a pair renewed elsewhere, the expiry
// mark on a refusal only, and the time-out of a lock held elsewhere (on the manual clock).
#include "CredentialsTestSupport.h"
#include "Platform/Process.h"
#include "Platform/TransportError.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/DriveSharedStateMarks.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/DriveSharedStateTokens.h"

#include <thread>

namespace fs = std::filesystem;
using namespace DriveSharedState;
using CredentialsTest::makeSession;

namespace {

class RotateTokensTest : public CredentialsTest::CredentialsTestBase {
protected:
    void SetUp() override {
        CredentialsTestBase::SetUp();
        // The directory of the account holds both the lock file and the expiry mark, so tests can
        // look for them by path.
        dir = useAccount();
    }
    // A refresh operation that counts its calls and answers the next pair (or throws).
    DriveAPIClient::RefreshOperation refreshAnswering(TokenPair pair) {
        // The pair is copied into the closure because the operation runs after this helper has
        // returned. The recorded refresh tokens show how often the service would have been called
        // and with what.
        return [this, pair](const std::string& refreshToken) {
            refreshCalls.push_back(refreshToken);
            return pair;
        };
    }
    // The template keeps the concrete error type, so the throw can be caught as DriveAPIError,
    // TransportError or DecodingError.
    template <typename Error>
    DriveAPIClient::RefreshOperation refreshThrowing(Error error) {
        // The return type has to be written out: the body only throws, so it would otherwise be
        // deduced as void and not fit the operation's signature.
        return [this, error](const std::string& refreshToken) -> TokenPair {
            refreshCalls.push_back(refreshToken);
            throw error;
        };
    }
    std::size_t notificationCount() { return openMetadataStore().notifications(false).size(); }
    std::size_t linesEqual(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : messages()) n += line == text;
        return n;
    }

    fs::path dir;
    std::vector<std::string> refreshCalls;
};

TEST_F(RotateTokensTest, RefreshStoresTheNewPairWithItsTimeBeforeAnswering) {
    Session stored = makeSession("access-old", "refresh-old");
    // The user id starts out absent so that the write made during the refresh has a gap to fill
    // and can be seen in the result.
    stored.userId.reset();
    stored.maxFolderDepth = 6;
    saveSession(stored);
    auto before = clock->now();
    // The operation stands for the time the service takes to answer. It changes the stored session
    // and moves the clock, so a rotation that wrote back the session it read at the start would
    // lose user id 42.
    auto pair = rotateTokens("access-old", [&](const std::string& refreshToken) {
        refreshCalls.push_back(refreshToken);
        fillMissingUserId(42);  // another writer while the service answers
        clock->advance(std::chrono::seconds(2));
        return TokenPair{"access-new", "refresh-new"};
    });
    EXPECT_EQ(pair, (TokenPair{"access-new", "refresh-new"}));
    EXPECT_EQ(refreshCalls, std::vector<std::string>{"refresh-old"});
    auto session = loadSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accessToken, "access-new");
    EXPECT_EQ(session->refreshToken, "refresh-new");
    EXPECT_EQ(session->userId, 42);  // kept from the session as it is now
    EXPECT_EQ(session->maxFolderDepth, 6);
    ASSERT_TRUE(session->refreshedAt);
    // The time stored is that of the answer, not of the request: the clock moved 2 seconds inside
    // the operation, so the expected value is before plus 2.
    EXPECT_EQ(referenceSeconds(*session->refreshedAt), referenceSeconds(before + std::chrono::seconds(2)));
    EXPECT_EQ(messages(), std::vector<std::string>{"refresh: トークンをローテーションしました"});
    expectNoLineHolds({"access-old", "refresh-old", "access-new", "refresh-new"});
    // The lock file stays behind after the rotation; letting go of the lock does not remove it.
    EXPECT_TRUE(fs::exists(dir / ".token-lock"));
}

TEST_F(RotateTokensTest, PairRenewedElsewhereIsAdoptedWithoutCallingTheService) {
    Session stored = makeSession("access-2", "refresh-2");
    saveSession(stored);
    markAuthExpired(stored);  // adoption does not look at the mark
    // The caller's token access-1 differs from the stored access-2, which is the sign that the
    // pair was already renewed. The stored pair is returned as it is; had the operation run, x and
    // y would appear in the result.
    auto pair = rotateTokens("access-1", refreshAnswering({"x", "y"}));
    EXPECT_EQ(pair, (TokenPair{"access-2", "refresh-2"}));
    EXPECT_TRUE(refreshCalls.empty());
    EXPECT_EQ(loadSession(), stored);  // nothing written: refreshedAt stays absent
    EXPECT_EQ(linesEqual("refresh: 他プロセスで更新済みのトークンを採用（ネットワーク更新はスキップ）"), 1u);
    EXPECT_EQ(journal.entries().back().type, Platform::UnifiedLog::Type::debug);
}

TEST_F(RotateTokensTest, NoSessionOrMarkedTokenIsNotLoggedInWithoutAServiceCall) {
    try {
        // An account is selected but no session has been saved, so there is no refresh token to
        // send and the rotation ends before the operation.
        rotateTokens("access-old", refreshAnswering({"x", "y"}));
        // Reached only if the rotation returns. It records a failure without throwing, so the test
        // goes on to its later checks.
        ADD_FAILURE() << "no error";
    } catch (const DriveAPIError& e) {
        EXPECT_EQ(e.kind(), DriveAPIError::Case::notLoggedIn);
    }
    saveSession(makeSession("access-old"));
    markAuthExpired(makeSession("access-old"));
    try {
        // Here the stored token is still the caller's, so adoption does not apply and the mark
        // decides. The error is the same as with no session at all.
        rotateTokens("access-old", refreshAnswering({"x", "y"}));
        ADD_FAILURE() << "no error";
    } catch (const DriveAPIError& e) {
        EXPECT_EQ(e.kind(), DriveAPIError::Case::notLoggedIn);
    }
    EXPECT_TRUE(refreshCalls.empty());
    EXPECT_EQ(notificationCount(), 1u);  // the mark above only
}

TEST_F(RotateTokensTest, RefusedRefreshMarksTheTokenOnceAndStopsFurtherRefreshes) {
    saveSession(makeSession("access-old", "refresh-old"));
    // The first attempt calls the operation, is refused, and leaves one mark, one notification and
    // one log line. The second finds the mark for the same token and throws the same error without
    // a call, so all the counts stay at 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            rotateTokens("access-old", refreshThrowing(DriveAPIError::notLoggedIn()));
            ADD_FAILURE() << "no error";
        } catch (const DriveAPIError& e) {
            EXPECT_EQ(e.kind(), DriveAPIError::Case::notLoggedIn);
        }
    }
    EXPECT_EQ(refreshCalls.size(), 1u);  // the second attempt stopped at the mark
    EXPECT_TRUE(isAuthExpired(makeSession("access-old")));
    // The mark holds a digest of the access token, not the token itself, and is matched to a
    // session through it. A session with another access token is therefore not covered by this
    // mark.
    EXPECT_EQ(loadAuthExpiry()->accessToken, authExpiryDigest("access-old"));
    EXPECT_EQ(notificationCount(), 1u);
    EXPECT_EQ(linesEqual("auth: セッションの失効を検知（refresh が拒否された）"), 1u);
    // A refusal does not delete or change the stored session; the mark alone tells that it has
    // expired.
    EXPECT_EQ(loadSession(), makeSession("access-old", "refresh-old"));
}

TEST_F(RotateTokensTest, FailuresOtherThanARefusalPassUnchangedAndKeepTheSession) {
    struct Case {
        const char* what;
        DriveAPIClient::RefreshOperation refresh;
        // The check receives the exception as a pointer, so each case can test for its own type
        // and the loop needs just one catch-all.
        std::function<void(std::exception_ptr)> check;
    };
    // The status defaults to 0, which is what an error without an HTTP status, such as the device
    // restriction, is expected to report.
    auto apiCase = [](DriveAPIError::Case kind, std::int64_t status = 0) {
        return [kind, status](std::exception_ptr thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const DriveAPIError& e) {
                EXPECT_EQ(e.kind(), kind);
                EXPECT_EQ(e.status(), status);
            } catch (...) {
                ADD_FAILURE() << "another error";
            }
        };
    };
    auto transport = [](std::exception_ptr thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const Platform::TransportError& e) {
            EXPECT_EQ(e.kind, Platform::TransportError::Kind::cannotConnect);
        } catch (...) {
            ADD_FAILURE() << "another error";
        }
    };
    // Of the errors an operation can throw in these tests, only notLoggedIn counts as a refusal.
    // The ones listed here say nothing certain about the refresh token, so they must reach the
    // caller with type and status intact.
    const std::vector<Case> cases = {
        {"service unavailable", refreshThrowing(DriveAPIError::http(503, "busy")), apiCase(DriveAPIError::Case::http, 503)},
        {"too many requests", refreshThrowing(DriveAPIError::http(429, "")), apiCase(DriveAPIError::Case::http, 429)},
        {"request timeout", refreshThrowing(DriveAPIError::http(408, "")), apiCase(DriveAPIError::Case::http, 408)},
        {"no connection", refreshThrowing(Platform::TransportError(Platform::TransportError::Kind::cannotConnect, "")),
         transport},
        {"device restricted", refreshThrowing(DriveAPIError::deviceRestricted(DriveDeviceStatus::stopped)),
         apiCase(DriveAPIError::Case::deviceRestricted)},
        {"invalid answer", refreshThrowing(DecodingError("not a login response")),
         [](std::exception_ptr thrown) {
             try {
                 std::rethrow_exception(thrown);
             } catch (const DecodingError&) {
             } catch (...) {
                 ADD_FAILURE() << "another error";
             }
         }},
    };
    // Saved once for all cases on purpose. If one failure left a mark or changed the session, the
    // next case would stop early or adopt another pair, and the operation would not be called six
    // times.
    saveSession(makeSession("access-old", "refresh-old"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::exception_ptr thrown;
        try {
            rotateTokens("access-old", c.refresh);
        } catch (...) {
            thrown = std::current_exception();
        }
        // Rethrowing an empty exception pointer is undefined behaviour, so a rotation that
        // returned normally has to end the test here.
        ASSERT_TRUE(thrown);
        c.check(thrown);
    }
    EXPECT_EQ(refreshCalls.size(), cases.size());
    EXPECT_EQ(loadSession(), makeSession("access-old", "refresh-old"));
    EXPECT_FALSE(fs::exists(dir / "auth-expired.json"));
    EXPECT_EQ(notificationCount(), 0u);
}

TEST_F(RotateTokensTest, LockHeldElsewherePastSixtySecondsDoesNotStopTheRotation) {
    saveSession(makeSession("access-old", "refresh-old"));
    fs::path ready = root / "ready";
    fs::path release = root / "release";
    // Another process takes the lock on the very file the rotation uses. The ready and release
    // files are the handshake with it. The loop below sleeps in real time, because the helper does
    // not run on the test's manual clock.
    auto holder = Platform::Process::spawn(helperPath(), {"lock-hold", (dir / ".token-lock").string(), ready.string(), release.string()});
    ASSERT_TRUE(holder);
    while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto start = clock->now();
    // The waiting happens on the manual clock, so the 60 seconds pass without real delay. After
    // them the rotation goes on without the lock, calls the operation and stores the pair.
    auto pair = rotateTokens("access-old", refreshAnswering({"access-new", "refresh-new"}));
    // Written only after the rotation has returned, so the lock was held elsewhere for its whole
    // length.
    writeFile(release, "");
    EXPECT_EQ(pair.accessToken, "access-new");
    EXPECT_EQ(refreshCalls.size(), 1u);
    EXPECT_GE(clock->now() - start, std::chrono::seconds(60));
    EXPECT_EQ(linesEqual("refresh: トークンロックの取得がタイムアウト（続行）"), 1u);
    EXPECT_EQ(loadSession()->accessToken, "access-new");
    EXPECT_EQ(Platform::Process::wait(*holder), 0);
}

}  // namespace
