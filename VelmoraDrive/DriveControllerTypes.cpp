/*
 * Turns a sidebar section into its title and back. The reverse lookup compares against rawValue
 * for each entry of allSections, so a new section needs both a case and an array entry.
 */
#include "VelmoraDrive/DriveControllerTypes.h"

namespace DriveControllerTypes {

std::string rawValue(Section section) {
    switch (section) {
        case Section::login: return "ログイン";
        case Section::sync: return "同期状況";
        case Section::notifications: return "通知";
        case Section::settings: return "設定";
        case Section::log: return "ログ";
    }
    return "";
}

std::optional<Section> sectionFromRaw(const std::string& raw) {
    for (Section section : allSections)
        if (rawValue(section) == raw) return section;
    return std::nullopt;
}

}  // namespace DriveControllerTypes
