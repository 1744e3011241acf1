/*
 * Converts the reply between bytes and struct: decode parses and hands over to fromJSON, encode
 * dumps what toJSON built.
 */
#include "Shared/ProtectNodeResponse.h"

using namespace JSONCoding;

ProtectNodeResponse ProtectNodeResponse::fromJSON(const json& j) {
    requireObject(j, "protection reply");
    ProtectNodeResponse r;
    r.status = requiredInt64(j, "status");
    if (const json* n = member(j, "targetNode")) r.targetNode = DriveNode::fromJSON(*n);
    return r;
}

ProtectNodeResponse ProtectNodeResponse::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

ordered_json ProtectNodeResponse::toJSON() const {
    ordered_json out = ordered_json::object();
    out["status"] = status;
    // Without a node the key is left out, not written as null.
    if (targetNode) out["targetNode"] = targetNode->toJSON();
    return out;
}

std::string ProtectNodeResponse::encode() const { return dump(toJSON()); }
