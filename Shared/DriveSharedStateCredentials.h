#pragma once
// DriveSharedState: the signed-in session and the device credential. Both live only in the keychain
// (DriveKeychain); the JSON files that older versions kept (session.json, device.json) are imported
// once and removed. No operation here throws, and none writes a token to a file or a log line.
#include "Platform/Clock.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace DriveSharedState {

struct Session {
    std::string domain;
    std::string loginId;
    std::string accessToken;
    std::string refreshToken;
    std::optional<std::int64_t> userId;
    // When a rotation last renewed the pair.
    std::optional<Platform::TimePoint> refreshedAt;
    // The deepest folder level the service allows this user, as reported at sign-in.
    std::optional<std::int64_t> maxFolderDepth;

    bool operator==(const Session&) const = default;
    // Strict decoding (throws DecodingError); dates as seconds since 1 January 2001.
    static Session fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
    Account account() const { return Account{domain, loginId, userId}; }
};

struct DeviceCredential {
    std::string deviceToken;

    bool operator==(const DeviceCredential&) const = default;
    static DeviceCredential fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
};

// "production/<account key>/session" of the current account, or "production/legacy/session"
// while no account is current.
std::string sessionKeychainAccount();
// The device credential's keychain account and its old file (device.json of the state directory).
inline constexpr const char* deviceKeychainAccount = "production/device";
std::filesystem::path legacyDeviceFile();

// The current account's session (keychain item, else a session.json of older versions, imported).
// The item comes from this program's copy while the keychain stamp is unchanged (DriveKeychain::read).
std::optional<Session> loadSession();
// loadSession from the keychain itself, for a change made from what is stored (a rotation under the
// token lock): a copy could lag behind another program's change by the moment its stamp takes.
std::optional<Session> reloadSession();
void saveSession(const Session& session);
// saveSession that tells whether the keychain took the session (a locked keyring whose unlock was
// cancelled does not): a sign-in that cannot keep its session has not happened.
bool storeSession(const Session& session);
// The keychain item wins; without one the old file is read, stored in the keychain and removed
// once stored. An item that does not decode is no session (the file is not consulted).
std::optional<Session> readSession(const std::string& keychainAccount, const std::filesystem::path& legacyFile);
// Stores the session in the keychain only; the old file is removed once the keychain holds it.
void writeSession(const Session& session, const std::string& keychainAccount, const std::filesystem::path& legacyFile);

std::optional<DeviceCredential> loadDeviceCredential(const std::string& keychainAccount,
                                                     const std::filesystem::path& legacyFile);
void saveDeviceCredential(const DeviceCredential& credential, const std::string& keychainAccount,
                          const std::filesystem::path& legacyFile);
// loadDeviceCredential(deviceKeychainAccount, legacyDeviceFile()).
std::optional<DeviceCredential> loadDeviceCredential();

// Records the user id in the stored session when it has none (under the state lock). A session
// that has one keeps it.
void fillMissingUserId(std::int64_t userId);

// The local part of signing out: deletes the current account's session item and its session.json,
// auth-expired.json and device-restriction.json. The device credential and everything else stay.
void signOutCleanup();

}  // namespace DriveSharedState
