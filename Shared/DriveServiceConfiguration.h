#pragma once
// The service settings that all three programs share: the API base URL (ending in "/api/v1/"), the
// client API key, the single sign-on web domain, the help site, an optional CA file for private
// deployments and the update signature's trust. They live in $XDG_CONFIG_HOME/VelmoraDrive/service.json;
// the repository holds no key.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

struct DriveServiceConfiguration {
    std::string apiBaseURL;
    std::string apiKey;
    std::string ssoWebDomain;
    std::string helpURL;
    std::optional<std::string> caFile;
    // What a downloaded update must be signed with: the pinned root certificate (PEM text) and the
    // team id in the signing certificate's OU. Without both, every update is refused.
    std::optional<std::string> updateRootCertificate{};
    std::optional<std::string> updateTeamId{};

    struct Error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    static std::filesystem::path fileURL();
    // Reads and checks the file; throws Error with a clear text when it is missing or wrong.
    static DriveServiceConfiguration load();
    // The configuration of this process, read once; nothing when it cannot be loaded.
    static std::optional<DriveServiceConfiguration> shared();
    static void resetSharedForTesting();

    // Checks a parsed configuration: https everywhere, http only on loopback hosts.
    void validate() const;
};

// True for URLs this system may fetch: https, or http on 127.0.0.1, ::1 or localhost.
bool isAllowedServiceURL(const std::string& url);
