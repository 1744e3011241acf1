#pragma once
// The words this desktop uses where a text names the tools of the desktop the program was first
// written for. Every such text takes its word from here, so the wording stays one choice; every other
// text stays as written. Views write the text as it has always read and pass it through adapt():
// adapt("ログを Finder で表示") is "ログをファイルマネージャで表示".
#include <string>
#include <string_view>

namespace Platform::PlatformWords {

// The program that shows folders and files ("Finder", also as a row label).
inline constexpr std::string_view fileManager = "ファイルマネージャ";
// The folder the program must be installed in ("「アプリケーション」フォルダ", "アプリケーションフォルダ"):
// the install location of the installed bundle.
inline constexpr std::string_view applicationsFolder = "インストール先のフォルダ";
// This computer ("この Mac").
inline constexpr std::string_view thisComputer = "このコンピュータ";
// The operating system as the user meets it ("macOS": logging in, its notifications).
inline constexpr std::string_view operatingSystem = "デスクトップ";
// The desktop's settings program ("システム設定", also in "システム設定 > 通知").
inline constexpr std::string_view systemSettings = "デスクトップの設定";
// What an update is downloaded as ("ディスクイメージ（dmg）"): the signed archive.
inline constexpr std::string_view updateArchive = "アーカイブ（tar）";

// The text with each of those words replaced by this desktop's. A blank that only set a Latin word
// apart from Japanese text goes with the word ("Finder で開く" → "ファイルマネージャで開く").
std::string adapt(std::string_view text);

}  // namespace Platform::PlatformWords
