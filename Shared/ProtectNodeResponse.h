#pragma once
// ProtectNodeResponse: the service's answer to "nodes/protect" and "nodes/unprotect". Status 0 means
// the service did what was asked; the caller gives the other values their meaning.
#include "Shared/DriveNode.h"

#include <cstdint>
#include <optional>
#include <string>

struct ProtectNodeResponse {
    std::int64_t status = 0;
    std::optional<DriveNode> targetNode;  // the node as the service now has it

    // "status" is required and must be an integer; a "targetNode" that is present must be a node.
    static ProtectNodeResponse fromJSON(const nlohmann::json& j);
    static ProtectNodeResponse decode(const std::string& bytes);
    // "status" always, "targetNode" only when there is one.
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    bool operator==(const ProtectNodeResponse&) const = default;
};
