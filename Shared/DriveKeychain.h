#pragma once
// DriveKeychain: the programs' generic-password items (the session of each account and the device
// credential), all of the service "com.ostrane-storage.velmora.drive" in the application group's
// access group. Failures other than a missing item are logged with their status; no secret is.
//
// Reading an item is a round trip to the Secret Service, and the file provider reads the session for
// every upload. So each program keeps the items it read, and the keychain stamp tells it when to read
// again: a small file in the state directory that every change of an item through this namespace, in
// any program, rewrites with a fresh value once the keychain holds the change. A copy is kept with
// the stamp read before the item itself, so a change that lands between the two reads is read again
// at the next read.
#include "Platform/Keychain.h"

#include <filesystem>
#include <optional>
#include <string>

namespace DriveKeychain {

inline constexpr const char* service = "com.ostrane-storage.velmora.drive";

// Service, account and access group of the item.
Platform::Keychain::Query baseQuery(const std::string& account);
// The item's bytes; nothing when there is no item or the keychain failed (logged). A copy this
// program read while the stamp was as it is now answers without the keychain; a missing item or a
// failed read is never kept.
std::optional<std::string> read(const std::string& account);
// read, from the keychain itself whatever copy this program has (for a change made under a lock
// from what is stored: another program may have changed the item just before).
std::optional<std::string> readFresh(const std::string& account);
// Reads the item from the keychain itself and keeps nothing of it but the keychain's status: success, or
// itemNotFound when there is none (both: the keychain can be read now).
Platform::Keychain::Status readStatus(const std::string& account);
// The same through another keychain than this program's (a bus it might read through): not this
// program's last read, and nothing logged.
Platform::Keychain::Status readStatus(const std::string& account, Platform::Keychain::Backend& through);
// The keychain's status of this process's last read of the keychain itself (a kept copy does not
// count); none before the first.
std::optional<Platform::Keychain::Status> lastReadStatus();
// Adds the item, or replaces its bytes when it exists; false when the keychain refused (logged).
bool save(const std::string& bytes, const std::string& account);
// Deletes the one item; answers the keychain's status.
Platform::Keychain::Status deleteItem(const std::string& account);
// Deletes every item of the service in the access group (every session and the device credential).
void deleteAll();

// The keychain stamp of the current state directory, and its value (made when there is none yet;
// empty when it can be neither read nor made: then nothing is kept).
std::filesystem::path stampFile();
std::string stamp();

}  // namespace DriveKeychain
