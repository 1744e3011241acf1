/*
 * Drives the main window through its controller and reads the result back from the sidebar, the
 * status block, the window title and the page area. Each test calls make(), hands a new MainView
 * to keep(), assigns controller fields and lets settle() run the redraw before it looks up widgets
 * by object name. In the other direction, a row chosen in the sidebar writes the controller's
 * selected section, and the page follows from that. Actions and page factories live in the shared
 * environment and are replaced before the view is built. The refresh test relies on the manual
 * clock, so its intervals are exact.
 */
#include "VelmoraDrive/Views/AuthStepSheet.h"  // LoginPage.h needs it whole
#include "VelmoraDrive/Views/LoginPage.h"
#include "VelmoraDrive/Views/MainView.h"
#include "VelmoraDrive/Views/SyncStatusPage.h"
#include "tests/Views/ViewFixture.h"

#include <QListWidget>

namespace ViewsTest {
namespace {

class MainViewTest : public ViewFixture {};

TEST_F(MainViewTest, TheSidebarListsTheFiveSectionsInOrderAndWritesOnlyTheSelection) {
    make(false);
    auto* view = keep(new Views::MainView(*environment));
    // Titles and object names are matched by index, so both lists have to keep the order of the
    // sidebar.
    const std::vector<std::string> titles{"ログイン", "同期状況", "通知", "設定", "ログ"};
    const std::vector<const char*> names{"sidebarTitle.login", "sidebarTitle.sync", "sidebarTitle.notifications",
                                         "sidebarTitle.settings", "sidebarTitle.log"};
    for (std::size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(text(view, names[i]), titles[i]);
    EXPECT_EQ(view->sidebar()->currentRow(), 0);

    // Row 2 is the third entry, the notifications. The controller is read before settle(), so the
    // selection is written at once, while the page itself is exchanged only by the redraw.
    view->sidebar()->setCurrentRow(2);
    EXPECT_EQ(controller->selectedSection.get(), Section::notifications);
    settle();
    EXPECT_EQ(view->pageSection(), Section::notifications);
    EXPECT_EQ(view->page()->objectName(), "notificationsPage");
}

TEST_F(MainViewTest, TheStatusBlocksLinesFitTheSidebarWhole) {
    make(false);
    // Session, running fetch and last check are all set, so that each of the three lines has
    // something to show.
    controller->session = session();
    controller->isTreeSyncing = true;
    controller->lastSyncAt = clock->now();
    controller->selectedSection = Section::sync;
    auto* view = keep(new Views::MainView(*environment));
    // Widths are real only once the window has been shown and laid out.
    view->show();
    settle();
    for (const char* name : {"fullFetchText", "statusText", "lastCheck"}) {
        auto* label = child<QLabel>(view, name);
        ASSERT_TRUE(label);
        // A wrapping label gives the size hint of a wrapped layout, so the width comparison proves
        // a whole line only with wrapping off.
        EXPECT_FALSE(label->wordWrap()) << name;
        EXPECT_GE(label->width(), label->sizeHint().width()) << name << ": cut or wrapped";
    }
    EXPECT_GE(child<QWidget>(view, "sidebarColumn")->width(), 180);
}

TEST_F(MainViewTest, BadgesStatusRowsAndTitleFollowTheController) {
    make(false);
    auto* view = keep(new Views::MainView(*environment));
    using Session = std::optional<DriveSharedState::Session>;
    struct Case {
        const char* name;
        Session session;
        bool online;
        std::optional<DriveDeviceStatus> restriction;
        bool treeSyncing;
        std::vector<SyncItem> items;
        std::size_t notifications;
        std::string syncBadge;  // empty: no badge
        std::string notificationBadge;
        std::string status;
        std::string statusColor;
        bool fullFetch;
        std::string title;
    };
    const std::string online = "Velmora Drive ver " + AppVersion::shortVersion();
    const std::string offline = online + " - (オフライン)";
    // The sync badge counts what is unfinished: two uploads and a waiting item make 3, the done
    // one is left out. The status counts failures alone, so two failures among four open items
    // give badge 4 and "2 件". Offline outranks a failure in the status while the badge stays, and
    // a restriction outranks offline. In the first row the tree syncs without a session, and the
    // fetch line must still be hidden.
    const std::vector<Case> cases{
        {"signed out", std::nullopt, true, std::nullopt, true, {}, 0, "", "", "未ログイン", "gray", false, online},
        {"signed out offline", std::nullopt, false, std::nullopt, false, {}, 0, "", "", "未ログイン", "gray", false, offline},
        {"online with a mix", session(), true, std::nullopt, true,
         {uploading("a", 1, 2), uploading("b", 0, 0), waiting("c"), done("e")}, 3, "3", "3", "同期中", "green", true,
         online},
        // An item the service keeps refusing is never hidden behind "同期中".
        {"online with failures", session(), true, std::nullopt, false,
         {uploading("a", 1, 2), failed("d"), waiting("c"), failed("f")}, 0, "4", "", "同期エラー 2 件", "orange",
         false, online},
        {"offline with a failure", session(), false, std::nullopt, false, {failed("d")}, 0, "1", "", "オフライン",
         "orange", false, offline},
        {"only done rows", session(), true, std::nullopt, false, {done("a"), done("b")}, 1, "", "1", "同期中", "green",
         false, online},
        {"offline", session(), false, std::nullopt, false, {}, 0, "", "", "オフライン", "orange", false, offline},
        {"offline and restricted", session(), false, DriveDeviceStatus::pending, false, {}, 0, "", "",
         "同期を一時停止中", "orange", false, offline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One view serves all rows, so every row sets every field it depends on; otherwise the
        // state of the row before would leak in.
        controller->session = c.session;
        controller->isOnline = c.online;
        controller->deviceRestriction = c.restriction;
        controller->isTreeSyncing = c.treeSyncing;
        controller->syncItems = c.items;
        std::vector<DriveController::Notification> rows;
        // The last flag alternates from row to row, yet three notifications give badge 3: every
        // row counts, whichever way its flag is set.
        for (std::size_t i = 0; i < c.notifications; ++i)
            rows.push_back({static_cast<std::int64_t>(i + 1), clock->now(), "t", "", i % 2 == 0});
        controller->notifications = rows;
        settle();
        // A hidden badge is compared as empty text, whatever its label may still hold.
        EXPECT_EQ(shown(view, "sidebarBadge.sync") ? text(view, "sidebarBadge.sync") : "", c.syncBadge);
        EXPECT_EQ(shown(view, "sidebarBadge.notifications") ? text(view, "sidebarBadge.notifications") : "",
                  c.notificationBadge);
        EXPECT_FALSE(shown(view, "sidebarBadge.login"));
        EXPECT_EQ(text(view, "statusText"), c.status);
        EXPECT_EQ(color(view, "statusCircle"), c.statusColor);
        EXPECT_EQ(shown(view, "fullFetchRow"), c.fullFetch);
        EXPECT_EQ(view->windowTitle().toStdString(), c.title);
    }

    // Signed in and online, but the drive's process is down: nothing syncs.
    controller->session = session();
    // The last row of the table left the controller offline and restricted. Both are undone here,
    // or the status could name one of them instead of the drive.
    controller->isOnline = true;
    controller->deviceRestriction = std::nullopt;
    controller->isDomainRegistered = true;
    controller->isDriveServing = false;
    settle();
    EXPECT_EQ(text(view, "statusText"), "ドライブ停止中");
    EXPECT_EQ(color(view, "statusCircle"), "orange");
    // Serving, but it cannot read the session it works with: nothing syncs either.
    controller->isDriveServing = true;
    controller->driveCannotReadCredentials = true;
    settle();
    EXPECT_EQ(text(view, "statusText"), "認証情報を読めません");
    EXPECT_EQ(color(view, "statusCircle"), "orange");
    // Clearing this one flag is enough to return to the syncing state, as the others are already
    // good.
    controller->driveCannotReadCredentials = false;
    settle();
    EXPECT_EQ(text(view, "statusText"), "同期中");
}

// Green only while the drive is mounted, served by a process that reads the session, and the
// service answers; every other state says which it is.
TEST_F(MainViewTest, TheStatusRowIsGreenOnlyWhileTheDriveIsMountedServedAndTheServiceAnswers) {
    make(false);
    auto* view = keep(new Views::MainView(*environment));
    // The defaults describe the one good state, so each row names only what differs from it.
    // Designated initializers must follow the order of declaration, so a new field has to be
    // placed with the rows in mind.
    struct Case {
        const char* name;
        bool online = true;
        bool serving = true;
        bool cannotRead = false;
        bool mounted = true;
        bool disconnected = false;
        std::vector<SyncItem> items{};
        std::optional<DriveDeviceStatus> restriction{};
        std::string status = "同期中";
        std::string color = "green";
    };
    // Rows with two troubles at once fix which is named: a restriction before a missing mount, a
    // missing or disconnected drive before offline, and offline before a refused item.
    const std::vector<Case> cases{
        {.name = "mounted, served and answered"},
        {.name = "the service no longer answers", .online = false, .status = "オフライン", .color = "orange"},
        {.name = "the service no longer answers while an upload fails", .online = false, .items = {failed("big")},
         .status = "オフライン", .color = "orange"},
        {.name = "answering, an item refused", .items = {failed("big")}, .status = "同期エラー 1 件", .color = "orange"},
        {.name = "the drive is not mounted", .mounted = false, .status = "ドライブ未マウント", .color = "orange"},
        {.name = "not mounted and offline", .online = false, .mounted = false, .status = "ドライブ未マウント",
         .color = "orange"},
        {.name = "served by a process that cannot read the session", .cannotRead = true, .status = "認証情報を読めません",
         .color = "orange"},
        {.name = "the drive's process ended", .serving = false, .status = "ドライブ停止中", .color = "orange"},
        {.name = "the drive still disconnected by the last quit", .disconnected = true, .status = "ドライブ切断中",
         .color = "orange"},
        {.name = "disconnected and offline", .online = false, .disconnected = true, .status = "ドライブ切断中",
         .color = "orange"},
        {.name = "device restricted", .mounted = false, .restriction = DriveDeviceStatus::pending,
         .status = "同期を一時停止中", .color = "orange"},
    };
    // Signed in and registered for all rows; without a session the status would only say that
    // nobody is signed in.
    controller->session = session();
    controller->isDomainRegistered = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->isOnline = c.online;
        controller->isDriveServing = c.serving;
        controller->driveCannotReadCredentials = c.cannotRead;
        controller->isDriveMounted = c.mounted;
        controller->isDriveDisconnected = c.disconnected;
        controller->syncItems = c.items;
        controller->deviceRestriction = c.restriction;
        settle();
        EXPECT_EQ(text(view, "statusText"), c.status);
        EXPECT_EQ(color(view, "statusCircle"), c.color);
    }
}

TEST_F(MainViewTest, TheTitleCarriesTheShortVersionAndTheLastCheckItsTime) {
    make(false);
    auto* view = keep(new Views::MainView(*environment));
    // Before the first check there is no time to show, so the line is hidden rather than empty.
    EXPECT_FALSE(shown(view, "lastCheck"));
    // Set before the time is assigned, so that the redraw formats it in this zone. The value is
    // 00:05:07 UTC, nine hours behind Tokyo; the hour is written without a leading zero, minutes
    // and seconds with one.
    setTimeZone("Asia/Tokyo");
    controller->lastSyncAt = Platform::fromUnixSeconds(1741046707);  // 2025-03-04 09:05:07 in Tokyo
    settle();
    EXPECT_EQ(text(view, "lastCheck"), "最終確認 9:05:07");
    EXPECT_TRUE(shown(view, "lastCheck"));
}

TEST_F(MainViewTest, OnlyTheSelectedPageExistsAndLeavingTheSyncPageEndsItsLoop) {
    make(true);
    int refreshes = 0;
    // Replaced before the view exists, so that the page's first refresh is already counted. The
    // lambda is a coroutine that reaches the counter through its closure, so the closure must stay
    // stored in the environment while it runs.
    environment->actions.refreshSyncItems = [&refreshes]() -> Task<> {
        ++refreshes;
        co_return;
    };
    auto* view = keep(new Views::MainView(*environment));
    controller->selectedSection = Section::sync;
    settle();
    ASSERT_TRUE(dynamic_cast<Views::SyncStatusPage*>(view->page()));
    EXPECT_EQ(refreshes, 1);  // at once
    // A QPointer turns null when the widget is deleted, so the page's end can be checked without
    // touching a dangling pointer.
    QPointer<QWidget> syncPage = view->page();

    TimePoint from = clock->now();
    // One refresh has already happened, so the third comes after two intervals of 3 seconds, 6 in
    // all.
    runUntil([&] { return refreshes == 3; }, 10s);
    EXPECT_EQ(clock->now() - from, 6s);  // every 3 seconds

    controller->selectedSection = Section::notifications;
    settle();
    EXPECT_TRUE(syncPage.isNull());
    // Time for ten more refreshes if the loop had outlived its page; the count must stay at 3.
    advance(30s);
    EXPECT_EQ(refreshes, 3);

    controller->selectedSection = Section::sync;
    settle();
    EXPECT_EQ(refreshes, 4);  // a new page refreshes at once
}

TEST_F(MainViewTest, PagesOfOtherPartsComeFromTheirFactories) {
    make(false);
    int made = 0;
    // The new page is given the parent it is called with, which then owns it. The counter tells
    // how often the view asks for one.
    environment->pages[Section::settings] = [&made](QWidget* parent) {
        ++made;
        auto* page = new QWidget(parent);
        page->setObjectName("settingsPage");
        return page;
    };
    auto* view = keep(new Views::MainView(*environment));
    EXPECT_TRUE(dynamic_cast<LoginPage*>(view->page()));
    controller->selectedSection = Section::settings;
    settle();
    EXPECT_EQ(view->page()->objectName(), "settingsPage");
    controller->selectedSection = Section::log;
    settle();
    EXPECT_EQ(view->page()->objectName(), "placeholderPage");  // none given
    controller->selectedSection = Section::settings;
    settle();
    // Settings was opened twice with the log between. Leaving drops the page, so coming back calls
    // the factory again instead of reusing the first one.
    EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace ViewsTest
