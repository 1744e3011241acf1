/*
 * Declares one free function per log message in the DriveLog namespace, so callers pass typed
 * values and leave the wording and the level to the implementation. The log functions return
 * nothing; the two helpers at the end hand a text back instead of logging it.
 */
#pragma once
// The fixed log messages of the shared code and of the application's housekeeping. Each builds its
// text from the fixed parts and the variable parts in order, and logs it at its own level. File and
// folder names pass through nameForLog (redacted unless verbose logging is on).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DriveLog {

void logAccountLayoutMigration(const std::string& accountKey);
void logAccountNotFound(const std::string& domainIdentifier);
void logKeychainReadFailure(const std::string& keychainAccount, std::int32_t status);
void logKeychainSaveFailure(const std::string& keychainAccount, std::int32_t status);
// Takes no account name, unlike the read and save failures, so a caller that needs to tell which
// entry was meant has to log that itself.
void logKeychainDeleteFailure(std::int32_t status);
void logNodesMigration(std::int64_t importedNodes);
// Either timestamp may be missing; nullopt keeps "no timestamp" apart from an empty text.
void logFolderOpAdoptNewer(const std::string& nodeName, const std::optional<std::string>& localServerTimestamp,
                           const std::optional<std::string>& fetchedServerTimestamp);
void logFolderOpServerChanged(const std::string& nodeName);
void logFolderOpLocalVersion(const std::string& nodeName);
void logPendingDeleteConfirmed(const std::string& itemName);
// The first three arguments share one type, so a swapped order compiles silently: status 409 on
// the second of five attempts is (409, 2, 5, itemName).
void logPendingDeleteRejected(int status, int attempt, int attemptLimit, const std::string& itemName);
void logPendingDeleteRestoreDeferred(int status, const std::string& itemName);
void logPendingDeleteFailed(const std::string& itemName, const std::string& errorDescription);
void logPendingDeleteRestored(std::int64_t status, bool isProtected, const std::string& itemName,
                              std::int64_t restoredCount);
void logPendingDeleteRestoreNotStored(std::int64_t status, const std::string& itemName);
void logPendingDeleteKeptOthersWork(const std::string& folderName, std::int64_t changedCount);
void logTokenLockTimeout();
void logTokenRefreshedElsewhere();
void logTokenRotated();
void logSessionExpired();
void logMissingApplicationToken(const std::string& deviceStatus);
void logUnknownDeviceStatus(const std::string& deviceStatus);
void logDeviceTokenMissing();
void logDeviceApplicationFailed(int httpStatus, const std::string& responseBody);
void logDeviceRestrictionPaused(const std::string& statusRawValue);
void logDeviceRestrictionLifted();
void logDiffDeleteSkipped(const std::string& nodeId);
void logDiffApplySkipped(const std::string& nodeId);
void logStaleTreeSyncEnded();
void logNotificationBanners(std::int64_t unposted);
// Both counts are in bytes while the override is a text named for megabytes; convert before
// comparing them, and keep the available bytes ahead of the threshold.
void logDiskSpace(std::int64_t availableBytes, std::int64_t thresholdBytes, const std::string& overrideMB);
void logLaunchOutsideApplications(const std::string& locationResult, const std::string& bundlePath);
void logLegacyLogMigration(const std::vector<std::string>& newNames);
void logRetention(std::int64_t removedFiles);
void logShareFailed(const std::string& localizedDescription);
void logExportFailure(const std::string& localizedDescription);
void logCrashReportDisabled();
void logCrashReportFailed(const std::vector<std::string>& days);
// The three optional texts sit side by side and can be swapped unnoticed: platform, latest, then
// minimum. The current version and the result must be given.
void logUpdateCheck(const std::string& currentVersion, const std::optional<std::string>& platform,
                    const std::optional<std::string>& latest, const std::optional<std::string>& minimum,
                    const std::string& result);
void logUpdateCheckFailed(const std::string& localizedDescription);
// The count is passed apart from the descriptions; the signature does not tie it to the vector's
// size.
void logWindowMenu(std::int64_t itemCount, const std::vector<std::string>& itemDescriptions);
void logMenuBeforeTidy(const std::vector<std::string>& topLevelDescriptions);

// The retention text, shared by the write path, the launch and the poll cycle.
std::string retentionMessage(std::int64_t removedFiles);
std::string joined(const std::vector<std::string>& parts, const std::string& separator);

}  // namespace DriveLog
