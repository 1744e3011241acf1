#pragma once
// Where the drives' processes and the application meet: the registrations and each domain's host
// folder (private data), the sockets and locks (the runtime folder) and the folder where drives
// appear to the user.
#include "Platform/FileProvider/Domain.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace FileProviderMount {

struct DomainLocations {
    // <app group container>/FileProvider: domains.json and one host folder per domain.
    std::filesystem::path dataDirectory;
    // $XDG_RUNTIME_DIR/velmora-drive: the sockets and the one-process-per-domain locks.
    std::filesystem::path runtimeDirectory;
    // The home folder, unless the shared setting `userVisibleDirectorySetting` names another.
    std::filesystem::path userVisibleDirectory;

    // The standard places for this user; none without a home or a private runtime folder.
    static std::optional<DomainLocations> standard();
    // A domain's host folder (the identifier joined safely).
    std::filesystem::path hostDirectory(const std::string& domainIdentifier) const;
};

// The shared setting (an absolute path) of the folder where drives appear.
inline constexpr const char* userVisibleDirectorySetting = "FileProviderUserVisibleDirectory";

// The domains the application registered, kept in domains.json of the data folder and changed
// under a file lock (in the runtime folder), as the application and the domains' processes read it
// at once.
namespace DomainRegistrations {
std::vector<Platform::FileProvider::Domain> all(const DomainLocations& locations);
std::optional<Platform::FileProvider::Domain> find(const DomainLocations& locations, const std::string& identifier);
void put(const DomainLocations& locations, const Platform::FileProvider::Domain& domain);
void remove(const DomainLocations& locations, const std::string& identifier);
// With no domain registered, the data folder goes (its registrations file, and the host folders'
// folder when empty), so a removed last drive leaves nothing behind.
void removeEmptyDataDirectory(const DomainLocations& locations);
}  // namespace DomainRegistrations

}  // namespace FileProviderMount
