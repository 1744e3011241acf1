/*
 * Shows the controller's notices as a list of cells, each a title with its body if there is one,
 * and can delete them all. reload() and clearAll() never hand rows to the page: they start tasks
 * that update the controller, and its change signal brings refresh() back to rebuild the list. Row
 * heights are a separate pass, fitRows(), run after a rebuild and whenever the viewport is
 * resized. work_ holds the task started last, which the destructor cancels.
 */
#include "VelmoraDrive/Views/NotificationsPage.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Platform/LocalTime.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/Views/Style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Views {

using namespace ::Style;
using Platform::Async::Task;

NotificationsPage::NotificationsPage(const ViewEnvironment& environment, QWidget* parent)
    : QWidget(parent), environment_(environment) {
    setObjectName(QStringLiteral("notificationsPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    auto* title = plainLabel(QStringLiteral("通知"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    setTextStyle(title, TextStyle::title2, true);
    clear_ = new QPushButton(QStringLiteral("すべて消去"), this);
    clear_->setObjectName(QStringLiteral("clearAll"));
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(clear_);
    stack->addLayout(header);

    empty_ = plainLabel(QStringLiteral("通知はありません"), this);
    empty_->setObjectName(QStringLiteral("emptyText"));
    empty_->setContentsMargins(20, 0, 20, 0);
    setTint(empty_, Tint::secondary);
    stack->addWidget(empty_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("notificationList"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A row's height depends on the width its lines wrap at, known only once the list is laid out.
    list_->viewport()->installEventFilter(this);
    // The list's box keeps the page's margins, clear of the sidebar and the window's edges.
    auto* listArea = new QVBoxLayout;
    listArea->setContentsMargins(20, 0, 20, 20);
    listArea->addWidget(list_);
    stack->addLayout(listArea, 1);
    stack->addStretch(0);

    QObject::connect(clear_, &QPushButton::clicked, this, [this] { clearAll(); });
    QObject::connect(&environment_.changes(), &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    refresh();
    // refresh() has just shown what the controller already holds; the rows read by this reload
    // arrive later, through the changed signal connected above.
    reload();
}

NotificationsPage::~NotificationsPage() { work_.cancel(); }

QString NotificationsPage::titleLine(const DriveController::Notification& notification) {
    return QString::fromStdString(notification.title + "（" + Platform::LocalTime::numericDateTime(notification.createdAt) +
                                  "）");
}

void NotificationsPage::reload() {
    // The lambda captures the shared controller and not the page, so it touches no widget.
    work_ = environment_.start([controller = environment_.sharedController()]() { return controller->reloadNotifications(); });
}

void NotificationsPage::clearAll() {
    work_ = environment_.start([controller = environment_.sharedController()]() -> Task<> {
        co_await Platform::Async::offload([] {
            // Any error ends inside this block, so the await returns normally and the reload runs
            // after a failed delete too.
            try {
                auto store = DriveSharedState::openMetadataStore();
                store.exec("DELETE FROM notifications");
            } catch (...) {
                // The reload shows whatever is still stored.
            }
        });
        // Awaited after the delete has ended; run side by side, it could read rows that are about
        // to go.
        co_await controller->reloadNotifications();
    });
}

void NotificationsPage::refresh() {
    const auto& rows = environment_.controller().notifications.get();
    // These three follow the row count on every call, before the early return that may skip the
    // rebuild.
    clear_->setEnabled(!rows.empty());
    empty_->setVisible(rows.empty());
    list_->setVisible(!rows.empty());
    // Equal rows keep their cells, and with them the scroll position; filled_ lets the first call
    // through even when both lists are empty.
    if (filled_ && rows == shown_) return;
    filled_ = true;
    shown_ = rows;
    list_->clear();
    for (const auto& row : rows) {
        auto* cell = new QWidget;
        auto* lines = new QVBoxLayout(cell);
        lines->setContentsMargins(4, 2, 4, 2);
        lines->setSpacing(2);
        auto* title = plainLabel(wrappableAnywhere(titleLine(row)), cell);
        title->setObjectName(QStringLiteral("notificationTitle"));
        title->setWordWrap(true);
        setTextStyle(title, TextStyle::body, true);
        lines->addWidget(title);
        // An empty body gets no label, which would otherwise add a blank line and its spacing.
        if (!row.body.empty()) {
            auto* body = plainLabel(wrappableAnywhere(QString::fromStdString(row.body)), cell);
            body->setObjectName(QStringLiteral("notificationBody"));
            body->setWordWrap(true);
            setTextStyle(body, TextStyle::callout);
            setTint(body, Tint::secondary);
            lines->addWidget(body);
        }
        // Constructing the item with the list appends it, as setItemWidget needs; that call then
        // gives the list ownership of the cell, which was made without a parent.
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(row.id));
        list_->setItemWidget(item, cell);
    }
    // A rebuild need not resize the viewport, so the new rows are measured here as well.
    fitRows();
}

bool NotificationsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::Resize) fitRows();
    // The base class's result is returned, so the viewport still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void NotificationsPage::fitRows() {
    const int width = list_->viewport()->width();
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        QWidget* cell = list_->itemWidget(item);
        if (!cell) continue;
        // Word-wrapped labels make the height depend on the width, which the plain size hint
        // ignores. The minimum hint is a floor: 38 from heightForWidth with a minimum of 40 gives
        // 40.
        const int height = cell->hasHeightForWidth() ? cell->heightForWidth(width) : cell->sizeHint().height();
        const QSize hint(width, std::max(height, cell->minimumSizeHint().height()));
        // Setting an unchanged hint would only make the list lay itself out again, which can
        // resize the viewport and lead back here.
        if (item->sizeHint() != hint) item->setSizeHint(hint);
    }
}

}  // namespace Views
