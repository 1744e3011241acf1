#include "VelmoraDrive/ReconcilingChangeSource.h"

#include "Platform/Async/Awaitables.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveMetadataStore.h"
#include "Shared/DriveSharedStateStore.h"

#include <map>
#include <set>
#include <stop_token>
#include <vector>

namespace {

using DriveSharedState::AccountScope;
using Platform::Async::Task;

// One stored node's depth-1 listing.
struct Listing {
    std::vector<DriveNode> nodes;
    bool complete = true;  // false: the service cut it short
};

bool isNotFound(const DriveAPIError& error) {
    return error.kind() == DriveAPIError::Case::http && error.status() == 404;
}

// The account's database for reading; every lookup through it counts a failure as "not stored".
class StoredNodes {
public:
    StoredNodes() {
        try {
            store_.emplace(DriveSharedState::openMetadataStore());
        } catch (...) {
            store_.reset();
        }
    }
    std::optional<DriveNode> node(const std::string& id) {
        if (!store_) return std::nullopt;
        try {
            return store_->node(id);
        } catch (...) {
            return std::nullopt;
        }
    }
    std::vector<DriveNode> children(const std::string& id) {
        if (!store_) return {};
        try {
            return store_->children(id);
        } catch (...) {
            return {};
        }
    }
    std::int64_t currentAnchor() {
        if (!store_) return 0;
        try {
            return store_->currentAnchor();
        } catch (...) {
            return 0;
        }
    }
    std::set<std::string> pendingDeleteIds() {
        if (!store_) return {};
        try {
            return store_->pendingDeleteIds();
        } catch (...) {
            return {};
        }
    }

private:
    std::optional<DriveMetadataStore> store_;
};

// One request to the service while it lasts, for the observer.
class Waiting {
public:
    explicit Waiting(const ReconcilingChangeSource::RequestObserver& observer) : observer_(observer) {
        if (observer_) observer_(true);
    }
    ~Waiting() {
        if (observer_) observer_(false);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    const ReconcilingChangeSource::RequestObserver& observer_;
};

// Everything but the cursor: the service's answer since `since`, reconciled with the stored nodes.
DriveChangeBatch reconcile(DriveAPIClient& client, Platform::TimePoint since, std::stop_token stop,
                           const ReconcilingChangeSource::RequestObserver& observer) {
    DriveChangeBatch batch;
    auto updated = [&] {
        Waiting waiting(observer);
        return client.fetchUpdated(since, stop);
    }();
    // The service alone decides when there are too many changes to describe.
    if (updated.exceedsLimit.value_or(false)) {
        batch.needsFullResync = true;
        return batch;
    }
    if (updated.nodeIds.empty()) return batch;

    StoredNodes stored;
    // Read before any listing: a local change made while the listings are fetched comes after it.
    batch.baseAnchor = stored.currentAnchor();
    const std::set<std::string> pending = stored.pendingDeleteIds();

    std::vector<DriveNode> known;
    for (const auto& id : updated.nodeIds)
        if (auto node = stored.node(id)) known.push_back(std::move(*node));

    // Listings in the order the ids came; a repeated id keeps its last answer.
    std::vector<std::string> listedIds;
    std::map<std::string, Listing> listings;
    std::vector<std::string> gone;
    for (const auto& folder : known) {
        const std::string& id = folder.nodeId;
        try {
            // Listed as the folder it is here: a base folder's children are known by its name, and
            // another base's folder is never taken for one of them.
            auto index = [&] {
                Waiting waiting(observer);
                return client.fetchIndex(id, 1, &folder, stop);
            }();
            if (!listings.contains(id)) listedIds.push_back(id);
            listings[id] = Listing{std::move(index.nodes), !index.exceedsLimit.value_or(false)};
        } catch (const DriveAPIError& error) {
            if (!isNotFound(error)) throw;
            // Removed on the service (also between the two requests): the node and its subtree go.
            gone.push_back(id);
            if (listings.erase(id)) std::erase(listedIds, id);
        }
    }

    // Folders new here come whole, so what they hold is not missed.
    std::vector<DriveNode> subtreeNodes;
    std::set<std::string> descended;
    for (const auto& id : listedIds) {
        for (const auto& node : listings[id].nodes) {
            if (!node.isContainer() || pending.contains(node.nodeId) || stored.node(node.nodeId)) continue;
            if (!descended.insert(node.nodeId).second) continue;
            auto subtree = [&] {
                Waiting waiting(observer);
                return client.fetchSubtree(node.nodeId, stop);
            }();
            subtreeNodes.insert(subtreeNodes.end(), std::make_move_iterator(subtree.begin()),
                                std::make_move_iterator(subtree.end()));
        }
    }

    std::set<std::string> fetched;
    for (const auto& id : listedIds)
        for (const auto& node : listings[id].nodes) fetched.insert(node.nodeId);
    for (const auto& node : subtreeNodes) fetched.insert(node.nodeId);

    // A node pending deletion here is never a change: the deletion is on its way to the service.
    std::set<std::string> seen = pending;
    auto takeIfChanged = [&](const DriveNode& node) {
        auto copy = stored.node(node.nodeId);
        if (copy && *copy == node) return;
        if (seen.insert(node.nodeId).second) batch.changes.push_back(node);
    };
    std::set<std::string> deleted;
    auto deleteOnce = [&](const std::string& id) {
        if (!fetched.contains(id) && deleted.insert(id).second) batch.deletions.push_back(id);
    };
    for (const auto& id : listedIds) {
        const Listing& listing = listings[id];
        for (const auto& node : listing.nodes) takeIfChanged(node);
        // A child missing from a listing that was cut short may just not have fitted.
        if (!listing.complete) continue;
        for (const auto& child : stored.children(id)) deleteOnce(child.nodeId);
    }
    for (const auto& node : subtreeNodes) takeIfChanged(node);
    for (const auto& id : gone) deleteOnce(id);
    return batch;
}

}  // namespace

ReconcilingChangeSource::ReconcilingChangeSource(std::shared_ptr<DriveAPIClient> client, double margin,
                                                 std::string kind, std::optional<DriveSharedState::Account> account)
    : client_(std::move(client)), margin_(margin), kind_(std::move(kind)), account_(std::move(account)) {}

std::string ReconcilingChangeSource::cursorText(Platform::TimePoint time) { return DriveAPIDate::string(time); }

std::optional<Platform::TimePoint> ReconcilingChangeSource::cursorTime(const std::string& cursor) {
    // Only the form cursorText writes: the service's reader is more lenient than that.
    auto time = DriveAPIDate::date(cursor);
    if (!time || cursorText(*time) != cursor) return std::nullopt;
    return time;
}

Task<DriveChangeBatch> ReconcilingChangeSource::changes(std::optional<std::string> cursor) {
    Platform::Async::MainExecutor& executor = co_await Platform::Async::currentExecutor();
    // The next call's window starts where this call began, whatever happens below.
    const std::string nextCursor = cursorText(executor.clock().now());
    std::optional<Platform::TimePoint> from;
    if (cursor) from = cursorTime(*cursor);
    if (!from) {
        DriveChangeBatch fresh;
        fresh.nextCursor = nextCursor;
        co_return fresh;
    }
    const Platform::TimePoint since =
        *from - std::chrono::duration_cast<Platform::TimePoint::duration>(std::chrono::duration<double>(margin_));
    std::shared_ptr<DriveAPIClient> client = client_;
    const std::optional<DriveSharedState::Account> account = account_;
    const RequestObserver observer = observer_;
    DriveChangeBatch batch = co_await Platform::Async::offload([&](std::stop_token stop) {
        AccountScope scope(account);
        return reconcile(*client, since, stop, observer);
    });
    batch.nextCursor = nextCursor;
    co_return batch;
}
