#pragma once
// DriveSharedState: sending the deletions the File Provider extension deferred. The extension records
// a pending_delete row and removes the item locally at once; the application sends the rows older
// than a delay (7 s from the poll cycle, 0 at sign-out). A deletion the service refuses is undone
// locally: the node, and for a folder what the service now lists below it, is written back with a
// notice. A failure to reach the service, and a refusal that may pass later, leave the row.
#include "Shared/DriveNode.h"
#include "Shared/DriveNodeService.h"
#include "Shared/DriveSharedStateApply.h"

#include <optional>
#include <set>
#include <stop_token>
#include <string>

class DriveAPIClient;

namespace DriveSharedState {

// The refusal of a status other than 1 and 2 that restores the node.
inline constexpr int pendingDeleteAttemptLimit = 3;

// Sends the rows requested more than delaySeconds ago, one after another, and answers the parent of
// every node restored (nothing stands for the root). Passes of one process run one at a time: a
// pass that finds another running waits for it, so no row is sent twice at once. Never throws; a
// stop request ends the wait or the pass before its next node.
std::set<std::optional<std::string>> commitPendingDeletes(DriveAPIClient& client, double delaySeconds,
                                                          std::stop_token stop = {});
std::set<std::optional<std::string>> commitPendingDeletes(const DriveNodeService& service, double delaySeconds,
                                                          std::stop_token stop = {});

// Sends the pending deletion of that one node now, as a pass would (a folder only for what this
// device knew below it), after a pass under way in this process. Never throws; whatever could not be
// sent stays for the next pass.
void commitPendingDeletion(const DriveNode& node, const DriveNodeService& service, std::stop_token stop = {});

// The notice for a refused deletion; nothing when the row should stay for another try.
std::optional<Notice> deleteRefusalNotice(std::int64_t status, const DriveNode& node, int attempt, bool isProtected);

// The node's count of counted refusals plus one, stored back (the counts live in this process only).
int nextDeleteAttempt(const std::string& nodeId);
void forgetDeleteAttempts(const std::string& nodeId);

}  // namespace DriveSharedState
