#pragma once
// Writing desktop entry files (launchers, autostart entries): values escaped as strings, and the
// Exec key's program quoted so that no character of a path reads as a field code, a shell word
// break or a variable.
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform::DesktopEntry {

// A value of type string: backslash, line breaks and tabs escaped. Throws std::invalid_argument for
// other control characters and for text that is not UTF-8.
std::string escapeString(std::string_view value);
// One argument of an Exec value, ready to write after "Exec=": always in double quotes, with '"',
// '`', '$' and '\\' escaped inside the quotes, the string escaping applied on top, and '%' doubled.
// Throws std::invalid_argument for control characters and for text that is not UTF-8.
std::string execArgument(std::string_view argument);

// The entry that starts a program: [Desktop Entry] with Type=Application, Name, Exec (the program,
// no arguments) and Terminal=false, plus the extra lines given ("Key=value\n" each, already escaped).
std::string applicationEntry(std::string_view name, const std::filesystem::path& program,
                             std::string_view extraLines = {});

}  // namespace Platform::DesktopEntry
