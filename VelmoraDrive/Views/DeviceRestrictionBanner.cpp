/*
 * Builds a boxed notice with a fixed title, a text chosen by the device status and a button that
 * starts the sign-in again. A new status comes in through setStatus, which swaps the text and then
 * calls refresh; a change signalled by the environment calls refresh alone, which only decides
 * whether the button shows. The environment is held by reference, so it has to outlive the banner.
 */
#include "VelmoraDrive/Views/DeviceRestrictionBanner.h"

#include "Platform/Desktop/QtChangeCoalescer.h"
#include "VelmoraDrive/Views/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Views {

using namespace ::Style;

DeviceRestrictionBanner::DeviceRestrictionBanner(const ViewEnvironment& environment, DriveDeviceStatus status,
                                                 QWidget* parent)
    : QGroupBox(parent), environment_(environment), status_(status) {
    setObjectName(QStringLiteral("deviceRestrictionBanner"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(8, 8, 8, 8);
    stack->setSpacing(8);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    auto* icon = plainLabel(this);
    icon->setObjectName(QStringLiteral("bannerIcon"));
    // The symbol is drawn as high as one line of the headline font, so it matches the title beside
    // it.
    int iconSize = QFontMetrics(Style::font(TextStyle::headline)).height();
    icon->setPixmap(symbol("exclamationmark.triangle.fill").pixmap(iconSize, iconSize));
    auto* title = plainLabel(QStringLiteral("同期を一時停止しています: デバイス認証が必要です"), this);
    title->setObjectName(QStringLiteral("bannerTitle"));
    setTextStyle(title, TextStyle::headline);
    setTint(title, Tint::orange);
    title->setWordWrap(true);
    titleRow->addWidget(icon);
    titleRow->addWidget(title, 1);
    stack->addLayout(titleRow);

    text_ = plainLabel(this);
    text_->setObjectName(QStringLiteral("bannerText"));
    text_->setWordWrap(true);
    setTextStyle(text_, TextStyle::callout);
    stack->addWidget(text_);

    reapply_ = new QPushButton(QStringLiteral("再ログインして申請する"), this);
    reapply_->setObjectName(QStringLiteral("reapply"));
    // The filled, accent-coloured button: the one thing the user can do here.
    makeProminent(reapply_);
    QObject::connect(reapply_, &QPushButton::clicked, this, [this] {
        if (environment_.actions.beginRelogin) environment_.actions.beginRelogin();
    });
    stack->addWidget(reapply_, 0, Qt::AlignLeft);

    // With the banner as context object, the connection ends when the banner is destroyed, so
    // refresh is not called on a deleted widget.
    QObject::connect(&environment_.changes(), &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    // Comes last because setStatus writes to text_ and reapply_, which have no value until they
    // are created above.
    setStatus(status);
}

QString DeviceRestrictionBanner::explanation(DriveDeviceStatus status) {
    switch (status) {
    case DriveDeviceStatus::notRegistered:
        return QStringLiteral("この端末のデバイス制限解除申請が必要です。ログイン画面の「再ログインして申請する」から申請を行って"
                              "ください。未同期の変更は保持され、承認後に自動で送信されます。");
    case DriveDeviceStatus::pending:
        return QStringLiteral("デバイス制限解除申請は承認待ちです。オーナーの承認後、同期は自動で再開します。作業中のファイルは"
                              "保存できますが、承認されるまでサーバーには反映されません。");
    case DriveDeviceStatus::rejected:
        return QStringLiteral("この端末のデバイス制限解除申請は却下されました。ログイン画面の「再ログインして申請する」から内容を"
                              "確認のうえ再申請するか、オーナーにお問い合わせください。未同期の変更は保持され、承認後に自動で送信"
                              "されます。");
    case DriveDeviceStatus::stopped:
        return QStringLiteral("この端末は利用停止中です。オーナーに利用再開を依頼してください。作業中のファイルは保存できますが、"
                              "利用再開までサーバーには反映されません。利用再開後、未同期の変更は自動で送信されます。");
    }
    // Reached only by a value outside the four cases; the label is then empty.
    return {};
}

void DeviceRestrictionBanner::setStatus(DriveDeviceStatus status) {
    status_ = status;
    text_->setText(explanation(status));
    refresh();
}

void DeviceRestrictionBanner::refresh() {
    // Only these two statuses leave the user something to apply for. A pending or stopped device
    // hides the button, and so does a rejected one while isReloginForDevice is true, so a second
    // sign-in cannot be started from here meanwhile.
    bool canApply = status_ == DriveDeviceStatus::notRegistered || status_ == DriveDeviceStatus::rejected;
    reapply_->setVisible(canApply && !environment_.controller().isReloginForDevice.get());
}

}  // namespace Views
