#pragma once
// The drive's tree stays a tree rooted at the top: the base folders, and the nodes without a parent,
// which lie beside them. What the service reports is checked where it is applied, against the whole
// stored tree, and a change that would break the tree is refused whole (DriveListingCheck::Refused,
// with one log line saying why), inside the transaction that would have written it: the store keeps
// what it held and the next fetch tries again.
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveNode.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace DriveTreeCheck {

struct Change {
    // The nodes the change writes, as placed.
    std::vector<std::reference_wrapper<const DriveNode>> written;
    // The ids the change removes from the store.
    std::set<std::string> removed;
    // Nodes written wherever they say (this computer's own answers and restorations): a parent not
    // stored is not refused, as it may come back in the same pass; loops and files still are.
    bool anyParent = false;
};

// Refuses the change when, after it, a node it writes would lie in a loop, below a file, nowhere (a
// parent neither stored nor written), or below another base folder than the one its own path names
// (its first folder); or when a stored node it leaves would be cut off by a removal. `knownPlaces` are
// ids that count as folders though not stored: folders deleted here whose deletion is still to be
// sent (what lies in them goes with them).
void check(DriveMetadataStore& store, const Change& change, const std::set<std::string>& knownPlaces = {});

}  // namespace DriveTreeCheck
