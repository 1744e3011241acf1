#pragma once
// A file provider domain: one drive the system shows and serves with its own extension instance.
#include "Platform/FileProvider/Bitmask.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform::FileProvider {

struct Domain {
    std::string identifier;
    std::string displayName;

    bool operator==(const Domain&) const = default;
};

// How a removal treats local changes that were not sent yet.
enum class DomainRemovalMode : std::uint8_t {
    removeAll = 0,              // the local copies go with the domain
    preserveDirtyUserData = 1,  // unsent files are kept in a folder the removal names
};

enum class DisconnectionOptions : std::uint32_t {
    none = 0,
    temporary = 1,  // the registration stays and a reconnection resumes the domain
};
VELMORA_BITMASK_OPERATORS(DisconnectionOptions)

// Whether an identifier can name a domain: not empty, at most 255 bytes, valid as one path
// component ("/", NUL, "." and ".." refused) and free of control characters.
bool isValidDomainIdentifier(std::string_view identifier);
// A display name as the name of one folder: "/" and NUL become "_"; an empty name, "." and ".."
// give `fallback`.
std::string folderNameForDisplayName(std::string_view displayName, std::string_view fallback);

}  // namespace Platform::FileProvider
