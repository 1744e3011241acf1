/*
 * Rewrites a text in one pass from left to right. At each position the table is tried in order,
 * and the first entry that passes the boundary checks adds its replacement; otherwise one byte is
 * copied. Replacements are not scanned again.
 */
#include "Platform/PlatformWords.h"

#include <array>
#include <utility>

namespace Platform::PlatformWords {

namespace {
// Longer words first, so "「アプリケーション」フォルダ" is not taken apart by a shorter one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table{{
    {"「アプリケーション」フォルダ", applicationsFolder},
    {"アプリケーションフォルダ", applicationsFolder},
    {"ディスクイメージ（dmg）", updateArchive},
    {"システム設定", systemSettings},
    {"この Mac", thisComputer},
    {"macOS", operatingSystem},
    {"Finder", fileManager},
}};

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string adapt(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto& [theirs, ours] : table) {
            if (text.substr(i, theirs.size()) != theirs) continue;
            std::size_t end = i + theirs.size();
            // A Latin word at a word boundary only ("Finders" is not "Finder").
            if (isAsciiLetter(theirs.back()) && end < text.size() && isAsciiLetter(text[end])) continue;
            // The same boundary check on the left: "MyFinder" stays as it is.
            if (isAsciiLetter(theirs.front()) && !out.empty() && isAsciiLetter(out.back())) continue;
            // Bytes from 0x80 up belong to non-ASCII UTF-8 characters. The blank already written
            // is dropped after such a character or at the start of the output, but "Open Finder"
            // keeps it.
            if (isAsciiLetter(theirs.front()) && !out.empty() && out.back() == ' ' &&
                (out.size() < 2 || static_cast<unsigned char>(out[out.size() - 2]) >= 0x80)) {
                out.pop_back();
            }
            out += ours;
            // Skips the following blank only before a non-ASCII character: "Finder で" loses it,
            // "Finder 2" keeps it.
            if (isAsciiLetter(theirs.back()) && end + 1 < text.size() && text[end] == ' ' &&
                static_cast<unsigned char>(text[end + 1]) >= 0x80) {
                ++end;
            }
            i = end;
            replaced = true;
            break;
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

}  // namespace Platform::PlatformWords
