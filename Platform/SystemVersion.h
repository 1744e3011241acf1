#pragma once
// The operating system's human-readable version, as reports name it: the distribution's pretty
// name and the kernel release.
#include <filesystem>
#include <string>

namespace Platform::SystemVersion {

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64": PRETTY_NAME of os-release (/etc, else
// /usr/lib; "Linux" when neither names one), then the kernel release when uname answers.
std::string operatingSystemVersionString();

// The PRETTY_NAME of an os-release file (quotes and backslash escapes removed); empty when absent.
std::string prettyName(const std::filesystem::path& osRelease);

}  // namespace Platform::SystemVersion
