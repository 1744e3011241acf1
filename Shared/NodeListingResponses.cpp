#include "Shared/NodeListingResponses.h"

using namespace JSONCoding;

namespace {

ordered_json nodeList(const std::vector<DriveNode>& nodes) {
    ordered_json out = ordered_json::array();
    for (const auto& n : nodes) out.push_back(n.toJSON());
    return out;
}

}  // namespace

NodesResponse NodesResponse::fromJSON(const json& j) {
    requireObject(j, "nodes reply");
    return {requiredArray(j, "nodes", DriveNode::fromJSON), optionalBool(j, "exceedsLimit")};
}

NodesResponse NodesResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json NodesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    out["nodes"] = nodeList(nodes);
    put(out, "exceedsLimit", exceedsLimit);
    return out;
}

std::string NodesResponse::encode() const { return dump(toJSON()); }

UpdatedNodesResponse UpdatedNodesResponse::fromJSON(const json& j) {
    requireObject(j, "updated nodes reply");
    return {optionalStringArray(j, "nodeIds"), optionalBool(j, "exceedsLimit")};
}

UpdatedNodesResponse UpdatedNodesResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json UpdatedNodesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    put(out, "nodeIds", nodeIds);
    put(out, "exceedsLimit", exceedsLimit);
    return out;
}

std::string UpdatedNodesResponse::encode() const { return dump(toJSON()); }

SyncChangesResponse SyncChangesResponse::fromJSON(const json& j) {
    requireObject(j, "changes reply");
    SyncChangesResponse r;
    r.changes = optionalArray(j, "changes", DriveNode::fromJSON);
    r.deletions = optionalStringArray(j, "deletions");
    r.nextCursor = requiredString(j, "nextCursor");
    r.hasMore = optionalBool(j, "hasMore");
    return r;
}

SyncChangesResponse SyncChangesResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json SyncChangesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    if (changes) out["changes"] = nodeList(*changes);
    put(out, "deletions", deletions);
    out["nextCursor"] = nextCursor;
    put(out, "hasMore", hasMore);
    return out;
}

std::string SyncChangesResponse::encode() const { return dump(toJSON()); }
