/*
 * Works out the folders the drives use and reads or changes the list of registered domains. The
 * registration functions all go through locked(), which holds one lock file while it opens
 * domains.json afresh and runs the caller's body on it. Nothing is cached between calls, so each
 * sees what the last holder of the lock left, and a check and the change that depends on it belong
 * in the same body.
 */
#include "FileProviderMount/DomainLocations.h"

#include "FileProviderHost/DomainRegistry.h"
#include "FileProviderMount/ManagerProtocol.h"
#include "Platform/Defaults.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/SafePath.h"
#include "Shared/DriveSharedState.h"

#include <unistd.h>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

namespace FileProviderMount {

std::optional<DomainLocations> DomainLocations::standard() {
    auto container = Platform::Environment::applicationGroupContainer(DriveSharedState::appGroupIdentifier());
    auto home = Platform::Environment::homeDirectory();
    auto runtime = ManagerProtocol::runtimeDirectory();
    // These three have no fallback, unlike the setting read below.
    if (!container || !home || !runtime) return std::nullopt;
    DomainLocations locations;
    locations.dataDirectory = *container / "FileProvider";
    locations.runtimeDirectory = *runtime;
    locations.userVisibleDirectory = *home;
    // A settings store that cannot be read must not keep the drives from starting: the home folder
    // set above stays in force.
    try {
        auto setting = Platform::Defaults::suite(DriveSharedState::appGroupIdentifier())->stringValue(userVisibleDirectorySetting);
        // A relative path is ignored, as it would mean another folder in each process's working
        // directory. Normalizing works on the text alone: "/data/x/../drives" becomes
        // "/data/drives", without resolving symbolic links.
        if (setting && fs::path(*setting).is_absolute()) locations.userVisibleDirectory = fs::path(*setting).lexically_normal();
    } catch (const std::exception&) {
    }
    return locations;
}

fs::path DomainLocations::hostDirectory(const std::string& domainIdentifier) const {
    return Platform::SafePath::join(dataDirectory / "hosts", domainIdentifier);
}

namespace DomainRegistrations {

namespace {

// The registrations under their lock. The lock lives in the runtime folder, so a data folder left
// without a registration can go; only a new registration makes the data folder.
template <typename Body>
auto locked(const DomainLocations& locations, bool forWriting, Body&& body) {
    // The folder must exist before the lock file in it can be opened.
    Platform::Files::makePrivateDirectory(locations.runtimeDirectory);
    Platform::Files::FileLock lock(locations.runtimeDirectory / "domains.lock");
    lock.lock();
    if (forWriting) Platform::Files::makePrivateDirectory(locations.dataDirectory);
    // Opened only once the lock is held. Being declared after the lock, it is also destroyed
    // before the lock is let go.
    FileProviderHost::DomainRegistry registry(locations.dataDirectory / "domains.json");
    return body(registry);
}

}  // namespace

std::vector<FP::Domain> all(const DomainLocations& locations) {
    return locked(locations, false, [](FileProviderHost::DomainRegistry& registry) {
        std::vector<FP::Domain> out;
        for (const auto& record : registry.all()) out.push_back(record.domain);
        return out;
    });
}

std::optional<FP::Domain> find(const DomainLocations& locations, const std::string& identifier) {
    // The return type is spelled out because the two returns, a domain and nullopt, would not
    // deduce to one type.
    return locked(locations, false, [&](FileProviderHost::DomainRegistry& registry) -> std::optional<FP::Domain> {
        if (auto record = registry.find(identifier)) return record->domain;
        return std::nullopt;
    });
}

void put(const DomainLocations& locations, const FP::Domain& domain) {
    locked(locations, true, [&](FileProviderHost::DomainRegistry& registry) {
        // The record is written as active whatever state an earlier one had.
        registry.put(FileProviderHost::DomainRecord{domain, FileProviderHost::DomainRecord::State::active, {}});
        return 0;
    });
}

void remove(const DomainLocations& locations, const std::string& identifier) {
    locked(locations, false, [&](FileProviderHost::DomainRegistry& registry) {
        // An unknown identifier is a no-op. Lookup and removal share one hold of the lock, so no
        // other process using it can change the entry in between.
        if (registry.find(identifier)) registry.remove(identifier);
        return 0;
    });
}

void removeEmptyDataDirectory(const DomainLocations& locations) {
    locked(locations, false, [&](FileProviderHost::DomainRegistry& registry) {
        // Checked under the lock, so a new registration cannot slip in between this test and the
        // removals.
        if (!registry.all().empty()) return 0;
        // Only what is empty goes: a host folder still there (its process stopping) stays.
        std::error_code ec;
        // The order matters, as rmdir takes only empty folders: the file and "hosts" go before the
        // folder that contains them. If one host folder is left, both rmdir calls fail and the two
        // folders stay, while domains.json is gone. Failures are ignored, including that of a file
        // that never existed.
        fs::remove(locations.dataDirectory / "domains.json", ec);
        ::rmdir((locations.dataDirectory / "hosts").c_str());
        ::rmdir(locations.dataDirectory.c_str());
        return 0;
    });
}

}  // namespace DomainRegistrations

}  // namespace FileProviderMount
