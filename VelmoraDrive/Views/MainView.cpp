/*
 * Lays out the main window's content: a sidebar of sections with a status block below it, and a
 * detail column holding one page at a time. The selection travels in a loop: a click writes the
 * controller's selectedSection, the change notification calls refresh(), and refresh() selects the
 * row and shows the page. The controller is thus the single source of truth, and code that sets
 * the section elsewhere moves the sidebar too. Badges, status, last check and window title are
 * recomputed in the same pass.
 */
#include "VelmoraDrive/Views/MainView.h"

#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Platform/LocalTime.h"
#include "Shared/DriveAPIClient.h"
#include "VelmoraDrive/Views/DeviceRestrictionBanner.h"
#include "VelmoraDrive/Views/AuthStepSheet.h"  // LoginPage.h needs it whole
#include "VelmoraDrive/Views/LoginPage.h"
#include "VelmoraDrive/Views/NotificationsPage.h"
#include "VelmoraDrive/Views/SyncStatusPage.h"
#include "VelmoraDrive/Views/UserStateView.h"
#include "VelmoraDrive/Views/Style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

namespace Views {

using namespace ::Style;
using DriveControllerTypes::allSections;

namespace {
// Without a default case, a compiler can warn when a new section is not handled; the return after
// the switch covers values outside the enumeration.
const char* sectionSymbol(Section section) {
    switch (section) {
    case Section::login: return "person.crop.circle";
    case Section::sync: return "arrow.triangle.2.circlepath";
    case Section::notifications: return "bell";
    case Section::settings: return "gearshape";
    case Section::log: return "doc.text";
    }
    return "";
}

QString sectionKey(Section section) {
    switch (section) {
    case Section::login: return QStringLiteral("login");
    case Section::sync: return QStringLiteral("sync");
    case Section::notifications: return QStringLiteral("notifications");
    case Section::settings: return QStringLiteral("settings");
    case Section::log: return QStringLiteral("log");
    }
    return {};
}

// The enumerator's value serves as list row, as index into badges_ and as index into allSections.
// This holds only while allSections lists the sections in enumerator order, starting at 0 and
// without gaps.
int rowOf(Section section) { return static_cast<int>(section); }

struct Status {
    Tint color;
    std::string text;
};
// The first matching condition wins, so the order is the priority. With a restriction recorded and
// the service offline, the line reads "同期を一時停止中", not "オフライン". The drive conditions count only
// once the domain is registered; before that they are skipped, and the connection and failed items
// decide.
Status status(const DriveController& controller) {
    if (!controller.session.get()) return {Tint::gray, "未ログイン"};
    if (controller.deviceRestriction.get()) return {Tint::orange, "同期を一時停止中"};
    // Nothing syncs while the drive's process is down, or cannot read its session, whatever the
    // service answers.
    if (controller.isDomainRegistered.get() && !controller.isDriveServing.get()) return {Tint::orange, "ドライブ停止中"};
    if (controller.isDomainRegistered.get() && controller.driveCannotReadCredentials.get()) {
        return {Tint::orange, "認証情報を読めません"};
    }
    if (controller.isDomainRegistered.get() && !controller.isDriveMounted.get()) return {Tint::orange, "ドライブ未マウント"};
    if (controller.isDomainRegistered.get() && controller.isDriveDisconnected.get()) return {Tint::orange, "ドライブ切断中"};
    // Green only while the service answers: isOnline goes false once it leaves a request unanswered.
    if (!controller.isOnline.get()) return {Tint::orange, "オフライン"};
    // The failed count is fetched once and used for both the test and the text: 2 failed items
    // give "同期エラー 2 件", and 0 falls through to green.
    if (std::size_t failed = controller.failedSyncItemCount(); failed >= 1)
        return {Tint::orange, "同期エラー " + std::to_string(failed) + " 件"};
    return {Tint::green, "同期中"};
}
}  // namespace

MainView::MainView(const ViewEnvironment& environment, QWidget* parent) : QWidget(parent), environment_(environment) {
    setObjectName(QStringLiteral("mainView"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("split"));
    // Both columns always show: neither can be collapsed away.
    split->setChildrenCollapsible(false);
    outer->addWidget(split);

    // The sidebar column: the list, and the status block pinned under it.
    auto* sidebarColumn = new QWidget(split);
    sidebarColumn->setObjectName(QStringLiteral("sidebarColumn"));
    sidebarColumn->setMinimumWidth(160);
    auto* column = new QVBoxLayout(sidebarColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    sidebar_ = new QListWidget(sidebarColumn);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setFrameShape(QFrame::NoFrame);
    // Items are appended in this order, which fixes their row numbers; see rowOf().
    for (Section section : allSections) {
        auto* item = new QListWidgetItem(sidebar_);
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("sidebarRow.") + sectionKey(section));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(6, 3, 6, 3);
        auto* icon = plainLabel(row);
        int iconSize = QFontMetrics(Style::font(TextStyle::body)).height();
        icon->setPixmap(symbol(sectionSymbol(section)).pixmap(iconSize, iconSize));
        auto* title = plainLabel(QString::fromStdString(DriveControllerTypes::rawValue(section)), row);
        title->setObjectName(QStringLiteral("sidebarTitle.") + sectionKey(section));
        auto* badge = plainLabel(row);
        badge->setObjectName(QStringLiteral("sidebarBadge.") + sectionKey(section));
        setTextStyle(badge, TextStyle::caption2);
        // A capsule on the quaternary fill: the count padded 6 left and right, 2 above and below.
        badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(128,128,128,0.18); border-radius: %1px;"
                                            " padding: 2px 6px; }")
                                 .arg(QFontMetrics(badge->font()).height() / 2 + 2));
        badge->hide();
        line->addWidget(icon);
        line->addWidget(title);
        line->addStretch(1);
        line->addWidget(badge);
        badges_[static_cast<std::size_t>(rowOf(section))] = badge;
        item->setData(Qt::UserRole, rowOf(section));
        // A list item does not take its size from the widget placed on it, so the hint is passed
        // on explicitly, once the row's contents are complete.
        item->setSizeHint(row->sizeHint());
        sidebar_->setItemWidget(item, row);
    }
    column->addWidget(sidebar_, 1);

    auto* block = new QWidget(sidebarColumn);
    block->setObjectName(QStringLiteral("statusBlock"));
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(8, 8, 8, 8);
    lines->setSpacing(2);
    auto* divider = new QFrame(block);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    lines->addWidget(divider);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusCircle_ = plainLabel(block);
    statusCircle_->setObjectName(QStringLiteral("statusCircle"));
    statusCircle_->setFixedSize(8, 8);
    statusText_ = plainLabel(block);
    statusText_->setObjectName(QStringLiteral("statusText"));
    setTextStyle(statusText_, TextStyle::caption);
    statusRow->addWidget(statusCircle_);
    statusRow->addWidget(statusText_);
    statusRow->addStretch(1);
    lines->addLayout(statusRow);
    fullFetchRow_ = new QWidget(block);
    fullFetchRow_->setObjectName(QStringLiteral("fullFetchRow"));
    auto* fetchRow = new QHBoxLayout(fullFetchRow_);
    fetchRow->setContentsMargins(0, 0, 0, 0);
    fetchRow->setSpacing(4);
    // Belongs to the full-fetch row, so showing or hiding that row is all refresh() has to do for
    // it.
    auto* spinner = new QProgressBar(fullFetchRow_);
    spinner->setRange(0, 0);  // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 8);
    auto* fetchText = plainLabel(QStringLiteral("サーバーからすべてのノードを取得中"), fullFetchRow_);
    fetchText->setObjectName(QStringLiteral("fullFetchText"));
    // One line: the column is made wide enough for it below, rather than leaving its last
    // character alone on a second line.
    setTextStyle(fetchText, TextStyle::caption2);
    setTint(fetchText, Tint::secondary);
    fetchRow->addWidget(spinner);
    fetchRow->addWidget(fetchText, 1);
    lines->addWidget(fullFetchRow_);
    lastCheck_ = plainLabel(block);
    lastCheck_->setObjectName(QStringLiteral("lastCheck"));
    setTextStyle(lastCheck_, TextStyle::caption2);
    setTint(lastCheck_, Tint::secondary);
    lines->addWidget(lastCheck_);
    column->addWidget(block);

    // The detail column.
    auto* detailColumn = new QWidget(split);
    detailColumn->setObjectName(QStringLiteral("detailColumn"));
    detail_ = new QVBoxLayout(detailColumn);
    detail_->setContentsMargins(0, 0, 0, 0);
    split->addWidget(sidebarColumn);
    split->addWidget(detailColumn);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // Ideally 180 wide, and never so narrow that a line of the status block must wrap.
    sidebarColumn->setMinimumWidth(std::max(160, sidebarColumn->minimumSizeHint().width()));
    const int sidebarWidth = std::max(180, sidebarColumn->minimumWidth());
    split->setSizes({sidebarWidth, 860 - sidebarWidth});

    // Writes only to the controller and does not switch the page here; the page follows in
    // refresh(). The range test also rejects -1, which Qt reports when no row is current.
    QObject::connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        // One section is always selected: an empty selection is put back at the next refresh.
        if (row < 0 || row >= static_cast<int>(allSections.size())) return;
        environment_.controller().selectedSection = allSections[static_cast<std::size_t>(row)];
    });
    QObject::connect(&environment_.changes(), &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    // Nothing has been notified yet, so this call selects the first section, fills the status
    // block and creates the first page.
    refresh();
}

MainView::~MainView() = default;

// Needs only the controller, not a view, so the title can be composed for any window.
QString MainView::titleFor(const DriveController& controller) {
    QString title = QStringLiteral("Velmora Drive ver ") + QString::fromStdString(AppVersion::shortVersion());
    if (!controller.isOnline.get()) title += QStringLiteral(" - (オフライン)");
    return title;
}

// For sync, everything unfinished is counted: 3 uploading, 2 waiting and 1 failed give 6. Sections
// without a count return 0, which refresh() shows as no badge.
std::int64_t MainView::badgeCount(const DriveController& controller, Section section) {
    switch (section) {
    case Section::sync: {
        auto counts = controller.syncStateCounts();
        return counts.uploading + counts.waiting + counts.failed;
    }
    case Section::notifications: return static_cast<std::int64_t>(controller.notifications->size());
    default: return 0;
    }
}

// Returns null for a section with no page of its own, and showPage() then puts in a placeholder.
QWidget* MainView::makeOwnPage(const ViewEnvironment& environment, Section section, QWidget* parent) {
    // The factories below capture this pointer and run whenever the login page rebuilds its
    // content, so the environment must outlive the page.
    const ViewEnvironment* env = &environment;
    switch (section) {
    case Section::login: {
        auto* page = new LoginPage(environment.sharedController(), parent);
        // The page has already drawn itself once in its constructor; each setter makes it draw
        // again with the view given here. The controller argument is ignored because the views are
        // given the environment. They are created without a parent, and the page's layout adopts
        // them.
        page->setAccountPanelFactory([env](std::shared_ptr<DriveController>, const DriveSharedState::Session& session) {
            return static_cast<QWidget*>(new UserStateView(*env, session));
        });
        page->setRestrictionBannerFactory([env](std::shared_ptr<DriveController>, DriveDeviceStatus status) {
            return static_cast<QWidget*>(new DeviceRestrictionBanner(*env, status));
        });
        return page;
    }
    case Section::sync: return new SyncStatusPage(environment, parent);
    case Section::notifications: return new NotificationsPage(environment, parent);
    default: return nullptr;
    }
}

// Tries three sources in turn: a factory registered in the environment, the built-in page, then an
// empty placeholder. A factory that is empty or returns null falls through to the next, so page_
// is never null afterwards.
void MainView::showPage(Section section) {
    // refresh() calls this on every change, so without this test the page would be rebuilt each
    // time and lose its scroll position and input.
    if (pageSection_ == section) return;
    // The old page goes first, and with it the tasks it started.
    delete page_;
    // Cleared because the tests below use null to mean that no source has supplied a page yet.
    page_ = nullptr;
    QWidget* host = detail_->parentWidget();
    if (auto factory = environment_.pages.find(section); factory != environment_.pages.end() && factory->second)
        page_ = factory->second(host);
    if (!page_) page_ = makeOwnPage(environment_, section, host);
    if (!page_) {
        page_ = new QWidget(host);
        page_->setObjectName(QStringLiteral("placeholderPage"));
    }
    page_->setProperty("section", sectionKey(section));
    detail_->addWidget(page_);
    pageSection_ = section;
}

// Safe to repeat: each call sets every value again from the controller.
void MainView::refresh() {
    const DriveController& controller = environment_.controller();
    const Section selected = controller.selectedSection.get();
    {
        // Setting the row would otherwise emit currentRowChanged and write the section back to the
        // controller in the middle of a refresh. The block ends with this scope, so later clicks
        // are heard again.
        QSignalBlocker quiet(sidebar_);
        sidebar_->setCurrentRow(rowOf(selected));
    }
    for (Section section : allSections) {
        QLabel* badge = badges_[static_cast<std::size_t>(rowOf(section))];
        std::int64_t count = badgeCount(controller, section);
        // A count of 0 hides the badge instead of showing "0".
        badge->setVisible(count >= 1);
        badge->setText(QString::number(count));
    }

    Status now = status(controller);
    statusCircle_->setPixmap(circle(now.color, 8));
    // The pixmap alone does not tell which tint it was drawn in, so the name is stored beside it
    // as a property.
    statusCircle_->setProperty(tintProperty, tintName(now.color));
    statusText_->setText(QString::fromStdString(now.text));
    // Requires a session as well, so the row does not stay after a sign-out while the fetch flag
    // is still set.
    fullFetchRow_->setVisible(controller.session.get().has_value() && controller.isTreeSyncing.get());
    if (const auto& at = controller.lastSyncAt.get()) {
        lastCheck_->setText(QString::fromStdString("最終確認 " + Platform::LocalTime::timeOfDay(*at)));
        lastCheck_->show();
    } else {
        lastCheck_->hide();
    }

    const QString title = titleFor(controller);
    setWindowTitle(title);
    // This view is normally embedded, and its own title is then not displayed, so the enclosing
    // window gets it too. If the view is itself the top-level window, the line above has already
    // done the work.
    if (QWidget* top = window(); top != this) top->setWindowTitle(title);
    // Comes last, when the sidebar and the status block already match the controller; building a
    // page may take the longest of these steps.
    showPage(selected);
}

}  // namespace Views
