#pragma once
// DriveChangeBatch: what one poll of the remote change source hands to the sync engine, and what
// the engine passes on to the store when it applies the changes.
#include "Shared/DriveNode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DriveChangeBatch {
    // New or changed nodes in the service's order, already placed under their base folders.
    std::vector<DriveNode> changes;
    // Ids of nodes removed on the service.
    std::vector<std::string> deletions;
    // Where the next request continues.
    std::string nextCursor;
    bool hasMore = false;
    bool needsFullResync = false;
    // The journal's sequence number read before the listing was reconciled with the stored nodes;
    // every journal row after it is a local change the apply must leave alone. Absent when none
    // was read.
    std::optional<std::int64_t> baseAnchor;

    bool operator==(const DriveChangeBatch&) const = default;
};
