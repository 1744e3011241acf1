#pragma once
// DriveUpdateService: which release of the Linux client is current, and whether the running copy may
// update, must update or is up to date. Everything but the fetch is a pure function of its arguments.
#include "Platform/Http.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace DriveUpdateService {

// The key of this machine's architecture in a release's "moduleUrl": "x86_64", or "arm64" on aarch64.
std::string architectureKey();

struct ReleaseInfo {
    // One archive address per architecture; a client reads only its own machine's key.
    struct ModuleURL {
        std::optional<std::string> x86_64{};
        std::optional<std::string> arm64{};

        std::optional<std::string> address(std::string_view architecture) const;
        bool operator==(const ModuleURL&) const = default;
    };

    std::optional<std::string> platform{};
    std::optional<std::string> version{};
    std::optional<std::string> minimumVersion{};
    std::optional<ModuleURL> moduleUrl{};

    // Strict decoding: a missing key or null is none, unknown keys are ignored, a wrongly typed
    // field fails the whole record (DecodingError).
    static ReleaseInfo decode(const std::string& body);
    // The same keys, in the same order; fields that are none are left out.
    std::string encode() const;

    // The archive's address for this machine (or the given architecture): https (http only on a
    // loopback host), with a path ending in ".tar.gz" in any letter case; else none.
    std::optional<std::string> downloadURL() const { return downloadURL(architectureKey()); }
    std::optional<std::string> downloadURL(std::string_view architecture) const;

    bool operator==(const ReleaseInfo&) const = default;
};

struct CheckResult {
    enum class Kind { newerVersion, force, noUpdates };

    Kind kind = Kind::noUpdates;
    std::optional<ReleaseInfo> release{};  // set for newerVersion and force

    static CheckResult newerVersion(ReleaseInfo release) { return {Kind::newerVersion, std::move(release)}; }
    static CheckResult force(ReleaseInfo release) { return {Kind::force, std::move(release)}; }
    static CheckResult noUpdates() { return {Kind::noUpdates, std::nullopt}; }
    bool operator==(const CheckResult&) const = default;
};

// "newerVersion", "force" or "noUpdates".
const char* caseName(CheckResult::Kind kind);

// The query of the release request: platform=linux.
const std::vector<std::pair<std::string, std::string>>& installersQuery();

// GET installers?platform=linux below the base URL with only Accept and the client API key (15 s
// idle limit). None when the service answers 404 (no release); throws TransportError, http(status,
// body) for any other refusal, DecodingError for a body that is not a record.
std::optional<ReleaseInfo> fetchReleaseInfo(const std::string& apiKey, Platform::Http::Session& session,
                                            std::stop_token stop = {});

// Dotted versions whose segments are Unicode numeric characters ("7", "1.2.3.4"; not "", "1..2", "1.2b").
bool isValidVersion(std::string_view text);
// The integers a version text is read as: empty segments dropped, each segment's numeric prefix read as
// a signed 64-bit decimal (ASCII digits only), anything unreadable as 0.
std::vector<std::int64_t> versionComponents(std::string_view text);
// -1, 0 or 1; missing positions count as 0 (1.2 == 1.2.0).
int compareVersions(std::string_view a, std::string_view b);

// The decision for the running version (never validated itself) and the fetched record.
CheckResult evaluate(std::string_view runningVersion, const std::optional<ReleaseInfo>& release);
CheckResult evaluate(std::string_view runningVersion, const std::optional<ReleaseInfo>& release,
                     std::string_view architecture);

}  // namespace DriveUpdateService
