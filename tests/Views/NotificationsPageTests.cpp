/*
 * Follows notifications from the metadata store through the controller to the labels and row
 * heights on screen. Tests that need rows insert them before building the page, wait with
 * reloaded() until the controller holds the expected number, and then call settle() so that the
 * widgets catch up. Where several rows are inserted, the store handle sits in a block of its own
 * and is gone before the page is built. Geometry is read only after show(), when the layout has
 * real sizes.
 */
#include "VelmoraDrive/Views/AuthStepSheet.h"  // LoginPage.h needs it whole
#include "VelmoraDrive/Views/LoginPage.h"
#include "VelmoraDrive/Views/MainView.h"
#include "VelmoraDrive/Views/NotificationsPage.h"
#include "VelmoraDrive/Views/UserStateView.h"
#include "tests/Views/ViewFixture.h"

#include <QListWidget>
#include <QPushButton>

namespace ViewsTest {
namespace {

class NotificationsPageTest : public ViewFixture {
protected:
    // Gives the titles in the order findChildren finds the labels, which the tests compare with
    // the order of the rows. Each text includes the date the page adds.
    std::vector<std::string> titles(QWidget* page) {
        std::vector<std::string> out;
        for (auto* label : page->findChildren<QLabel*>("notificationTitle")) out.push_back(label->text().toStdString());
        return out;
    }
    // Looks at the count alone, so it returns at once when the controller already holds that many.
    // A caller has to wait for a number that differs from the current one, or the wait proves
    // nothing.
    bool reloaded(std::size_t count) {
        return runUntil([&] { return controller->notifications->size() == count; }, 1s);
    }
};

TEST_F(NotificationsPageTest, WithNothingStoredTheButtonIsDisabledAndTheEmptyTextShows) {
    make(true);
    auto* page = keep(new Views::NotificationsPage(*environment));
    settle();
    EXPECT_FALSE(child<QPushButton>(page, "clearAll")->isEnabled());
    EXPECT_TRUE(shown(page, "emptyText"));
    EXPECT_EQ(text(page, "emptyText"), "通知はありません");
    EXPECT_FALSE(shown(page, "notificationList"));
}

TEST_F(NotificationsPageTest, RowsShowNewestFirstWithTheirLocalDateAndABodyOnlyWhenThereIsOne) {
    // The expected dates depend on the zone. 1741046707 is 00:05:07 UTC on 4 March 2025, which is
    // 9:05 in Tokyo, and the second row is 60 seconds later, 9:06. In UTC the hour would be 0.
    setTimeZone("Asia/Tokyo");
    make(true);
    {
        auto store = DriveSharedState::openMetadataStore();
        // The last argument tells whether the notification has already been posted; the list shows
        // both kinds.
        store.insertNotification("競合", "書類.txt の競合コピーを作成しました", Platform::fromUnixSeconds(1741046707), true);
        store.insertNotification("ログアウト", "", Platform::fromUnixSeconds(1741046767), false);
    }
    auto* page = keep(new Views::NotificationsPage(*environment));
    ASSERT_TRUE(reloaded(2));
    settle();
    EXPECT_EQ(titles(page), (std::vector<std::string>{"ログアウト（2025/3/4 9:06）", "競合（2025/3/4 9:05）"}));
    auto bodies = page->findChildren<QLabel*>("notificationBody");
    // The row with an empty body must have no body label at all, not an empty one that would take
    // up space.
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies[0]->text().toStdString(), "書類.txt の競合コピーを作成しました");
    EXPECT_EQ(bodies[0]->property(Style::tintProperty).toString(), "secondary");
    EXPECT_TRUE(child<QPushButton>(page, "clearAll")->isEnabled());
    EXPECT_FALSE(shown(page, "emptyText"));
}

// The list's box keeps the page's margins, clear of the sidebar and the window's edges.
TEST_F(NotificationsPageTest, TheListKeepsThePageMargins) {
    make(true);
    DriveSharedState::openMetadataStore().insertNotification("競合", "", Platform::fromUnixSeconds(1741046707), true);
    auto* page = keep(new Views::NotificationsPage(*environment));
    ASSERT_TRUE(reloaded(1));
    page->show();
    settle();
    auto* list = child<QListWidget>(page, "notificationList");
    ASSERT_TRUE(list->isVisible());
    // QRect::right() is the last pixel inside the box, hence the "- 1" below: on a page 400 wide
    // the box may reach 379, which leaves pixels 380 to 399, the full 20, free.
    const QRect box(list->mapTo(page, QPoint(0, 0)), list->size());
    EXPECT_GE(box.left(), 20);
    EXPECT_LE(box.right(), page->width() - 1 - 20);
    EXPECT_LE(box.bottom(), page->height() - 1 - 20);
}

TEST_F(NotificationsPageTest, TextFromOutsideShowsAsItStandsNeverAsMarkup) {
    make(true);
    {
        auto store = DriveSharedState::openMetadataStore();
        // Left to itself a QLabel guesses from the text whether it is rich text. These strings mix
        // tags, an unclosed tag and entities, so a label that guesses would swallow or change
        // characters.
        store.insertNotification("ファイル名に使用できない文字", "<b>太字.txt は使用できない文字 < > を含みます", clock->now(), true);
        store.insertNotification("&lt;重要&gt;.txt を保護しました", "&amp; <i>斜体</i>", clock->now(), true);
    }
    controller->infoMessage = std::string("<u>&lt;情報&gt;</u>");
    controller->errorMessage = std::string("<b>エラー</b>");
    auto* notifications = keep(new Views::NotificationsPage(*environment));
    ASSERT_TRUE(reloaded(2));
    auto* login = keep(new LoginPage(controller));
    auto* account = keep(new Views::UserStateView(*environment, session("acme", "<b>taro&amp;")));
    settle();

    // Every label that shows such a text shows its characters, whatever they would mean as markup.
    int shownAsTheyStand = 0;
    for (QWidget* root : std::vector<QWidget*>{notifications, login, account}) {
        for (auto* label : root->findChildren<QLabel*>()) {
            const QString text = label->text();
            // Labels without either character cannot tell plain text from markup. The first
            // notification's title is skipped here for that reason.
            if (!text.contains(QLatin1Char('<')) && !text.contains(QLatin1Char('&'))) continue;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << text.toStdString();
            ++shownAsTheyStand;
        }
    }
    // The count keeps the loop from passing without having looked at anything, for instance when a
    // page stops showing one of the texts.
    EXPECT_EQ(shownAsTheyStand, 6) << "a title, two bodies, the two messages and the login id";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the date follows the bracket. The row inserted last is expected first.
    EXPECT_EQ(titles(notifications).front().rfind("&lt;重要&gt;.txt を保護しました（", 0), 0u);
    auto bodies = notifications->findChildren<QLabel*>("notificationBody");
    ASSERT_EQ(bodies.size(), 2);
    EXPECT_EQ(bodies[1]->text().toStdString(), "<b>太字.txt は使用できない文字 < > を含みます");
}

TEST_F(NotificationsPageTest, EachRowIsAsTallAsItsLinesAtTheListsWidth) {
    make(true);
    std::string longBody;
    // Twelve repeats make the body long enough to wrap onto several lines.
    for (int i = 0; i < 12; ++i) longBody += "見積書_最終版.xlsx を別名で保存しました。";
    {
        auto store = DriveSharedState::openMetadataStore();
        store.insertNotification("ファイルを保護しました", "", clock->now(), true);
        // Inserted second of four, so with the newest first it lands at index 2, which the height
        // checks below rely on.
        store.insertNotification("競合コピーを作成しました", longBody, clock->now(), true);
        store.insertNotification("同期を再開しました", "", clock->now(), true);
        store.insertNotification("ファイルの保護を解除しました", "", clock->now(), true);
    }
    auto* page = keep(new Views::NotificationsPage(*environment));
    ASSERT_TRUE(reloaded(4));
    page->show();
    settle();
    auto* list = child<QListWidget>(page, "notificationList");
    ASSERT_EQ(list->count(), 4);
    // The viewport is the width the rows really get, without the list's frame and scroll bar.
    const int width = list->viewport()->width();
    std::vector<int> heights;
    for (int i = 0; i < list->count(); ++i) {
        QWidget* cell = list->itemWidget(list->item(i));
        heights.push_back(list->visualItemRect(list->item(i)).height());
        // Its lines at the list's width, and no more: no row is cut, none has an empty band.
        EXPECT_EQ(heights.back(), cell->heightForWidth(width)) << i;
    }
    // Newest first: the three one-line rows are equally tall, the long one taller.
    EXPECT_EQ(heights[0], heights[1]);
    EXPECT_EQ(heights[0], heights[3]);
    EXPECT_GT(heights[2], heights[0] * 2);

    // A narrower list wraps the long body onto more lines, and the row grows with it.
    const int before = heights[2];
    page->resize(page->width() / 2, page->height());
    settle();
    const int narrower = list->viewport()->width();
    // Without a truly narrower viewport the growth checked next would mean nothing.
    ASSERT_LT(narrower, width);
    EXPECT_GT(list->visualItemRect(list->item(2)).height(), before);
    EXPECT_EQ(list->visualItemRect(list->item(2)).height(), list->itemWidget(list->item(2))->heightForWidth(narrower));
    // A one-line title still fits at half the width, so its row must not grow.
    EXPECT_EQ(list->visualItemRect(list->item(0)).height(), heights[0]);

    // A name longer than a line, with no place to wrap in it, still wraps: no line runs past the
    // list's edge, and the row holds every line of it.
    {
        auto store = DriveSharedState::openMetadataStore();
        // 200 equal letters offer no word boundary, in the title as well as in the body.
        const std::string name(200, 'c');
        store.insertNotification("名前に使用できない文字が含まれています（" + name + "）",
                                 name + ".txtは同期できません。名前を変更すると同期されます。", clock->now(), true);
    }
    // The page already exists, so the new row reaches it only through another reload.
    run(controller->reloadNotifications());
    ASSERT_TRUE(reloaded(5));
    settle();
    // Here "now" is a width in pixels, read again because the page was resized and another row has
    // come.
    const int now = list->viewport()->width();
    QWidget* cell = list->itemWidget(list->item(0));
    EXPECT_EQ(list->visualItemRect(list->item(0)).height(), cell->heightForWidth(now));
    auto* body = cell->findChild<QLabel*>("notificationBody");
    ASSERT_TRUE(body);
    // The label's text may hold zero-width spaces, which give the long name places to wrap. They
    // are removed from a copy, and the rest must be the stored text unchanged.
    EXPECT_EQ(body->text().remove(QChar(0x200B)).toStdString(), std::string(200, 'c') + ".txtは同期できません。名前を変更すると同期されます。");
    for (QLabel* label : cell->findChildren<QLabel*>()) {
        // The minimum width is set by the longest piece that cannot be broken, so this fails if
        // the name is left in one piece.
        EXPECT_LE(label->minimumSizeHint().width(), now) << label->objectName().toStdString();
        EXPECT_LE(label->x() + label->width(), now) << label->objectName().toStdString();
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
    }
}

TEST_F(NotificationsPageTest, ClearingDeletesPostedAndUnpostedRowsAndTheBadgeGoesWithThem) {
    make(true);
    {
        auto store = DriveSharedState::openMetadataStore();
        store.insertNotification("shown", "", clock->now(), true);
        store.insertNotification("not yet shown", "", clock->now(), false);
    }
    // Set before the main view is built, so that view->page() is the notifications page whose
    // button is clicked below.
    controller->selectedSection = Section::notifications;
    auto* view = keep(new Views::MainView(*environment));
    ASSERT_TRUE(reloaded(2));
    settle();
    // The badge counts the posted and the unposted row alike.
    EXPECT_EQ(text(view, "sidebarBadge.notifications"), "2");

    click(view->page(), "clearAll");
    ASSERT_TRUE(reloaded(0));
    settle();
    EXPECT_TRUE(DriveSharedState::openMetadataStore().notifications(false).empty());
    EXPECT_FALSE(shown(view, "sidebarBadge.notifications"));
    EXPECT_TRUE(shown(view->page(), "emptyText"));
}

TEST_F(NotificationsPageTest, AnUnreadableDatabaseShowsAnEmptyList) {
    make(true);
    // One old entry is put in first: with an empty list reloaded(0) would be true before anything
    // was read. The failed read must replace the entry, not leave it.
    controller->notifications = std::vector<DriveController::Notification>{{1, clock->now(), "old", "", true}};
    auto path = DriveSharedState::metadataStoreFile();
    // SQLite keeps recent changes in these two side files; left in place, they could bring back
    // pages of the database that is overwritten next.
    fs::remove(fs::path(path.string() + "-wal"));
    fs::remove(fs::path(path.string() + "-shm"));
    writeFile(path, "this is not a database");
    auto* page = keep(new Views::NotificationsPage(*environment));
    ASSERT_TRUE(reloaded(0));
    settle();
    EXPECT_TRUE(shown(page, "emptyText"));
}

}  // namespace
}  // namespace ViewsTest
