/*
 * Keeps two marks per account as JSON files, one for an expired access token and one for a device
 * restriction, and reports changes in them through the log and notifications. Marking first reads
 * what is stored and returns early when it already says the same, which keeps repeated detections
 * quiet. The expiry mark is tied to one token, so it stops applying when the token is replaced,
 * without being deleted. The restriction has no such tie and must be cleared explicitly; its
 * changes run under the state lock, and the Locked variants serve callers that already hold it.
 */
#include "Shared/DriveSharedStateMarks.h"

#include "Platform/Digest.h"
#include "Shared/DriveLogMessages.h"
#include "Shared/DriveSharedStateFiles.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/JSONCoding.h"

#include <mutex>

namespace fs = std::filesystem;

namespace DriveSharedState {

namespace {

// Missing and mistyped values both throw, and loadRecord then treats the whole mark as absent.
double requiredNumber(const nlohmann::json& object, const char* key) {
    const auto* value = JSONCoding::member(object, key);
    if (!value) throw DecodingError(std::string("missing ") + key);
    if (!value->is_number()) throw DecodingError(std::string(key) + " is not a number");
    return value->get<double>();
}

fs::path authExpiryFile() { return currentAccountDirectory() / "auth-expired.json"; }
fs::path deviceRestrictionFile() { return currentAccountDirectory() / "device-restriction.json"; }

template <typename Record>
std::optional<Record> loadRecord(const fs::path& file) {
    // A missing, unreadable or undecodable file all count as no mark, so the next detection writes
    // a fresh one and reports it again.
    auto json = readJSON(file);
    if (!json) return std::nullopt;
    try {
        return Record::fromJSON(*json);
    } catch (...) {
        return std::nullopt;
    }
}

// Guards the stored hook, which may be set on one thread while another runs it.
std::mutex hookMutex;
std::function<void()>& hookStorage() {
    static std::function<void()> hook;
    return hook;
}

std::string restrictionBody(DriveDeviceStatus status) {
    // The texts differ in who has to act: for notRegistered and rejected the user applies from the
    // login screen, for pending the user waits, and for stopped the owner must resume use. A new
    // status needs its own case here.
    switch (status) {
        case DriveDeviceStatus::notRegistered:
            return "この端末のデバイス制限解除申請が必要です。ログイン画面の「再ログインして申請する」から申請を行ってください。"
                   "未同期の変更は保持され、承認後に自動で送信されます。";
        case DriveDeviceStatus::pending:
            return "デバイス制限解除申請は承認待ちです。オーナーの承認後、同期は自動で再開します。"
                   "作業中のファイルは保存できますが、承認されるまでサーバーには反映されません。";
        case DriveDeviceStatus::rejected:
            return "この端末のデバイス制限解除申請は却下されました。ログイン画面の「再ログインして申請する」から内容を確認のうえ"
                   "再申請するか、オーナーにお問い合わせください。未同期の変更は保持され、承認後に自動で送信されます。";
        case DriveDeviceStatus::stopped:
            return "この端末は利用停止中です。オーナーに利用再開を依頼してください。作業中のファイルは保存できますが、"
                   "利用再開までサーバーには反映されません。利用再開後、未同期の変更は自動で送信されます。";
    }
    // Reached only by a value outside the listed cases, which gives a notification with an empty
    // body.
    return {};
}

}  // namespace

// MARK: Records

AuthExpiry AuthExpiry::fromJSON(const nlohmann::json& j) {
    const auto& object = JSONCoding::requireObject(j, "AuthExpiry");
    AuthExpiry expiry;
    // Despite the key's name, this normally holds the digest that markAuthExpired stored, not a
    // token that could be sent to the service.
    expiry.accessToken = JSONCoding::requiredString(object, "accessToken");
    expiry.detectedAt = dateFromReferenceSeconds(requiredNumber(object, "detectedAt"));
    // The field may be absent, but when present it must be a number; otherwise the whole mark is
    // rejected.
    if (JSONCoding::member(object, "lastEscalatedAt")) {
        expiry.lastEscalatedAt = dateFromReferenceSeconds(requiredNumber(object, "lastEscalatedAt"));
    }
    return expiry;
}

nlohmann::ordered_json AuthExpiry::toJSON() const {
    nlohmann::ordered_json out;
    out["accessToken"] = accessToken;
    // Dates are written relative to 2001: Unix time 978307260 is stored as 60, and fromJSON adds
    // the offset back.
    out["detectedAt"] = referenceSeconds(detectedAt);
    if (lastEscalatedAt) out["lastEscalatedAt"] = referenceSeconds(*lastEscalatedAt);
    return out;
}

DeviceRestriction DeviceRestriction::fromJSON(const nlohmann::json& j) {
    const auto& object = JSONCoding::requireObject(j, "DeviceRestriction");
    const auto* status = JSONCoding::member(object, "status");
    if (!status) throw DecodingError("missing status");
    return DeviceRestriction{deviceStatusFromJSON(*status), dateFromReferenceSeconds(requiredNumber(object, "detectedAt"))};
}

nlohmann::ordered_json DeviceRestriction::toJSON() const {
    nlohmann::ordered_json out;
    out["status"] = rawValue(status);
    out["detectedAt"] = referenceSeconds(detectedAt);
    return out;
}

// MARK: Expiry mark

std::string authExpiryDigest(const std::string& accessToken) { return Platform::Digest::sha256Hex(accessToken); }

std::optional<AuthExpiry> loadAuthExpiry() { return loadRecord<AuthExpiry>(authExpiryFile()); }

void saveAuthExpiry(const AuthExpiry& expiry) { writeJSON(expiry, authExpiryFile()); }

bool isAuthExpired(const Session& session) { return isAccessTokenMarkedExpired(session.accessToken); }

bool isAccessTokenMarkedExpired(const std::string& accessToken) {
    // The file is read on every call, so a mark written by another program counts at once, with no
    // cached copy to refresh.
    auto expiry = loadAuthExpiry();
    if (!expiry) return false;
    // A mark of an earlier version holds the token itself.
    return expiry->accessToken == authExpiryDigest(accessToken) || expiry->accessToken == accessToken;
}

void markAuthExpired(const Session& session) {
    // This check limits the log line, the notification and the hook to the first detection for a
    // token, as long as its mark can be stored and read back.
    if (isAuthExpired(session)) return;
    DriveLog::logSessionExpired();
    // The mark is saved before the notification and the hook, so that code run from the hook
    // already finds the session marked as expired.
    saveAuthExpiry(AuthExpiry{authExpiryDigest(session.accessToken), Platform::clock().now(), std::nullopt});
    queueNotification("認証エラーが発生しました。", "再ログインしてください。");
    runOnAuthExpired();
}

void setOnAuthExpired(std::function<void()> hook) {
    // The hook is replaced as a whole, and passing an empty function removes it.
    std::lock_guard lock(hookMutex);
    hookStorage() = std::move(hook);
}

void runOnAuthExpired() {
    // The hook is copied under the mutex and called after its release. Called with the mutex held,
    // a hook that used setOnAuthExpired would block on itself, since std::mutex is not recursive.
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = hookStorage();
    }
    if (hook) hook();
}

// MARK: Device restriction

std::optional<DeviceRestriction> loadDeviceRestriction() { return loadRecord<DeviceRestriction>(deviceRestrictionFile()); }

bool recordDeviceRestriction(DriveDeviceStatus status, bool notify) {
    // The lock joins the comparison with the stored status and the write into one step, so two
    // programs that detect the same restriction do not both report it.
    return withStateLock([&] { return recordDeviceRestrictionLocked(status, notify); });
}

bool clearDeviceRestriction(bool notify) {
    return withStateLock([&] { return clearDeviceRestrictionLocked(notify); });
}

bool recordDeviceRestrictionLocked(DriveDeviceStatus status, bool notify) {
    // Only the status is compared, so a repeated status keeps the time of its first detection. A
    // change from pending to rejected passes this check, overwrites the file and is reported.
    if (auto stored = loadDeviceRestriction(); stored && stored->status == status) return false;
    writeJSON(DeviceRestriction{status, Platform::clock().now()}, deviceRestrictionFile());
    DriveLog::logDeviceRestrictionPaused(rawValue(status));
    // The state lock is reentrant on this thread, so the database's one-time import that queueing
    // may run takes it without waiting for ourselves.
    if (notify) queueNotification("同期を一時停止しています: デバイス認証が必要です", restrictionBody(status));
    // True means that the stored status was new, whether or not a notification was asked for.
    return true;
}

bool clearDeviceRestrictionLocked(bool notify) {
    // Without a readable mark there is nothing to lift, so the routine case of an unrestricted
    // device neither logs nor notifies.
    if (!loadDeviceRestriction()) return false;
    std::error_code ec;
    fs::remove(deviceRestrictionFile(), ec);
    DriveLog::logDeviceRestrictionLifted();
    if (notify) queueNotification("同期を再開しました", "デバイス認証が確認できたため、保留していた変更の送信を再開しました。");
    return true;
}

}  // namespace DriveSharedState
