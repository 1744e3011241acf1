#pragma once
// Keeps the window's menu bar minimal: every top-level menu but the first that offers editing, view
// or nothing-but-close items is hidden, and the "ウインドウ" menu and any menu holding the
// application's own Close item are reduced to that one item. It applies its rules once after
// install, once after any burst of actions added to any menu (and at once to a menu that is to be
// reduced), and at once when a menu is about to show. With the Edit menu hidden its shortcuts do
// not fire, so the tidier serves Ctrl+X, C, V, A, Z and Ctrl+Shift+Z itself by sending the action
// to the focused widget; an action the widget handled swallows the key, so nothing happens twice.
//
// Whoever makes a menu action names it by its objectName ("copy:", "performClose:"…); the window's
// "ウインドウ" menu is the menu named windowsMenuName. Main thread only.
#include "VelmoraDrive/MainMenuTidier/MenuRules.h"

class QKeyEvent;
class QMenu;
class QMenuBar;

namespace MainMenuTidier {

inline constexpr const char* windowsMenuName = "windowMenu";

// Once per process; a second call does nothing. The bar must outlive the process's event loop, or
// be handed to uninstall first.
void install(QMenuBar* bar);
// Runs the rules over the bar now.
void tidy();
// Queues one pass for the next turn of the loop, unless one is queued.
void scheduleTidy();
// The key monitor: true when the event was served and must go no further.
bool handleKeyDown(QKeyEvent* event);

// The bar as the rules see it.
std::vector<MenuRules::Item> mirror(const QMenuBar* bar);
std::vector<MenuRules::Item> mirror(const QMenu* menu);
// Hides every item of the menu but its last own Close item.
void reduceToCloseItem(QMenu* menu);

// For tests: forgets the installation, the logged structure and the remembered item count.
void uninstallForTesting();

}  // namespace MainMenuTidier
