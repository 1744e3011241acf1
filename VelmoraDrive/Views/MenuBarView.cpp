/*
 * Turns the controller's fields into a flat list of menu items and carries out the one the user
 * picks. items() makes the decisions; refresh() draws its result into a QMenu, entries() hands the
 * same result to the tray, and both route a choice to perform(). A change signal leads to
 * refresh(), which redraws only when the list differs from the last one drawn. The view stores a
 * reference to the environment, so the environment must outlive it.
 */
#include "VelmoraDrive/Views/MenuBarView.h"

#include "Platform/Desktop/QtChangeCoalescer.h"
#include "Platform/PlatformWords.h"

#include <QAction>
#include <QMenu>

namespace Views {

namespace {
const QString warning = QStringLiteral("\u26A0\uFE0F ");
}  // namespace

MenuBarView::MenuBarView(const ViewEnvironment& environment, QMenu* menu, QObject* parent)
    : QObject(parent), environment_(environment), menu_(menu) {
    // Without a menu, both this and the first call below return early; entries() still works,
    // since it reads the controller itself.
    QObject::connect(&environment_.changes(), &Platform::QtChangeCoalescer::changed, this, [this] { refresh(); });
    refresh();
}

std::vector<MenuBarView::Item> MenuBarView::items(const DriveController& controller) {
    std::vector<Item> out;
    auto line = [&](QString text) { out.push_back({Kind::line, std::move(text), false, Action::none}); };
    auto item = [&](QString text, Action action, bool enabled = true) {
        out.push_back({Kind::item, std::move(text), enabled, action});
    };
    auto separator = [&] { out.push_back({Kind::separator, {}, true, Action::none}); };

    const auto& session = controller.session.get();
    // Only an expired login offers to sign in again; a plain signed-out state gives five entries:
    // 未ログイン, separator, show window, separator, quit.
    if (!session) {
        if (controller.authExpired.get()) {
            line(warning + QStringLiteral("認証エラー: 再ログインが必要です"));
            item(QStringLiteral("再ログイン"), Action::showSignIn);
        } else {
            line(QStringLiteral("未ログイン"));
        }
    } else {
        line(QString::fromStdString("ログイン中: " + session->loginId + "（" + session->domain + "）"));
        if (!controller.deviceRestriction.get()) {
            // The first match wins: with the drive stopped, the network down and 3 failed items,
            // the line is ドライブ停止中 alone; with the drive fine it is オフライン, not the 3 errors. The
            // four drive tests need a registered domain; without one the choice starts at
            // isOnline.
            if (controller.isDomainRegistered.get() && !controller.isDriveServing.get())
                line(QStringLiteral("ドライブ停止中"));
            else if (controller.isDomainRegistered.get() && controller.driveCannotReadCredentials.get())
                line(warning + QStringLiteral("認証情報を読めません"));
            else if (controller.isDomainRegistered.get() && !controller.isDriveMounted.get())
                line(warning + QStringLiteral("ドライブ未マウント"));
            else if (controller.isDomainRegistered.get() && controller.isDriveDisconnected.get())
                line(QStringLiteral("ドライブ切断中"));
            else if (!controller.isOnline.get())
                line(QStringLiteral("オフライン"));
            else if (std::size_t failed = controller.failedSyncItemCount(); failed >= 1)
                line(warning + QStringLiteral("同期エラー %1 件").arg(failed));
            else
                line(QStringLiteral("同期中"));
        } else {
            line(warning + QStringLiteral("同期を一時停止中: デバイス認証が必要です"));
            item(QStringLiteral("状況を確認"), Action::showSignIn);
        }
        separator();
        item(QString::fromStdString(Platform::PlatformWords::adapt("Finder で開く")), Action::openInFinder);
        item(QStringLiteral("今すぐ同期"), Action::syncNow);
    }
    separator();
    item(QStringLiteral("ウィンドウを表示"), Action::showWindow);
    // Greyed out while isBusy. The enabled flag takes part in the comparison of items, so a change
    // of it alone redraws the menu.
    if (session) item(QStringLiteral("ログアウト"), Action::logout, !controller.isBusy.get());
    separator();
    item(QStringLiteral("Velmora Drive を終了"), Action::quit);
    return out;
}

void MenuBarView::refresh() {
    QMenu* menu = menu_.data();
    if (!menu) return;
    std::vector<Item> now = items(environment_.controller());
    // Keeps a change that alters nothing here from clearing a menu the user may have open.
    if (filled_ && now == shown_) return;
    filled_ = true;
    shown_ = now;
    // Also deletes the actions the menu owns, and with them the connections of the previous fill.
    menu->clear();
    for (const Item& entry : shown_) {
        if (entry.kind == Kind::separator) {
            menu->addSeparator();
            continue;
        }
        // A menu reads "&" as the mark of a shortcut letter: a login id may hold one.
        QString shown = entry.text;
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* action = menu->addAction(shown);
        action->setEnabled(entry.kind == Kind::item && entry.enabled);
        if (entry.kind == Kind::item) {
            // Copied, since entry refers into shown_, which the next refresh replaces.
            Action what = entry.action;
            QObject::connect(action, &QAction::triggered, this, [this, what] { perform(what); });
        }
    }
}

// Computed afresh on each call, not taken from shown_. The actions capture this, so the entries
// must not be run after the view is gone.
std::vector<MenuBarEntry> MenuBarView::entries() const {
    std::vector<MenuBarEntry> out;
    for (const Item& entry : items(environment_.controller())) {
        switch (entry.kind) {
        case Kind::separator: out.push_back(MenuBarEntry::separator()); break;
        case Kind::line: out.push_back(MenuBarEntry::line(entry.text.toStdString())); break;
        case Kind::item: {
            Action what = entry.action;
            out.push_back(MenuBarEntry::item(entry.text.toStdString(), [this, what] { perform(what); }, entry.enabled));
            break;
        }
        }
    }
    return out;
}

void MenuBarView::perform(Action action) const {
    const ViewEnvironment& env = environment_;
    // The lambdas below hold this share, so the controller lives at least as long as they do.
    auto controller = env.sharedController();
    switch (action) {
    case Action::none: break;
    case Action::showSignIn: env.showSignIn(); break;
    case Action::openInFinder: env.start([controller] { return controller->openInFinder(); }); break;
    case Action::syncNow: env.start([controller] { return controller->pollOnce(false); }); break;
    case Action::showWindow: env.showMainWindow(); break;
    case Action::logout:
        // The confirmation opens in the sign-in section's account panel: that section shows first.
        env.showSignIn();
        env.start(env.actions.requestLogout);
        break;
    case Action::quit: env.terminate(); break;
    }
}

}  // namespace Views
