/*
 * Decides, on plain copies of menus, which menus to hide, which to reduce and which item to keep,
 * and formats menus for the log. The decision to hide combines searches for editing and view
 * actions at any depth with checks for menus that offer nothing else. No function changes its
 * input, and the action sets are constant, so results depend on the arguments alone.
 */
#include "VelmoraDrive/MainMenuTidier/MenuRules.h"

#include <algorithm>

namespace MenuRules {

const std::set<std::string>& editActions() {
    static const std::set<std::string> actions{"undo:",   "redo:",      "cut:",           "copy:",
                                               "paste:",  "selectAll:", "startDictation:", "orderFrontCharacterPalette:"};
    return actions;
}

const std::set<std::string>& viewActions() {
    static const std::set<std::string> actions{"toggleFullScreen:", "toggleToolbarShown:",
                                               "runToolbarCustomizationPalette:", "toggleSidebar:"};
    return actions;
}

bool isOwnCloseItem(const Item& item) {
    constexpr std::uint32_t considered = shift | control | option | command;
    // Modifier bits outside these four are ignored. Ctrl+W passes with 1048576; adding Shift gives
    // 1179648 and fails.
    return item.title == "閉じる" && item.key == "w" && !item.alternate && (item.modifiers & considered) == command &&
           item.action != "performClose:";
}

bool holdsOwnCloseItem(const std::vector<Item>& menu, bool isWindowsMenu) {
    return isWindowsMenu || std::any_of(menu.begin(), menu.end(), isOwnCloseItem);
}

bool containsAction(const std::vector<Item>& menu, const std::set<std::string>& actions) {
    for (const auto& item : menu) {
        // Hidden items count here, unlike in hasOnlyCloseItems, so hiding an item does not change
        // the answer.
        if (!item.action.empty() && actions.contains(item.action)) return true;
        if (item.hasSubmenu && containsAction(item.submenu, actions)) return true;
    }
    return false;
}

bool hasOnlyCloseItems(const std::vector<Item>& menu) {
    bool any = false;
    for (const auto& item : menu) {
        if (item.separator || item.hidden) continue;
        if (item.action != "performClose:") return false;
        any = true;
    }
    return any;
}

bool shouldHide(const std::vector<Item>& menu) {
    // The last test is also true for an empty list, so a menu without items is hidden like one of
    // separators alone.
    return containsAction(menu, editActions()) || containsAction(menu, viewActions()) || hasOnlyCloseItems(menu) ||
           std::all_of(menu.begin(), menu.end(), [](const Item& item) { return item.separator; });
}

std::optional<std::size_t> keeper(const std::vector<Item>& menu) {
    // The comparison uses the value before the decrement: three items are tried as 2, 1, 0, and an
    // empty menu ends at once without the unsigned index being used.
    for (std::size_t i = menu.size(); i-- > 0;)
        if (isOwnCloseItem(menu[i])) return i;
    return std::nullopt;
}

std::string describeMenu(const Item& topLevel) {
    std::string out = topLevel.title + "[";
    bool first = true;
    for (const auto& item : topLevel.submenu) {
        // Skipped before the comma is considered, so a leading separator leaves no stray comma.
        if (item.separator) continue;
        if (!first) out += ",";
        out += item.title;
        first = false;
    }
    return out + "]";
}

std::string describeItem(const Item& item) {
    return item.title + "(" + (item.action.empty() ? std::string("-") : item.action) + " key=" + item.key +
           " mod=" + std::to_string(item.modifiers) + " alt=" + (item.alternate ? "true" : "false") +
           " hidden=" + (item.hidden ? "true" : "false") + ")";
}

}  // namespace MenuRules
