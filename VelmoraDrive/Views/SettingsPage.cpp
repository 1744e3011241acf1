/*
 * Builds a scrolling page of settings and keeps its controls in step with the controller. The
 * constructor lays out the sections, giving the toggles their initial values before it connects
 * any handler, and then calls refresh(), which later runs on controller changes and when the
 * notification toggle changes. What a control does goes through Actions, a set of functions of
 * which any may be empty; controllerActions() fills several of them for a real controller. The
 * state of the login item belongs to the system, so it is read when the page first appears and not
 * in the constructor.
 */
#include "VelmoraDrive/Views/SettingsPage.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLogReport.h"
#include "Shared/DriveSettings.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/LogShareSheet.h"
#include "VelmoraDrive/Views/Style.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Platform::Async;

namespace {

// Converts by length, so the view needs no terminating zero.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString adapted(std::string_view text) { return qt(Platform::PlatformWords::adapt(text)); }

QWidget* newSection(QVBoxLayout* page, const QString& header = {}) {
    auto* box = new QGroupBox(header);
    // addRow reaches this layout through section->layout(), so a section must come from here or
    // bring its own layout.
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(10);
    page->addWidget(box);
    return box;
}

// A row: the title with its smaller description under it on the leading side, the control on the
// trailing side.
QWidget* addRow(QWidget* section, const QString& title, const QString& description, QWidget* control,
                QWidget* titleWidget = nullptr, QLabel** descriptionLabel = nullptr) {
    auto* row = new QWidget(section);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    // A given titleWidget replaces the title text, which is then ignored.
    QWidget* titleText = titleWidget ? titleWidget : Style::makeLabel(title, Style::TextStyle::body);
    titleText->setParent(row);
    texts->addWidget(titleText);
    QLabel* descriptionText = nullptr;
    // An empty description makes no label, and a caller that asked for the label through
    // descriptionLabel gets null.
    if (!description.isEmpty()) {
        descriptionText = Style::makeLabel(description, Style::TextStyle::caption, row);
        descriptionText->setObjectName(QStringLiteral("description"));
        Style::setTint(descriptionText, Style::Tint::secondary);
        texts->addWidget(descriptionText);
    }
    // The texts take all the spare width, which keeps the control at the trailing edge.
    layout->addLayout(texts, 1);
    if (control) {
        control->setParent(row);
        layout->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    section->layout()->addWidget(row);
    if (descriptionLabel) *descriptionLabel = descriptionText;
    return row;
}

}  // namespace

// Binds the page's actions to a controller. checkForUpdates and confirmUninstall are left for the
// caller to set; until then their buttons do nothing, as spawnAction ignores an empty function.
SettingsPage::Actions SettingsPage::controllerActions(const std::shared_ptr<DriveController>& controller,
                                                      std::shared_ptr<Platform::AlertPresenter> alerts) {
    Actions actions;
    // The functions hold the controller weakly: they don't prolong its life, and once it is gone
    // calling them has no effect.
    std::weak_ptr<DriveController> weak = controller;
    actions.loginItem = controller->parts().loginItem;
    actions.alerts = std::move(alerts);
    actions.setLaunchAtLogin = [weak](bool on) {
        if (auto c = weak.lock()) c->setLaunchAtLogin(on);
    };
    actions.requestFullReenumeration = [weak] {
        if (auto c = weak.lock()) c->requestFullReenumeration();
    };
    actions.openNotificationSettings = [weak] {
        if (auto c = weak.lock()) c->openNotificationSettings();
    };
    actions.refreshNotificationAuthorization = [weak] {
        auto c = weak.lock();
        // Without a notification centre nothing is asked and the controller's stored authorization
        // stays as it was.
        if (!c || !c->parts().notificationCenter) return;
        Platform::Async::MainExecutor* executor = &c->executor();
        c->parts().notificationCenter->getNotificationSettings([weak, executor](Platform::NotificationSettings settings) {
            // Stored on the main thread, whatever thread the centre answers on.
            executor->post([weak, settings] {
                // Locked a second time, because the controller may go away between the question
                // and the moment this runs on the main thread.
                if (auto c = weak.lock()) c->refreshNotificationAuthorization(settings);
            });
        });
    };
    return actions;
}

SettingsPage::SettingsPage(std::shared_ptr<DriveController> controller, Actions actions, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("SettingsPage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the content follow the width of the scroll area, so that rows stretch instead of
    // keeping their first size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(20, 20, 20, 20);
    page->setSpacing(16);
    // Called after the content has its layout, which QScrollArea requires; the scroll area owns
    // the content from here on.
    scroll->setWidget(content);

    // 1. Version.
    QWidget* version = newSection(page);
    auto* versionValue = Style::plainLabel(qt("ver " + AppVersion::shortVersion()));
    versionValue->setObjectName(QStringLiteral("versionValue"));
    addRow(version, QStringLiteral("バージョン"), {}, versionValue);
    checkForUpdates_ = new QPushButton(QStringLiteral("更新を確認"));
    checkForUpdates_->setObjectName(QStringLiteral("checkForUpdatesButton"));
    addRow(version, QStringLiteral("更新"), {}, checkForUpdates_);
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] { spawnAction(actions_.checkForUpdates); });

    // 2. Start-up and notifications. The initial values are read now, with no handler connected
    // yet, so only a change the user makes afterwards writes its key.
    auto& defaults = DriveSettings::defaults();
    QWidget* startup = newSection(page);
    // Starts as off whatever the system says; showEvent sets the real state before the user can
    // act on it.
    launchAtLogin_ = addToggle(startup, "launchAtLoginToggle", "ログイン時に起動する",
                               Platform::PlatformWords::adapt("macOS にログインしたときに Velmora Drive を起動します。"), false);
    openWindowOnStartup_ =
        addToggle(startup, "openWindowOnStartupToggle", "起動時にウインドウを開く",
                  "Velmora Drive 起動時にこのウインドウを開きます。オフにした場合メニューバーから開けます。",
                  DriveSettings::openWindowOnStartup());
    showDriveAtLogin_ = addToggle(startup, "showDriveAtLoginToggle", "ログイン時にドライブを表示",
                                  Platform::PlatformWords::adapt("ログイン時に Finder でドライブを表示します。"),
                                  defaults.boolValue(DriveSettings::Key::showDriveAtLogin));
    notificationsEnabled_ = addToggle(startup, "notificationsEnabledToggle", "通知を表示する",
                                      Platform::PlatformWords::adapt("競合やエラーを macOS の通知センターに表示します。"),
                                      DriveSettings::notificationsEnabled());
    auto* openSettings = new QPushButton(adapted("システム設定を開く"));
    openSettings->setObjectName(QStringLiteral("openNotificationSettingsButton"));
    // Passed to addRow as the title widget, which is why the title given there is empty.
    QWidget* warning = Style::makeSymbolLabel(QStringLiteral("exclamationmark.triangle"),
                                              adapted("macOS の通知が許可されていません"), Style::Tint::orange);
    warning->setObjectName(QStringLiteral("notificationWarningTitle"));
    warning->setProperty("colorRole", QStringLiteral("orange"));
    // The whole row is kept, since refresh() shows or hides the title, the description and the
    // button together.
    notificationWarning_ = addRow(
        startup, QString(),
        adapted("認証エラーや競合の通知バナーが表示されません。システム設定 > 通知 で Velmora Drive の通知を許可してください。"),
        openSettings, warning);
    notificationWarning_->setObjectName(QStringLiteral("notificationWarningRow"));
    // Called directly and not through spawnAction: this action returns no task.
    connect(openSettings, &QPushButton::clicked, this, [this] {
        if (actions_.openNotificationSettings) actions_.openNotificationSettings();
    });

    // 3. Sharing logs.
    QWidget* logs = newSection(page, QStringLiteral("ログの共有"));
    shareLogsOnCrash_ = addToggle(logs, "shareLogsOnCrashToggle", "アプリがクラッシュした際、ログ情報をVelmoraに提供する",
                                  "次回起動時に前回の異常終了を検知したら、その日のログファイルを自動的に送信します。"
                                  "ファイルの内容は含まれません。",
                                  defaults.boolValue(DriveSettings::Key::shareLogsOnCrash));
    auto* shareButton = new QPushButton(QStringLiteral("ログファイルを指定して、Velmoraに提供する"));
    shareButton->setObjectName(QStringLiteral("logShareButton"));
    Style::padSides(shareButton);
    addRow(logs, QStringLiteral("ログファイルの提供"),
           QStringLiteral("サポート窓口から依頼があったときに、蓄積されているログファイルを選んで送信します。"), shareButton);
    connect(shareButton, &QPushButton::clicked, this, [this] { presentLogShare(); });

    // 4. Resync, signed in only.
    resyncSection_ = newSection(page);
    resyncSection_->setObjectName(QStringLiteral("resyncSection"));
    auto* resyncControl = new QWidget();
    auto* resyncLayout = new QHBoxLayout(resyncControl);
    resyncLayout->setContentsMargins(0, 0, 0, 0);
    resyncSpinner_ = new QProgressBar(resyncControl);
    resyncSpinner_->setObjectName(QStringLiteral("resyncSpinner"));
    // A range of 0 to 0 makes a QProgressBar run without a percentage.
    resyncSpinner_->setRange(0, 0);  // indeterminate
    resyncSpinner_->setTextVisible(false);
    resyncSpinner_->setFixedSize(16, 16);
    resync_ = new QPushButton(QStringLiteral("再同期"), resyncControl);
    resync_->setObjectName(QStringLiteral("resyncButton"));
    resyncLayout->addWidget(resyncSpinner_, 0, Qt::AlignVCenter);
    resyncLayout->addWidget(resync_, 0, Qt::AlignVCenter);
    // The description is a single space because addRow makes no label for an empty one, and
    // resyncDescription_ would then be null on the next line. refresh() puts in the real text
    // before the constructor ends.
    addRow(resyncSection_, QStringLiteral("Drive の再同期"), QStringLiteral(" "), resyncControl, nullptr, &resyncDescription_);
    resyncDescription_->setObjectName(QStringLiteral("resyncDescription"));
    connect(resync_, &QPushButton::clicked, this, [this] { confirmResync(); });

    // 5. Uninstall.
    QWidget* uninstall = newSection(page);
    uninstall_ = new QPushButton(QStringLiteral("アンインストール…"));
    uninstall_->setObjectName(QStringLiteral("uninstallButton"));
    uninstall_->setProperty("role", QStringLiteral("destructive"));
    Style::setTint(uninstall_, Style::Tint::red);
    addRow(uninstall, QStringLiteral("アンインストール"),
           adapted("この Mac から Velmora Drive の設定・ログイン情報・ログなどを削除し、アプリをゴミ箱に入れます。"
                   "Velmora 上のファイルは削除されません。"),
           uninstall_);
    connect(uninstall_, &QPushButton::clicked, this, [this] { spawnAction(actions_.confirmUninstall); });
    // Takes the leftover height, so the sections stay at the top of a tall window.
    page->addStretch(1);

    // Each toggle writes its key on a change; the state set above never went through these.
    auto writes = [this](QCheckBox* toggle, const char* key) {
        connect(toggle, &QCheckBox::toggled, this, [key](bool on) { DriveSettings::defaults().set(key, on); });
    };
    writes(openWindowOnStartup_, DriveSettings::Key::openWindowOnStartup);
    writes(showDriveAtLogin_, DriveSettings::Key::showDriveAtLogin);
    writes(notificationsEnabled_, DriveSettings::Key::notificationsEnabled);
    writes(shareLogsOnCrash_, DriveSettings::Key::shareLogsOnCrash);
    // The warning row depends on this checkbox, and the refresh here updates it at once without
    // waiting for a controller change.
    connect(notificationsEnabled_, &QCheckBox::toggled, this, [this] { refresh(); });
    // This toggle has no key of its own in the settings: the system's login item is the only
    // record of it.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) { onLaunchAtLoginChanged(on); });

    coalescer_ = new Platform::QtChangeCoalescer(this);
    connect(coalescer_, &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    // Changes of the controller go through the coalescer, whose changed signal then calls
    // refresh().
    connection_ = controller_->objectWillChange.connect(coalescer_->notifier());
    refresh();
}

SettingsPage::~SettingsPage() = default;

QCheckBox* SettingsPage::addToggle(QWidget* section, const char* objectName, const std::string& title,
                                   const std::string& description, bool initial) {
    auto* toggle = new QCheckBox();
    toggle->setObjectName(QString::fromLatin1(objectName));
    // Set before the constructor connects any handler, so the initial value is not written back as
    // a user's change.
    toggle->setChecked(initial);
    // The checkbox carries no text, as its title is a separate label; without this a screen reader
    // would have no name for it.
    toggle->setAccessibleName(qt(title));
    addRow(section, qt(title), qt(description), toggle);
    return toggle;
}

void SettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the page reappears; the system is asked on the first one
    // only.
    if (appeared_) return;
    appeared_ = true;
    // The system's state, set without its handler: showing the page registers nothing.
    if (actions_.loginItem) {
        QSignalBlocker block(launchAtLogin_);
        // Any status other than enabled shows as off.
        launchAtLogin_->setChecked(actions_.loginItem->status() == Platform::LoginItem::Status::enabled);
    }
    // The answer comes back through the controller, and the refresh() that follows decides on the
    // warning row.
    if (actions_.refreshNotificationAuthorization) actions_.refreshNotificationAuthorization();
}

void SettingsPage::onLaunchAtLoginChanged(bool on) {
    // Without a login item the toggle moves but changes nothing, even if setLaunchAtLogin is set.
    if (!actions_.loginItem) return;
    bool enabled = actions_.loginItem->status() == Platform::LoginItem::Status::enabled;
    // Nothing to do when the system already agrees: on = true with status enabled returns here, on
    // = true with any other status goes on to register.
    if (enabled == on) return;
    // The given action takes precedence; registering directly is the fallback when there is none,
    // with errors caught here and put in the controller's errorMessage.
    if (actions_.setLaunchAtLogin) {
        actions_.setLaunchAtLogin(on);
        return;
    }
    try {
        if (on)
            actions_.loginItem->registerItem();
        else
            actions_.loginItem->unregisterItem();
    } catch (const std::exception& e) {
        // The toggle stays where the user put it; the page shows the real state next time.
        controller_->errorMessage = std::string("ログイン項目の変更に失敗: ") + e.what();
    }
}

void SettingsPage::spawnAction(const std::function<Task<>()>& action) {
    // The action may be empty, and calling an empty std::function would throw.
    if (!action) return;
    // The task runs on the controller's executor, and the page keeps no handle to cancel it with.
    spawn(controller_->executor(), action());
}

void SettingsPage::confirmResync() {
    // The flag stops a second click from opening another alert while the first is unanswered. With
    // no presenter there is no way to ask, so no resync is started either.
    if (confirmingResync_ || !actions_.alerts) return;
    confirmingResync_ = true;
    Platform::Alert alert;
    alert.style = Platform::AlertStyle::warning;
    alert.messageText = "Drive の再同期";
    alert.informativeText = "開いているファイルはすべて閉じてください。サーバーとの同期により失われる可能性があります。";
    // The order matters: the answer is an index into this list, 0 for 再同期 and 1 for キャンセル.
    alert.buttons = {{"再同期"}, {"キャンセル", false, true}};
    // The answer may come after the page has been destroyed; the QPointer is null by then and the
    // callback returns without touching it.
    QPointer<SettingsPage> self(this);
    actions_.alerts->present(alert, [self](std::size_t chosen) {
        if (!self) return;
        // Cleared for any answer, so that the question can be asked again after a cancel.
        self->confirmingResync_ = false;
        if (chosen == 0 && self->actions_.requestFullReenumeration) self->actions_.requestFullReenumeration();
    });
}

void SettingsPage::presentLogShare() {
    // One sheet at a time: the pointer is set while a sheet is open and cleared when it finishes.
    if (logShare_) return;
    // Made anew each time, with the account resolved now.
    logShare_ = new LogShareSheet(controller_, DriveLog::reportAccount(), window());
    // The sheet deletes itself on closing, so logShare_ must be reset by the finished handler
    // below or it would dangle.
    logShare_->setAttribute(Qt::WA_DeleteOnClose);
    connect(logShare_, &QDialog::finished, this, [this] { logShare_ = nullptr; });
    // Returns at once, unlike exec(), with the sheet modal to its window.
    logShare_->open();
}

// Derives the state of the controls from the controller and the notification checkbox alone, so it
// can run at any time and any number of times. It leaves the toggles as they are.
void SettingsPage::refresh() {
    const auto& c = *controller_;
    const bool busy = c.isBusy;
    checkForUpdates_->setEnabled(!busy);
    uninstall_->setEnabled(!busy);
    // Both conditions are needed: with the system's permission denied but the toggle off, the user
    // wants no notices and the row stays hidden.
    notificationWarning_->setVisible(notificationsEnabled_->isChecked() &&
                                     c.notificationAuthorization.get() == Platform::NotificationAuthorizationStatus::denied);
    // Without a session the whole section disappears, including a running spinner.
    resyncSection_->setVisible(c.session->has_value());
    const bool syncing = c.isTreeSyncing;
    resyncDescription_->setText(syncing ? QStringLiteral("サーバーからすべてのノードを取得中です。完了すると通知でお知らせします。")
                                        : QStringLiteral("サーバーからファイル、フォルダの情報を再取得します。"));
    resyncSpinner_->setVisible(syncing);
    // Disabled during a full sync, so a second one can't be requested from here until
    // isTreeSyncing falls back to false; isBusy has no effect on this button.
    resync_->setEnabled(!syncing);
}
