#pragma once
// The tray icon's menu: who is signed in and whether syncing runs, and the everyday actions (open
// the drive, sync now, show the window, sign out, quit). The item list is a pure function of the
// controller's fields; it is the tray's menu model (entries) and, given a menu, fills that menu
// anew on every change.
#include "VelmoraDrive/Views/MenuBarModel.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"

#include <QObject>
#include <QPointer>
#include <vector>

class QMenu;

namespace Views {

class MenuBarView final : public QObject, public MenuBarModel {
public:
    enum class Kind { line, item, separator };
    enum class Action { none, showSignIn, openInFinder, syncNow, showWindow, logout, quit };
    struct Item {
        Kind kind = Kind::line;
        QString text;
        bool enabled = true;
        Action action = Action::none;
        bool operator==(const Item&) const = default;
    };

    // Fills `menu` (not owned; it may go before this object; none: only the model) now and on every
    // change.
    explicit MenuBarView(const ViewEnvironment& environment, QMenu* menu = nullptr, QObject* parent = nullptr);

    // The items top to bottom for the controller's present state.
    static std::vector<Item> items(const DriveController& controller);
    void refresh();
    // What choosing an item does.
    void perform(Action action) const;
    // The tray's model: the same items with their actions.
    std::vector<MenuBarEntry> entries() const override;
    QMenu* menu() const { return menu_.data(); }

private:
    const ViewEnvironment& environment_;
    QPointer<QMenu> menu_;
    std::vector<Item> shown_;
    bool filled_ = false;
};

}  // namespace Views
