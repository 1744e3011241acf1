/*
 * Applies the menu rules to a live Qt menu bar. An event filter on the application turns added
 * actions, menus being shown and key presses into passes over the bar or direct calls on the
 * focused widget. A pass copies the live actions into plain items, asks MenuRules what to hide,
 * and changes the visibility of the matching actions. One process-wide state holds the bar, the
 * filter and the flag that folds many requests into one queued pass; it has no lock, so it relies
 * on a single thread.
 */
#include "VelmoraDrive/MainMenuTidier/MainMenuTidier.h"

#include "Shared/DriveLog.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <limits>

namespace MainMenuTidier {

namespace {

struct State {
    bool installed = false;
    bool passPending = false;
    bool structureLogged = false;
    std::int64_t rememberedCount = -1;  // a count no menu can have
    QPointer<QMenuBar> bar;
    QObject* filter = nullptr;
};
State& state() {
    static State s;
    return s;
}

std::string actionName(const QAction* action) { return action->objectName().toStdString(); }

bool isWindowsMenu(const QMenu* menu) { return menu && menu->objectName() == QLatin1String(windowsMenuName); }

MenuRules::Item itemOf(const QAction* action) {
    MenuRules::Item item;
    item.title = action->text().remove(QLatin1Char('&')).toStdString();
    item.action = actionName(action);
    item.separator = action->isSeparator();
    item.hidden = !action->isVisible();
    QKeySequence shortcut = action->shortcut();
    if (!shortcut.isEmpty()) {
        // Just the first chord of the sequence is read. Ctrl+W gives key "w" and the command bit,
        // 1 << 20.
        QKeyCombination combination = shortcut[0];
        Qt::KeyboardModifiers mods = combination.keyboardModifiers();
        if (mods & Qt::ShiftModifier) item.modifiers |= MenuRules::shift;
        if (mods & Qt::MetaModifier) item.modifiers |= MenuRules::control;
        if (mods & Qt::AltModifier) item.modifiers |= MenuRules::option;
        if (mods & Qt::ControlModifier) item.modifiers |= MenuRules::command;
        item.key = QKeySequence(combination.key()).toString().toLower().toStdString();
    }
    if (QMenu* submenu = action->menu()) {
        item.hasSubmenu = true;
        item.submenu = mirror(submenu);
        item.isWindowsMenu = isWindowsMenu(submenu);
    }
    return item;
}

bool holdsOwnCloseItem(QMenu* menu) { return MenuRules::holdsOwnCloseItem(mirror(menu), isWindowsMenu(menu)); }

void runScheduledTidy() {
    // Cleared before the pass, so an action added while it runs can queue another.
    state().passPending = false;
    tidy();
}

class Monitor final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        // Changing visibility sends ActionChanged, not ActionAdded, so a pass does not trigger
        // itself.
        case QEvent::ActionAdded:
            if (auto* menu = qobject_cast<QMenu*>(watched)) {
                if (holdsOwnCloseItem(menu)) reduceToCloseItem(menu);
                scheduleTidy();
            } else if (qobject_cast<QMenuBar*>(watched)) {
                scheduleTidy();
            }
            break;
        case QEvent::Show:
            if (qobject_cast<QMenu*>(watched)) tidy();
            break;
        case QEvent::KeyPress:
            // An application filter sees a key again for each object it is delivered to, such as a
            // parent widget; answering for the focused widget alone keeps one press from being
            // served twice.
            if (watched->isWidgetType() && watched == QApplication::focusWidget())
                return handleKeyDown(static_cast<QKeyEvent*>(event));
            break;
        default:
            break;
        }
        return false;
    }
};

}  // namespace

std::vector<MenuRules::Item> mirror(const QMenu* menu) {
    std::vector<MenuRules::Item> items;
    for (const QAction* action : menu->actions()) items.push_back(itemOf(action));
    return items;
}

std::vector<MenuRules::Item> mirror(const QMenuBar* bar) {
    std::vector<MenuRules::Item> items;
    for (const QAction* action : bar->actions()) items.push_back(itemOf(action));
    return items;
}

void install(QMenuBar* bar) {
    State& s = state();
    if (s.installed) return;
    s.installed = true;
    s.bar = bar;
    s.filter = new Monitor(qApp);
    qApp->installEventFilter(s.filter);
    scheduleTidy();
}

void scheduleTidy() {
    State& s = state();
    if (s.passPending) return;
    s.passPending = true;
    // A zero timer fires once control is back in the event loop, so five actions added in one go
    // lead to one pass over the finished menu.
    QTimer::singleShot(0, qApp, [] { runScheduledTidy(); });
}

void tidy() {
    State& s = state();
    QMenuBar* bar = s.bar;
    if (!bar) return;
    const QList<QAction*> topLevel = bar->actions();
    // Waits until the bar has more than its first menu, so the single log entry is not spent on a
    // bar still being built.
    if (!s.structureLogged && topLevel.size() > 1) {
        s.structureLogged = true;
        std::vector<std::string> described;
        for (const auto& item : mirror(bar)) described.push_back(MenuRules::describeMenu(item));
        DriveLog::logMenuBeforeTidy(described);
    }
    // The help menu that the other desktop's toolkit fills on its own has no counterpart here, so
    // nothing is swapped for an empty one.
    for (qsizetype i = 1; i < topLevel.size(); ++i) {  // the first, the application's menu, is never touched
        QAction* top = topLevel[i];
        QMenu* submenu = top->menu();
        if (!submenu) continue;
        // Checked before hiding: a menu with its own Close item beside "copy:" is reduced, not
        // hidden.
        if (holdsOwnCloseItem(submenu)) {
            reduceToCloseItem(submenu);
            continue;
        }
        bool hide = MenuRules::shouldHide(mirror(submenu));
        // Visible equal to hide means the state is wrong either way, so a menu the rules no longer
        // hide is shown again.
        if (top->isVisible() == hide) top->setVisible(!hide);
    }
}

void reduceToCloseItem(QMenu* menu) {
    const QList<QAction*> actions = menu->actions();
    std::vector<MenuRules::Item> items = mirror(menu);
    auto keep = MenuRules::keeper(items);
    for (qsizetype i = 0; i < actions.size(); ++i) {
        // The items were copied in the order of the actions, so one index fits both. With own
        // Close items at 0 and 2, just 2 stays; with none, as a Windows menu may have, everything
        // is hidden.
        bool isKeeper = keep && static_cast<std::size_t>(i) == *keep;
        if (isKeeper && !actions[i]->isVisible()) actions[i]->setVisible(true);
        if (!isKeeper && actions[i]->isVisible()) actions[i]->setVisible(false);
    }
    State& s = state();
    auto count = static_cast<std::int64_t>(actions.size());
    if (count != s.rememberedCount) {
        s.rememberedCount = count;
        std::vector<std::string> described;
        // Copied afresh, since the items above hold the visibility from before the changes.
        for (const auto& item : mirror(menu))
            if (!item.separator) described.push_back(MenuRules::describeItem(item));
        DriveLog::logWindowMenu(count, described);
    }
}

bool handleKeyDown(QKeyEvent* event) {
    Qt::KeyboardModifiers mods = event->modifiers();
    // Ctrl is required, and Meta or Alt rules the key out; Shift is accepted with Z alone, where
    // it turns undo into redo.
    if (!(mods & Qt::ControlModifier) || (mods & (Qt::MetaModifier | Qt::AltModifier))) return false;
    const bool shift = mods & Qt::ShiftModifier;
    const char* slot = nullptr;
    switch (event->key()) {
    case Qt::Key_X: slot = shift ? nullptr : "cut"; break;
    case Qt::Key_C: slot = shift ? nullptr : "copy"; break;
    case Qt::Key_V: slot = shift ? nullptr : "paste"; break;
    case Qt::Key_A: slot = shift ? nullptr : "selectAll"; break;
    case Qt::Key_Z: slot = shift ? "redo" : "undo"; break;
    default: break;
    }
    if (!slot) return false;
    QWidget* focus = QApplication::focusWidget();
    // Handled when the focused widget has the action; otherwise the key goes on as usual.
    if (!focus || focus->metaObject()->indexOfMethod(QByteArray(slot).append("()").constData()) < 0) return false;
    // A direct connection runs the slot before this returns; the result is false when it could not
    // be invoked, which lets the key go on.
    return QMetaObject::invokeMethod(focus, slot, Qt::DirectConnection);
}

void uninstallForTesting() {
    State& s = state();
    if (s.filter) {
        qApp->removeEventFilter(s.filter);
        delete s.filter;
    }
    // A pass still in the queue then finds no bar and does nothing, unless a new one has been
    // installed.
    s = State{};
}

}  // namespace MainMenuTidier
