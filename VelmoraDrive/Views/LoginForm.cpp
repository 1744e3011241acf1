/*
 * Builds the sign-in form once in the constructor, then lets refresh() derive what is shown and
 * enabled from three sources: the controller's observable fields, the typed text and the chosen
 * login type. Edits, the login type and the automatic-login box lead back to refresh(), so no
 * handler adjusts the buttons itself. Requests go out through the controller, and their outcome
 * returns as changed controller fields that the form reads at its next refresh. A stored session
 * switches the form to re-login: the account fields are prefilled and locked, and the two
 * preference boxes are not created.
 */
#include "VelmoraDrive/Views/LoginForm.h"

#include "Platform/Async/Async.h"
#include "Shared/DriveSignInRules.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/Style.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

using Style::TextStyle;
using Style::Tint;

namespace {

constexpr int fieldWidth = 280;

// Builds an indeterminate bar: with minimum and maximum both 0, Qt shows a moving busy indicator
// instead of a percentage. It is not hidden here, so refresh() has to set its visibility.
QProgressBar* makeSpinner(QWidget* parent, const char* name) {
    auto* spinner = new QProgressBar(parent);
    spinner->setObjectName(name);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 10);
    return spinner;
}

// A field with its orange caption below it (spacing 2).
QWidget* fieldWithCaption(QLineEdit* field, QLabel* caption, QWidget* parent) {
    // The box becomes the parent of both widgets through its layout, so hiding or deleting the box
    // takes the field and its caption along. Callers that need to hide a whole form row keep the
    // returned box, not the field.
    auto* box = new QWidget(parent);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    field->setMaximumWidth(fieldWidth);
    field->setPlaceholderText(QString());
    stack->addWidget(field);
    Style::setTint(caption, Tint::orange);
    // One line, as wide as it needs: a wrapped caption under a narrow field is cut off.
    caption->setWordWrap(false);
    // Hidden from the start, so an untouched field shows no complaint; refresh() shows the caption
    // only for text that is present and invalid.
    caption->setVisible(false);
    stack->addWidget(caption);
    return box;
}

// True while the controller's sign-in step is the browser wait. The step is a variant, so the
// alternative it holds is the whole test, and no separate flag can disagree with it.
bool isSSOWaiting(const DriveController& controller) {
    return std::holds_alternative<DriveControllerTypes::SSOWaitingStep>(controller.authStep.get());
}

}  // namespace

LoginForm::LoginForm(std::shared_ptr<DriveController> controller, std::optional<DriveSharedState::Session> relogin,
                     QWidget* parent)
    : QGroupBox(parent), controller_(std::move(controller)), relogin_(std::move(relogin)) {
    Platform::Defaults& settings = DriveSettings::defaults();
    // Read before the radio buttons exist, because it decides which of them starts checked and, in
    // refresh(), which rows and buttons show.
    loginType_ = DriveSettings::loginType();

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(8, 8, 8, 8);
    stack->setSpacing(12);

    if (relogin_) {
        auto* heading = Style::makeLabel("再ログイン（デバイスの申請）", TextStyle::headline, this);
        heading->setObjectName("reloginHeading");
        stack->addWidget(heading);
        auto* note = Style::makeLabel(
            "ログイン中のアカウントで再度ログインすると、デバイスの申請を行えます。ログアウトはしません。",
            TextStyle::callout, this);
        Style::setTint(note, Tint::secondary);
        stack->addWidget(note);
    }

    auto* typeRow = new QWidget(this);
    typeRow->setObjectName("loginType");
    auto* typeLayout = new QHBoxLayout(typeRow);
    typeLayout->setContentsMargins(0, 0, 0, 0);
    basic_ = new QRadioButton("IDとパスワードでログイン", typeRow);
    basic_->setObjectName("basic");
    sso_ = new QRadioButton("SSOでログイン", typeRow);
    sso_->setObjectName("sso");
    // The group makes the two choices exclusive and gives one signal for both. The stored choice
    // is checked before that signal is connected further down, so restoring it does not write the
    // setting again.
    typeGroup_ = new QButtonGroup(this);
    typeGroup_->addButton(basic_);
    typeGroup_->addButton(sso_);
    (loginType_ == DriveSettings::LoginType::sso ? sso_ : basic_)->setChecked(true);
    typeLayout->addWidget(basic_);
    typeLayout->addWidget(sso_);
    typeLayout->addStretch(1);
    stack->addWidget(typeRow);

    rows_ = new QFormLayout();
    rows_->setSpacing(12);
    rows_->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    company_ = new QLineEdit(this);
    company_->setObjectName("company");
    companyCaption_ = Style::makeLabel("半角英数字とハイフンで入力してください", TextStyle::caption, this);
    companyCaption_->setObjectName("companyCaption");
    rows_->addRow("専用ドメイン", fieldWithCaption(company_, companyCaption_, this));

    loginId_ = new QLineEdit(this);
    loginId_->setObjectName("loginId");
    loginIdCaption_ = Style::makeLabel("半角英数字と . _ - で入力してください", TextStyle::caption, this);
    loginIdCaption_->setObjectName("loginIdCaption");
    // The box is kept because QFormLayout finds a row by the widget placed in it, which is the box
    // and not the line edit inside.
    loginIdRow_ = fieldWithCaption(loginId_, loginIdCaption_, this);
    rows_->addRow("ログインID", loginIdRow_);

    password_ = new QLineEdit(this);
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                   Qt::ImhNoAutoUppercase);
    passwordCaption_ =
        Style::makeLabel("パスワードに使用できない文字（全角文字・空白など）が含まれています", TextStyle::caption, this);
    passwordCaption_->setObjectName("passwordCaption");
    passwordRow_ = fieldWithCaption(password_, passwordCaption_, this);
    rows_->addRow("パスワード", passwordRow_);
    stack->addLayout(rows_);

    // A re-login is for the account already signed in, so domain and login id come from the
    // session, not from the saved settings. Disabled line edits still return their text, so
    // canSubmit() and submit() read these values as usual.
    if (relogin_) {
        company_->setText(QString::fromStdString(relogin_->domain));
        loginId_->setText(QString::fromStdString(relogin_->loginId));
        loginId_->setEnabled(false);
    } else {
        company_->setText(QString::fromStdString(settings.stringValue(DriveSettings::Key::company).value_or("")));
        loginId_->setText(QString::fromStdString(settings.stringValue(DriveSettings::Key::loginId).value_or("")));
        keepLoginInfo_ = new QCheckBox("ログイン情報を保存する", this);
        keepLoginInfo_->setObjectName("keepLoginInfo");
        // Both boxes take their stored state before their signals are connected, so loading the
        // preferences neither writes them back nor calls refresh() while later widgets are still
        // null.
        keepLoginInfo_->setChecked(settings.boolValue(DriveSettings::Key::keepLoginInfo));
        autoLogin_ = new QCheckBox("次回以降自動でログインする", this);
        autoLogin_->setObjectName("autoLogin");
        autoLogin_->setChecked(settings.boolValue(DriveSettings::Key::autoLogin));
        stack->addWidget(keepLoginInfo_);
        stack->addWidget(autoLogin_);
        connect(keepLoginInfo_, &QCheckBox::toggled, this,
                [](bool on) { DriveSettings::defaults().set(DriveSettings::Key::keepLoginInfo, on); });
        // Automatic login implies saved login information. With both boxes off, ticking this one
        // stores autoLogin as true, then checks the other box, whose own handler stores
        // keepLoginInfo as true; refresh() then locks that box. Unticking unlocks it but leaves it
        // checked.
        connect(autoLogin_, &QCheckBox::toggled, this, [this](bool on) {
            DriveSettings::defaults().set(DriveSettings::Key::autoLogin, on);
            if (on) keepLoginInfo_->setChecked(true);
            refresh();
        });
    }

    offline_ = Style::makeSymbolLabel("wifi.exclamationmark", "サーバーに接続できない状態です。", Tint::orange,
                                      TextStyle::body, this);
    offline_->setObjectName("offline");
    stack->addWidget(offline_);

    auto* buttons = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    cancelSSO_ = new QPushButton("キャンセル", buttons);
    cancelSSO_->setObjectName("cancelSSO");
    ssoProgress_ = makeSpinner(buttons, "ssoProgress");
    ssoWaiting_ = Style::makeLabel("ブラウザでのログイン完了を待っています…", TextStyle::caption, buttons);
    ssoWaiting_->setObjectName("ssoWaiting");
    ssoWaiting_->setWordWrap(false);
    Style::setTint(ssoWaiting_, Tint::secondary);
    openBrowser_ = new QPushButton("ブラウザを開く", buttons);
    openBrowser_->setObjectName("openBrowser");
    Style::makeProminent(openBrowser_);
    login_ = new QPushButton("ログイン", buttons);
    login_->setObjectName("login");
    Style::makeProminent(login_);
    cancelRelogin_ = new QPushButton("キャンセル", buttons);
    cancelRelogin_->setObjectName("cancelRelogin");
    cancelRelogin_->setFlat(true);
    busy_ = makeSpinner(buttons, "busy");
    // All the controls share one row, and hidden ones take no space in a layout, so the row closes
    // up around whichever set refresh() leaves visible.
    for (QWidget* w : std::initializer_list<QWidget*>{cancelSSO_, ssoProgress_, ssoWaiting_, openBrowser_, login_,
                                                      cancelRelogin_, busy_})
        buttonRow->addWidget(w, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    stack->addWidget(buttons);

    // Changing the choice toggles two buttons and so emits twice, once for the one switched off
    // and once for the one switched on. Only the second is used, so each change is stored once.
    connect(typeGroup_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton* button, bool checked) {
        if (!checked) return;
        setLoginType(button == sso_ ? DriveSettings::LoginType::sso : DriveSettings::LoginType::basic);
    });
    // Connected only after the prefilled texts are set and every widget exists, since refresh()
    // uses nearly all of them without a null check.
    for (QLineEdit* field : {company_, loginId_, password_})
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(login_, &QPushButton::clicked, this, [this] { submit(); });
    // Single sign-on needs just the company domain; the browser takes over from there. The button
    // is enabled only for a valid domain, so this handler does not check it again.
    connect(openBrowser_, &QPushButton::clicked, this,
            [this] { controller_->startSSOLogin(company_->text().toStdString()); });
    connect(cancelSSO_, &QPushButton::clicked, this, [this] { controller_->cancelLogin(); });
    connect(cancelRelogin_, &QPushButton::clicked, this, [this] {
        // Any browser sign-in is given up first, then the flag is cleared. The flag is what makes
        // the login page choose this form, so clearing it leads the page to replace the form with
        // the account panel.
        controller_->cancelSSO();
        controller_->isReloginForDevice = false;
    });
    // Gives every widget its first visibility and enabled state; until this call the spinners and
    // both cancel buttons are not hidden.
    refresh();
}

// The member is updated before refresh(), which reads loginType_ and not the radio buttons.
void LoginForm::setLoginType(DriveSettings::LoginType type) {
    loginType_ = type;
    DriveSettings::defaults().set(DriveSettings::Key::loginType, DriveSettings::rawValue(type));
    refresh();
}

// Judges the texts as they stand in the fields, all three together. Both the login button's state
// and submit() go through here, so they cannot disagree about what counts as complete.
bool LoginForm::canSubmit() const {
    return DriveSignInRules::canSubmit(company_->text().toStdString(), loginId_->text().toStdString(),
                                       password_->text().toStdString());
}

// Recomputes everything from current state and keeps none of its own, so it may be called at any
// time and repeatedly once the constructor has made the widgets.
void LoginForm::refresh() {
    const DriveController& controller = *controller_;
    const bool waiting = isSSOWaiting(controller);
    const bool busy = controller.isBusy.get();
    const bool online = controller.isOnline.get();
    const bool sso = loginType_ == DriveSettings::LoginType::sso;
    const std::string company = company_->text().toStdString();
    const std::string loginId = loginId_->text().toStdString();
    const std::string password = password_->text().toStdString();

    basic_->setEnabled(!waiting);
    sso_->setEnabled(!waiting);
    // While the browser wait runs, the domain and the login type are frozen, so the form keeps
    // matching the request under way. In a re-login the domain stays locked throughout.
    company_->setEnabled(!relogin_ && !waiting);
    companyCaption_->setVisible(!company.empty() && !DriveSignInRules::isValidCompany(company));
    rows_->setRowVisible(loginIdRow_, !sso);
    rows_->setRowVisible(passwordRow_, !sso);
    loginIdCaption_->setVisible(!loginId.empty() && !DriveSignInRules::isValidLoginId(loginId));
    passwordCaption_->setVisible(!password.empty() && !DriveSignInRules::isValidPassword(password));
    // The two boxes exist together or not at all, so testing one pointer covers both. It is null
    // in a re-login.
    if (keepLoginInfo_) keepLoginInfo_->setEnabled(!autoLogin_->isChecked());
    offline_->setVisible(!online);

    // For single sign-on exactly one set shows: during the wait the cancel button, spinner and
    // text, otherwise the button that opens the browser. For password login both sets are hidden
    // and the login button shows.
    const bool waitingRow = sso && waiting;
    cancelSSO_->setVisible(waitingRow);
    ssoProgress_->setVisible(waitingRow);
    ssoWaiting_->setVisible(waitingRow);
    openBrowser_->setVisible(sso && !waiting);
    openBrowser_->setEnabled(online && !busy && DriveSignInRules::isValidCompany(company));
    login_->setVisible(!sso);
    login_->setEnabled(online && !busy && canSubmit());
    // Hidden during the browser wait, where the other cancel button already stands; otherwise two
    // buttons with the same caption would appear side by side.
    cancelRelogin_->setVisible(relogin_.has_value() && !waiting);
    busy_->setVisible(busy);
}

void LoginForm::submit() {
    // Return in the password field arrives here even when the login button is disabled or hidden,
    // so login type, running request and values are tested again.
    if (loginType_ != DriveSettings::LoginType::basic || controller_->isBusy.get() || !canSubmit()) return;
    std::string password = password_->text().toStdString();
    // The password stays nowhere but in the request.
    password_->clear();
    // The request runs on the controller's executor and nothing here waits for it. The form learns
    // of progress and result through the controller's fields, such as isBusy.
    Platform::Async::spawn(controller_->executor(),
                           controller_->login(company_->text().toStdString(), loginId_->text().toStdString(),
                                              std::move(password)));
}
