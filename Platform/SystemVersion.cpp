/*
 * Puts together one line of text from an os-release file and uname. A missing file, a missing key
 * and an empty value all come back as an empty string, which sends operatingSystemVersionString on
 * to its next source. The file is scanned through views into the text read, and the matching value
 * is copied while its quoting is removed.
 */
#include "Platform/SystemVersion.h"

#include "Platform/Files.h"

#include <sys/utsname.h>

namespace Platform::SystemVersion {

namespace {

// A shell-style value of os-release: quoted with " or ', or bare; a backslash escapes the next character.
std::string unquote(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    std::string out;
    // The quote character now open, or 0 outside quotes. The other kind is plain text meanwhile,
    // so "it's" keeps its apostrophe.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            // Taking the next character here keeps an escaped quote from closing the value. Inside
            // single quotes, or at the very end, a backslash stays as text.
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string prettyName(const std::filesystem::path& osRelease) {
    auto text = Files::readAll(osRelease);
    if (!text) return {};
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a line feed must end the loop: npos + 1 wraps to 0, which would scan
        // the same text again without end.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        constexpr std::string_view key = "PRETTY_NAME=";
        if (line.substr(0, key.size()) == key) return unquote(line.substr(key.size()));
    }
    return {};
}

std::string operatingSystemVersionString() {
    std::string name = prettyName("/etc/os-release");
    if (name.empty()) name = prettyName("/usr/lib/os-release");
    if (name.empty()) name = "Linux";
    utsname system{};
    if (::uname(&system) == 0 && system.release[0] != '\0') name += std::string(", Linux ") + system.release;
    return name;
}

}  // namespace Platform::SystemVersion
