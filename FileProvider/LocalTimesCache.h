#pragma once
// The process-wide cache of the user's own file dates (the local_times table), which item dates
// consult: loaded once per account and base directory, kept current by the writer of local times.
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveNode.h"

#include <optional>
#include <string>

namespace DriveSharedState {

// The base directory's location (baseDirectoryLocation), "|", and the current account's key (empty without an account).
std::string localTimesCacheKey();
// The node's local times, when they were saved for the node's present serverTimestamp. Reads the
// table once per cache key; a failed read caches an empty table until the key changes.
std::optional<DriveMetadataStore::LocalTimes> cachedLocalTimes(const DriveNode& node);
// The writer's update: sets the node's entry when a table is loaded under the current key.
void updateCachedLocalTimes(const std::string& nodeId, const DriveMetadataStore::LocalTimes& times);
// The writer of local times: with a server time stamp and at least one date, stores the dates the
// user's own file carries for that version (in one transaction; failures swallowed), then updates
// the cache whether the write succeeded or not, so the item keeps showing them in this process.
void saveLocalTimes(const std::string& nodeId, const std::optional<std::string>& serverTimestamp,
                    const std::optional<Platform::TimePoint>& modified, const std::optional<Platform::TimePoint>& created);
void resetLocalTimesCacheForTesting();

}  // namespace DriveSharedState
