/*
 * Builds the fixed three-entry menu from the two callbacks the constructor stored.
 */
#include "VelmoraDrive/Views/MenuBarModel.h"

std::vector<MenuBarEntry> InterimMenuBarModel::entries() const {
    return {MenuBarEntry::item("ウィンドウを表示", showMainWindow_), MenuBarEntry::separator(),
            MenuBarEntry::item("Velmora Drive を終了", terminate_)};
}
