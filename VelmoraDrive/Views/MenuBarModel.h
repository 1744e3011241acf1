#pragma once
// What the tray icon's menu shows, as a list the menu is rebuilt from whenever the controller changes:
// inactive lines, items with an action, separators. The tray (StatusItem) only draws a model; the
// menu-bar menu view is one model, InterimMenuBarModel the one used until it lands.
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MenuBarEntry {
    enum class Kind { line, item, separator };
    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    // Run on the main thread when the item is chosen; an item starts its task and returns at once.
    std::function<void()> action;

    static MenuBarEntry line(std::string title) { return {Kind::line, std::move(title), false, {}}; }
    static MenuBarEntry item(std::string title, std::function<void()> action, bool enabled = true) {
        return {Kind::item, std::move(title), enabled, std::move(action)};
    }
    static MenuBarEntry separator() { return {Kind::separator, {}, false, {}}; }
};

class MenuBarModel {
public:
    virtual ~MenuBarModel() = default;
    // The entries, top to bottom, as the controller's fields are now.
    virtual std::vector<MenuBarEntry> entries() const = 0;
};

// The two entries every menu has: "ウィンドウを表示" and, after a separator, "Velmora Drive を終了".
class InterimMenuBarModel final : public MenuBarModel {
public:
    InterimMenuBarModel(std::function<void()> showMainWindow, std::function<void()> terminate)
        : showMainWindow_(std::move(showMainWindow)), terminate_(std::move(terminate)) {}
    std::vector<MenuBarEntry> entries() const override;

private:
    std::function<void()> showMainWindow_;
    std::function<void()> terminate_;
};
