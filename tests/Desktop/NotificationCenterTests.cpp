/*
 * Drives the notification centre against a fake server on the session bus, from posting a banner
 * to the click that comes back. A test starts the server, makes a centre, posts through the
 * helper, which turns the Qt loop until the answer is there, and then reads the server's records.
 * In the other direction the server sends signals and the centre's handler collects the responses
 * in the fixture. Further tests cover a missing server, the permission answers and the
 * identifiers.
 */
#include "Platform/Desktop/QtNotificationCenter.h"
#include "tests/Desktop/DesktopFixture.h"
#include "tests/Desktop/FakeDesktopServices.h"

#include <QUuid>

namespace {

class NotificationCenterTest : public VelmoraTest::DesktopTest {
protected:
    // The handler keeps a pointer to the fixture, so the centre must not outlive it; the tests
    // hold it in a local variable.
    std::unique_ptr<Platform::QtNotificationCenter> makeCenter() {
        auto center = std::make_unique<Platform::QtNotificationCenter>("Velmora Drive", "com.ostrane-storage.velmora.drive");
        center->setResponseHandler([this](const Platform::NotificationResponse& r) { responses.push_back(r); });
        return center;
    }

    // Posts and waits until the server has it and the centre has its answer.
    std::optional<std::string> post(Platform::NotificationCenter& center, Platform::NotificationRequest request) {
        // Two layers: the outer one tells whether the callback has run, the inner one holds its
        // error, with nullopt for success.
        std::optional<std::optional<std::string>> done;
        center.add(request, [&](std::optional<std::string> error) { done = error; });
        EXPECT_TRUE(waitFor([&] { return done.has_value(); }));
        // After a timeout this yields the text "no answer", which fails a comparison with nullopt
        // instead of passing for success.
        return done.value_or("no answer");
    }

    std::vector<Platform::NotificationResponse> responses;
};

TEST_F(NotificationCenterTest, BannersCarryTheDefaultActionAndNoSound) {
    VelmoraTest::FakeNotificationServer server({"actions", "body"});
    ASSERT_TRUE(server.start());
    auto center = makeCenter();
    EXPECT_EQ(post(*center, {Platform::newNotificationIdentifier(), "同期を一時停止しました", "a < b", std::nullopt, false}),
              std::nullopt);
    EXPECT_EQ(post(*center, {"auth-expired", "再ログインしてください", "", std::nullopt, true}), std::nullopt);

    // Fatal, because the records are indexed below.
    ASSERT_EQ(server.received.size(), 2u);
    const auto& quiet = server.received[0];
    EXPECT_EQ(quiet.appName, QStringLiteral("Velmora Drive"));
    EXPECT_EQ(quiet.summary, QStringLiteral("同期を一時停止しました"));
    EXPECT_EQ(quiet.body, QStringLiteral("a < b"));  // no markup announced: sent as written
    // Actions travel as a flat list of key and label pairs, so one action takes two elements.
    ASSERT_GE(quiet.actions.size(), 2);
    EXPECT_EQ(quiet.actions[0], QStringLiteral("default"));
    EXPECT_EQ(quiet.hints.value(QStringLiteral("suppress-sound")).toBool(), true);
    EXPECT_EQ(quiet.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("com.ostrane-storage.velmora.drive"));
    // The second request has its last field set to true, and then the hint is left out altogether
    // rather than sent as false.
    EXPECT_FALSE(server.received[1].hints.contains(QStringLiteral("suppress-sound")));
    // Two posts but one query: the centre keeps the server's capabilities between them.
    EXPECT_EQ(server.capabilityQueries, 1);
}

TEST_F(NotificationCenterTest, AClickComesBackWithTheBannersCategory) {
    VelmoraTest::FakeNotificationServer server({"actions", "body"});
    ASSERT_TRUE(server.start());
    auto center = makeCenter();
    std::string expired = Platform::newNotificationIdentifier();
    std::string conflict = Platform::newNotificationIdentifier();
    post(*center, {expired, "セッションの有効期限が切れました", "", "auth-expired", false});
    post(*center, {conflict, "競合", "", std::nullopt, false});
    ASSERT_EQ(server.received.size(), 2u);

    // Clicked in the reverse of the posting order, so the responses match only if the centre looks
    // banners up by the server's id. The ids here are 7 and 8.
    server.invokeAction(server.received[1].id, QStringLiteral("default"));
    server.invokeAction(server.received[0].id, QStringLiteral("default"));
    server.invokeAction(999, QStringLiteral("default"));  // some other program's banner
    ASSERT_TRUE(waitFor([&] { return responses.size() >= 2; }));
    // Gives the loop another turn, so that a response to the unknown id would show up in the count
    // below.
    QTest::qWait(0);

    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].requestIdentifier, conflict);
    EXPECT_EQ(responses[0].categoryIdentifier, std::nullopt);
    EXPECT_EQ(responses[0].actionIdentifier, "default");
    EXPECT_EQ(responses[1].requestIdentifier, expired);
    EXPECT_EQ(responses[1].categoryIdentifier, "auth-expired");

    // A closed banner is forgotten: a late action for it is nobody's.
    server.closeNotification(server.received[0].id, 2);
    server.invokeAction(server.received[0].id, QStringLiteral("default"));
    // Serves as a marker: signals from one connection arrive in order, so once this click is
    // answered, the late one before it has been handled too. It also shows that a first click does
    // not make the centre forget a banner.
    server.invokeAction(server.received[1].id, QStringLiteral("default"));
    ASSERT_TRUE(waitFor([&] { return responses.size() >= 3; }));
    EXPECT_EQ(responses[2].requestIdentifier, conflict);
}

TEST_F(NotificationCenterTest, BodiesAreEscapedWhenTheServerReadsMarkup) {
    VelmoraTest::FakeNotificationServer server({"actions", "body", "body-markup"});
    ASSERT_TRUE(server.start());
    auto center = makeCenter();
    // Title and body both contain tags, which shows that escaping is applied to the body alone.
    post(*center, {Platform::newNotificationIdentifier(), "<b>保護</b>", "<b>a</b> & <a href=\"x\">b</a>.txt",
                   std::nullopt, false});
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].summary, QStringLiteral("<b>保護</b>"));  // summaries are never markup
    EXPECT_EQ(server.received[0].body,
              QStringLiteral("&lt;b&gt;a&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;b&lt;/a&gt;.txt"));
}

TEST_F(NotificationCenterTest, WithoutAServerPostingFailsWithoutHoldingTheLoop) {
    auto center = makeCenter();
    auto error = post(*center, {Platform::newNotificationIdentifier(), "t", "b", std::nullopt, false});
    EXPECT_TRUE(error.has_value());

    // A server that appears later is used, and asked afresh what it reads.
    VelmoraTest::FakeNotificationServer server({"body", "body-markup"});
    ASSERT_TRUE(server.start());
    // The escaped body proves that the new server's capabilities were read: the failed first
    // attempt must not leave an empty set behind.
    EXPECT_EQ(post(*center, {Platform::newNotificationIdentifier(), "t", "<", std::nullopt, false}), std::nullopt);
    // One record, so the post that failed earlier is not sent again once a server appears.
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].body, QStringLiteral("&lt;"));
}

TEST_F(NotificationCenterTest, PermissionReadsAsGrantedWithAlertsOn) {
    auto center = makeCenter();
    std::optional<bool> granted;
    std::optional<Platform::NotificationSettings> settings;
    center->requestAuthorization([&](bool g) { granted = g; });
    center->getNotificationSettings([&](Platform::NotificationSettings s) { settings = s; });
    EXPECT_FALSE(granted.has_value());  // answered on the loop
    ASSERT_TRUE(waitFor([&] { return granted.has_value() && settings.has_value(); }));
    EXPECT_TRUE(*granted);
    EXPECT_EQ(settings->authorizationStatus, Platform::NotificationAuthorizationStatus::authorized);
    EXPECT_EQ(settings->alertSetting, Platform::NotificationAlertSetting::enabled);
}

TEST_F(NotificationCenterTest, IdentifiersAreNewUUIDs) {
    std::string a = Platform::newNotificationIdentifier();
    std::string b = Platform::newNotificationIdentifier();
    EXPECT_NE(a, b);
    // 32 hex digits and four hyphens. Position 14 holds the version, 4 for a random UUID, and
    // position 19 the variant, one of 8, 9, A or B; the letters are expected in upper case.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[8], '-');
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    // fromString gives a null UUID for text it cannot parse.
    EXPECT_EQ(QUuid::fromString(QString::fromStdString(a)).isNull(), false);
}

}  // namespace
