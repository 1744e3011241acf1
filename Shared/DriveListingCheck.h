#pragma once
// What the service lists is checked before any of it is stored or shown: an answer that does not fit
// what was asked for is refused whole, as a failed fetch, so the folder keeps what it held and a log
// line says why. Every listing passes here through DriveAPIClient::fetchIndex, every change report
// before it is applied.
#include "Shared/DriveNode.h"
#include "Shared/JSONCoding.h"

#include <optional>
#include <string>
#include <vector>

namespace DriveListingCheck {

// A refused answer: an answer that could not be read, for every caller.
struct Refused : DecodingError {
    using DecodingError::DecodingError;
};

// Logs why an answer is refused and throws Refused.
[[noreturn]] void refuse(const std::string& reason);

// One answer's nodes: ids, names and parent ids are names a path may hold (not empty, ".", "..", nor
// holding "/" or NUL), and no node comes twice. A base folder's parent is not looked at: it lies at
// the top whatever the service names there.
void checkNodes(const std::vector<DriveNode>& nodes);

// A listing of the folder asked for (none: the drive's top level), as placed. One level: every node is
// the folder itself or one of its children; deeper: or lies below one of them. At the top lie the base
// folders, whatever parent they name, and the nodes without a parent. `folder`, when the caller has it,
// takes the children its path names if it is a base folder; without it, children of a base nothing
// here knows are the folder's when they all name one parent and one top-level folder. Where the nodes
// go in the tree is checked where they are stored (DriveTreeCheck).
void checkListing(const std::vector<DriveNode>& nodes, const std::optional<std::string>& folderId, bool oneLevel,
                  const DriveNode* folder = nullptr);

// A change report, which holds nodes of any folders: its nodes as checkNodes has them, safe deleted
// ids, and no node its own parent. A node without a parent lies at the top, as a base folder does.
void checkChanges(const std::vector<DriveNode>& changes, const std::vector<std::string>& deletions);

}  // namespace DriveListingCheck
