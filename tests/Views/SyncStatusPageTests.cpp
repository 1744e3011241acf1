/*
 * Checks the sync page from the item list to its rows, summary, notices, banner and buttons. Tests
 * get the page from page(), which returns only after the first refresh has landed, and then follow
 * one of two ways: they write controller->syncItems directly, or they put a failure into the store
 * and let the page's refresh find it. The ways do not mix, since a refresh replaces syncItems with
 * what the store holds. The page refreshes as the clock advances, so a test that writes items
 * directly either leaves the clock alone or takes the refresh action away first.
 */
#include "VelmoraDrive/Views/DeviceRestrictionBanner.h"
#include "VelmoraDrive/Views/SyncItemModel.h"
#include "VelmoraDrive/Views/SyncStatusPage.h"
#include "tests/Views/ViewFixture.h"

#include <QImage>
#include <QItemSelectionModel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>

namespace ViewsTest {
namespace {

using Views::SyncItemModel;

class SyncStatusPageTest : public ViewFixture {
protected:
    // Counts a refresh only once it has finished. The parameters are taken by value and so live in
    // the coroutine's frame, valid across the co_await even if the closure that started it is
    // gone.
    static Task<> counted(std::function<Task<>()> refresh, std::shared_ptr<int> landed) {
        co_await refresh();
        ++*landed;
    }
    // The page, once its first refresh has landed: that refresh reads the host and the store on other
    // threads, and a state set on the controller before it lands would be overwritten by it.
    Views::SyncStatusPage* page() {
        // Shared because the wrapper stays installed after page() returns and goes on counting the
        // later refreshes.
        auto landed = std::make_shared<int>(0);
        if (auto refresh = environment->actions.refreshSyncItems) {
            // Has to be in place before the page is built, or its first refresh would run
            // uncounted and the wait below would depend on a second one.
            environment->actions.refreshSyncItems = [refresh, landed] { return counted(refresh, landed); };
        }
        auto* created = keep(new Views::SyncStatusPage(*environment));
        // With no refresh action there is nothing to wait for.
        if (environment->actions.refreshSyncItems) {
            EXPECT_TRUE(waitUntil([&] { return *landed > 0; }));
        }
        settle();
        return created;
    }
    // Each row as "<name> | <parent> | <label>/<colour> | <detail> | <progress>".
    static std::vector<std::string> rows(const SyncItemModel& model) {
        std::vector<std::string> out;
        for (int row = 0; row < model.rowCount(); ++row) {
            QModelIndex i = model.index(row);
            // An invalid value means that the row has no progress and gives an empty last field,
            // which keeps it apart from a real progress of 0.
            auto progress = i.data(SyncItemModel::ProgressRole);
            out.push_back((i.data().toString() + " | " + i.data(SyncItemModel::ParentNameRole).toString() + " | " +
                           i.data(SyncItemModel::StateLabelRole).toString() + "/" +
                           i.data(SyncItemModel::StateColorRole).toString() + " | " +
                           i.data(SyncItemModel::DetailRole).toString() + " | " +
                           (progress.isValid() ? QString::number(progress.toDouble()) : QString()))
                              .toStdString());
        }
        return out;
    }
};

TEST_F(SyncStatusPageTest, ItemMixesGiveTheTitleSummaryButtonsAndRows) {
    make(true);
    auto* view = page();
    // The area is the object name of the widget that must be visible, the list or the text that
    // stands in for it.
    struct Case {
        const char* name;
        std::vector<SyncItem> items;
        std::int64_t completed;
        std::string title, summary;
        bool retry, failureBar;
        std::vector<std::string> rows;
        std::string area;
    };
    // The title counts unfinished items: three uploading, one failed and one waiting give 5, while
    // five finished rows give 0. The completed number comes from the controller's counter, not
    // from the rows, so the mix says 2 without a finished row. Sizes use decimal units, so 999
    // stays in bytes and 1000 is 1 KB. 1234567 / 4200000000 prints as 0.000293945. An upload with
    // a total of 0 shows neither sizes nor progress, as there is nothing to divide by.
    const std::vector<Case> cases{
        {"nothing", {}, 0, "同期状況 (0)", "今回の同期: 完了 0 件　送信中 0　待機中 0　失敗 0", false, false, {}, "emptyText"},
        {"five finished rows", {done("a"), done("b"), done("c"), done("d"), done("e")}, 5, "同期状況 (0)",
         "今回の同期: 完了 5 件　送信中 0　待機中 0　失敗 0", false, false,
         {"a.txt |  | 完了/green |  | ", "b.txt |  | 完了/green |  | ", "c.txt |  | 完了/green |  | ",
          "d.txt |  | 完了/green |  | ", "e.txt |  | 完了/green |  | "},
         "syncList"},
        {"a mix",
         {uploading("u", 1234567, 4200000000, "update"), uploading("z", 0, 0), uploading("n", 999, 1000, std::nullopt),
          failed("f", "容量不足"), waiting("w")},
         2, "同期状況 (5)", "今回の同期: 完了 2 件　送信中 3　待機中 1　失敗 1", true, true,
         {"u.txt | 書類 | 更新を送信中/ | 1.2 MB / 4.2 GB | 0.000293945", "z.txt | 書類 | 送信中/ |  | ",
          "n.txt | 書類 | 送信中/ | 999 バイト / 1 KB | 0.999", "f |  | 失敗/red | 容量不足 | ", "w.txt |  | 待機中/secondary |  | "},
         "syncList"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same page goes through all the cases, so rows, button and failure bar must also
        // follow from one mix to the next.
        controller->syncItems = c.items;
        controller->syncCompletedCount = c.completed;
        settle();
        EXPECT_EQ(text(view, "pageTitle"), c.title);
        EXPECT_EQ(text(view, "summary"), c.summary);
        EXPECT_TRUE(shown(view, "summary"));
        EXPECT_EQ(child<QPushButton>(view, "retry")->isEnabled(), c.retry);
        EXPECT_EQ(shown(view, "failureBar"), c.failureBar);
        EXPECT_EQ(rows(*view->model()), c.rows);
        EXPECT_TRUE(shown(view, c.area.c_str()));
    }
    EXPECT_EQ(child<QPushButton>(view, "retry")->toolTip().toStdString(),
              "失敗した項目をもう一度送ります。Web で容量・階層・権限などの原因を解消してから押してください");
}

// The list's box keeps the page's margins, clear of the sidebar and the window's edges, and its rows
// draw nothing in the last padding before its right border: the state column is not flush with it.
TEST_F(SyncStatusPageTest, TheListKeepsThePageMarginsAndItsStateColumnClearOfItsRightBorder) {
    make(true);
    auto* view = page();
    // One row of each state, so that each state label takes part in the ink check.
    controller->syncItems = std::vector<SyncItem>{uploading("u", 1234567, 4200000000, "update"), failed("f", "容量が不足しています"),
                                                  waiting("w"), done("d")};
    view->show();
    settle();
    auto* list = child<QListView>(view, "syncList");
    ASSERT_TRUE(list->isVisible());
    const QRect box(list->mapTo(view, QPoint(0, 0)), list->size());
    EXPECT_GE(box.left(), 20);
    EXPECT_LE(box.right(), view->width() - 1 - 20);
    EXPECT_LE(box.bottom(), view->height() - 1 - 20);

    // Draws the rows into an image without the list's frame, so column 0 and the last column are
    // the edges of the row area.
    const QImage rows = list->viewport()->grab().toImage();
    const QRgb background = list->viewport()->palette().color(QPalette::Base).rgb();
    int inkRight = -1;
    // Goes through the columns from the right and stops at the first one holding a pixel that is
    // not background, which is the rightmost ink. The outer condition ends the search once
    // inkRight is set, as the break leaves only the inner loop.
    for (int x = rows.width() - 1; x >= 0 && inkRight < 0; --x)
        for (int y = 0; y < rows.height(); ++y)
            if (rows.pixel(x, y) != background) {
                inkRight = x;
                break;
            }
    // With nothing drawn inkRight stays at -1, which would pass the upper limit below.
    ASSERT_GE(inkRight, 0) << "the rows drew nothing";
    // In an image 300 wide the last column is 299 and ink may reach 289, which leaves ten empty
    // columns.
    EXPECT_LE(inkRight, rows.width() - 1 - 10) << "the state column runs to the list's right border";
}

TEST_F(SyncStatusPageTest, SignedOutShowsNoSummaryNoBannerAndNoRows) {
    make(false);
    auto* view = page();
    controller->syncItems = std::vector<SyncItem>{waiting("w"), failed("f")};
    controller->deviceRestriction = DriveDeviceStatus::notRegistered;
    settle();
    EXPECT_FALSE(shown(view, "summary"));
    EXPECT_TRUE(shown(view, "signedOutText"));
    EXPECT_EQ(text(view, "signedOutText"), "ログインしていません");
    EXPECT_EQ(view->model()->rowCount(), 0);
    // Signed out, the banner must not exist at all, not merely be hidden.
    EXPECT_FALSE(view->findChild<Views::DeviceRestrictionBanner*>());

    // Only the session changes here. The items and the restriction set earlier must now appear,
    // which shows that the page held them back and did not drop them.
    controller->session = session();
    settle();
    auto* banner = view->findChild<Views::DeviceRestrictionBanner*>();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->status(), DriveDeviceStatus::notRegistered);
    EXPECT_EQ(view->model()->rowCount(), 2);
}

TEST_F(SyncStatusPageTest, TheResendNoticeShowsForTenSecondsFromTheRequest) {
    make(true);
    auto* view = page();
    struct Case {
        Duration elapsed;
        bool shown;
    };
    // The limit itself is outside: 9.9 seconds still shows the notice, 10 does not. A request time
    // ahead of the clock, as after the clock was set back, counts as recent.
    for (const auto& c : std::vector<Case>{{0s, true}, {9900ms, true}, {10s, false}, {-5s, true}, {60s, false}}) {
        controller->syncRetryRequestedAt = clock->now() - c.elapsed;
        settle();
        EXPECT_EQ(shown(view, "retryNotice"), c.shown) << std::chrono::duration<double>(c.elapsed).count();
    }
    // It goes at the first redraw after ten seconds: the page's own refreshes redraw it.
    controller->syncRetryRequestedAt = clock->now();
    settle();
    EXPECT_TRUE(shown(view, "retryNotice"));
    // Without the refresh action the clock can move on with no refresh redrawing the page, so the
    // assignment to syncItems below is what makes it look at the time again.
    environment->actions.refreshSyncItems = nullptr;
    advance(12s);
    controller->syncItems = std::vector<SyncItem>{};
    settle();
    EXPECT_FALSE(shown(view, "retryNotice"));
    // The label keeps its text while hidden, so the wording can be read here.
    EXPECT_EQ(text(view, "retryNotice"), "失敗した項目の再送を依頼しました。結果はこの一覧に表示されます。");
}

TEST_F(SyncStatusPageTest, ResendAndClearGoThroughTheControllerAndClearingAsksFirst) {
    make(true);
    // A file that went up once and whose update then failed: listed while the file is there.
    view()->writeFile("/f.txt", "x");
    settleHost();
    // The failure needs the id of a file that really exists, because the list leaves out failures
    // whose file is gone.
    auto sent = extension->childNamed("", "f.txt");
    ASSERT_TRUE(sent);
    DriveMetadataStore::UploadProgress failure;
    failure.itemKey = sent->id;
    failure.name = "f.txt";
    failure.kind = "update";
    failure.status = DriveMetadataStore::UploadProgress::Status::failed;
    failure.bytesTotal = 1;
    failure.error = "容量不足";
    store().upsertUploadProgress(failure);
    auto* syncPage = page();
    syncPage->show();
    // These rows come from the store through the page's own refresh, so the test waits for them
    // and does not write syncItems.
    ASSERT_TRUE(runUntil([&] { return syncPage->model()->rowCount() == 1; }, 1s));
    settle();
    // A failed row shows the stored error as its detail and no progress, even though a total size
    // is recorded.
    EXPECT_EQ(rows(*syncPage->model()), std::vector<std::string>{"f.txt |  | 失敗/red | 容量不足 | "});

    // 再送 asks the drive to send the failed items again, and the notice says so.
    click(syncPage, "retry");
    settle();
    EXPECT_TRUE(shown(syncPage, "retryNotice"));
    EXPECT_TRUE(loggedExactly("同期状況: 失敗した項目の再送を依頼"));

    click(syncPage, "clearFailures");
    // The click returns while the question is still open, so the box is shown without blocking the
    // caller. The page gives null again once it has been answered.
    QMessageBox* box = syncPage->clearConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text().toStdString(), "失敗履歴を消去しますか？");
    EXPECT_EQ(box->informativeText().toStdString(),
              "失敗した項目が一覧から消え、「再送」で送り直せなくなります。消去した後に対象のファイル/フォルダをアップロード"
              "するには、開いて保存し直す・名前を変える・置き直すなど、手動で個別に対応する必要があります。");
    // キャンセル keeps the row through the page's next refresh.
    child<QPushButton>(box, "cancelClear")->click();
    settle();
    EXPECT_FALSE(syncPage->clearConfirmation());
    // Moves the clock past a refresh: the row is read from the store again, so its presence shows
    // that the failure was not deleted there.
    advance(3s);
    settle();
    EXPECT_EQ(syncPage->model()->rowCount(), 1);

    // 消去する deletes the failure: the row goes at the refresh that follows.
    click(syncPage, "clearFailures");
    ASSERT_TRUE(syncPage->clearConfirmation());
    child<QPushButton>(syncPage->clearConfirmation(), "confirmClear")->click();
    EXPECT_TRUE(waitUntil([&] { return syncPage->model()->rowCount() == 0; }));
    EXPECT_FALSE(syncPage->clearConfirmation());
    // The store is asked as well, since a row that had only left the page would return with the
    // next refresh.
    EXPECT_TRUE(store().listUploadProgress(DriveController::uploadStaleAfter).empty());
}

TEST_F(SyncStatusPageTest, SelectionAndScrollSurviveRefreshesThatRemoveInsertAndReorderRows) {
    make(true);
    auto* view = page();
    view->show();
    std::vector<SyncItem> items;
    // Numbering from 1000 makes the ids i1000 to i1299, so row 150 is "i1150" and ids and row
    // numbers match until rows are removed.
    for (int i = 0; i < 300; ++i) items.push_back(uploading("i" + std::to_string(1000 + i), i, 1000));
    controller->syncItems = items;
    settle();
    QListView* list = view->list();
    QModelIndex picked = view->model()->index(150);
    list->selectionModel()->select(picked, QItemSelectionModel::ClearAndSelect);
    list->scrollTo(picked, QAbstractItemView::PositionAtTop);
    int scroll = list->verticalScrollBar()->value();
    // At position 0 a list that jumps back to the top would look unchanged.
    ASSERT_GT(scroll, 0);

    // Gives "none" unless exactly one row is selected, so both a lost selection and one spread
    // over more rows fail the comparison.
    auto selectedId = [&] {
        auto rows = list->selectionModel()->selectedIndexes();
        return rows.size() == 1 ? rows[0].data(SyncItemModel::IdRole).toString().toStdString() : std::string("none");
    };
    // Progress moves on far below, ten rows below the selection go, one comes.
    for (int i = 200; i < 300; ++i) items[static_cast<std::size_t>(i)] = uploading(items[static_cast<std::size_t>(i)].id, 999, 1000);
    // The updates above come first because they use the index as the id's number, which no longer
    // holds after this. Removing rows 160 to 169 and adding one leaves 300 - 10 + 1 = 291. The
    // rows above the selection do not change, so the scroll position has to stay exactly the same.
    items.erase(items.begin() + 160, items.begin() + 170);
    items.push_back(waiting("new"));
    controller->syncItems = items;
    settle();
    EXPECT_EQ(selectedId(), "i1150");
    EXPECT_EQ(list->verticalScrollBar()->value(), scroll);
    EXPECT_EQ(view->model()->rowCount(), 291);

    // A failed row moves to the top: the selection follows its row.
    std::rotate(items.begin(), items.end() - 1, items.end());
    // The same id both moves from last to first and changes state. The selected item slides from
    // row 150 to 151, so a selection kept by row number would now name "i1149".
    items[0] = failed("new");
    controller->syncItems = items;
    settle();
    EXPECT_EQ(selectedId(), "i1150");
    EXPECT_EQ(rows(*view->model()).front(), "new |  | 失敗/red | 容量不足 | ");
}

TEST_F(SyncStatusPageTest, TheBannerExplainsEachStatusAndOffersTheButtonOnlyWhereTheUserCanApply) {
    make(true);
    struct Case {
        DriveDeviceStatus status;
        bool button;
    };
    // The button needs both a status that the user can act on and no new login already under way,
    // so each status is tried with the flag off and on.
    for (bool relogin : {false, true}) {
        for (const auto& c : std::vector<Case>{{DriveDeviceStatus::notRegistered, true},
                                               {DriveDeviceStatus::pending, false},
                                               {DriveDeviceStatus::rejected, true},
                                               {DriveDeviceStatus::stopped, false}}) {
            // Set before the banner is built, so the first drawing already has to respect it.
            controller->isReloginForDevice = relogin;
            auto* banner = keep(new Views::DeviceRestrictionBanner(*environment, c.status));
            settle();
            SCOPED_TRACE(static_cast<int>(c.status));
            EXPECT_EQ(text(banner, "bannerTitle"), "同期を一時停止しています: デバイス認証が必要です");
            EXPECT_EQ(color(banner, "bannerTitle"), "orange");
            // Shows only that the banner uses the explanation for its status; the wording itself
            // is checked in full for the rejected status at the end.
            EXPECT_EQ(text(banner, "bannerText"), Views::DeviceRestrictionBanner::explanation(c.status).toStdString());
            EXPECT_EQ(shown(banner, "reapply"), c.button && !relogin);
        }
    }
    // The loop ends with the flag on, which would hide the button that is clicked below.
    controller->isReloginForDevice = false;
    auto* banner = keep(new Views::DeviceRestrictionBanner(*environment, DriveDeviceStatus::rejected));
    settle();
    // Away from the login section, so that the move made by the click can be seen.
    controller->selectedSection = Section::sync;
    EXPECT_TRUE(child<QPushButton>(banner, "reapply")->property(Style::prominentProperty).toBool()) << "the prominent style";
    click(banner, "reapply");
    EXPECT_TRUE(controller->isReloginForDevice.get());
    EXPECT_EQ(controller->selectedSection.get(), Section::login);
    EXPECT_EQ(window->frontRequests, 1);
    settle();
    // The same banner has to follow the flag that its own click has set, so a second request
    // cannot be started from it meanwhile.
    EXPECT_FALSE(shown(banner, "reapply"));
    EXPECT_EQ(text(banner, "bannerText"),
              "この端末のデバイス制限解除申請は却下されました。ログイン画面の「再ログインして申請する」から内容を確認のうえ再申請"
              "するか、オーナーにお問い合わせください。未同期の変更は保持され、承認後に自動で送信されます。");
}

}  // namespace
}  // namespace ViewsTest
