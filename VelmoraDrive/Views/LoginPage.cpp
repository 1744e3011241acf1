/*
 * Turns the controller's state into widgets by comparing what is wanted with what is already
 * shown, and rebuilding only the parts that differ. Controller changes go through the coalescer to
 * refresh(), which settles the banner, the main content and the message texts, and then the sheet
 * and the notice box. The last-shown banner status, content kind and notice id are the memory for
 * these comparisons. Because of them a refresh is cheap and leaves typed text and open dialogs
 * alone.
 */
#include "VelmoraDrive/Views/LoginPage.h"

#include "Platform/Async/Async.h"
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/AuthStepSheet.h"
#include "VelmoraDrive/Views/LoginForm.h"
#include "VelmoraDrive/Views/Style.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

using Style::TextStyle;
using Style::Tint;
namespace Types = DriveControllerTypes;

namespace {

// Gone from the page at once (and from findChild), deleted on a later turn.
void discard(QWidget* widget) {
    // Null is accepted, so callers need not test whether a widget was ever built. Deferred
    // deletion lets a signal handler of the widget that is still running finish first.
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// The browser wait of single sign-on is deliberately absent from this list: the login form shows
// that step in its own button row.
bool needsSheet(const Types::AuthStep& step) {
    return std::holds_alternative<Types::TwoFactorStep>(step) || std::holds_alternative<Types::DeviceRejectedStep>(step) ||
           std::holds_alternative<Types::DeviceApplicationStep>(step);
}

// Until the account panel lands: who is signed in, and the sign-out.
QWidget* standInAccountPanel(std::shared_ptr<DriveController> controller, const DriveSharedState::Session& session) {
    auto* box = new QWidget();
    box->setObjectName("accountPanel");
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Style::makeLabel(QString::fromStdString("ログイン中: " + session.domain + " / " + session.loginId),
                                       TextStyle::body, box));
    auto* logout = new QPushButton("ログアウト", box);
    logout->setObjectName("logout");
    logout->setEnabled(!controller->isBusy.get());
    // The handler holds a shared pointer, so the controller lives at least as long as this
    // button's connection. Signing out runs on the executor, and the page follows when the session
    // field changes.
    QObject::connect(logout, &QPushButton::clicked, box, [controller] {
        Platform::Async::spawn(controller->executor(), controller->logout());
    });
    layout->addWidget(logout, 0, Qt::AlignLeft);
    return box;
}

// Until the restriction banner lands: the status's notice.
QWidget* standInBanner(std::shared_ptr<DriveController>, DriveDeviceStatus status) {
    // Built without a parent; the page's layout adopts it on insertion.
    DriveDeviceNotice notice = noticeText(status);
    QWidget* banner = Style::makeSymbolLabel("exclamationmark.triangle",
                                             QString::fromStdString(notice.title + "\n" + notice.message), Tint::orange);
    banner->setObjectName("restrictionBanner");
    return banner;
}

}  // namespace

LoginPage::LoginPage(std::shared_ptr<DriveController> controller, QWidget* parent)
    : QScrollArea(parent), controller_(std::move(controller)) {
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    // Both factories must be set before the refresh() that ends the constructor, because it may
    // call them at once and calling an empty std::function throws.
    accountPanelFactory_ = standInAccountPanel;
    bannerFactory_ = standInBanner;

    auto* content = new QWidget(this);
    content->setObjectName("loginPageContent");
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(20, 20, 20, 20);
    auto* column = new QWidget(content);
    column->setMaximumWidth(640);
    stack_ = new QVBoxLayout(column);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(16);
    // Up to 640 wide against the leading edge; a wider window leaves the rest empty.
    outer->addWidget(column, 1);
    outer->addStretch(0);

    auto* title = Style::makeLabel("Velmora Drive ログイン", TextStyle::title2, column);
    title->setObjectName("title");
    Style::setTextStyle(title, TextStyle::title2, true);
    stack_->addWidget(title);
    // A layout of its own holds the banner and the main content, so either can be replaced without
    // disturbing the title above or the messages below.
    mainSlot_ = new QVBoxLayout();
    mainSlot_->setSpacing(16);
    stack_->addLayout(mainSlot_);
    info_ = Style::makeSymbolLabel("info.circle", QString(), Tint::blue, TextStyle::body, column);
    info_->setObjectName("info");
    stack_->addWidget(info_);
    error_ = Style::makeSymbolLabel("exclamationmark.triangle", QString(), Tint::red, TextStyle::body, column);
    error_->setObjectName("error");
    stack_->addWidget(error_);
    stack_->addStretch(1);
    setWidget(content);

    coalescer_ = new Platform::QtChangeCoalescer(this);
    connect(coalescer_, &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    // The connection lives as long as the coalescer's notifier is harmless: it outlives nothing.
    auto notifier = coalescer_->notifier();
    auto connection = std::make_shared<ChangeSignal::Connection>(controller_->objectWillChange.connect(notifier));
    // QObject emits destroyed before it deletes its children, so the controller's signal is
    // disconnected while the coalescer, a child of this page, still exists. The shared pointer
    // keeps the connection alive until then.
    connect(this, &QObject::destroyed, [connection] { connection->reset(); });
    refresh();
}

// Resetting the content kind makes refresh() see a difference and rebuild the main widget, even if
// that is the login form. Text typed there is lost, so set the factory before the page is in use.
void LoginPage::setAccountPanelFactory(AccountPanelFactory factory) {
    accountPanelFactory_ = std::move(factory);
    content_ = Content::none;
    refresh();
}

// Forgetting both the status and the widget makes refresh() build the banner anew if a restriction
// is in force, and do nothing if there is none.
void LoginPage::setRestrictionBannerFactory(BannerFactory factory) {
    bannerFactory_ = std::move(factory);
    bannerStatus_.reset();
    discard(banner_);
    banner_ = nullptr;
    refresh();
}

void LoginPage::refresh() {
    const auto& session = controller_->session.get();
    const auto& restriction = controller_->deviceRestriction.get();

    // The restriction banner, above the main content, only while signed in.
    const std::optional<DriveDeviceStatus> wantedBanner = session ? restriction : std::nullopt;
    // Rebuilds when the status differs, or when a banner is wanted but none exists. Signing out
    // turns the wanted value into nullopt even if a restriction is still recorded, so the banner
    // goes; a change from one status to another replaces it.
    if (wantedBanner != bannerStatus_ || (wantedBanner && !banner_)) {
        discard(banner_);
        banner_ = nullptr;
        bannerStatus_ = wantedBanner;
        if (wantedBanner) {
            banner_ = bannerFactory_(controller_, *wantedBanner);
            mainSlot_->insertWidget(0, banner_);
        }
    }

    Content wanted = !session ? Content::signInForm
                              : (controller_->isReloginForDevice.get() ? Content::reloginForm : Content::accountPanel);
    // Only the kind of content is compared. Successive changes that keep the sign-in form wanted
    // therefore leave the same form in place, with its text and focus.
    if (wanted != content_) {
        discard(main_);
        main_ = nullptr;
        // form_ points to the same widget as main_ when a form is shown, so it must be cleared
        // with it, or form() would return a widget about to be deleted.
        form_ = nullptr;
        content_ = wanted;
        if (wanted == Content::accountPanel) {
            main_ = accountPanelFactory_(controller_, *session);
        } else {
            form_ = new LoginForm(controller_, wanted == Content::reloginForm ? session : std::nullopt);
            main_ = form_;
        }
        mainSlot_->addWidget(main_);
    } else if (form_) {
        // Only a form that was kept needs this; a new one has already refreshed itself in its
        // constructor.
        form_->refresh();
    }

    const auto& info = controller_->infoMessage.get();
    info_->setVisible(info.has_value());
    // The text is emptied when there is no message, so a hidden label does not hold on to an old
    // one.
    Style::symbolLabelText(info_)->setText(QString::fromStdString(info.value_or("")));
    const auto& error = controller_->errorMessage.get();
    error_->setVisible(error.has_value());
    Style::symbolLabelText(error_)->setText(QString::fromStdString(error.value_or("")));

    showSheetIfNeeded();
    showNoticeIfNeeded();
}

void LoginPage::showSheetIfNeeded() {
    if (needsSheet(controller_->authStep.get())) {
        // One sheet serves consecutive steps: going from the two-factor step to the device
        // application keeps it open and just refreshes it. The guarded pointer turns null once a
        // finished sheet is deleted, so a later refresh can open another.
        if (!sheet_) {
            // Each presentation starts with an empty code, the authenticator kind and no message.
            sheet_ = new AuthStepSheet(controller_, this);
            connect(sheet_, &QDialog::finished, sheet_, &QObject::deleteLater);
            sheet_->open();
        }
        sheet_->refresh();
    } else if (sheet_) {
        sheet_->dismissQuietly();
        // Cleared at once instead of waiting for the deletion, so the next step that needs a sheet
        // gets a new one.
        sheet_ = nullptr;
    }
}

void LoginPage::showNoticeIfNeeded() {
    const auto& notice = controller_->deviceNotice.get();
    if (!notice) {
        if (noticeBox_) {
            noticeBox_->close();
            noticeBox_ = nullptr;
        }
        return;
    }
    // Refreshes come with every controller change, so a notice already on screen is recognised by
    // its id and left alone. A different id closes the old box and opens another.
    if (noticeBox_ && noticeId_ == notice->id()) return;
    if (noticeBox_) noticeBox_->close();
    noticeId_ = notice->id();
    // The title stands in the alert itself, in bold above the message, as an alert's title does:
    // a window title alone is not shown by every desktop (nor in a sheet).
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(notice->title), QString(),
                                QMessageBox::Ok, this);
    box->setObjectName("deviceNotice");
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(notice->title));
    box->setInformativeText(QString::fromStdString(notice->message));
    if (auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
    }
    // Qt creates this label when the informative text is set, so the lookup has to come after that
    // call. The names belong to Qt's internals, hence the null test; without the label the box
    // still works.
    if (auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        message->setTextFormat(Qt::PlainText);
    }
    box->setWindowModality(Qt::WindowModal);
    // The box deletes itself once closed, and noticeBox_, a guarded pointer, then becomes null by
    // itself.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A weak pointer, so an open box does not keep the controller alive. The id is copied because
    // noticeId_ may already name a newer notice when the handler runs.
    std::weak_ptr<DriveController> weak = controller_;
    const std::string id = noticeId_;
    connect(box, &QMessageBox::finished, this, [weak, id] {
        auto controller = weak.lock();
        // OK clears the notice it showed, not a newer one.
        if (controller && controller->deviceNotice.get() && controller->deviceNotice.get()->id() == id)
            controller->deviceNotice = std::nullopt;
    });
    noticeBox_ = box;
    // open() returns immediately, unlike exec(), so refresh() finishes and the page keeps
    // following the controller while the box is up.
    box->open();
}
