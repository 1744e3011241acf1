// The node listings, the deletion and the protection calls of DriveAPIClient.
#include "Shared/DriveAPIClient.h"

#include "Platform/Files.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveListingCheck.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Sub-listings of a full listing run on at most this many threads when the session sets no
// per-host limit; with a limit, that many (more threads would only wait for a connection).
constexpr std::size_t defaultFullTreeWorkers = 10;

// An error answer is read back from a listing file up to this size: enough for any error body.
constexpr std::size_t errorBodyLimit = 1 << 20;

// A private file a listing is received into ("vmdrive-list-" and random hex in the private
// temporary directory), removed on every path.
class ListingFile {
public:
    // Nothing when there is no private temporary directory: the listing is then read in memory.
    static std::optional<ListingFile> make() {
        try {
            return ListingFile(Platform::Files::privateTemporaryDirectory() /
                               ("vmdrive-list-" + Platform::Files::randomHex(16)));
        } catch (...) {
            return std::nullopt;
        }
    }
    ListingFile(ListingFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ListingFile& operator=(ListingFile&&) = delete;
    ~ListingFile() { discard(); }

    const std::filesystem::path& path() const { return path_; }
    void discard() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove(path_, ignored);
    }
    std::string head(std::size_t limit) const {
        std::ifstream in(path_, std::ios::binary);
        std::string bytes(limit, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(limit));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        return bytes;
    }

private:
    explicit ListingFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

void append(std::vector<DriveNode>& to, std::vector<DriveNode>&& from) {
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    // A large sub-listing with room to spare takes the few nodes before it in, rather than both
    // being moved into a third buffer: a whole drive's nodes are then never held twice.
    if (from.size() > to.size() && from.capacity() - from.size() >= to.size()) {
        from.insert(from.begin(), std::make_move_iterator(to.begin()), std::make_move_iterator(to.end()));
        to = std::move(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// ---- Listings ----

DriveAPIClient::IndexListing DriveAPIClient::fetchIndex(const std::optional<std::string>& id,
                                                        std::optional<std::int64_t> depth, std::stop_token stop) {
    return fetchIndex(id, depth, nullptr, NodesResponse::CutNodes::kept, std::move(stop));
}

DriveAPIClient::IndexListing DriveAPIClient::fetchIndex(const std::optional<std::string>& id,
                                                        std::optional<std::int64_t> depth, const DriveNode* folder,
                                                        std::stop_token stop) {
    return fetchIndex(id, depth, folder, NodesResponse::CutNodes::kept, std::move(stop));
}

DriveAPIClient::IndexListing DriveAPIClient::fetchIndex(const std::optional<std::string>& id,
                                                        std::optional<std::int64_t> depth, const DriveNode* folder,
                                                        NodesResponse::CutNodes cutNodes, std::stop_token stop) {
    // Checked as placed: the placement puts a base folder's children under the base they are listed for.
    auto checked = [&](IndexListing listing) {
        // A listing the service cut short is not taken whole (fetchSubtree lists level by level): only
        // a single level, which the service never cuts, or a whole one says what lies below the folder.
        if (depth == 1 || listing.exceedsLimit != true) {
            DriveListingCheck::checkListing(listing.nodes, id, depth == 1, folder);
        } else {
            DriveListingCheck::checkNodes(listing.nodes);
        }
        return listing;
    };
    QueryItems items;
    if (id) items.emplace_back("id", *id);
    if (depth) items.emplace_back("depth", std::to_string(*depth));
    // A listing of every level may hold the whole drive: it is received into a file and decoded
    // from there, so its text and the nodes made of it are never in memory together.
    std::optional<ListingFile> file = depth ? std::nullopt : ListingFile::make();
    if (!file) {
        auto reply = send<NodesResponse>([&] { return makeIndexRequest(items); }, std::move(stop));
        return checked(IndexListing{placedNodes(std::move(reply.nodes)), reply.exceedsLimit});
    }
    auto response = perform(
        [&] {
            auto request = makeIndexRequest(items);
            file->discard();  // the answer to a request sent again starts a new file
            request.downloadTo = file->path();
            request.syncDownload = false;  // read back at once and removed: it never needs to reach the disk
            // Decoded into memory afterwards: bounded as a reply read into memory is.
            request.maxBodyBytes = session_->bodyLimits().inMemory;
            return request;
        },
        std::move(stop));
    if (response.status < 200 || response.status > 299) {
        response.body = file->head(errorBodyLimit);
        validate(response);
    }
    auto reply = NodesResponse::decodeFile(file->path(), cutNodes);
    file->discard();
    return checked(IndexListing{placedNodes(std::move(reply.nodes)), reply.exceedsLimit});
}

void DriveAPIClient::setFolderDepthLimit(std::optional<std::int64_t> limit) {
    folderDepthLimit_ = limit && *limit >= 1 ? *limit : fallbackFolderDepthLimit;
}

std::vector<DriveNode> DriveAPIClient::fetchSubtree(const std::string& id, std::stop_token stop) {
    return fetchSubtree(id, nullptr, std::move(stop));
}

std::vector<DriveNode> DriveAPIClient::fetchSubtree(const std::string& id, const DriveNode* folder, std::stop_token stop) {
    // A listing the service cut short is listed again below: its nodes are neither decoded nor kept
    // meanwhile, or a folder past the limit costs a whole listing's worth of them for nothing.
    constexpr auto cutNodes = NodesResponse::CutNodes::dropped;
    if (auto whole = fetchIndex(id, std::nullopt, folder, cutNodes, stop); whole.exceedsLimit != true)
        return std::move(whole.nodes);

    // The service cut the listing short: list this level, then each container below it in turn,
    // depth first, each one whole when the service can. A stack of its own rather than recursion,
    // and each container descended into once: a service that lists a folder below itself must not
    // send the client round for ever.
    // A service that shows a new folder at every level would send the client down for ever: no
    // folder lies deeper than the service's own limit, so a deeper one ends the listing.
    const std::int64_t depthLimit = folderDepthLimit();
    std::vector<DriveNode> result;
    std::set<std::string> descended{id};
    struct Pending {
        std::string id;
        std::int64_t depth;  // levels below `id`
    };
    std::vector<Pending> pending;  // containers still to list, the next one last
    auto listLevel = [&](const std::string& containerId, std::int64_t depth) {
        // A single level is taken as listed, whatever it says of the limit.
        auto level =
            fetchIndex(containerId, 1, containerId == id ? folder : nullptr, NodesResponse::CutNodes::kept, stop);
        std::vector<Pending> below;
        for (const auto& node : level.nodes) {
            if (!node.isContainer()) continue;
            if (!descended.insert(node.nodeId).second)
                throw DecodingError("a folder listing holds a folder already listed: the tree has a cycle");
            if (depth + 1 > depthLimit)
                throw DecodingError("a folder listing goes deeper than the service's folder depth limit of " +
                                    std::to_string(depthLimit));
            below.push_back({node.nodeId, depth + 1});
        }
        append(result, std::move(level.nodes));
        pending.insert(pending.end(), std::make_move_iterator(below.rbegin()), std::make_move_iterator(below.rend()));
    };
    listLevel(id, 0);
    while (!pending.empty()) {
        const Pending container = std::move(pending.back());
        pending.pop_back();
        auto listing = fetchIndex(container.id, std::nullopt, nullptr, cutNodes, stop);
        if (listing.exceedsLimit != true) {
            append(result, std::move(listing.nodes));
        } else {
            listLevel(container.id, container.depth);
        }
    }
    return result;
}

std::vector<DriveNode> DriveAPIClient::fetchFullTree(std::stop_token stop) {
    const auto top = fetchIndex(std::nullopt, 1, stop);
    std::vector<DriveNode> result = top.nodes;
    if (top.nodes.empty()) return result;

    // The sub-listings stop together: on the caller's request, or at the first failure.
    std::stop_source cancelAll;
    std::stop_callback forward(stop, [&] { cancelAll.request_stop(); });
    std::mutex mutex;  // guards result, firstFailure and finished
    std::exception_ptr firstFailure;
    std::size_t finished = 0;
    std::atomic<std::size_t> next{0};

    auto work = [&] {
        for (;;) {
            if (cancelAll.stop_requested()) return;
            const std::size_t index = next++;
            if (index >= top.nodes.size()) return;
            try {
                auto subtree = fetchSubtree(top.nodes[index].nodeId, &top.nodes[index], cancelAll.get_token());
                std::lock_guard lock(mutex);
                append(result, std::move(subtree));
                ++finished;
            } catch (...) {
                // Only the first failure counts; the cancellations it causes are not reported.
                std::lock_guard lock(mutex);
                if (!firstFailure) firstFailure = std::current_exception();
                cancelAll.request_stop();
                return;
            }
        }
    };

    const auto limit = session_->configuration().maxConnectionsPerHost;
    const std::size_t workerCount =
        std::min(top.nodes.size(), limit && *limit > 0 ? static_cast<std::size_t>(*limit) : defaultFullTreeWorkers);
    {
        std::vector<std::jthread> workers;
        workers.reserve(workerCount);
        for (std::size_t i = 0; i < workerCount; ++i) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                if (workers.empty()) throw;
                break;  // fewer threads share the same queue
            }
        }
    }  // every sub-listing has ended here

    if (firstFailure) std::rethrow_exception(firstFailure);
    if (finished != top.nodes.size()) {
        throw Platform::TransportError(Platform::TransportError::Kind::cancelled, "cancelled");
    }
    return result;
}

DriveAPIClient::UpdatedListing DriveAPIClient::fetchUpdated(Platform::TimePoint since, std::stop_token stop) {
    const std::string requestPath = path("nodes/updated-with-limit", {DriveAPIDate::string(since)});
    auto reply = send<UpdatedNodesResponse>([&] { return makeGetRequest(requestPath); }, std::move(stop));
    return UpdatedListing{reply.nodeIds.value_or(std::vector<std::string>{}), reply.exceedsLimit};
}

SyncChangesResponse DriveAPIClient::fetchSyncChanges(const std::optional<std::string>& cursor, std::int64_t limit,
                                                     std::stop_token stop) {
    QueryItems items{{"limit", std::to_string(limit)}};
    if (cursor) items.emplace_back("cursor", *cursor);
    auto reply = send<SyncChangesResponse>([&] { return makeSyncChangesRequest(items); }, std::move(stop));
    if (reply.changes) reply.changes = placedNodes(std::move(*reply.changes));
    return reply;
}

// ---- Deletion ----

void DriveAPIClient::deleteNode(const DriveNode& node, std::stop_token stop) {
    const ModifyNodePayload payload(node, DriveAPIDate::driveTicks(Platform::clock().now()), driveId());
    // Built once, so a resend after a refresh carries the identical bytes (same drive time).
    const std::string body = "[" + payload.encode() + "]";
    auto response = send([&] { return makeJSONPostRequest("nodes/delete", body); }, std::move(stop));

    DeleteNodesResponse reply;
    try {
        reply = DeleteNodesResponse::decode(response.body);
    } catch (const DecodingError&) {
        return;  // a 2xx answer without a readable verdict counts as done
    }
    if (!reply.results) return;
    for (const auto& result : *reply.results) {
        if (result.status == 0) continue;
        if (result.status == 1 && !result.conflictNode) throw DriveAPIError::deletionProtected();
        throw DriveAPIError::syncFailed(result.status);
    }
}

// ---- Protection ----

ProtectNodeResponse DriveAPIClient::protectNode(const DriveNode& node, std::stop_token stop) {
    return sendProtection("nodes/protect", node, std::move(stop));
}

ProtectNodeResponse DriveAPIClient::unprotectNode(const DriveNode& node, std::stop_token stop) {
    return sendProtection("nodes/unprotect", node, std::move(stop));
}

ProtectNodeResponse DriveAPIClient::sendProtection(std::string_view requestPath, const DriveNode& node,
                                                   std::stop_token stop) {
    // The placement may have moved the stored node under its base folder; the service knows it
    // under the parent it gave.
    DriveNode sent = node;
    if (sent.promotedFromParentNodeId) sent.parentNodeId = sent.promotedFromParentNodeId;
    sent.promotedFromParentNodeId.reset();
    const std::string body = sent.encode();  // an encoding failure leaves before anything is sent
    auto reply = send<ProtectNodeResponse>([&] { return makeJSONPostRequest(requestPath, body); }, std::move(stop));
    reply.targetNode = placed(std::move(reply.targetNode));
    return reply;
}
