/*
 * Builds the sync status page and keeps it in step with the controller. Two paths run side by
 * side: a spawned loop calls the refreshSyncItems action at intervals, and the environment's
 * change signal calls refresh(), which rewrites the widgets from the controller's current state.
 * The loop itself touches no widget. The buttons only call actions, and clearing failures first
 * goes through a window-modal dialog that confirmation_ tracks so that one at most is open. The
 * destructor ends both the loop and the dialog, neither of which would go with the page's child
 * widgets.
 */
#include "VelmoraDrive/Views/SyncStatusPage.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "VelmoraDrive/Views/DeviceRestrictionBanner.h"
#include "VelmoraDrive/Views/SyncItemModel.h"
#include "VelmoraDrive/Views/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace Views {

using namespace ::Style;
using Platform::Async::Task;

namespace {
QLabel* secondaryText(const QString& text, const char* name, QWidget* parent) {
    auto* label = Style::plainLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    setTint(label, Tint::secondary);
    return label;
}

// The refresh loop of one page: at once, then 3 seconds after each refresh ended, until cancelled.
Task<> refreshLoop(std::function<Task<>()> refresh) {
    // The interval is a plain double in seconds and must be converted to the platform's duration
    // type before the sleep.
    const auto interval =
        std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(SyncStatusPage::refreshInterval));
    for (;;) {
        bool cancelled = co_await Platform::Async::isCancelled();
        if (cancelled) co_return;
        // Without a refresh action the loop still runs, but only sleeps.
        if (refresh) co_await refresh();
        // A sleep ended by the page going ends the loop without a further refresh.
        bool slept = co_await Platform::Async::sleepFor(interval);
        if (!slept) co_return;
    }
}
}  // namespace

// Builds every part once; refresh() later only changes texts, visibility and the current page. The
// banner is the exception and is made when needed. The environment is kept by reference and must
// outlive the page.
SyncStatusPage::SyncStatusPage(const ViewEnvironment& environment, QWidget* parent)
    : QWidget(parent), environment_(environment) {
    setObjectName(QStringLiteral("syncStatusPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // 1. Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    title_ = Style::plainLabel(this);
    title_->setObjectName(QStringLiteral("pageTitle"));
    setTextStyle(title_, TextStyle::title2, true);
    summary_ = secondaryText({}, "summary", this);
    setTextStyle(summary_, TextStyle::callout);
    titles->addWidget(title_);
    titles->addWidget(summary_);
    header->addLayout(titles);
    header->addStretch(1);
    retry_ = new QPushButton(QStringLiteral("再送"), this);
    retry_->setObjectName(QStringLiteral("retry"));
    retry_->setFlat(true);
    retry_->setToolTip(QStringLiteral(
        "失敗した項目をもう一度送ります。Web で容量・階層・権限などの原因を解消してから押してください"));
    header->addWidget(retry_);
    stack->addLayout(header);

    // 2. Resend notice.
    notice_ = secondaryText(QStringLiteral("失敗した項目の再送を依頼しました。結果はこの一覧に表示されます。"), "retryNotice", this);
    setTextStyle(notice_, TextStyle::callout);
    notice_->setContentsMargins(20, 0, 20, 8);
    notice_->setWordWrap(true);
    stack->addWidget(notice_);

    // 3. Device restriction banner.
    bannerSlot_ = new QWidget(this);
    bannerSlot_->setObjectName(QStringLiteral("bannerSlot"));
    bannerLayout_ = new QVBoxLayout(bannerSlot_);
    bannerLayout_->setContentsMargins(20, 0, 20, 12);
    stack->addWidget(bannerSlot_);

    // 4. The list area.
    area_ = new QStackedWidget(this);
    area_->setObjectName(QStringLiteral("listArea"));
    // Adding the label to the layout also moves it from the page to the stack's inner widget, so
    // it shows and hides with that entry.
    auto textPage = [this](QLabel* label) {
        auto* page = new QWidget(area_);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(20, 0, 20, 0);
        layout->addWidget(label);
        layout->addStretch(1);
        area_->addWidget(page);
    };
    signedOut_ = secondaryText(QStringLiteral("ログインしていません"), "signedOutText", this);
    empty_ = secondaryText(QStringLiteral("アップロード中のファイル/フォルダはありません"), "emptyText", this);
    // The order of adding sets the indexes refresh() selects by: 0 signed out, 1 empty, 2 the
    // list.
    textPage(signedOut_);
    textPage(empty_);
    // The list's box keeps the page's margins, clear of the sidebar and the window's edges.
    auto* listPage = new QWidget(area_);
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(20, 0, 20, 20);
    list_ = new QListView(listPage);
    listLayout->addWidget(list_);
    list_->setObjectName(QStringLiteral("syncList"));
    // Rows differ in height, since a parent name, a detail or a progress bar each adds lines;
    // uniform sizes would give all rows the height of the first.
    list_->setUniformItemSizes(false);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    model_ = new SyncItemModel(list_);
    list_->setModel(model_);
    list_->setItemDelegate(new SyncItemDelegate(list_));
    area_->addWidget(listPage);
    stack->addWidget(area_, 1);

    // 5. Failure bar.
    failureBar_ = new QWidget(this);
    failureBar_->setObjectName(QStringLiteral("failureBar"));
    auto* bar = new QHBoxLayout(failureBar_);
    bar->setContentsMargins(20, 12, 20, 12);
    bar->addStretch(1);
    auto* clear = new QPushButton(symbol("exclamationmark.triangle.fill"), QStringLiteral("失敗履歴を消去"), failureBar_);
    clear->setObjectName(QStringLiteral("clearFailures"));
    clear->setProperty(tintProperty, tintName(Tint::yellow));  // the symbol's colour
    bar->addWidget(clear);
    stack->addWidget(failureBar_);

    // Capturing this reference by reference binds to the environment itself, not to the local
    // name, so the handler stays valid after the constructor returns.
    const auto& env = environment_;
    QObject::connect(retry_, &QPushButton::clicked, this, [&env] {
        if (env.actions.retryFailedItems) env.actions.retryFailedItems();
    });
    QObject::connect(clear, &QPushButton::clicked, this, [this] { confirmClearFailures(); });
    QObject::connect(&environment_.changes(), &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    // Fills the page and sets every visibility before it is first shown, without waiting for a
    // change signal.
    refresh();
    loop_ = Platform::Async::spawn(environment_.controller().executor(), refreshLoop(environment_.actions.refreshSyncItems));
}

// The dialog is a child of the window, so it would outlive the page with handlers aimed at it.
// They are cut before the delete. The pointer is null if the dialog has already gone, for instance
// with its window.
SyncStatusPage::~SyncStatusPage() {
    loop_.cancel();
    if (confirmation_) {
        confirmation_->disconnect(this);
        delete confirmation_.data();
    }
}

void SyncStatusPage::refresh() {
    const DriveController& controller = environment_.controller();
    const auto counts = controller.syncStateCounts();
    const bool signedIn = controller.session.get().has_value();

    // Finished items are left out of the title: 2 uploading, 1 waiting and 1 failed read as 4,
    // however many are complete.
    title_->setText(QStringLiteral("同期状況 (%1)").arg(counts.uploading + counts.waiting + counts.failed));
    summary_->setVisible(signedIn);
    summary_->setText(QStringLiteral("今回の同期: 完了 %1 件　送信中 %2　待機中 %3　失敗 %4")
                          .arg(controller.syncCompletedCount.get())
                          .arg(counts.uploading)
                          .arg(counts.waiting)
                          .arg(counts.failed));
    retry_->setEnabled(counts.failed > 0);

    bool notice = false;
    if (const auto& at = controller.syncRetryRequestedAt.get())
        notice = controller.now() - *at < std::chrono::duration_cast<Platform::Duration>(
                                                std::chrono::duration<double>(retryNoticeSeconds));
    notice_->setVisible(notice);

    const auto& restriction = controller.deviceRestriction.get();
    if (signedIn && restriction) {
        if (!banner_) {
            banner_ = new DeviceRestrictionBanner(environment_, *restriction, bannerSlot_);
            bannerLayout_->addWidget(banner_);
        } else if (banner_->status() != *restriction) {
            banner_->setStatus(*restriction);
        }
    } else if (banner_) {
        // Deleting the widget also takes it out of its layout. The pointer is a plain one and must
        // be reset, as both the creation above and the slot's visibility test it.
        delete banner_;
        banner_ = nullptr;
    }
    bannerSlot_->setVisible(banner_ != nullptr);

    const auto& items = controller.syncItems.get();
    // Not through `?:`, which would copy the whole list.
    if (signedIn) model_->update(items);
    else model_->update({});
    area_->setCurrentIndex(!signedIn ? 0 : items.empty() ? 1 : 2);
    failureBar_->setVisible(counts.failed > 0);
}

void SyncStatusPage::confirmClearFailures() {
    // A second click while the dialog is open does nothing.
    if (confirmation_) return;
    // Window-modal and opened, never exec(): the refresh loop keeps running while it is shown.
    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("clearFailuresConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("失敗履歴を消去しますか？"));
    box->setText(QStringLiteral("失敗履歴を消去しますか？"));
    box->setInformativeText(QStringLiteral(
        "失敗した項目が一覧から消え、「再送」で送り直せなくなります。消去した後に対象のファイル/フォルダをアップロードするには、"
        "開いて保存し直す・名前を変える・置き直すなど、手動で個別に対応する必要があります。"));
    QPushButton* confirm = box->addButton(QStringLiteral("消去する"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmClear"));
    QPushButton* cancel = box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelClear"));
    // Enter, Escape and closing the window all land on cancel, so clearing takes a deliberate
    // click.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    const auto& env = environment_;
    QObject::connect(box, &QMessageBox::buttonClicked, this, [&env, confirm](QAbstractButton* clicked) {
        if (clicked == confirm && env.actions.clearFailedItems) env.actions.clearFailedItems();
    });
    // Emptied as soon as the dialog finishes, without waiting for its deletion, so the next click
    // can open a new one.
    QObject::connect(box, &QDialog::finished, this, [this] { confirmation_.clear(); });
    confirmation_ = box;
    box->open();
}

}  // namespace Views
