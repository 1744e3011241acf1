#pragma once
// The tidier's rules, as pure functions over a plain copy of the menu bar, so they can be read and
// tested without a window. A menu item is known by its action name (the action's objectName, set by
// whoever makes the action: "copy:", "performClose:"…).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace MenuRules {

// Key-equivalent modifiers, as the log lines give them.
enum Modifier : std::uint32_t {
    shift = 1u << 17,
    control = 1u << 18,  // the Meta key
    option = 1u << 19,   // Alt
    command = 1u << 20,  // Ctrl
};

struct Item {
    std::string title;
    std::string action;  // empty: no action
    std::string key;     // the key equivalent in lower case, empty when none
    std::uint32_t modifiers = 0;
    bool alternate = false;  // no such items on this desktop: always false
    bool hidden = false;
    bool separator = false;
    bool hasSubmenu = false;
    std::vector<Item> submenu;
    bool isWindowsMenu = false;  // the submenu is the window's "ウインドウ" menu
};

const std::set<std::string>& editActions();
const std::set<std::string>& viewActions();

// "閉じる", "w", exactly Command among Shift, Control, Option and Command, not alternate, and an
// action other than "performClose:" (or none).
bool isOwnCloseItem(const Item& item);
// The Windows menu, or a menu that holds an own Close item.
bool holdsOwnCloseItem(const std::vector<Item>& menu, bool isWindowsMenu);
// Any item at any depth with an action of the set; an item's own action before its submenu.
bool containsAction(const std::vector<Item>& menu, const std::set<std::string>& actions);
// The visible items that are not separators, when there are some and every one is "performClose:".
bool hasOnlyCloseItems(const std::vector<Item>& menu);
// Whether a top-level menu (not the first) is hidden: editing, view, only-close or nothing.
bool shouldHide(const std::vector<Item>& menu);
// The last own Close item, searching from the end.
std::optional<std::size_t> keeper(const std::vector<Item>& menu);

// "title[a,b]" over the non-separator items of the submenu.
std::string describeMenu(const Item& topLevel);
// "title(action key=w mod=1048576 alt=false hidden=false)"
std::string describeItem(const Item& item);

}  // namespace MenuRules
