#pragma once
// DriveSharedState: recognising versions on the service that this device's own work produced.
// Adding, renaming or moving an item gives its folder a new time stamp; moving or renaming a folder
// gives new versions to everything below it. own_child_changes and own_folder_moves let the programs
// take those versions for their own instead of for somebody else's change.
//
// Also the naming of conflict copies, shared by the application and the File Provider extension.
#include "Platform/Clock.h"
#include "Shared/DriveNode.h"
#include "Shared/DriveNodeService.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class DriveAPIClient;

namespace DriveSharedState {

// An own folder move counts this long after it was recorded.
inline constexpr double ownFolderMoveWindowSeconds = 600;
// A node's version is older than a move when its time lies more than this before the move's.
inline constexpr double ownFolderMoveMarginSeconds = 1;
// The walk up the ancestors looks at no more folders than this.
inline constexpr int ownFolderMoveWalkLimit = 200;

// Records a completed operation on a node (sync_done) and, for each parent folder given, the folder's
// stored time stamp next to the one the change produced. No parent list: the stored node's parent;
// no time stamp: the stored node's. Never fails; failures lose rows silently.
void recordOwnChildChange(const std::string& nodeId, const std::string& kind,
                          const std::optional<std::vector<std::optional<std::string>>>& parentIds,
                          const std::optional<std::string>& serverTimestamp);

// The latest time stamp of an own move (within the last 600 s) of one of the node's ancestor
// folders that makes the node's stored version older; nothing when there is none.
std::optional<Platform::TimePoint> latestOwnAncestorFolderMove(const DriveNode& node);

// The version to send for a node below a folder this device moved: the service's version when it
// differs from the local one only through that move, else the node unchanged. With storeResult the
// adopted version is written to the database. Never throws.
DriveNode adoptVersionAfterOwnFolderMove(const DriveNode& node, DriveAPIClient& client, bool storeResult,
                                         std::stop_token stop = {});
DriveNode adoptVersionAfterOwnFolderMove(const DriveNode& node, const DriveNodeService& service, bool storeResult,
                                         std::stop_token stop = {});

}  // namespace DriveSharedState

// "報告書.docx" at 14:07:09 local time on 5 March 2024 → "報告書 (競合コピー 2024-03-05 14.07.09).docx".
// The extension is what follows the last dot; a name whose only dot is its first or last character
// has none. The name never passes 255 bytes: a long one loses the end of its stem, cut between
// characters, so that the copy can still be a file.
std::string conflictCopyName(const std::string& name, Platform::TimePoint date);
// A second copy of the same second: "報告書 (競合コピー 2024-03-05 14.07.09 2).docx" for ordinal 2; a
// name that is not a conflict copy name gets " 2" at its end. Shortened as above to fit 255 bytes.
std::string conflictCopyNameWithOrdinal(const std::string& copyName, int ordinal);
// The conflict copy's file in a directory. The name comes from the service, so it is joined safely:
// a name holding "/" or NUL throws Platform::SafePath::UnsafeComponent.
std::filesystem::path conflictCopyPath(const std::filesystem::path& directory, const std::string& name,
                                       Platform::TimePoint date);
// The name under which `place` put a conflict copy: the copy name, or, while `place` answers that a
// name is taken (false), the next with an ordinal (" 2", " 3"…). Two copies of one name made within
// one second, here or on another computer, each get their own. Nothing when every name up to a bound
// was taken. What `place` throws is passed on.
std::optional<std::string> placeUnderFreeCopyName(const std::string& copyName,
                                                  const std::function<bool(const std::string&)>& place);

// A conflict copy uploaded as a new file of `parent`. `staged` is a private file named with the copy
// name, whose name the new node takes; while the service answers that another item holds the name,
// the file is renamed to the next free one and sent again. `send` sends the file as it is named now
// (none: a plain upload of a new file); one that carries a saved identity may answer the copy an
// earlier sending made, under the name it took then. The name used, and the node the service gave
// (none when it gave none). Throws what the upload threw when it was not a name taken, and the last
// refusal when no name was free.
struct UploadedConflictCopy {
    std::string name;
    std::optional<DriveNode> node;
};
using ConflictCopySending = std::function<std::optional<DriveNode>(const std::filesystem::path& file)>;
UploadedConflictCopy uploadUnderFreeCopyName(const std::filesystem::path& staged, const DriveNode& parent,
                                             DriveAPIClient& client, std::stop_token stop = {},
                                             const ConflictCopySending& send = {});
