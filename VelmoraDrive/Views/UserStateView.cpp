/*
 * Builds the panel for a signed-in session: its domain and login id, the state of the drive, and
 * buttons for opening, showing, signing out and fetching changes. Button clicks start work through
 * the environment, and the change signal brings the outcome back by way of refresh(). The sign-out
 * dialog follows the controller's logoutPrompt and not the button: a value opens or updates it, an
 * empty one closes it, and dismissing the dialog empties the prompt. confirmation_ and
 * logoutPrompt therefore have to be cleared together, or the next refresh would reopen or close a
 * dialog wrongly.
 */
#include "VelmoraDrive/Views/UserStateView.h"

#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Platform/PlatformWords.h"
#include "VelmoraDrive/Views/Style.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Views {

using namespace ::Style;
using Platform::PlatformWords::adapt;

namespace {
// Passes a text through the platform's wording before it is shown; used here for the texts that
// name the Finder.
QString adapted(const char* text) { return QString::fromStdString(adapt(text)); }

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    padSides(b);
    return b;
}
}  // namespace

// The session is the panel's own copy, and its two values are written to the labels once.
// refresh() does not touch them, so another session needs another panel.
UserStateView::UserStateView(const ViewEnvironment& environment, DriveSharedState::Session session, QWidget* parent)
    : QWidget(parent), environment_(environment), session_(std::move(session)) {
    setObjectName(QStringLiteral("userStateView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* state = new QGroupBox(QStringLiteral("ログイン状況"), this);
    state->setObjectName(QStringLiteral("loginStateBox"));
    auto* stateStack = new QVBoxLayout(state);
    stateStack->setContentsMargins(8, 8, 8, 8);
    stateStack->setSpacing(8);
    auto* rows = new QFormLayout;
    auto* domain = Style::plainLabel(QString::fromStdString(session_.domain), state);
    domain->setObjectName(QStringLiteral("domainValue"));
    domain->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* loginId = Style::plainLabel(QString::fromStdString(session_.loginId), state);
    loginId->setObjectName(QStringLiteral("loginIdValue"));
    loginId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Left empty here; the refresh() at the end of the constructor fills in its text and tint.
    finderState_ = Style::plainLabel(state);
    finderState_->setObjectName(QStringLiteral("finderState"));
    rows->addRow(QStringLiteral("専用ドメイン"), domain);
    rows->addRow(QStringLiteral("ログインID"), loginId);
    rows->addRow(adapted("Finder"), finderState_);
    stateStack->addLayout(rows);

    auto* buttons = new QHBoxLayout;
    auto* openInFinder = button(adapted("Finder で開く"), "openInFinder", state);
    showInFinder_ = button(adapted("Finder に表示"), "showInFinder", state);
    logout_ = button(QStringLiteral("ログアウト"), "logout", state);
    buttons->addWidget(openInFinder);
    buttons->addWidget(showInFinder_);
    buttons->addStretch(1);
    buttons->addWidget(logout_);
    stateStack->addLayout(buttons);
    outer->addWidget(state);

    auto* fetch = new QGroupBox(QStringLiteral("差分取得"), this);
    fetch->setObjectName(QStringLiteral("fetchBox"));
    auto* fetchRow = new QHBoxLayout(fetch);
    fetchRow->setContentsMargins(8, 8, 8, 8);
    auto* explanation = Style::plainLabel(QStringLiteral("サーバーから、更新されたファイル、フォルダの情報を取得します。"), fetch);
    setTextStyle(explanation, TextStyle::callout);
    auto* fetchNow = button(QStringLiteral("差分取得"), "fetchChanges", fetch);
    fetchRow->addWidget(explanation);
    fetchRow->addStretch(1);
    fetchRow->addWidget(fetchNow);
    outer->addWidget(fetch);

    const auto& env = environment_;
    QObject::connect(openInFinder, &QPushButton::clicked, this, [&env] {
        // The controller handle is fetched at the click and held by the callable handed to start,
        // so it does not depend on the panel.
        env.start([controller = env.sharedController()]() { return controller->openInFinder(); });
    });
    QObject::connect(showInFinder_, &QPushButton::clicked, this, [&env] { env.addDomain(); });
    // This only requests the sign-out. The dialog comes from refresh(), once the controller's
    // prompt holds a value.
    QObject::connect(logout_, &QPushButton::clicked, this, [&env] { env.start(env.actions.requestLogout); });
    QObject::connect(fetchNow, &QPushButton::clicked, this, [&env] {
        env.start([controller = env.sharedController()]() { return controller->pollOnce(false); });
    });
    QObject::connect(&environment_.changes(), &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    refresh();
}

UserStateView::~UserStateView() {
    // The dialog belongs to the window, not to the panel: it goes with the panel all the same.
    if (confirmation_) {
        // Cutting the handlers first keeps the finished handler from running on a panel being
        // destroyed.
        confirmation_->disconnect(this);
        delete confirmation_.data();
    }
}

// Zero or less gives an empty text, so the dialog then shows just its question; 3 puts the number
// 3 into the warning.
QString UserStateView::logoutMessage(std::int64_t pending) {
    if (pending < 1) return {};
    return QStringLiteral("未送信の変更が %1 件あります。ログアウトすると該当ファイルは退避フォルダに保存され、ドライブからは削除されます。")
        .arg(static_cast<qlonglong>(pending));
}

void UserStateView::refresh() {
    const DriveController& controller = environment_.controller();
    bool registered = controller.isDomainRegistered.get();
    // A registered drive whose process is down, or that is not mounted, is not shown: adding it
    // again starts the process.
    bool shown = registered && controller.isDriveServing.get() && controller.isDriveMounted.get();
    finderState_->setText(shown ? QStringLiteral("表示中") : registered ? QStringLiteral("停止中") : QStringLiteral("未登録"));
    setTint(finderState_, shown ? Tint::green : Tint::orange);
    showInFinder_->setVisible(!shown);
    // No sign-out can be started from here while the controller is busy.
    logout_->setEnabled(!controller.isBusy.get());

    const auto& prompt = controller.logoutPrompt.get();
    // Called on every change, so an open dialog is kept and only its count is rewritten; a second
    // one is never stacked on top.
    if (prompt && !confirmation_) showConfirmation(*prompt);
    else if (prompt && confirmation_) confirmation_->setInformativeText(logoutMessage(*prompt));
    else if (!prompt && confirmation_) {
        // Cleared elsewhere (the sign-out itself): the dialog goes without writing again.
        QMessageBox* box = confirmation_.data();
        // Must come before close(), which would otherwise run the finished handler and write to
        // logoutPrompt from within this refresh.
        box->disconnect(this);
        box->close();
        box->deleteLater();
        // The deletion is deferred, so the pointer would still be set for a while; clearing it now
        // lets a new prompt open a new dialog.
        confirmation_.clear();
    }
}

void UserStateView::showConfirmation(std::int64_t pending) {
    // Window-modal and opened, never exec(): the runtime keeps running while it is shown.
    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("logoutConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("ログアウトしますか？"));
    box->setText(QStringLiteral("ログアウトしますか？"));
    box->setInformativeText(logoutMessage(pending));
    QPushButton* confirm = box->addButton(QStringLiteral("ログアウト"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmLogout"));
    // Our own words: a standard button would read in the toolkit's language.
    QPushButton* cancel = box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelLogout"));
    // Enter and Escape both choose to stay signed in.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    const auto& env = environment_;
    QObject::connect(box, &QMessageBox::buttonClicked, this, [&env, confirm](QAbstractButton* clicked) {
        if (clicked == confirm) env.start(env.actions.logout);
    });
    QObject::connect(box, &QDialog::finished, this, [this, &env] {
        // Cleared before the prompt is written: a refresh caused by that write then finds neither
        // prompt nor dialog and leaves the closing box alone.
        confirmation_.clear();
        // Dismissed by any means: no confirmation any more.
        env.controller().logoutPrompt = std::nullopt;
    });
    confirmation_ = box;
    box->open();
}

}  // namespace Views
