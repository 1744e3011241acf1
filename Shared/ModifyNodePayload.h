#pragma once
// ModifyNodePayload: the fixed shape in which every create, upload, move, rename and delete sends a
// node; NodeModifyResponse and DeleteNodesResponse: the service's answers per node.
#include "Shared/DriveAPIError.h"
#include "Shared/DriveNode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ModifyNodePayload {
    std::string nodeId;
    std::string nodeType;  // the NodeType raw value
    std::string name;
    std::string parentDirectory;
    std::string parentNodeId;
    std::string creationTime;
    std::string lastAccessTime;
    std::string lastWriteTime;
    std::string changeTime;
    std::int64_t size = 0;
    std::int64_t allocationSize = 0;
    std::int64_t attributes = 0;
    std::optional<std::string> serverTimestamp;
    std::int64_t driveTimestamp = 0;
    std::string driveId;
    bool isTemporaryFile = false;
    bool viewPermission = true;
    bool editPermission = true;
    bool adminPermission = true;
    std::int64_t virusScanStatus = 0;
    std::optional<std::string> hash;

    ModifyNodePayload() = default;
    // The payload of a stored node: missing values take their defaults, the four missing times the
    // current time (one text for all four, from Platform::clock()), the parent the id the service
    // gave before placement, and `driveId` this installation's id whatever the node held.
    ModifyNodePayload(const DriveNode& node, std::int64_t driveTimestamp, std::string driveId);

    // Exactly 22 keys in the service's order: absent values as explicit nulls, "fileProtected"
    // always null, "driveId" last.
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;  // throws EncodingError
};

struct NodeModifyResponse {
    std::int64_t status = 0;  // 0 done, 1 conflict, 2 no write permission, 3 a limit reached
    std::optional<std::string> uploadId;
    std::optional<DriveNode> targetNode;
    std::optional<DriveNode> conflictNode;
    std::optional<std::string> reason;  // "max_depth", "over_limit_zone", …

    static NodeModifyResponse fromJSON(const nlohmann::json& j);
    static NodeModifyResponse decode(const std::string& bytes);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;

    // Nothing for success; otherwise the error the status stands for.
    std::optional<DriveAPIError> error() const;
};

struct DeleteNodesResponse {
    std::optional<std::vector<NodeModifyResponse>> results;  // one per node sent

    static DeleteNodesResponse fromJSON(const nlohmann::json& j);
    static DeleteNodesResponse decode(const std::string& bytes);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
};
