/*
 * Drives the tray menu through a real QMenu and checks both what it lists and what its entries do.
 * The state tests build one MenuBarView over one menu, write the controller's fields directly, and
 * call settle() before reading the menu back, so they also prove that an existing menu follows
 * later changes. Because the view and controller live through a whole table, a field that a case
 * leaves unset keeps the value of the case before it. Expectations are written as the user reads
 * them: both helpers strip Qt's shortcut marks before comparing.
 */
#include "VelmoraDrive/Views/MenuBarView.h"
#include "tests/Views/ViewFixture.h"

#include <QAction>
#include <QMenu>

namespace ViewsTest {
namespace {

using Views::MenuBarView;
using Kind = MenuBarView::Kind;

// The helpers take the menu as an argument because the menu and its view are locals of each test,
// declared menu first so that the view is destroyed before the menu it was given.
class MenuBarViewTest : public ViewFixture {
protected:
    // An entry's text as the menu shows it: "&&" is an "&", a lone "&" only marks the shortcut letter.
    static std::string asShown(const QString& text) {
        QString out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            // Skips the mark and lets the next character through whatever it is: "R&&D" becomes
            // "R&D" and "&Open" becomes "Open". The bound keeps an "&" at the very end of the
            // text, where there is nothing after it to read.
            if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
            out += text[i];
        }
        return out.toStdString();
    }
    // The menu as shown: "-" for a separator, "[x] " for a disabled entry.
    static std::vector<std::string> shownItems(QMenu& menu) {
        std::vector<std::string> out;
        for (QAction* action : menu.actions()) {
            // Separators are sorted out before the text is looked at, so an entry's enabled state
            // matters only for real entries.
            if (action->isSeparator()) out.push_back("-");
            else out.push_back((action->isEnabled() ? "" : "[x] ") + asShown(action->text()));
        }
        return out;
    }
    QAction* action(QMenu& menu, const char* text) {
        for (QAction* a : menu.actions())
            if (asShown(a->text()) == text) return a;
        // ADD_FAILURE records the wanted label and lets the function go on to its return; the
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // pointer.
        ADD_FAILURE() << text;
        return nullptr;
    }
};

TEST_F(MenuBarViewTest, TheItemListFollowsEveryState) {
    make(false);
    QMenu menu;
    MenuBarView view(*environment, &menu);
    const std::string warning = "\u26A0\uFE0F ";
    // An empty session means signed out. The items are the whole menu in order, so an entry too
    // many or in the wrong place fails the case as well.
    struct Case {
        const char* name;
        std::optional<DriveSharedState::Session> session;
        bool authExpired, online, busy;
        std::optional<DriveDeviceStatus> restriction;
        std::vector<std::string> items;
    };
    // Several cases set two conditions at once to fix which one wins. A session beats authExpired,
    // no session beats a device restriction, and a restriction beats being offline. Busy disables
    // only the logout entry. For the id "R&D" the view has to write "&&": a lone "&" would be
    // taken as a shortcut mark and asShown would give "RD".
    const std::vector<Case> cases{
        {"signed out", std::nullopt, false, true, false, std::nullopt,
         {"[x] 未ログイン", "-", "ウィンドウを表示", "-", "Velmora Drive を終了"}},
        {"session expired", std::nullopt, true, true, false, DriveDeviceStatus::pending,
         {"[x] " + warning + "認証エラー: 再ログインが必要です", "再ログイン", "-", "ウィンドウを表示", "-",
          "Velmora Drive を終了"}},
        {"signed in online", session("acme", "user01"), true, true, false, std::nullopt,
         {"[x] ログイン中: user01（acme）", "[x] 同期中", "-", "ファイルマネージャで開く", "今すぐ同期", "-",
          "ウィンドウを表示", "ログアウト", "-", "Velmora Drive を終了"}},
        {"signed in offline and busy", session("acme", "user01"), false, false, true, std::nullopt,
         {"[x] ログイン中: user01（acme）", "[x] オフライン", "-", "ファイルマネージャで開く", "今すぐ同期", "-",
          "ウィンドウを表示", "[x] ログアウト", "-", "Velmora Drive を終了"}},
        {"a login id holding an ampersand", session("acme", "R&D"), false, true, false, std::nullopt,
         {"[x] ログイン中: R&D（acme）", "[x] 同期中", "-", "ファイルマネージャで開く", "今すぐ同期", "-",
          "ウィンドウを表示", "ログアウト", "-", "Velmora Drive を終了"}},
        {"restricted and offline", session("acme", "user01"), false, false, false, DriveDeviceStatus::rejected,
         {"[x] ログイン中: user01（acme）", "[x] " + warning + "同期を一時停止中: デバイス認証が必要です", "状況を確認", "-",
          "ファイルマネージャで開く", "今すぐ同期", "-", "ウィンドウを表示", "ログアウト", "-", "Velmora Drive を終了"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->session = c.session;
        controller->authExpired = c.authExpired;
        controller->isOnline = c.online;
        controller->isBusy = c.busy;
        controller->deviceRestriction = c.restriction;
        settle();
        EXPECT_EQ(shownItems(menu), c.items);
    }

    // The drive's process down: the line says so instead of "同期中".
    controller->session = session("acme", "user01");
    // The last table case left the controller offline and restricted, and either would decide the
    // status line, so both are cleared before the drive's own states are tried.
    controller->isOnline = true;
    controller->deviceRestriction = std::nullopt;
    controller->isDomainRegistered = true;
    controller->isDriveServing = false;
    settle();
    // Entry 0 is the login line and entry 1 the status line.
    EXPECT_EQ(shownItems(menu)[1], "[x] ドライブ停止中");
    // Serving, but it cannot read its session: a warning instead of "同期中".
    controller->isDriveServing = true;
    controller->driveCannotReadCredentials = true;
    settle();
    EXPECT_EQ(shownItems(menu)[1], "[x] \u26A0\uFE0F 認証情報を読めません");
    // Working, but items the service refuses: a warning with their count instead of "同期中".
    controller->driveCannotReadCredentials = false;
    // One waiting and two failed items must give 2: waiting items are not part of the error count.
    controller->syncItems = std::vector<SyncItem>{waiting("w"), failed("f"), failed("g")};
    settle();
    EXPECT_EQ(shownItems(menu)[1], "[x] \u26A0\uFE0F 同期エラー 2 件");
    controller->syncItems = std::vector<SyncItem>{waiting("w")};
    settle();
    EXPECT_EQ(shownItems(menu)[1], "[x] 同期中");
}

// The tray's status line says what the window's status row says, in every state.
TEST_F(MenuBarViewTest, TheStatusLineSaysSyncingOnlyWhileTheDriveIsMountedServedAndTheServiceAnswers) {
    make(false);
    QMenu menu;
    MenuBarView view(*environment, &menu);
    const std::string warning = "[x] \u26A0\uFE0F ";
    // The defaults describe a healthy drive, so a case names only what differs from it. Designated
    // initializers must keep the order of these declarations, so a new field has to be placed with
    // that in mind.
    struct Case {
        const char* name;
        bool online = true;
        bool serving = true;
        bool cannotRead = false;
        bool mounted = true;
        bool disconnected = false;
        std::vector<SyncItem> items{};
        std::optional<DriveDeviceStatus> restriction{};
        std::string line = "[x] 同期中";
    };
    // The combined cases fix the precedence: a restriction beats an unmounted drive, an unmounted
    // or disconnected drive beats being offline, and being offline beats a failed upload.
    const std::vector<Case> cases{
        {.name = "mounted, served and answered"},
        {.name = "the service no longer answers", .online = false, .line = "[x] オフライン"},
        {.name = "the service no longer answers while an upload fails", .online = false, .items = {failed("big")},
         .line = "[x] オフライン"},
        {.name = "answering, an item refused", .items = {failed("big")}, .line = warning + "同期エラー 1 件"},
        {.name = "the drive is not mounted", .mounted = false, .line = warning + "ドライブ未マウント"},
        {.name = "not mounted and offline", .online = false, .mounted = false, .line = warning + "ドライブ未マウント"},
        {.name = "served by a process that cannot read the session", .cannotRead = true,
         .line = warning + "認証情報を読めません"},
        {.name = "the drive's process ended", .serving = false, .line = "[x] ドライブ停止中"},
        {.name = "the drive still disconnected by the last quit", .disconnected = true, .line = "[x] ドライブ切断中"},
        {.name = "disconnected and offline", .online = false, .disconnected = true, .line = "[x] ドライブ切断中"},
        {.name = "device restricted", .mounted = false, .restriction = DriveDeviceStatus::pending,
         .line = warning + "同期を一時停止中: デバイス認証が必要です"},
    };
    controller->session = session("acme", "user01");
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
        auto items = shownItems(menu);
        // Stops the test before items[1] is read from a menu that is too short.
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[1], c.line);
    }
}

TEST_F(MenuBarViewTest, SignInItemsSelectTheSignInSectionAndBringTheWindowForwardBeforeTheirTask) {
    make(false);
    QMenu menu;
    MenuBarView view(*environment, &menu);
    // Both start at values that the request cannot record, so a logout entry that does not reach
    // the request fails the checks at the end.
    std::optional<Section> sectionAtRequest;
    int frontsAtRequest = -1;
    // The controller's own request, noting what the window showed when it began.
    auto request = environment->actions.requestLogout;
    // Both values are read before the first co_await, so they show the state at the moment the
    // request starts. The captures live in the closure and not in the coroutine's frame, so the
    // closure has to outlive the task.
    environment->actions.requestLogout = [&]() -> Task<> {
        sectionAtRequest = controller->selectedSection.get();
        frontsAtRequest = window->frontRequests;
        co_await request();
    };

    // Starting from another section makes the move to the login section a visible change.
    controller->selectedSection = Section::sync;
    controller->authExpired = true;
    settle();
    action(menu, "再ログイン")->trigger();
    EXPECT_EQ(controller->selectedSection.get(), Section::login);
    EXPECT_EQ(window->frontRequests, 1);
    EXPECT_EQ(application.activations, 1);

    controller->selectedSection = Section::notifications;
    settle();
    action(menu, "ウィンドウを表示")->trigger();
    // Showing the window leaves the chosen section alone. The front counter runs on through the
    // test, hence 2 here.
    EXPECT_EQ(controller->selectedSection.get(), Section::notifications);
    EXPECT_EQ(window->frontRequests, 2);

    controller->session = session();
    settle();
    action(menu, "ログアウト")->trigger();
    // The logout is a coroutine, so its result is waited for, up to one second.
    EXPECT_TRUE(runUntil([&] { return controller->logoutPrompt.get() == 0; }, 1s));
    EXPECT_EQ(sectionAtRequest, Section::login);
    // Two earlier requests plus the one made for the logout; 2 would mean that the request began
    // before the window came forward.
    EXPECT_EQ(frontsAtRequest, 3);
}

TEST_F(MenuBarViewTest, QuitAsksTheDelegateWhetherToTerminate) {
    make(false);
    QMenu menu;
    MenuBarView view(*environment, &menu);
    action(menu, "Velmora Drive を終了")->trigger();
    EXPECT_EQ(delegate.shouldTerminate, 1);
    // The entry only asks, once; with this delegate the application is still running afterwards.
    EXPECT_FALSE(application.hasTerminated());
}

}  // namespace
}  // namespace ViewsTest
