/*
 * Turns the session and the device credential into JSON text and back, and moves that text in and
 * out of the keychain. Loads end in readRecord and stores in writeRecord, which share one rule:
 * the old JSON file goes only after the keychain has accepted the record. The current account
 * picks both the session's keychain account and its old file, so the same call reaches another
 * item once the account changes. fillMissingUserId shows the order for changing a stored session:
 * take the state lock, reload, check, save.
 */
#include "Shared/DriveSharedStateCredentials.h"

#include "Shared/DriveKeychain.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/JSONCoding.h"

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {

std::optional<double> optionalNumber(const nlohmann::json& object, const char* key) {
    const auto* value = JSONCoding::member(object, key);
    // An absent field and a malformed one are treated differently: the first leaves the value
    // empty, while the second throws and so costs the whole record, because readRecord and
    // decodeRecord turn the exception into nothing.
    if (!value) return std::nullopt;
    if (!value->is_number()) throw DecodingError(std::string(key) + " is not a number");
    return value->get<double>();
}

template <typename Record>
std::optional<Record> decodeRecord(const std::string& bytes) {
    // Broken JSON and a missing required field end the same way, so a caller cannot tell a damaged
    // record from an absent one.
    try {
        return Record::fromJSON(JSONCoding::parse(bytes));
    } catch (...) {
        return std::nullopt;
    }
}

template <typename Record>
std::optional<std::string> encodeRecord(const Record& record) {
    // An encoding failure becomes an empty result, which lets writeRecord stop before it touches
    // the keychain or the old file.
    try {
        return JSONCoding::dump(record.toJSON());
    } catch (...) {
        return std::nullopt;
    }
}

void removeFile(const fs::path& file) {
    // With an error code, fs::remove reports failure instead of throwing, and a file that is
    // already gone is no error. The outcome is ignored on purpose of the call sites, which have
    // nothing to do differently.
    std::error_code ec;
    fs::remove(file, ec);
}

// The keychain item (this program's copy unless `fresh`), or else the file of older versions, which
// is moved into the keychain.
template <typename Record>
std::optional<Record> readRecord(const std::string& keychainAccount, const fs::path& legacyFile, bool fresh = false) {
    // Only an empty answer from the keychain leads on to the old file. Bytes that are present
    // settle the result here, even when they do not decode, so an older file cannot replace a
    // newer item.
    if (auto bytes = fresh ? DriveKeychain::readFresh(keychainAccount) : DriveKeychain::read(keychainAccount)) {
        return decodeRecord<Record>(*bytes);
    }
    auto json = readJSON(legacyFile);
    if (!json) return std::nullopt;
    std::optional<Record> record;
    try {
        record = Record::fromJSON(*json);
    } catch (...) {
        return std::nullopt;
    }
    // The file stays until the keychain holds its record, so a failed import is tried again later.
    if (auto bytes = encodeRecord(*record); bytes && DriveKeychain::save(*bytes, keychainAccount)) {
        removeFile(legacyFile);
        DriveLog::log(DriveLog::Level::info, "keychain: " + legacyFile.filename().string() + " を Keychain へ移行");
    }
    // The record is returned whether or not the import worked, so a keychain that refuses the save
    // still leaves the caller with what the file held.
    return record;
}

template <typename Record>
bool writeRecord(const Record& record, const std::string& keychainAccount, const fs::path& legacyFile) {
    auto bytes = encodeRecord(record);
    if (!bytes) return false;
    // A refused save returns with the old file untouched, so a later read that finds no item can
    // still import it.
    if (!DriveKeychain::save(*bytes, keychainAccount)) return false;
    // Once the new record is stored, the old file has to go: if the item were deleted later,
    // readRecord would import the outdated record from it.
    removeFile(legacyFile);
    return true;
}

fs::path legacySessionFile() { return currentAccountDirectory() / "session.json"; }

}  // namespace

// MARK: Records

Session Session::fromJSON(const nlohmann::json& j) {
    const auto& object = JSONCoding::requireObject(j, "Session");
    Session session;
    session.domain = JSONCoding::requiredString(object, "domain");
    session.loginId = JSONCoding::requiredString(object, "loginId");
    session.accessToken = JSONCoding::requiredString(object, "accessToken");
    session.refreshToken = JSONCoding::requiredString(object, "refreshToken");
    session.userId = JSONCoding::optionalInt64(object, "userId");
    // The stored number counts from 2001, not 1970: 700000000 becomes Unix time 1678307200 after
    // 978307200 is added. Without the key, refreshedAt stays empty.
    if (auto seconds = optionalNumber(object, "refreshedAt")) session.refreshedAt = dateFromReferenceSeconds(*seconds);
    session.maxFolderDepth = JSONCoding::optionalInt64(object, "maxFolderDepth");
    return session;
}

nlohmann::ordered_json Session::toJSON() const {
    nlohmann::ordered_json out;
    out["domain"] = domain;
    out["loginId"] = loginId;
    out["accessToken"] = accessToken;
    out["refreshToken"] = refreshToken;
    JSONCoding::put(out, "userId", userId);
    // An unset date leaves the key out altogether, which optionalNumber reads back as empty, so a
    // session survives the round trip unchanged in this respect.
    if (refreshedAt) out["refreshedAt"] = referenceSeconds(*refreshedAt);
    JSONCoding::put(out, "maxFolderDepth", maxFolderDepth);
    return out;
}

DeviceCredential DeviceCredential::fromJSON(const nlohmann::json& j) {
    const auto& object = JSONCoding::requireObject(j, "DeviceCredential");
    return DeviceCredential{JSONCoding::requiredString(object, "deviceToken")};
}

nlohmann::ordered_json DeviceCredential::toJSON() const {
    nlohmann::ordered_json out;
    out["deviceToken"] = deviceToken;
    return out;
}

// MARK: Session

std::string sessionKeychainAccount() {
    auto account = currentAccount();
    return "production/" + (account ? accountKey(*account) : std::string("legacy")) + "/session";
}

std::optional<Session> loadSession() {
    // A domain whose account cannot be found must not borrow the state directory's session.
    if (isAccountSelectionUnresolved()) return std::nullopt;
    return readSession(sessionKeychainAccount(), legacySessionFile());
}

std::optional<Session> reloadSession() {
    // The guard is repeated here because readRecord knows nothing of accounts and would read
    // whichever item it is given.
    if (isAccountSelectionUnresolved()) return std::nullopt;
    return readRecord<Session>(sessionKeychainAccount(), legacySessionFile(), true);
}

void saveSession(const Session& session) { writeSession(session, sessionKeychainAccount(), legacySessionFile()); }

bool storeSession(const Session& session) { return writeRecord(session, sessionKeychainAccount(), legacySessionFile()); }

std::optional<Session> readSession(const std::string& keychainAccount, const fs::path& legacyFile) {
    return readRecord<Session>(keychainAccount, legacyFile);
}

void writeSession(const Session& session, const std::string& keychainAccount, const fs::path& legacyFile) {
    writeRecord(session, keychainAccount, legacyFile);
}

// MARK: Device credential

fs::path legacyDeviceFile() { return stateDirectory() / "device.json"; }

std::optional<DeviceCredential> loadDeviceCredential(const std::string& keychainAccount, const fs::path& legacyFile) {
    return readRecord<DeviceCredential>(keychainAccount, legacyFile);
}

void saveDeviceCredential(const DeviceCredential& credential, const std::string& keychainAccount,
                          const fs::path& legacyFile) {
    writeRecord(credential, keychainAccount, legacyFile);
}

std::optional<DeviceCredential> loadDeviceCredential() {
    return loadDeviceCredential(deviceKeychainAccount, legacyDeviceFile());
}

// MARK: User id and sign-out

void fillMissingUserId(std::int64_t userId) {
    // The read, the check and the save form one step under the lock. Otherwise a session that
    // another lock holder saved in between would be overwritten by the older copy, tokens
    // included.
    withStateLock([&] {
        auto session = reloadSession();
        if (!session || session->userId) return;
        session->userId = userId;
        saveSession(*session);
    });
}

void signOutCleanup() {
    // Both this item and session.json must go: with the item alone deleted, the next load would
    // import the file and bring the session back. Item and directory are derived from the current
    // account, so this has to run while the account being signed out is still the current one.
    DriveKeychain::deleteItem(sessionKeychainAccount());
    fs::path dir = currentAccountDirectory();
    for (const char* name : {"session.json", "auth-expired.json", "device-restriction.json"}) removeFile(dir / name);
}

}  // namespace DriveSharedState
