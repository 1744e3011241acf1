/*
 * Checks domain identifiers and makes folder names from display names, both byte by byte.
 */
#include "Platform/FileProvider/Domain.h"

namespace Platform::FileProvider {

bool isValidDomainIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255 || identifier == "." || identifier == "..") return false;
    // Read as unsigned, since bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
    // char and fall below 0x20.
    for (unsigned char c : identifier) {
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string folderNameForDisplayName(std::string_view displayName, std::string_view fallback) {
    std::string out;
    out.reserve(displayName.size());
    for (char c : displayName) out.push_back((c == '/' || c == '\0') ? '_' : c);
    if (out.empty() || out == "." || out == "..") return std::string(fallback);
    return out;
}

}  // namespace Platform::FileProvider
