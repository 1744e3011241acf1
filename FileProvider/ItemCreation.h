#pragma once
// The named steps of creating an item that other item operations share: the user's own file dates,
// the conflict copy of a new file whose name is taken on the service, and the choice of the node an
// atomic save replaces.
#include "Platform/FileProvider/Extension.h"
#include "Shared/DriveNode.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

class DriveAPIClient;

// Keeps this device's modification and creation dates of a file for as long as the node's server
// version stays the same: the item's own dates, else the contents file's. Nothing for a container
// or no node. Never fails.
void rememberLocalTimes(const std::optional<DriveNode>& node, const Platform::FileProvider::ItemPointer& item,
                        const std::optional<std::filesystem::path>& contents);

// Whether the node's hash is the contents' CRC-32 (an unreadable file, or a node without hash, does not match).
bool contentsMatch(const std::filesystem::path& contents, const DriveNode& candidate);

// Uploads a copy of the contents beside the same-name node under a conflict copy name, as a new node
// of the parent, and tells the user where the file went. Nothing when the service gave no node.
// Throws what staging or the upload threw (nothing is left in the temporary directory). The copy
// carries an identity saved under `operationKey` (the new item's key) until it has its node: the
// retry of a creation whose copy's answer was lost finds that copy instead of making another.
std::optional<DriveNode> createConflictCopy(const std::filesystem::path& contents, const std::string& name,
                                            const DriveNode& parent, const std::optional<DriveNode>& serverNode,
                                            DriveAPIClient& client, const std::string& operationKey,
                                            std::stop_token stop = {});

// The node a new file of that name in that folder replaces (an atomic save): the stored same-name
// file that has a server version (its pending deletion cancelled), else the pending deletion of a
// file of that name, taken back. A folder is never the target of a file, nor is its deletion taken
// back for one. Nothing when there is none or the store fails.
struct AtomicSaveTarget {
    std::optional<DriveNode> node;
    bool takenFromPendingDelete = false;  // restore the deletion when the save does not go through
};
AtomicSaveTarget findAtomicSaveTarget(const std::string& name, const std::string& parentNodeId);
