/*
 * Loads the service settings from a JSON file and refuses them unless the URLs, the key and the
 * domain pass fixed checks. load() reads, parses and validates; shared() keeps its outcome for the
 * process under a mutex and turns an Error into an absent value. The URL checks all rest on one
 * small splitter.
 */
#include "Shared/DriveServiceConfiguration.h"

#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Shared/JSONCoding.h"

#include <algorithm>
#include <mutex>

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// scheme://host[:port]/path → (scheme, host, rest); host without brackets.
bool splitURL(const std::string& url, std::string& scheme, std::string& host, std::string& path) {
    auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    scheme = lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    path = slash == std::string::npos ? "" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    // An IPv6 address holds colons itself, so it is taken from between its brackets: "[::1]:8080"
    // gives "::1".
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    host = lower(host);
    return !host.empty();
}

std::mutex sharedMutex;
bool sharedLoaded = false;
std::optional<DriveServiceConfiguration> sharedValue;

}  // namespace

bool isAllowedServiceURL(const std::string& url) {
    std::string scheme, host, path;
    if (!splitURL(url, scheme, host, path)) return false;
    if (scheme == "https") return true;
    return scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost");
}

fs::path DriveServiceConfiguration::fileURL() {
    auto config = Platform::Environment::configHome().value_or(fs::temp_directory_path());
    return config / "VelmoraDrive" / "service.json";
}

void DriveServiceConfiguration::validate() const {
    std::string scheme, host, path;
    if (!splitURL(apiBaseURL, scheme, host, path) || !isAllowedServiceURL(apiBaseURL)) {
        throw Error("apiBaseURL must be an https URL (http only on 127.0.0.1, ::1 or localhost)");
    }
    // The length is tested first, since size() - 8 would wrap around for a shorter path. The path
    // still carries any query or fragment, so "/x?y=/api/v1/" passes the suffix test and is
    // refused only by the search for "?" and "#".
    if (path.size() < 8 || path.compare(path.size() - 8, 8, "/api/v1/") != 0 || path.find_first_of("?#") != std::string::npos) {
        throw Error("apiBaseURL must end in /api/v1/");
    }
    // The range 0x21 to 0x7E leaves out the space, line breaks and other control characters.
    if (apiKey.empty() || !std::all_of(apiKey.begin(), apiKey.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; })) {
        throw Error("apiKey must be printable ASCII without blanks");
    }
    if (!ssoWebDomain.empty() &&
        !std::all_of(ssoWebDomain.begin(), ssoWebDomain.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; })) {
        throw Error("ssoWebDomain must be a host name");
    }
    if (!helpURL.empty() && !isAllowedServiceURL(helpURL)) throw Error("helpURL must be an https URL");
}

DriveServiceConfiguration DriveServiceConfiguration::load() {
    fs::path file = fileURL();
    auto text = Platform::Files::readAll(file);
    if (!text) throw Error("no service configuration at " + file.string());
    DriveServiceConfiguration c;
    try {
        auto j = JSONCoding::parse(*text);
        JSONCoding::requireObject(j, "service configuration");
        c.apiBaseURL = JSONCoding::requiredString(j, "apiBaseURL");
        c.apiKey = JSONCoding::requiredString(j, "apiKey");
        // Absent and empty read alike from here on, and validate() skips its check for both.
        c.ssoWebDomain = JSONCoding::optionalString(j, "ssoWebDomain").value_or("");
        c.helpURL = JSONCoding::optionalString(j, "helpURL").value_or("");
        c.caFile = JSONCoding::optionalString(j, "caFile");
        c.updateRootCertificate = JSONCoding::optionalString(j, "updateRootCertificate");
        c.updateTeamId = JSONCoding::optionalString(j, "updateTeamId");
    } catch (const DecodingError& e) {
        // Decoding failures become Error, the one type that shared() catches.
        throw Error("unreadable service configuration " + file.string() + ": " + e.what());
    }
    c.validate();
    return c;
}

std::optional<DriveServiceConfiguration> DriveServiceConfiguration::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedLoaded) {
        // Set before the attempt, so a failed load is remembered too and later calls answer
        // nothing without reading the file again.
        sharedLoaded = true;
        try {
            sharedValue = load();
        } catch (const Error&) {
            sharedValue.reset();
        }
    }
    return sharedValue;
}

void DriveServiceConfiguration::resetSharedForTesting() {
    std::lock_guard lock(sharedMutex);
    sharedLoaded = false;
    sharedValue.reset();
}
