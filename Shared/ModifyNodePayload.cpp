/*
 * Turns a stored node into the flat record sent to the service, and reads the per-node results
 * that come back. On the way out, the constructor fills gaps with defaults, leaving only
 * serverTimestamp and hash open, toJSON fixes the key order and encode makes the text. On the way
 * in, decode parses the bytes, fromJSON checks the types, and error maps the status to a
 * DriveAPIError or to nothing. A deletion reply is a list of the same per-node results, so it
 * reuses their reader and writer.
 */
#include "Shared/ModifyNodePayload.h"

#include "Platform/Clock.h"
#include "Shared/DriveAPIDate.h"

#include <utility>

using namespace JSONCoding;

// Members are initialised in the order the struct declares them, so size is settled before
// allocationSize falls back to it: a node with size 500 and no allocationSize sends 500 for both,
// and one with neither sends 0. Moving size below allocationSize in the struct would break this.
// driveTimestamp comes from the argument, not from the node.
ModifyNodePayload::ModifyNodePayload(const DriveNode& node, std::int64_t driveTimestamp, std::string driveId)
    : nodeId(node.nodeId),
      nodeType(rawValue(node.nodeType)),
      name(node.name),
      parentDirectory(node.parentDirectory.value_or("")),
      // A node placed under its top-level folder goes back with the parent the service knows.
      parentNodeId(node.promotedFromParentNodeId.value_or(node.parentNodeId.value_or(""))),
      size(node.size.value_or(0)),
      allocationSize(node.allocationSize.value_or(size)),
      attributes(node.attributes.value_or(node.isContainer() ? 16 : 128)),
      serverTimestamp(node.serverTimestamp),
      driveTimestamp(driveTimestamp),
      driveId(std::move(driveId)),
      isTemporaryFile(node.isTemporaryFile.value_or(false)),
      viewPermission(node.viewPermission.value_or(true)),
      editPermission(node.editPermission.value_or(true)),
      adminPermission(node.adminPermission.value_or(true)),
      virusScanStatus(node.virusScanStatus.value_or(0)),
      hash(node.hash) {
    const std::string now = DriveAPIDate::preciseString(Platform::clock().now());
    creationTime = node.creationTime.value_or(now);
    lastAccessTime = node.lastAccessTime.value_or(now);
    lastWriteTime = node.lastWriteTime.value_or(now);
    changeTime = node.changeTime.value_or(now);
}

namespace {

// The explicit null keeps the key in the output, where put would leave it out.
ordered_json orNull(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// ordered_json writes keys in the order they are first assigned, so the order of these statements
// is the order in the text.
ordered_json ModifyNodePayload::toJSON() const {
    ordered_json out = ordered_json::object();
    out["nodeId"] = nodeId;
    out["nodeType"] = nodeType;
    out["name"] = name;
    out["parentDirectory"] = parentDirectory;
    out["parentNodeId"] = parentNodeId;
    out["creationTime"] = creationTime;
    out["lastAccessTime"] = lastAccessTime;
    out["lastWriteTime"] = lastWriteTime;
    out["changeTime"] = changeTime;
    out["size"] = size;
    out["allocationSize"] = allocationSize;
    out["attributes"] = attributes;
    out["serverTimestamp"] = orNull(serverTimestamp);
    out["driveTimestamp"] = driveTimestamp;
    out["isTemporaryFile"] = isTemporaryFile;
    out["viewPermission"] = viewPermission;
    out["editPermission"] = editPermission;
    out["adminPermission"] = adminPermission;
    out["virusScanStatus"] = virusScanStatus;
    out["fileProtected"] = nullptr;
    out["hash"] = orNull(hash);
    out["driveId"] = driveId;
    return out;
}

std::string ModifyNodePayload::encode() const { return dump(toJSON()); }

// Only status is required. An absent or null node leaves its optional empty, while a malformed one
// fails the whole result.
NodeModifyResponse NodeModifyResponse::fromJSON(const json& j) {
    requireObject(j, "node result");
    NodeModifyResponse r;
    r.status = requiredInt64(j, "status");
    r.uploadId = optionalString(j, "uploadId");
    if (const json* n = member(j, "targetNode")) r.targetNode = DriveNode::fromJSON(*n);
    if (const json* n = member(j, "conflictNode")) r.conflictNode = DriveNode::fromJSON(*n);
    r.reason = optionalString(j, "reason");
    return r;
}

NodeModifyResponse NodeModifyResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json NodeModifyResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    out["status"] = status;
    put(out, "uploadId", uploadId);
    if (targetNode) out["targetNode"] = targetNode->toJSON();
    if (conflictNode) out["conflictNode"] = conflictNode->toJSON();
    put(out, "reason", reason);
    return out;
}

std::string NodeModifyResponse::encode() const { return dump(toJSON()); }

// A reason counts only with status 3: "max_depth" or "over_limit_zone" gives the depth-limit
// error, while another reason or none gives syncFailed(3), as an empty optional equals neither
// text. A conflict is reported even when the reply named no conflictNode.
std::optional<DriveAPIError> NodeModifyResponse::error() const {
    if (status == 0) return std::nullopt;
    if (status == 1) return DriveAPIError::conflict(conflictNode);
    if (status == 3 && (reason == std::optional<std::string>("max_depth") ||
                        reason == std::optional<std::string>("over_limit_zone"))) {
        return DriveAPIError::folderDepthLimit();
    }
    return DriveAPIError::syncFailed(status);
}

DeleteNodesResponse DeleteNodesResponse::fromJSON(const json& j) {
    requireObject(j, "deletion reply");
    return {optionalArray(j, "results", NodeModifyResponse::fromJSON)};
}

DeleteNodesResponse DeleteNodesResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json DeleteNodesResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    // An absent list leaves the key out and an empty one is written as [], so the two stay
    // distinct when read back.
    if (results) {
        ordered_json list = ordered_json::array();
        for (const auto& r : *results) list.push_back(r.toJSON());
        out["results"] = std::move(list);
    }
    return out;
}

std::string DeleteNodesResponse::encode() const { return dump(toJSON()); }
