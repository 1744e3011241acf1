#pragma once
// The action extension's file-manager entries as the install writes them: the install scripts read
// these names from here (cmake/FileManagerEntries.cmake), so the install and the uninstall name the
// same files.
//   <data>/nautilus/scripts/<title>                        one script per action, named after its title
//   <data>/kio/servicemenus/<bundle identifier><suffix>    the Dolphin service menu
#include <array>

namespace FileManagerEntries {

inline constexpr const char* protectTitle = "ファイルを保護する";
inline constexpr const char* unprotectTitle = "ファイルの保護を解除する";
inline constexpr std::array<const char*, 2> scriptNames{protectTitle, unprotectTitle};
inline constexpr const char* serviceMenuSuffix = ".fpui.desktop";

}  // namespace FileManagerEntries
