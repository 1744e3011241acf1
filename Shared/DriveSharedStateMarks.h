#pragma once
// DriveSharedState: the two per-account marks that outlive one request.
//   auth-expired.json        the stored session's access token was refused for good (its refresh
//                            token was rejected); no program builds a client from it again.
//   device-restriction.json  the service refuses this device; the application pauses syncing.
// Both live in currentAccountDirectory() and are written whole (writeJSON). None of these throws.
#include "Platform/Clock.h"
#include "Shared/DriveDeviceStatus.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace DriveSharedState {

struct AuthExpiry {
    // The SHA-256 digest of the refused access token, 64 lower-case hexadecimal characters (files
    // of earlier versions hold the token itself).
    std::string accessToken;
    Platform::TimePoint detectedAt;
    // When the File Provider extension last asked the user to sign in again.
    std::optional<Platform::TimePoint> lastEscalatedAt;

    bool operator==(const AuthExpiry&) const = default;
    static AuthExpiry fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
};

struct DeviceRestriction {
    DriveDeviceStatus status;
    Platform::TimePoint detectedAt;

    bool operator==(const DeviceRestriction&) const = default;
    static DeviceRestriction fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
};

// What a mark stores for an access token.
std::string authExpiryDigest(const std::string& accessToken);

std::optional<AuthExpiry> loadAuthExpiry();
void saveAuthExpiry(const AuthExpiry& expiry);
// Whether the session's access token is the one marked refused.
bool isAuthExpired(const Session& session);
bool isAccessTokenMarkedExpired(const std::string& accessToken);
// Marks the session's access token refused: logs, writes the mark, queues the re-login
// notification and runs the expiry hook; nothing at all when that token is already marked.
void markAuthExpired(const Session& session);

// The expiry hook: run by markAuthExpired and by the client factory when it meets a marked session.
// Absent unless a program installs one.
void setOnAuthExpired(std::function<void()> hook);
void runOnAuthExpired();

std::optional<DeviceRestriction> loadDeviceRestriction();
// Records the status (under the state lock); true when the stored restriction changed. A status
// already recorded keeps its first detection time and announces nothing.
bool recordDeviceRestriction(DriveDeviceStatus status, bool notify);
// Removes the restriction (under the state lock); true when one was removed.
bool clearDeviceRestriction(bool notify);
// The bodies of the two, for callers that already hold the state lock.
bool recordDeviceRestrictionLocked(DriveDeviceStatus status, bool notify);
bool clearDeviceRestrictionLocked(bool notify);

}  // namespace DriveSharedState
