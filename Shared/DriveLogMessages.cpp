/*
 * Gives each event its wording and level, then hands the finished text to log(), which decides
 * where it goes. Item names pass through nameForLog, which redacts them unless verbose logging is
 * on; text from the service or the system passes through escapedForLog. Strings joined in bare
 * appear exactly as the caller gave them, so they must not hold line breaks. The text is built
 * before log() looks at the level, even for a debug line that no sink takes.
 */
#include "Platform/Unicode.h"
#include "Shared/DriveLog.h"

namespace DriveLog {

namespace {
// Only a missing value becomes "-"; an empty one stays empty, so the line tells the two apart.
std::string orDash(const std::optional<std::string>& s) { return s ? *s : "-"; }
}  // namespace

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before every part but the first: "a", "b" with ", " gives "a, b", and
        // no parts give an empty text.
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

void logAccountLayoutMigration(const std::string& accountKey) {
    log(Level::info, "account: 旧レイアウトを accounts/" + accountKey + "/ へ移行");
}

void logAccountNotFound(const std::string& domainIdentifier) {
    log(Level::error, "account: 識別子に対応するアカウントが見つかりません: " + domainIdentifier);
}

// Takes the entry's name and the status code, never the stored value, so no secret can reach the
// log from here.
void logKeychainReadFailure(const std::string& keychainAccount, std::int32_t status) {
    log(Level::error, "keychain: 読み出し失敗 account=" + keychainAccount + " status=" + std::to_string(status));
}

void logKeychainSaveFailure(const std::string& keychainAccount, std::int32_t status) {
    log(Level::error, "keychain: 保存失敗 account=" + keychainAccount + " status=" + std::to_string(status));
}

// Names no account because the failed call was the one that deletes all entries.
void logKeychainDeleteFailure(std::int32_t status) {
    log(Level::error, "keychain: 全削除失敗 status=" + std::to_string(status));
}

void logNodesMigration(std::int64_t importedNodes) {
    log(Level::info, "metadata: nodes.json（" + std::to_string(importedNodes) + " 件）を SQLite へ移行");
}

// One of three outcomes after the user's own folder operation: the newer version is adopted before
// sending. logFolderOpServerChanged is for a version not adopted because the server changed again,
// logFolderOpLocalVersion for one that could not be fetched.
void logFolderOpAdoptNewer(const std::string& nodeName, const std::optional<std::string>& localServerTimestamp,
                           const std::optional<std::string>& fetchedServerTimestamp) {
    log(Level::info, "自分のフォルダ操作で進んだ版を取り込んでから送る " + nameForLog(nodeName) + " " +
                         escapedForLog(orDash(localServerTimestamp)) + " → " + escapedForLog(orDash(fetchedServerTimestamp)));
}

void logFolderOpServerChanged(const std::string& nodeName) {
    log(Level::info, "自分のフォルダ操作の後にサーバーで変わっていたため取り込まない " + nameForLog(nodeName));
}

void logFolderOpLocalVersion(const std::string& nodeName) {
    log(Level::info, "自分のフォルダ操作で進んだ版を取得できず、手元の版で送る " + nameForLog(nodeName));
}

void logPendingDeleteConfirmed(const std::string& itemName) {
    log(Level::info, "pendingDelete: サーバー削除を確定 " + nameForLog(itemName));
}

// Status 409 on attempt 2 of 5 reads "status=409、2/5 回目". The text announces another try, so it
// fits only a refusal after which the item stays queued.
void logPendingDeleteRejected(int status, int attempt, int attemptLimit, const std::string& itemName) {
    log(Level::error, "pendingDelete: サーバーが削除を拒否（status=" + std::to_string(status) + "、" +
                          std::to_string(attempt) + "/" + std::to_string(attemptLimit) + " 回目。次回再試行）" +
                          nameForLog(itemName));
}

// For a refused deletion whose restore must wait because the folder's contents could not be
// fetched; nothing has been restored yet.
void logPendingDeleteRestoreDeferred(int status, const std::string& itemName) {
    log(Level::error, "pendingDelete: 削除拒否（status=" + std::to_string(status) +
                          "）の復活で配下を取得できず次回に持ち越し " + nameForLog(itemName));
}

// For a deletion that failed without a status to show; the description takes its place and is
// escaped, since it may quote outside text.
void logPendingDeleteFailed(const std::string& itemName, const std::string& errorDescription) {
    log(Level::error, "pendingDelete: サーバー削除失敗（次回再試行）" + nameForLog(itemName) + ": " + escapedForLog(errorDescription));
}

// Call it once the restore is stored; logPendingDeleteRestoreNotStored covers the other case. With
// status 403 and isProtected the bracket reads "status=403、保護", otherwise the status alone.
void logPendingDeleteRestored(std::int64_t status, bool isProtected, const std::string& itemName,
                              std::int64_t restoredCount) {
    log(Level::info, "pendingDelete: サーバーが削除を拒否（status=" + std::to_string(status) +
                         (isProtected ? "、保護" : "") + "）→ 復活 " + nameForLog(itemName) + "（" +
                         std::to_string(restoredCount) + " 件）");
}

// The refused node could not be written back (the database was busy or failing): the row stays, so
// the next pass restores it instead of the user being told of a restore that did not happen.
void logPendingDeleteRestoreNotStored(std::int64_t status, const std::string& itemName) {
    log(Level::error, "pendingDelete: 削除拒否（status=" + std::to_string(status) +
                          "）の復活をデータベースに書き込めず次回に持ち越し " + nameForLog(itemName));
}

// A folder whose subtree on the service holds what this device did not know: only the known part is
// deleted, the rest comes back with the folder.
void logPendingDeleteKeptOthersWork(const std::string& folderName, std::int64_t changedCount) {
    // Info, not error: the deletion went through for the known part, and the count tells how much
    // kept the folder alive.
    log(Level::info, "pendingDelete: 配下に手元の知らない変更があるため知っていた分だけ削除し残りを復活 " +
                         nameForLog(folderName) + "（" + std::to_string(changedCount) + " 件）");
}

// The text says that work goes on, so this is not for a timeout that ends the refresh.
void logTokenLockTimeout() { log(Level::error, "refresh: トークンロックの取得がタイムアウト（続行）"); }

// Debug level: the log file shows it only with verbose logging on.
void logTokenRefreshedElsewhere() {
    log(Level::debug, "refresh: 他プロセスで更新済みのトークンを採用（ネットワーク更新はスキップ）");
}

// Takes no argument, so no part of a token can end up in the line.
void logTokenRotated() { log(Level::info, "refresh: トークンをローテーションしました"); }

void logSessionExpired() { log(Level::info, "auth: セッションの失効を検知（refresh が拒否された）"); }

void logMissingApplicationToken(const std::string& deviceStatus) {
    log(Level::error, "auth: device_application_token が無い（device_status=" + escapedForLog(deviceStatus) + "）");
}

void logUnknownDeviceStatus(const std::string& deviceStatus) {
    log(Level::error, "auth: 未知の device_status: " + escapedForLog(deviceStatus));
}

void logDeviceTokenMissing() { log(Level::error, "auth: デバイス申請の応答に device_token が無い"); }

void logDeviceApplicationFailed(int httpStatus, const std::string& responseBody) {
    // escapedForLog passes broken bytes through unchanged, so a body that is not UTF-8 is left out
    // and the line ends after "HTTP 500: ". A readable body goes in whole, whatever its length.
    std::string body = Platform::Unicode::isValidUtf8(responseBody) ? escapedForLog(responseBody) : std::string();
    log(Level::error, "auth: デバイス申請に失敗 HTTP " + std::to_string(httpStatus) + ": " + body);
}

void logDeviceRestrictionPaused(const std::string& statusRawValue) {
    log(Level::info, "device: デバイス制限で同期を一時停止（" + statusRawValue + "）");
}

void logDeviceRestrictionLifted() { log(Level::info, "device: デバイス制限が解除され同期を再開"); }

// The id is escaped but not redacted, so the node can be traced even without verbose logging.
void logDiffDeleteSkipped(const std::string& nodeId) {
    log(Level::debug, "差分: 取得後に手元で更新されたため削除を見送り " + escapedForLog(nodeId));
}

void logDiffApplySkipped(const std::string& nodeId) {
    log(Level::debug, "差分: 取得後に手元で更新されたため反映を見送り " + escapedForLog(nodeId));
}

void logStaleTreeSyncEnded() {
    log(Level::debug, "全ツリー同期: 取り消した古い同期が終了（実行中の新しい同期はそのまま）");
}

void logNotificationBanners(std::int64_t unposted) {
    log(Level::debug, "通知: 未表示の " + std::to_string(unposted) + " 件をバナーで表示");
}

// Mind the units: the first two values are bytes, the override is a text in MB.
void logDiskSpace(std::int64_t availableBytes, std::int64_t thresholdBytes, const std::string& overrideMB) {
    log(Level::debug, "ディスク空き容量: " + std::to_string(availableBytes) + " / 閾値 " + std::to_string(thresholdBytes) +
                          "（上書き " + overrideMB + " MB）");
}

// A path may hold any character but NUL, line breaks included, hence the escaping.
void logLaunchOutsideApplications(const std::string& locationResult, const std::string& bundlePath) {
    log(Level::error, "launch: アプリケーションフォルダ以外から起動されたため終了します（" + locationResult + "）: " +
                          escapedForLog(bundlePath));
}

// Expects the names migrateLegacyLogs returned. An empty list would still write a line, with
// nothing after the colon, so check before calling.
void logLegacyLogMigration(const std::vector<std::string>& newNames) {
    log(Level::info, "log: 旧形式のログを移行: " + joined(newNames, ", "));
}

// Builds the text without logging it. The days come from the constant pruning uses, so message and
// behaviour cannot drift apart.
std::string retentionMessage(std::int64_t removedFiles) {
    return "log: 保持期間（" + std::to_string(retentionDays) + " 日）を過ぎたログを削除: " + std::to_string(removedFiles) +
           " 件";
}

// appendLine calls this after a roll that removed files, so the line passes through appendLine a
// second time.
void logRetention(std::int64_t removedFiles) { log(Level::info, retentionMessage(removedFiles)); }

void logShareFailed(const std::string& localizedDescription) {
    log(Level::error, "log: ログの共有に失敗: " + escapedForLog(localizedDescription));
}

void logExportFailure(const std::string& localizedDescription) {
    log(Level::error, "ログの書き出しに失敗: " + escapedForLog(localizedDescription));
}

void logCrashReportDisabled() {
    log(Level::error, "crash: 前回の起動が異常終了しています（ログの提供は設定で OFF のため送りません）");
}

// The text promises another try at the next start, so the caller has to keep these days until
// then.
void logCrashReportFailed(const std::vector<std::string>& days) {
    log(Level::error, "crash: クラッシュレポートの提供に失敗（次回起動時に再試行）: " + joined(days, ", "));
}

// The three optional values are escaped and shown as "-" when missing: with none of them the line
// reads "platform=- latest=- minimum=-".
void logUpdateCheck(const std::string& currentVersion, const std::optional<std::string>& platform,
                    const std::optional<std::string>& latest, const std::optional<std::string>& minimum,
                    const std::string& result) {
    log(Level::info, "update: current=" + currentVersion + " platform=" + escapedForLog(orDash(platform)) +
                         " latest=" + escapedForLog(orDash(latest)) + " minimum=" + escapedForLog(orDash(minimum)) + " → " +
                         result);
}

// Info, because a failed check counts as no update and the program carries on.
void logUpdateCheckFailed(const std::string& localizedDescription) {
    log(Level::info, "update: 確認に失敗したため更新なしとして続行: " + escapedForLog(localizedDescription));
}

// The count is printed as given and not compared with the list, so a difference between the two
// shows in the line.
void logWindowMenu(std::int64_t itemCount, const std::vector<std::string>& itemDescriptions) {
    log(Level::debug, "menu: ウインドウメニュー " + std::to_string(itemCount) + " 項目 " + joined(itemDescriptions, " / "));
}

void logMenuBeforeTidy(const std::vector<std::string>& topLevelDescriptions) {
    log(Level::debug, "menu: 整理前の構成 " + joined(topLevelDescriptions, " / "));
}

}  // namespace DriveLog
