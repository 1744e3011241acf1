/*
 * Drives the signed-in panel over a real controller, host and emulated service, checking what the
 * panel shows and what its buttons cause. Some tests write canned values into the controller's
 * published fields and read the labels back, while others press buttons and wait for the
 * controller to finish. make() has to come before panel(), because the panel takes the environment
 * that make() builds. After a field changes, settle() must run before the widgets are read, since
 * they update from a queued notification.
 */
#include "VelmoraDrive/Views/Style.h"
#include "VelmoraDrive/Views/UserStateView.h"
#include "tests/Views/ViewFixture.h"

#include <QMessageBox>
#include <QPushButton>

namespace ViewsTest {
namespace {

class UserStateViewTest : public ViewFixture {
protected:
    // The fixture owns the returned panel and destroys it in TearDown before the environment it
    // refers to, so tests must not delete it.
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
        bool serving = true;  // the drive's process answers
        bool mounted = true;  // and has the drive mounted
    };
    // A row may leave out its last fields. The fifth gives only serving as false and keeps mounted
    // true; the sixth has to spell out serving as true to reach mounted false. Either one alone
    // turns a registered drive to "停止中" and brings showInFinder back.
    for (const auto& c : std::vector<Case>{{true, false, "表示中", "green", false, true},
                                           {false, false, "未登録", "orange", true, true},
                                           {false, true, "未登録", "orange", true, false},
                                           {true, true, "表示中", "green", false, false},
                                           {true, false, "停止中", "orange", true, true, false},
                                           {true, false, "停止中", "orange", true, true, true, false}}) {
        controller->isDomainRegistered = c.registered;
        controller->isBusy = c.busy;
        controller->isDriveServing = c.serving;
        controller->isDriveMounted = c.mounted;
        settle();
        SCOPED_TRACE(c.state + (c.busy ? " busy" : ""));
        EXPECT_EQ(text(view, "finderState"), c.state);
        EXPECT_EQ(color(view, "finderState"), c.color);
        // Visibility is judged relative to the panel, so this works although the panel itself is
        // never shown here.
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

// The buttons' texts, "ファイルマネージャで開く" and "ファイルマネージャで表示" the longest, keep room on
// both sides within their frames.
TEST_F(UserStateViewTest, EveryButtonLeavesRoomBesideItsText) {
    make(true);
    auto* view = panel();
    for (bool registered : {true, false}) {
        controller->isDomainRegistered = registered;
        // Unlike the test above, this one needs the panel on screen: isVisible() is false for
        // every child of a hidden window, and the loop would then skip all buttons.
        view->show();
        settle();
        for (auto* button : view->findChildren<QPushButton*>()) {
            if (!button->isVisible()) continue;
            SCOPED_TRACE(button->text().toStdString());
            // What is left of the width after the text covers both sides together, hence twice the
            // padding below.
            const int room = button->width() - button->fontMetrics().horizontalAdvance(button->text());
            EXPECT_GE(room, 2 * Style::sidePadding);
        }
    }
    // The loop ends on the unregistered state, so this proves that the button with the long text
    // was among those measured.
    EXPECT_TRUE(shown(view, "showInFinder"));
}

TEST_F(UserStateViewTest, TheConfirmationCountsPendingItemsAndDismissingItClearsThePrompt) {
    make(true);
    // Three files the drive holds back: their creation is refused for now.
    extension->failNext(HostTest::ScriptedExtension::Call::create, FP::makeError(FP::Error::Code::cannotSynchronize), 3);
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) view()->writeFile(name, "x");
    // The local variable hides the method of the same name, even in its own initializer, so the
    // call needs this->.
    auto* panel = this->panel();
    panel->show();
    click(panel, "logout");
    // The dialog opens some time after the click. The assertion ends the test here if it never
    // does, before the pointer is used.
    ASSERT_TRUE(runUntil([&] { return panel->logoutConfirmation() != nullptr; }, 1s));
    QMessageBox* box = panel->logoutConfirmation();
    EXPECT_EQ(box->text().toStdString(), "ログアウトしますか？");
    EXPECT_EQ(box->informativeText().toStdString(),
              "未送信の変更が 3 件あります。ログアウトすると該当ファイルは退避フォルダに保存され、ドライブからは削除されます。");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(box->isVisible());
    // Every button in the application's own words.
    std::vector<std::string> buttons;
    for (auto* button : box->buttons()) buttons.push_back(button->text().toStdString());
    // Sorting keeps the comparison independent of the order in which the box returns its buttons.
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(buttons, (std::vector<std::string>{"キャンセル", "ログアウト"}));

    // The count changes while it is open; 0 has no message.
    controller->logoutPrompt = 0;
    // Zero is still a value, so the dialog stays open with an empty text; only an empty optional
    // closes it.
    settle();
    EXPECT_EQ(box->informativeText().toStdString(), "");

    child<QPushButton>(box, "cancelLogout")->click();
    settle();
    EXPECT_EQ(controller->logoutPrompt.get(), std::nullopt);
    EXPECT_FALSE(panel->logoutConfirmation());
    EXPECT_TRUE(controller->session.get());
    // Cancelling must leave no trace on the service either, not just keep the local session.
    EXPECT_TRUE(service->requests("drive/auth/logout").empty());
}

TEST_F(UserStateViewTest, ConfirmingSignsOutAndAPromptClearedElsewhereClosesTheDialog) {
    make(true);
    auto* panel = this->panel();
    panel->show();
    click(panel, "logout");
    ASSERT_TRUE(runUntil([&] { return panel->logoutConfirmation() != nullptr; }, 1s));
    EXPECT_EQ(panel->logoutConfirmation()->informativeText().toStdString(), "");
    child<QPushButton>(panel->logoutConfirmation(), "confirmLogout")->click();
    // Both conditions are needed, because the checks below expect a finished sign-out, not one
    // that has merely dropped the session.
    ASSERT_TRUE(runUntil([&] { return !controller->session.get() && !controller->isBusy.get(); }, 1min));
    settle();
    EXPECT_EQ(controller->logoutPrompt.get(), std::nullopt);
    EXPECT_FALSE(panel->logoutConfirmation());
    EXPECT_EQ(service->requests("drive/auth/logout").size(), 1u);
    EXPECT_FALSE(host->fileSystem(domain().identifier));
    EXPECT_FALSE(DriveSharedState::loadSession());

    controller->logoutPrompt = 1;
    settle();
    // The box can be deleted while the events run; QPointer then becomes null, where a plain
    // pointer would dangle.
    QPointer<QMessageBox> box = panel->logoutConfirmation();
    ASSERT_TRUE(box);
    controller->logoutPrompt = std::nullopt;  // what logout() does
    settle();
    settle();
    EXPECT_TRUE(box.isNull() || !box->isVisible());
    EXPECT_FALSE(panel->logoutConfirmation());
}

TEST_F(UserStateViewTest, AFailedRegistrationLeavesTheRowUnregisteredWithTheErrorText) {
    make(false);
    // The host cannot record the domain: a folder stands where its list of domains goes.
    fs::remove(root / "data" / "host" / "domains.json");
    // The inner folder keeps domains.json from being empty, so it cannot simply be removed or
    // replaced by a file.
    fs::create_directories(root / "data" / "host" / "domains.json" / "taken");
    // make(false) skips the sign-in, so the account that the registration belongs to is set by
    // hand.
    DriveSharedState::setActiveAccount(driveAccount);
    auto* view = panel();
    settle();
    click(view, "showInFinder");
    ASSERT_TRUE(runUntil([&] { return controller->errorMessage->has_value(); }, 5s));
    settle();
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the host's own error text open.
    EXPECT_EQ(controller->errorMessage->value().rfind("ドメイン登録に失敗: ", 0), 0u) << controller->errorMessage->value();
    EXPECT_EQ(text(view, "finderState"), "未登録");
    EXPECT_TRUE(shown(view, "showInFinder"));
}

TEST_F(UserStateViewTest, ShowInFinderRegistersTheDomain) {
    make(false);
    DriveSharedState::setActiveAccount(driveAccount);
    auto* view = panel();
    click(view, "showInFinder");
    // Registration finishes after the click returns, so the row is read only once the controller
    // reports it and the views have caught up.
    ASSERT_TRUE(runUntil([&] { return controller->isDomainRegistered.get(); }, 5s));
    settle();
    EXPECT_EQ(text(view, "finderState"), "表示中");
    EXPECT_FALSE(shown(view, "showInFinder"));
}

}  // namespace
}  // namespace ViewsTest
