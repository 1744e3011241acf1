/*
 * Builds the text of a desktop entry in memory. applicationEntry() passes the name through
 * escapeString() and the program path through execArgument(), then appends the caller's lines
 * unchanged. Both escapers check for UTF-8 first and throw std::invalid_argument rather than
 * return a partly escaped value.
 */
#include "Platform/Desktop/DesktopEntry.h"

#include "Platform/Unicode.h"

#include <stdexcept>

namespace Platform::DesktopEntry {

namespace {
void requireText(std::string_view value) {
    if (!Unicode::isValidUtf8(value)) throw std::invalid_argument("not UTF-8 text");
}
}  // namespace

std::string escapeString(std::string_view value) {
    requireText(value);
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character
            // would be negative there and count as below 0x20.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw std::invalid_argument("control character");
            out.push_back(c);
        }
    }
    return out;
}

std::string execArgument(std::string_view argument) {
    requireText(argument);
    std::string quoted = "\"";
    for (char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw std::invalid_argument("control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The string escaping is undone before the quoting is read, so each backslash is written twice;
    // a literal '%' is "%%" because '%' starts a field code.
    std::string out;
    out.reserve(quoted.size() * 2);
    // Example: the argument a$b 5% is "a\$b 5%" after quoting and leaves this loop as "a\\$b 5%%".
    // One backslash in the argument ends up as four.
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

std::string applicationEntry(std::string_view name, const std::filesystem::path& program, std::string_view extraLines) {
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + escapeString(name) + "\nExec=" +
                        execArgument(program.string()) + "\nTerminal=false\n";
    entry += extraLines;
    return entry;
}

}  // namespace Platform::DesktopEntry
