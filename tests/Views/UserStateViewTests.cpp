#include "VelmoraDrive/Views/UserStateView.h"
#include "tests/Views/ViewFixture.h"

#include <QMessageBox>
#include <QPushButton>

namespace ViewsTest {
namespace {

class UserStateViewTest : public ViewFixture {
protected:
    Views::UserStateView* panel() { return keep(new Views::UserStateView(*environment, session("acme", "taro"))); }
};

TEST_F(UserStateViewTest, RowsAndButtonsFollowTheRegistrationAndBusyOnlyHoldsBackSignOut) {
    make(true);
    auto* view = panel();
    EXPECT_EQ(text(view, "domainValue"), "acme");
    EXPECT_EQ(text(view, "loginIdValue"), "taro");
    struct Case {
        bool registered, busy;
        std::string state, color;
        bool showInFinder, logoutEnabled;
    };
    for (const auto& c : std::vector<Case>{{true, false, "表示中", "green", false, true},
                                           {false, false, "未登録", "orange", true, true},
                                           {false, true, "未登録", "orange", true, false},
                                           {true, true, "表示中", "green", false, false}}) {
        controller->isDomainRegistered = c.registered;
        controller->isBusy = c.busy;
        settle();
        SCOPED_TRACE(c.state + (c.busy ? " busy" : ""));
        EXPECT_EQ(text(view, "finderState"), c.state);
        EXPECT_EQ(color(view, "finderState"), c.color);
        EXPECT_EQ(shown(view, "showInFinder"), c.showInFinder);
        EXPECT_TRUE(shown(view, "openInFinder"));
        EXPECT_EQ(child<QPushButton>(view, "logout")->isEnabled(), c.logoutEnabled);
        EXPECT_TRUE(child<QPushButton>(view, "openInFinder")->isEnabled());
        EXPECT_TRUE(child<QPushButton>(view, "fetchChanges")->isEnabled());
        EXPECT_TRUE(child<QPushButton>(view, "showInFinder")->isEnabled());
    }
    EXPECT_EQ(child<QPushButton>(view, "openInFinder")->text().toStdString(), "ファイルマネージャで開く");
    EXPECT_EQ(child<QPushButton>(view, "showInFinder")->text().toStdString(), "ファイルマネージャに表示");
}

TEST_F(UserStateViewTest, TheConfirmationCountsPendingItemsAndDismissingItClearsThePrompt) {
    make(true);
    int requests = 0;
    environment->actions.requestLogout = [&]() -> Task<> {
        ++requests;
        controller->logoutPrompt = 3;
        co_return;
    };
    auto* view = panel();
    view->show();
    click(view, "logout");
    runUntil([&] { return view->logoutConfirmation() != nullptr; }, 1s);
    ASSERT_TRUE(view->logoutConfirmation());
    QMessageBox* box = view->logoutConfirmation();
    EXPECT_EQ(box->text().toStdString(), "ログアウトしますか？");
    EXPECT_EQ(box->informativeText().toStdString(),
              "未送信の変更が 3 件あります。ログアウトすると該当ファイルは退避フォルダに保存され、ドライブからは削除されます。");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(box->isVisible());

    // The count changes while it is open; 0 has no message.
    controller->logoutPrompt = 0;
    settle();
    EXPECT_EQ(box->informativeText().toStdString(), "");

    child<QPushButton>(box, "cancelLogout")->click();
    settle();
    EXPECT_EQ(controller->logoutPrompt.get(), std::nullopt);
    EXPECT_FALSE(view->logoutConfirmation());
    EXPECT_EQ(requests, 1);
}

TEST_F(UserStateViewTest, ConfirmingStartsTheSignOutAndAPromptClearedElsewhereClosesTheDialog) {
    make(true);
    int logouts = 0;
    environment->actions.logout = [&]() -> Task<> {
        ++logouts;
        controller->logoutPrompt = std::nullopt;
        co_return;
    };
    auto* view = panel();
    view->show();
    controller->logoutPrompt = 2;
    settle();
    ASSERT_TRUE(view->logoutConfirmation());
    child<QPushButton>(view->logoutConfirmation(), "confirmLogout")->click();
    runUntil([&] { return logouts == 1; }, 1s);
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(controller->logoutPrompt.get(), std::nullopt);

    controller->logoutPrompt = 1;
    settle();
    QPointer<QMessageBox> box = view->logoutConfirmation();
    ASSERT_TRUE(box);
    controller->logoutPrompt = std::nullopt;  // what logout() does
    settle();
    settle();
    EXPECT_TRUE(box.isNull() || !box->isVisible());
    EXPECT_FALSE(view->logoutConfirmation());
}

TEST_F(UserStateViewTest, AFailedRegistrationLeavesTheRowUnregisteredWithTheErrorText) {
    make(false);
    // The host cannot record the domain: a folder stands where its list of domains goes.
    fs::remove(root / "data" / "host" / "domains.json");
    fs::create_directories(root / "data" / "host" / "domains.json" / "taken");
    DriveSharedState::setActiveAccount(driveAccount);
    auto* view = panel();
    settle();
    click(view, "showInFinder");
    ASSERT_TRUE(runUntil([&] { return controller->errorMessage->has_value(); }, 5s));
    settle();
    EXPECT_EQ(controller->errorMessage->value().rfind("ドメイン登録に失敗: ", 0), 0u) << controller->errorMessage->value();
    EXPECT_EQ(text(view, "finderState"), "未登録");
    EXPECT_TRUE(shown(view, "showInFinder"));
}

TEST_F(UserStateViewTest, ShowInFinderRegistersTheDomain) {
    make(false);
    DriveSharedState::setActiveAccount(driveAccount);
    auto* view = panel();
    click(view, "showInFinder");
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }, 5s));
    settle();
    EXPECT_EQ(text(view, "finderState"), "表示中");
    EXPECT_FALSE(shown(view, "showInFinder"));
}

}  // namespace
}  // namespace ViewsTest
