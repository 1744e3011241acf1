#include "FileProvider/LocalTimesCache.h"

#include "Shared/DriveSharedState.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateStore.h"

#include <map>
#include <mutex>

namespace DriveSharedState {

namespace {

struct Cache {
    std::mutex lock;
    std::optional<std::string> key;
    std::map<std::string, DriveMetadataStore::LocalTimes> times;
};

Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

std::string localTimesCacheKey() {
    auto account = currentAccount();
    // Asked for each date of each listed item: the base directory is named, not made or looked at.
    return baseDirectoryLocation().string() + "|" + (account ? accountKey(*account) : std::string());
}

std::optional<DriveMetadataStore::LocalTimes> cachedLocalTimes(const DriveNode& node) {
    auto& c = cache();
    std::lock_guard lock(c.lock);
    std::string key = localTimesCacheKey();
    if (!c.key || *c.key != key) {
        c.key = key;
        try {
            auto store = openMetadataStore();
            c.times = store.loadLocalTimes();
        } catch (...) {
            c.times.clear();
        }
    }
    if (!node.serverTimestamp) return std::nullopt;
    auto it = c.times.find(node.nodeId);
    if (it == c.times.end() || it->second.serverTimestamp != *node.serverTimestamp) return std::nullopt;
    return it->second;
}

void updateCachedLocalTimes(const std::string& nodeId, const DriveMetadataStore::LocalTimes& times) {
    auto& c = cache();
    std::lock_guard lock(c.lock);
    if (c.key && *c.key == localTimesCacheKey()) c.times[nodeId] = times;
}

void saveLocalTimes(const std::string& nodeId, const std::optional<std::string>& serverTimestamp,
                    const std::optional<Platform::TimePoint>& modified, const std::optional<Platform::TimePoint>& created) {
    if (!serverTimestamp || (!modified && !created)) return;
    DriveMetadataStore::LocalTimes times{*serverTimestamp, modified, created};
    try {
        auto store = openMetadataStore();
        auto transaction = store.transaction();
        store.saveLocalTimes(times, nodeId);
        transaction.commit();
    } catch (...) {
        // Rolled back; the cache below still shows the user's dates for the rest of the process.
    }
    // After the write, never during it: the cache lock is not held across the database.
    updateCachedLocalTimes(nodeId, times);
}

void resetLocalTimesCacheForTesting() {
    auto& c = cache();
    std::lock_guard lock(c.lock);
    c.key.reset();
    c.times.clear();
}

}  // namespace DriveSharedState
