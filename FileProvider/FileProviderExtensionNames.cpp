// Item name rules and sync exclusion.
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/PathExtension.h"
#include "Platform/Unicode.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t maximumNameScalars = 191;
constexpr std::array<char32_t, 9> forbiddenCharacters{U'\\', U'/', U':', U'*', U'?', U'"', U'<', U'>', U'|'};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isForbidden(char32_t c) {
    return c <= 0x1F || c == 0x7F || std::find(forbiddenCharacters.begin(), forbiddenCharacters.end(), c) != forbiddenCharacters.end();
}

// No letter outside ASCII folds to a letter of the reserved names.
char asciiUpper(char32_t c) {
    if (c >= U'a' && c <= U'z') return static_cast<char>(c - U'a' + U'A');
    return c < 0x80 ? static_cast<char>(c) : '\0';
}

bool isLineTerminator(char32_t c) {
    return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// "^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$" searched without regard to case, as the platform's
// regular expressions read it: "." stops at a line terminator and "$" also matches before one final
// line terminator (CR LF counting as one).
bool isReservedName(std::u32string scalars) {
    if (scalars.size() >= 2 && scalars[scalars.size() - 2] == U'\r' && scalars.back() == U'\n') {
        scalars.resize(scalars.size() - 2);
    } else if (!scalars.empty() && isLineTerminator(scalars.back())) {
        scalars.pop_back();
    }
    std::size_t stem = 0;
    auto upperAt = [&](std::size_t i) { return i < scalars.size() ? asciiUpper(scalars[i]) : '\0'; };
    std::string three{upperAt(0), upperAt(1), upperAt(2)};
    if (three == "CON" || three == "PRN" || three == "AUX" || three == "NUL") {
        stem = 3;
    } else if ((three == "COM" || three == "LPT") && scalars.size() > 3 && scalars[3] >= U'1' && scalars[3] <= U'9') {
        stem = 4;
    } else {
        return false;
    }
    if (scalars.size() == stem) return true;
    if (scalars[stem] != U'.') return false;
    return std::none_of(scalars.begin() + static_cast<std::ptrdiff_t>(stem), scalars.end(), isLineTerminator);
}

}  // namespace

const std::set<std::string>& FileProviderExtension::excludedFileNames() {
    static const std::set<std::string> names{".DS_Store", ".localized", "Icon\r"};
    return names;
}

const std::set<std::string>& FileProviderExtension::excludedFileExtensions() {
    static const std::set<std::string> extensions{"crdownload", "part", "tmp"};
    return extensions;
}

bool FileProviderExtension::isExcludedFromSync(std::string_view name, bool isFolder) {
    std::string lower = Platform::Unicode::isValidUtf8(name) ? Platform::Unicode::lowercased(name) : std::string(name);
    std::string extension = pathExtension(lower);
    if (isFolder) return extension == "download";
    for (const auto& excluded : excludedFileNames()) {
        if (Platform::Unicode::canonicallyEqual(name, excluded)) return true;
    }
    if (startsWith(name, "~$") || startsWith(name, "._")) return true;
    if (startsWith(lower, ".~lock.") && !lower.empty() && lower.back() == '#') return true;
    return excludedFileExtensions().count(extension) > 0;
}

bool isAllSpaces(std::string_view text) {
    for (char32_t c : Platform::Unicode::toScalars(text)) {
        if (c != U' ' && c != 0x3000) return false;
    }
    return true;
}

bool isValidItemName(std::string_view name) {
    if (name.empty()) return false;
    // Linux names are bytes: a name that is not UTF-8 is refused rather than altered.
    if (!Platform::Unicode::isValidUtf8(name)) return false;
    std::u32string scalars = Platform::Unicode::toScalars(name);
    if (scalars.size() > maximumNameScalars) return false;
    if (std::any_of(scalars.begin(), scalars.end(), isForbidden)) return false;
    if (isAllSpaces(name)) return false;
    if (scalars.back() == U'.' || scalars.back() == U' ') return false;
    return !isReservedName(scalars);
}

std::string invalidNameMessage(std::string_view name, bool reverted) {
    // A name that is not UTF-8 is shown with its bad bytes replaced; the item itself keeps them.
    std::string shown = Platform::Unicode::isValidUtf8(name) ? std::string(name) : Platform::Unicode::decodeLossy(name);
    return shown + "は同期できません。" + "名前に " + "\\ / : * ? \" < > |" + " や末尾のピリオド・空白、" +
           "CON などの予約された名前は使えません（Windows と共通の制限）。" +
           (reverted ? "元の名前に戻しました。" : "名前を変更すると同期されます。");
}
