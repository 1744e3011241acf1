#pragma once
// DriveKeychain: the programs' generic-password items (the session of each account and the device
// credential), all of the service "com.ostrane-storage.velmora.drive" in the application group's
// access group. Failures other than a missing item are logged with their status; no secret is.
#include "Platform/Keychain.h"

#include <optional>
#include <string>

namespace DriveKeychain {

inline constexpr const char* service = "com.ostrane-storage.velmora.drive";

// Service, account and access group of the item.
Platform::Keychain::Query baseQuery(const std::string& account);
// The item's bytes; nothing when there is no item or the keychain failed (logged).
std::optional<std::string> read(const std::string& account);
// Reads the item as read does and keeps nothing of it but the keychain's status: success, or
// itemNotFound when there is none (both: the keychain can be read now).
Platform::Keychain::Status readStatus(const std::string& account);
// The keychain's status of this process's last read; none before the first.
std::optional<Platform::Keychain::Status> lastReadStatus();
// Adds the item, or replaces its bytes when it exists; false when the keychain refused (logged).
bool save(const std::string& bytes, const std::string& account);
// Deletes the one item; answers the keychain's status.
Platform::Keychain::Status deleteItem(const std::string& account);
// Deletes every item of the service in the access group (every session and the device credential).
void deleteAll();

}  // namespace DriveKeychain
