#pragma once
// Saving the user's edit of a file that someone else changed on the service: the edited contents
// go up as a new file beside the item, named as a conflict copy, and the item reverts to the
// service's version. When the copy cannot be uploaded, the contents are kept in the account's
// ConflictBackups folder instead. Either way the user is told where the edit went.
#include "Shared/DriveNode.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

class DriveAPIClient;

// The service's version of the item, which the caller answers the system with: `serverNode` when
// given, else the item as the parent's listing shows it, else the item itself; stored before it is
// returned, with the copy's node when the service gave one. Never throws.
DriveNode uploadConflictCopy(const std::filesystem::path& contents, const DriveNode& item,
                             const std::optional<DriveNode>& serverNode, const DriveNode& parent, DriveAPIClient& client,
                             std::stop_token stop = {});

// Copies the contents into ConflictBackups under the copy name, or, when a file of that name is
// there already (two copies within one second), under the name with " 2", " 3"… after the time
// stamp; no existing backup is ever replaced. Answers the name used, or nothing when no copy could
// be written (a partial one is removed).
std::optional<std::string> keepInConflictBackups(const std::filesystem::path& contents, const std::string& copyName);
