#pragma once
// Saving the user's edit of a file that someone else changed on the service: the edited contents
// go up as a new file beside the item, named as a conflict copy, and the item reverts to the
// service's version. A copy name another copy holds (two copies of one name within one second)
// gives way to the next free one. When the copy cannot be uploaded, the contents are kept in the
// account's ConflictBackups folder instead. Either way the user is told where the edit went, and
// when it could go nowhere the user is told the update failed and the edit stays where it is.
#include "Shared/DriveNode.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

class DriveAPIClient;

// What became of the edit. `server` is the service's version of the item, which the caller answers
// the system with: `serverNode` when given, else the item as the parent's listing shows it, else the
// item itself. `lost` is set when the edit could be kept neither on the service nor in the backup
// folder, or when the folder is gone on the service (nothing is kept in the backup folder then: the
// edit becomes a new file there, its folders made again): the caller must then fail the change, so
// that the system keeps the local edit, and must not answer with `server`, whose contents would
// replace it.
struct ConflictCopyOutcome {
    DriveNode server;
    std::exception_ptr lost;
};

// Stores the server version (with the copy's node when the service gave one) once the edit is kept;
// stores nothing when it is lost. The copy carries an identity saved under `operationKey` (the key of
// the item whose change this is) until the edit is kept: a retry of the change after the copy's
// answer was lost finds the copy it made instead of making a second one. Never throws.
ConflictCopyOutcome uploadConflictCopy(const std::filesystem::path& contents, const DriveNode& item,
                                       const std::optional<DriveNode>& serverNode, const DriveNode& parent,
                                       DriveAPIClient& client, const std::string& operationKey,
                                       std::stop_token stop = {});

// The error the system is answered with for an edit kept nowhere: a sign-in or device refusal as
// itself, anything else as a failure the system tries again later. The copy's own failure (its name
// taken, a refusal) says nothing about the item and must not hold it as such.
std::exception_ptr keptNowhereError(const std::exception_ptr& lost);

// Copies the contents into ConflictBackups under the copy name, or, when a file of that name is
// there already (two copies within one second), under the name with " 2", " 3"… after the time
// stamp; no existing backup is ever replaced. Answers the name used, or nothing when no copy could
// be written (a partial one is removed).
std::optional<std::string> keepInConflictBackups(const std::filesystem::path& contents, const std::string& copyName);
