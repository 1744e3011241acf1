/*
 * Checks the settings page in both directions: a click must reach the settings store, the login
 * item or the resync callback, and a change in the controller must reach the widgets. open()
 * builds the page from the controller and a set of actions made of test doubles, unless a test
 * brings its own login item. Controller values are assigned directly, and settle() lets the event
 * queue run before the widgets are read. To see what a new page takes from stored state, a test
 * resets the page and opens another.
 */
#include "Platform/Desktop/LoginItem.h"
#include "Shared/DriveSettings.h"
#include "VelmoraDrive/Views/SettingsPage.h"
#include "VelmoraDrive/Views/Style.h"
#include "tests/SettingsAndLogs/LogsFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace LogsTest {
namespace {

class SettingsPageTest : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        makeController();
    }
    void TearDown() override {
        // The page was built with the controller and a callback that captures this, so it goes
        // before the base fixture is torn down.
        page.reset();
        LogsFixture::TearDown();
    }
    SettingsPage& open(std::shared_ptr<Platform::LoginItem> item = nullptr) {
        SettingsPage::Actions actions;
        // Without an argument the scripted item is used, which lets a test set its state and its
        // failure and count the changes asked of it.
        actions.loginItem = item ? item : loginItem;
        actions.alerts = alerts;
        actions.requestFullReenumeration = [this] { ++resyncs; };
        page = std::make_unique<SettingsPage>(controller, actions);
        page->resize(700, 900);
        page->show();
        QCoreApplication::processEvents();
        return *page;
    }
    template <typename W>
    W* child(const char* name) {
        auto* widget = page->findChild<W*>(name);
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    QCheckBox* toggle(const char* name) { return child<QCheckBox>(name); }
    // Asks whether the widget would show if the page did, so a hidden section counts as hidden
    // whatever the state of the page's own window.
    bool shown(const char* name) { return child<QWidget>(name)->isVisibleTo(page.get()); }
    void settle() { QCoreApplication::processEvents(); }
    // A snapshot of the whole store, so comparing two of them also catches a write to a key that
    // the test does not name.
    nlohmann::json stored() { return DriveSettings::defaults().dictionary(); }

    std::shared_ptr<Platform::ScriptedLoginItem> loginItem = std::make_shared<Platform::ScriptedLoginItem>();
    std::shared_ptr<Platform::ScriptedAlertPresenter> alerts = std::make_shared<Platform::ScriptedAlertPresenter>();
    std::unique_ptr<SettingsPage> page;
    int resyncs = 0;
};

TEST_F(SettingsPageTest, AFreshStoreShowsTheDefaultsAndShowingThePageWritesNothing) {
    // Taken before the page exists, so a write during its construction is caught as well.
    auto before = stored();
    open();
    EXPECT_FALSE(toggle("launchAtLoginToggle")->isChecked());
    EXPECT_TRUE(toggle("openWindowOnStartupToggle")->isChecked());
    EXPECT_FALSE(toggle("showDriveAtLoginToggle")->isChecked());
    EXPECT_TRUE(toggle("notificationsEnabledToggle")->isChecked());
    EXPECT_FALSE(toggle("shareLogsOnCrashToggle")->isChecked());
    EXPECT_EQ(child<QLabel>("versionValue")->text().toStdString(), "ver " + AppVersion::shortVersion());
    // A Qt check box emits toggled for a change made by code as well as for a click. Filling the
    // boxes in must therefore not be mistaken for a user's flip and written back.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(loginItem->changes, 0);
}

TEST_F(SettingsPageTest, EachFlipWritesItsKeyAndTheNextPageShowsIt) {
    struct Case {
        const char* toggle;
        const char* key;
    };
    // The launch-at-login toggle is not in this table, since it acts on the login item; the tests
    // after this one cover it.
    for (const Case& c : {Case{"openWindowOnStartupToggle", DriveSettings::Key::openWindowOnStartup},
                          Case{"showDriveAtLoginToggle", DriveSettings::Key::showDriveAtLogin},
                          Case{"notificationsEnabledToggle", DriveSettings::Key::notificationsEnabled},
                          Case{"shareLogsOnCrashToggle", DriveSettings::Key::shareLogsOnCrash}}) {
        SCOPED_TRACE(c.key);
        open();
        bool was = toggle(c.toggle)->isChecked();
        toggle(c.toggle)->click();
        // Compared with the opposite of the state found before the click, so the table needs no
        // default values.
        EXPECT_EQ(stored()[c.key], !was);
        // Destroying the page first means that the next one can have the new state only from what
        // was stored.
        page.reset();
        open();
        EXPECT_EQ(toggle(c.toggle)->isChecked(), !was);
    }
    // One key that started off and one that started on, read through the typed accessors this
    // time, so these have to agree with the raw store.
    EXPECT_TRUE(DriveSettings::defaults().boolValue(DriveSettings::Key::shareLogsOnCrash));
    EXPECT_FALSE(DriveSettings::openWindowOnStartup());
}

TEST_F(SettingsPageTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    auto autostart = std::make_shared<Platform::AutostartLoginItem>("velmora-drive", "Velmora Drive", "/opt/velmora/bin/VelmoraDrive");
    open(autostart);
    // The path is optional, and the dereferences below rest on this check.
    ASSERT_TRUE(autostart->entryFile());
    toggle("launchAtLoginToggle")->click();
    EXPECT_TRUE(fs::exists(*autostart->entryFile()));
    toggle("launchAtLoginToggle")->click();
    EXPECT_FALSE(fs::exists(*autostart->entryFile()));

    // The system's state is read as the page appears.
    autostart->registerItem();
    page.reset();
    open(autostart);
    EXPECT_TRUE(toggle("launchAtLoginToggle")->isChecked());
}

TEST_F(SettingsPageTest, FlippingLaunchAtLoginToWhatTheSystemHasCallsNothing) {
    open();
    loginItem->registered = true;  // registered elsewhere since the page appeared
    // The box was filled in as off, so this click turns it on. The item is already registered by
    // then, so there is nothing to change and the count stays 0.
    toggle("launchAtLoginToggle")->click();
    EXPECT_EQ(loginItem->changes, 0);

    loginItem->registered = false;
    // The box is on at this point while the item is unregistered again. The first click below
    // therefore asks for what already holds, and the failure text waits for the second.
    loginItem->failure = "書き込めません";
    toggle("launchAtLoginToggle")->click();  // off: what the system has now
    toggle("launchAtLoginToggle")->click();  // on: a real change, which fails
    EXPECT_EQ(controller->errorMessage.get(), std::optional<std::string>("ログイン項目の変更に失敗: 書き込めません"));
    // After the failed change the box keeps the state the user clicked; the failure is told
    // through the controller's error message.
    EXPECT_TRUE(toggle("launchAtLoginToggle")->isChecked());
}

TEST_F(SettingsPageTest, BusyDisablesOnlyTheUpdateAndUninstallButtons) {
    signIn();
    // The controller was made in SetUp, before this sign-in, so the stored session is handed to it
    // here.
    controller->session = DriveSharedState::loadSession();
    open();
    controller->isBusy = true;
    settle();
    EXPECT_FALSE(child<QPushButton>("checkForUpdatesButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("uninstallButton")->isEnabled());
    // Disabled, the red button takes the style's disabled colour; enabled, it is red.
    const QPalette palette = child<QPushButton>("uninstallButton")->palette();
    // QPalette keeps a colour for each state, and setting a role without naming a group changes
    // them all. Red must therefore be kept out of the Disabled group, or a disabled button would
    // still look active.
    EXPECT_NE(palette.color(QPalette::Disabled, QPalette::ButtonText), Style::color(Style::Tint::red));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::ButtonText),
              QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText));
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::ButtonText), Style::color(Style::Tint::red));
    for (const char* name : {"resyncButton", "logShareButton"}) EXPECT_TRUE(child<QPushButton>(name)->isEnabled()) << name;
    for (auto* t : page->findChildren<QCheckBox*>()) EXPECT_TRUE(t->isEnabled());
    controller->isBusy = false;
    settle();
    EXPECT_TRUE(child<QPushButton>("uninstallButton")->isEnabled());
}

TEST_F(SettingsPageTest, TheResyncSectionFollowsTheSessionAndTheTreeSync) {
    open();
    EXPECT_FALSE(shown("resyncSection"));
    signIn();
    // The page is already open, so it has to react to the assignment; reading the session once at
    // construction would leave the section hidden.
    controller->session = DriveSharedState::loadSession();
    settle();
    ASSERT_TRUE(shown("resyncSection"));
    EXPECT_EQ(child<QLabel>("resyncDescription")->text(), QStringLiteral("サーバーからファイル、フォルダの情報を再取得します。"));
    EXPECT_FALSE(shown("resyncSpinner"));
    EXPECT_TRUE(child<QPushButton>("resyncButton")->isEnabled());

    // The session stays, so the section remains visible while its text, spinner and button change
    // together.
    controller->isTreeSyncing = true;
    settle();
    EXPECT_EQ(child<QLabel>("resyncDescription")->text(),
              QStringLiteral("サーバーからすべてのノードを取得中です。完了すると通知でお知らせします。"));
    EXPECT_TRUE(shown("resyncSpinner"));
    EXPECT_FALSE(child<QPushButton>("resyncButton")->isEnabled());
}

TEST_F(SettingsPageTest, OnlyAConfirmedResyncAsksForTheFullEnumeration) {
    signIn();
    controller->session = DriveSharedState::loadSession();
    open();
    child<QPushButton>("resyncButton")->click();
    // The click has done no more than ask; the callback waits for answer(), which picks a button
    // by its index.
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, "Drive の再同期");
    EXPECT_EQ(alerts->alerts[0].informativeText,
              "開いているファイルはすべて閉じてください。サーバーとの同期により失われる可能性があります。");
    alerts->answer(1);  // the cancel button
    EXPECT_EQ(resyncs, 0);
    child<QPushButton>("resyncButton")->click();
    alerts->answer(0);
    // One call after two clicks, so the cancelled request was dropped and not carried over to the
    // confirmed one.
    EXPECT_EQ(resyncs, 1);
}

TEST_F(SettingsPageTest, TheWarningRowShowsOnlyWithTheToggleOnAndPermissionDenied) {
    using Status = Platform::NotificationAuthorizationStatus;
    struct Case {
        bool toggleOn;
        Status status;
        bool warned;
    };
    for (const Case& c : {Case{true, Status::authorized, false}, Case{false, Status::denied, false},
                          Case{true, Status::denied, true}}) {
        DriveSettings::defaults().set(DriveSettings::Key::notificationsEnabled, c.toggleOn);
        // The toggle's stored value and the permission are both in place before the page is built,
        // so this loop tests what a new page shows at the start.
        controller->notificationAuthorization = c.status;
        open();
        settle();
        EXPECT_EQ(shown("notificationWarningRow"), c.warned) << c.toggleOn << static_cast<int>(c.status);
        page.reset();
    }
    // Turning the toggle off hides it at once.
    open();
    // The last case left the setting on and the permission denied, so the reopened page starts
    // with the warning. There is no settle() after the click, so the row must be hidden within it.
    toggle("notificationsEnabledToggle")->click();
    EXPECT_FALSE(shown("notificationWarningRow"));
}

}  // namespace
}  // namespace LogsTest
