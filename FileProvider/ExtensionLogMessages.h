#pragma once
// The fixed log messages of the file provider extension, beside the shared ones of
// Shared/DriveLogMessages.h. File and folder names pass through nameForLog.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace DriveLog {

void logContainerAppLocationUnknown(const std::string& path);
void logContainerAppLaunched();
void logContainerAppLaunchFailed(const std::string& localizedDescription);
// Nothing for a banner that was handed over, else the failure's description.
void logReloginNotification(const std::optional<std::string>& failure);
void logContentsResendRefused(const std::string& localizedDescription);
void logUploadLimitExceeded(const std::string& name, std::int64_t size, std::int64_t limit);
void logFetchContents(const std::string& name, const std::string& executableName);
void logContentUnavailable(const std::string& name);
// The contents do not fit on the disk they are downloaded to; the size when the node has one.
void logFetchOutOfSpace(const std::string& name, std::optional<std::int64_t> size);
void logThumbnailsServed(std::size_t count, std::int64_t width, std::int64_t height, std::size_t hits);

}  // namespace DriveLog
